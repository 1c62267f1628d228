// Report cycles and the run loop against a fake server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "agent_testutil.h"
#include "fake_server.h"
#include "protocol/records_json.h"

namespace ambervane::agent {
namespace {

using ::testing::ElementsAre;
using testing::FakeAnswer;
using testing::FakeRequest;
using testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::Not;

// What the agent posted, decoded, in order.
std::vector<protocol::Report> reports(const FakeServer& s) {
  std::vector<protocol::Report> out;
  for (const auto& r : s.requests()) {
    if (r.target != "/api/v1/report") continue;
    EXPECT_EQ(r.authorization, "Bearer tok");
    EXPECT_EQ(r.content_type, "application/json");
    auto rep = protocol::FromJsonText<protocol::Report>(r.body);
    EXPECT_TRUE(rep) << r.body;
    if (rep) out.push_back(*rep);
  }
  return out;
}

std::string kindOf(const protocol::Report& r) {
  if (!r.Run.empty()) return "results";
  if (r.Facts) return "full";
  if (!r.Found.empty()) return "announce";
  return r.Partial ? "keepalive" : "other";
}

class CycleTest : public ::testing::Test {
 protected:
  CycleTest() : log_(logText_) {}
  std::ostringstream logText_;
  common::Logger log_;
  common::Cancel cancel_;
};

TEST_F(CycleTest, EveryAnswerWithTasksMakesFiveBatches) {
  FakeServer server([](const FakeRequest& r) {
    auto rep = protocol::FromJsonText<protocol::Report>(r.body);
    if (rep && rep->Partial) return FakeAnswer{200, R"({"accepted":true,"report_sec":0})"};
    return FakeAnswer{200, R"({"accepted":true,"report_sec":300,"run":"r1",)"
                           R"("tasks":[{"id":7,"kind":"prune","repo":"main"}],)"
                           R"("update":{"sha256":"ab","path":"/download/agent/linux-amd64"}})"};
  });
  auto a = Agent::New(log_, testing::TestConfig(server.url()), testing::TestOptions());
  a->reportCycle(cancel_);

  std::vector<std::string> kinds;
  for (const auto& r : reports(server)) kinds.push_back(kindOf(r));
  EXPECT_THAT(kinds, ElementsAre("announce", "full", "results", "results", "results", "results",
                                 "results"));
  auto all = reports(server);
  EXPECT_THAT(all[0].Found, ElementsAre("main"));
  ASSERT_TRUE(all[1].Facts);
  ASSERT_EQ(all[1].Facts->Repos.size(), 1u);
  EXPECT_EQ(all[1].Facts->Repos[0].Snapshots.size(), 1u);
  EXPECT_EQ(all[1].Facts->Repos[0].PasswordFileMode, "0600");
  ASSERT_TRUE(all[1].Facts->Repos[0].Job);
  EXPECT_FALSE(all[1].Facts->Repos[0].Job->Found) << "the test's job finder finds nothing";
  for (const auto& r : all) {
    EXPECT_EQ(r.HostName, "web1");
    EXPECT_EQ(r.AgentVersion, "106");
    EXPECT_EQ(r.Platform, kPlatform);
  }
  const protocol::Report& last = all.back();
  EXPECT_EQ(last.Run, "r1");
  ASSERT_EQ(last.Results.size(), 1u);
  EXPECT_TRUE(last.Results[0].Skipped);
  // Full and results answers set the cadence and the offer; the cadence shows in later reports.
  EXPECT_EQ(a->reportSec(), 300);
  EXPECT_EQ(last.ReportInterval, protocol::Duration(std::chrono::seconds(300)));
  ASSERT_TRUE(a->offer());
  EXPECT_EQ(a->offer()->Path, "/download/agent/linux-amd64");

  // The next cycle does not announce the same names again.
  a->reportCycle(cancel_);
  EXPECT_EQ(kindOf(reports(server)[7]), "full");
}

TEST_F(CycleTest, ServerDownThenBackWithoutBuffering) {
  unsigned short port;
  std::string url;
  {
    FakeServer probe([](const FakeRequest&) { return FakeAnswer{}; });
    port = probe.port();
    url = probe.url();
  }
  auto a = Agent::New(log_, testing::TestConfig(url), testing::TestOptions());
  a->reportCycle(cancel_);
  EXPECT_THAT(logText_.str(), HasSubstr("msg=\"announce failed\""));
  EXPECT_THAT(logText_.str(), HasSubstr("msg=\"report failed\""));

  FakeServer server(
      [](const FakeRequest&) {
        return FakeAnswer{200, R"({"accepted":true,"report_sec":60})"};
      },
      nullptr, port);
  a->reportCycle(cancel_);
  std::vector<std::string> kinds;
  for (const auto& r : reports(server)) kinds.push_back(kindOf(r));
  // The failed announcement is made again; nothing of the failed cycle is resent.
  EXPECT_THAT(kinds, ElementsAre("announce", "full"));
}

TEST_F(CycleTest, RefusedTokenIsReported) {
  FakeServer server([](const FakeRequest&) { return FakeAnswer{401, "invalid token\n"}; });
  Config cfg = testing::TestConfig(server.url());
  cfg.Repos.clear();
  auto a = Agent::New(log_, cfg, testing::TestOptions());
  a->reportCycle(cancel_);
  EXPECT_THAT(logText_.str(), HasSubstr("server returned 401 Unauthorized"));
  EXPECT_THAT(logText_.str(), HasSubstr("no restic repositories configured or found"));
  auto all = reports(server);
  ASSERT_EQ(all.size(), 1u) << "no announcement without repositories";
  ASSERT_TRUE(all[0].Facts);
  EXPECT_EQ(protocol::ToJsonText(*all[0].Facts), R"({"repos":[]})");
}

// Which answers to a full report make the agent keep it for later: a busy server's 503 or 429
// that says when to come back. Any other failure keeps the usual rule (the next cycle).
TEST_F(CycleTest, OnlyABusyAnswerWithRetryAfterKeepsTheReportForLater) {
  struct Case {
    int status;
    std::string retry_after;  // empty: no header
    bool kept;
  } cases[] = {
      {503, "1", true},  {429, "2", true},   {503, "", false},
      {500, "1", false}, {503, "soon", false},
  };
  for (const Case& c : cases) {
    FakeServer server([&](const FakeRequest& r) {
      auto rep = protocol::FromJsonText<protocol::Report>(r.body);
      if (!rep || !rep->Facts) return FakeAnswer{200, R"({"accepted":true})"};
      FakeAnswer busy{c.status, "server busy\n"};
      if (!c.retry_after.empty()) busy.headers.emplace_back("Retry-After", c.retry_after);
      return busy;
    });
    auto a = Agent::New(log_, testing::TestConfig(server.url()), testing::TestOptions());
    const auto before = Clock::now();
    a->reportCycle(cancel_);
    EXPECT_EQ(a->owedAt().has_value(), c.kept) << c.status << " " << c.retry_after;
    if (a->owedAt()) {
      EXPECT_GE(*a->owedAt(), before + std::chrono::seconds(std::stoi(c.retry_after)));
    }
  }
}

// A busy server turns the full report and then the first results away: the run loop goes on
// polling, and sends each again once the time named has passed, the full report with the facts
// it had collected.
TEST_F(CycleTest, TurnedAwayReportsGoAgainAfterRetryAfter) {
  std::mutex mu;
  int full = 0, results = 0;
  FakeServer server([&](const FakeRequest& r) {
    if (r.target == "/api/v1/pending") return FakeAnswer{200, R"({"work":false,"report_sec":3600})"};
    auto rep = protocol::FromJsonText<protocol::Report>(r.body);
    std::lock_guard lock(mu);
    FakeAnswer busy{503, "server busy\n", 0, false, false, false, {{"Retry-After", "1"}}};
    if (rep && rep->Facts && ++full == 1) return busy;
    if (rep && !rep->Run.empty() && ++results == 1) return busy;
    if (rep && rep->Facts) {
      return FakeAnswer{200, R"({"accepted":true,"report_sec":3600,"run":"r1",)"
                             R"("tasks":[{"id":7,"kind":"prune","repo":"main"}]})"};
    }
    return FakeAnswer{200, R"({"accepted":true,"report_sec":3600})"};
  });
  Config cfg = testing::TestConfig(server.url());
  cfg.ReportInterval = std::chrono::hours(1);
  auto a = Agent::New(log_, cfg, testing::TestOptions());
  std::thread stopper([&] {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mu);
        if (results == 2) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel_.RequestStop();
  });
  (void)a->Run(cancel_);
  stopper.join();

