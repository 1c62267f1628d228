// Check-in persistence: one report's changes to the host, repository and check_result tables,
// written in one transaction.
#include "server/store/checkin.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json.h"
#include "protocol/json_codec.h"
#include "protocol/records_json.h"
#include "server/brain/words.h"
#include "server/store/store.h"

namespace ambervane::store {
namespace {

using protocol::SnapshotInfo;

constexpr int64_t kDefaultReportInterval = 900;  // seconds, when the agent announced none
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kFreeHistoryDays = 30;

// The database's time stamp text: UTC, whole seconds.
std::string tsStr(const common::Time& t) { return t.SQL(); }

template <class T>
void bindOptional(SQLite::Statement& q, int index, const std::optional<T>& v) {
  if (v) {
    q.bind(index, *v);
  } else {
    q.bind(index);  // NULL
  }
}

// The stored snapshot list, or nullopt when it is missing or does not read as one. Lists are
// read on every check-in, so the parse works in an arena instead of a heap block per value.
std::optional<std::vector<SnapshotInfo>> parseSnaps(std::string_view text) {
  if (text.empty()) return std::nullopt;
  boost::json::monotonic_resource arena;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, &arena);
  std::vector<SnapshotInfo> list;
  if (ec || !protocol::FromJson(v, list)) return std::nullopt;
  return list;
}

// One report's dump checks of a repository as one result: the worst status, and the first dump
// that did not pass (or how many were read to their end). Dumps found but not read pass nothing:
// without a bad one and without one read to its end there is no result (the report's dump column
// counts a pass as "each dump read back to its end").
std::optional<protocol::CheckResult> dumpCheckResult(
    const std::vector<protocol::DumpCheck>& dumps) {
  auto rank = [](std::string_view s) {
    return s == protocol::kStatusFail ? 2 : s == protocol::kStatusWarn ? 1 : 0;
  };
  if (dumps.empty()) return std::nullopt;
  const protocol::DumpCheck* worst = &dumps.front();
  for (const protocol::DumpCheck& d : dumps) {
    if (rank(d.Status) > rank(worst->Status)) worst = &d;
  }
  const auto read = std::count_if(dumps.begin(), dumps.end(), brain::dumpReadToItsEnd);
  if (rank(worst->Status) == 0 && read == 0) return std::nullopt;
  protocol::CheckResult out{
      .Kind = std::string(protocol::kCheckDump),
      .Status = rank(worst->Status) == 0 ? std::string(protocol::kStatusOk) : worst->Status,
      .SnapshotID = worst->Snapshot};
  out.Detail =
      rank(worst->Status) > 0
          ? worst->Path + " — " + worst->Detail
          : (read == 1 ? std::string("1 dump passed its check")
                       : std::to_string(read) + " dumps passed their checks");
  return out;
}

constexpr std::string_view kUpdateHost =
    "UPDATE host SET last_seen = ?, agent_version = ?, expected_report_interval = ?, "
    "health_json = coalesce(?, health_json), clock_skew = coalesce(?, clock_skew) WHERE id = ?";

constexpr std::string_view kSelectStored =
    "SELECT s.snapshots_json, r.free_hist FROM repository r "
    "LEFT JOIN repository_snapshots s ON s.repo_id = r.id WHERE r.host_id = ? AND r.name = ?";

// NULL leaves the stored value of an existing row in place; sizes count only when measured.
constexpr std::string_view kUpsertRepo = R"sql(
  INSERT INTO repository (host_id, name, type, path, last_backup_at, size_bytes, free_bytes,
    job_json, dumps_json, discovered_from, health_json, free_hist)
  VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
  ON CONFLICT (host_id, name) DO UPDATE SET
    type = excluded.type,
    path = excluded.path,
    discovered_from = excluded.discovered_from,
    last_backup_at = coalesce(excluded.last_backup_at, last_backup_at),
    job_json = coalesce(excluded.job_json, job_json),
    dumps_json = coalesce(excluded.dumps_json, dumps_json),
    health_json = coalesce(excluded.health_json, health_json),
    free_hist = coalesce(excluded.free_hist, free_hist),
    size_bytes = CASE WHEN excluded.size_bytes > 0 THEN excluded.size_bytes ELSE size_bytes END,
    free_bytes = CASE WHEN excluded.free_bytes > 0 THEN excluded.free_bytes ELSE free_bytes END
  RETURNING id)sql";

