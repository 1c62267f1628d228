// Self-update end to end: the real server offers the agent file that lies in its agent
// directory, a real agent run "by systemd" (INVOCATION_ID set, restarted by a wrapper as
// Restart=always would) replaces itself with it, exits 0, and the new program reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/crypto.h"
#include "e2e/e2e_fixture.h"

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
    fs::create_directories(dir / "opt");
    fs::create_directories(dir / "dist");
    fs::copy_file(Bin() + "/ambervane-agent", installed);
    fs::copy_file(Bin() + "/ambervane-agent-linux-amd64",
                  dir / "dist/ambervane-agent-linux-amd64");
    WriteFile(dir / "configs/server.yaml", "agent_dir: " + (dir / "dist").string() + "\n");
  }

  // Runs the installed program as systemd would: with INVOCATION_ID, started again a moment
  // after every exit (at most four runs), each exit status noted in restarts.log.
  void StartAsService() {
    const std::string loop = R"(for n in 1 2 3 4; do
  INVOCATION_ID=run-$n "$0" -config agent.yaml 2>>agent-runs.log
  echo "exit $?" >> restarts.log
  sleep 1
done)";
    agent = spawn("service.log", {"/bin/sh", "-c", loop, installed.string()});
  }

  fs::path installed;  // set once the test's directory exists
};

TEST_F(SelfUpdate, AgentRunBySystemdReplacesItselfAndTheNewProgramReports) {
  StartServer();
  WriteAgentConfig("db-01", Enroll("db-01"), {});
  const std::string offered = common::Sha256Hex(ReadFile(dir / "dist/ambervane-agent-linux-amd64"));
  ASSERT_NE(common::Sha256Hex(ReadFile(installed)), offered);

  StartAsService();
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir / "restarts.log") == "exit 0\n"; }, 60s))
      << ReadFile(dir / "agent-runs.log");
  EXPECT_EQ(common::Sha256Hex(ReadFile(installed)), offered);
  EXPECT_FALSE(fs::exists(installed.string() + ".new"));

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
  const std::string runs = ReadFile(dir / "agent-runs.log");
  EXPECT_EQ(CountLines(runs, "ambervane-agent starting"), 2u) << runs;
  EXPECT_EQ(CountLines(runs, "self-update: new agent in place — restarting"), 1u) << runs;
  EXPECT_THAT(runs, HasSubstr("sha256=" + offered));
  EXPECT_EQ(ReadFile(dir / "restarts.log"), "exit 0\n") << "the new program keeps running";
  KillAgent();
}

}  // namespace
}  // namespace ambervane::e2e
