// Self-update against a fake server: the decision to act on an offer, the download (limited by
// progress, continued with Range), the trial of the new program, the replacement of the program
// file with every way it can fail, and the start guard that takes a failing new program out.
#include "agent/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "agent/agent.h"
#include "agent_testutil.h"
#include "common/crypto.h"
#include "common/process.h"
#include "fake_server.h"
#include "testutil/paths.h"

namespace ambervane::agent {
namespace {

namespace fs = std::filesystem;
using ::ambervane::testing::ReadFile;
using ::testing::HasSubstr;
using testing::FakeAnswer;
using testing::FakeRequest;
using testing::FakeServer;

const std::string kOldProgram = "#!/bin/sh\necho 105\n";
const std::string kNewProgram = "#!/bin/sh\necho 107\nexit 0\n";
const std::string kBrokenProgram = "#!/bin/sh\necho 'cannot start: bad things' >&2\nexit 3\n";
// Answers -version, fails its trial as an agent does that cannot reach its server.
const std::string kFailsTrial =
    "#!/bin/sh\ncase \"$*\" in *-trial*) echo starting >&2\n"
    "  echo 'trial failed: server returned 401 Unauthorized' >&2; exit 1;; esac\necho 107\n";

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
    o.dpkg_info = dir / "dpkg-info";
    o.config_path = dir / "agent.yaml";
    o.download_idle = std::chrono::milliseconds(300);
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
  // A server that offers `sum` and answers downloads with `download`.
  FakeServer::Handler Serving(const std::string& sum, FakeAnswer download) {
    return Serving(sum, [download](const FakeRequest&) { return download; });
  }
  FakeServer::Handler Serving(const std::string& sum, FakeServer::Handler download) {
    return [sum, download](const FakeRequest& r) {
      if (r.target == "/download/agent/linux-amd64") return download(r);
      return FakeAnswer{200, OfferJSON(sum)};
    };
  }
  static std::vector<FakeRequest> Downloads(const FakeServer& s) {
    std::vector<FakeRequest> out;
    for (const auto& r : s.requests()) {
      if (r.target.starts_with("/download/")) out.push_back(r);
    }
    return out;
  }
  void ExpectOldProgramInPlace() {
    EXPECT_EQ(ReadFile(exe), kOldProgram);
    EXPECT_FALSE(fs::exists(exe + ".new"));
    EXPECT_FALSE(fs::exists(exe + ".pending"));
  }

