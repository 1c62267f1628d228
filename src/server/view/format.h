// The dashboard's small shared formatters and its severity order. Distinct from the planner's
// humanBytes/humanDur: these print differently on purpose.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ambervane::view {

// Status words of repository rows and hosts.
inline constexpr std::string_view kProven = "proven";
inline constexpr std::string_view kWarn = "warn";
inline constexpr std::string_view kFail = "fail";
// Nothing found wrong, but no restore test has passed yet (none ran, restore tests are off, or no
// file could be chosen to restore): neither healthy nor failing. Pages say "Not proven yet".
inline constexpr std::string_view kUnproven = "unproven";
inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kChecking = "checking";

// Archive status words (spelled "restoreable" in the data; the pages print their labels).
inline constexpr std::string_view kRestoreable = "restoreable";
inline constexpr std::string_view kFullyRestoreable = "fullyrestoreable";
inline constexpr std::string_view kCorrupted = "corrupted";
inline constexpr std::string_view kNoAccess = "noaccess";
inline constexpr std::string_view kUnverified = "unverified";

// A short age: "89s", "89m", "47h", "2d" (whole units, fraction dropped).
std::string humanAge(int64_t seconds);
// "—" for 0 or less, "%.0f KB" below 1 MiB, "%.1f MB" below 1 GiB, "%.1f GB" from there.
std::string humanSize(int64_t bytes);
// The archive word a repository status and detail give: "noaccess" when a failing or warning
// detail tells of a repository that could not be opened or read, else by status.
std::string archiveStatus(std::string_view status, std::string_view detail);
// True for locations restic reaches over a network (sftp:, s3:, rest:, b2:, …).
bool remoteRepo(std::string_view location);
// Severity for "worse than": idle 5, fail 4, warn 3, unproven 2, proven 1, anything else 0. No
// signal at all counts as worse than a suspect result; a repository not proven yet ranks above a
// proven one (it is not healthy) and below every finding (nothing was found wrong), so any
// finding overrides it and it never counts as failing.
int sev(std::string_view status);

}  // namespace ambervane::view
