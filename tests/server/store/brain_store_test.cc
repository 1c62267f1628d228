// Planner state round trips, lenient loading of damaged columns, and requests taken once.
#include <gtest/gtest.h>

#include "server/store/temp_store.h"

namespace ambervane::store {
namespace {

using testing::TempStore;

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
  EXPECT_EQ(load->Repos.count("gone"), 0u);
}

TEST(BrainStore, DamagedColumnsYieldDefaultsNotErrors) {
  TempStore s;
  int64_t id = HostWithRepos(s);
  s.Exec("UPDATE host SET brain_json = '{not json' WHERE id = " + std::to_string(id));
  s.Exec(
      "UPDATE repository SET brain_json = '{\"path\": 5}', snapshots_json = '[oops' "
      "WHERE name = 'main'");
  s.Exec(
      "UPDATE repository SET snapshots_json = "
      "'[{\"id\":\"abcd1234\",\"time\":\"2026-12-01T02:00:00Z\",\"paths\":[\"/etc\"],"
      "\"status\":\"ok\"}]' WHERE name = 'offsite'");
  auto load = s->LoadBrain(id);
  ASSERT_TRUE(load) << load.error().message();
  EXPECT_EQ(load->State, brain::HostState{});
  EXPECT_EQ(load->Repos["main"].Path, "/srv/restic");  // the row's path stands in
  EXPECT_EQ(load->Snaps.count("main"), 0u);            // the list that did not decode is left out
  ASSERT_EQ(load->Snaps["offsite"].size(), 1u);
  EXPECT_EQ(load->Snaps["offsite"][0].Status, "ok");
}

TEST(BrainStore, PendingRequestsAreTakenExactlyOnce) {
  TempStore s;
  int64_t id = HostWithRepos(s);
  EXPECT_FALSE(*s->HasWork(id));
  ASSERT_TRUE(s->SetPendingRestoreTest("db-01"));
  ASSERT_TRUE(s->QueueVerify("db-01", "main", {"abcd1234"}));
  EXPECT_TRUE(*s->HasWork(id));

  auto first = s->TakePending(id);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->CheckNow);
  EXPECT_EQ(first->Verify,
            (std::map<std::string, std::vector<std::string>>{{"main", {"abcd1234"}}}));
  auto second = s->TakePending(id);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, brain::Pending{});
  EXPECT_FALSE(*s->HasWork(id));
}

TEST(BrainStore, HasWorkReadsTheColumnsAsTheyStand) {
  struct Case {
    std::string check_now, verify;
    bool work;
  };
  const Case cases[] = {
      {"0", "NULL", false}, {"0", "'{}'", false},           {"0", "''", false},
      {"1", "NULL", true},  {"0", "'{\"main\":[]}'", true},
  };
  TempStore s;
  int64_t id = HostWithRepos(s);
  for (const Case& c : cases) {
    s.Exec("UPDATE host SET pending_restore_test = " + c.check_now +
           ", pending_verify_json = " + c.verify);
    auto work = s->HasWork(id);
    ASSERT_TRUE(work);
    EXPECT_EQ(*work, c.work) << c.check_now << " " << c.verify;
  }
}

}  // namespace
}  // namespace ambervane::store