  testing::TempDir dir;
  const std::string exe = dir / "ambervane-agent";
  std::ostringstream logs_;
  common::Logger log_{logs_, common::Level::kDebug};
  common::Cancel cancel_;
};

TEST_F(SelfUpdate, ReplacesTheProgramKeepingThePreviousOne) {
  // The new program notes how it was run.
  const std::string program = "#!/bin/sh\necho \"$*\" >> " + (dir / "runs") + "\necho 107\n";
  FakeServer server(Serving(common::Sha256Hex(program), {200, program}));
  auto a = NewAgent(server);
  ASSERT_TRUE(a->maybeUpdate(cancel_, Clock::now()) == false);  // no offer yet
  Report(*a);
  RunBySystemd systemd;
  EXPECT_TRUE(a->maybeUpdate(cancel_, Clock::now()));
  EXPECT_EQ(ReadFile(exe), program);
  EXPECT_FALSE(fs::exists(exe + ".new"));
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(ReadFile(exe + ".prev"), kOldProgram);
  EXPECT_EQ(ReadFile(exe + ".pending"), common::Sha256Hex(program) + "\n");
  // Its trial: the version, then a start with the agent's own configuration.
  EXPECT_EQ(ReadFile(dir / "runs"), "-version\n-config " + (dir / "agent.yaml") + " -trial\n");
  EXPECT_THAT(logs_.str(), HasSubstr("msg=\"self-update: new agent in place — restarting\" "
                                     "sha256=" + common::Sha256Hex(program)));
  for (const auto& r : server.requests()) EXPECT_EQ(r.authorization, "Bearer tok");
  EXPECT_FALSE(a->updateNote());
}

TEST_F(SelfUpdate, SameDigestNeverDownloads) {
  FakeServer server(Serving(common::Sha256Hex(kOldProgram), {200, kOldProgram}));
  auto a = NewAgent(server);
  Report(*a);
  RunBySystemd systemd;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(a->maybeUpdate(cancel_, Clock::now()));
  EXPECT_EQ(Downloads(server).size(), 0u);
}

TEST_F(SelfUpdate, NotRunBySystemdSaysSoOnceAndNeverDownloads) {
  FakeServer server(Serving(common::Sha256Hex(kNewProgram), {200, kNewProgram}));
  auto a = NewAgent(server);
  Report(*a);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(a->maybeUpdate(cancel_, Clock::now()));
  EXPECT_EQ(Downloads(server).size(), 0u);
  const std::string note = "isn't run by systemd — update it by hand";
  std::string text = logs_.str();
  EXPECT_NE(text.find(note), std::string::npos) << text;
  EXPECT_EQ(text.find(note), text.rfind(note)) << "logged more than once";
  ExpectOldProgramInPlace();
}

TEST_F(SelfUpdate, PackagedProgramIsLeftToItsPackageAndTheServerIsTold) {
  FakeServer server(Serving(common::Sha256Hex(kNewProgram), {200, kNewProgram}));
  fs::create_directories(dir / "dpkg-info");
  testing::WriteFile(dir / "dpkg-info/ambervane-agent:amd64.list",
                     "/.\n/usr\n" + exe + "\n/usr/share/doc/ambervane-agent\n");
  auto a = NewAgent(server);
  Report(*a);
  RunBySystemd systemd;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(a->maybeUpdate(cancel_, Clock::now()));
  EXPECT_EQ(Downloads(server).size(), 0u);
  ExpectOldProgramInPlace();
  ASSERT_TRUE(a->updateNote());
  EXPECT_EQ(a->updateNote()->Outcome, "packaged");
  EXPECT_EQ(a->updateNote()->Reason, "installed by the package ambervane-agent");
  // The server hears it once, at once, not only with the next full report.
  int told = 0;
  for (const auto& r : server.requests()) told += r.body.find("\"packaged\"") != std::string::npos;
  EXPECT_EQ(told, 1);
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
  ASSERT_TRUE(a->updateNote());
  EXPECT_EQ(a->updateNote()->Outcome, protocol::kUpdateFailed);
  Report(*a);
  EXPECT_FALSE(a->maybeUpdate(cancel_, t0 + std::chrono::minutes(59)));
  EXPECT_EQ(Downloads(server).size(), 1u);
  EXPECT_FALSE(a->maybeUpdate(cancel_, t0 + std::chrono::minutes(61)));
  EXPECT_EQ(Downloads(server).size(), 2u);
  ExpectOldProgramInPlace();
}

// A program that fails its trial is not taken, and not downloaded again for a day; the note
// for the server says why, in the new program's own words.
TEST_F(SelfUpdate, TrialFailureRefusesTheProgramForADay) {
  const std::string sum = common::Sha256Hex(kFailsTrial);
  FakeServer server(Serving(sum, {200, kFailsTrial}));
  auto a = NewAgent(server);
  Report(*a);
  RunBySystemd systemd;
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(a->maybeUpdate(cancel_, t0));
  ExpectOldProgramInPlace();
  EXPECT_THAT(logs_.str(), HasSubstr("retry_in=24h0m0s"));
  ASSERT_TRUE(a->updateNote());
  EXPECT_EQ(a->updateNote()->SHA256, sum);
  EXPECT_EQ(a->updateNote()->Outcome, protocol::kUpdateRefused);
  EXPECT_EQ(a->updateNote()->Reason,
            "new agent doesn't start: exit status 1 trial failed: server returned 401 "
            "Unauthorized");
  // The server hears of it at once, not with the next full report an hour later.
  const auto requests = server.requests();
  EXPECT_TRUE(std::ranges::any_of(requests, [](const FakeRequest& r) {
    return r.body.find("\"partial\":true") != std::string::npos &&
           r.body.find("\"outcome\":\"refused\"") != std::string::npos;
  }));
  Report(*a);
  EXPECT_FALSE(a->maybeUpdate(cancel_, t0 + std::chrono::hours(2)));
  EXPECT_EQ(Downloads(server).size(), 1u);
  EXPECT_FALSE(a->maybeUpdate(cancel_, t0 + std::chrono::hours(25)));
  EXPECT_EQ(Downloads(server).size(), 2u);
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
  EXPECT_EQ(Downloads(server).size(), 0u);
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
      {"fails its trial", {200, kFailsTrial}, common::Sha256Hex(kFailsTrial),
       "new agent doesn't start: exit status 1 trial failed: server returned 401 Unauthorized"},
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
    EXPECT_EQ(Downloads(server).size(), 1u) << c.name;
    EXPECT_THAT(logs_.str(), HasSubstr("err=\"" + c.error + "\"")) << c.name;
    ExpectOldProgramInPlace();
    EXPECT_FALSE(fs::exists(exe + ".prev")) << c.name;
  }
}

