/*
 * Turns the raw error lines of a failed restic job into explanations by running each line through
 * one ordered table of case-insensitive regular expressions. ExplainErrors does the matching,
 * merges repeats and moves the side issues behind the real causes. mainError and CardFix rely on
 * that order: if the first explanation is minor, no real cause was found. The table is built on
 * first use and only read afterwards, so the results depend on nothing but the lines passed in.
 */
#include "server/view/restic_errors.h"

#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace ambervane::view {
namespace {

// Both lock patterns use this text and kLockFix; as ExplainErrors merges by fix, sharing kLockFix
// makes the two wordings count as one problem.
constexpr std::string_view kLockTodo =
    "add `--retry-lock 30m` to the restic commands of the backup job";
constexpr std::string_view kLockFix =
    "Let the backup wait for the lock instead of failing: add `--retry-lock 30m` to the restic "
    "commands of the backup job. Also make sure backups, prune and checks are not scheduled at "
    "the same time.";

// One row of the table. The texts are views, so they must point at string literals or other
// storage that lives as long as the table.
struct Pattern {
  // Held by pointer because an RE2 object can be neither copied nor moved, while rows move as the
  // vector grows.
  std::unique_ptr<RE2> re;
  std::string_view Short;
  std::string_view Todo;
  // The cause sentence from the pattern's first sub-match (empty when it has none).
  std::function<std::string(const std::string& first)> cause;
  std::string_view Fix;
  // True keeps the row from being named as the failure's cause while a real cause is present.
  bool Minor = false;
};

// A cause that ignores the sub-match. The closure keeps only the view, so the text has to outlive
// it, as a literal does.
std::function<std::string(const std::string&)> constant(std::string_view text) {
  return [text](const std::string&) { return std::string(text); };
}

Pattern pattern(std::string_view re, std::string_view short_name, std::string_view todo,
                std::function<std::string(const std::string&)> cause, std::string_view fix,
                bool minor = false) {
  // The flag at the front holds for the whole expression, alternatives included, so "No space left
  // on device" matches the lower-case pattern too.
  auto compiled = std::make_unique<RE2>(std::string("(?i)") + std::string(re));
  return {std::move(compiled), short_name, todo, std::move(cause), fix, minor};
}

// Tried in this order; the first pattern found anywhere in a line decides. Unreachable storage
// is tried before the missing repository: restic words a refused or unresolvable connection as
// "unable to open config file: … connection refused", and that is no unmounted disk.
const std::vector<Pattern>& patterns() {
  // A function-local static is initialised once even when several threads arrive together. Rows
  // are pushed one by one because an initializer list would have to copy them, which the
  // unique_ptr forbids.
  static const std::vector<Pattern> table = [] {
    std::vector<Pattern> t;
    // Comes before the general lock pattern, because one line can match both: "unable to create
    // lock in backend: repository is already locked by PID 4242 on web1" is decided here, and the
    // cause can name PID 4242.
    t.push_back(
        pattern(R"(repository is already locked(?: exclusively)? by PID (\d+)(?: on (\S+))?)",
                "repository was locked by another restic process", kLockTodo,
                [](const std::string& pid) {
                  return "the repository was busy: another restic process (PID " + pid +
                         ") held its lock when the backup started";
                },
                kLockFix));
    // Catches lock failures whose line gives no PID; without a group, the cause is a fixed
    // sentence.
    t.push_back(pattern("unable to create lock|failed to lock repository",
                        "repository was locked by another restic process", kLockTodo,
                        constant("the repository was busy: another restic process held its "
                                 "lock when the backup started"),
                        kLockFix));
    t.push_back(
        pattern("wrong password or no key found", "wrong repository password",
                "check the password the backup job uses",
                constant("restic could not open the repository: the password is wrong"),
                "Check the password the job uses (`RESTIC_PASSWORD` or `RESTIC_PASSWORD_FILE` / "
                "`--password-file`)."));
    t.push_back(pattern("no space left on device", "disk is full", "free space on the backup disk",
                        constant("the disk is full"),
                        "Free space on the backup disk (`df -h`), or remove old snapshots with "
                        "`restic forget --prune`."));
    t.push_back(
        pattern("connection refused|no route to host|i/o timeout|dial tcp|could not resolve host|"
                "no such host",
                "backup storage unreachable", "check the storage server is up and reachable",
                constant("the backup storage could not be reached over the network"),
                "Check the storage server is up and reachable from this host."));
    t.push_back(pattern(
        "unable to open config file|repository does not exist|"
        "is there a repository at the following location",
        "repository not found at this path",
        "check the backup disk is mounted and the path is right",
        constant("restic found no repository at this path — the backup disk may not be "
                 "mounted, or the path is wrong"),
        "Check the disk is mounted (`df -h`) and that `RESTIC_REPOSITORY` / `-r` points to the "
        "repository."));
    t.push_back(
        pattern("permission denied", "permission denied",
                "run the job as root, or fix the file permissions",
                constant("restic was not allowed to read or write a file (permission denied)"),
                "Run the job as root, or fix the permissions of the path named in the error."));
    // Counts as a real cause, not a side issue, although its own text says that the backup was
    // saved.
    t.push_back(pattern(
        "at least one source file could not be read", "some files could not be read",
        "fix the skipped files' permissions, or exclude them",
        constant("some files could not be read — the backup was saved without them"),
        "See which files were skipped in the job's log and fix their permissions, or exclude "
        "them."));
    // The one-line fix can stay empty because CardFix reads it only from explanations that are not
    // minor.
    t.push_back(pattern(
        R"(unable to open cache|neither \$XDG_CACHE_HOME nor \$HOME)",
        "restic ran without its cache", "",
        constant("restic ran without its cache because the job has no HOME set — backups are "
                 "slower, but this is not why it failed"),
        "Add `Environment=HOME=/root` to the systemd unit (or `HOME=/root` at the top of the "
        "crontab), or pass `--cache-dir /var/cache/restic`.",
        /*minor=*/true));
    return t;
  }();
  return table;
}

// The explanation of one line, or none when no pattern matches it.
std::optional<ErrExplain> explainLine(const std::string& line) {
  // Table order decides, not the position in the line: a line with both "no space left on device"
  // and "permission denied" is explained as a full disk.
  for (const Pattern& p : patterns()) {
    std::string first;
    // RE2 reports no match when it is given more outputs than the pattern has groups, so a pattern
    // without groups is matched without one. Extra groups are fine: of the PID and the host, only
    // the PID is read.
    const bool matched = p.re->NumberOfCapturingGroups() > 0
                             ? RE2::PartialMatch(line, *p.re, &first)
                             : RE2::PartialMatch(line, *p.re);
    if (!matched) continue;
    return ErrExplain{.Short = std::string(p.Short),
                      .Cause = p.cause(first),
                      .Fix = std::string(p.Fix),
                      .Todo = std::string(p.Todo),
                      .Minor = p.Minor,
                      .Raw = line};
  }
  return std::nullopt;
}

}  // namespace

