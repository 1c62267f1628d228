// Task planning: deep passes, the read-data sweep, restore-test candidates, content and dumps.
#include "server/brain/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/brain/facts.h"
#include "server/brain/stepper.h"

namespace ambervane::brain {
namespace {

using protocol::Task;

constexpr int64_t kDumpSearchDays = 7;  // a search that found nothing is repeated weekly
constexpr size_t kMeasuredNewest = 3;   // content measurements cover the newest snapshots

// Indexed with month - 1, so the calendar month must run from 1 to 12.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Mar 5, 07:09" in the zone the time was reported in.
std::string shortTime(const common::Time& t) {
  const common::Time::Civil c = t.ToCivil();
  return fmt::format("{} {}, {:02}:{:02}", kMonths[c.month - 1], c.day, c.hour, c.minute);
}

// A repository whose listing failed or came back empty is passed over before its state is touched.
// Otherwise an empty list would make plan() drop every retest mark, because no snapshot would
// match.
bool plannable(const protocol::RepoFacts& f) {
  return f.SnapshotsErr.empty() && !f.Snapshots.empty();
}

// Splits the path at "/" and rebuilds it from the parts that count, on the text alone, so symbolic
// links are not followed. For example "/var//db/../dumps/" becomes "/var/dumps".
std::string lexicalClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The bound includes path.size() so that the empty part after a trailing "/" is read like any
  // other; pos then moves past the end and the loop stops.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." cancels the last real part. With nothing to cancel it is dropped under a root, but
      // kept in a relative path: "a/../../b" becomes "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Only a relative path can end up empty, as "a/.." does; a rooted one keeps at least "/".
  return out.empty() ? "." : out;
}

}  // namespace

std::optional<int> startMinutes(std::string_view text) {
  const size_t colon = text.find(':');
  // Checking the length against the colon's position guarantees exactly two characters after it,
  // which the fixed indexes below rely on. "7:05" has its colon at 1 and a length of 4.
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || text.size() != colon + 3) {
    return std::nullopt;
  }
  int hours = 0;
  for (char c : text.substr(0, colon)) {
    if (c < '0' || c > '9') return std::nullopt;
    hours = hours * 10 + (c - '0');
  }
  const char m1 = text[colon + 1];
  const char m2 = text[colon + 2];
  // Limiting the first minute digit to 5 keeps minutes at 59 or less. "23:59" gives 1439, while
  // "24:00" and "7:60" are refused.
  if (m1 < '0' || m1 > '5' || m2 < '0' || m2 > '9' || hours > 23) return std::nullopt;
  return hours * 60 + (m1 - '0') * 10 + (m2 - '0');
}

// The day is taken from the shifted clock, not from UTC. A report sent at 23:30 UTC with an offset
// of 7200 reads as 01:30 on the next day, so a start of "02:00" is not reached yet. After each
// local midnight the answer turns false again until the start time.
bool startReached(const common::Time& sentAt, int64_t tzOffset, std::string_view startTime) {
  const std::optional<int> start = startMinutes(startTime);
  if (!start) return true;
  int64_t localSeconds = 0;
  // Signed overflow would be undefined behaviour, so the sum is checked; an offset that cannot be
  // applied does not hold the checks back.
  if (__builtin_add_overflow(sentAt.UnixSeconds(), tzOffset, &localSeconds)) return true;
  // The agent's wall clock, taken as if it were UTC, and today's start on that clock.
  const common::Time local = common::Time::FromUnix(localSeconds, sentAt.Nanos());
  const common::Time::Civil c = local.ToCivil();
  const common::Time today =
      common::Time::FromCivil(c.year, c.month, c.day, *start / 60, *start % 60, 0);
  return local >= today;
}

