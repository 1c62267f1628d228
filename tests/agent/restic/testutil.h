// Helpers of the restic tests: fixture files, temporary directories, real repositories.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/restic/restic.h"
#include "testutil/temp_dir.h"

namespace ambervane::restic::testing {

// The content of tests/fixtures/restic/<name>.
std::string ReadFixture(const std::string& name);

using ::ambervane::testing::ReadFile;
using ::ambervane::testing::TempDir;
using ::ambervane::testing::WriteFile;

// Runs restic (or any program) to its end and fails the test unless it exits with 0.
std::string MustRun(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// True when no process of the group is left, after reaping the group's orphans, which the
// test process adopts once it called AdoptOrphans.
void AdoptOrphans();
bool GroupGone(pid_t pgid);

// Copies a repository directory, so a test can damage or lock its own copy.
void CopyTree(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace ambervane::restic::testing