constexpr std::string_view kUpsertSnapshots =
    "INSERT INTO repository_snapshots (repo_id, snapshots_json) VALUES (?, ?) "
    "ON CONFLICT (repo_id) DO UPDATE SET snapshots_json = excluded.snapshots_json";

constexpr std::string_view kInsertResult =
    "INSERT INTO check_result (repo_id, ts, kind, status, detail, repo_size, snapshot_count, "
    "duration_ms, subset_done, subset_total, snapshot_id, bytes, live) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// A day's outcomes add up: the worst stays, the counts grow; size and snapshot count are the
// latest measured.
constexpr std::string_view kUpsertDay = R"sql(
  INSERT INTO repo_day (repo_id, day, restore, restore_runs, restore_passed, checks, checks_runs,
    checks_passed, dumps, dumps_runs, dumps_passed, size_bytes, snapshots)
  VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
  ON CONFLICT (repo_id, day) DO UPDATE SET
    restore = max(restore, excluded.restore),
    restore_runs = restore_runs + excluded.restore_runs,
    restore_passed = restore_passed + excluded.restore_passed,
    checks = max(checks, excluded.checks),
    checks_runs = checks_runs + excluded.checks_runs,
    checks_passed = checks_passed + excluded.checks_passed,
    dumps = max(dumps, excluded.dumps),
    dumps_runs = dumps_runs + excluded.dumps_runs,
    dumps_passed = dumps_passed + excluded.dumps_passed,
    size_bytes = CASE WHEN excluded.size_bytes > 0 THEN excluded.size_bytes ELSE size_bytes END,
    snapshots = CASE WHEN excluded.snapshots >= 0 THEN excluded.snapshots ELSE snapshots END)sql";

constexpr std::string_view kPruneDays = "DELETE FROM repo_day WHERE repo_id = ? AND day < ?";

void tally(DayTally& t, std::string_view status) {
  const DayOutcome o = OutcomeOf(status);
  if (o == DayOutcome::kNone) return;
  t.Worst = std::max(t.Worst, o);
  ++t.Runs;
  if (o == DayOutcome::kOk) ++t.Passed;
}

// What one report tells of a repository's day.
RepoDay reportedDay(const protocol::RepoReport& r, int64_t day) {
  RepoDay d{.Day = day, .SizeBytes = r.SizeBytes};
  if (!r.Snapshots.IsNull()) d.Snapshots = static_cast<int64_t>(r.Snapshots.size());
  for (const protocol::CheckResult& c : r.Results) {
    tally(c.Kind == protocol::kCheckRestoreTest ? d.Restore : d.Checks, c.Status);
    if (d.SizeBytes <= 0) d.SizeBytes = c.RepoSizeBytes;
    if (d.Snapshots < 0 && c.SnapshotCount > 0) d.Snapshots = c.SnapshotCount;
  }
  if (auto dumps = dumpCheckResult(r.Dumps)) tally(d.Dumps, dumps->Status);
  return d;
}

// The prepared statements a check-in runs, reset and without bindings, and the store's
// preparer for the one whose text varies.
struct CheckInStatements {
  SQLite::Statement& host;
  SQLite::Statement& stored;
  SQLite::Statement& upsert;
  SQLite::Statement& snapshots;
  SQLite::Statement& result;
  SQLite::Statement& day;
  SQLite::Statement& prune;
  std::function<SQLite::Statement&(std::string_view sql)> prepare;
};

// What a repository row holds before the check-in touches it.
struct StoredRepo {
  std::optional<std::string> snapshots_json;
  std::string free_hist;
};

