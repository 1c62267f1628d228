// Text and file utilities shared by the backup-job finder and repository discovery.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambervane::diag {

// Scripts, sourced files, environment files and unit files above this size are not read.
inline constexpr uint64_t kMaxSmallFile = 1 << 20;

// White space as the job files use it: space, tab, CR, LF, VT, FF.
std::string_view trimSpace(std::string_view s);
// Splits at runs of white space, dropping empty words.
std::vector<std::string> fields(std::string_view s);
// The part after the last "/" (the whole text when it has none).
std::string_view baseName(std::string_view path);

// The file's content when `path` names a regular file (after following links) of at most
// 1 MiB; otherwise empty. Never reports an error, never blocks on a FIFO or device.
std::string readSmall(const std::string& path);
// The same, telling an empty file apart from an unreadable one.
std::optional<std::string> readSmallFile(const std::string& path);

// The script's text followed by the text of each absolute file it sources (". /f" or
// "source /f"), one level deep; unreadable sourced files give empty texts. Empty when the
// script cannot be read.
std::vector<std::string> withSourced(const std::string& script);

// The program or script a unit's first non-empty ExecStart= runs: the second word when the
// first is a shell (bash, sh, dash, zsh) and the second is an absolute path, else the first.
std::string execStartPath(std::string_view unit_text);

// One crontab entry. In system files (/etc/crontab, /etc/cron.d/*) a user name follows the
// schedule and is skipped.
struct CronEntry {
  std::string schedule;  // "0 3 * * *" or a nickname such as "@daily"
  std::string command;   // the remaining words joined by single spaces
};
std::optional<CronEntry> parseCronLine(std::string_view line, bool system_file);

// The first word of `command` (quotes trimmed) that is an absolute path to an existing
// regular file, skipping launchers (sh, env, nice, sudo, …); empty once a word names restic.
std::string firstPath(std::string_view command);

// The last n bytes of a regular file (all of it when shorter); empty if it cannot be read.
std::string tail(const std::string& path, uint64_t n);

// Lines without trailing CR and spaces; lines that become empty are dropped.
std::vector<std::string> splitLines(std::string_view text);

// Matches of a shell-style glob, in byte order; none when nothing matches.
std::vector<std::string> globSorted(const std::string& pattern);

// Modification time of the file (links followed) in nanoseconds since the Unix epoch.
std::optional<int64_t> modTimeNanos(const std::string& path);

}  // namespace ambervane::diag
