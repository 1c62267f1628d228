// Self-update: the agent replaces its own program file with the one its server offers, and
// exits so that systemd starts the new program.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace ambervane::agent {

// Largest agent program accepted (200 MiB); the download reads one byte more to tell.
inline constexpr uint64_t kMaxAgentFile = 209715200;
// Pause after a failed attempt, and after the own file could not be found or read.
inline constexpr std::chrono::hours kUpdateRetry{1};
// Limits of one replacement, and of the trial run of the new program.
inline constexpr std::chrono::minutes kReplaceLimit{10};
inline constexpr std::chrono::seconds kTrialLimit{30};

// Lower-case hex SHA-256 of a file's content.
common::Result<std::string> fileSHA256(const std::string& path);

// The running program's file, symbolic links resolved.
common::Result<std::string> ownProgram();

// Whether systemd runs this process (INVOCATION_ID set and not empty). Asked at every
// decision: only then may the agent replace itself, since only then does something start it
// again.
bool runBySystemd();

}  // namespace ambervane::agent
