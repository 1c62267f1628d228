// Parsers of restic's output and the classification of its errors; pure, testable on bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/restic/records.h"
#include "common/error.h"
#include "common/time.h"

namespace ambervane::restic {

// "sample file not found in snapshot": a file asked for is not in the snapshot. Recognised
// through wrapping by its kind, ErrorKind::kSampleNotFound, never by its text.
inline constexpr std::string_view kSampleNotFoundText = "sample file not found in snapshot";
common::Error ErrSampleNotFound();
// ErrSampleNotFound for one path: "sample file not found in snapshot: <path>".
common::Error SampleNotFound(std::string_view path);

// `err` followed by ": " and restic's standard error, trimmed, without restic's retry lines,
// and cut from the front (then led by "…") so that the whole text fits the 200 bytes a
// verdict quotes, keeping at least 64 bytes; `err` unchanged when standard error is blank.
// The kind survives.
common::Error wrap(const common::Error& err, std::string_view stderr_text);

// restic refused to work because of another process's lock.
bool isLockError(const common::Error& err);
// restic's standard error says that a path is not in the snapshot (its line
// `cannot dump file: path "…" not found in snapshot`, in any letter case). Missing packs,
// a back end answering Not Found and a repository that cannot be opened are failures.
bool isNotFound(std::string_view stderr_text);

// The directory above `path`: the text before its last slash, or "/" when that slash is the
// first character or there is none.
std::string parentDir(std::string_view path);
// `path` without trailing slashes.
std::string_view trimSlashes(std::string_view path);

// "snapshots --json": an array of snapshots. Errors read "parse snapshots json: …".
common::Result<std::vector<Snapshot>> ParseSnapshots(std::string_view json);
// "stats --json": one object. Errors read "parse stats json: …".
common::Result<Stats> ParseStats(std::string_view json);
// "find --json": every match of type "file", in output order. Errors read "parse find json: …".
common::Result<std::vector<FoundFile>> ParseFind(std::string_view json);
// "key list --json": the number of keys. Errors read "parse key list: …".
common::Result<int64_t> ParseKeyCount(std::string_view json);
// "version": the release number ("0.16.4"), or "" when the text is not restic's.
std::string ParseVersion(std::string_view text);
// "cat lock <id>": the lock's creation time; none when the text is not JSON or the time is
// missing or zero.
std::optional<common::Time> ParseLockTime(std::string_view json);

// One line of "ls --json" (`lsNode`); none when it does not decode or is not a file with a
// path (the snapshot line, directories, links).
std::optional<FoundFile> parseLsFile(std::string_view line);

// One line of "ls --json" if it is the regular file `path` with its size and modification
// time; none for any other line.
std::optional<FileRecord> parseFileRecord(std::string_view line, std::string_view path);

// `ListDir`: collects the files that lie directly in the requested directories, line by line.
class dirLister {
 public:
  explicit dirLister(const std::vector<std::string>& dirs);
  void Line(std::string_view line);
  std::vector<FoundFile> Files() && { return std::move(files_); }

 private:
  std::set<std::string, std::less<>> dirs_;
  std::vector<FoundFile> files_;
};

// `Exists`: the directories to list for the requested paths (distinct parents, first-seen
// order), then which requested paths the listing showed.
std::vector<std::string> existsParents(const std::vector<std::string>& paths);
class existsChecker {
 public:
  void Line(std::string_view line);
  // Keyed by the paths exactly as requested.
  std::map<std::string, bool> Result(const std::vector<std::string>& paths) const;

 private:
  std::set<std::string, std::less<>> seen_;
};

// Sample choice over "ls --json" lines: the first file of 1 KiB–1 MiB at once, else the
// smallest file (the first of equal sizes).
inline constexpr int64_t kSampleMin = 1024;
inline constexpr int64_t kSampleMax = 1024 * 1024;
class samplePicker {
 public:
  // True once a file in the preferred size range was chosen; stop reading then.
  bool Line(std::string_view line);
  // The chosen file, else the smallest seen, else none.
  std::optional<std::string> Choice() const;

 private:
  std::optional<std::string> chosen_;
  std::optional<FoundFile> smallest_;
};

// Splits `text` at "\n" and hands each line to `sink.Line` (tests and collected output).
template <class Sink>
void forEachLine(std::string_view text, Sink& sink) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    sink.Line(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace ambervane::restic
