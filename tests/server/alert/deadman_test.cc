// The dead-man's switch on a real database: silent hosts open one episode and queue one message
// per silence; paused hosts never do; the server's own downtime is no silence; Run leaves its
// loop when the stop signal fires.
#include "server/alert/deadman.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "server/store/temp_store.h"

namespace ambervane::alert {
namespace {

using store::testing::TempStore;

class DeadmanTest : public ::testing::Test {
 protected:
  int64_t enroll(const std::string& name) {
    auto token = store_->EnrollHost(name);
    return *store_->AuthToken(*token);
  }
  // The host last reported `ago` seconds before the database's now.
  void seen(int64_t id, int ago) {
    store_.Exec("UPDATE host SET last_seen = datetime('now', '-" + std::to_string(ago) +
                " seconds') WHERE id = " + std::to_string(id));
  }
  TempStore store_;
  std::ostringstream log_text_;
  common::Logger log_{log_text_};
};

TEST_F(DeadmanTest, SilenceRuleFollowsEachHostsCadence) {
  const int64_t never = enroll("never-reported");
  const int64_t quiet = enroll("quiet");      // E = 900: silent after 1350 s
  const int64_t fresh = enroll("fresh");
  const int64_t paused = enroll("paused");    // cadence 0: never silent
  const int64_t fast = enroll("fast");        // E = 40: silent after 70 s
  seen(quiet, 1351);
  seen(fresh, 1349);
  seen(fast, 71);
  store_.Exec("UPDATE host SET cfg_poll_sec = 0 WHERE id = " + std::to_string(paused));
  store_.Exec("UPDATE host SET expected_report_interval = 40 WHERE id = " + std::to_string(fast));
  auto overdue = store_->OverdueHosts();
  ASSERT_TRUE(overdue) << overdue.error().message();
  EXPECT_EQ(*overdue, (std::vector<store::OverdueHost>{
                          {never, "never-reported"}, {quiet, "quiet"}, {fast, "fast"}}));
}

TEST_F(DeadmanTest, SilenceCountsFromTheServersStartAtTheEarliest) {
  const int64_t never = enroll("never-reported");
  const int64_t quiet = enroll("quiet");  // E = 900: silent after 1350 s
  seen(quiet, 5000);
  struct Case {
    int watching_for;  // seconds since the server began watching; 0: it never said
    std::vector<store::OverdueHost> overdue;
  };
  const Case cases[] = {
      {0, {{never, "never-reported"}, {quiet, "quiet"}}},
      {1300, {}},  // back for less than a whole window plus its grace: no one is silent yet
      {1400, {{never, "never-reported"}, {quiet, "quiet"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.watching_for);
    const common::Time since =
        c.watching_for == 0 ? common::Time()
                            : common::Time::Now().Add(-std::chrono::seconds(c.watching_for));
    auto overdue = store_->OverdueHosts(since);
    ASSERT_TRUE(overdue) << overdue.error().message();
    EXPECT_EQ(*overdue, c.overdue);
  }
}

TEST_F(DeadmanTest, ASilentHostIsAnnouncedOncePerSilence) {
  const int64_t id = enroll("db-01");
  seen(id, 5000);
  Dispatcher disp(*store_, log_, {.URL = "http://127.0.0.1:1/hook"});
  int queued = 0, scanned = 0;
  Deadman dm(*store_, log_, disp, {.queued = [&] { ++queued; }, .scanned = [&] { ++scanned; }});
  const common::Cancel stop;
  dm.scan(stop);
  dm.scan(stop);
  EXPECT_EQ(queued, 1);
  EXPECT_EQ(scanned, 2);
  EXPECT_EQ(store_.Rows("SELECT kind, severity, detail, acknowledged_at IS NULL FROM alert"),
            "silent|critical|no report within expected window|1\n");
  EXPECT_EQ(store_.Rows("SELECT channel, title, severity, body FROM outbox"),
            "webhook|Host db-01 is silent|critical|the agent on db-01 has not reported within its "
            "expected window — the host may be offline\n");
  EXPECT_NE(log_text_.str().find("host silent"), std::string::npos);

  // The host's report closes the episode (as the report handler does); a new silence is a new
  // episode and a new message.
  ASSERT_EQ(store_->ackAlerts(id, std::nullopt, "silent").value_or(0), 1);
  dm.scan(stop);
  EXPECT_EQ(store_.Int("SELECT count(*) FROM outbox"), 2);
}

TEST_F(DeadmanTest, StaleRepositoriesOfReportingHostsAreAnnouncedOnce) {
  const int64_t silent = enroll("gone");
  const int64_t alive = enroll("db-01");
  seen(silent, 5000);
  seen(alive, 10);
  for (int64_t host : {silent, alive}) {
    store_.Exec("INSERT INTO repository (host_id, name, type, last_backup_at) VALUES (" +
                std::to_string(host) + ", 'pg-wal', 'restic', datetime('now', '-30 hours'))");
  }
  Dispatcher disp(*store_, log_, {.URL = "http://127.0.0.1:1/hook"});
  Deadman dm(*store_, log_, disp);
  const common::Cancel stop;
  dm.scan(stop);
  dm.scan(stop);
  // The silent host's repository gets no "stale" alert of its own.
  EXPECT_EQ(store_.Rows("SELECT h.name, a.kind FROM alert a JOIN host h ON h.id = a.host_id "
                        "ORDER BY a.id"),
            "gone|silent\ndb-01|stale\n");
  EXPECT_EQ(store_.Rows("SELECT title FROM outbox ORDER BY id"),
            "Host gone is silent\nBackups stopped on db-01/pg-wal\n");
  EXPECT_NE(log_text_.str().find("backups stale — alert raised"), std::string::npos);
}

TEST_F(DeadmanTest, RunStopsWhenTheStopSignalFires) {
  Dispatcher disp(*store_, log_, {});
  Deadman dm(*store_, log_, disp);
  common::Cancel stop;
  std::thread t([&] { dm.Run(stop, std::chrono::nanoseconds(0)); });
  // Whether the loop is still arming or already waiting, the stop must end it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop.RequestStop();
  t.join();
  EXPECT_NE(log_text_.str().find("dead-man's switch armed"), std::string::npos);
  EXPECT_NE(log_text_.str().find("scan_interval=1m0s"), std::string::npos) << log_text_.str();
}

}  // namespace
}  // namespace ambervane::alert
