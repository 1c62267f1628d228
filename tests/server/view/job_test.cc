// The backup job: its problem, its one-line description and its note.
#include "server/view/job.h"

#include <gtest/gtest.h>

#include "server/view/rows.h"

namespace ambervane::view {
namespace {

using namespace std::chrono_literals;
using protocol::JobDiag;
using testing::At;
using testing::Found;

// An error line the job code recognises: with it present, the problem text and the note state the
// cause in plain words, even though exit code 1 has no hint of its own.
const std::string kWrongPassword = "Fatal: wrong password or no key found";
// Recognised too, but as a side effect and not as a cause: a note lists it under "Also (not the
// cause)" and still gives the exit code as what went wrong.
const std::string kNoHome =
    "unable to open cache: unable to locate cache directory: neither $XDG_CACHE_HOME nor $HOME "
    "are defined";

// The healthy baseline that most cases start from and then change in one or two fields. At takes
// day, hour and minute, so At(5, 2, 15) prints as 2026-03-05 02:15.
JobDiag systemdJob() {
  return JobDiag{.Found = true,
                 .Kind = "systemd",
                 .Unit = "backup.service",
                 .Timer = "backup.timer",
                 .TimerActive = true,
                 .LastRun = At(5, 2, 15),
                 .NextRun = At(6, 2, 15)};
}

// The timer stays active and both run times stay set, so failure is the only difference from the
// baseline. Code 0 stands for "no exit code known": the texts then leave the code out.
JobDiag failed(int64_t code, std::vector<std::string> errors = {}) {
  JobDiag j = systemdJob();
  j.Failed = true;
  j.ExitCode = code;
  j.Errors = std::move(errors);
  return j;
}

// Pins the order of precedence in jobProblem: a stopped timer comes before a failure, and a job
// that is running, not found or undiagnosed reports nothing even when Failed is set. A want of
// nullopt means no problem may be reported.
TEST(Job, Problem) {
  JobDiag stopped = systemdJob();
  stopped.TimerActive = false;
  stopped.Failed = true;
  // With exit code 0 the Result word takes the place of "exit code N" inside the parentheses.
  JobDiag resultOnly = failed(0);
  resultOnly.Result = "timeout";
  // Without a last run time the parentheses hold only the exit code, with no leading comma or
  // blank date.
  JobDiag noTime = failed(1);
  noTime.LastRun.reset();
  // The previous failure is still recorded here, but a run in progress may be about to replace it,
  // so no problem is expected.
  JobDiag running = failed(1);
  running.Running = true;
  struct Case {
    std::string name;
    std::optional<JobDiag> job;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"timer stopped wins over a failure", stopped,
       "the timer backup.timer that starts the backup job backup.service is stopped — backups "
       "are not being started"},
      {"exit code with hint", failed(12),
       "the backup job backup.service failed on its last run (2026-03-05 02:15, exit code 12 — "
       "usually restic: wrong password)"},
      {"exit code without hint and a known error", failed(1, {kWrongPassword}),
       "the backup job backup.service failed on its last run (2026-03-05 02:15, exit code 1): "
       "restic could not open the repository: the password is wrong"},
      {"result word", resultOnly,
       "the backup job backup.service failed on its last run (2026-03-05 02:15, timeout)"},
      {"no details", noTime, "the backup job backup.service failed on its last run (exit code 1)"},
      {"fine", systemdJob(), std::nullopt},
      {"running", running, std::nullopt},
      {"not found", JobDiag{.Unit = "backup.service", .Failed = true}, std::nullopt},
      {"no diagnosis", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Found(jobProblem(c.job)), c.want);
  }
}

// The message needs a run that ended without error and a newest backup at least one hour older
// than it. The last run is 02:15: a backup at 01:16 is 59 minutes older and stays silent, one at
// 01:15 is exactly 60 minutes older and is reported.
TEST(Job, RanButNoSnapshot) {
  JobDiag j = systemdJob();                             // last run 2026-03-05 02:15
  EXPECT_EQ(jobRanButNoSnapshot(j, At(5, 1, 16)), "");  // 59 minutes after the last backup
  EXPECT_EQ(jobRanButNoSnapshot(j, At(5, 1, 15)),
            "the backup job backup.service last ran without errors (2026-03-05 02:15) but no new "
            "snapshot arrived — check that it writes to this repository");
  EXPECT_EQ(jobRanButNoSnapshot(j, common::Time()), "");  // no backup at all
  // The newest backup is four days older than the run here, far past the one-hour limit, so the
  // silence can only come from the failure.
  EXPECT_EQ(jobRanButNoSnapshot(failed(1), At(1)), "");
  // The same job produced the message above, so Running alone must be what silences it.
  j.Running = true;
  EXPECT_EQ(jobRanButNoSnapshot(j, At(1)), "");
  EXPECT_EQ(jobRanButNoSnapshot(std::nullopt, At(1)), "");
}

// jobLine joins its parts with " · " and drops a part whose data is missing. The whole string is
// compared, so a stray separator or an empty pair of parentheses would fail the case.
TEST(Job, Line) {
  // A cron job shows its schedule where a systemd job shows its timer. NextRun is not set, so the
  // line ends after the last run.
  JobDiag cron{.Found = true,
               .Kind = "cron",
               .Unit = "/usr/local/bin/backup.sh",
               .Schedule = "15 2 * * *",
               .LastRun = At(5, 2, 15)};
  // NextRun is still set in this copy. The line must hide it all the same, because a stopped timer
  // will not start that run.
  JobDiag stopped = systemdJob();
  stopped.TimerActive = false;
  JobDiag running = systemdJob();
  running.Running = true;
  // Found but with neither kind, timer nor times: only the unit name is left to print.
  JobDiag plain{.Found = true, .Unit = "backup.service"};
  struct Case {
    std::string name;
    std::optional<JobDiag> job;
    std::string want;
  };
  const Case cases[] = {
      {"timer, ok", systemdJob(),
       "Backup job: backup.service (timer backup.timer) · last run 2026-03-05 02:15 — OK · next "
       "run 2026-03-06 02:15"},
      {"stopped timer hides the next run", stopped,
       "Backup job: backup.service (timer backup.timer, stopped) · last run 2026-03-05 02:15 — "
       "OK"},
      {"failed with a code", failed(12),
       "Backup job: backup.service (timer backup.timer) · last run 2026-03-05 02:15 — failed, "
       "exit code 12 · next run 2026-03-06 02:15"},
      {"failed without a code", failed(0),
       "Backup job: backup.service (timer backup.timer) · last run 2026-03-05 02:15 — failed · "
       "next run 2026-03-06 02:15"},
      {"running", running,
       "Backup job: backup.service (timer backup.timer) · running now · next run 2026-03-06 "
       "02:15"},
      {"cron", cron,
       "Backup job: /usr/local/bin/backup.sh (cron 15 2 * * *) · last run 2026-03-05 02:15 — OK"},
      {"nothing known", plain, "Backup job: backup.service"},
      {"not found, named", JobDiag{.Unit = "backup.service"},
       "Backup job: backup.service — not found on the host (check backup_unit in agent.yaml)"},
      {"not found", JobDiag{},
       "Backup job: not found — set backup_unit in agent.yaml so the agent can explain stopped "
       "backups"},
      {"no diagnosis", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jobLine(c.job), c.want);
  }
  // Times print in the zone they were recorded in.
  JobDiag local = plain;
  // The offset is in seconds, so 01:15 moved by 3600 prints as 02:15 while the instant stays the
  // same.
  local.LastRun = At(5, 1, 15).In(3600);
  EXPECT_EQ(jobLine(local), "Backup job: backup.service · last run 2026-03-05 02:15 — OK");
}

// An empty hint is how exitHint says it knows nothing about a code. Callers then drop the part
// after the dash, as in "exit code 1" against "exit code 12 — usually restic: wrong password".
TEST(Job, ExitHints) {
  EXPECT_EQ(exitHint(10), "usually restic: the repository was not found");
  EXPECT_EQ(exitHint(137), "killed (often out of memory)");
  EXPECT_EQ(exitHint(255), "usually ssh: the connection failed");
  EXPECT_EQ(exitHint(1), "");
  EXPECT_EQ(exitHint(0), "");
}

// With no recognised line, the exit code and its hint carry the explanation, and the unknown line
// is passed on untouched in both the title and Raw.
TEST(Job, NoteOfAFailureWithoutARecognisedLine) {
  const auto [note, present] = jobNote(failed(12, {"something odd happened"}));
  ASSERT_TRUE(present);
  EXPECT_EQ(note.Level + note.Icon, "bad✗");
  EXPECT_EQ(note.Text, "Last backup failed · exit code 12 — usually restic: wrong password");
  // The full title is compared once here to fix the order of its sections and their blank lines;
  // the other note tests look only for the pieces that differ.
  EXPECT_EQ(note.Title,
            "What happened\nThe backup job backup.service failed on its last run.\n"
            "Backup job: backup.service (timer backup.timer) · last run 2026-03-05 02:15 — failed, "
            "exit code 12 · next run 2026-03-06 02:15\n\n"
            "Why it matters\nA failing job makes no new backups; the dashboard turns yellow now, "
            "before the backups go stale.\n\n"
            "What to do\n• See the whole run: `journalctl -u backup.service -n 200`."
            "\n• Exit code 12: usually restic: wrong password."
            "\n• After fixing it, run the job once by hand to confirm: `systemctl start "
            "backup.service`."
            "\n\nLast errors\n• something odd happened");
  // Fix is filled only when a recognised error names a cause, so a hint from the exit code alone
  // leaves it empty.
  EXPECT_EQ(note.Fix, "");
  EXPECT_EQ(note.Raw, "something odd happened");
}

// A recognised cause replaces the exit code in the short text and brings its own advice and Fix.
TEST(Job, NoteOfAWrongPassword) {
  const auto [note, present] = jobNote(failed(1, {kWrongPassword}));
  ASSERT_TRUE(present);
  EXPECT_EQ(note.Text, "Last backup failed — wrong repository password");
  EXPECT_TRUE(note.Title.starts_with(
      "What happened\nRestic could not open the repository: the password is wrong.\nBackup job:"))
      << note.Title;
  EXPECT_NE(note.Title.find("What to do\n• Check the password the job uses"), std::string::npos);
  // The search is case-sensitive: the job line inside the title still says "exit code 1" in lower
  // case, and only the capitalised advice bullet must be absent.
  EXPECT_EQ(note.Title.find("Exit code"), std::string::npos);
  EXPECT_EQ(note.Fix, "check the password the backup job uses");
  // The only error line has been explained, so nothing is left over to show raw.
  EXPECT_EQ(note.Raw, "");
}

// Turns the systemd baseline into a cron job, which also changes the advice: the job's own output
// replaces journalctl, and the command to run by hand is the script itself and not systemctl
// start.
TEST(Job, NoteOfAFailureWithOnlyTheCacheLine) {
  JobDiag cron = failed(1, {kNoHome});
  cron.Kind = "cron";
  cron.Unit = "/usr/local/bin/backup.sh";
  cron.Timer.clear();
  const auto [note, present] = jobNote(cron);
  ASSERT_TRUE(present);
  EXPECT_EQ(note.Text, "Last backup failed · exit code 1");
  EXPECT_NE(note.Title.find("\n\nAlso (not the cause): restic ran without its cache because the "
                            "job has no HOME set — backups are slower, but this is not why it "
                            "failed.\n\nWhy it matters"),
            std::string::npos)
      << note.Title;
  EXPECT_NE(note.Title.find("\n• Add `Environment=HOME=/root` to the systemd unit"),
            std::string::npos);
  EXPECT_NE(note.Title.find("\n• See the job's own output (the cron command or its log file)."),
            std::string::npos);
  EXPECT_NE(note.Title.find("\n• After fixing it, run the job once by hand to confirm: "
                            "`/usr/local/bin/backup.sh`."),
            std::string::npos);
  EXPECT_EQ(note.Fix, "");
  // With no unexplained line to show, Raw falls back to the plain-words version of the cache line
  // and not to restic's original text.
  EXPECT_EQ(note.Raw,
            "restic ran without its cache because the job has no HOME set — backups "
            "are slower, but this is not why it failed");

  // With an unexplained line beside it, that line is the raw one.
  cron.Errors = {kNoHome, "exit status 1"};
  // The cache line comes first in the list and is still passed over, so the choice depends on
  // whether a line is explained and not on its position.
  EXPECT_EQ(jobNote(cron).first.Raw, "exit status 1");
}

// Covers the notes outside a plain failure. A job with both times shows the next run, and the last
// run is used only once NextRun is gone. A job that was not found still gets a note; only a
// missing diagnosis gives none.
TEST(Job, NotesOfOtherStates) {
  JobDiag stopped = failed(1);
  stopped.TimerActive = false;
  JobDiag running = systemdJob();
  running.Running = true;
  JobDiag lastOnly = systemdJob();
  lastOnly.NextRun.reset();
  struct Case {
    std::string name;
    JobDiag job;
    std::string summary;
  };
  const Case cases[] = {
      {"stopped timer wins over a failure", stopped,
       "bad ✗ Backup timer stopped — backups aren't starting"},
      {"running", running, "info ⟳ Backup running now"},
      {"not found", JobDiag{.Unit = "backup.service"}, "info ? Backup job not detected"},
      {"next run known", systemdJob(), "info ⏱ Next backup · Mar 6, 02:15"},
      {"last run only", lastOnly, "ok ✓ Last backup OK · Mar 5, 02:15"},
      {"nothing known", JobDiag{.Found = true, .Unit = "backup.service"},
       "info ⚙ Backup job found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [note, present] = jobNote(c.job);
    ASSERT_TRUE(present);
    // Level, icon and text are joined so that one comparison checks all three and a failure prints
    // them together.
    EXPECT_EQ(note.Level + " " + note.Icon + " " + note.Text, c.summary);
  }
  EXPECT_TRUE(jobNote(stopped).first.Title.starts_with(
      "What happened\nThe systemd timer backup.timer that starts the backup job backup.service is "
      "stopped or disabled.\nBackup job: backup.service (timer backup.timer, stopped)"));
  EXPECT_NE(jobNote(stopped).first.Title.find("`systemctl enable --now backup.timer`"),
            std::string::npos);
  // A running job needs no explanation or advice, so its title is the job line alone, without the
  // "What happened" sections.
  EXPECT_EQ(jobNote(running).first.Title, jobLine(running));
  EXPECT_FALSE(jobNote(std::nullopt).second);
}

// The column holds JSON with snake_case keys. Empty text and cut-off JSON both come back as no
// diagnosis, which the functions above accept as nullopt.
TEST(Job, ParseColumn) {
  const std::optional<JobDiag> j =
      parseJob(R"({"found":true,"unit":"backup.service","failed":true,"exit_code":12})");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->Unit, "backup.service");
  EXPECT_EQ(j->ExitCode, 12);
  EXPECT_FALSE(parseJob("").has_value());
  EXPECT_FALSE(parseJob("{").has_value());
}

}  // namespace
}  // namespace ambervane::view
