// Self-update against a fake server: the decision to act on an offer, and the replacement of
// the program file with every way it can fail.
#include "agent/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "agent/agent.h"
#include "agent_testutil.h"
#include "common/crypto.h"
#include "fake_server.h"

namespace ambervane::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::FakeAnswer;
using testing::FakeRequest;
using testing::FakeServer;

const std::string kOldProgram = "#!/bin/sh\necho 105\n";
const std::string kNewProgram = "#!/bin/sh\necho 107\nexit 0\n";
const std::string kBrokenProgram = "#!/bin/sh\necho 'cannot start: bad things' >&2\nexit 3\n";

// Sets INVOCATION_ID for the life of the object, as systemd does for its services.
class RunBySystemd {
 public:
  RunBySystemd() { setenv("INVOCATION_ID", "0123abcd", 1); }
  ~RunBySystemd() { unsetenv("INVOCATION_ID"); }
};

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("INVOCATION_ID");
    testing::WriteFile(exe, kOldProgram);
    fs::permissions(exe, fs::perms(0755));
  }

  // An agent whose program is `exe`, talking to `server`.
  std::unique_ptr<Agent> NewAgent(const FakeServer& server) {
    Config cfg = testing::TestConfig(server.url());
    cfg.Repos.clear();
    Options o = testing::TestOptions();
    o.exe = exe;
    return Agent::New(log_, cfg, o);
  }
  // Gives the agent the server's answer to a full report, which carries the offer.
  void Report(Agent& a) {
    protocol::Report r = a.baseReport();
    r.Facts = protocol::HostFacts{};
    ASSERT_TRUE(a.push(cancel_, r));
  }
  static std::string OfferJSON(const std::string& sum) {
    return R"({"accepted":true,"report_sec":3600,"update":{"sha256":")" + sum +
           R"(","path":"/download/agent/linux-amd64"}})";
  }
  // A server that offers `sum` and serves `file` (or answers `download`).
  FakeServer::Handler Serving(const std::string& sum, FakeAnswer download) {
    return [sum, download](const FakeRequest& r) {
      if (r.target == "/download/agent/linux-amd64") return download;
      return FakeAnswer{200, OfferJSON(sum)};
    };
  }
  static size_t Downloads(const FakeServer& s) {
    size_t n = 0;
    for (const auto& r : s.requests()) n += r.target.starts_with("/download/");
    return n;
  }
  void ExpectOldProgramInPlace() {
    EXPECT_EQ(::ambervane::testing::ReadFile(exe), kOldProgram);
    EXPECT_FALSE(fs::exists(exe + ".new"));
  }

  testing::TempDir dir;
  const std::string exe = dir / "ambervane-agent";
  std::ostringstream logs_;
  common::Logger log_{logs_, common::Level::kDebug};
  common::Cancel cancel_;
};

TEST_F(SelfUpdate, ReplacesTheProgram) {
  FakeServer server(Serving(common::Sha256Hex(kNewProgram), {200, kNewProgram}));
  auto a = NewAgent(server);
  ASSERT_TRUE(a->maybeUpdate(cancel_, Clock::now()) == false);  // no offer yet
  Report(*a);
  RunBySystemd systemd;
  EXPECT_TRUE(a->maybeUpdate(cancel_, Clock::now()));
  EXPECT_EQ(::ambervane::testing::ReadFile(exe), kNewProgram);
  EXPECT_FALSE(fs::exists(exe + ".new"));
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_THAT(logs_.str(), HasSubstr("msg=\"self-update: new agent in place — restarting\" "
                                     "sha256=" + common::Sha256Hex(kNewProgram)));
  for (const auto& r : server.requests()) EXPECT_EQ(r.authorization, "Bearer tok");
}

TEST_F(SelfUpdate, SameDigestNeverDownloads) {
  FakeServer server(Serving(common::Sha256Hex(kOldProgram), {200, kOldProgram}));
  auto a = NewAgent(server);
  Report(*a);
  RunBySystemd systemd;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(a->maybeUpdate(cancel_, Clock::now()));
  EXPECT_EQ(Downloads(server), 0u);
}

