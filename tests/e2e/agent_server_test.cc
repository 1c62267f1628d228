// The real programs together: ambervane-server over HTTPS with its own certificate, an
// enrolled ambervane-agent that trusts it by pin, and a real restic repository.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/process.h"

namespace ambervane::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBin = AMBERVANE_BINARY_DIR;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned short FreePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Runs a command in `dir` with its standard error going to `log` there.
std::unique_ptr<common::Process> Spawn(const fs::path& dir, const std::string& log,
                                       std::vector<std::string> argv, const common::Cancel& c) {
  std::vector<std::string> sh = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\" 2>\"$LOG\"",
                                 dir.string()};
  sh.insert(sh.end(), argv.begin(), argv.end());
  auto p = common::Process::Start({.argv = sh, .extra_env = {"LOG=" + log}}, c);
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  return p ? std::move(*p) : nullptr;
}

void Must(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  auto r = common::RunCollect(argv, env, common::Cancel().WithTimeout(120s));
  ASSERT_TRUE(r && r->ok()) << argv[0] << " " << argv[1] << ": "
                            << (r ? r->err : r.error().message());
}

class AgentServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "ambervane-e2e-XXXXXX").string();
    dir = mkdtemp(templ.data());
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "src/etc");
    std::ofstream(dir / "pw") << "e2e-secret\n";
    fs::permissions(dir / "pw", fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(dir / "src/etc/app.conf") << std::string(4096, 'a');
    const std::vector<std::string> env = {"RESTIC_PASSWORD_FILE=" + (dir / "pw").string(),
                                          "RESTIC_REPOSITORY=" + (dir / "repo").string()};
    Must({"restic", "init", "-q"}, env);
    Must({"restic", "backup", "-q", (dir / "src").string()}, env);
    Must({"restic", "backup", "-q", (dir / "src").string()}, env);
  }
  void TearDown() override {
    agent.reset();
    if (server) ::kill(server->pid(), SIGTERM);
    server.reset();
    fs::remove_all(dir);
  }

  std::string Query(const std::string& sql) {
    SQLite::Database db((dir / "data/ambervane.db").string(), SQLite::OPEN_READWRITE, 5000);
    SQLite::Statement q(db, sql);
    std::string out;
    while (q.executeStep()) {
      for (int i = 0; i < q.getColumnCount(); ++i)
        out += (i ? "|" : "") + q.getColumn(i).getString();
      out += "\n";
    }
    return out;
  }

  // Starts the server and waits for its listening line; returns the agent pin it logged.
  std::string StartServer(unsigned short port) {
    server =
        Spawn(dir, "server.log",
              {kBin + "/ambervane-server", "-addr", "127.0.0.1:" + std::to_string(port)}, stop);
    std::smatch m;
    static const std::regex kPin(R"(agent_server_pin="?([^ "]+))");
    for (int i = 0; i < 200; ++i) {
      std::string log = ReadFile(dir / "server.log");
      if (std::regex_search(log, m, kPin)) return m[1];
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "server did not start: " << ReadFile(dir / "server.log");
    return "";
  }

  std::string Enroll(const std::string& name) {
    auto r = common::RunCollect({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.string(),
                                 kBin + "/ambervane-server", "-enroll", name},
                                {}, common::Cancel().WithTimeout(60s));
    EXPECT_TRUE(r && r->ok());
    std::smatch m;
    std::string out = r ? r->out : "";
    static const std::regex kToken(R"(agent token: ([0-9a-f]+))");
    EXPECT_TRUE(std::regex_search(out, m, kToken)) << out;
    return m.size() > 1 ? std::string(m[1]) : "";
  }

  void WriteAgentConfig(unsigned short port, const std::string& pin, const std::string& token) {
    std::ofstream(dir / "agent.yaml")
        << "server_url: https://127.0.0.1:" << port << "\n"
        << "server_pin: \"" << pin << "\"\n"
        << "token: " << token << "\n"
        << "host_name: e2e-01\nauto_discover: false\nrepos:\n"
        << "  - name: main\n    repo: " << (dir / "repo").string() << "\n"
        << "    password_file: " << (dir / "pw").string() << "\n";
  }

  // Waits until the query's text contains `want`, for at most `limit`.
  bool WaitFor(const std::string& sql, const std::string& want, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Query(sql).find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }

  fs::path dir;
  common::Cancel stop = common::Cancel().WithTimeout(300s);
  std::unique_ptr<common::Process> server;
  std::unique_ptr<common::Process> agent;
};

TEST_F(AgentServer, CheckNowEndsWithProvenVerdictsStoredOnTheServer) {
  unsigned short port = FreePort();
  std::string pin = StartServer(port);
  ASSERT_EQ(pin.size(), 52u);
  WriteAgentConfig(port, pin, Enroll("e2e-01"));
  Query("UPDATE host SET pending_restore_test = 1");

  agent = Spawn(dir, "agent.log", {kBin + "/ambervane-agent", "-config", "agent.yaml"}, stop);
  EXPECT_TRUE(WaitFor("SELECT kind, status FROM check_result", "restore_test|ok", 120s))
      << Query("SELECT kind, status, detail FROM check_result") << ReadFile(dir / "agent.log");
  std::string results = Query("SELECT kind || ':' || status FROM check_result ORDER BY id");
  for (const char* want : {"metadata:ok", "lock:ok", "integrity:ok", "restore_test:ok"}) {
    EXPECT_NE(results.find(want), std::string::npos) << results;
  }
  EXPECT_EQ(Query("SELECT last_tls, pending_restore_test FROM host"), "1|0\n");
  EXPECT_NE(Query("SELECT snapshots_json FROM repository").find("\"status\":\"ok\""),
            std::string::npos);
}

TEST_F(AgentServer, AReplacedCertificateIsRefusedByPin) {
  unsigned short port = FreePort();
  std::string pin = StartServer(port);
  std::string token = Enroll("e2e-01");
  ::kill(server->pid(), SIGTERM);
  ASSERT_TRUE(server->Wait());
  fs::remove(dir / "data/tls-cert.pem");  // the next start makes a new key and certificate
  fs::remove(dir / "server.log");
  std::string new_pin = StartServer(port);
  ASSERT_NE(new_pin, pin);
  WriteAgentConfig(port, pin, token);
  agent = Spawn(dir, "agent.log", {kBin + "/ambervane-agent", "-config", "agent.yaml"}, stop);
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    std::this_thread::sleep_for(100ms);
    refused = ReadFile(dir / "agent.log").find("msg=\"report failed\"") != std::string::npos;
  }
  std::string log = ReadFile(dir / "agent.log");
  EXPECT_TRUE(refused) << log;
  EXPECT_NE(log.find("pin"), std::string::npos) << log;
  EXPECT_EQ(Query("SELECT last_seen IS NULL FROM host"), "1\n");
}

}  // namespace
}  // namespace ambervane::e2e
