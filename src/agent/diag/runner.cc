#include "agent/diag/runner.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>

#include "common/process.h"

namespace ambervane::diag {
namespace {

// journalctl is asked for 300 lines and systemctl for a few properties; anything past this
// is not what we asked for and is dropped.
constexpr size_t kOutputLimit = size_t{4} << 20;

}  // namespace

CommandResult execRunner(const common::Cancel& cancel, const std::string& program,
                         const std::vector<std::string>& args) {
  CommandResult result;
  common::ProcessSpec spec;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.err_limit = 4096;
  common::Result<std::unique_ptr<common::Process>> started =
      common::Process::Start(std::move(spec), cancel.WithTimeout(kCommandTimeout));
  if (!started) {
    result.status = common::Wrap(program, started.error());
    return result;
  }
  common::Process& proc = **started;
  std::array<char, 16384> buf;
  for (;;) {
    common::Result<size_t> n = proc.Read(buf);
    if (!n) {
      result.status = common::Wrap(program, n.error());
      break;
    }
    if (*n == 0) break;
    size_t keep = std::min(*n, kOutputLimit - std::min(kOutputLimit, result.output.size()));
    result.output.append(buf.data(), keep);
  }
  common::Result<common::ProcessResult> waited = proc.Wait();
  if (!result.status) return result;
  if (!waited) {
    result.status = common::Wrap(program, waited.error());
  } else if (!waited->ok()) {
    result.status = common::Wrap(program, common::ExitError(*waited));
  }
  return result;
}

}  // namespace ambervane::diag
