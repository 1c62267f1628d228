/*
 * Runs programs, reads fixtures, copies directories and waits for process groups to end on behalf
 * of tests; a program that fails marks the calling test as failed.
 */
#include "agent/restic/testutil.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/process.h"
#include "testutil/paths.h"

namespace ambervane::restic::testing {
namespace fs = std::filesystem;

std::string ReadFixture(const std::string& name) {
  return ReadFile(fs::path(ambervane::testing::SourceDir()) / "tests" / "fixtures" / "restic" /
                  name);
}

std::string MustRun(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  auto r = common::RunCollect(argv, env, common::Cancel().WithTimeout(std::chrono::minutes(2)));
  if (!r) {
    // ADD_FAILURE lets the test go on, so the caller gets an empty string here.
    ADD_FAILURE() << argv[0] << " " << argv[1] << ": " << r.error().message();
    return "";
  }
  EXPECT_EQ(r->exit_code, 0) << argv[0] << " " << argv[1] << ": " << r->err;
  return r->out;
}

void AdoptOrphans() { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

bool GroupGone(pid_t pgid) {
  for (int i = 0; i < 500; ++i) {
    int status;
    // An exited but unreaped process still counts for kill, so the group is reaped before each
    // probe; 500 probes 10 ms apart give it about five seconds.
    while (waitpid(-pgid, &status, WNOHANG) > 0) {
    }
    if (kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void CopyTree(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive);
}

}  // namespace ambervane::restic::testing
