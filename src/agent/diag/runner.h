// The command runner through which the job finder asks systemctl and journalctl.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/error.h"

namespace ambervane::diag {

// A hanging systemctl or journalctl is killed after this long.
inline constexpr std::chrono::seconds kCommandTimeout{15};

// What a command printed on standard output, kept even when the run failed.
struct CommandResult {
  std::string output;
  common::Status status;  // the failure (could not start, non-zero exit, killed), if any
};

// Runs `program` (looked up in the search path) with `args`. Tests substitute a fake.
using CommandRunner =
    std::function<CommandResult(const common::Cancel& cancel, const std::string& program,
                                const std::vector<std::string>& args)>;

// The agent's runner: a child process under kCommandTimeout (and `cancel`); standard output
// kept up to 4 MiB, standard error discarded.
CommandResult execRunner(const common::Cancel& cancel, const std::string& program,
                         const std::vector<std::string>& args);

}  // namespace ambervane::diag
