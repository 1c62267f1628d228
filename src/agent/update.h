// Self-update: the agent replaces its own program file with the one its server offers, once
// the new program has proved on this host that it starts and reaches the server, and exits so
// that systemd starts the new program.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"

namespace ambervane::agent {

// Largest agent program accepted (200 MiB); the download reads one byte more to tell.
inline constexpr uint64_t kMaxAgentFile = 209715200;
// Pause after a failed attempt, and after the own file could not be found or read.
inline constexpr std::chrono::hours kUpdateRetry{1};
// Pause before a program that failed its trial is tried again: what failed on this host
// usually fails again, and each try downloads the whole program.
inline constexpr std::chrono::hours kRefusedRetry{24};
// Limit of one replacement: the download (resumed as often as it makes progress) and the
// trial. The download is limited by progress within it, not by its total time.
inline constexpr std::chrono::minutes kReplaceLimit{10};
inline constexpr std::chrono::seconds kDownloadIdle{30};
// The trial starts the new program as a service start would (configuration, repositories,
// discovery) and waits for one answer from the server (at most 30 s itself).
inline constexpr std::chrono::seconds kTrialLimit{90};

// Files beside the program that carry a self-update across the restart. The start guard the
// installer puts into the agent's unit (install/agent-guard) reads and writes them too:
//   <program>.prev         the program that ran before the last update
//   <program>.pending      the digest of a new program that has not yet reported to its
//                          server; removed by that program once it has
//   <program>.rolled-back  the digest of a new program the guard took out again after it
//                          kept failing to start, then the reason on a second line
inline constexpr std::string_view kPrevSuffix = ".prev";
inline constexpr std::string_view kPendingSuffix = ".pending";
inline constexpr std::string_view kRolledBackSuffix = ".rolled-back";

// Lower-case hex SHA-256 of a file's content.
common::Result<std::string> fileSHA256(const std::string& path);

// The running program's file, symbolic links resolved.
common::Result<std::string> ownProgram();

// Whether systemd runs this process (INVOCATION_ID set and not empty). Asked at every
// decision: only then may the agent replace itself, since only then does something start it
// again.
bool runBySystemd();

// What the start guard left after taking a new program out: its digest and why.
struct RolledBack {
  std::string sha256;
  std::string reason;
  common::Time at;  // when the guard wrote it
};
std::optional<RolledBack> readRolledBack(const std::string& program);

// The steps that put a checked new program in place, each durable before the next:
// the running program is kept as <program>.prev, the pending mark names the new digest, and
// `fresh` is renamed over the program.
common::Status installProgram(const std::string& program, const std::string& fresh,
                              const std::string& sha256);

// Removes the pending mark: the program that runs has reported to its server. True when there
// was a mark.
bool settleUpdate(const std::string& program);

}  // namespace ambervane::agent
