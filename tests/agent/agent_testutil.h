// Helpers of the agent tests: temporary directories, a real restic repository, an agent.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "common/log.h"
#include "testutil/temp_dir.h"

namespace ambervane::agent::testing {

using ::ambervane::testing::TempDir;
using ::ambervane::testing::WriteFile;

// A restic repository made once per test program, with one snapshot of a small tree:
//   /data/small.txt (2 KiB), /data/docs/a.txt, /data/db/dump.sql (a complete mysqldump),
//   /data/db/cut.sql (a mysqldump without its end line).
struct TestRepo {
  std::filesystem::path repo;
  std::filesystem::path password_file;
  std::string data;  // the backed-up directory's path as stored in the snapshot
};
const TestRepo& SharedRepo();

// A configuration with one repository "main" on the shared repository, no discovery.
Config TestConfig(const std::string& server_url);

// Options with short periods and a job finder that finds nothing.
Options TestOptions();

// A password command that records its PID in `pid_file` and then hangs: restic waits on it
// until the agent kills restic's process group.
std::string HangingPasswordCommand(const std::filesystem::path& pid_file);

// Reads the PID the hanging command wrote, waiting for it; 0 when none came.
pid_t WaitForPid(const std::filesystem::path& pid_file);
// True once the process is gone (reaping it if it became this process's child).
bool ProcessGone(pid_t pid);

}  // namespace ambervane::agent::testing