// Writes one check-in inside the caller's transaction.
class CheckInWriter {
 public:
  CheckInWriter(SQLite::Database& db, CheckInStatements q, SnapshotMemo& memo, int64_t host_id,
                const CheckIn& checkin, int64_t day)
      : db_(db),
        q_(q),
        memo_(memo),
        host_id_(host_id),
        checkin_(checkin),
        ts_(tsStr(ResultTime(checkin))),
        day_(day) {}

  void Host() {
    int64_t interval = checkin_.ReportInterval.Seconds();
    if (interval <= 0) interval = kDefaultReportInterval;
    std::optional<std::string> health;
    if (checkin_.Health) health = protocol::ToJsonText(*checkin_.Health);
    const bool received = !checkin_.ReceivedAt.IsZero();
    std::optional<int64_t> skew;
    if (received) skew = checkin_.SentAt.UnixSeconds() - checkin_.ReceivedAt.UnixSeconds();
    SQLite::Statement& q = q_.host;
    // Silence is judged by the server's clock: an agent whose clock runs ahead must not look
    // as if it reported in the future, nor one running behind as if it had gone quiet.
    q.bind(1, tsStr(received ? checkin_.ReceivedAt : checkin_.SentAt));
    q.bind(2, checkin_.AgentVersion);
    q.bind(3, interval);
    bindOptional(q, 4, health);
    bindOptional(q, 5, skew);
    q.bind(6, host_id_);
    q.exec();
  }

  void Repo(const protocol::RepoReport& r) {
    int64_t repo_id = Upsert(r, Stored(r.Name));
    for (const protocol::CheckResult& c : r.Results) Result(repo_id, c);
    // The dump checks keep a history row too, for the verification report.
    if (auto dumps = dumpCheckResult(r.Dumps)) Result(repo_id, *dumps);
    Day(repo_id, reportedDay(r, day_));
  }

  // Repositories the agent no longer reports go, with their results and alerts.
  void RemoveOthers() {
    const std::vector<std::string>& names = checkin_.RepoNames;
    if (checkin_.Partial || names.empty()) return;
    std::string sql = "DELETE FROM repository WHERE host_id = ? AND name NOT IN (?";
    for (size_t i = 1; i < names.size(); ++i) sql += ", ?";
    sql += ")";
    SQLite::Statement& q = q_.prepare(sql);  // one text per number of names
    q.bind(1, host_id_);
    for (size_t i = 0; i < names.size(); ++i) q.bind(static_cast<int>(i + 2), names[i]);
    q.exec();
  }

 private:
  // A failed read counts as a row without stored values: neither the verdicts nor the
  // free-space history may cost the check-in.
  StoredRepo Stored(const std::string& name) {
    StoredRepo out;
    SQLite::Statement& q = q_.stored;
    try {
      (void)q.tryReset();
      q.bind(1, host_id_);
      q.bind(2, name);
      if (q.executeStep()) {
        if (!q.getColumn(0).isNull()) out.snapshots_json = q.getColumn(0).getString();
        out.free_hist = q.getColumn(1).getString();  // "" for NULL
      }
    } catch (const SQLite::Exception&) {
      // Some failures (I/O, out of memory) end the transaction; carrying on would write the
      // rest outside it, so those end the check-in too.
      if (sqlite3_get_autocommit(db_.getHandle()) != 0) throw;
      return {};
    }
    return out;
  }

  // The stored list as decoded records, from the memo or parsed now; null when the row has
  // none or it does not read as a list.
  const StoredSnapshots* StoredSnaps(const std::string& repo, const StoredRepo& stored) {
    if (!stored.snapshots_json) return nullptr;
    const std::string& text = *stored.snapshots_json;
    if (auto* known = memo_.Find(host_id_, repo, text)) return known;
    auto parsed = parseSnaps(text);
    if (!parsed) return nullptr;
    memo_.Put(host_id_, repo, text, std::move(*parsed));
    return memo_.Find(host_id_, repo, text);
  }

