// The freshness scan on a real database: which stored repositories open a "stale" episode, the
// detail that says why, and nothing for paused or silent hosts or a second scan.
#include "server/alert/freshness.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "protocol/records_json.h"
#include "server/store/temp_store.h"

namespace ambervane::alert {
namespace {

using namespace std::chrono_literals;
using store::AlertEvent;
using store::testing::TempStore;

// One host with one repository, as stored.
struct Row {
  std::string name;  // host and repository are both called so
  int backup_hours_ago = 30;
  int64_t fresh_hours = -1;
  std::string snapshots = "";
  std::string job = "";
  int64_t free = 0;
  int64_t size = 0;
  std::string host_sql = "last_seen = datetime('now', '-60 seconds')";  // reporting
  // The expected detail: whole, or (when `whole` is false) a piece of it; "" for no episode.
  std::string detail = "";
  bool whole = true;
};

std::string dailySnapshots(int n) {
  protocol::List<protocol::SnapshotInfo> list;
  const auto now = common::Time::Now();
  for (int i = 1; i <= n; ++i) {
    list.push_back({.ID = "s" + std::to_string(i), .Time = now.Add(-24h * (i + 2))});
  }
  return protocol::ToJsonText(list);
}

std::string jobJSON(protocol::JobDiag j) {
  j.Found = true;
  j.Unit = "backup.service";
  return protocol::ToJsonText(j);
}


TEST(StaleBackups, OpensOneEpisodePerRepositoryPastItsWindow) {
  const std::vector<Row> rows = {
      {.name = "late", .detail = "no new backup on late/late for 30h — backups may have stopped"},
      {.name = "recent", .backup_hours_ago = 20},
      {.name = "fixed-window", .backup_hours_ago = 7, .fresh_hours = 6,
       .detail = "no new backup on fixed-window/fixed-window for 7h — backups may have stopped"},
      {.name = "off", .backup_hours_ago = 400, .fresh_hours = 0},
      // Daily backups give a 48-hour window and a cadence phrase.
      {.name = "daily-ok", .backup_hours_ago = 47, .snapshots = dailySnapshots(6)},
      {.name = "daily", .backup_hours_ago = 50, .snapshots = dailySnapshots(6),
       .detail = "no new backup on daily/daily for 2d — backups may have stopped (usually a new "
                 "backup lands about every 24h)"},
      {.name = "full-disk", .free = 5, .size = 100,
       .detail = "no new backup on full-disk/full-disk for 30h — backups may have stopped; the "
                 "disk holding this repo is nearly full — the backup job may be failing to write"},
      {.name = "timer", .job = jobJSON({.Timer = "backup.timer"}),
       .detail = "no new backup on timer/timer for 30h — backups may have stopped; cause: the "
                 "timer backup.timer that starts the backup job backup.service is stopped — "
                 "backups are not being started"},
      {.name = "ran-clean", .job = jobJSON({.LastRun = common::Time::Now().Add(-2h)}),
       .detail = "backups may have stopped; the backup job backup.service last ran without "
                 "errors (",
       .whole = false},
      {.name = "paused", .backup_hours_ago = 400,
       .host_sql = "cfg_poll_sec = 0, last_seen = datetime('now', '-60 seconds')"},
      {.name = "silent", .backup_hours_ago = 400,
       .host_sql = "last_seen = datetime('now', '-2 hours')"},
      {.name = "never-reported", .backup_hours_ago = 400, .host_sql = "last_seen = NULL"},
  };
  TempStore s;
  for (const Row& r : rows) {
    const int64_t host = *s->AuthToken(*s->EnrollHost(r.name));
    s.Exec("UPDATE host SET cfg_fresh_hours = " + std::to_string(r.fresh_hours) + ", " +
           r.host_sql + " WHERE id = " + std::to_string(host));
    s.Exec("INSERT INTO repository (host_id, name, type, last_backup_at, free_bytes, size_bytes, "
           "job_json) VALUES (" +
           std::to_string(host) + ", '" + r.name + "', 'restic', datetime('now', '-" +
           std::to_string(r.backup_hours_ago) + " hours'), " + std::to_string(r.free) + ", " +
           std::to_string(r.size) + ", '" + r.job + "')");
    s.Exec("INSERT INTO repository_snapshots (repo_id, snapshots_json) VALUES "
           "(last_insert_rowid(), '" + r.snapshots + "')");
  }
  // A repository that never had a backup is not judged.
  s.Exec("INSERT INTO repository (host_id, name, type) SELECT id, 'empty', 'restic' FROM host "
         "WHERE name = 'late'");

  auto scan = StaleBackups(*s, common::Time::Now());
  ASSERT_FALSE(scan.Err) << scan.Err->message();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto it = std::find_if(scan.Events.begin(), scan.Events.end(),
                           [&](const AlertEvent& e) { return e.Host == r.name; });
    if (r.detail.empty()) {
      EXPECT_EQ(it, scan.Events.end()) << it->Detail;
      continue;
    }
    ASSERT_NE(it, scan.Events.end());
    EXPECT_EQ(it->Repo, r.name);
    EXPECT_EQ(it->Kind, "stale");
    EXPECT_EQ(it->Severity, "warn");
    EXPECT_FALSE(it->Recovered);
    if (r.whole) {
      EXPECT_EQ(it->Detail, r.detail);
    } else {
      EXPECT_NE(it->Detail.find(r.detail), std::string::npos) << it->Detail;
    }
  }
  EXPECT_EQ(scan.Events.size(), 6u);
  EXPECT_EQ(s.Int("SELECT count(*) FROM alert WHERE kind = 'stale' AND severity = 'warn' AND "
                  "acknowledged_at IS NULL AND repo_id IS NOT NULL"),
            6);

  // The open episodes are not opened again.
  auto again = StaleBackups(*s, common::Time::Now());
  ASSERT_FALSE(again.Err);
  EXPECT_TRUE(again.Events.empty());
  EXPECT_EQ(s.Int("SELECT count(*) FROM alert"), 6);
}

}  // namespace
}  // namespace ambervane::alert