// A program of 2 MiB: the script, then zero bytes the shell never reads.
class Download : public SelfUpdate {
 protected:
  static constexpr uint64_t kZeros = uint64_t{2} << 20;
  static constexpr const char* kModified = "Sun, 06 Nov 1994 08:49:37 GMT";
  const uint64_t size = kNewProgram.size() + kZeros;
  const std::string sum = common::Sha256Hex(kNewProgram + std::string(kZeros, '\0'));

  // The first answer: the whole program announced, half of the zeros sent, then `how`.
  FakeAnswer First(bool stall) const {
    return {.status = 200, .body = kNewProgram, .zeros = kZeros, .cut = true, .stall = stall,
            .headers = {{"Last-Modified", kModified}}};
  }
  // The rest from the byte the request asks for (all zeros).
  FakeAnswer Rest(const FakeRequest& r) const {
    const uint64_t from = std::stoull(r.range.substr(std::string("bytes=").size()));
    return {.status = 206, .zeros = size - from,
            .headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" +
                                              std::to_string(size - 1) + "/" +
                                              std::to_string(size)}}};
  }
  // What the first answer left in the file.
  std::string HalfWay() const { return "bytes=" + std::to_string(size - kZeros / 2) + "-"; }
};

// A download that stops moving ends after the idle limit and continues where it stopped.
TEST_F(Download, StalledDownloadEndsAndContinues) {
  int served = 0;
  FakeServer server(Serving(sum, [&](const FakeRequest& r) {
    return served++ == 0 ? First(/*stall=*/true) : Rest(r);
  }));
  auto a = NewAgent(server);
  Report(*a);
  RunBySystemd systemd;
  EXPECT_TRUE(a->maybeUpdate(cancel_, Clock::now())) << logs_.str();
  auto downloads = Downloads(server);
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[0].range, "");
  EXPECT_EQ(downloads[1].range, HalfWay());
  EXPECT_EQ(downloads[1].if_range, kModified);
  EXPECT_THAT(logs_.str(), HasSubstr("err=\"no data for 300ms\""));
  EXPECT_EQ(common::Sha256Hex(ReadFile(exe)), sum);
}

// A download cut off that cannot go on at once waits beside the program for the next attempt,
// which asks only for the rest.
TEST_F(Download, CutDownloadContinuesAtTheNextAttempt) {
  int served = 0;
  FakeServer server(Serving(sum, [&](const FakeRequest& r) {
    ++served;
    if (served == 1) return First(/*stall=*/false);
    if (served == 2) return FakeAnswer{.drop = true};  // the link is down a little longer
    return Rest(r);
  }));
  auto a = NewAgent(server);
  Report(*a);
  RunBySystemd systemd;
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(a->maybeUpdate(cancel_, t0));
  EXPECT_EQ(fs::file_size(exe + ".new"), size - kZeros / 2);
  EXPECT_EQ(ReadFile(exe), kOldProgram);
  EXPECT_TRUE(a->maybeUpdate(cancel_, t0 + std::chrono::minutes(61))) << logs_.str();
  auto downloads = Downloads(server);
  ASSERT_EQ(downloads.size(), 3u);
  EXPECT_EQ(downloads[1].range, HalfWay());
  EXPECT_EQ(downloads[2].range, HalfWay());
  EXPECT_THAT(logs_.str(), HasSubstr("msg=\"self-update: continuing the download\" from=" +
                                     std::to_string(size - kZeros / 2)));
  EXPECT_EQ(common::Sha256Hex(ReadFile(exe)), sum);
}

