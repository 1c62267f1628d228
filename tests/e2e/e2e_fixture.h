// Harness of the end-to-end tests: the real ambervane-server and ambervane-agent programs in a
// temporary directory, real restic repositories, and the server's SQLite file read directly.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/process.h"
#include "testutil/temp_dir.h"

namespace ambervane::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& p);
using ::ambervane::testing::WriteFile;
// The lines of a text, without their line feeds.
std::vector<std::string> Lines(const std::string& text);

// One repository entry of agent.yaml.
struct AgentRepo {
  std::string name;
  fs::path repo;
  fs::path password_file;
  std::string password_command;
  std::string restore_test_path;
};

// The repository of that name in a host of the overview's JSON; null when it has none.
const boost::json::value* RepoNamed(const boost::json::value& host, std::string_view name);

// A snapshot as restic lists it.
struct Snap {
  std::string id;  // the short id, as the agent reports it
  std::string time;
};

class E2E : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // restic run by the test itself on `repo`, with the test's password file unless another is
  // given, and a cache inside the test directory. Fails the test when restic cannot start.
  common::ProcessResult Restic(const fs::path& repo, const std::vector<std::string>& args,
                               const fs::path& password_file = {});
  // A new repository; then one backup of `tree` per call of Backup.
  [[nodiscard]] bool InitRepo(const fs::path& repo);
  [[nodiscard]] bool Backup(const fs::path& repo, const fs::path& tree);
  // The repository's snapshots, oldest first.
  std::vector<Snap> Snapshots(const fs::path& repo);

  // The server runs in `dir` (data in dir/data) on one port for the whole test; a restart
  // keeps the port, the database and the certificate. Returns the agent pin it logged.
  std::string StartServer();
  // SIGTERM expects a clean exit (status 0); SIGKILL is a crash.
  [[nodiscard]] bool StopServer(int signal);
  // Enrolls a host through the server program; returns its agent token.
  std::string Enroll(const std::string& host);

  // Writes dir/agent.yaml for `host` with the server's port and `pin`. Every repository gets a
  // restic cache inside the test directory.
  void WriteAgentConfig(const std::string& host, const std::string& token,
                        const std::vector<AgentRepo>& repos);
  // `wrapper`: a command line the agent's is appended to (a namespace to run it in).
  void StartAgent(const std::vector<std::string>& wrapper = {});
  // SIGTERM; expects the agent to finish what it runs and exit with status 0.
  [[nodiscard]] bool StopAgent();
  // SIGKILL to the agent and every process below it (its restic runs), as stopping its
  // service would.
  void KillAgent();

  // The rows of a query on the server's database, fields joined by "|", one row a line.
  std::string Query(const std::string& sql);
  int64_t Count(const std::string& sql);
  // Polls `ok` every 250 ms for at most `limit`.
  bool WaitUntil(const std::function<bool()>& ok, std::chrono::seconds limit);
  // Waits until the query's text contains `want`.
  bool WaitFor(const std::string& sql, const std::string& want, std::chrono::seconds limit);
  // The host's planner state is stored and holds no open run.
  bool RunOver(const std::string& host);
  // Check results of one repository of a host as "kind|status|detail" lines, oldest first.
  std::string Results(const std::string& host, const std::string& repo);
  // The JSON text of a repository column (snapshots_json, dumps_json, health_json, ...).
  std::string RepoColumn(const std::string& host, const std::string& repo,
                         const std::string& column);

  // A JSON answer of the server (GET over HTTPS, as the dashboard's API); null on a failure,
  // which fails the test. The server's own certificate is in no trust store, so curl skips the
  // check here (the agents check it by pin).
  boost::json::value GetJSON(const std::string& path);

  // The logs of every server and agent start, for failure messages.
  std::string Logs();

  fs::path dir;
  fs::path password;  // holds the password of every repository the test makes
  unsigned short port = 0;
  std::string pin;  // written into agent.yaml; StartServer sets it
  common::Cancel stop = common::Cancel().WithTimeout(600s);
  std::unique_ptr<common::Process> server;
  std::unique_ptr<common::Process> agent;

  // The build directory that holds the programs under test.
  static std::string Bin();
  // Starts argv in `dir` with its standard error in dir/log. INVOCATION_ID is cleared: no
  // program of a test thinks systemd runs it (a self-update test sets it itself).
  std::unique_ptr<common::Process> spawn(const std::string& log, std::vector<std::string> argv);

 private:
  int serverStarts_ = 0;
  int agentStarts_ = 0;
  std::vector<std::string> logs_;
};

}  // namespace ambervane::e2e
