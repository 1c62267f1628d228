// The server program as operators start it: flags, configuration file, modes, exit statuses.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/process.h"
#include "server/server_fixture.h"
#include "server/store/store.h"
#include "server/test_client.h"
#include "testutil/paths.h"

namespace ambervane::server {
namespace {

using ambervane::testing::TempDir;
using namespace std::chrono_literals;

const std::string kServer = ambervane::testing::BinaryDir() + "/ambervane-server";

// Runs the server to its end with dir as working directory, so relative paths such as data/ land
// in the test's own folder. The shell takes dir as $0 and the server with its arguments as "$@",
// which keeps each argument whole. exec replaces the shell, so the exit status is the server's
// own. If the run itself fails, the test is marked failed and goes on with an empty result.
common::ProcessResult RunServer(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir, kServer};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = common::RunCollect(argv, {}, common::Cancel().WithTimeout(60s));
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : common::ProcessResult{};
}

// The temporary stream is closed at the end of the statement, so the text is on file before a
// server is started. An existing file is overwritten.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Binding to port 0 lets the kernel pick an unused port. The acceptor closes on return, which
// leaves the number for the server to bind.
unsigned short FreePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(ServerEntry, VersionRunsNothingElse) {
  TempDir dir;
  // The unclosed list would fail to parse, so exit status 0 and an empty stderr show that -version
  // is answered before the configuration is read.
  WriteFile(dir / "broken.yaml", "plain_http: [not a bool");
  auto r = RunServer({"-version", "-config", "broken.yaml"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "106\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

TEST(ServerEntry, FlagErrorsAndHelp) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err_start;
  };
  // Wrong flags exit with 2 and name the problem before the usage text; asking for help exits with
  // 0 and prints the usage alone. Both write to stderr, leaving stdout empty.
  const Case cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope\nUsage of ambervane-server:\n"},
      {{"-config"}, 2, "flag needs an argument: -config\nUsage of ambervane-server:\n"},
      {{"-h"}, 0, "Usage of ambervane-server:\n"},
      {{"--help"}, 0, "Usage of ambervane-server:\n"},
  };
  for (const Case& c : cases) {
    auto r = RunServer(c.args, dir.path());
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0];
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("  -cert-info\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(ServerEntry, ConfigurationValueOfTheWrongTypeStopsStartUp) {
  TempDir dir;
  // Each round overwrites server.yaml. Only the start of the log line is compared, because the
  // error text after err= differs between the two values.
  for (const char* text : {"deadman_scan_interval: 90", "plain_http: sometimes"}) {
    WriteFile(dir / "server.yaml", text);
    auto r = RunServer({"-config", "server.yaml"}, dir.path());
    EXPECT_EQ(r.exit_code, 1) << text;
    EXPECT_NE(r.err.find("level=ERROR msg=\"parse config\" err="), std::string::npos) << r.err;
  }
}

TEST(ServerEntry, CertInfoMakesTheCertificateOrPrintsNothingForPlainHttp) {
  TempDir dir;
  WriteFile(dir / "plain.yaml", "plain_http: true\n");
  auto plain = RunServer({"-cert-info", "-config", "plain.yaml"}, dir.path());
  EXPECT_EQ(plain.exit_code, 0);
  // With plain_http there is no certificate to describe: the output is a bare newline and no data
  // folder appears.
  EXPECT_EQ(plain.out, "\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));

  // Without a configuration file: the defaults, a warning, and the certificate made in data/.
  auto own = RunServer({"-cert-info"}, dir.path());
  EXPECT_EQ(own.exit_code, 0) << own.err;
  // 64 hex digits, 31 colons and the newline make 96.
  EXPECT_EQ(own.out.size(), 96u) << own.out;  // 32 hex pairs joined by ":" and a newline
  EXPECT_NE(own.err.find("msg=\"config not found, using defaults\" path=configs/server.yaml"),
            std::string::npos)
      << own.err;
  // The mode ends before normal start-up: no starting line is logged and, as checked below, no
  // database is created.
  EXPECT_EQ(own.err.find("ambervane-server starting"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / "data/tls-cert.pem"));
  EXPECT_FALSE(std::filesystem::exists(dir / "data/ambervane.db"));
  // A second run in the same folder must print the same text, which a newly made certificate would
  // not give.
  EXPECT_EQ(RunServer({"-cert-info"}, dir.path()).out, own.out);  // reused, not remade
}

// -check-config answers for the file and the database it names, and changes nothing.
TEST(ServerEntry, CheckConfig) {
  TempDir dir;
  // Names a database that does not exist yet; this still counts as ok, and the last check of the
  // test makes sure its folder was not created.
  WriteFile(dir / "good.yaml", "addr: :47000\ndb_path: data/a.db\n");
  WriteFile(dir / "typo.yaml", "addr: :47000\nlisten_addr: :8443\n");
  WriteFile(dir / "type.yaml", "plain_http: sometimes\n");
  WriteFile(dir / "port.yaml", "addr: \"47000\"\n");
  WriteFile(dir / "later.yaml", "db_path: later.db\n");
  {
    // Builds a database one schema version ahead of what this server knows, by setting SQLite's
    // user_version. The block closes the connection before the server opens the file.
    SQLite::Database later(dir / "later.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    later.exec("PRAGMA user_version = " + std::to_string(store::SchemaVersion() + 1));
  }
  struct Case {
    std::string file;
    int exit_code;
    std::string out, err_start;
  };
  // Messages start with the file name as given to -config. An unknown key is a failure here,
  // whereas a normal start only warns about it. The quoted "47000" is a valid YAML string, so it
  // passes the parser and fails as an address without a colon.
  const Case cases[] = {
      {"good.yaml", 0, "good.yaml: ok\n", ""},
      {"typo.yaml", 1, "", "typo.yaml: unknown key listen_addr — did you mean addr?\n"},
      {"type.yaml", 1, "", "type.yaml: yaml-cpp: error at line 1"},
      {"port.yaml", 1, "", "port.yaml: addr: address 47000: missing port in address\n"},
      {"later.yaml", 1, "", "later.yaml: database later.db: the database is at schema version"},
      {"missing.yaml", 1, "", "missing.yaml: no such file\n"},
  };
  for (const Case& c : cases) {
    auto r = RunServer({"-check-config", "-config", c.file}, dir.path());
    EXPECT_EQ(r.exit_code, c.exit_code) << c.file << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.file;
    // An empty err_start matches whatever was printed, so for good.yaml the exit status and stdout
    // decide.
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << c.file << ": " << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

TEST(ServerEntry, ServesUntilSigtermThenShutsDownCleanly) {
  TempDir dir;
  std::filesystem::create_directory(dir / "data");
  unsigned short port = FreePort();
  // The -addr flag wins over the file.
  WriteFile(dir / "server.yaml", "addr: 127.0.0.1:1\nplain_http: true\nlisten_addr: :2\n");
  // Started directly, not through RunServer, because the test must talk to the server while it
  // runs. exec matters here too: pid() is then the server's process, so the SIGTERM below reaches
  // it and not a shell in front of it.
  common::ProcessSpec spec{.argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.path(),
                                    kServer, "-config", "server.yaml", "-addr",
                                    "127.0.0.1:" + std::to_string(port)}};
  auto proc = common::Process::Start(spec, common::Cancel().WithTimeout(60s));
  ASSERT_TRUE(proc) << proc.error().message();
  int status = 0;
  // Polls until the server answers, sleeping at most 300 * 50 ms = 15 s in total. Fetch throws
  // while nothing listens on the port yet, so exceptions just mean another try.
  for (int i = 0; i < 300 && status != 200; ++i) {
    std::this_thread::sleep_for(50ms);
    try {
      status = ambervane::testing::Fetch(port, {.target = "/static/app.css"}).status;
    } catch (const std::exception&) {
    }
  }
  ASSERT_EQ(status, 200);
  ::kill((*proc)->pid(), SIGTERM);
  // The log is checked only after the process has ended, when its stderr is complete, including
  // the shutdown line.
  auto r = (*proc)->Wait();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_NE(r->err.find("msg=\"ambervane-server starting\" version=106"), std::string::npos);
  EXPECT_NE(r->err.find("level=WARN msg=\"HTTPS is off (plain_http: true)"), std::string::npos);
  EXPECT_NE(r->err.find("level=WARN msg=\"config key ignored\" path=server.yaml "
                        "problem=\"unknown key listen_addr — did you mean addr?\""),
            std::string::npos)
      << r->err;
  EXPECT_NE(r->err.find("msg=\"shutdown complete\""), std::string::npos) << r->err;
  EXPECT_TRUE(std::filesystem::exists(dir / "data/ambervane.db"));
}

TEST(ServerEntry, ListenErrorsExitWithStatusOne) {
  TempDir dir;
  std::filesystem::create_directory(dir / "data");
  // The fixture's server already holds its port, so a second server told to use the same one
  // cannot listen.
  ambervane::testing::ServerFixture busy;
  auto r = RunServer({"-addr", "127.0.0.1:" + std::to_string(busy.port())}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("msg=\"server exited\""), std::string::npos) << r.err;
}

// A missing data folder is made (main_test); one whose place a file takes cannot be.
TEST(ServerEntry, ADataFolderThatCannotBeMadeIsAStoreError) {
  TempDir dir;
  // Without a configuration file the database path is data/ambervane.db, so a plain file named
  // data stands where the folder must go.
  WriteFile(dir / "data", "");
  // Port 0 rules out a clash over the address, leaving the store as the reason for the failure.
  auto r = RunServer({"-addr", "127.0.0.1:0"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("msg=\"open store\" err=\"create database folder data: Not a directory\""),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace ambervane::server
