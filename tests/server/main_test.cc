// The server program's -enroll mode, run as the real binary against a database in a temporary
// directory.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "common/cancel.h"
#include "common/process.h"
#include "server/server_fixture.h"
#include "server/store/store.h"
#include "server/tmpfs.h"
#include "testutil/paths.h"

namespace ambervane::server {
namespace {

using namespace std::chrono_literals;
using ambervane::testing::TempDir;

const std::string kBinary = ambervane::testing::BinaryDir() + "/ambervane-server";

// Googletest builds a new fixture for each test, so every test has its own folder, configuration
// and database.
class EnrollMode : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing binary gives this
    // one message.
    ASSERT_TRUE(std::filesystem::exists(kBinary)) << "build the ambervane-server target first";
    WriteConfig(db_path());
  }

  std::string db_path() const { return dir_ / "ambervane.db"; }
  std::string config() const { return dir_ / "server.yaml"; }
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // later Run reads it. Calling this again replaces the earlier configuration.
  void WriteConfig(const std::string& db) { std::ofstream(config()) << "db_path: " << db << "\n"; }

  // Puts the binary first in the argument list and collects its exit code, stdout and stderr, with
  // a limit of 60 s. If there is no result, the failure is recorded here and a default
  // ProcessResult comes back, so callers can read its fields without checking.
  common::ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), kBinary);
    auto r = common::RunCollect(args, {}, common::Cancel().WithTimeout(60s));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(common::ProcessResult{});
  }

  // The token printed by a successful enrollment of `name`, or "" after a test failure.
  std::string Enroll(const std::string& name) {
    auto r = Run({"-config", config(), "-enroll", name});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The pattern must match the whole of stdout, so a stray line there fails the test; the
    // start-up log line is looked for in stderr instead. It spells out db-01, so callers need to
    // pass that name.
    static const std::regex kOutput(
        "host \"db-01\" enrolled\nagent token: ([0-9a-f]{48})\n"
        "\\(put this in the agent's agent\\.yaml; it is shown only once\\)\n");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(r.out, m, kOutput)) << r.out;
    EXPECT_NE(r.err.find("msg=\"ambervane-server starting\" version=106"), std::string::npos)
        << r.err;
    // A failed match leaves m empty, and indexing the token group is only meaningful after a
    // match.
    return m.empty() ? "" : m[1].str();
  }

  TempDir dir_;
};

TEST_F(EnrollMode, PrintsATokenThatAuthenticatesAndKeepsEarlierOnes) {
  const std::string first = Enroll("db-01");
  // Enrolling the same name again issues a second token and must leave the first one working.
  const std::string second = Enroll("db-01");
  ASSERT_FALSE(first.empty() || second.empty());
  EXPECT_NE(first, second);

  auto store = store::Store::Open(db_path());
  ASSERT_TRUE(store) << store.error().message();
  auto a = (*store)->AuthToken(first);
  auto b = (*store)->AuthToken(second);
  ASSERT_TRUE(a && b);
  // Both tokens lead to the same host ID, so the second run reused the host instead of adding
  // another.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*store)->HostNameByID(*a).value_or(""), "db-01");
}