  // The list text to write: the reported list with the stored verdicts merged in.
  // nullopt when there is nothing to write: no list reported, or the merged list is the one
  // stored already (most reports repeat the list), so it is neither encoded nor rewritten.
  std::optional<std::string> SnapshotsColumn(const protocol::RepoReport& r,
                                             const StoredRepo& stored) {
    if (r.Snapshots.empty()) return std::nullopt;
    const StoredSnapshots* old = StoredSnaps(r.Name, stored);
    protocol::List<SnapshotInfo> merged;
    if (old == nullptr) {
      merged = r.Snapshots;
    } else {
      if (mergeKeepsStored(r.Snapshots, *old)) return std::nullopt;
      merged = mergeSnapshotVerdicts(old->list, r.Snapshots);
    }
    std::string text = EncodeSnapshots(merged);
    memo_.Put(host_id_, r.Name, text, std::move(merged));
    return text;
  }

  // NULL leaves the stored value of an existing row in place.
  int64_t Upsert(const protocol::RepoReport& r, const StoredRepo& stored) {
    std::optional<std::string> health, job, dumps, last_backup, free_hist;
    if (r.Health) health = protocol::ToJsonText(*r.Health);
    if (r.Job) job = protocol::ToJsonText(*r.Job);
    if (!r.Dumps.empty()) dumps = protocol::ToJsonText(r.Dumps);
    if (r.LastBackupAt) last_backup = tsStr(*r.LastBackupAt);
    if (r.FreeBytes > 0) {
      free_hist = AddFreeSample(stored.free_hist, r.FreeBytes, ResultTime(checkin_));
    }

    SQLite::Statement& q = q_.upsert;
    (void)q.tryReset();
    q.clearBindings();
    q.bind(1, host_id_);
    q.bind(2, r.Name);
    q.bind(3, r.Type);
    q.bind(4, r.Path);
    bindOptional(q, 5, last_backup);
    q.bind(6, r.SizeBytes);
    q.bind(7, r.FreeBytes);
    bindOptional(q, 8, job);
    bindOptional(q, 9, dumps);
    q.bind(10, r.Discovered);
    bindOptional(q, 11, health);
    bindOptional(q, 12, free_hist);
    if (!q.executeStep()) throw SQLite::Exception("upsert repository: no id returned");
    int64_t id = q.getColumn(0).getInt64();
    q.reset();
    if (auto text = SnapshotsColumn(r, stored)) Snapshots(id, *text);
    return id;
  }

  void Snapshots(int64_t repo_id, const std::string& text) {
    SQLite::Statement& q = q_.snapshots;
    q.reset();
    q.bind(1, repo_id);
    q.bind(2, text);
    q.exec();
  }

  void Result(int64_t repo_id, const protocol::CheckResult& c) {
    SQLite::Statement& q = q_.result;
    q.reset();
    q.clearBindings();  // the optional columns stay NULL unless bound below
    q.bind(1, repo_id);
    q.bind(2, ts_);
    q.bind(3, c.Kind);
    q.bind(4, c.Status);
    q.bind(5, c.Detail);
    q.bind(6, c.RepoSizeBytes);
    q.bind(7, c.SnapshotCount);
    q.bind(8, c.DurationMs);
    q.bind(9, c.SubsetDone);
    q.bind(10, c.SubsetTotal);
    q.bind(11, c.SnapshotID);
    // Left NULL by results that do not carry them.
    if (c.Bytes > 0) q.bind(12, c.Bytes);
    if (!c.Live.empty()) q.bind(13, c.Live);
    q.exec();
  }

  // Adds the report to the repository's day; days past the kept range go.
  void Day(int64_t repo_id, const RepoDay& d) {
    const bool measured = d.SizeBytes > 0 || d.Snapshots >= 0;
    if (!measured && d.Restore.Runs + d.Checks.Runs + d.Dumps.Runs == 0) return;
    SQLite::Statement& q = q_.day;
    q.reset();
    int i = 0;
    for (int64_t v : {repo_id, d.Day}) q.bind(++i, v);
    for (const DayTally* t : {&d.Restore, &d.Checks, &d.Dumps}) {
      q.bind(++i, static_cast<int>(t->Worst));
      q.bind(++i, t->Runs);
      q.bind(++i, t->Passed);
    }
    q.bind(++i, std::max<int64_t>(d.SizeBytes, 0));
    q.bind(++i, d.Snapshots);
    q.exec();
    SQLite::Statement& prune = q_.prune;
    prune.reset();
    prune.bind(1, repo_id);
    prune.bind(2, d.Day - kHistoryDays);
    prune.exec();
  }

