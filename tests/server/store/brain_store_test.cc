// Planner state round trips, lenient loading of damaged columns, and requests taken once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "server/store/temp_store.h"

namespace ambervane::store {
namespace {

using testing::TempStore;

// Enrolls one host with two repositories, "main" with a path and "offsite" with a NULL one, and
// returns the host's row id. The tests rely on these names and on this being the only host.
int64_t HostWithRepos(TempStore& s) {
  auto token = s->EnrollHost("db-01");
  EXPECT_TRUE(token);
  int64_t id = s.Int("SELECT id FROM host WHERE name = 'db-01'");
  s.Exec("INSERT INTO repository (host_id, name, path) VALUES (" + std::to_string(id) +
         ", 'main', '/srv/restic'), (" + std::to_string(id) + ", 'offsite', NULL)");
  return id;
}

TEST(BrainStore, NeverPlannedHostLoadsEmptyStateWithRowPaths) {
  TempStore s;
  int64_t id = HostWithRepos(s);
  auto load = s->LoadBrain(id);
  ASSERT_TRUE(load) << load.error().message();
  EXPECT_EQ(load->State, brain::HostState{});
  ASSERT_EQ(load->Repos.size(), 2u);
  EXPECT_EQ(load->Repos["main"].Path, "/srv/restic");
  // The NULL path column loads as an empty string.
  EXPECT_EQ(load->Repos["offsite"].Path, "");
  EXPECT_TRUE(load->Snaps.empty());
  EXPECT_FALSE(s->LoadBrain(id + 100));  // no such host
}

TEST(BrainStore, SavedStateLoadsBackAndUnknownReposAreIgnored) {
  TempStore s;
  int64_t id = HostWithRepos(s);
  brain::HostState state;
  state.ResticVersion = "0.14.0";
  state.Scanned = common::Time::FromUnix(1'800'000'000, 5, 3600);
  std::map<std::string, brain::RepoState> repos;
  repos["main"].Path = "/srv/restic";
  repos["main"].LogMark = "mark-1";
  repos["gone"].Path = "/nowhere";  // no row: updates nothing
  ASSERT_TRUE(s->SaveBrain(id, repos, state));
  auto load = s->LoadBrain(id);
  ASSERT_TRUE(load);
  EXPECT_EQ(load->State, state);
  EXPECT_EQ(load->Repos["main"], repos["main"]);
  // Looked up with count, because operator[] would insert the missing entry it is asked about.
  EXPECT_EQ(load->Repos.count("gone"), 0u);
}

// Rows the writer changed since the store opened.
int64_t RowsWritten(TempStore& s) {
  // SQLite counts a row that an UPDATE matches even if its values stay the same. A difference of 0
  // therefore means that no statement touched a row, not merely that the contents are equal.
  auto n = s->With([](SQLite::Database& db) -> common::Result<int64_t> {
    return sqlite3_total_changes(db.getHandle());
  });
  EXPECT_TRUE(n);
  return n.value_or(-1);
}

// Drops the taken requests and keeps only success or error, so that TakePending fits the signature
// of a step.
common::Status Taken(const common::Result<brain::Pending>& taken) {
  if (!taken) return std::unexpected(taken.error());
  return {};
}

// Most reports change neither the planner's state, nor the transport, nor take a request: such
// a report rewrites none of those rows (so its saves commit without writing to the disk), while
// every change is still written.
TEST(BrainStore, OnlyWhatChangedIsWritten) {
  TempStore s;
  int64_t id = HostWithRepos(s);
  brain::HostState state;
  state.ResticVersion = "0.16.4";
  std::map<std::string, brain::RepoState> repos;
  repos["main"].Path = "/srv/restic";
  repos["offsite"].Path = "sftp:nas:/offsite";
  // The first save and the transport below set the baseline; without them the "same again" steps
  // would have something new to write.
  ASSERT_TRUE(s->SaveBrain(id, repos, state));
  ASSERT_TRUE(s->SetTransport(id, true));

  struct Step {
    std::string what;
    std::function<common::Status()> run;
    int64_t rows;
  };
  // The steps run in order and share state and repos by reference, so each starts from what the
  // last one left. In the second, only the mark of "offsite" differs: the rows of "main" and of
  // the host stay untouched, which makes 1 row.
  const Step steps[] = {
      {"the same state again", [&] { return s->SaveBrain(id, repos, state); }, 0},
      {"one repository changed",
       [&] {
         repos["offsite"].LogMark = "mark-2";
         return s->SaveBrain(id, repos, state);
       },
       1},
      {"the host state changed",
       [&] {
         state.Scanned = common::Time::FromUnix(1'800'000'000, 0, 0);
         return s->SaveBrain(id, repos, state);
       },
       1},
      {"the same transport", [&] { return s->SetTransport(id, true); }, 0},
      {"another transport", [&] { return s->SetTransport(id, false); }, 1},
      {"nothing to take", [&] { return Taken(s->TakePending(id)); }, 0},
      {"a request to take",
       [&] {
         EXPECT_TRUE(s->SetPendingRestoreTest("db-01"));
         return Taken(s->TakePending(id));
       },
       2},  // set, then cleared
  };
  for (const Step& step : steps) {
    // The counter runs for the life of the connection, so each step is measured by the difference:
    // 12 before and 13 after is one row.
    const int64_t before = RowsWritten(s);
    auto done = step.run();
    ASSERT_TRUE(done) << step.what << ": " << done.error().message();
    EXPECT_EQ(RowsWritten(s) - before, step.rows) << step.what;
  }
  // Skipped writes must not lose anything: after all the steps the store has to hold the latest
  // state, the last transport set (false, stored as 0) and no request left to take.
  auto load = s->LoadBrain(id);
  ASSERT_TRUE(load);
  EXPECT_EQ(load->State, state);
  EXPECT_EQ(load->Repos["offsite"], repos["offsite"]);
  EXPECT_EQ(s.Int("SELECT last_tls FROM host WHERE id = " + std::to_string(id)), 0);
  EXPECT_EQ(*s->HasWork(id), false);
}

// One bad column must not keep a host from loading, nor cost its other repositories their data.
TEST(BrainStore, DamagedColumnsYieldDefaultsNotErrors) {
  TempStore s;
  int64_t id = HostWithRepos(s);
  // Text that does not parse at all, while the next statement stores valid JSON whose path is a
  // number instead of a string.
  s.Exec("UPDATE host SET brain_json = '{not json' WHERE id = " + std::to_string(id));
  s.Exec(
      "UPDATE repository SET brain_json = '{\"path\": 5}' WHERE name = 'main'");
  // One statement gives each repository a snapshot row, a broken list for "main" and a good one
  // for "offsite".
  s.Exec(
      "INSERT INTO repository_snapshots (repo_id, snapshots_json) "
      "SELECT id, '[oops' FROM repository WHERE name = 'main' UNION ALL "
      "SELECT id, '[{\"id\":\"abcd1234\",\"time\":\"2026-12-01T02:00:00Z\","
      "\"paths\":[\"/etc\"],\"status\":\"ok\"}]' FROM repository WHERE name = 'offsite'");
  auto load = s->LoadBrain(id);
  ASSERT_TRUE(load) << load.error().message();
  EXPECT_EQ(load->State, brain::HostState{});
  EXPECT_EQ(load->Repos["main"].Path, "/srv/restic");  // the row's path stands in
  EXPECT_EQ(load->Snaps.count("main"), 0u);            // the list that did not decode is left out
  ASSERT_EQ(load->Snaps["offsite"].size(), 1u);
  EXPECT_EQ(load->Snaps["offsite"][0].Status, "ok");
}

// HasWork only looks, while TakePending returns the requests and clears them, so a second take
// gives an empty value.
TEST(BrainStore, PendingRequestsAreTakenExactlyOnce) {
  TempStore s;
  int64_t id = HostWithRepos(s);
  EXPECT_FALSE(*s->HasWork(id));
  ASSERT_TRUE(s->SetPendingRestoreTest("db-01"));
  ASSERT_TRUE(s->QueueVerify("db-01", "main", {"abcd1234"}));
  EXPECT_TRUE(*s->HasWork(id));

  auto first = s->TakePending(id);
  ASSERT_TRUE(first);
  // The request set through SetPendingRestoreTest comes back as CheckNow, and the queued snapshot
  // ids come back under their repository's name.
  EXPECT_TRUE(first->CheckNow);
  EXPECT_EQ(first->Verify,
            (std::map<std::string, std::vector<std::string>>{{"main", {"abcd1234"}}}));
  auto second = s->TakePending(id);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, brain::Pending{});
  EXPECT_FALSE(*s->HasWork(id));
}

TEST(BrainStore, HasWorkReadsTheColumnsAsTheyStand) {
  // The strings are SQL literals with their own quotes, which lets a case tell NULL from an empty
  // text.
  struct Case {
    std::string check_now, verify;
    bool work;
  };
  // NULL, '{}' and '' all mean nothing to verify. A repository with an empty list still counts as
  // work, since the column's text is judged and not what the list holds.
  const Case cases[] = {
      {"0", "NULL", false}, {"0", "'{}'", false},           {"0", "''", false},
      {"1", "NULL", true},  {"0", "'{\"main\":[]}'", true},
  };
  TempStore s;
  int64_t id = HostWithRepos(s);
  for (const Case& c : cases) {
    // No WHERE is needed with a single host, and both columns are set each time so that no case
    // inherits from the one before.
    s.Exec("UPDATE host SET pending_restore_test = " + c.check_now +
           ", pending_verify_json = " + c.verify);
    auto work = s->HasWork(id);
    ASSERT_TRUE(work);
    EXPECT_EQ(*work, c.work) << c.check_now << " " << c.verify;
  }
}

}  // namespace
}  // namespace ambervane::store
