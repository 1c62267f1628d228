// Repository facts, the restic environment of each repository, and the discovery merge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "agent/agent.h"
#include "agent_testutil.h"

namespace ambervane::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(NewRepoState, EnvironmentOrder) {
  repoState r = newRepoState({.Name = "a",
                              .Repo = "/srv/a",
                              .PasswordFile = "/etc/pw",
                              .PasswordCommand = "pass show a",
                              .Env = {"RESTIC_REPOSITORY=/other", "AWS_ACCESS_KEY_ID=k"},
                              .Password = "plain"});
  EXPECT_THAT(r.cli.Env,
              ElementsAre("RESTIC_REPOSITORY=/srv/a", "RESTIC_PASSWORD_FILE=/etc/pw",
                          "RESTIC_PASSWORD_COMMAND=pass show a", "RESTIC_REPOSITORY=/other",
                          "AWS_ACCESS_KEY_ID=k", "RESTIC_PASSWORD=plain"));
  EXPECT_EQ(r.cli.Bin, "restic");
}

TEST(RedactLocation, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/restic", "/srv/restic"},
      {"rest:https://u:pw@host:8000/repo", "rest:https://u:***@host:8000/repo"},
      // A user name alone is often an access token.
      {"rest:https://u@host/", "rest:https://***@host/"},
      {"rest:https://u:p@ss@host/", "rest:https://u:***@host/"},
      {"s3:https://s3.example.com/bucket", "s3:https://s3.example.com/bucket"},
      {"sftp:user@host:/srv/restic", "sftp:user@host:/srv/restic"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactLocation(in), want) << in;
}

TEST(DiskFree, Locations) {
  struct Case {
    std::string location;
    bool positive;
  };
  const Case cases[] = {
      {"/tmp", true},
      {"local:/tmp", true},
      {".", true},
      {"sftp:backup@host:/srv/restic", false},
      {"s3:s3.amazonaws.com/bucket", false},
      {"rest:https://host/", false},
      {"/nonexistent/path/for/sure", false},
  };
  for (const Case& c : cases) EXPECT_EQ(diskFree(c.location) > 0, c.positive) << c.location;
}

TEST(PasswordFileMode, Cases) {
  testing::TempDir dir;
  fs::path pw = dir.path() / "pw";
  testing::WriteFile(pw, "x");
  fs::permissions(pw, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  fs::path open = dir.path() / "open";
  testing::WriteFile(open, "x");
  fs::permissions(open, fs::perms(0644), fs::perm_options::replace);
  struct Case {
    RepoConfig cfg;
    std::string file, mode;
  };
  const Case cases[] = {
      {{.PasswordFile = pw.string()}, pw.string(), "0600"},
      {{.PasswordFile = open.string()}, open.string(), "0644"},
      {{.PasswordFile = "/nonexistent/pw"}, "/nonexistent/pw", ""},
      {{.Env = {"RESTIC_PASSWORD_FILE=" + pw.string()}}, pw.string(), "0600"},
      {{.PasswordCommand = "pass show x"}, "", ""},
  };
  for (const Case& c : cases) {
    auto [file, mode] = passwordFileMode(newRepoState(c.cfg));
    EXPECT_EQ(file, c.file) << c.file;
    EXPECT_EQ(mode, c.mode) << c.file;
  }
}

TEST(Facts, HangingListingTimesOut) {
  testing::TempDir dir;
  Config cfg = testing::TestConfig("http://127.0.0.1:1");
  cfg.JobDiagnostics = false;
  cfg.Repos[0].PasswordFile.clear();
  cfg.Repos[0].PasswordCommand = testing::HangingPasswordCommand(dir.path() / "pid");
  cfg.Repos.push_back({.Name = "remote", .Repo = "sftp:nobody@127.0.0.1:/nonexistent"});
  Options o = testing::TestOptions();
  o.snapshots_timeout = std::chrono::seconds(1);
  std::ostringstream logText;
  common::Logger log(logText);
  auto a = Agent::New(log, cfg, o);
  protocol::HostFacts hf = a->facts(common::Cancel());
  ASSERT_EQ(hf.Repos.size(), 2u);
  const protocol::RepoFacts& f = hf.Repos[0];
  EXPECT_TRUE(f.TimedOut);
  EXPECT_EQ(f.TimeoutSec, 1);
  EXPECT_FALSE(f.SnapshotsErr.empty());
  EXPECT_TRUE(f.Snapshots.empty());
  EXPECT_GT(f.FreeBytes, 0);
  EXPECT_FALSE(f.Job);
  EXPECT_TRUE(testing::ProcessGone(testing::WaitForPid(dir.path() / "pid")));
  EXPECT_EQ(hf.Repos[1].FreeBytes, 0);
  EXPECT_FALSE(hf.Repos[1].Job);
}

// A cache reached by two candidate names is measured once, under the first one.
TEST(ScanCaches, SymlinkMeasuredOnce) {
  testing::TempDir dir;
  fs::path real = dir.path() / "xdg" / "restic";
  testing::WriteFile(real / "data" / "00" / "blob", std::string(3000, 'b'));
  testing::WriteFile(real / "index" / "x", std::string(1000, 'i'));
  fs::create_directory_symlink(real, dir.path() / "link");
  const char* oldCache = std::getenv("RESTIC_CACHE_DIR");
  const char* oldXdg = std::getenv("XDG_CACHE_HOME");
  const std::string keepCache = oldCache ? oldCache : "";
  const std::string keepXdg = oldXdg ? oldXdg : "";
  setenv("RESTIC_CACHE_DIR", (dir.path() / "link").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir.path() / "xdg").c_str(), 1);
  Config cfg;
  cfg.AutoDiscover = false;
  cfg.Repos.push_back(
      {.Name = "a", .Repo = "/srv/a", .Env = {"RESTIC_CACHE_DIR=" + real.string()}});
  std::ostringstream logText;
  common::Logger log(logText);
  auto a = Agent::New(log, cfg, testing::TestOptions());
  std::vector<protocol::CacheDir> caches = a->scanCaches(common::Cancel());
  oldCache ? setenv("RESTIC_CACHE_DIR", keepCache.c_str(), 1) : unsetenv("RESTIC_CACHE_DIR");
  oldXdg ? setenv("XDG_CACHE_HOME", keepXdg.c_str(), 1) : unsetenv("XDG_CACHE_HOME");

  std::vector<protocol::CacheDir> ours;
  for (const auto& c : caches) {
    if (c.Path.starts_with(dir.path().string())) ours.push_back(c);
  }
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(ours[0].Path, (dir.path() / "link").string());
  EXPECT_EQ(ours[0].Bytes, 4000);
  EXPECT_GT(ours[0].TotalBytes, 0);
  EXPECT_GE(ours[0].TotalBytes, ours[0].FreeBytes);
  for (size_t i = 1; i < caches.size(); ++i) EXPECT_GE(caches[i - 1].Bytes, caches[i].Bytes);
}

