// The agent endpoints through the real server and a real SQLite file, with the agent played by
// plain HTTP requests: facts → tasks → results → stored verdicts.
#include "server/agents/agent_api.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "common/time.h"
#include "protocol/records_json.h"
#include "server/server_fixture.h"
#include "server/store/store.h"
#include "server/test_client.h"

namespace ambervane::agents {
namespace {

using ambervane::testing::Fetch;
using ambervane::testing::ServerFixture;

class AgentReports : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = f.store().EnrollHost("db-01");
    ASSERT_TRUE(t);
    token = *t;
  }

  ambervane::testing::Reply Post(const std::string& path, const std::string& body) {
    return Fetch(f.port(), {.method = "POST",
                            .target = path,
                            .body = body,
                            .headers = {{"Authorization", "Bearer " + token}}});
  }
  protocol::ReportResponse Report(const protocol::Report& r) {
    auto reply = Post("/api/v1/report", protocol::ToJsonText(r));
    EXPECT_EQ(reply.status, 200) << reply.body();
    auto decoded = protocol::FromJsonText<protocol::ReportResponse>(reply.body());
    EXPECT_TRUE(decoded) << reply.body();
    return decoded ? *decoded : protocol::ReportResponse{};
  }
  std::string Query(const std::string& sql) {
    return *f.store().With([&](SQLite::Database& db) -> common::Result<std::string> {
      SQLite::Statement q(db, sql);
      std::string out;
      while (q.executeStep()) {
        for (int i = 0; i < q.getColumnCount(); ++i)
          out += (i ? "|" : "") + q.getColumn(i).getString();
        out += "\n";
      }
      return out;
    });
  }

  static protocol::Report Base() {
    protocol::Report r;
    r.HostName = "db-01";
    r.AgentVersion = "106";
    r.ReportInterval = std::chrono::minutes(15);
    r.SentAt = common::Time::Now();
    r.Platform = "linux-amd64";
    return r;
  }
  static protocol::Report Facts() {
    protocol::Report r = Base();
    protocol::RepoFacts repo;
    repo.Name = "main";
    repo.Path = "/srv/restic";
    repo.FreeBytes = int64_t{50} << 30;
    common::Time t = common::Time::Now().Add(-std::chrono::hours(3));
    protocol::List<protocol::SnapshotFact> snaps;
    for (const char* id : {"aaaa1111", "bbbb2222"}) {
      snaps.push_back({.ID = id, .Time = t, .Paths = {"/etc"}});
      t = t.Add(std::chrono::hours(1));
    }
    repo.Snapshots = snaps;
    r.Facts = protocol::HostFacts{.Repos = {repo}};
    return r;
  }
  // A plausible successful answer to any task.
  static protocol::TaskResult Answer(const protocol::Task& t) {
    protocol::TaskResult r{.ID = t.ID, .Repo = t.Repo, .Kind = t.Kind, .DurationMs = 7};
    if (t.Kind == "restore") {
      r.Path = t.Path.empty() ? "/etc/hosts" : t.Path;
      r.Bytes = 2048;
    } else if (t.Kind == "keys") {
      r.Count = 1;
    } else if (t.Kind == "stats" || t.Kind == "snapshot_size") {
      r.Bytes = 1 << 20;
    } else if (t.Kind == "content_size") {
      r.Files = 10;
      r.Bytes = 1 << 20;
    } else if (t.Kind == "exists") {
      for (const auto& p : t.Paths) r.Exists[p] = true;
    } else if (t.Kind == "host_scan") {
      r.ResticVersion = "restic 0.14.0 compiled with go1.19.8 on linux/amd64";
    }
    return r;
  }

  ServerFixture f;
  std::string token;
};

TEST_F(AgentReports, PendingPollWithUnreadableSettingsIsAServerError) {
  // The settings can no longer be read, while the pending flags still can.
  Query("ALTER TABLE host DROP COLUMN cfg_auto_update");
  auto reply = Fetch(
      f.port(), {.target = "/api/v1/pending", .headers = {{"Authorization", "Bearer " + token}}});
  // Never report_sec 0, which would switch the agent's reports off.
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body(), "server error\n");
  EXPECT_NE(f.logs().find("read settings"), std::string::npos) << f.logs();
}

