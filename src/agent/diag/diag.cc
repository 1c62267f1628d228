/*
 * Finds the systemd unit or cron line that runs the backup of a repository and reports on that
 * job. Locate works on the text of unit files, crontabs and scripts and yields a Job; Facts,
 * LastRun and RunsForget take that Job and read its files again, the first two also asking systemd
 * through Run. A job that was not found is a valid input to them and gives an empty answer. The
 * methods are const and keep nothing between calls.
 */
#include "agent/diag/diag.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include "agent/diag/patterns.h"
#include "agent/diag/redact.h"
#include "agent/diag/systemd.h"
#include "agent/diag/text.h"

namespace ambervane::diag {
namespace {

// Facts reads InvocationID and TriggeredBy back out of the answer, for the log mark and the timer;
// without them here both would stay empty.
const std::vector<std::string> kServiceProps = {
    "LoadState",    "ActiveState", "SubState", "Result", "ExecMainStatus", "ExecMainStartTimestamp",
    "InvocationID", "TriggeredBy"};
const std::vector<std::string> kTimerProps = {"ActiveState", "NextElapseUSecRealtime"};

// Log files are read from their end only.
constexpr uint64_t kLogTailBytes = 65536;

struct UnitFile {
  std::string path;
  std::string text;
};

// The unit's file in the first unit directory that has a readable one.
std::optional<UnitFile> findUnit(const std::vector<std::string>& dirs, const std::string& name) {
  // A slash in the name could lead to a file outside the unit directory.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  for (const std::string& dir : dirs) {
    std::string path = dir + "/" + name;
    if (std::optional<std::string> text = readSmallFile(path)) return UnitFile{path, *text};
  }
  return std::nullopt;
}

// Names of the *.service entries of a directory that are not directories, in name order.
std::vector<std::string> serviceNames(const std::string& dir) {
  std::vector<std::string> names;
  // With an error code, a directory that is missing or unreadable yields no names instead of an
  // exception.
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Kept apart from `ec`, which ends the loop: an entry whose type can't be determined counts as
    // no directory and is kept.
    std::error_code type_ec;
    if (!name.ends_with(".service") || it->is_directory(type_ec)) continue;
    names.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting makes findSystemdJob settle on the same unit each
  // time.
  std::sort(names.begin(), names.end());
  return names;
}

std::string firstLogPath(std::string_view text) {
  std::vector<std::string_view> m = findFirst(logPathPattern(), text);
  return m.empty() ? std::string() : std::string(m[0]);
}

// A systemd job located from its unit file's text.
Job systemdJob(std::string unit, std::string_view unit_text) {
  Job job{kKindSystemd, std::move(unit), "", "", execStartPath(unit_text)};
  // The unit's text comes first, so a log path named there wins over one in the script. The
  // newline keeps the end of one text and the start of the other from running together into one
  // path.
  job.LogFile = firstLogPath(std::string(unit_text) + "\n" + readSmall(job.Script));
  return job;
}

// Returns the first unit, by directory order and then by name, whose own text or ExecStart script
// contains `repo`. The repository must not be empty, as an empty string is found in every text;
// Locate sees to that.
std::optional<Job> findSystemdJob(const std::vector<std::string>& dirs, std::string_view repo) {
  for (const std::string& dir : dirs) {
    for (const std::string& name : serviceNames(dir)) {
      std::optional<std::string> text = readSmallFile(dir + "/" + name);
      if (!text) continue;
      std::string script = execStartPath(*text);
      if (text->find(repo) != std::string::npos ||
          readSmall(script).find(repo) != std::string::npos) {
        return systemdJob(name, *text);
      }
    }
  }
  return std::nullopt;
}

// Takes the first cron line whose command, or the script it runs, contains `repo`. As with units,
// `repo` must not be empty.
std::optional<Job> findCronJob(const std::vector<CronSource>& sources, std::string_view repo) {
  for (const CronSource& source : sources) {
    for (const std::string& file : globSorted(source.pattern)) {
      std::optional<std::string> text = readSmallFile(file);
      if (!text) continue;
      for (const std::string& line : splitLines(*text)) {
        std::optional<CronEntry> entry = parseCronLine(line, source.system);
        if (!entry) continue;
        std::string script = firstPath(entry->command);
        std::string script_text = readSmall(script);
        if (entry->command.find(repo) == std::string::npos &&
            script_text.find(repo) == std::string::npos) {
          continue;
        }
        // Without a script path the command itself names the job. It is redacted because Facts
        // copies this name into what is reported.
        Job job{kKindCron, script.empty() ? redactCommand(entry->command) : script, entry->schedule,
                "", script};
        std::vector<std::string_view> redirect = findFirst(redirectPattern(), entry->command);
        // Output sent to /dev/null leaves no log to read, so LogFile stays empty and the script's
        // text is searched for a path next.
        if (!redirect.empty() && redirect[1] != "/dev/null") job.LogFile = redirect[1];
        if (job.LogFile.empty()) job.LogFile = firstLogPath(script_text);
        return job;
      }
    }
  }
  return std::nullopt;
}

std::string valueOf(const std::map<std::string, std::string>& props, const std::string& key) {
  auto it = props.find(key);
  return it == props.end() ? std::string() : it->second;
}

}  // namespace