// Discovery through environment files in a temporary directory.
class DiscoverTest : public ::testing::Test {
 protected:
  std::unique_ptr<Agent> agentWith(std::vector<RepoConfig> repos, bool discover = true) {
    Config cfg;
    cfg.ServerURL = "http://127.0.0.1:1";
    cfg.Token = "t";
    cfg.AutoDiscover = discover;
    cfg.Repos = std::move(repos);
    Options o = testing::TestOptions();
    o.diagnoser->EnvFiles = {(dir_.path() / "*.env").string()};
    return Agent::New(log_, cfg, o);
  }
  void env(const std::string& name, const std::string& text) {
    testing::WriteFile(dir_.path() / name, text);
  }
  std::vector<std::string> names(const Agent& a) {
    std::vector<std::string> out;
    for (const auto& r : a.repos()) out.push_back(r.cfg.Name);
    return out;
  }
  testing::TempDir dir_;
  std::ostringstream logText_;
  common::Logger log_{logText_};
};

TEST_F(DiscoverTest, MergeRules) {
  env("1.env", "RESTIC_REPOSITORY=/a/backup\nRESTIC_PASSWORD=plain-secret\n");
  env("2.env", "RESTIC_REPOSITORY=/b/backup\nRESTIC_PASSWORD_FILE=/etc/pw\n");
  env("3.env", "RESTIC_REPOSITORY=/srv/repo/\nRESTIC_PASSWORD_FILE=/etc/pw\n");
  env("4.env", "RESTIC_REPOSITORY=/c/nopass\n");
  auto a = agentWith({{.Name = "backup", .Repo = "/srv/repo"}});
  EXPECT_THAT(names(*a), ElementsAre("backup", "backup-2", "backup-3"));
  const repoState& d = a->repos()[1];
  EXPECT_EQ(d.cfg.Discovered, (dir_.path() / "1.env").string());
  EXPECT_THAT(d.cli.Env, ::testing::Contains("RESTIC_PASSWORD=plain-secret"));
  const std::string log = logText_.str();
  EXPECT_THAT(log, HasSubstr("msg=\"discovered restic repository\""));
  EXPECT_THAT(log, HasSubstr("found a restic repository but not its password"));
  EXPECT_THAT(log, HasSubstr("/c/nopass"));
  EXPECT_THAT(log, Not(HasSubstr("plain-secret")));

  // Credentials inside a discovered location stay out of the log.
  env("5.env", "RESTIC_REPOSITORY=rest:https://ops:url-secret@backup.example:8000/db\n"
               "RESTIC_PASSWORD_FILE=/etc/pw\n");
  a->discover();
  EXPECT_THAT(logText_.str(), HasSubstr("rest:https://ops:***@backup.example:8000/db"));
  EXPECT_THAT(logText_.str(), Not(HasSubstr("url-secret")));

  // A further pass adds nothing new and warns again about the repository without password.
  a->discover();
  EXPECT_EQ(a->repos().size(), 4u);
}

TEST_F(DiscoverTest, Off) {
  env("1.env", "RESTIC_REPOSITORY=/a/backup\nRESTIC_PASSWORD=x\n");
  env("4.env", "RESTIC_REPOSITORY=/c/nopass\n");
  auto a = agentWith({}, false);
  EXPECT_TRUE(a->repos().empty());
  EXPECT_THAT(logText_.str(), Not(HasSubstr("not its password")));
  EXPECT_THAT(logText_.str(), HasSubstr("no restic repositories configured or found"));
}

}  // namespace
}  // namespace ambervane::agent
