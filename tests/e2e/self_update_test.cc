// Self-update end to end: the real server offers the agent file that lies in its agent
// directory, a real agent run "by systemd" (INVOCATION_ID set, the installer's start guard run
// before every start, restarted by a wrapper as Restart=always would) replaces itself with it,
// exits 0, and the new program reports. A program offered that cannot work on the host is
// refused or, once it fails under the service, rolled back, and the dashboard says so; a slow
// and broken link still brings the update through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "common/crypto.h"
#include "e2e/e2e_fixture.h"
#include "testutil/paths.h"
#include "testutil/throttle.h"

namespace ambervane::e2e {
namespace {

using ::testing::HasSubstr;

// Lines of `text` that contain `needle`.
size_t CountLines(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (const std::string& line : Lines(text)) n += line.find(needle) != std::string::npos;
  return n;
}

class SelfUpdate : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    // The installed program, and the server's different one: the distributed copy of the same
    // build, stripped, hence another file with another digest.
    installed = dir / "opt/ambervane-agent";
    offered = dir / "dist/ambervane-agent-linux-amd64";
    fs::create_directories(dir / "opt");
    fs::create_directories(dir / "dist");
    fs::copy_file(Bin() + "/ambervane-agent", installed);
    fs::copy_file(Bin() + "/ambervane-agent-linux-amd64", offered);
    WriteFile(dir / "configs/server.yaml", "agent_dir: " + (dir / "dist").string() + "\n");
  }

  // The server offers a program that answers -version; `trial` says whether it passes the
  // trial too. Run as the service, it fails at once.
  void OfferBrokenProgram(bool trial) {
    fs::remove(offered);
    WriteFile(offered, std::string("#!/bin/sh\ncase \"$*\" in\n  -version) echo 999;;\n") +
                           "  *-trial) " + (trial ? "echo 'trial passed'" :
                                                    "echo 'trial failed: no such thing' >&2; exit 1") +
                           ";;\n  *) echo 'broken at start' >&2; exit 1;;\nesac\n");
    fs::permissions(offered, fs::perms(0755));
  }

  // Runs the installed program as systemd runs the installer's unit: the start guard before
  // every start, INVOCATION_ID set, started again a moment after every exit (at most `runs`
  // starts), each exit status noted in restarts.log.
  void StartAsService(int runs = 4) {
    const std::string loop = R"(n=0
while [ $n -lt $1 ]; do
  n=$((n + 1))
  /bin/sh "$2" "$0" 2>>guard.log
  INVOCATION_ID=run-$n "$0" -config agent.yaml 2>>agent-runs.log
  echo "exit $?" >> restarts.log
  sleep 1
done)";
    agent = spawn("service.log",
                  {"/bin/sh", "-c", loop, installed.string(), std::to_string(runs),
                   ambervane::testing::SourceDir() + "/src/server/agents/install/agent-guard"});
  }

  // GET over HTTPS of a dashboard path (no sign-in is configured).
  std::string Get(const std::string& path) {
    auto r = common::RunCollect({"curl", "-sSk", "--max-time", "30",
                                 "https://127.0.0.1:" + std::to_string(port) + path},
                                {}, stop.WithTimeout(60s));
    EXPECT_TRUE(r && r->ok()) << path;
    return r ? r->out : "";
  }
  // The dashboard's update note of host db-01 as JSON ({"update": null} when there is none).
  boost::json::object UpdateJSON() {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(Get("/api/v1/host/db-01/update"), ec);
    EXPECT_FALSE(ec);
    return ec || !v.is_object() ? boost::json::object() : v.as_object();
  }
  bool NoteStored(const std::string& outcome) {
    return WaitFor("SELECT update_json FROM host WHERE name = 'db-01'",
                   "\"outcome\":\"" + outcome + "\"", 90s);
  }

  fs::path installed;  // set once the test's directory exists
  fs::path offered;
};

TEST_F(SelfUpdate, AgentRunBySystemdReplacesItselfAndTheNewProgramReports) {
  StartServer();
  WriteAgentConfig("db-01", Enroll("db-01"), {});
  const std::string original = ReadFile(installed);
  const std::string sum = common::Sha256Hex(ReadFile(offered));
  ASSERT_NE(common::Sha256Hex(original), sum);

  StartAsService();
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir / "restarts.log") == "exit 0\n"; }, 60s))
      << ReadFile(dir / "agent-runs.log");
  EXPECT_EQ(common::Sha256Hex(ReadFile(installed)), sum);
  EXPECT_FALSE(fs::exists(installed.string() + ".new"));
  EXPECT_EQ(ReadFile(installed.string() + ".prev"), original);

  // The restarted program is the new one: it reports after it started, and finds nothing to
  // update. Its report may come before this test sees the restart, so last_seen (whole seconds)
  // is compared with the second it started in: the old program's last report came at least a
  // second earlier, before the restart loop's pause.
  std::string started;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string runs = ReadFile(dir / "agent-runs.log");
        const std::string_view line = "ambervane-agent starting";
        const size_t second = runs.find(line, runs.find(line) + 1);
        if (second == std::string::npos) return false;
        const size_t at = runs.rfind("time=", second);
        started = runs.substr(at + 5, runs.find(' ', at) - at - 5);
        return true;
      },
      30s));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Query("SELECT last_seen >= strftime('%Y-%m-%d %H:%M:%S', '" + started +
                     "') FROM host WHERE name = 'db-01'") == "1\n";
      },
      60s))
      << started << "\n" << ReadFile(dir / "agent-runs.log");
  // Its first cycle over, it settled the update: the start guard leaves it alone from now on.
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(installed.string() + ".pending"); }, 60s));
  const std::string runs = ReadFile(dir / "agent-runs.log");
  EXPECT_EQ(CountLines(runs, "ambervane-agent starting"), 2u) << runs;
  EXPECT_EQ(CountLines(runs, "self-update: new agent in place — restarting"), 1u) << runs;
  EXPECT_THAT(runs, HasSubstr("sha256=" + sum));
  EXPECT_EQ(ReadFile(dir / "restarts.log"), "exit 0\n") << "the new program keeps running";
  EXPECT_EQ(UpdateJSON()["update"], nullptr);
  KillAgent();
}

