/*
 * Lists a repository's problems as short phrases, in the order the conditions are tested, so
 * moving a line changes what the reader sees first.
 */
#include "server/view/attention.h"

#include <fmt/format.h>

#include "server/view/format.h"

namespace ambervane::view {

std::vector<std::string> repoProblems(std::string_view archiveStatus, const RepoRow& row) {
  std::vector<std::string> out;
  // The phrase is built before the condition is looked at, so it must be valid to build even when
  // it is not used.
  const auto add = [&](bool when, std::string phrase) {
    if (when) out.push_back(std::move(phrase));
  };
  add(!row.MassWhy.empty(), "many backups deleted at once");
  add(archiveStatus == kNoAccess, "can't open the repository");
  add(archiveStatus == kCorrupted, "restore test failed");
  add(!row.Missing.empty(), "required file missing");
  add(!row.StuckWhy.empty(), "backup job hanging");
  // A stopped timer explains the missing runs better than "failing", so it replaces that phrase. A
  // job without a timer is never called stopped.
  const bool timerStopped =
      row.Job && row.Job->Found && !row.Job->Timer.empty() && !row.Job->TimerActive;
  if (timerStopped) {
    out.push_back("backup timer stopped");
  } else {
    // A hanging job is already listed above and is not reported a second time as failing.
    add(row.JobBad && row.StuckWhy.empty(), "backup job failing");
  }
  add(row.Stale, fmt::format("no new backup for {}d", row.StaleDays));
  add(row.DumpBad, "database dump incomplete");
  add(row.Shrunk, "backup much smaller than usual");
  add(!row.SkipWhy.empty(), "files skipped");
  add(!row.FillWhy.empty(), "disk fills up soon");
  add(!row.RetentionWhy.empty(), "old backups never removed");
  add(!row.FrozenWhy.empty(), "contents not changing");
  add(!row.PwWhy.empty(), "password file readable by all");
  add(row.OneKey, "only one password");
  add(archiveStatus == kUnverified, "not verified yet");
  return out;
}

}  // namespace ambervane::view