bool olderThanDays(const common::Time& now, const common::Time& then, int64_t days) {
  if (then.IsZero()) return true;
  // 64-bit nanoseconds end at about 292 years, so both sides are widened before they are
  // multiplied. Exactly `days` × 24 hours already counts as old enough, one nanosecond less does
  // not.
  constexpr __int128 kNanosPerDay = static_cast<__int128>(86400) * 1'000'000'000;
  const __int128 elapsed =
      static_cast<__int128>(now.UnixSeconds() - then.UnixSeconds()) * 1'000'000'000 +
      (now.Nanos() - then.Nanos());
  return elapsed >= static_cast<__int128>(days) * kNanosPerDay;
}

std::string dirPart(std::string_view path) {
  const size_t slash = path.rfind('/');
  // The slash stays in the cut text: "/a.sql" leaves "/", where an empty text would be cleaned to
  // ".".
  return lexicalClean(slash == std::string_view::npos ? "" : path.substr(0, slash + 1));
}

// The result is a view into the caller's text and is valid only as long as that text. A path
// ending in "/" gives an empty name.
std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Picks one of three modes. Verify and live are returned even when no task was planned; scheduled
// is set only once some repository has tasks, so an idle cycle returns an empty mode. Planning
// also changes the stored state, so a call is not a mere query.
std::pair<std::string, std::vector<Task>> step::plan(
    const std::vector<protocol::RepoFacts>& repos) {
  std::vector<Task> tasks;
  const Pending& pending = in_.Pending;
  if (!pending.Verify.empty()) {
    // The operator asked for restore tests of chosen snapshots; nothing else runs with them.
    for (const protocol::RepoFacts& f : repos) {
      auto entry = pending.Verify.find(f.Name);
      if (!plannable(f) || entry == pending.Verify.end()) continue;
      const std::vector<std::string>& wanted = entry->second;
      for (const protocol::SnapshotFact& snap : f.Snapshots) {
        // An empty list of wanted ids selects every snapshot of the repository.
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), snap.ID) == wanted.end()) {
          continue;
        }
        for (Task& t : restoreTasks(snap.ID, f)) tasks.push_back(std::move(t));
      }
    }
    return {std::string(protocol::kProgressVerify), std::move(tasks)};
  }

  const bool live = pending.CheckNow;
  std::string mode = live ? std::string(protocol::kProgressLive) : "";
  for (const protocol::RepoFacts& f : repos) {
    if (!plannable(f)) continue;
    RepoState& s = repo(f.Name);
    // Marks of snapshots that left the repository go with them.
    std::erase_if(s.Retested, [&](const std::string& id) {
      return std::none_of(f.Snapshots.begin(), f.Snapshots.end(),
                          [&](const protocol::SnapshotFact& snap) { return snap.ID == id; });
    });
    std::vector<Task> planned;
    // A live check skips deepDue, so neither the start time nor the re-check days delay it.
    if (live || deepDue(s)) {
      planned = deepTasks(s, live, f);
    } else if (in_.Settings.Restore) {
      // A failed restore test is repeated at the next cycle, not after the re-check days: a
      // passing repeat clears a passing glitch, a failing one confirms the damage.
      planned = retestTasks(s, f);
    }
    if (planned.empty()) continue;
    for (Task& t : planned) tasks.push_back(std::move(t));
    if (mode.empty()) mode = protocol::kProgressScheduled;
  }
  return {std::move(mode), std::move(tasks)};
}

// The order of the tests matters: a repository without a deep pass does not wait for the start
// time, all others do. With RecheckDays at 0, every report after the start time is due. With 7, a
// pass made on Monday at 02:10 is not repeated before 02:10 on the following Monday.
bool step::deepDue(const RepoState& s) const {
  if (s.LastDeep.IsZero()) return true;
  const protocol::Report& r = in_.Report;
  if (!startReached(r.SentAt, r.TZOffset, in_.Settings.StartTime)) return false;
  if (in_.Settings.RecheckDays == 0) return true;
  return olderThanDays(in_.Now, s.LastDeep, in_.Settings.RecheckDays);
}

