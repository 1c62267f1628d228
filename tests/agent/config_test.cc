// agent.yaml decoding, its defaults, and the program's exit statuses on bad configurations.
#include "agent/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "agent_testutil.h"
#include "common/process.h"
#include "server/agents/agent_yaml.h"
#include "testutil/paths.h"

namespace ambervane::agent {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;
using testing::WriteFile;

// The unknown key must not make parsing fail, even though no list is passed to collect it. Both
// password settings are given, and parsing keeps the two side by side without choosing.
TEST(ParseConfig, Fields) {
  auto cfg = ParseConfig(R"(
server_url: https://ambervane.example:47000
server_pin: sha256//abc=
token: t0k
host_name: web1
report_interval: 1h30m
content_checks: false
unknown_key: ignored
repos:
  - name: main
    repo: /srv/restic
    password_file: /etc/restic/pw
    password_command: pass show restic
    restore_test_path: /etc/hostname
    backup_unit: backup
    backup_log: /var/log/backup.log
    env: [AWS_ACCESS_KEY_ID=x, RESTIC_CACHE_DIR=/var/cache/restic]
)");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->ServerURL, "https://ambervane.example:47000");
  EXPECT_EQ(cfg->ServerPin, "sha256//abc=");
  EXPECT_EQ(cfg->Token, "t0k");
  EXPECT_EQ(cfg->HostName, "web1");
  EXPECT_EQ(cfg->ReportInterval, protocol::Duration(std::chrono::minutes(90)));
  // Fatal on a mismatch, because the next line indexes the first repo.
  ASSERT_EQ(cfg->Repos.size(), 1u);
  const RepoConfig& r = cfg->Repos[0];
  EXPECT_EQ(r.Name, "main");
  EXPECT_EQ(r.Repo, "/srv/restic");
  EXPECT_EQ(r.PasswordFile, "/etc/restic/pw");
  EXPECT_EQ(r.PasswordCommand, "pass show restic");
  EXPECT_EQ(r.RestoreTestPath, "/etc/hostname");
  EXPECT_EQ(r.BackupUnit, "backup");
  EXPECT_EQ(r.BackupLog, "/var/log/backup.log");
  // Entries stay whole KEY=value strings, in the order of the file.
  EXPECT_THAT(r.Env,
              ::testing::ElementsAre("AWS_ACCESS_KEY_ID=x", "RESTIC_CACHE_DIR=/var/cache/restic"));
}

// A switch is off only when the file says false: absent, empty and true all read as on. The rows
// that turn one off also check that the other two stay on.
TEST(ParseConfig, TriStateSwitches) {
  struct Case {
    std::string yaml;
    bool job, content, discover;
  };
  const Case cases[] = {
      {"token: x\n", true, true, true},
      {"job_diagnostics: false\n", false, true, true},
      {"content_checks: false\nauto_discover: true\n", true, false, true},
      {"auto_discover: false\njob_diagnostics: true\n", true, true, false},
      {"content_checks:\n", true, true, true},  // an empty value is absent
  };
  for (const Case& c : cases) {
    auto cfg = ParseConfig(c.yaml);
    ASSERT_TRUE(cfg) << c.yaml << cfg.error().message();
    EXPECT_EQ(cfg->jobDiagnostics(), c.job) << c.yaml;
    EXPECT_EQ(cfg->contentChecks(), c.content) << c.yaml;
    EXPECT_EQ(cfg->autoDiscover(), c.discover) << c.yaml;
  }
}

// A misspelt key is reported but is no error: the configuration still comes back, and the messages
// go into the caller's list.
TEST(ParseConfig, UnknownKeysNameTheNearestKnownOne) {
  std::vector<std::string> unknown;
  auto cfg = ParseConfig(R"(
server_url: https://x
tokne: t
repos:
  - name: a
    pasword_file: /etc/pw
  - name: b
    password_file: /etc/pw
    evn: [A=1]
)",
                         &unknown);
  ASSERT_TRUE(cfg) << cfg.error().message();
  // Messages follow the order of the file. The unknown key is given with its path, repos counted
  // from 0, while the suggestion is the bare key name.
  EXPECT_THAT(unknown, ::testing::ElementsAre(
                           "unknown key tokne — did you mean token?",
                           "unknown key repos[0].pasword_file — did you mean password_file?",
                           "unknown key repos[1].evn — did you mean env?"));
  // The misspelt env must not cost the repo its other keys. at() throws if the second repo is
  // missing, where [] would read out of bounds.
  EXPECT_EQ(cfg->Repos.at(1).PasswordFile, "/etc/pw");
}

TEST(ParseConfig, WrongTypes) {
  // The interval 90 is refused because it has no unit, unlike 90s. The last entry is an unclosed
  // list, so it fails as YAML before any type matters.
  const std::string cases[] = {
      "content_checks: maybe\n", "report_interval: 90\n",      "report_interval: soon\n",
      "repos: /srv/restic\n",    "repos:\n  - name: [a, b]\n", "token: {a: b}\n",
      "server_url: [\n",
  };
  for (const std::string& yaml : cases) {
    EXPECT_FALSE(ParseConfig(yaml)) << yaml;
  }
}