TEST_F(SelfUpdate, ProgramThatFailsItsTrialIsRefusedAndTheDashboardSaysSo) {
  StartServer();
  WriteAgentConfig("db-01", Enroll("db-01"), {});
  OfferBrokenProgram(/*trial=*/false);
  const std::string original = ReadFile(installed);
  StartAsService();
  ASSERT_TRUE(NoteStored("refused")) << ReadFile(dir / "agent-runs.log");
  EXPECT_EQ(ReadFile(installed), original);
  EXPECT_EQ(ReadFile(dir / "restarts.log"), "") << "the agent never stopped";

  boost::json::value update = UpdateJSON()["update"];
  ASSERT_TRUE(update.is_object()) << update;
  boost::json::object note = update.as_object();
  EXPECT_EQ(note["sha256"], boost::json::value(common::Sha256Hex(ReadFile(offered))));
  EXPECT_EQ(note["reason"],
            boost::json::value("new agent doesn't start: exit status 1 trial failed: no such thing"));
  const std::string text(note["text"].as_string());
  EXPECT_THAT(text, HasSubstr("Refused the agent the server offers"));
  EXPECT_THAT(Get("/host/db-01"), HasSubstr("Refused the agent the server offers"));
  KillAgent();
}

TEST_F(SelfUpdate, ProgramThatFailsUnderTheServiceIsRolledBack) {
  StartServer();
  WriteAgentConfig("db-01", Enroll("db-01"), {});
  OfferBrokenProgram(/*trial=*/true);
  const std::string original = ReadFile(installed);
  StartAsService(/*runs=*/6);
  // The old program updates (exit 0), the new one fails three starts, the guard puts the old
  // one back, and that one reports why.
  ASSERT_TRUE(NoteStored("rolled_back")) << ReadFile(dir / "agent-runs.log")
                                         << ReadFile(dir / "guard.log");
  EXPECT_EQ(ReadFile(dir / "restarts.log"), "exit 0\nexit 1\nexit 1\nexit 1\n");
  EXPECT_EQ(ReadFile(installed), original);
  EXPECT_FALSE(fs::exists(installed.string() + ".pending"));
  EXPECT_THAT(ReadFile(dir / "guard.log"), HasSubstr("the previous agent is back"));

  boost::json::value update = UpdateJSON()["update"];
  ASSERT_TRUE(update.is_object()) << update;
  boost::json::object note = update.as_object();
  EXPECT_EQ(note["sha256"], boost::json::value(common::Sha256Hex(ReadFile(offered))));
  EXPECT_THAT(std::string(note["text"].as_string()),
              HasSubstr("Rolled back the agent the server offers"));
  EXPECT_THAT(Get("/host/db-01"), HasSubstr("Rolled back the agent the server offers"));
  KillAgent();
}

// The agent file crosses a slow link that breaks once after 1 MB: 200 KB/s, or for a larger
// file (a sanitizer build's) as slow as makes its download take 40 s, longer than the 30 s a
// request may take. The download continues where it broke and the update completes.
TEST_F(SelfUpdate, SlowLinkThatBreaksStillBringsTheUpdate) {
  StartServer();
  const std::string token = Enroll("db-01");
  const uint64_t rate = std::max<uint64_t>(200 * 1024, fs::file_size(offered) / 40);
  testing::Throttle link(port, rate, 1 << 20);
  const unsigned short server_port = port;
  port = link.port();  // the agent reaches the server only through the link
  WriteAgentConfig("db-01", token, {});
  port = server_port;
  const std::string sum = common::Sha256Hex(ReadFile(offered));
  const uint64_t size = fs::file_size(offered);

  StartAsService();
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir / "restarts.log") == "exit 0\n"; }, 300s))
      << ReadFile(dir / "agent-runs.log");
  EXPECT_EQ(common::Sha256Hex(ReadFile(installed)), sum);
  EXPECT_TRUE(link.Cut());
  const std::string runs = ReadFile(dir / "agent-runs.log");
  EXPECT_EQ(CountLines(runs, "self-update: download cut off"), 1u) << runs;
  EXPECT_EQ(CountLines(runs, "self-update: continuing the download"), 1u) << runs;
  // Continued, not begun again: the link carried the file once, and little besides.
  EXPECT_LT(link.Relayed(), size + (512 << 10));
  KillAgent();
}

}  // namespace
}  // namespace ambervane::e2e