std::vector<Task> step::deepTasks(RepoState& s, bool live, const protocol::RepoFacts& f) {
  const PlanSettings& cfg = in_.Settings;
  const std::string& name = f.Name;
  // A repository seen for the first time gets its checks at once, its content work next time.
  const bool skipContent = s.LastDeep.IsZero() && !live;
  // Must come after skipContent has read the old value. It is set when the tasks are planned, so
  // the re-check days run from here whatever the tasks return.
  s.LastDeep = in_.Now;
  std::vector<Task> tasks;
  tasks.push_back(Task{.Repo = name,
                       .Kind = std::string(protocol::kTaskLock),
                       .Label = "checking for a lock — " + name + "…"});
  tasks.push_back(Task{
      .Repo = name, .Kind = std::string(protocol::kTaskStats), .Label = "reading " + name + "…"});

  // digest() hands this part to checkResult(), so one left from an earlier sweep must not be there
  // when a plain check runs.
  s.Part.reset();
  if (cfg.Integrity || cfg.ReadData) {
    if (cfg.ReadData && cfg.ReadDataSubset > 1) {
      // One part of the read-data sweep per deep pass; a new part count restarts it.
      const int64_t total = cfg.ReadDataSubset;
      if (total != s.SubsetTotal || s.SubsetNext < 1 || s.SubsetNext > total) {
        s.SubsetTotal = total;
        s.SubsetNext = 1;
      }
      const int64_t part = s.SubsetNext;
      // Wraps around after the last part: with a total of 4 the stored value goes 2, 3, 4, 1. It
      // moves on at planning time, whatever the check returns.
      s.SubsetNext = part % total + 1;
      s.Part = SubsetPart{.Part = part, .Total = total, .Last = part >= total};
      tasks.push_back(Task{.Repo = name,
                           .Kind = std::string(protocol::kTaskCheck),
                           .Label = fmt::format("full check part {}/{} — {}…", part, total, name),
                           .ReadData = true,
                           .Subset = fmt::format("{}/{}", part, total)});
    } else {
      tasks.push_back(Task{.Repo = name,
                           .Kind = std::string(protocol::kTaskCheck),
                           .Label = "checking integrity — " + name + "…",
                           .ReadData = cfg.ReadData});
    }
  }

  if (cfg.Restore || live) {
    for (const std::string& id : pickDue(name, f.Snapshots, live)) {
      // A deep pass that tests a failed snapshot uses up its quick repeat, so retestTasks() leaves
      // it alone afterwards. digest() removes the mark when the test passes.
      if (failedBefore(name, id) &&
          std::find(s.Retested.begin(), s.Retested.end(), id) == s.Retested.end()) {
        s.Retested.push_back(id);
      }
      for (Task& t : restoreTasks(id, f)) tasks.push_back(std::move(t));
    }
  }
  if (!skipContent) {
    for (Task& t : contentTasks(s, f)) tasks.push_back(std::move(t));
  }
  return tasks;
}

// Reads the stored status of the last test; a snapshot missing from the list counts as not failed.
bool step::failedBefore(const std::string& name, const std::string& id) {
  const protocol::List<protocol::SnapshotInfo>& list = snapList(name);
  return std::any_of(list.begin(), list.end(), [&](const protocol::SnapshotInfo& info) {
    return info.ID == id && info.Status == protocol::kStatusFail;
  });
}

// Gives each failed snapshot one repeat between deep passes. Without the mark, a damaged snapshot
// would be restored again at every cycle.
std::vector<Task> step::retestTasks(RepoState& s, const protocol::RepoFacts& f) {
  std::vector<Task> tasks;
  for (const protocol::SnapshotFact& snap : f.Snapshots) {
    if (!failedBefore(f.Name, snap.ID) ||
        std::find(s.Retested.begin(), s.Retested.end(), snap.ID) != s.Retested.end()) {
      continue;
    }
    s.Retested.push_back(snap.ID);
    for (Task& t : restoreTasks(snap.ID, f)) tasks.push_back(std::move(t));
  }
  return tasks;
}