  SQLite::Database& db_;
  const CheckInStatements q_;
  SnapshotMemo& memo_;
  const int64_t host_id_;
  const CheckIn& checkin_;
  const std::string ts_;
  const int64_t day_;  // the result time's date in the server's zone
};

}  // namespace

common::Time ResultTime(const CheckIn& checkin) {
  if (!checkin.ReceivedAt.IsZero() && checkin.SentAt > checkin.ReceivedAt) {
    return checkin.ReceivedAt;
  }
  return checkin.SentAt;
}

std::vector<FreeSample> ParseFreeHistory(std::string_view history) {
  std::vector<FreeSample> out;
  if (history.empty()) return out;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(history, ec);
  const boost::json::array* list = ec ? nullptr : v.if_array();
  if (list == nullptr) return {};
  for (const boost::json::value& item : *list) {
    const boost::json::object* o = item.if_object();
    if (o == nullptr) return {};
    FreeSample s;
    const boost::json::value* d = o->if_contains("d");
    const boost::json::value* f = o->if_contains("f");
    if ((d && !protocol::codec::Decode(*d, s.day)) || (f && !protocol::codec::Decode(*f, s.free))) {
      return {};
    }
    out.push_back(s);
  }
  return out;
}

std::string AddFreeSample(std::string_view history, int64_t free_bytes, const common::Time& t) {
  std::vector<FreeSample> samples = ParseFreeHistory(history);
  const int64_t day = t.UnixSeconds() / kSecondsPerDay;
  if (samples.empty() || samples.back().day != day) samples.push_back({.day = day});
  samples.back().free = free_bytes;
  size_t old = 0;
  while (old < samples.size() && samples[old].day <= day - kFreeHistoryDays) ++old;
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(old));

  boost::json::array out;
  out.reserve(samples.size());
  for (const FreeSample& s : samples)
    out.push_back(boost::json::object{{"d", s.day}, {"f", s.free}});
  return protocol::Serialize(out);
}

void Store::writeCheckIn(SQLite::Database& db, int64_t host_id, const CheckIn& checkin) {
  CheckInWriter w(
      db,
      {.host = Prepared(db, kUpdateHost),
       .stored = Prepared(db, kSelectStored),
       .upsert = Prepared(db, kUpsertRepo),
       .snapshots = Prepared(db, kUpsertSnapshots),
       .result = Prepared(db, kInsertResult),
       .day = Prepared(db, kUpsertDay),
       .prune = Prepared(db, kPruneDays),
       .prepare = preparer(db)},
      snapshots_, host_id, checkin, DayNumber(ResultTime(checkin), day_zone_(ResultTime(checkin))));
  w.Host();
  for (const protocol::RepoReport& r : checkin.Repos) w.Repo(r);
  w.RemoveOthers();
}

common::Status Store::SaveCheckIn(int64_t host_id, const CheckIn& checkin) {
  return Transact([&](SQLite::Database& db) -> common::Status {
    writeCheckIn(db, host_id, checkin);
    return {};
  });
}

void Store::writeTransport(SQLite::Database& db, int64_t host_id, bool tls) {
  // Unchanged on almost every report: then nothing is written.
  SQLite::Statement& q =
      Prepared(db, "UPDATE host SET last_tls = ?1 WHERE id = ?2 AND last_tls IS NOT ?1");
  q.bind(1, tls ? 1 : 0);
  q.bind(2, host_id);
  q.exec();
}

common::Status Store::SetTransport(int64_t host_id, bool tls) {
  return With([&](SQLite::Database& db) -> common::Status {
    writeTransport(db, host_id, tls);
    return {};
  });
}

}  // namespace ambervane::store
