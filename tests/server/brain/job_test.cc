// Job diagnosis: systemd and cron facts, run state, and what the job's log says.
#include "server/brain/job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/time.h"
#include "protocol/records.h"
#include "protocol/records_json.h"
#include "server/brain/state.h"

namespace ambervane::protocol {
// Failures show records as their stored JSON instead of raw bytes. Internal linkage keeps
// these printers private to this file.
static void PrintTo(const JobDiag& r, std::ostream* os) { *os << Serialize(ToJson(r)); }
}  // namespace ambervane::protocol

namespace ambervane::common {
// GoogleTest finds a printer by looking in the namespace of the printed type, which is why this
// one sits in common and not beside the tests.
static void PrintTo(const Time& t, std::ostream* os) { *os << t.RFC3339(); }
}  // namespace ambervane::common

namespace ambervane::brain {
namespace {

using namespace std::chrono_literals;
using protocol::JobDiag;
using protocol::JobFacts;
using protocol::TaskResult;
using Lines = std::vector<std::string>;
using Props = std::map<std::string, std::string>;

constexpr int64_t kStart = 1700000000;  // the service's last start, seconds since 1970
// The same instant in two forms: the number goes into the "@..." properties of a test job, this
// value is what the diagnosis should read from them.
const common::Time kStartTime = common::Time::FromUnix(kStart);

// Brackets make blanks at the ends of a line visible in a failure message. An empty list prints as
// nothing.
std::string joined(const Lines& lines) {
  std::string out;
  for (const auto& l : lines) out += "[" + l + "]";
  return out;
}

}  // namespace

// Has to stand in brain itself: the lookup for printers doesn't search an unnamed namespace inside
// it. That is why the unnamed one is closed above and opened again below.
static void PrintTo(const Unreadable& u, std::ostream* os) {
  *os << "count " << u.Count << ", files " << joined(u.Files)
      << (u.Incomplete ? ", incomplete" : "");
}

namespace {

TEST(UnixProp, OnlyPositiveSecondsAfterAt) {
  // The whole text must be "@" and digits, with a value from 1 to 253402300799. Signs, blanks and
  // trailing letters are refused, not skipped. The last row is the same moment as the first one,
  // 2023-11-14 22:13:20 UTC, but written out as a date, and gives no value.
  const struct {
    std::string v;
    std::optional<common::Time> want;
  } cases[] = {
      {"@1700000000", common::Time::FromUnix(1700000000)},
      {"@1", common::Time::FromUnix(1)},
      {"@0", std::nullopt},
      {"@-5", std::nullopt},
      {"@+5", std::nullopt},
      {"@", std::nullopt},
      {"@12x", std::nullopt},
      {"@ 12", std::nullopt},
      {"@99999999999999999999", std::nullopt},                  // beyond 64 bits
      {"@253402300799", common::Time::FromUnix(253402300799)},  // 9999-12-31T23:59:59Z
      {"@253402300800", std::nullopt},                          // no RFC 3339 text would read back
      {"1700000000", std::nullopt},
      {"n/a", std::nullopt},
      {"", std::nullopt},
      {"Tue 2023-11-14 22:13:20 UTC", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unixProp(c.v), c.want) << "v=\"" << c.v << "\"";
  }
}

// A systemd job whose service last started at kStart, with the given service properties added.
JobFacts systemdJob(Props service, Props timer = {}, std::string timerName = "") {
  // emplace leaves an existing key alone, so these two are defaults a test can replace. The "never
  // started" case below passes its own ExecMainStartTimestamp of "n/a" and keeps it. The map is a
  // copy, so the caller's table isn't changed.
  service.emplace("LoadState", "loaded");
  service.emplace("ExecMainStartTimestamp", "@" + std::to_string(kStart));
  // The mark differs from the "mark-1" that the ReadLog test stores in its state, which lets that
  // test see the new one being taken over.
  return JobFacts{.Found = true,
                  .Kind = "systemd",
                  .Unit = "backup.service",
                  .Schedule = "daily",
                  .LogFile = "/var/log/backup.log",
                  .Service = std::move(service),
                  .Timer = std::move(timerName),
                  .TimerProps = std::move(timer),
                  .LogMark = "mark-2"};
}

// The fields every found job gets, before run state.
JobDiag foundDiag(const JobFacts& j) {
  // The run state, timer and log fields stay at their defaults. A test adds what it expects on
  // top, so a field that is filled by mistake shows up as a difference.
  return JobDiag{
      .Found = true, .Kind = j.Kind, .Unit = j.Unit, .Schedule = j.Schedule, .LogFile = j.LogFile};
}

TEST(JobDiag, RunStateOfSystemdJobs) {
  // Exit code 3 is what restic returns when a backup was made but some source files could not be
  // read. Three cases share these properties and differ in what the log said.
  const Props exit3 = {{"ActiveState", "failed"},
                       {"SubState", "failed"},
                       {"Result", "exit-code"},
                       {"ExecMainStatus", "3"}};
  // The defaults describe a run that started and went well, so a row names just what departs from
  // that.
  struct Case {
    const char* name;
    Props service;
    bool started = true;  // ExecMainStartTimestamp reads as a time
    int64_t skipped = 0;
    bool incomplete = false;
    bool running = false;
    bool failed = false;
    int64_t exitCode = 0;
    std::string result;
  };
  // One sign is enough for a failure: a failed state, a result other than success, or a nonzero
  // exit code. Three things override it: a run in progress, whose result is still the previous
  // run's; a service that has not started; and exit code 3 when the log shows skipped files or an
  // incomplete snapshot. Exit code 1 with skipped files stays a failure. An exit code that isn't a
  // number is read as 0.
  const Case cases[] = {
      {.name = "succeeded",
       .service = {{"ActiveState", "inactive"},
                   {"SubState", "dead"},
                   {"Result", "success"},
                   {"ExecMainStatus", "0"}},
       .result = "success"},
      {.name = "exit 3 with a skipped file",
       .service = exit3,
       .skipped = 1,
       .exitCode = 3,
       .result = "exit-code"},
      {.name = "exit 3, incomplete",
       .service = exit3,
       .incomplete = true,
       .exitCode = 3,
       .result = "exit-code"},
      {.name = "exit 3, nothing skipped",
       .service = exit3,
       .failed = true,
       .exitCode = 3,
       .result = "exit-code"},
      {.name = "exit 1 with skipped files",
       .service = {{"ActiveState", "failed"}, {"Result", "exit-code"}, {"ExecMainStatus", "1"}},
       .skipped = 2,
       .failed = true,
       .exitCode = 1,
       .result = "exit-code"},
      {.name = "activating after a failure",
       .service = {{"ActiveState", "activating"},
                   {"SubState", "start"},
                   {"Result", "exit-code"},
                   {"ExecMainStatus", "1"}},
       .running = true,
       .exitCode = 1,
       .result = "exit-code"},
      {.name = "deactivating", .service = {{"ActiveState", "deactivating"}}, .running = true},
      {.name = "reloading", .service = {{"ActiveState", "reloading"}}, .running = true},
      {.name = "active and running",
       .service = {{"ActiveState", "active"}, {"SubState", "running"}, {"Result", "timeout"}},
       .running = true,
       .result = "timeout"},
      {.name = "active but exited (oneshot done)",
       .service = {{"ActiveState", "active"}, {"SubState", "exited"}, {"Result", "success"}},
       .result = "success"},
      {.name = "failed state alone", .service = {{"ActiveState", "failed"}}, .failed = true},
      {.name = "result alone",
       .service = {{"Result", "signal"}},
       .failed = true,
       .result = "signal"},
      {.name = "exit code alone",
       .service = {{"ExecMainStatus", "2"}},
       .failed = true,
       .exitCode = 2},
      {.name = "unreadable exit code",
       .service = {{"ExecMainStatus", "n/a"}, {"Result", "success"}},
       .result = "success"},
      {.name = "never started",
       .service = {{"ExecMainStartTimestamp", "n/a"},
                   {"ActiveState", "failed"},
                   {"Result", "exit-code"},
                   {"ExecMainStatus", "1"}},
       .started = false,
       .exitCode = 1,
       .result = "exit-code"},
  };
  for (const auto& c : cases) {
    // Every row carries an error line, and "succeeded" is still expected not to fail: lines from
    // the log alone don't turn a run into a failed one.
    RepoState s{.Job = systemdJob(c.service),
                .Errors = {"error: x"},
                .Skipped = c.skipped,
                .SkippedFiles = c.skipped ? Lines{"/a — denied"} : Lines{},
                .Incomplete = c.incomplete};
    JobDiag want = foundDiag(*s.Job);
    // Without a readable start time LastRun stays empty, while the exit code and the result are
    // still passed on.
    if (c.started) want.LastRun = kStartTime;
    want.Running = c.running;
    want.Failed = c.failed;
    want.ExitCode = c.exitCode;
    want.Result = c.result;
    // The log fields come from the stored state unchanged, whatever the run state says.
    want.Errors = s.Errors;
    want.Skipped = s.Skipped;
    want.SkippedFiles = s.SkippedFiles;
    want.Incomplete = s.Incomplete;
    EXPECT_EQ(jobDiag(s), want) << c.name;
  }
}

TEST(JobDiag, Timer) {
  // The timer counts as active on "active" alone, and the next run is read in the same "@seconds"
  // form as the start: 1700086400 is one day after kStart. A timer without properties keeps its
  // name and is reported as inactive.
  const struct {
    const char* name;
    std::string timer;
    Props props;
    bool active;
    std::optional<common::Time> next;
  } cases[] = {
      {"active timer",
       "backup.timer",
       {{"ActiveState", "active"}, {"NextElapseUSecRealtime", "@1700086400"}},
       true,
       common::Time::FromUnix(1700086400)},
      {"inactive timer",
       "backup.timer",
       {{"ActiveState", "inactive"}, {"NextElapseUSecRealtime", "n/a"}},
       false,
       std::nullopt},
      {"timer without properties", "backup.timer", {}, false, std::nullopt},
      {"no timer: its properties are ignored",
       "",
       {{"ActiveState", "active"}, {"NextElapseUSecRealtime", "@1700086400"}},
       false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The service properties are the same in each row, so differences in the result come from the
    // timer.
    const RepoState s{.Job = systemdJob({{"Result", "success"}}, c.props, c.timer)};
    const JobDiag d = jobDiag(s);
    EXPECT_EQ(d.Timer, c.timer) << c.name;
    EXPECT_EQ(d.TimerActive, c.active) << c.name;
    EXPECT_EQ(d.NextRun, c.next) << c.name;
  }
}

TEST(JobDiag, MissingGoneAndCronJobs) {
  const JobFacts cron{.Found = true,
                      .Kind = "cron",
                      .Unit = "/etc/cron.d/backup",
                      .Schedule = "0 3 * * *",
                      .LogFile = "/var/log/backup.log",
                      // A cron job has no run state, whatever properties came along.
                      .Service = {{"ActiveState", "failed"},
                                  {"ExecMainStatus", "1"},
                                  {"ExecMainStartTimestamp", "@1700000000"}},
                      .Timer = "x.timer",
                      .TimerProps = {{"ActiveState", "active"}}};
  // Built from foundDiag, this expects no timer, run time or exit code, although the facts above
  // contain them. What the log said is still expected, since cron jobs have a log too.
  JobDiag cronWant = foundDiag(cron);
  cronWant.Errors = {"fatal: repository does not exist"};
  cronWant.Skipped = 7;
  cronWant.SkippedFiles = {"/a — denied"};
  cronWant.Incomplete = true;

  // There are two kinds of missing job. One that was not found gives an empty record, even without
  // its kind and unit. A unit that systemd reports as "not-found" keeps those two, so that a
  // reader can tell which unit has gone, but loses its schedule, log file and run state.
  const struct {
    const char* name;
    std::optional<JobFacts> job;
    JobDiag want;
  } cases[] = {
      {"no job", std::nullopt, JobDiag{}},
      {"job not found", JobFacts{.Found = false, .Kind = "systemd", .Unit = "x.service"},
       JobDiag{}},
      {"unit gone",
       JobFacts{.Found = true,
                .Kind = "systemd",
                .Unit = "backup.service",
                .Schedule = "daily",
                .LogFile = "/var/log/b.log",
                .Service = {{"LoadState", "not-found"},
                            {"ActiveState", "failed"},
                            {"ExecMainStartTimestamp", "@1700000000"}},
                .Timer = "backup.timer"},
       JobDiag{.Found = false, .Kind = "systemd", .Unit = "backup.service"}},
      {"cron job", cron, cronWant},
  };
  for (const auto& c : cases) {
    // Every row has the same stored log results. The first three expect none of them in the
    // diagnosis, which shows that a missing job isn't reported with errors left over from an
    // earlier one.
    const RepoState s{.Job = c.job,
                      .Errors = {"fatal: repository does not exist"},
                      .Skipped = 7,
                      .SkippedFiles = {"/a — denied"},
                      .Incomplete = true};
    EXPECT_EQ(jobDiag(s), c.want) << c.name;
  }
}

TEST(LastRunLines, AfterTheLastStart) {
  // Everything up to and including the last start line is cut. In the third row that line is
  // "Starting backup of /srv", so "old error" from the run before goes with it and "new 1", "new
  // 2" remain. Both word orders count, "Backup started" and "Starting backup", but "starting"
  // without a job word doesn't. If the start is the last line, the result is empty.
  const struct {
    const char* name;
    Lines lines;
    Lines want;
  } cases[] = {
      {"no start: everything", {"a", "error: b"}, {"a", "error: b"}},
      {"empty", {}, {}},
      {"after the last start",
       {"Backup started", "old error", "Starting backup of /srv", "new 1", "new 2"},
       {"new 1", "new 2"}},
      {"start is the last line", {"x", "backup job starting"}, {}},
      {"ignores case", {"x", "RUN STARTED", "y"}, {"y"}},
      // A bare "start" only counts after the job word; "restart" is not a start.
      {"not starts",
       {"start of backup", "run restarted", "starting", "z"},
       {"start of backup", "run restarted", "starting", "z"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lastRunLines(c.lines), c.want) << c.name << ": " << joined(c.lines);
  }
}

TEST(ErrorLines, DistinctTrimmedLastFive) {
  // 306 bytes long, so it is cut after "ERROR " and 234 of the letters, which makes 240 bytes. The
  // ellipsis is added after the cut and isn't part of the 240.
  const std::string longLine = "ERROR " + std::string(300, 'x');
  // Lines are trimmed before they are compared, so three spellings of "error: x" become one. Of
  // more lines than the limit the latest are kept, still in log order: with seven and a limit of
  // 5, the first two go. The row with the 13 different phrases raises the limit to 20, as 5 would
  // drop most of them. Letter case doesn't matter.
  const struct {
    const char* name;
    Lines lines;
    size_t limit;
    Lines want;
  } cases[] = {
      {"only error lines, trimmed",
       {"  Fatal: unable to open config  ", "all good", "\tpermission denied\t", "files: 10 new"},
       5,
       {"Fatal: unable to open config", "permission denied"}},
      {"same line three times", {"error: x", " error: x", "error: x  ", "ok"}, 5, {"error: x"}},
      {"last five of seven",
       {"error 1", "error 2", "error 3", "error 4", "error 5", "error 6", "error 7"},
       5,
       {"error 3", "error 4", "error 5", "error 6", "error 7"}},
      {"every listed word",
       {"can't reach", "cannot reach", "no such file or directory", "host not found",
        "too many open files", "timed out", "timeout", "connection refused",
        "no space left on device", "Killed", "panic: nil map", "access DENIED", "failure"},
       20,
       {"can't reach", "cannot reach", "no such file or directory", "host not found",
        "too many open files", "timed out", "timeout", "connection refused",
        "no space left on device", "Killed", "panic: nil map", "access DENIED", "failure"}},
      {"long line cut to 240 bytes", {longLine}, 5, {longLine.substr(0, 240) + "…"}},
      {"nothing", {"snapshot 1234 saved", ""}, 5, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorLines(c.lines, c.limit), c.want) << c.name << ": " << joined(c.lines);
  }
}

TEST(SkippedFiles, TextAndJsonErrors) {
  // The path comes from "item" and the reason from the part of the message after the colon, which
  // gives "/srv/f — permission denied", the same entry that the text form of this error produces.
  const std::string jsonOpen =
      R"({"message_type":"error","error":{"message":"open /srv/f: permission denied"},)"
      R"("during":"archival","item":"/srv/f"})";
  // The expected values are the count, the listed files and the incomplete flag, in this order.
  // Paths are counted once, whether they came from text or JSON, and the first reason stays: /a is
  // listed as "denied", not "gone". With more paths than the limit the list keeps the first five,
  // while the count goes on to 6 or 7. The warning about unread source files sets the flag and
  // adds no path.
  const struct {
    const char* name;
    Lines lines;
    Unreadable want;
  } cases[] = {
      {"path with blanks",
       {"error: open /srv/a b.txt: permission denied"},
       {1, {"/srv/a b.txt — permission denied"}, false}},
      {"every operation, trimmed",
       {"  error: lstat /x: no such file or directory  ", "error: read /y: input/output error",
        "error: readdir /d: permission denied", "error: opendir /e: permission denied",
        "error: stat /g: stale file handle", "error: incomplete metadata for /h: listxattr failed"},
       {6,
        {"/x — no such file or directory", "/y — input/output error", "/d — permission denied",
         "/e — permission denied", "/g — stale file handle"},
        false}},
      {"file name that is not UTF-8",
       {"error: open /srv/caf\xe9.txt: permission denied"},
       {1, {"/srv/caf\xe9.txt — permission denied"}, false}},
      {"same path twice counts once",
       {"error: open /a: denied", "error: lstat /a: gone", "error: open /b: denied"},
       {2, {"/a — denied", "/b — denied"}, false}},
      {"relative path or other operation is not a skip",
       {"error: open a.txt: denied", "error: write /a: denied", "Fatal: open /c: denied"},
       {0, {}, false}},
      {"incomplete snapshot",
       {"Warning: at least one source file could not be read"},
       {0, {}, true}},
      {"json error", {jsonOpen}, {1, {"/srv/f — permission denied"}, false}},
      {"json twice counts once", {jsonOpen, jsonOpen}, {1, {"/srv/f — permission denied"}, false}},
      {"json and text for one path",
       {jsonOpen, "error: open /srv/f: permission denied"},
       {1, {"/srv/f — permission denied"}, false}},
      {"json message without colon",
       {R"({"message_type":"error","error":{"message":"  boom  "},"during":"scan","item":"/z"})"},
       {1, {"/z — boom"}, false}},
      {"json during restore is ignored",
       {R"({"message_type":"error","error":{"message":"x: y"},"during":"restore","item":"/r"})"},
       {0, {}, false}},
      {"json without item is ignored",
       {R"({"message_type":"error","error":{"message":"x: y"},"during":"archival"})"},
       {0, {}, false}},
      // A line that looks like JSON is never read as text, even when it does not parse.
      {"broken json", {R"({"message_type":"error" error: open /q: denied)"}, {0, {}, false}},
      {"json with blanks is not restic's json",
       {R"({"message_type": "error", "item": "/w"})"},
       {0, {}, false}},
      {"seven paths: count all, list five",
       {"error: open /1: d", "error: open /2: d", "error: open /3: d", "error: open /4: d",
        "error: open /5: d", "error: open /6: d", "error: open /7: d"},
       {7, {"/1 — d", "/2 — d", "/3 — d", "/4 — d", "/5 — d"}, false}},
  };
  for (const auto& c : cases) {
    // The 5 limits the listed files, not the count.
    EXPECT_EQ(skippedFiles(c.lines, 5), c.want) << c.name << ": " << joined(c.lines);
  }
}

TEST(ReadLog, LogFileCountsOnlyWhenWrittenForTheLastRun) {
  // Two runs in one file. /old belongs to the first and must not appear; /new and the warning come
  // after "Starting backup" and belong to the last.
  const Lines logLines = {"Backup started", "error: open /old: denied", "Starting backup",
                          "error: open /new: permission denied",
                          "Warning: at least one source file could not be read"};
  const struct {
    const char* name;
    // Positive values lie before the service's start and negative ones after it, so -3600s is a
    // file written an hour into the run. The limit is one minute and includes its end: 60 seconds
    // before still counts, 61 doesn't.
    std::optional<std::chrono::seconds> logAge;  // how long before the last start, if any
    Lines wantErrors;
    int64_t wantSkipped;
  } cases[] = {
      {"no log time", std::nullopt, {"fatal: journal error"}, 0},
      {"two minutes before the start", 120s, {"fatal: journal error"}, 0},
      {"61 seconds before", 61s, {"fatal: journal error"}, 0},
      {"exactly a minute before",
       60s,
       {"fatal: journal error", "error: open /new: permission denied"},
       1},
      {"30 seconds before",
       30s,
       {"fatal: journal error", "error: open /new: permission denied"},
       1},
      {"after the start",
       -3600s,
       {"fatal: journal error", "error: open /new: permission denied"},
       1},
  };
  for (const auto& c : cases) {
    // The state starts with leftovers in each log field. They have to be replaced even when the
    // log file is ignored; otherwise "stale" or the 9 skipped files would show up in the checks
    // below.
    RepoState s{.Job = systemdJob(
                    {{"ActiveState", "failed"}, {"Result", "exit-code"}, {"ExecMainStatus", "3"}}),
                .LogMark = "mark-1",
                .Errors = {"stale"},
                .Skipped = 9,
                .SkippedFiles = {"/stale — x"},
                .Incomplete = true};
    // The two sources are treated differently: Lines, the journal in this test, is read in every
    // row, LogLines only when its time fits the last start.
    TaskResult r{.Kind = "job_log", .Lines = {"fatal: journal error"}, .LogLines = logLines};
    // With 120s this is kStart minus 120. Without an age LogTime stays unset, and a file of
    // unknown age is ignored when the start is known.
    if (c.logAge) r.LogTime = kStartTime.Add(-*c.logAge);
    readLog(s, r);
    // The mark moves on even if the file was not used, so the same log isn't asked for again.
    EXPECT_EQ(s.LogMark, "mark-2") << c.name;
    // Errors from the journal come first, then those of the file. The warning about source files
    // isn't an error line; it shows up in Incomplete instead.
    EXPECT_EQ(s.Errors, c.wantErrors) << c.name;
    EXPECT_EQ(s.Skipped, c.wantSkipped) << c.name;
    // The skipped file /new can come from the log file alone, so a count above zero tells that the
    // file was used.
    const bool used = c.wantSkipped > 0;
    EXPECT_EQ(s.SkippedFiles, used ? Lines{"/new — permission denied"} : Lines{}) << c.name;
    EXPECT_EQ(s.Incomplete, used) << c.name;
    // With the file's skipped files the exit code 3 is a partial success, without a failure.
    EXPECT_EQ(jobDiag(s).Failed, !used) << c.name;
  }
}

TEST(ReadLog, WithoutJobOrStartTime) {
  // The start line lies between the two errors: /a is from an earlier run and is dropped, /b
  // remains.
  const Lines logLines = {"error: open /a: denied", "backup run started", "error: open /b: x"};
  // Three ways to have no start time: no job at all, a cron job, and a service that has not run
  // yet. The log is read in each of them, but without a job there is no new mark to take over, so
  // "mark-1" stays.
  const struct {
    const char* name;
    std::optional<JobFacts> job;
    std::string wantMark;
  } cases[] = {
      {"no job keeps the mark", std::nullopt, "mark-1"},
      {"cron job", JobFacts{.Found = true, .Kind = "cron", .LogMark = "cron-7"}, "cron-7"},
      {"systemd job never started",
       JobFacts{.Found = true,
                .Kind = "systemd",
                .Service = {{"ExecMainStartTimestamp", "n/a"}},
                .LogMark = "m"},
       "m"},
  };
  for (const auto& c : cases) {
    RepoState s{.Job = c.job, .LogMark = "mark-1"};
    // The time is 1000 seconds after the start of 1970, far older than kStart. It would be refused
    // if there were a start to compare it with.
    readLog(s,
            TaskResult{
                .Kind = "job_log", .LogLines = logLines, .LogTime = common::Time::FromUnix(1000)});
    EXPECT_EQ(s.LogMark, c.wantMark) << c.name;
    // Without a known start any log time counts; only the last run's lines are read.
    EXPECT_EQ(s.Errors, Lines{"error: open /b: x"}) << c.name;
    // The skipped file is listed even though the journal lines are empty, so it comes from the log
    // file.
    EXPECT_EQ(s.SkippedFiles, Lines{"/b — x"}) << c.name;
  }
}

}  // namespace
}  // namespace ambervane::brain