TEST_F(EnrollMode, QuotesTheNameSoItCannotForgeOutput) {
  const struct {
    std::string name;
    std::string quoted;
  } cases[] = {
      {"web \"02\"", R"("web \"02\"")"},
      {"a\\b\tc\nd", R"("a\\b\tc\nd")"},
      {"\x1b[31mred\x7f", R"("\x1b[31mred\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      {"nb\xc2\xa0sp\xe2\x80\x8b\xef\xbb\xbf", R"("nb\u00a0sp\u200b\ufeff")"},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"\xf0\x9f\x90\xa7 \xf3\xa0\x80\x81", "\"\xf0\x9f\x90\xa7 \\U000e0001\""},
  };
  for (const auto& c : cases) {
    // This joins flag and value in one argument, whereas Enroll passes them as two, so both
    // spellings are exercised.
    auto r = Run({"-config", config(), "-enroll=" + c.name});
    EXPECT_EQ(r.exit_code, 0) << c.quoted;
    // Only the start is compared because the token differs on each run. A raw newline in a name
    // would break this line in two.
    EXPECT_TRUE(r.out.starts_with("host " + c.quoted + " enrolled\nagent token: ")) << r.out;
  }
}

TEST_F(EnrollMode, FailuresExitWithStatusOneOrTwo) {
  const std::string blocked = dir_ / "blocked.db";
  {
    // A database whose token table refuses every row, so enrolling fails after the store opened.
    auto store = store::Store::Open(blocked);
    ASSERT_TRUE(store);
    // The trigger is stored in the database file, so it still applies when the binary opens that
    // file in its own process. Its RAISE text is the err that the first case expects.
    ASSERT_TRUE((*store)->With([](SQLite::Database& db) -> common::Status {
      db.exec(
          "CREATE TRIGGER no_tokens BEFORE INSERT ON agent_token "
          "BEGIN SELECT RAISE(ABORT, 'tokens are frozen'); END");
      return {};
    }));
  }
  // Status 1 stands for a failure while doing the work, and 2 for a command line that could not be
  // parsed. The log field is a part of stderr, not all of it.
  const struct {
    std::string db;
    std::vector<std::string> args;
    int exit_code;
    std::string log;
  } cases[] = {
      {blocked,
       {"-enroll", "db-01"},
       1,
       "level=ERROR msg=\"enroll host\" host=db-01 err=\"tokens are frozen\""},
      {dir_ / "server.yaml/ambervane.db",  // the folder's place is taken by a file
       {"-enroll", "db-01"},
       1,
       "level=ERROR msg=\"open store\" err=\"create database folder " + dir_ / "server.yaml" +
           ": Not a directory\""},
      // Names no dashboard route could reach, or a demo host's.
      {db_path(),
       {"-enroll", ".."},
       1,
       "level=ERROR msg=\"enroll host\" host=.. err=\"a host name needs a letter or a digit\""},
      {db_path(),
       {"-enroll", "demo-mail"},
       1,
       "level=ERROR msg=\"enroll host\" host=demo-mail err=\"this name belongs to one of the "
       "demo hosts — choose another\""},
      {db_path(), {"-enroll"}, 2, "flag needs an argument"},
      {db_path(), {"-enrol", "db-01"}, 2, "flag provided but not defined"},
  };
  for (const auto& c : cases) {
    WriteConfig(c.db);
    std::vector<std::string> args = {"-config", config()};
    // The case's arguments go last, so a bare "-enroll" has nothing after it that could be taken
    // as its value.
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.log << "\n" << r.err;
    // Stdout must stay empty on failure, so a script reading it cannot mistake an error for a
    // token.
    EXPECT_EQ(r.out, "") << c.log;
    EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
  }
}

// Start-up faults an operator meets: each is one clear error line and exit status 1, or is
// repaired, never an empty configuration or a server that cannot write.
TEST_F(EnrollMode, MakesAMissingDatabaseFolder) {
  // Two folder levels are missing here, so creating only the last one would not be enough.
  const std::filesystem::path db = dir_ / "state/ambervane/ambervane.db";
  WriteConfig(db);
  EXPECT_FALSE(Enroll("db-01").empty());
  EXPECT_TRUE(std::filesystem::is_regular_file(db));
  // The folder that holds the database must be open to its owner alone, mode 0700.
  EXPECT_EQ(std::filesystem::status(db.parent_path()).permissions(),
            std::filesystem::perms::owner_all);
}

TEST_F(EnrollMode, RefusesAConfigThatIsAFolder) {
  std::filesystem::create_directory(dir_ / "conf.d");
  auto r = Run({"-config", dir_ / "conf.d", "-enroll", "db-01"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("level=ERROR msg=\"load config\" err=\"read config " +
                       (dir_ / "conf.d") + ": Is a directory\""),
            std::string::npos)
      << r.err;
  // This path is relative, so it is looked up from the test's working directory, not from dir_.
  EXPECT_FALSE(std::filesystem::exists("data/ambervane.db"));  // the default path was not used
}

TEST_F(EnrollMode, RefusesAReadOnlyDatabase) {
  // A read-only file system, as root ignores file modes. Needs the right to mount.
  auto disk = ambervane::testing::Tmpfs::Mount(dir_ / "ro", "1m");
  if (!disk) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::filesystem::path mnt = disk->path();
  WriteConfig(mnt / "ambervane.db");
  // Enrolling while the disk is still writable leaves a complete database behind, so the next run
  // can fail only because of the remount.
  EXPECT_FALSE(Enroll("db-01").empty());
  ASSERT_TRUE(disk->RemountReadOnly());
  auto r = Run({"-config", config(), "-enroll", "db-02"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // The refusal must come from opening the store, before any attempt to enroll db-02. The expected
  // text stops at the mount point, leaving the rest of the path open.
  EXPECT_NE(r.err.find("level=ERROR msg=\"open store\" err=\"database is read-only: " +
                       mnt.string()),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace ambervane::server