// A program that reported to its server removes the pending mark; one whose reports fail
// leaves it for the start guard to count.
TEST_F(SelfUpdate, ReportSettlesThePendingUpdate) {
  for (int status : {500, 200}) {
    testing::WriteFile(exe + ".pending", "abc\nstart\n");
    FakeServer server([status](const FakeRequest&) {
      return FakeAnswer{status, R"({"accepted":true,"report_sec":3600})"};
    });
    auto a = NewAgent(server);
    a->reportCycle(cancel_);
    EXPECT_EQ(fs::exists(exe + ".pending"), status != 200) << status;
  }
}

// The start guard, run as its unit runs it, on each state a self-update can leave.
TEST(StartGuard, TakesOutANewProgramThatKeepsFailing) {
  const std::string guard = ambervane::testing::SourceDir() + "/src/server/agents/install/agent-guard";
  struct Case {
    std::string name;
    std::string pending;  // "" = none
    bool prev;
    std::string program_after;
    std::string pending_after;  // "" = gone
    bool rolled_back;
  };
  const Case cases[] = {
      {"no update pending", "", true, "new", "", false},
      {"first start of the new program", "sum\n", true, "new", "sum\nstart\n", false},
      {"third start", "sum\nstart\nstart\n", true, "new", "sum\nstart\nstart\nstart\n", false},
      {"fourth start: rolled back", "sum\nstart\nstart\nstart\n", true, "old", "", true},
      {"nothing to go back to", "sum\nstart\nstart\nstart\n", false, "new", "", false},
  };
  for (const Case& c : cases) {
    testing::TempDir d;
    const std::string bin = d / "ambervane-agent";
    testing::WriteFile(bin, "new");
    if (c.prev) testing::WriteFile(bin + ".prev", "old");
    if (!c.pending.empty()) testing::WriteFile(bin + ".pending", c.pending);
    auto r = common::RunCollect({"/bin/sh", guard, bin}, {}, common::Cancel().WithTimeout(
                                                                 std::chrono::seconds(30)));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->exit_code, 0) << c.name << ": " << r->err;
    EXPECT_EQ(ReadFile(bin), c.program_after) << c.name;
    EXPECT_EQ(fs::exists(bin + ".pending") ? ReadFile(bin + ".pending") : "", c.pending_after)
        << c.name;
    auto note = readRolledBack(bin);
    ASSERT_EQ(note.has_value(), c.rolled_back) << c.name;
    if (note) {
      EXPECT_EQ(note->sha256, "sum");
      EXPECT_EQ(note->reason,
                "the new agent stopped 3 times before it reached the server; the previous agent "
                "was put back");
      EXPECT_EQ(fs::status(bin).permissions() & fs::perms::all, fs::perms(0755));
    }
  }
}

// After a rollback the agent says so in its reports and never takes that program again; a
// different one it takes.
TEST_F(SelfUpdate, RolledBackProgramIsNeverTakenAgain) {
  const std::string bad = common::Sha256Hex("crashes at start");
  testing::WriteFile(exe + ".rolled-back", bad + "\nthe new agent stopped 3 times\n");
  FakeServer server(Serving(bad, {200, "crashes at start"}));
  auto a = NewAgent(server);
  ASSERT_TRUE(a->updateNote());
  EXPECT_EQ(a->updateNote()->SHA256, bad);
  EXPECT_EQ(a->updateNote()->Outcome, protocol::kUpdateRolledBack);
  EXPECT_EQ(a->updateNote()->Reason, "the new agent stopped 3 times");
  Report(*a);
  RunBySystemd systemd;
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(a->maybeUpdate(cancel_, t0 + std::chrono::hours(24 * 30)));
  EXPECT_EQ(Downloads(server).size(), 0u);
  EXPECT_TRUE(a->updateNote()) << "the note stands while the server offers that program";

  FakeServer fixed(Serving(common::Sha256Hex(kNewProgram), {200, kNewProgram}));
  auto b = NewAgent(fixed);
  Report(*b);
  EXPECT_TRUE(b->maybeUpdate(cancel_, t0));
  EXPECT_FALSE(fs::exists(exe + ".rolled-back"));
}

}  // namespace
}  // namespace ambervane::agent