// What the server hands out for a new host reads back as the same values, odd ones included.
TEST(ParseConfig, ReadsTheServersAgentYAML) {
  const std::string name = "db \"7\"\\ #x";
  auto cfg = ParseConfig(agents::agentConfigYAML("https://127.0.0.1:47000", "sha256//P+/=", name,
                                                 "0a1b", "/srv/restic repo", "/etc/pw"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->ServerURL, "https://127.0.0.1:47000");
  EXPECT_EQ(cfg->ServerPin, "sha256//P+/=");
  EXPECT_EQ(cfg->Token, "0a1b");
  EXPECT_EQ(cfg->HostName, name);
  // Neither this hour nor the repo name main-backup is passed in above; the test pins both as what
  // a new host ends up with.
  EXPECT_EQ(cfg->ReportInterval, protocol::Duration(std::chrono::hours(1)));
  ASSERT_EQ(cfg->Repos.size(), 1u);
  EXPECT_EQ(cfg->Repos[0].Name, "main-backup");
  EXPECT_EQ(cfg->Repos[0].Repo, "/srv/restic repo");
  EXPECT_EQ(cfg->Repos[0].PasswordFile, "/etc/pw");

  // Without a repository and password file there must be no repos entry at all, rather than one
  // with empty fields.
  auto bare = ParseConfig(agents::agentConfigYAML("https://x", "", "h", "t", "", ""));
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->ServerPin, "");
  EXPECT_TRUE(bare->Repos.empty());
}

// An absent, zero or negative interval becomes one hour. Any positive one here is kept as written,
// even half a second.
TEST(LoadConfig, Defaults) {
  struct Case {
    std::string interval;
    protocol::Duration want;
  };
  const Case cases[] = {
      {"", std::chrono::hours(1)},
      {"report_interval: 0s\n", std::chrono::hours(1)},
      {"report_interval: -5m\n", std::chrono::hours(1)},
      {"report_interval: 500ms\n", std::chrono::milliseconds(500)},
      {"report_interval: 90s\n", std::chrono::seconds(90)},
  };
  TempDir dir;
  for (const Case& c : cases) {
    WriteFile(dir.path() / "agent.yaml", "token: x\n" + c.interval);
    auto cfg = LoadConfig((dir.path() / "agent.yaml").string());
    ASSERT_TRUE(cfg) << c.interval;
    EXPECT_EQ(cfg->ReportInterval, c.want) << c.interval;
    // The name depends on the machine running the test, so only its presence can be checked.
    EXPECT_FALSE(cfg->HostName.empty()) << "the machine's host name fills an empty host_name";
  }
  // A missing file is an error; the defaults do not stand in for it.
  EXPECT_FALSE(LoadConfig((dir.path() / "missing.yaml").string()));
}

// The program itself: exit statuses and the log line of each configuration failure.
TEST(AgentProgram, ExitStatuses) {
  TempDir dir;
  WriteFile(dir.path() / "bad.yaml", "server_url: http://x\ntoken: t\ncontent_checks: maybe\n");
  WriteFile(dir.path() / "notoken.yaml", "server_url: http://x\n");
  // ParseConfig lets an unknown key pass, but -check-config must turn it into exit status 1.
  WriteFile(dir.path() / "typo.yaml", "server_url: http://x\ntoken: t\nauto_discovery: false\n");
  // Used only together with -check-config, so the run ends after the verdict.
  WriteFile(dir.path() / "good.yaml", "server_url: http://x\ntoken: t\n");
  const auto path = [&](const char* name) { return (dir.path() / name).string(); };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected in standard output
    // Matched as a substring, so an empty one accepts any text.
    std::string err;  // expected in standard error
  };
  const std::string cfg = (dir.path() / "bad.yaml").string();
  // Statuses are 0 for version, help and a good check, 2 for an unknown flag and 1 for a bad
  // configuration. -version wins even when the configuration path does not exist. A missing token
  // gives a log line on a normal start but a line beginning with the file's path under
  // -check-config.
  const Case cases[] = {
      {{"-version"}, 0, "106\n", ""},
      {{"--version", "-config", "/nonexistent"}, 0, "106\n", ""},
      {{"-h"}, 0, "", "-config"},
      {{"-nosuchflag"}, 2, "", "-config"},
      {{"-config", cfg}, 1, "", "msg=\"load config\""},
      {{"--config", (dir.path() / "missing.yaml").string()}, 1, "", "msg=\"load config\""},
      {{"-config", (dir.path() / "notoken.yaml").string()},
       1,
       "",
       "msg=\"config missing server_url or token\""},
      {{"-check-config", "-config", path("good.yaml")}, 0, path("good.yaml") + ": ok\n", ""},
      {{"-check-config", "-config", path("typo.yaml")},
       1,
       "",
       path("typo.yaml") + ": unknown key auto_discovery — did you mean auto_discover?\n"},
      {{"-check-config", "-config", path("notoken.yaml")},
       1,
       "",
       path("notoken.yaml") + ": server_url and token must be set\n"},
      {{"-check-config", "-config", cfg}, 1, "", cfg + ": yaml: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{ambervane::testing::BinaryDir() + "/ambervane-agent"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The limit ends an agent that accepts its configuration and keeps running, so such a case
    // fails and does not hang the suite.
    auto r = common::RunCollect(argv, {}, common::Cancel().WithTimeout(std::chrono::seconds(30)));
    ASSERT_TRUE(r) << c.args[0];
    EXPECT_EQ(r->exit_code, c.status) << c.args[0] << " " << r->err;
    // An empty `out` leaves standard output unchecked; otherwise it must match in full, unlike
    // standard error.
    if (!c.out.empty()) {
      EXPECT_EQ(r->out, c.out) << c.args[0];
    }
    EXPECT_THAT(r->err, HasSubstr(c.err)) << c.args[0];
  }
}

}  // namespace
}  // namespace ambervane::agent