// The flag beside each cron pattern goes to parseCronLine. Crontabs under /etc have a user column
// between schedule and command, which the per-user ones under /var/spool/cron lack.
Diagnoser Diagnoser::New() {
  return Diagnoser{
      .Run = execRunner,
      .UnitDirs = {"/etc/systemd/system", "/usr/local/lib/systemd/system"},
      .CronFiles = {{"/etc/crontab", true},
                    {"/etc/cron.d/*", true},
                    {"/var/spool/cron/crontabs/*", false},
                    {"/var/spool/cron/*", false}},
      .EnvFiles = {"/etc/restic/*.env", "/etc/restic/*.conf", "/etc/default/restic*",
                   "/root/.restic*.env"},
  };
}

// A configured unit takes precedence over any search by repository, and with neither given there
// is no job.
std::optional<Job> Diagnoser::Locate(std::string_view repo, std::string_view backup_unit,
                                     std::string_view backup_log) const {
  std::optional<Job> job;
  if (!backup_unit.empty()) {
    std::string unit(backup_unit);
    // A bare name is taken for a service, as systemctl does: "backup" becomes "backup.service",
    // while "backup.timer" stays.
    if (unit.find('.') == std::string::npos) unit += ".service";
    std::optional<UnitFile> file = findUnit(UnitDirs, unit);
    // Without a readable unit file the job still carries its name, which is enough for Facts and
    // LastRun to query systemd.
    job = file ? systemdJob(unit, file->text) : Job{kKindSystemd, unit, "", "", ""};
  } else if (repo.empty()) {
    return std::nullopt;
  } else {
    job = findSystemdJob(UnitDirs, repo);
    if (!job) job = findCronJob(CronFiles, repo);
  }
  // A configured log replaces the one found in the texts, but does not make a job where none was
  // located.
  if (job && !backup_log.empty()) job->LogFile = std::string(backup_log);
  return job;
}

std::map<std::string, std::string> Diagnoser::show(
    const common::Cancel& cancel, const std::string& unit,
    const std::vector<std::string>& properties) const {
  // A name that starts like an option would be read as one by systemctl.
  if (unit.empty() || unit.starts_with('-')) return {};
  std::vector<std::string> args = {"show", unit, "--no-pager"};
  for (const std::string& p : properties) {
    // Each property gets its own option, as in "-p ActiveState -p Result".
    args.push_back("-p");
    args.push_back(p);
  }
  CommandResult r = Run(cancel, "systemctl", args);
  // Output that did arrive is parsed whatever the status.
  if (!r.status && r.output.empty()) return {};
  return parseShowOutput(r.output);
}