  std::vector<std::string> kinds;
  std::vector<protocol::Report> sent;
  int polls_while_away = 0;
  for (const auto& r : server.requests()) {
    if (r.target == "/api/v1/pending") {
      polls_while_away += kinds.size() == 2;  // after the first full report, before the second
      continue;
    }
    sent.push_back(*protocol::FromJsonText<protocol::Report>(r.body));
    kinds.push_back(kindOf(sent.back()));
  }
  ASSERT_THAT(kinds, ElementsAre("announce", "full", "full", "results", "results"));
  EXPECT_GT(polls_while_away, 0);
  // Never before the time named, and the same facts.
  EXPECT_GE(sent[2].SentAt.Sub(sent[1].SentAt), std::chrono::seconds(1));
  EXPECT_EQ(protocol::ToJsonText(*sent[2].Facts), protocol::ToJsonText(*sent[1].Facts));
  EXPECT_GE(sent[4].SentAt.Sub(sent[3].SentAt), std::chrono::seconds(1));
  EXPECT_EQ(sent[4].Run, "r1");
  ASSERT_EQ(sent[4].Results.size(), 1u);
  EXPECT_EQ(sent[4].Results[0].ID, 7);
  EXPECT_FALSE(a->owedAt());
  EXPECT_THAT(logText_.str(), Not(HasSubstr("report failed")));
}

TEST_F(CycleTest, KeepAlivePostsPartialReports) {
  FakeServer server([](const FakeRequest&) { return FakeAnswer{200, "{}"}; });
  Config cfg = testing::TestConfig(server.url());
  cfg.ReportInterval = std::chrono::milliseconds(300);  // below the floor of the test options
  auto a = Agent::New(log_, cfg, testing::TestOptions());
  auto stop = a->keepAlive(cancel_);
  for (int i = 0; i < 500 && reports(server).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  const size_t n = reports(server).size();
  ASSERT_GE(n, 1u) << "no keep-alive was sent";
  for (const auto& r : reports(server)) {
    EXPECT_EQ(kindOf(r), "keepalive");
    EXPECT_EQ(protocol::ToJsonText(r).find("facts"), std::string::npos);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(reports(server).size(), n) << "no keep-alive after stop";
}

// With no periodic reports, a poll that says there is work runs a cycle; a poll that switches
// reports on runs one at once.
TEST_F(CycleTest, RunLoopFollowsThePoll) {
  std::atomic<int> polls{0};
  FakeServer server([&](const FakeRequest& r) {
    if (r.target == "/api/v1/pending") {
      int n = ++polls;
      if (n == 1) return FakeAnswer{200, R"({"work":true,"report_sec":0})"};
      return FakeAnswer{200, R"({"work":false,"report_sec":0})"};
    }
    return FakeAnswer{200, R"({"accepted":true,"report_sec":0})"};
  });
  Config cfg = testing::TestConfig(server.url());
  cfg.ReportInterval = std::chrono::milliseconds(500);  // reportSec 0: no first cycle
  auto a = Agent::New(log_, cfg, testing::TestOptions());
  std::thread stopper([&] {
    while (polls < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel_.RequestStop();
  });
  common::Status s = a->Run(cancel_);
  stopper.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(common::ErrorKind::kCancelled));
  int full = 0;
  for (const auto& r : reports(server)) {
    full += kindOf(r) == "full";
    EXPECT_EQ(r.ReportInterval, protocol::Duration(std::chrono::milliseconds(500)));
  }
  EXPECT_EQ(full, 1);
}

TEST_F(CycleTest, PollSwitchingReportsOnRunsACycleAtOnce) {
  std::atomic<int> full{0};
  FakeServer server([&](const FakeRequest& r) {
    if (r.target == "/api/v1/pending") return FakeAnswer{200, R"({"work":false,"report_sec":600})"};
    auto rep = protocol::FromJsonText<protocol::Report>(r.body);
    if (rep && rep->Facts) ++full;
    return FakeAnswer{200, R"({"accepted":true,"report_sec":600})"};
  });
  Config cfg = testing::TestConfig(server.url());
  cfg.ReportInterval = std::chrono::milliseconds(500);
  auto a = Agent::New(log_, cfg, testing::TestOptions());
  std::thread stopper([&] {
    for (int i = 0; i < 1000 && full == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel_.RequestStop();
  });
  common::Status s = a->Run(cancel_);
  stopper.join();
  EXPECT_EQ(full, 1);
  EXPECT_EQ(a->reportSec(), 600);
}

TEST_F(CycleTest, RunLoopStopsOnUpdate) {
  FakeServer server([](const FakeRequest&) { return FakeAnswer{200, R"({"report_sec":0})"}; });
  Options o = testing::TestOptions();
  o.update_check = [](const common::Cancel&) { return true; };
  Config cfg = testing::TestConfig(server.url());
  cfg.Repos.clear();
  auto a = Agent::New(log_, cfg, o);
  common::Status s = a->Run(cancel_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(common::ErrorKind::kAgentUpdated));
  EXPECT_EQ(s.error().message(), "agent updated — restarting");
}

}  // namespace
}  // namespace ambervane::agent