TEST_F(AgentReports, CheckNowRunsToStoredVerdicts) {
  ASSERT_TRUE(f.store().SetPendingRestoreTest("db-01"));
  EXPECT_EQ(Fetch(f.port(),
                  {.target = "/api/v1/pending", .headers = {{"Authorization", "Bearer " + token}}})
                .body(),
            "{\"work\":true,\"report_sec\":900}\n");

  protocol::ReportResponse resp = Report(Facts());
  EXPECT_TRUE(resp.Accepted);
  ASSERT_FALSE(resp.Tasks.empty()) << protocol::ToJsonText(resp);
  ASSERT_FALSE(resp.Run.empty());
  int batches = 0;
  while (!resp.Tasks.empty() && batches < 5) {
    ++batches;
    protocol::Report results = Base();
    results.Run = resp.Run;
    for (const auto& t : resp.Tasks) results.Results.push_back(Answer(t));
    resp = Report(results);
  }
  EXPECT_TRUE(resp.Tasks.empty()) << "still tasks after " << batches << " batches";

  // Check results, snapshot verdicts and planner state are stored; the request was taken.
  EXPECT_NE(Query("SELECT kind, status FROM check_result").find("restore_test|ok"),
            std::string::npos)
      << Query("SELECT kind, status, detail FROM check_result");
  EXPECT_NE(Query("SELECT snapshots_json FROM repository_snapshots").find("\"status\":\"ok\""),
            std::string::npos);
  EXPECT_EQ(Query("SELECT brain_json IS NOT NULL, pending_restore_test FROM host"), "1|0\n");
  EXPECT_EQ(Query("SELECT last_tls FROM host"), "0\n");
  protocol::Progress p = f.server().live().ProgressOf("db-01");
  EXPECT_FALSE(p.Active);
  EXPECT_FALSE(p.Label.empty());
  EXPECT_EQ(f.server().live().Found("db-01"), 1);
}

// Agents of this release compare the restored file with the live one; agents of the earlier
// release send no "live" field. Both kinds of result are stored and shown.
TEST_F(AgentReports, RestoreResultsWithAndWithoutTheLiveComparison) {
  ASSERT_TRUE(f.store().SetPendingRestoreTest("db-01"));
  protocol::ReportResponse resp = Report(Facts());
  bool compared = false;
  for (int batch = 0; batch < 5 && !resp.Tasks.empty(); ++batch) {
    protocol::Report results = Base();
    results.Run = resp.Run;
    for (const auto& t : resp.Tasks) {
      protocol::TaskResult r = Answer(t);
      if (t.Kind == "restore" && !compared) {
        r.Live = "identical";
        compared = true;
      } else if (t.Kind == "restore") {
        EXPECT_EQ(protocol::ToJsonText(r).find("live"), std::string::npos);
      }
      results.Results.push_back(r);
    }
    resp = Report(results);
  }
  EXPECT_EQ(Query("SELECT bytes, COALESCE(live, 'NULL') FROM check_result "
                  "WHERE kind = 'restore_test' ORDER BY id"),
            "2048|identical\n2048|NULL\n");

  auto overview = Fetch(f.port(), {.target = "/api/v1/overview"});
  ASSERT_EQ(overview.status, 200) << overview.body();
  boost::json::value v = boost::json::parse(overview.body());
  const auto& repo = v.at("Hosts").at(0).at("Repos").at(0);
  EXPECT_EQ(repo.at("Restore").at("Live").as_string(), "identical");
  EXPECT_EQ(repo.at("Restore").at("LiveText").as_string(),
            "restored bytes identical to the live file");
  // Two tests of a few KB time nothing but restic's start-up.
  EXPECT_EQ(repo.at("RestoreEstimate").at("Seconds").as_int64(), 0);
  EXPECT_NE(std::string(repo.at("RestoreEstimate").at("Text").as_string()).find("0 so far"),
            std::string::npos);
}

