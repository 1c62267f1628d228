#include "agent/restic/run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

namespace ambervane::restic {
using common::Cancel;
using common::Fail;
using common::Result;
using common::Status;

namespace {

// Whether one of the directories of `path` (a PATH value) holds an executable `name`.
bool onSearchPath(const std::string& name, std::string_view path) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t colon = path.find(':', pos);
    if (colon == std::string_view::npos) colon = path.size();
    std::string dir(path.substr(pos, colon - pos));
    pos = colon + 1;
    if (dir.empty()) dir = ".";
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A restic that is not installed says so and names where the agent looked: a service's search
// path is often shorter than that of the shell in which restic was tried by hand.
common::Error notStarted(const std::string& bin, const common::Error& err) {
  if (bin.find('/') != std::string::npos) return err;  // a path: the system's error says it
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr ? env : "";
  if (onSearchPath(bin, path)) return err;
  return common::Error(fmt::format("{} is not installed: not found in the agent's PATH ({})", bin,
                                   path.empty() ? "empty" : path));
}

}  // namespace

std::string orLatest(std::string_view snapshot) {
  return snapshot.empty() ? "latest" : std::string(snapshot);
}

Result<std::unique_ptr<common::Process>> command(const Client& client,
                                                 std::vector<std::string> args,
                                                 const Cancel& cancel) {
  common::ProcessSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(client.Bin);
  for (auto& a : args) spec.argv.push_back(std::move(a));
  spec.extra_env = client.Env;
  auto proc = common::Process::Start(std::move(spec), cancel);
  if (!proc && !cancel.Stopped()) return Fail(notStarted(client.Bin, proc.error()));
  return proc;
}

Status finish(common::Process& proc) {
  auto r = proc.Wait();
  if (!r) return Fail(wrap(r.error(), proc.Stderr()));
  if (!r->ok()) return Fail(wrap(common::ExitError(*r), r->err));
  return {};
}

Result<std::string> output(const Client& client, std::vector<std::string> args,
                           const Cancel& cancel) {
  // A token of our own, to stop a restic whose output grows past the limit.
  Cancel own = cancel.Child();
  auto proc = command(client, std::move(args), own);
  if (!proc) return Fail(proc.error());
  std::string out;
  std::vector<char> buf(64 * 1024);
  std::optional<common::Error> failed;
  for (;;) {
    auto n = (*proc)->Read(buf);
    if (!n) {
      failed = n.error();
      own.RequestStop();
      break;
    }
    if (*n == 0) break;
    if (out.size() + *n > kOutputLimit) {
      failed = common::Error(fmt::format("restic output larger than {} bytes", kOutputLimit));
      own.RequestStop();
      break;
    }
    out.append(buf.data(), *n);
  }
  Status ended = finish(**proc);
  // The caller's cancellation (wrapped with what restic said) explains more than our read.
  if (!ended && (!failed || cancel.Stopped())) return Fail(ended.error());
  if (failed) return Fail(*failed);
  return out;
}

Status forEachOutputLine(const Client& client, std::vector<std::string> args, const Cancel& cancel,
                         const std::function<void(std::string_view)>& line) {
  Cancel own = cancel.Child();
  auto proc = command(client, std::move(args), own);
  if (!proc) return Fail(proc.error());
  common::LineReader reader(**proc, kLineBuffer, kMaxLine);
  std::string text;
  std::optional<common::Error> failed;
  for (;;) {
    auto more = reader.Next(text);
    if (!more) {
      failed = more.error();
      own.RequestStop();
      break;
    }
    if (!*more) break;
    line(text);
  }
  Status ended = finish(**proc);
  if (!ended && (!failed || cancel.Stopped())) return Fail(ended.error());
  if (failed) return Fail(*failed);
  return {};
}

}  // namespace ambervane::restic
