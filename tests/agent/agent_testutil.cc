/*
 * Builds the fixtures the agent tests run against and tracks the processes those tests leave
 * behind. The first request for the shared repository writes a small data tree and runs restic to
 * initialise a repository and back the tree up; later requests, including those through
 * TestConfig, reuse it. For kill tests, the hanging command writes its PID to a file, WaitForPid
 * reads it there, and ProcessGone polls that PID.
 */
#include "agent_testutil.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/process.h"

namespace ambervane::agent::testing {

namespace fs = std::filesystem;

namespace {

// Throws when the command cannot be run or exits non-zero. The message starts with argv[1], so
// argv needs at least two entries: a failed `restic init` is reported as "init: ...".
void mustRun(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  auto r = common::RunCollect(argv, env, common::Cancel().WithTimeout(std::chrono::minutes(2)));
  if (!r || r->exit_code != 0) {
    throw std::runtime_error(argv[1] + ": " + (r ? r->err : r.error().message()));
  }
}

TestRepo makeRepo() {
  static TempDir dir;  // lives as long as the test program
  TestRepo t;
  t.repo = dir.path() / "repo";
  t.password_file = dir.path() / "password";
  WriteFile(t.password_file, "secret\n");
  fs::permissions(t.password_file, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  fs::path data = dir.path() / "data";
  t.data = data.string();
  WriteFile(data / "small.txt", std::string(2048, 'x'));
  WriteFile(data / "docs" / "a.txt", "hello\n");
  WriteFile(data / "db" / "dump.sql",
            "-- MySQL dump 10.13\nCREATE TABLE t (id int);\nINSERT INTO t VALUES (1);\n"
            "-- Dump completed on 2026-12-01 03:00:00\n");
  WriteFile(data / "db" / "cut.sql", "-- MySQL dump 10.13\nCREATE TABLE t (id int);\n");
  std::vector<std::string> env{"RESTIC_REPOSITORY=" + t.repo.string(),
                               "RESTIC_PASSWORD_FILE=" + t.password_file.string()};
  mustRun({"restic", "init"}, env);
  mustRun({"restic", "backup", "--quiet", data.string()}, env);
  return t;
}

}  // namespace

const TestRepo& SharedRepo() {
  static const TestRepo repo = makeRepo();
  return repo;
}

Config TestConfig(const std::string& server_url) {
  const TestRepo& t = SharedRepo();
  Config cfg;
  cfg.ServerURL = server_url;
  cfg.Token = "tok";
  cfg.HostName = "web1";
  cfg.ReportInterval = std::chrono::hours(1);
  cfg.AutoDiscover = false;
  cfg.Repos.push_back(RepoConfig{
      .Name = "main", .Repo = t.repo.string(), .PasswordFile = t.password_file.string()});
  return cfg;
}

Options TestOptions() {
  Options o;
  o.poll_period = std::chrono::milliseconds(50);
  o.keepalive_floor = std::chrono::milliseconds(200);
  o.progress_period = std::chrono::milliseconds(50);
  o.lower_priority = false;
  o.diagnoser = diag::Diagnoser{
      .Run = [](const common::Cancel&, const std::string&, const std::vector<std::string>&) {
        return diag::CommandResult{"", common::Fail("not here")};
      }};
  return o;
}

std::string HangingPasswordCommand(const fs::path& pid_file) {
  // Once restic is killed the command is orphaned; adopting orphans lets the test reap it.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // $$ is the shell's PID and exec turns that same process into sleep, so the PID in the file is
  // that of the process that hangs.
  return "sh -c 'echo $$ > " + pid_file.string() + "; exec sleep 300'";
}

pid_t WaitForPid(const fs::path& pid_file) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(pid_file);
    pid_t pid = 0;
    // The shell creates the file before echo fills it, so an empty read means not ready yet; 1000
    // tries 10 ms apart wait about 10 seconds.
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

bool ProcessGone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    int status;
    // A killed child stays a zombie, which kill with signal 0 still finds, until it is waited for.
    // For a PID that is not a child, waitpid fails and the kill check alone decides.
    waitpid(pid, &status, WNOHANG);
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace ambervane::agent::testing
