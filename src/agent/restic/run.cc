#include "agent/restic/run.h"

#include <fmt/format.h>

namespace ambervane::restic {
using common::Cancel;
using common::Fail;
using common::Result;
using common::Status;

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
  return common::Process::Start(std::move(spec), cancel);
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