TEST_F(AgentReports, PartialReportsStoreTheCheckInOnly) {
  ASSERT_TRUE(f.store().SetPendingRestoreTest("db-01"));
  protocol::Report announce = Base();
  announce.Partial = true;
  announce.Found = {"a", "b", "c"};
  protocol::ReportResponse resp = Report(announce);
  EXPECT_TRUE(resp.Accepted);
  EXPECT_EQ(resp.ReportSec, 900);
  EXPECT_TRUE(resp.Tasks.empty());
  EXPECT_EQ(f.server().live().Found("db-01"), 3);
  // Last seen advanced; pending request untouched; no planner state saved.
  EXPECT_EQ(Query("SELECT last_seen IS NOT NULL, agent_version, pending_restore_test, brain_json "
                  "IS NULL FROM host"),
            "1|106|1|1\n");
}

// What the agent says of an update that did not take: kept from full reports (one without a
// note clears it) and from a keep-alive that carries one; shown on the host's page and as JSON.
TEST_F(AgentReports, UpdateNoteFollowsTheAgent) {
  const protocol::UpdateNote note{.SHA256 = "9f86d081884c7d659a2feaa0c55ad015",
                                  .Outcome = protocol::kUpdateRefused,
                                  .Reason = "new agent doesn't start: <b>exit status 1</b>",
                                  .At = common::Time::FromUnix(1714529700)};
  auto stored = [&] { return Query("SELECT update_json IS NOT NULL FROM host"); };
  protocol::Report keepalive = Base();
  keepalive.Partial = true;
  keepalive.Update = note;
  Report(keepalive);
  EXPECT_EQ(stored(), "1\n") << "a keep-alive with a note";
  keepalive.Update.reset();
  Report(keepalive);
  EXPECT_EQ(stored(), "1\n") << "a keep-alive without one";
  protocol::Report full = Base();
  full.Facts = protocol::HostFacts{};
  Report(full);
  EXPECT_EQ(stored(), "0\n") << "a full report without one";
  full.Update = note;
  Report(full);
  EXPECT_EQ(stored(), "1\n") << "a full report with one";

  auto json = Fetch(f.port(), {.target = "/api/v1/host/db-01/update"});
  ASSERT_EQ(json.status, 200);
  auto v = boost::json::parse(json.body()).as_object();
  ASSERT_TRUE(v.at("update").is_object()) << json.body();
  const auto& update = v.at("update").as_object();
  EXPECT_EQ(update.at("outcome").as_string(), "refused");
  EXPECT_EQ(update.at("reason").as_string(), note.Reason);
  const std::string text(update.at("text").as_string());
  EXPECT_TRUE(text.starts_with("Refused the agent the server offers")) << text;
  auto page = Fetch(f.port(), {.target = "/host/db-01"});
  EXPECT_NE(page.body().find("&lt;b&gt;exit status 1&lt;/b&gt;"), std::string::npos) << page.body();
  EXPECT_EQ(Fetch(f.port(), {.target = "/api/v1/host/nobody/update"}).body(),
            "{\"host\":\"nobody\",\"update\":null}\n");
}

// Size limits, token forms and first-value reading are covered with the front door (api_test).
TEST_F(AgentReports, BadInputChangesNothing) {
  for (const char* body : {"hello", "[1,2]", "{\"report_interval\": 900}"}) {
    auto r = Post("/api/v1/report", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body(), "bad payload\n") << body;
  }
  EXPECT_EQ(Query("SELECT last_seen IS NULL FROM host"), "1\n");
  // Results for a run that is not the host's: accepted, nothing digested.
  protocol::Report stray = Base();
  stray.Run = "not-a-run";
  stray.Results = {{.ID = 1, .Repo = "main", .Kind = "restore", .Bytes = 5, .Path = "/etc/hosts"}};
  EXPECT_TRUE(Report(stray).Tasks.empty());
  EXPECT_EQ(Query("SELECT count(*) FROM check_result"), "0\n");
}

