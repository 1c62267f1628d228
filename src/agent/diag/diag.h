// The backup-job finder: which systemd unit or cron entry writes a repository, the facts the
// server judges it by, the log lines of its last run, and the repositories its files name.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/diag/redact.h"
#include "agent/diag/runner.h"
#include "common/cancel.h"
#include "protocol/records.h"

namespace ambervane::diag {

inline constexpr char kKindSystemd[] = "systemd";
inline constexpr char kKindCron[] = "cron";

// A located backup job.
struct Job {
  std::string Kind;      // kKindSystemd or kKindCron
  std::string Unit;      // unit name (backup.service); for cron the script, else the command
  std::string Schedule;  // cron only: the time fields joined by single spaces
  std::string LogFile;   // its log file, or empty
  std::string Script;    // the program or script it runs, or empty
  bool operator==(const Job&) const = default;
};

// A cron file pattern (shell-style glob). In system files (/etc/crontab, /etc/cron.d/*) each
// entry names a user between the schedule and the command.
struct CronSource {
  std::string pattern;
  bool system = false;
};

// A repository found in the host's job files. Password, PasswordCommand and Env may hold
// secrets: they go into restic's environment only, never into logs, facts or reports.
struct Found {
  std::string Name;          // short name derived from the location
  std::string Repo;          // the location
  std::string PasswordFile;  // at most one of these three is set
  std::string PasswordCommand;
  std::string Password;
  std::vector<std::string> Env;  // NAME=value entries for restic
  std::string Source;            // the file it was found in
  std::string Unit;              // the unit file's name, for repositories found through one
  bool operator==(const Found&) const = default;
};

// Stateless after construction; the agent's main thread uses it. Reads of files never fail:
// unreadable, non-regular or oversized files count as absent.
struct Diagnoser {
  // The agent's finder: systemctl and journalctl run through execRunner, and the host's
  // unit directories, cron files and environment files.
  static Diagnoser New();

  // Returns the job that writes the repository at `repo`, or none. A configured
  // `backup_unit` names the job directly; a configured `backup_log` replaces its log file.
  std::optional<Job> Locate(std::string_view repo, std::string_view backup_unit,
                            std::string_view backup_log) const;

  // The facts reported for the job; for no job only Found = false.
  protocol::JobFacts Facts(const common::Cancel& cancel, const std::optional<Job>& job) const;

  // Fills Lines (the journal of the unit's latest run), LogLines and LogTime (the end of its
  // log file) of `result`; does nothing for no job.
  void LastRun(const common::Cancel& cancel, const std::optional<Job>& job,
               protocol::TaskResult& result) const;

  // "yes" when the job's unit or script runs restic forget or prune, "no" when not, "" when
  // nothing could be read.
  std::string RunsForget(const std::optional<Job>& job) const;

  // The repositories named in the host's units, cron entries, scripts and environment
  // files, in discovery order, one per normalised location (the first source wins).
  std::vector<Found> Discover() const;

  // `systemctl show` of the unit's properties; times rewritten as "@" + epoch seconds.
  // Empty when systemctl failed without output.
  std::map<std::string, std::string> show(const common::Cancel& cancel, const std::string& unit,
                                          const std::vector<std::string>& properties) const;

  CommandRunner Run;
  std::vector<std::string> UnitDirs;
  std::vector<CronSource> CronFiles;
  std::vector<std::string> EnvFiles;  // glob patterns of environment files read by Discover
};

// The distinct database dump paths named in the script and the files it sources, in the
// order first seen.
std::vector<std::string> DumpPaths(const std::string& script);

}  // namespace ambervane::diag
