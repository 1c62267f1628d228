#include "agent/diag/text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/diag/fixture_host.h"

namespace ambervane::diag {
namespace {

using testing::FixtureHost;
using testing::TempDir;

TEST(ExecStartPath, Table) {
  struct Case {
    std::string unit;
    std::string want;
  } cases[] = {
      {"[Service]\nExecStart=/bin/bash /usr/local/bin/backup.sh\n", "/usr/local/bin/backup.sh"},
      {"ExecStart=-/usr/local/bin/backup.sh --full", "/usr/local/bin/backup.sh"},
      {"ExecStart=+@!:/usr/bin/restic backup", "/usr/bin/restic"},
      {"ExecStart=/bin/sh -c \"restic backup\"", "/bin/sh"},
      {"ExecStart=/usr/bin/zsh", "/usr/bin/zsh"},
      {"  ExecStart=dash /opt/job.sh  \r\n", "/opt/job.sh"},
      {"ExecStart=\nExecStart=-\nExecStart=/usr/bin/second", "/usr/bin/second"},
      {"ExecStartPre=/usr/bin/pre\n", ""},
      {"# ExecStart=/usr/bin/commented\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(execStartPath(c.unit), c.want) << c.unit;
}

TEST(ParseCronLine, Table) {
  struct Case {
    std::string line;
    bool system;
    std::optional<CronEntry> want;
  } cases[] = {
      {"0 3 * * * root /usr/local/bin/backup.sh >> /var/log/backup.log", true,
       CronEntry{"0 3 * * *", "/usr/local/bin/backup.sh >> /var/log/backup.log"}},
      {"0 3 * * * root /usr/local/bin/backup.sh >> /var/log/backup.log", false,
       CronEntry{"0 3 * * *", "root /usr/local/bin/backup.sh >> /var/log/backup.log"}},
      {"@daily /usr/local/bin/backup.sh", false, CronEntry{"@daily", "/usr/local/bin/backup.sh"}},
      {"@daily root /usr/local/bin/backup.sh", true,
       CronEntry{"@daily", "/usr/local/bin/backup.sh"}},
      {"  */5\t1-5 * *   mon  restic   backup ", false,
       CronEntry{"*/5 1-5 * * mon", "restic backup"}},
      {"MAILTO=admin", false, std::nullopt},
      {"PATH=/usr/bin:/bin", true, std::nullopt},
      {"# 0 3 * * * root /usr/local/bin/backup.sh", true, std::nullopt},
      {"   ", false, std::nullopt},
      {"0 3 * * * root", true, std::nullopt},  // no command after the user
      {"0 3 * * *", false, std::nullopt},
      {"@daily", false, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<CronEntry> got = parseCronLine(c.line, c.system);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->schedule, c.want->schedule) << c.line;
    EXPECT_EQ(got->command, c.want->command) << c.line;
  }
}

TEST(SplitLines, DropsEmptyAndTrailingBlanks) {
  EXPECT_EQ(splitLines("a\r\n\n  \r\nb  \nc \r"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(splitLines("  indented\n"), (std::vector<std::string>{"  indented"}));
  EXPECT_TRUE(splitLines("").empty());
}

TEST(FirstPath, Table) {
  FixtureHost host;
  const std::string script = host.path("usr/local/bin/nightly.sh");
  struct Case {
    std::string command;
    std::string want;
  } cases[] = {
      {script + " >> /var/log/nightly.log 2>&1", script},
      {"nice -n 19 ionice -c3 " + script, script},
      {"/bin/sh -c '" + script + "'", script},
      {"\"" + script + "\" --full", script},
      {"/usr/bin/restic backup " + script, ""},  // restic itself: no script
      {"RESTIC_PASSWORD=x restic -r /srv backup " + script, ""},
      {host.path("etc/systemd/system") + " " + script, script},  // a directory is skipped
      {"/no/such/file " + script, script},
      {"echo hello", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(firstPath(c.command), c.want) << c.command;
}

TEST(ReadSmall, OnlyRegularFilesUpToOneMiB) {
  TempDir dir;
  const std::string at_limit(kMaxSmallFile, 'a');
  dir.Write("limit", at_limit);
  dir.Write("over", at_limit + "b");
  dir.Write("empty", "");
  std::filesystem::create_symlink(dir.path() + "/limit", dir.path() + "/link");
  std::filesystem::create_directory(dir.path() + "/subdir");
  ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);  // must not block

  EXPECT_EQ(readSmall(dir.path() + "/limit"), at_limit);
  EXPECT_EQ(readSmall(dir.path() + "/link"), at_limit);
  EXPECT_EQ(readSmall(dir.path() + "/over"), "");
  EXPECT_EQ(readSmall(dir.path() + "/subdir"), "");
  EXPECT_EQ(readSmall(dir.path() + "/fifo"), "");
  EXPECT_EQ(readSmall(dir.path() + "/missing"), "");
  EXPECT_EQ(readSmall(""), "");
  EXPECT_EQ(readSmallFile(dir.path() + "/empty"), std::optional<std::string>(""));
  EXPECT_EQ(readSmallFile(dir.path() + "/missing"), std::nullopt);
}

TEST(Tail, LastBytes) {
  TempDir dir;
  std::string path = dir.Write("log", "0123456789");
  EXPECT_EQ(tail(path, 4), "6789");
  EXPECT_EQ(tail(path, 100), "0123456789");
  EXPECT_EQ(tail(dir.path() + "/missing", 4), "");
  EXPECT_EQ(tail(dir.path(), 4), "");
}

TEST(WithSourced, OneLevelDeep) {
  TempDir dir;
  std::string deep = dir.Write("deep.sh", "DEEP=1\n");
  std::string lib = dir.Write("lib.sh", "source " + deep + "\nLIB=1\n");
  std::string script = dir.Write("main.sh", ". " + lib + "\n  source \"" + dir.path() +
                                                "/missing.sh\"\n# . /etc/commented\necho\n");
  std::vector<std::string> got = withSourced(script);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], "source " + deep + "\nLIB=1\n");  // deep.sh itself is not read
  EXPECT_EQ(got[2], "");                              // the missing file
  EXPECT_TRUE(withSourced(dir.path() + "/none.sh").empty());
  EXPECT_TRUE(withSourced("").empty());
}

}  // namespace
}  // namespace ambervane::diag
