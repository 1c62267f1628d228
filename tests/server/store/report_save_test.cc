// A report's writes as one unit, and the shared commit that stores the reports of several hosts
// arriving together in one transaction, on a real database file.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "server/store/temp_store.h"

namespace ambervane::store {
namespace {

using testing::TempStore;

const common::Time kSent = common::Time::FromCivil(2026, 3, 5, 7, 9, 2);

CheckIn checkInOf(const std::string& host) {
  return {.HostName = host,
          .SentAt = kSent,
          .Repos = {{.Name = "system", .Path = "/srv/restic/" + host}}};
}

TEST(ReportSaveTest, StoresCheckInTransportNoteAndPlannerStateTogether) {
  TempStore s;
  const int64_t host = *s->AuthToken(*s->EnrollHost("db-01"));
  const CheckIn checkin = checkInOf("db-01");
  const brain::HostState state{.ResticVersion = "0.14.0"};
  const std::map<std::string, brain::RepoState> repos{{"system", {.Path = "/srv/restic/db-01"}}};
  ReportSaveResult saved =
      s->SaveReport(host, {.CheckIn = checkin,
                           .TLS = true,
                           .UpdateNote = protocol::UpdateNote{.Outcome = "refused"},
                           .State = &state,
                           .Repos = &repos});
  ASSERT_TRUE(saved.Status) << saved.Status.error().message();
  EXPECT_TRUE(saved.Transport && saved.UpdateNote);
  EXPECT_EQ(s.Rows("SELECT last_seen, last_tls, update_json IS NOT NULL, "
                   "brain_json LIKE '%0.14.0%' FROM host"),
            "2026-03-05 07:09:02|1|1|1\n");
  EXPECT_EQ(s.Rows("SELECT name, brain_json LIKE '%/srv/restic/db-01%' FROM repository"),
            "system|1\n");

  // Without planner state and note (a keep-alive) both stay as they are.
  saved = s->SaveReport(host, {.CheckIn = checkin, .TLS = false});
  ASSERT_TRUE(saved.Status);
  EXPECT_EQ(s.Rows("SELECT last_tls, update_json IS NOT NULL, brain_json LIKE '%0.14.0%' "
                   "FROM host"),
            "0|1|1\n");
}

// The writer is held busy until every report has queued, so all of them meet in one commit.
// A host deleted after its agent authenticated fails its own report only.
TEST(ReportSaveTest, ReportsArrivingTogetherShareOneCommitAndKeepTheirOwnResults) {
  TempStore s;
  std::vector<int64_t> hosts;
  for (const char* name : {"db-01", "db-02", "web-01", "web-02"}) {
    hosts.push_back(*s->AuthToken(*s->EnrollHost(name)));
  }
  const int64_t deleted = hosts.back() + 100;  // no host row
  hosts.insert(hosts.begin() + 2, deleted);

  std::vector<CheckIn> checkins;
  for (int64_t id : hosts) checkins.push_back(checkInOf("host-" + std::to_string(id)));
  std::vector<ReportSaveResult> results(hosts.size());
  std::vector<std::thread> reports;
  const uint64_t commits_before = s->Commits();
  auto held = s->With([&](SQLite::Database&) -> common::Status {
    for (size_t i = 0; i < hosts.size(); ++i) {
      reports.emplace_back(
          [&, i] { results[i] = s->SaveReport(hosts[i], {.CheckIn = checkins[i]}); });
    }
    // Only a guard against hanging, should the reports not queue at all.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (s->SharedWaiting() < hosts.size()) {
      if (std::chrono::steady_clock::now() > give_up) return common::Fail("reports never queued");
      std::this_thread::yield();
    }
    return {};
  });
  ASSERT_TRUE(held);
  for (std::thread& t : reports) t.join();

  EXPECT_EQ(s->Commits() - commits_before, 1u);
  for (size_t i = 0; i < hosts.size(); ++i) {
    SCOPED_TRACE(hosts[i]);
    if (hosts[i] == deleted) {
      ASSERT_FALSE(results[i].Status);
      EXPECT_NE(results[i].Status.error().message().find("FOREIGN KEY"), std::string::npos)
          << results[i].Status.error().message();
      EXPECT_EQ(results[i].FailedStep, kStepSaveCheckIn);
    } else {
      EXPECT_TRUE(results[i].Status) << results[i].Status.error().message();
    }
  }
  EXPECT_EQ(s.Rows("SELECT h.name, h.last_seen, r.path FROM host h "
                   "JOIN repository r ON r.host_id = h.id ORDER BY h.id"),
            "db-01|2026-03-05 07:09:02|/srv/restic/host-1\n"
            "db-02|2026-03-05 07:09:02|/srv/restic/host-2\n"
            "web-01|2026-03-05 07:09:02|/srv/restic/host-3\n"
            "web-02|2026-03-05 07:09:02|/srv/restic/host-4\n");
}

}  // namespace
}  // namespace ambervane::store
