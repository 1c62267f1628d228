#include "agent/diag/discover.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/diag/fixture_host.h"
#include "testutil/paths.h"

namespace ambervane::diag {
namespace {

using testing::FakeRunner;
using testing::FixtureHost;

// Found records print without their secrets' values (compared with EXPECT_TRUE so gtest does
// not dump them either): the fixtures' secrets are made up, but the habit is the point.
std::string Describe(const Found& f) {
  std::string env;
  for (const std::string& e : f.Env) env += (env.empty() ? "" : " ") + e.substr(0, e.find('='));
  return "{" + f.Name + ", " + f.Repo + ", file=" + f.PasswordFile +
         ", command=" + f.PasswordCommand + ", password=" + (f.Password.empty() ? "no" : "yes") +
         ", env=[" + env + "], source=" + f.Source + ", unit=" + f.Unit + "}";
}

std::string Describe(const std::vector<Found>& list) {
  std::string out;
  for (const Found& f : list) out += "\n  " + Describe(f);
  return out;
}

TEST(RepoText, Table) {
  struct Case {
    std::string in, norm, name;
  } cases[] = {
      {"local:/srv/restic/", "local:/srv/restic", "restic"},
      {"/srv/restic//", "/srv/restic", "restic"},
      {" /srv/restic \n", "/srv/restic", "restic \n"},  // only normRepo trims
      {"s3:s3.amazonaws.com/bucket/host1", "s3:s3.amazonaws.com/bucket/host1", "host1"},
      {"sftp:backup@nas:", "sftp:backup@nas:", "sftp:backup@nas:"},
      {"rest:https://host:8000/", "rest:https://host:8000", "8000"},
      {"b2:bucket", "b2:bucket", "bucket"},
      // The user information of a URL never becomes the name.
      {"rest:https://user:s3cret@host/", "rest:https://user:s3cret@host", "host"},
      {"rest:https://user:s3cret@host:8000/r1/", "rest:https://user:s3cret@host:8000/r1", "r1"},
      {"rest:https://u:p@ss@host/", "rest:https://u:p@ss@host", "host"},
      {"rest:https://t0ken@host/", "rest:https://t0ken@host", "host"},
      {"///", "", "repo"},
      {"", "", "repo"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normRepo(c.in), c.norm) << c.in;
    EXPECT_EQ(NormRepo(c.in), c.norm) << c.in;
    EXPECT_EQ(repoName(c.in), c.name) << c.in;
  }
}

TEST(ShellValue, StripCommentThenUnquote) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"secret # rotated", "secret"},
      {"secret\t# rotated", "secret"},
      {"\"se#cret\" # rotated", "se#cret"},
      {"'a # b'", "a # b"},
      {"pass#word", "pass#word"},
      {"# only a comment", ""},
      {"  \"quoted\"  ", "quoted"},
      {"\"mismatched'", "\"mismatched'"},
      {"\"", "\""},
      {"''", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(unquote(stripComment(c.raw)), c.want) << c.raw;
}

TEST(ParseRepos, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> texts;
    std::vector<Found> want;
  } cases[] = {
      {"exported variables",
       {"export RESTIC_REPOSITORY=/srv/restic\nexport RESTIC_PASSWORD_FILE=/root/.restic-pass\n"},
       {{"restic", "/srv/restic", "/root/.restic-pass", "", "", {}, "", ""}}},
      {"unit environment and -p option",
       {"[Service]\nEnvironment=\"RESTIC_REPOSITORY=local:/srv/restic/host1\"\n"
        "ExecStart=/usr/bin/restic backup -p /etc/restic.pass /home\n"},
       {{"host1", "local:/srv/restic/host1", "/etc/restic.pass", "", "", {}, "", ""}}},
      {"variable in -r",
       {"BASE=/mnt/backup\nrestic -r $BASE/repo backup /home\n"},
       {{"repo", "/mnt/backup/repo", "", "", "", {}, "", ""}}},
      {"braced variable across texts",
       {"restic -r \"${BASE}/repo\" backup", "BASE=${TOP}/b\nTOP=/mnt"},
       {{"repo", "/mnt/b/repo", "", "", "", {}, "", ""}}},
      {"command substitution is not used", {"restic -r $(cat /etc/repo) backup /home\n"}, {}},
      {"undefined variable is not used", {"restic -r $NOPE/x backup\n"}, {}},
      {"backquotes are not used", {"RESTIC_REPOSITORY=`cat /etc/repo`\nrestic backup\n"}, {}},
      {"direct cron command",
       {"restic --repo=/srv/r1 --password-file=\"/root/p\" backup /srv"},
       {{"r1", "/srv/r1", "/root/p", "", "", {}, "", ""}}},
      {"password file from the variable wins over -p",
       {"RESTIC_PASSWORD_FILE=/a\nrestic -r /srv/x -p /b backup\n"},
       {{"x", "/srv/x", "/a", "", "", {}, "", ""}}},
      {"first -p wins",
       {"restic -r /srv/x -p /b backup\nrestic -r /srv/x --password-file /c check\n"},
       {{"x", "/srv/x", "/b", "", "", {}, "", ""}}},
      {"password command before password",
       {"RESTIC_PASSWORD=pw\nRESTIC_PASSWORD_COMMAND='pass show restic'\n"
        "RESTIC_REPOSITORY=/srv/x"},
       {{"x", "/srv/x", "", "pass show restic", "", {}, "", ""}}},
      {"plain password with comment",
       {"RESTIC_REPOSITORY=/srv/x\nRESTIC_PASSWORD=s3cret # rotated\n"},
       {{"x", "/srv/x", "", "", "s3cret", {}, "", ""}}},
      {"commented restic line is skipped",
       {"# restic -r /srv/old backup\n  # restic -r /srv/old2 backup\n"},
       {}},
      {"carried environment in first-assignment order",
       {"AWS_ACCESS_KEY_ID=id1\nPATH=/bin\nB2_ACCOUNT_ID=b2\nHOME=/root\nAWS_ACCESS_KEY_ID=id2\n"
        "RESTIC_PASSWORD_FILE=/p\nRESTIC_COMPRESSION=max\nOS_X=$UNSET\n"
        "restic -r /srv/a backup\nrestic -r /srv/a/ check\nrestic -r /srv/b backup\n"},
       {{"a",
         "/srv/a",
         "/p",
         "",
         "",
         {"AWS_ACCESS_KEY_ID=id2", "B2_ACCOUNT_ID=b2", "RESTIC_COMPRESSION=max"},
         "",
         ""},
        {"b",
         "/srv/b",
         "/p",
         "",
         "",
         {"AWS_ACCESS_KEY_ID=id2", "B2_ACCOUNT_ID=b2", "RESTIC_COMPRESSION=max"},
         "",
         ""}}},
      {"restic needs a following blank", {"myrestic -r /srv/x\n/usr/bin/restic\n"}, {}},
      {"nothing", {""}, {}},
  };
  for (const Case& c : cases) {
    std::vector<Found> got = parseRepos(c.texts);
    EXPECT_TRUE(got == c.want) << c.name << ": got" << Describe(got) << "\nwant"
                               << Describe(c.want);
  }
}

