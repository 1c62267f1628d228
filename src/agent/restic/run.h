// Starting restic for a Client and turning its end into an error (internal to the client).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/restic/restic.h"
#include "common/cancel.h"
#include "common/error.h"
#include "common/process.h"

namespace ambervane::restic {

// Line-by-line reading of listings: the read buffer and the longest line accepted.
inline constexpr size_t kLineBuffer = size_t{1} << 20;
inline constexpr size_t kMaxLine = size_t{64} << 20;

// "latest" for an empty snapshot ID, else the ID.
std::string orLatest(std::string_view snapshot);

// restic started with `args` under the agent's environment followed by the client's.
common::Result<std::unique_ptr<common::Process>> command(const Client& client,
                                                         std::vector<std::string> args,
                                                         const common::Cancel& cancel);

// Waits for restic (discarding unread standard output). Its failure - an exit status, a
// signal, cancellation - comes back wrapped with its standard error.
common::Status finish(common::Process& proc);

// Runs restic to its end and returns its standard output (at most kOutputLimit bytes).
common::Result<std::string> output(const Client& client, std::vector<std::string> args,
                                   const common::Cancel& cancel);

// Runs restic handing each line of its standard output to `line` as it arrives.
common::Status forEachOutputLine(const Client& client, std::vector<std::string> args,
                                 const common::Cancel& cancel,
                                 const std::function<void(std::string_view)>& line);

}  // namespace ambervane::restic
