/*
 * Puts the agent's report on a host's backup job into words. parseJob reads the stored JSON, and
 * the resulting optional feeds the rest: jobProblem states what is wrong, jobRanButNoSnapshot
 * covers runs that brought no backup, jobLine sums the job up in one line, and jobNote makes a
 * note with that line in its title. jobProblem and jobNote test the states in the same order,
 * running, then timer stopped, then failed, so that sentence and note agree. No state is kept
 * between calls.
 */
#include "server/view/job.h"

#include <fmt/format.h>

#include <vector>

#include "server/view/json_column.h"
#include "server/view/restic_errors.h"
#include "server/view/time_text.h"

namespace ambervane::view {
namespace {

using namespace std::chrono_literals;
using protocol::JobDiag;

// A run less than this long after the newest backup is taken to be the run that made it.
constexpr std::chrono::nanoseconds kRanWithoutSnapshot = 1h;

bool isCron(const JobDiag& j) { return j.Kind == protocol::kJobCron; }
// A job without a timer, such as one started by cron, does not count as stopped.
bool timerStopped(const JobDiag& j) { return !j.Timer.empty() && !j.TimerActive; }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Code 12 gives "exit code 12 — usually restic: wrong password"; a code without a hint, such as 1,
// gives just "exit code 1".
std::string exitCodeWithHint(int64_t code) {
  std::string text = fmt::format("exit code {}", code);
  if (std::string hint = exitHint(code); !hint.empty()) text += " — " + hint;
  return text;
}

// jobNote calls this once timerStopped holds, so the timer name is not empty and can go into the
// commands below.
Note timerNote(const JobDiag& j, const std::string& line) {
  return Note{
      .Level = "bad",
      .Icon = "✗",
      .Text = "Backup timer stopped — backups aren't starting",
      .Title = explain(
          "The systemd timer " + j.Timer + " that starts the backup job " + j.Unit +
              " is stopped or disabled.\n" + line,
          "Nothing starts the backup any more: no new backups are made, and nothing "
          "fails loudly.",
          {"Start it again and make it survive reboots: `systemctl enable --now " + j.Timer + "`.",
           "Check it is scheduled: `systemctl list-timers " + j.Timer + "`."})};
}

// Prefers an explained error over the exit code, and the exit code over no reason at all. With no
// explained errors, code 137 gives "Last backup failed · exit code 137 — killed (often out of
// memory)".
Note failedNote(const JobDiag& j, const std::string& line) {
  const std::vector<ErrExplain> explained = ExplainErrors(j.Errors);
  // Just the front entry can be the main cause. When it is minor, or there is none, the pointer
  // stays null and the wording falls back to the exit code.
  const ErrExplain* main =
      !explained.empty() && !explained.front().Minor ? &explained.front() : nullptr;
  const std::string hint = exitHint(j.ExitCode);

  std::string text = "Last backup failed";
  if (main != nullptr) {
    text += " — " + main->Short;
  } else if (j.ExitCode != 0) {
    text += " · " + exitCodeWithHint(j.ExitCode);
  }

  std::string what = main != nullptr ? upperFirst(main->Cause) + "."
                                     : "The backup job " + j.Unit + " failed on its last run.";
  what += "\n" + line;
  for (const ErrExplain& e : explained) {
    if (e.Minor) what += "\n\nAlso (not the cause): " + e.Cause + ".";
  }

  std::vector<std::string> steps;
  // Minor errors contribute their fixes too, although the text above says they are not the cause.
  for (const ErrExplain& e : explained) steps.push_back(e.Fix);
  steps.push_back(isCron(j) ? "See the job's own output (the cron command or its log file)."
                            : "See the whole run: `journalctl -u " + j.Unit + " -n 200`.");
  // With explained errors the steps already say what to do, so the guess from the exit code is
  // added when there are none.
  if (explained.empty() && !hint.empty()) {
    steps.push_back(fmt::format("Exit code {}: {}.", j.ExitCode, hint));
  }
  steps.push_back(isCron(j)
                      ? "After fixing it, run the job once by hand to confirm: `" + j.Unit + "`."
                      : "After fixing it, run the job once by hand to confirm: "
                        "`systemctl start " +
                            j.Unit + "`.");

  std::string title = explain(
      what,
      "A failing job makes no new backups; the dashboard turns yellow now, before the backups go "
      "stale.",
      steps);
  if (!j.Errors.empty()) title += "\n\nLast errors\n• " + join(j.Errors, "\n• ");
  const CardFixLine card = CardFix(j.Errors);
  return Note{.Level = "bad",
              .Icon = "✗",
              .Text = std::move(text),
              .Title = std::move(title),
              .Fix = card.Fix,
              .Raw = card.Raw};
}

}  // namespace

std::optional<JobDiag> parseJob(std::string_view json) { return parseColumn<JobDiag>(json); }

// A job that is absent, not found or running is no problem here. A run in progress hides even an
// earlier failure, since its outcome is still open.
std::pair<bool, std::string> jobProblem(const std::optional<JobDiag>& job) {
  if (!job || !job->Found || job->Running) return {false, ""};
  const JobDiag& j = *job;
  // Tested before the failure: with the timer stopped, repairing the last error alone would not
  // bring new backups.
  if (timerStopped(j)) {
    return {true, fmt::format("the timer {} that starts the backup job {} is stopped — backups "
                              "are not being started",
                              j.Timer, j.Unit)};
  }
  if (!j.Failed) return {false, ""};
  std::vector<std::string> details;
  if (j.LastRun) details.push_back(longTime(*j.LastRun));
  // The result word is used when there is no exit code to show, and "success" is dropped because
  // it would contradict the sentence.
  if (j.ExitCode != 0) {
    details.push_back(exitCodeWithHint(j.ExitCode));
  } else if (!j.Result.empty() && j.Result != "success") {
    details.push_back(j.Result);
  }
  std::string text = "the backup job " + j.Unit + " failed on its last run";
  if (!details.empty()) text += " (" + join(details, ", ") + ")";
  if (std::string main = mainError(j.Errors); !main.empty()) text += ": " + main;
  return {true, text};
}

std::string jobRanButNoSnapshot(const std::optional<JobDiag>& job, const common::Time& lastBackup) {
  if (!job || !job->Found || job->Failed || job->Running || !job->LastRun || lastBackup.IsZero()) {
    return "";
  }
  // With the newest backup at 02:00, a last run at 02:40 gives nothing and one at 03:00 gives the
  // message. A run older than the backup has a negative difference and gives nothing either.
  if (job->LastRun->Sub(lastBackup) < kRanWithoutSnapshot) return "";
  return fmt::format(
      "the backup job {} last ran without errors ({}) but no new snapshot arrived — check that "
      "it writes to this repository",
      job->Unit, longTime(*job->LastRun));
}

std::string jobLine(const std::optional<JobDiag>& job) {
  if (!job) return "";
  const JobDiag& j = *job;
  if (!j.Found) {
    if (j.Unit.empty()) {
      return "Backup job: not found — set backup_unit in agent.yaml so the agent can explain "
             "stopped backups";
    }
    return "Backup job: " + j.Unit + " — not found on the host (check backup_unit in agent.yaml)";
  }
  std::string line = "Backup job: " + j.Unit;
  // A cron job without a schedule falls through to the timer test, and with no timer either the
  // line has no brackets.
  if (isCron(j) && !j.Schedule.empty()) {
    line += " (cron " + j.Schedule + ")";
  } else if (!j.Timer.empty()) {
    line += " (timer " + j.Timer + (j.TimerActive ? "" : ", stopped") + ")";
  }
  // While the job runs, the previous run is left out, so its result cannot be mistaken for that of
  // the current one.
  if (j.Running) {
    line += " · running now";
  } else if (j.LastRun) {
    line += " · last run " + longTime(*j.LastRun);
    if (!j.Failed) {
      line += " — OK";
    } else if (j.ExitCode != 0) {
      line += fmt::format(" — failed, exit code {}", j.ExitCode);
    } else {
      line += " — failed";
    }
  }
  // A stopped timer will not start the next run, so a time reported for it is not shown.
  if (j.NextRun && !timerStopped(j)) line += " · next run " + longTime(*j.NextRun);
  return line;
}

// The hints say "usually" because programs choose their own exit codes and the job may run several
// of them.
std::string exitHint(int64_t code) {
  switch (code) {
    case 10:
      return "usually restic: the repository was not found";
    case 11:
      return "usually restic: the repository is locked by another process";
    case 12:
      return "usually restic: wrong password";
    case 23:
      return "usually rsync: some files could not be copied";
    case 24:
      return "usually rsync: some files vanished while copying";
    // From here to 143 the code is 128 plus the signal number, as shells report it: 130 is SIGINT
    // (2), 137 is SIGKILL (9) and 143 is SIGTERM (15).
    case 130:
      return "interrupted";
    case 137:
      return "killed (often out of memory)";
    case 143:
      return "terminated";
    case 255:
      return "usually ssh: the connection failed";
    default:
      return "";
  }
}

// The flag says whether there is a note, and is false just when there is no job report. The first
// matching state decides.
std::pair<Note, bool> jobNote(const std::optional<JobDiag>& job) {
  if (!job) return {Note{}, false};
  const JobDiag& j = *job;
  const std::string line = jobLine(job);
  if (!j.Found)
    return {Note{.Level = "info", .Icon = "?", .Text = "Backup job not detected", .Title = line},
            true};
  if (j.Running)
    return {Note{.Level = "info", .Icon = "⟳", .Text = "Backup running now", .Title = line}, true};
  if (timerStopped(j)) return {timerNote(j, line), true};
  if (j.Failed) return {failedNote(j, line), true};
  // Reached when the job is neither running, stopped nor failed, so the coming run is shown ahead
  // of the last good one.
  if (j.NextRun) {
    return {Note{.Level = "info",
                 .Icon = "⏱",
                 .Text = "Next backup · " + shortTime(*j.NextRun),
                 .Title = line},
            true};
  }
  if (j.LastRun) {
    return {Note{.Level = "ok",
                 .Icon = "✓",
                 .Text = "Last backup OK · " + shortTime(*j.LastRun),
                 .Title = line},
            true};
  }
  return {Note{.Level = "info", .Icon = "⚙", .Text = "Backup job found", .Title = line}, true};
}

}  // namespace ambervane::view