TEST_F(SelfUpdate, NotRunBySystemdSaysSoOnceAndNeverDownloads) {
  FakeServer server(Serving(common::Sha256Hex(kNewProgram), {200, kNewProgram}));
  auto a = NewAgent(server);
  Report(*a);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(a->maybeUpdate(cancel_, Clock::now()));
  EXPECT_EQ(Downloads(server), 0u);
  const std::string note = "isn't run by systemd — update it by hand";
  std::string text = logs_.str();
  EXPECT_NE(text.find(note), std::string::npos) << text;
  EXPECT_EQ(text.find(note), text.rfind(note)) << "logged more than once";
  ExpectOldProgramInPlace();
}

TEST_F(SelfUpdate, FailureWaitsAnHourWhileTheOfferRepeats) {
  FakeServer server(Serving(common::Sha256Hex("something else"), {200, kNewProgram}));
  auto a = NewAgent(server);
  Report(*a);
  RunBySystemd systemd;
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(a->maybeUpdate(cancel_, t0));
  EXPECT_THAT(logs_.str(), HasSubstr("msg=\"self-update failed — trying again later\""));
  EXPECT_THAT(logs_.str(), HasSubstr("retry_in=1h0m0s"));
  Report(*a);
  EXPECT_FALSE(a->maybeUpdate(cancel_, t0 + std::chrono::minutes(59)));
  EXPECT_EQ(Downloads(server), 1u);
  EXPECT_FALSE(a->maybeUpdate(cancel_, t0 + std::chrono::minutes(61)));
  EXPECT_EQ(Downloads(server), 2u);
  ExpectOldProgramInPlace();
}

TEST_F(SelfUpdate, UnreadableOwnFileWaitsAnHour) {
  FakeServer server(Serving(common::Sha256Hex(kNewProgram), {200, kNewProgram}));
  Config cfg = testing::TestConfig(server.url());
  cfg.Repos.clear();
  Options o = testing::TestOptions();
  o.exe = dir / "missing";
  auto a = Agent::New(log_, cfg, o);
  Report(*a);
  RunBySystemd systemd;
  EXPECT_FALSE(a->maybeUpdate(cancel_, Clock::now()));
  EXPECT_THAT(logs_.str(), HasSubstr("self-update: can't read the agent's own file"));
  EXPECT_EQ(Downloads(server), 0u);
}

// Every failure of a replacement leaves the program as it was and no ".new" file.
TEST_F(SelfUpdate, FailedReplacementsLeaveTheProgram) {
  struct Case {
    std::string name;
    FakeAnswer download;
    std::string offered;
    std::string error;
  };
  const std::string newSum = common::Sha256Hex(kNewProgram);
  const Case cases[] = {
      {"server error", {500, "server error\n"}, newSum,
       "download: server returned 500 Internal Server Error"},
      {"wrong digest", {200, kNewProgram}, common::Sha256Hex("other"),
       "download: checksum " + newSum + ", expected " + common::Sha256Hex("other")},
      {"fails -version", {200, kBrokenProgram}, common::Sha256Hex(kBrokenProgram),
       "new agent doesn't start: exit status 3 cannot start: bad things"},
      {"200 MiB and one byte", {200, kNewProgram, kMaxAgentFile + 1 - kNewProgram.size()}, newSum,
       "download: file too large"},
  };
  RunBySystemd systemd;
  for (const Case& c : cases) {
    FakeServer server(Serving(c.offered, c.download));
    auto a = NewAgent(server);
    Report(*a);
    logs_.str("");
    EXPECT_FALSE(a->maybeUpdate(cancel_, Clock::now())) << c.name;
    EXPECT_EQ(Downloads(server), 1u) << c.name;
    EXPECT_THAT(logs_.str(), HasSubstr("err=\"" + c.error + "\"")) << c.name;
    ExpectOldProgramInPlace();
  }
}

}  // namespace
}  // namespace ambervane::agent
