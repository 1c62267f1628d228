/*
 * Builds the restic command line for each repository operation, runs it and turns what restic
 * prints into records. Answers that are parsed as a whole are collected by output and handed to a
 * Parse function, while "ls" listings go line by line through forEachOutputLine into a collector,
 * so the raw listing is not held in memory. The methods are const and share nothing but the
 * client's settings, so they need no order among themselves. OldestLock and Check may start restic
 * several times in one call, one run after the other.
 */
#include "agent/restic/restic.h"

#include <cctype>
#include <optional>
#include <utility>

#include "agent/restic/run.h"

namespace ambervane::restic {
using common::Cancel;
using common::Fail;
using common::Result;
using common::Status;

namespace {

// Lock IDs come from restic's listing; anything else is not passed on as an argument.
bool IsHexID(std::string_view id) {
  // Without this an empty string would pass, since the loop below would find nothing to object to.
  if (id.empty()) return false;
  for (char c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Splits at runs of whitespace and yields no empty fields: " a1\n\nb2\n" gives "a1" and "b2", and
// blank input gives an empty list.
std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    // Trailing whitespace leaves start at the end of the input with nothing after it, which must
    // not become a field.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Keeps the order, head before tail: callers end the head with "--" or with a value after it, so
// nothing in the tail can be read as an option.
std::vector<std::string> Concat(std::vector<std::string> head,
                                const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

Client New(std::string repo, std::vector<std::string> env) {
  Client c;
  c.Repo = std::move(repo);
  c.Env = std::move(env);
  return c;
}

Result<std::vector<Snapshot>> Client::Snapshots(const Cancel& cancel) const {
  auto out = output(*this, {"snapshots", "--json"}, cancel);
  if (!out) return Fail(out.error());
  return ParseSnapshots(*out);
}

Result<restic::Stats> Client::Stats(const Cancel& cancel) const {
  auto out = output(*this, {"stats", "--mode", "raw-data", "--json"}, cancel);
  if (!out) return Fail(out.error());
  return ParseStats(*out);
}

Result<int64_t> Client::SnapshotSize(const Cancel& cancel, std::string_view snapshot) const {
  auto out =
      output(*this, {"stats", "--mode", "raw-data", "--json", "--", orLatest(snapshot)}, cancel);
  if (!out) return Fail(out.error());
  auto stats = ParseStats(*out);
  if (!stats) return Fail(stats.error());
  return stats->TotalSize;
}

Result<restic::ContentSize> Client::ContentSize(const Cancel& cancel,
                                                std::string_view snapshot) const {
  auto out = output(
      *this, {"stats", "--mode", "restore-size", "--json", "--", std::string(snapshot)}, cancel);
  if (!out) return Fail(out.error());
  auto stats = ParseStats(*out);
  if (!stats) return Fail(stats.error());
  // In restore-size mode the total size counts the files as restored, not the packed data in the
  // repository that SnapshotSize reports.
  return restic::ContentSize{.Files = stats->TotalFileCount, .Bytes = stats->TotalSize};
}

Result<std::vector<FoundFile>> Client::FindFiles(const Cancel& cancel, std::string_view snapshot,
                                                 const std::vector<std::string>& patterns) const {
  // "--snapshot" takes the next argument as its value whatever it looks like.
  auto out =
      output(*this,
             Concat({"find", "--json", "--ignore-case", "--snapshot", std::string(snapshot), "--"},
                    patterns),
             cancel);
  if (!out) return Fail(out.error());
  return ParseFind(*out);
}

Result<std::vector<FoundFile>> Client::ListDir(const Cancel& cancel, std::string_view snapshot,
                                               const std::vector<std::string>& dirs) const {
  // Without directories restic would list the whole snapshot, for nothing.
  if (dirs.empty()) return std::vector<FoundFile>{};
  dirLister lister(dirs);
  auto done = forEachOutputLine(*this, Concat({"ls", "--json", "--", std::string(snapshot)}, dirs),
                                cancel, [&](std::string_view line) { lister.Line(line); });
  if (!done) return Fail(done.error());
  // The files are moved out of the lister, so this has to stay its last use.
  return std::move(lister).Files();
}

Result<std::map<std::string, bool>> Client::Exists(const Cancel& cancel, std::string_view snapshot,
                                                   const std::vector<std::string>& paths) const {
  // As in ListDir, no paths must mean no run: "ls" with only a snapshot would list all of it.
  if (paths.empty()) return std::map<std::string, bool>{};
  existsChecker checker;
  auto done = forEachOutputLine(
      *this, Concat({"ls", "--json", "--", std::string(snapshot)}, existsParents(paths)), cancel,
      [&](std::string_view line) { checker.Line(line); });
  if (!done) return Fail(done.error());
  // Reached only after a complete listing, so a failed run is an error and never reads as "the
  // paths are missing".
  return checker.Result(paths);
}

Result<std::optional<FileRecord>> Client::FileRecordOf(const Cancel& cancel,
                                                      std::string_view snapshot,
                                                      std::string_view path) const {
  std::optional<FileRecord> found;
  auto done = forEachOutputLine(
      *this, {"ls", "--json", "--", std::string(snapshot), std::string(path)}, cancel,
      [&](std::string_view line) {
        // The first matching record wins; later lines are still read to the end but no longer
        // parsed.
        if (!found) found = parseFileRecord(line, path);
      });
  if (!done) return Fail(done.error());
  return found;
}

Result<int64_t> Client::KeyCount(const Cancel& cancel) const {
  auto out = output(*this, {"key", "list", "--json"}, cancel);
  if (!out) return Fail(out.error());
  return ParseKeyCount(*out);
}

Result<std::string> Client::Version(const Cancel& cancel) const {
  auto out = output(*this, {"version"}, cancel);
  if (!out) return Fail(out.error());
  return ParseVersion(*out);
}

Status Client::Unlock(const Cancel& cancel) const {
  auto out = output(*this, {"unlock"}, cancel);
  if (!out) return Fail(out.error());
  return {};
}

Result<LockAge> Client::OldestLock(const Cancel& cancel) const {
  auto listing = output(*this, {"list", "locks"}, cancel);
  if (!listing) return Fail(listing.error());
  std::optional<common::Time> oldest;
  for (const std::string& id : SplitFields(*listing)) {
    if (!IsHexID(id)) continue;
    // A lock that vanished or does not read is no lock to report.
    auto meta = output(*this, {"cat", "lock", id}, cancel);
    if (!meta) continue;
    std::optional<common::Time> t = ParseLockTime(*meta);
    // The earlier time is the older lock; a lock whose time does not parse is passed over.
    if (t && (!oldest || *t < *oldest)) oldest = t;
  }
  if (!oldest) return LockAge{};
  // With locks taken at 10:00 and 10:20 and the clock at 10:30, the age is 30 minutes.
  return LockAge{.Age = common::Time::Now().Sub(*oldest), .Locked = true};
}

Status Client::Check(const Cancel& cancel, bool read_data, std::string_view subset) const {
  std::vector<std::string> args{"check"};
  // A subset takes precedence over read_data: "1/5" gives --read-data-subset=1/5 whether or not
  // read_data is set. Joined by "=", the value stays part of this one argument even if it starts
  // with "-".
  if (!subset.empty()) {
    args.push_back("--read-data-subset=" + std::string(subset));
  } else if (read_data) {
    args.push_back("--read-data");
  }
  // Passed as a copy, because the second run needs the same arguments.
  auto first = output(*this, args, cancel);
  if (first) return {};
  // Only a lock is worth another try; other failures, such as damage found by the check, are
  // returned as they are.
  if (!isLockError(first.error())) return Fail(first.error());
  // A lock left by a killed restic blocks the check; unlock removes only stale locks.
  if (auto unlocked = Unlock(cancel); !unlocked) {
    return Fail(unlocked.error().Wrap("check blocked by lock and unlock failed"));
  }
  // There is no third attempt: if a live lock survived the unlock, its error goes to the caller.
  auto second = output(*this, std::move(args), cancel);
  if (!second) return Fail(second.error());
  return {};
}

}  // namespace ambervane::restic