std::vector<ErrExplain> ExplainErrors(const std::vector<std::string>& lines) {
  std::vector<ErrExplain> found;
  for (const std::string& line : lines) {
    std::optional<ErrExplain> e = explainLine(line);
    if (!e) continue;
    // The fix names the problem: a problem shown by several lines is explained once.
    const bool known = std::any_of(found.begin(), found.end(),
                                   [&](const ErrExplain& f) { return f.Fix == e->Fix; });
    // The first line to show a problem supplies Raw and any PID in the cause; later lines with the
    // same fix are dropped. A new pattern therefore needs its own fix text unless it is meant to
    // merge with another.
    if (!known) found.push_back(std::move(*e));
  }
  // Stable, so line order survives within both groups: cache warning, disk full, permission denied
  // becomes disk full, permission denied, cache warning.
  std::stable_partition(found.begin(), found.end(), [](const ErrExplain& e) { return !e.Minor; });
  return found;
}

std::string mainError(const std::vector<std::string>& lines) {
  const std::vector<ErrExplain> explained = ExplainErrors(lines);
  // The partition puts a real cause first whenever there is one, so looking at the front is
  // enough.
  if (!explained.empty() && !explained.front().Minor) return explained.front().Cause;
  for (const std::string& line : lines) {
    // From here on, whatever was explained is minor. Lines quoted in those explanations are passed
    // over, so an unknown error after a cache warning is returned instead of the warning.
    const bool isRaw = std::any_of(explained.begin(), explained.end(),
                                   [&](const ErrExplain& e) { return e.Raw == line; });
    if (!isRaw) return line;
  }
  return explained.empty() ? std::string() : explained.front().Cause;
}

CardFixLine CardFix(const std::vector<std::string>& lines) {
  const std::vector<ErrExplain> explained = ExplainErrors(lines);
  if (!explained.empty() && !explained.front().Minor) return {.Fix = explained.front().Todo};
  return {.Raw = mainError(lines)};
}

}  // namespace ambervane::view