// The file comes from the first source that has one: the configured path, the file this snapshot
// restored before, then the path in the repository's facts. It may still be empty. A size task
// goes with each restore, and digest() stores its result with the snapshot.
std::vector<Task> step::restoreTasks(const std::string& id, const protocol::RepoFacts& f) {
  const RepoState& s = repo(f.Name);
  std::string path = in_.Settings.RestorePath;
  if (path.empty()) {
    // A snapshot tested before restores the same file again.
    if (auto it = s.Samples.find(id); it != s.Samples.end()) path = it->second;
  }
  if (path.empty()) path = f.RestorePath;

  std::string label = "test-restoring a backup — " + f.Name + "…";
  for (const protocol::SnapshotFact& snap : f.Snapshots) {
    if (snap.ID == id) {
      label = "test-restoring the backup of " + shortTime(snap.Time) + " — " + f.Name + "…";
      break;
    }
  }
  std::vector<Task> tasks;
  tasks.push_back(Task{.Repo = f.Name,
                       .Kind = std::string(protocol::kTaskRestore),
                       .Label = std::move(label),
                       .Snapshot = id,
                       .Path = std::move(path)});
  tasks.push_back(
      Task{.Repo = f.Name, .Kind = std::string(protocol::kTaskSnapshotSize), .Snapshot = id});
  return tasks;
}

namespace {

// A restore-test candidate besides the newest snapshot.
struct cand {
  std::string id;
  common::Time ver;  // last verification; zero when never
  // When set, `ver` is only a default time and the sort does not look at it.
  bool never = false;
};

}  // namespace

// Returns the newest snapshot first if it is due, then older due ones up to Coverage. The newest
// does not count towards that limit: with Coverage 2 a live check of ten snapshots picks three. If
// the newest is not due, its place is not given to an older one.
std::vector<std::string> step::pickDue(const std::string& name,
                                       const std::vector<protocol::SnapshotFact>& snaps,
                                       bool live) {
  std::vector<std::string> picked;
  const protocol::SnapshotFact* newest = newestSnap(snaps);
  if (newest == nullptr) return picked;
  // The keys are views of the ids in the snapshot list, so that list must stay unchanged while the
  // map is in use.
  std::unordered_map<std::string_view, common::Time> verified;
  for (const protocol::SnapshotInfo& info : snapList(name)) {
    if (info.VerifiedAt && !info.VerifiedAt->IsZero()) verified.emplace(info.ID, *info.VerifiedAt);
  }
  const PlanSettings& cfg = in_.Settings;
  auto verifiedAt = [&](const std::string& id) -> std::optional<common::Time> {
    auto it = verified.find(id);
    if (it == verified.end()) return std::nullopt;
    return it->second;
  };
  // A snapshot whose newest test failed is due at every pass until it passes.
  auto due = [&](const std::string& id, const std::optional<common::Time>& ver) {
    return live || cfg.RecheckDays == 0 || !ver || olderThanDays(in_.Now, *ver, cfg.RecheckDays) ||
           failedBefore(name, id);
  };

  if (due(newest->ID, verifiedAt(newest->ID))) picked.push_back(newest->ID);
  std::vector<cand> cands;
  for (const protocol::SnapshotFact& snap : snaps) {
    // Compared by address, so `newest` has to point into `snaps` and the loop must not copy its
    // elements.
    if (&snap == newest) continue;
    const std::optional<common::Time> ver = verifiedAt(snap.ID);
    if (!due(snap.ID, ver)) continue;
    cands.push_back(cand{.id = snap.ID, .ver = ver.value_or(common::Time()), .never = !ver});
  }
  // Never-proven snapshots first, then those proven longest ago.
  std::stable_sort(cands.begin(), cands.end(), [](const cand& a, const cand& b) {
    if (a.never != b.never) return a.never;
    // Two never-proven candidates compare as equal, and the stable sort leaves them in listing
    // order.
    return !a.never && a.ver < b.ver;
  });
  // A negative setting becomes 0; cast directly, it would turn into a huge limit.
  const size_t coverage = cfg.Coverage > 0 ? static_cast<size_t>(cfg.Coverage) : 0;
  for (size_t i = 0; i < cands.size() && i < coverage; ++i) picked.push_back(cands[i].id);
  return picked;
}