TEST(Discover, FixtureHost) {
  FixtureHost host;
  FakeRunner fake;
  std::vector<Found> got = host.Finder(fake.runner()).Discover();
  const std::string bin = host.path("usr/local/bin/");
  std::vector<Found> want = {
      {"host1",
       "local:/mnt/restic/host1",
       "/etc/restic.pass",
       "",
       "",
       {"RESTIC_CACHE_DIR=/var/cache/restic", "B2_ACCOUNT_ID=b2acct",
        "AWS_ACCESS_KEY_ID=AKIAEXAMPLE"},
       bin + "backup.sh",
       "backup.service"},
      {"offsite",
       "/srv/offsite",
       "/root/.offsite-pass",
       "",
       "",
       {},
       bin + "offsite.sh",
       "offsite.service"},
      {"host1",
       "/mnt/restic/host1/",
       "",
       "/usr/bin/pass",
       "",
       {},
       "/usr/bin/restic",
       "mirror.service"},
      {"restic", "/srv/restic", "/root/.restic-pass", "", "", {}, bin + "nightly.sh", ""},
      {"r1", "/srv/r1", "/root/p", "", "", {}, host.path("etc/cron.d/restic-direct"), ""},
      {"weekly", "/srv/weekly", "", "", "", {}, bin + "weekly.sh", ""},
      // main.env names the unit's repository again: found once, through the unit.
      {"backups-cloud",
       "s3:s3.amazonaws.com/backups-cloud",
       "",
       "",
       "s3cr#t pass",
       {"AWS_ACCESS_KEY_ID=AKIACLOUD"},
       host.path("etc/restic/cloud.env"),
       ""},
  };
  EXPECT_TRUE(got == want) << "got" << Describe(got) << "\nwant" << Describe(want);
  EXPECT_TRUE(fake.calls().empty());
}

// The agent's virtual memory now, from /proc/self/status ("VmSize:  12345 kB").
rlim_t virtualMemory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

TEST(Discover, SelfReferencingLineStaysWithinBoundedMemory) {
  FixtureHost host;
  std::ifstream in(ambervane::testing::SourceDir() + "/tests/fixtures/diag/selfref.crontab");
  std::stringstream crontab;
  crontab << in.rdbuf();
  ASSERT_GT(crontab.str().size(), 2000u);
  host.Write("var/spool/cron/crontabs/mallory", crontab.str());
  FakeRunner fake;
  const Diagnoser finder = host.Finder(fake.runner());

  // Discovery runs in a child whose address space may grow by 256 MiB only; unbounded
  // expansion of the line would need gigabytes and end it.
  const rlim_t now = virtualMemory();
  ASSERT_GT(now, 0u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{now + (rlim_t{256} << 20), now + (rlim_t{256} << 20)};
    setrlimit(RLIMIT_AS, &limit);
    std::vector<Found> got = finder.Discover();
    int status = 0;
    bool selfref = false, mallory = false;
    for (const Found& f : got) {
      selfref = selfref || f.Repo.find("$R") != std::string::npos || f.Repo.size() > 1000;
      mallory = mallory || (f.Repo == "/srv/mallory" && f.PasswordFile == "/home/mallory/p");
    }
    if (selfref) status |= 1;
    if (!mallory) status |= 2;
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "discovery died of signal " << WTERMSIG(status);
  // 1: the expanded line became a repository; 2: the crontab's other entry was lost.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ambervane::diag
