#include "agent/diag/diag.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/diag/fixture_host.h"

namespace ambervane::diag {
namespace {

using testing::FakeRunner;
using testing::FixtureHost;
using testing::TempDir;

std::string Describe(const std::optional<Job>& job) {
  if (!job) return "no job";
  return "{" + job->Kind + ", " + job->Unit + ", " + job->Schedule + ", " + job->LogFile + ", " +
         job->Script + "}";
}

// Sets a file's modification time.
void Touch(const std::string& path, int64_t secs, int64_t nanos) {
  struct timespec times[2] = {{secs, nanos}, {secs, nanos}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(Locate, Table) {
  FixtureHost host;
  FakeRunner fake;
  Diagnoser d = host.Finder(fake.runner());
  const std::string bin = host.path("usr/local/bin/");
  struct Case {
    std::string repo, unit, log;
    std::optional<Job> want;
  } cases[] = {
      {"local:/mnt/restic/host1", "", "",
       Job{"systemd", "backup.service", "", "/var/log/restic-backup.log", bin + "backup.sh"}},
      {"/srv/offsite", "", "", Job{"systemd", "offsite.service", "", "", bin + "offsite.sh"}},
      {"/srv/restic", "", "",
       Job{"cron", bin + "nightly.sh", "0 3 * * *", "/var/log/nightly.log", bin + "nightly.sh"}},
      // Redirected to /dev/null: the log comes from the script.
      {"/srv/weekly", "", "",
       Job{"cron", bin + "weekly.sh", "@daily", "/var/log/weekly-restic.log", bin + "weekly.sh"}},
      // No script: the command is the unit, with its password masked.
      {"/srv/r1", "", "",
       Job{"cron",
           "RESTIC_PASSWORD=*** restic --repo=/srv/r1 --password-file=\"/root/p\" backup /srv > "
           "/dev/null 2>&1",
           "30 2 * * *", "", ""}},
      {"/srv/restic", "", "/tmp/backup.log",
       Job{"cron", bin + "nightly.sh", "0 3 * * *", "/tmp/backup.log", bin + "nightly.sh"}},
      // A configured unit wins over the search; the first unit directory that has it counts.
      {"/srv/restic", "backup", "",
       Job{"systemd", "backup.service", "", "/var/log/restic-backup.log", bin + "backup.sh"}},
      {"", "mirror.service", "/var/log/mirror.log",
       Job{"systemd", "mirror.service", "", "/var/log/mirror.log", "/usr/bin/restic"}},
      {"", "gone.service", "", Job{"systemd", "gone.service", "", "", ""}},
      {"/srv/nowhere", "", "", std::nullopt},
      {"", "", "/var/log/x.log", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Job> got = d.Locate(c.repo, c.unit, c.log);
    EXPECT_EQ(got, c.want) << "Locate(" << c.repo << ", " << c.unit << ", " << c.log
                           << ") = " << Describe(got) << ", want " << Describe(c.want);
  }
  EXPECT_TRUE(fake.calls().empty());
}

TEST(RunsForget, Table) {
  FixtureHost host;
  FakeRunner fake;
  Diagnoser d = host.Finder(fake.runner());
  struct Case {
    std::optional<Job> job;
    std::string want;
  } cases[] = {
      {d.Locate("/srv/offsite", "", ""), "yes"},
      {d.Locate("local:/mnt/restic/host1", "", ""), "no"},  // forget only in a comment
      {d.Locate("/srv/restic", "", ""), "no"},
      {d.Locate("/srv/r1", "", ""), ""},  // no script to read
      {Job{"systemd", "gone.service", "", "", ""}, ""},
      {Job{"systemd", "mirror.service", "", "", ""}, "no"},  // the unit text alone
      {std::nullopt, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(d.RunsForget(c.job), c.want) << Describe(c.job);
}

TEST(DumpPaths, DistinctInFirstSeenOrder) {
  FixtureHost host;
  EXPECT_EQ(DumpPaths(host.path("usr/local/bin/backup.sh")),
            (std::vector<std::string>{"/var/backups/app.sql", "/var/backups/shop.sql.gz",
                                      "/var/backups/users.dump"}));
  EXPECT_TRUE(DumpPaths(host.path("usr/local/bin/nightly.sh")).empty());
  EXPECT_TRUE(DumpPaths("").empty());
}

const char kBackupShow[] =
    "systemctl show backup.service --no-pager -p LoadState -p ActiveState -p SubState -p Result "
    "-p ExecMainStatus -p ExecMainStartTimestamp -p InvocationID -p TriggeredBy";
const char kTimerShow[] =
    "systemctl show backup.timer --no-pager -p ActiveState -p NextElapseUSecRealtime";

TEST(Facts, SystemdJobWithTimer) {
  FixtureHost host;
  TempDir tmp;
  std::string log = tmp.Write("backup.log", "done\n");
  Touch(log, 1715655601, 123);
  FakeRunner fake;
  fake.Answer(kBackupShow,
              "LoadState=loaded\nActiveState=inactive\nSubState=dead\nResult=exit-code\n"
              "ExecMainStatus=3\nExecMainStartTimestamp=@1715655601\nInvocationID=0a1b2c\n"
              "TriggeredBy=backup-extra.path backup.timer\n");
  fake.Answer(kTimerShow, "ActiveState=active\nNextElapseUSecRealtime=n/a\n");
  Diagnoser d = host.Finder(fake.runner());

  protocol::JobFacts got = d.Facts(common::Cancel(), d.Locate("", "backup", log));
  protocol::JobFacts want;
  want.Found = true;
  want.Kind = "systemd";
  want.Unit = "backup.service";
  want.LogFile = log;
  want.Service = {{"LoadState", "loaded"},    {"ActiveState", "inactive"},
                  {"SubState", "dead"},       {"Result", "exit-code"},
                  {"ExecMainStatus", "3"},    {"ExecMainStartTimestamp", "@1715655601"},
                  {"InvocationID", "0a1b2c"}, {"TriggeredBy", "backup-extra.path backup.timer"}};
  want.Timer = "backup.timer";
  want.TimerProps = {{"ActiveState", "active"}, {"NextElapseUSecRealtime", ""}};
  want.LogMark = "0a1b2c|1715655601000000123";
  want.DumpPaths = {"/var/backups/app.sql", "/var/backups/shop.sql.gz", "/var/backups/users.dump"};
  want.RunsForget = "no";
  EXPECT_EQ(got, want);
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{kBackupShow, kTimerShow}));
}

TEST(Facts, SystemctlFailsWithoutOutput) {
  FixtureHost host;
  FakeRunner fake;  // answers nothing: every command fails without output
  Diagnoser d = host.Finder(fake.runner());
  protocol::JobFacts got = d.Facts(common::Cancel(), d.Locate("/srv/offsite", "", ""));
  EXPECT_TRUE(got.Found);
  EXPECT_TRUE(got.Service.empty());
  EXPECT_EQ(got.Timer, "");
  EXPECT_EQ(got.LogMark, "");
  EXPECT_EQ(got.RunsForget, "yes");
  EXPECT_EQ(fake.calls().size(), 1u);
}

TEST(Facts, FailedSystemctlOutputIsStillRead) {
  FixtureHost host;
  FakeRunner fake;
  fake.Answer(kBackupShow, "LoadState=not-found\n", /*ok=*/false);
  Diagnoser d = host.Finder(fake.runner());
  protocol::JobFacts got = d.Facts(common::Cancel(), d.Locate("", "backup", ""));
  EXPECT_EQ(got.Service, (std::map<std::string, std::string>{{"LoadState", "not-found"}}));
}

TEST(Facts, CronJobRunsNoCommand) {
  FixtureHost host;
  TempDir tmp;
  std::string log = tmp.Write("nightly.log", "");
  Touch(log, 1700000000, 0);
  FakeRunner fake;
  Diagnoser d = host.Finder(fake.runner());
  protocol::JobFacts got = d.Facts(common::Cancel(), d.Locate("/srv/restic", "", log));
  EXPECT_TRUE(got.Found);
  EXPECT_EQ(got.Kind, "cron");
  EXPECT_EQ(got.Schedule, "0 3 * * *");
  EXPECT_EQ(got.LogMark, "|1700000000000000000");
  EXPECT_TRUE(got.Service.empty());
  EXPECT_TRUE(fake.calls().empty());
}

TEST(Facts, NoJob) {
  FakeRunner fake;
  FixtureHost host;
  EXPECT_EQ(host.Finder(fake.runner()).Facts(common::Cancel(), std::nullopt), protocol::JobFacts{});
}

TEST(LastRun, JournalAndLogTail) {
  FixtureHost host;
  TempDir tmp;
  // Longer than the 64 KiB read from the end: the first line is cut away.
  std::string big = "first line\n" + std::string(70000, 'x') +
                    "\n\nusing rest:https://backup:s3cret@host/r  \r\n";
  std::string log = tmp.Write("backup.log", big);
  Touch(log, 1715655601, 5);
  FakeRunner fake;
  fake.Answer("systemctl show backup.service --no-pager -p InvocationID", "InvocationID=abc\n");
  fake.Answer("journalctl _SYSTEMD_INVOCATION_ID=abc -o cat --no-pager -n 300",
              "Starting backup\r\n\nFatal: unable to open repository "
              "rest:https://backup:s3cret@host/r\n");
  Diagnoser d = host.Finder(fake.runner());

  protocol::TaskResult r;
  d.LastRun(common::Cancel(), d.Locate("", "backup", log), r);
  EXPECT_EQ(r.Lines,
            (std::vector<std::string>{
                "Starting backup", "Fatal: unable to open repository rest:https://backup:***@host/r"}));
  ASSERT_EQ(r.LogLines.size(), 2u);
  EXPECT_EQ(r.LogLines[1], "using rest:https://backup:***@host/r");
  EXPECT_EQ(r.LogLines[0].find_first_not_of('x'), std::string::npos);
  ASSERT_TRUE(r.LogTime.has_value());
  EXPECT_EQ(r.LogTime->UnixSeconds(), 1715655601);
  EXPECT_EQ(r.LogTime->Nanos(), 5);
}

TEST(LastRun, NothingToReadLeavesResultAlone) {
  FixtureHost host;
  FakeRunner fake;
  fake.Answer("systemctl show backup.service --no-pager -p InvocationID", "InvocationID=\n");
  fake.Answer("systemctl show offsite.service --no-pager -p InvocationID", "InvocationID=abc\n");
  fake.Answer("journalctl _SYSTEMD_INVOCATION_ID=abc -o cat --no-pager -n 300", "partial\n",
              /*ok=*/false);
  Diagnoser d = host.Finder(fake.runner());
  struct Case {
    std::string name;
    std::optional<Job> job;
  } cases[] = {
      {"no job", std::nullopt},
      {"empty invocation, log missing", d.Locate("", "backup", "/no/such/log")},
      {"journalctl failed", d.Locate("/srv/offsite", "", "")},
      {"cron, log missing", d.Locate("/srv/restic", "", "")},
  };
  for (const Case& c : cases) {
    protocol::TaskResult r;
    d.LastRun(common::Cancel(), c.job, r);
    EXPECT_EQ(r, protocol::TaskResult{}) << c.name;
  }
  // The journal is asked only for a known invocation.
  EXPECT_EQ(fake.calls().size(), 3u);
}

TEST(RedactCommand, MasksCredentialValues) {
  struct Case {
    std::string command, want;
  } cases[] = {
      {"RESTIC_PASSWORD=hunter2 restic backup", "RESTIC_PASSWORD=*** restic backup"},
      {"env AWS_SECRET_ACCESS_KEY='a b' B2_ACCOUNT_KEY=\"k\" restic -r /x backup",
       "env AWS_SECRET_ACCESS_KEY=*** B2_ACCOUNT_KEY=*** restic -r /x backup"},
      {"MY_TOKEN= restic", "MY_TOKEN=*** restic"},
      {"RESTIC_REPOSITORY=/srv/r HOME=/root restic backup",
       "RESTIC_REPOSITORY=/srv/r HOME=/root restic backup"},
      {"restic --repo=/srv/r1 backup", "restic --repo=/srv/r1 backup"},
      // User information of every URL.
      {"restic -r rest:https://u:pw@host/r backup", "restic -r rest:https://u:***@host/r backup"},
      {"restic -r 'rest:https://t0k@h/r' copy --from-repo=rest:http://a:b@c:8000/ --verbose",
       "restic -r 'rest:https://***@h/r' copy --from-repo=rest:http://a:***@c:8000/ --verbose"},
      // Options named like secrets, with "=" or a space, quoted or not.
      {"tool --password hunter2 --verbose --token=abc -p /root/p --password-file=/root/p",
       "tool --password *** --verbose --token=*** -p /root/p --password-file=/root/p"},
      {"tool --verbose --api-key \"a b\" --pass= x", "tool --verbose --api-key *** --pass=*** x"},
      {"restic --password-command 'pass show r' backup",
       "restic --password-command *** backup"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactCommand(c.command), c.want) << c.command;
}

TEST(RedactURLs, MasksUserInformation) {
  struct Case {
    std::string text, redacted, bare;
  } cases[] = {
      {"/srv/restic", "/srv/restic", "/srv/restic"},
      {"rest:https://u:pw@host:8000/repo", "rest:https://u:***@host:8000/repo",
       "rest:https://host:8000/repo"},
      {"rest:https://u:p@ss@host/", "rest:https://u:***@host/", "rest:https://host/"},
      {"rest:https://tok@host/a@b", "rest:https://***@host/a@b", "rest:https://host/a@b"},
      {"sftp:user@host:/srv/restic", "sftp:user@host:/srv/restic", "sftp:user@host:/srv/restic"},
      {"a http://x:1@h b https://y:2@i/", "a http://x:***@h b https://y:***@i/",
       "a http://h b https://i/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redactURLs(c.text), c.redacted) << c.text;
    EXPECT_EQ(withoutUserInfo(c.text), c.bare) << c.text;
  }
}

TEST(ExecRunner, KeepsOutputOfFailedRuns) {
  common::Cancel cancel;
  CommandResult ok = execRunner(cancel, "sh", {"-c", "echo hello; echo oops >&2"});
  EXPECT_TRUE(ok.status.has_value());
  EXPECT_EQ(ok.output, "hello\n");

  CommandResult failed = execRunner(cancel, "sh", {"-c", "echo partial; exit 3"});
  EXPECT_FALSE(failed.status.has_value());
  EXPECT_EQ(failed.output, "partial\n");

  CommandResult missing = execRunner(cancel, "ambervane-no-such-program", {});
  EXPECT_FALSE(missing.status.has_value());
  EXPECT_EQ(missing.output, "");
}

}  // namespace
}  // namespace ambervane::diag