// Plans size measurements for the newest snapshots and at most one dump task, a listing of known
// directories or a search by pattern. dumpsFound() digests either one and reports known
// directories that hold no dump.
std::vector<Task> step::contentTasks(RepoState& s, const protocol::RepoFacts& f) {
  const std::string& name = f.Name;
  const std::string label = "checking backup contents — " + name + "…";
  std::vector<Task> tasks;

  std::vector<const protocol::SnapshotFact*> newestFirst;
  newestFirst.reserve(f.Snapshots.size());
  for (const protocol::SnapshotFact& snap : f.Snapshots) newestFirst.push_back(&snap);
  std::stable_sort(newestFirst.begin(), newestFirst.end(),
                   [](const auto* a, const auto* b) { return a->Time > b->Time; });
  const protocol::List<protocol::SnapshotInfo>& list = snapList(name);
  // Snapshots skipped below still use up one of the three places, so older ones do not move up.
  for (size_t i = 0; i < newestFirst.size() && i < kMeasuredNewest; ++i) {
    const protocol::SnapshotFact& snap = *newestFirst[i];
    if (snap.HasSummary) continue;
    auto info = std::find_if(list.begin(), list.end(),
                             [&](const protocol::SnapshotInfo& x) { return x.ID == snap.ID; });
    if (info != list.end() && info->Measured) continue;
    tasks.push_back(Task{.Repo = name,
                         .Kind = std::string(protocol::kTaskContentSize),
                         .Label = label,
                         .Snapshot = snap.ID});
  }

  // The dump search looks at the newest snapshot only, once per snapshot.
  if (newestFirst.empty()) return tasks;
  const protocol::SnapshotFact& n = *newestFirst.front();
  // DumpSnap is set only when a listing or search came back without error, so a failed one is
  // planned again at the next content pass.
  if (n.ID == s.DumpSnap) return tasks;
  // The job's dump paths are used only while no directory is known. Once they supply one,
  // DumpHinted makes later passes list these directories and never search.
  if (s.DumpDirs.empty() && s.Job) {
    for (const std::string& p : s.Job->DumpPaths) {
      std::string dir = dirPart(p);
      if (std::find(s.DumpDirs.begin(), s.DumpDirs.end(), dir) == s.DumpDirs.end()) {
        s.DumpDirs.push_back(std::move(dir));
      }
    }
    s.DumpHinted = !s.DumpDirs.empty();
  }
  // Exactly seven days still counts as recent.
  const bool searchedLately =
      !s.DumpSearched.IsZero() &&
      in_.Now.Sub(s.DumpSearched) <= std::chrono::hours(24 * kDumpSearchDays);
  Task dump{.Repo = name, .Label = label, .Snapshot = n.ID};
  // Without a hint, the last search decides. Three days ago with directories found means a
  // listing, three days ago with none means no task, and eight days ago means a new search, which
  // can add directories.
  if (s.DumpHinted || (!s.DumpDirs.empty() && searchedLately)) {
    dump.Kind = protocol::kTaskLs;
    dump.Paths = s.DumpDirs;
  } else if (!searchedLately) {
    dump.Kind = protocol::kTaskFind;
    dump.Paths.assign(dumpPatterns.begin(), dumpPatterns.end());
  } else {
    return tasks;  // nothing found at the last search, which is recent
  }
  tasks.push_back(std::move(dump));
  return tasks;
}

}  // namespace ambervane::brain
