// The operations that read restic's output as a stream: sample choice and file dumps.
#include <optional>
#include <string>
#include <vector>

#include "agent/restic/restic.h"
#include "agent/restic/run.h"
#include "common/crypto.h"

namespace ambervane::restic {
using common::Cancel;
using common::Fail;
using common::Result;
using common::Status;

namespace {

// Dumps are read in pieces of up to this size (the size of the pipe); a piece is all that
// is ever held.
constexpr size_t kDumpChunk = 1 << 20;

// Waits for a dump's restic; a path the snapshot lacks becomes SampleNotFound.
Status finishDump(common::Process& proc, std::string_view path) {
  Status ended = finish(proc);
  if (ended) return {};
  if (isNotFound(proc.Stderr())) return Fail(SampleNotFound(path));
  return ended;
}

// Streams a dump's standard output into `chunk`; an error from it stops restic.
Status streamDump(const Client& client, const Cancel& cancel, std::string snapshot,
                  std::string_view path, const common::ChunkSink& chunk) {
  Cancel own = cancel.Child();
  auto proc = command(client, {"dump", "--", std::move(snapshot), std::string(path)}, own);
  if (!proc) return Fail(proc.error());
  std::vector<char> buf(kDumpChunk);
  for (;;) {
    auto n = (*proc)->Read(buf);
    // Returned at once: dropping the process kills its group.
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (auto s = chunk(std::string_view(buf.data(), *n)); !s) {
      own.RequestStop();
      (void)(*proc)->Wait();
      return s;
    }
  }
  return finishDump(**proc, path);
}

}  // namespace

Result<std::string> Client::PickSampleFile(const Cancel& cancel, std::string_view snapshot) const {
  // The listing's own token: it is stopped as soon as a file is chosen.
  Cancel listing = cancel.Child();
  auto proc = command(*this, {"ls", "--json", "--", orLatest(snapshot)}, listing);
  if (!proc) return Fail(proc.error());

  common::LineReader reader(**proc, kLineBuffer, kMaxLine);
  samplePicker picker;
  std::optional<common::Error> read_error;
  bool stopped_early = false;
  std::string line;
  for (;;) {
    auto more = reader.Next(line);
    if (!more) {
      read_error = more.error();
      break;
    }
    if (!*more) break;
    if (picker.Line(line)) {
      stopped_early = true;
      break;
    }
  }
  std::optional<std::string> choice = read_error ? std::nullopt : picker.Choice();
  // At the end of the stream restic is ending by itself; killing it then would only turn a
  // real failure into a cancellation.
  if (stopped_early || read_error) listing.RequestStop();
  Status ended = finish(**proc);

  if (!choice) {
    if (!ended && !cancel.Stopped()) return Fail(ended.error());
    if (read_error) return Fail(*read_error);
    // Told apart from a failed listing by its kind: the snapshot holds nothing to restore.
    return std::unexpected(
        common::Error("no file found in latest snapshot", common::ErrorKind::kSampleNotFound));
  }
  if (!ended) {
    // A restic killed early can leave its lock behind.
    (void)Unlock(cancel);
  }
  return *choice;
}

Result<FileDigest> Client::DumpSHA256(const Cancel& cancel, std::string_view snapshot,
                                      std::string_view path) const {
  common::Sha256Hasher hasher;
  Status s = streamDump(*this, cancel, orLatest(snapshot), path, [&](std::string_view chunk) {
    hasher.Update(chunk);
    return Status{};
  });
  if (!s) return Fail(s.error());
  // Size first: taking the digest starts the hasher over.
  const auto bytes = static_cast<int64_t>(hasher.Size());
  return FileDigest{.SHA256 = hasher.HexDigest(), .Bytes = bytes};
}

Status Client::Dump(const Cancel& cancel, std::string_view snapshot, std::string_view path,
                    const common::ChunkSink& sink) const {
  return streamDump(*this, cancel, std::string(snapshot), path, sink);
}

}  // namespace ambervane::restic