TEST_F(AgentReports, ProgressKeepsItsSinceAndCarriesTheCancel) {
  auto post = [&](bool active) {
    protocol::Progress p{.Total = 3, .Done = 1, .Active = active, .Label = "Checking…"};
    auto r = Post("/api/v1/progress", protocol::ToJsonText(p));
    EXPECT_EQ(r.status, 200);
    return r.body();
  };
  EXPECT_EQ(post(true), "{}\n");
  common::Time since = f.server().live().ProgressOf("db-01").Since;
  EXPECT_FALSE(since.IsZero());
  f.server().live().AskCancel("db-01");
  EXPECT_EQ(post(true), "{\"cancel\":true}\n");
  EXPECT_EQ(f.server().live().ProgressOf("db-01").Since, since);
  EXPECT_EQ(post(false), "{}\n");  // inactive: no cancel, and the order is dropped
  EXPECT_TRUE(f.server().live().ProgressOf("db-01").Since.IsZero());
  EXPECT_EQ(post(true), "{}\n");
  EXPECT_GE(f.server().live().ProgressOf("db-01").Since, since);
  EXPECT_EQ(Post("/api/v1/progress", std::string(4097, ' ')).body(), "bad payload\n");
}

// Holds the database's write lock from another connection, as an operator's sqlite3 might:
// every report then waits for it in turn (the planner lock lets one at a time try, for up to
// the busy time-out of 5 s each).
class LockedDatabase {
 public:
  explicit LockedDatabase(const std::string& path) : db_(path, SQLite::OPEN_READWRITE) {
    db_.exec("BEGIN IMMEDIATE");
    db_.exec("UPDATE host SET agent_version = 'locked'");
  }
  ~LockedDatabase() { Release(); }
  void Release() {
    if (!released_) db_.exec("ROLLBACK");
    released_ = true;
  }

 private:
  SQLite::Database db_;
  bool released_ = false;
};

class StuckReports : public AgentReports {
 protected:
  // Twenty full reports sent at once, each on its own connection; done counts those answered
  // other than busy (the ones over the waiting bound are turned away at once).
  void SendReports() {
    locked.emplace(f.dir() / "ambervane.db");
    const std::string body = protocol::ToJsonText(Facts());
    for (int i = 0; i < 20; ++i) {
      senders.emplace_back([this, body] {
        try {
          if (Post("/api/v1/report", body).status == 503) return;
        } catch (const std::exception&) {
          // Cut off by a shutdown.
        }
        ++done;
      });
    }
    // Time for them to reach their handlers: the first waits for the lock, the rest behind it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  void TearDown() override {
    if (locked) locked->Release();
    for (auto& t : senders) t.join();
  }

  std::optional<LockedDatabase> locked;
  std::vector<std::thread> senders;
  std::atomic<int> done{0};
};

TEST_F(StuckReports, PollsAndProgressAreAnsweredMeanwhile) {
  SendReports();
  const auto auth = std::pair<std::string, std::string>{"Authorization", "Bearer " + token};
  auto poll = Fetch(f.port(), {.target = "/api/v1/pending", .headers = {auth}});
  protocol::Progress p{.Active = true, .Label = "Checking…"};
  auto progress = Post("/api/v1/progress", protocol::ToJsonText(p));
  const int reports_done = done;
  EXPECT_EQ(reports_done, 0) << "a poll or progress post waited for a report";
  EXPECT_EQ(poll.status, 200) << poll.body();
  EXPECT_EQ(poll.body(), "{\"work\":false,\"report_sec\":900}\n");
  EXPECT_EQ(progress.status, 200) << progress.body();
}

TEST_F(StuckReports, ShutdownEndsWithinItsGracePeriod) {
  SendReports();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    f.Stop();
    stopped = true;
  });
  // The lock is held until the server stopped, or for 30 s: without giving up on the stuck
  // reports, the server would wait out 5 s for each of them.
  for (int i = 0; i < 3000 && !stopped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool stopped_while_locked = stopped;
  locked->Release();
  stopper.join();
  EXPECT_TRUE(stopped_while_locked) << "shutdown waited for the stuck reports";
}

TEST(RequiredList, TrimsAndDropsEmptyLines) {
  EXPECT_EQ(requiredList("/etc/passwd\n\n  /srv/data  \n"),
            (std::vector<std::string>{"/etc/passwd", "/srv/data"}));
  EXPECT_EQ(requiredList("a\r\na\n"), (std::vector<std::string>{"a", "a"}));
  EXPECT_TRUE(requiredList(" \n\t\n").empty());
}

}  // namespace
}  // namespace ambervane::agents
