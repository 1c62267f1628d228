// What a repository's restore tests prove: "proven" only once a restore test passed, a failed
// snapshot counted for as long as it stays in the repository, and the live-file comparison.
#pragma once

#include <span>
#include <string>

#include "server/store/settings.h"
#include "server/view/repo_row.h"

namespace ambervane::view {

// The restore tests' own word on a repository, before its other checks are weighed in.
struct Proof {
  std::string Status{};  // kProven, kUnproven, kWarn or kFail
  std::string Detail{};
  std::string Cause{};  // RepoRow::cause: the restore-test kind, or kCauseLive
};

// Judged from the row's snapshot list (each snapshot carries the verdict of its newest restore
// test), its newest restore test (row.Restore), why snapshots failed (row.SnapWhy) and every
// restore test the store read (`checks`):
//  1. a listed snapshot whose newest restore test failed: "fail" when it is the newest
//     snapshot (the latest data cannot be restored), else "warn" — newer snapshots may share
//     its damaged data;
//  2. without a stored list, a failed newest restore test: "fail";
//  3. the newest restore test passed, but the live file differs with its size and time
//     unchanged: "warn";
//  4. the newest restore test could not be made: "warn" when an earlier one passed, else
//     "unproven";
//  5. a restore test passed: "proven";
//  6. none passed: "unproven", saying whether restore tests are off or none has passed yet.
Proof judgeRestores(const RepoRow& row, std::span<const CheckRecord> checks,
                    const store::HostSettings& settings);

}  // namespace ambervane::view