protocol::JobFacts Diagnoser::Facts(const common::Cancel& cancel,
                                    const std::optional<Job>& job) const {
  protocol::JobFacts facts;
  if (!job) return facts;
  facts.Found = true;
  facts.Kind = job->Kind;
  facts.Unit = job->Unit;
  facts.Schedule = job->Schedule;
  facts.LogFile = job->LogFile;
  facts.DumpPaths = DumpPaths(job->Script);
  facts.RunsForget = RunsForget(job);
  if (job->Kind == kKindSystemd) {
    facts.Service = show(cancel, job->Unit, kServiceProps);
    // TriggeredBy can list several units separated by spaces: of "backup.path backup.timer" the
    // second is taken, and of several timers the first.
    for (const std::string& word : fields(valueOf(facts.Service, "TriggeredBy"))) {
      if (!word.ends_with(".timer")) continue;
      facts.Timer = word;
      facts.TimerProps = show(cancel, word, kTimerProps);
      break;
    }
  }
  // The mark changes when a new run starts (a new invocation) or the log is written, so the
  // server can tell a new run from one it has already judged.
  facts.LogMark = valueOf(facts.Service, "InvocationID");
  // A cron job has no invocation, so its mark is "|" and the time alone; a unit without a log file
  // has the bare invocation ID.
  if (std::optional<int64_t> mtime = modTimeNanos(job->LogFile)) {
    facts.LogMark += "|" + std::to_string(*mtime);
  }
  return facts;
}

namespace {

// A job's output may echo its repository URL, password included ("rest:https://u:pw@host/");
// the lines go to the server, so the user information of every URL is masked first.
std::vector<std::string> logLines(std::string_view text) {
  std::vector<std::string> lines = splitLines(text);
  for (std::string& line : lines) line = redactURLs(line);
  return lines;
}

}  // namespace

void Diagnoser::LastRun(const common::Cancel& cancel, const std::optional<Job>& job,
                        protocol::TaskResult& result) const {
  if (!job) return;
  if (job->Kind == kKindSystemd) {
    // The ID limits the journal query to one run, so lines of earlier runs don't mix in. If the
    // unit has none, the journal is skipped and the log file is still tried.
    std::string id = valueOf(show(cancel, job->Unit, {"InvocationID"}), "InvocationID");
    if (!id.empty()) {
      // "-o cat" prints the messages without time stamps and host names, and "-n 300" keeps the
      // last 300 lines.
      CommandResult r =
          Run(cancel, "journalctl",
              {"_SYSTEMD_INVOCATION_ID=" + id, "-o", "cat", "--no-pager", "-n", "300"});
      if (r.status) result.Lines = logLines(r.output);
    }
  }
  struct stat st {};
  // Journal lines collected above stay in the result when there is no log file.
  if (job->LogFile.empty() || ::stat(job->LogFile.c_str(), &st) != 0) return;
  std::tm local{};
  time_t secs = st.st_mtim.tv_sec;
  // The local zone's distance from UTC in seconds at the moment of the last write, such as 3600
  // for UTC+1, or 0 if the conversion fails.
  int32_t offset = localtime_r(&secs, &local) != nullptr ? local.tm_gmtoff : 0;
  result.LogTime =
      common::Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec), offset);
  result.LogLines = logLines(tail(job->LogFile, kLogTailBytes));
}

// Has three answers: "yes", "no", and an empty string when there is no job or no text to search,
// so that not knowing is kept apart from "no".
std::string Diagnoser::RunsForget(const std::optional<Job>& job) const {
  if (!job) return "";
  std::vector<std::string> texts;
  if (job->Kind == kKindSystemd) {
    // The unit's own text is searched too, since its ExecStart lines can call restic without a
    // script.
    if (std::optional<UnitFile> file = findUnit(UnitDirs, job->Unit)) {
      texts.push_back(std::move(file->text));
    }
  }
  for (std::string& text : withSourced(job->Script)) texts.push_back(std::move(text));
  if (texts.empty()) return "";
  for (const std::string& text : texts) {
    if (RE2::PartialMatch(text, forgetPattern())) return "yes";
  }
  return "no";
}

std::vector<std::string> DumpPaths(const std::string& script) {
  std::vector<std::string> paths;
  for (const std::string& text : withSourced(script)) {
    for (const auto& m : findAll(dumpPathPattern(), text)) {
      std::string path(m[0]);
      // A path that occurs several times is listed once, at the place of its first occurrence.
      if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
        paths.push_back(std::move(path));
      }
    }
  }
  return paths;
}

}  // namespace ambervane::diag
