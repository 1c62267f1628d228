// The records shared by agent and server: wire records of the agent API and the JSON columns.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "protocol/duration.h"
#include "protocol/list.h"

namespace ambervane::protocol {

// How fields map to JSON (encoders in protocol/records_json.h):
//   std::string, int64_t, bool        omit-marked keys are left out when "", 0, false
//   common::Time                      always written (the zero time as 0001-01-01T00:00:00Z)
//   std::optional<common::Time>       absent: left out, or null for LastBackupAt
//   std::vector<T>, std::map<…>       always omit-marked: left out when empty
//   List<T>                           never left out: null when never filled, [] when filled
//                                     with nothing (see protocol/list.h)
//   std::optional<Record>             omit-marked records: left out when absent
// Readers take null, [] and a missing key alike, ignore unknown keys and leave missing fields
// at their zero value. Kinds and statuses stay plain text so unknown values pass through.
// Every member has an initialiser, so designated initialisers may leave any of them out.

// CheckKind: kind of a CheckResult.
inline constexpr std::string_view kCheckMetadata = "metadata";
inline constexpr std::string_view kCheckLock = "lock";
inline constexpr std::string_view kCheckIntegrity = "integrity";
inline constexpr std::string_view kCheckIntegritySubset = "integrity_subset";
inline constexpr std::string_view kCheckIntegrityFull = "integrity_full";
inline constexpr std::string_view kCheckRestoreTest = "restore_test";
// Stored by the server only (never on the wire): one row per report that carried the dump
// checks of a repository's newest backup, so the verification report can count them.
inline constexpr std::string_view kCheckDump = "dump";

// Status: outcome of a check, a dump check or a snapshot verdict.
inline constexpr std::string_view kStatusOk = "ok";
inline constexpr std::string_view kStatusWarn = "warn";
inline constexpr std::string_view kStatusFail = "fail";

// TaskKind: what the agent is asked to do. Kinds an agent does not know come back skipped.
inline constexpr std::string_view kTaskHostScan = "host_scan";
inline constexpr std::string_view kTaskKeys = "keys";
inline constexpr std::string_view kTaskLock = "lock";
inline constexpr std::string_view kTaskStats = "stats";
inline constexpr std::string_view kTaskSnapshotSize = "snapshot_size";
inline constexpr std::string_view kTaskContentSize = "content_size";
inline constexpr std::string_view kTaskCheck = "check";
inline constexpr std::string_view kTaskRestore = "restore";
inline constexpr std::string_view kTaskExists = "exists";
inline constexpr std::string_view kTaskLs = "ls";
inline constexpr std::string_view kTaskFind = "find";
inline constexpr std::string_view kTaskDump = "dump";
inline constexpr std::string_view kTaskJobLog = "job_log";
inline constexpr std::array<std::string_view, 13> kTaskKinds = {
    kTaskHostScan,    kTaskKeys,  kTaskLock,    kTaskStats,  kTaskSnapshotSize,
    kTaskContentSize, kTaskCheck, kTaskRestore, kTaskExists, kTaskLs,
    kTaskFind,        kTaskDump,  kTaskJobLog};

// ReportResponse.Progress: how the agent reports the progress of a batch.
inline constexpr std::string_view kProgressVerify = "verify";
inline constexpr std::string_view kProgressLive = "live";
inline constexpr std::string_view kProgressScheduled = "scheduled";

// DumpFact.State (other values may appear).
inline constexpr std::string_view kDumpComplete = "complete";
inline constexpr std::string_view kDumpIncomplete = "incomplete";
inline constexpr std::string_view kDumpDamaged = "damaged";
inline constexpr std::string_view kDumpEmpty = "empty";

// Live: a restored sample compared with the file at its path on the host. Empty (and left out
// of the JSON) when no comparison was tried, as with agents of an earlier release.
inline constexpr std::string_view kLiveIdentical = "identical";  // same bytes
// Same size and modification time as the snapshot's record, different bytes.
inline constexpr std::string_view kLiveDiffers = "differs";
// Not compared: the file changed since the backup, is gone, is over the size limit, or could
// not be read.
inline constexpr std::string_view kLiveChanged = "changed";
inline constexpr std::string_view kLiveMissing = "missing";
inline constexpr std::string_view kLiveTooLarge = "too_large";
inline constexpr std::string_view kLiveUnreadable = "unreadable";

// JobFacts.Kind / JobDiag.Kind.
inline constexpr std::string_view kJobSystemd = "systemd";
inline constexpr std::string_view kJobCron = "cron";

// RepoReport.Type.
inline constexpr std::string_view kRepoTypeRestic = "restic";

// ---- Wire records, agent to server ----

struct SnapshotFact {
  std::string ID{};  // restic's short snapshot id
  common::Time Time{};
  List<std::string> Paths{};
  bool HasSummary = false;  // restic gave a backup summary
  int64_t Files = 0;
  int64_t Bytes = 0;
  bool operator==(const SnapshotFact&) const = default;
};

struct JobFacts {
  bool Found = false;
  std::string Kind{};  // "systemd" or "cron"
  std::string Unit{};
  std::string Schedule{};
  std::string LogFile{};
  std::map<std::string, std::string> Service{};  // systemd properties of the service
  std::string Timer{};
  std::map<std::string, std::string> TimerProps{};
  std::string LogMark{};  // changes whenever the job has run again
  std::vector<std::string> DumpPaths{};
  std::string RunsForget{};  // "yes", "no" or ""
  bool operator==(const JobFacts&) const = default;
};

struct RepoFacts {
  std::string Name{};
  std::string Path{};
  std::string Discovered{};  // file the repository was found in; "" for configured ones
  std::string RestorePath{};
  List<SnapshotFact> Snapshots{};
  std::string SnapshotsErr{};
  bool TimedOut = false;
  int64_t TimeoutSec = 0;
  int64_t FreeBytes = 0;  // 0 for remote repositories
  std::optional<JobFacts> Job{};
  std::string PasswordFile{};
  std::string PasswordFileMode{};  // four octal digits, e.g. "0600"
  bool operator==(const RepoFacts&) const = default;
};

struct HostFacts {
  List<RepoFacts> Repos{};
  bool operator==(const HostFacts&) const = default;
};

struct FileFact {
  std::string Path{};
  int64_t Size = 0;
  bool operator==(const FileFact&) const = default;
};

struct DumpFact {
  std::string Format{};
  int64_t Size = 0;  // bytes read
  std::string State{};
  std::string Err{};
  std::string Compressed{};  // name of the compression, "" when plain
  // PostgreSQL archives: the tables their table of contents lists, and for one that was cut
  // off, where it stops (the part or the entry the data ran out in).
  int64_t Tables = 0;
  std::string StoppedIn{};
  bool operator==(const DumpFact&) const = default;
};

struct CacheDir {
  std::string Path{};
  int64_t Bytes = 0;
  int64_t FreeBytes = 0;
  int64_t TotalBytes = 0;
  bool operator==(const CacheDir&) const = default;
};

struct TaskResult {
  int64_t ID = 0;
  std::string Repo{};
  std::string Kind{};
  std::string Err{};
  bool NotFound = false;  // the file the task needed is not in the snapshot
  bool Skipped = false;
  int64_t DurationMs = 0;
  int64_t Bytes = 0;
  int64_t Files = 0;
  std::string Path{};
  std::vector<FileFact> Found{};
  std::map<std::string, bool> Exists{};
  int64_t Count = 0;
  bool Locked = false;
  int64_t LockAge = 0;  // seconds
  std::optional<DumpFact> Dump{};
  std::vector<CacheDir> Caches{};
  std::string ResticVersion{};
  std::vector<std::string> Lines{};     // journal messages of the job's latest run
  std::vector<std::string> LogLines{};  // last lines of the job's log file
  std::optional<common::Time> LogTime{};
  std::string Live{};  // restore: the comparison with the live file (kLive...), "" = not tried
  bool operator==(const TaskResult&) const = default;
};

// Why the agent does not run the program its server offers: sent with every full report while
// that stands, so the dashboard can say which hosts did not take an update.
inline constexpr char kUpdateFailed[] = "failed";           // tried again later
inline constexpr char kUpdateRefused[] = "refused";         // failed its trial on this host
inline constexpr char kUpdateRolledBack[] = "rolled_back";  // crashed after it took over
inline constexpr char kUpdatePackaged[] = "packaged";  // installed by a package: apt updates it
struct UpdateNote {
  std::string SHA256{};  // the offered program's digest
  std::string Outcome{};
  std::string Reason{};
  common::Time At{};  // agent's clock
  bool operator==(const UpdateNote&) const = default;
};

struct Report {
  std::string HostName{};
  std::string AgentVersion{};
  Duration ReportInterval{};
  common::Time SentAt{};
  int64_t TZOffset = 0;    // seconds east of UTC
  std::string Platform{};  // "linux-amd64"
  bool Partial = false;
  std::vector<std::string> Found{};
  std::optional<HostFacts> Facts{};
  std::string Run{};
  std::vector<TaskResult> Results{};
  bool Cancelled = false;
  std::optional<UpdateNote> Update{};  // why the offer is not taken; full reports only
  bool operator==(const Report&) const = default;
};

struct Progress {
  int64_t Total = 0;
  int64_t Done = 0;
  bool Active = false;
  std::string Label{};
  bool Scheduled = false;
  common::Time Since{};  // set by the server; the agent sends the zero time
  bool Cancelled = false;
  bool operator==(const Progress&) const = default;
};

// ---- Wire records, server to agent ----

struct Task {
  int64_t ID = 0;
  std::string Repo{};
  std::string Kind{};
  std::string Label{};
  std::string Snapshot{};
  std::string Path{};
  std::vector<std::string> Paths{};
  bool ReadData = false;
  std::string Subset{};  // "part/total", e.g. "3/12"
  bool operator==(const Task&) const = default;
};

struct AgentUpdate {
  std::string SHA256{};  // lower-case hex digest of the program file
  std::string Path{};    // URL path to download it from
  bool operator==(const AgentUpdate&) const = default;
};

struct ReportResponse {
  bool Accepted = false;
  int64_t ReportSec = 0;
  std::string Run{};
  std::vector<Task> Tasks{};
  std::string Progress{};  // "verify", "live" or "scheduled"
  int64_t TimeoutSec = 0;
  std::optional<AgentUpdate> Update{};
  bool operator==(const ReportResponse&) const = default;
};

struct WorkResponse {
  bool Work = false;
  int64_t ReportSec = 0;
  bool operator==(const WorkResponse&) const = default;
};

struct ProgressResponse {
  bool Cancel = false;
  bool operator==(const ProgressResponse&) const = default;
};

// ---- Server-side records, kept as JSON columns ----

struct SnapshotInfo {
  std::string ID{};
  common::Time Time{};
  List<std::string> Paths{};
  std::string Status{};  // verdict of the latest restore test; "" when never tested
  std::optional<common::Time> VerifiedAt{};
  int64_t SizeBytes = 0;
  int64_t Files = 0;
  int64_t ContentBytes = 0;
  bool Measured = false;  // Files and ContentBytes are known
  bool operator==(const SnapshotInfo&) const = default;
};

struct CheckResult {
  std::string Kind{};
  std::string Status{};
  std::string Detail{};
  std::string SnapshotID{};
  int64_t RepoSizeBytes = 0;
  int64_t SnapshotCount = 0;
  int64_t SubsetDone = 0;
  int64_t SubsetTotal = 0;
  int64_t DurationMs = 0;
  int64_t Bytes = 0;   // restore_test: bytes read back
  std::string Live{};  // restore_test: the comparison with the live file, "" = not tried
  bool operator==(const CheckResult&) const = default;
};

struct JobDiag {
  bool Found = false;
  std::string Kind{};
  std::string Unit{};
  std::string Timer{};
  bool TimerActive = false;
  std::string Schedule{};
  std::optional<common::Time> LastRun{};
  bool Running = false;
  bool Failed = false;
  int64_t ExitCode = 0;
  std::string Result{};
  std::optional<common::Time> NextRun{};
  std::string LogFile{};
  std::vector<std::string> Errors{};
  int64_t Skipped = 0;  // files the last backup could not read
  std::vector<std::string> SkippedFiles{};
  bool Incomplete = false;
  bool operator==(const JobDiag&) const = default;
};

struct DumpCheck {
  std::string Path{};
  std::string Snapshot{};
  std::string Format{};
  int64_t SizeBytes = 0;
  std::string Status{};
  std::string Detail{};
  bool operator==(const DumpCheck&) const = default;
};

struct RequiredCheck {
  std::string Path{};
  bool Found = false;
  bool operator==(const RequiredCheck&) const = default;
};

struct Retention {
  common::Time WatchingSince{};
  std::optional<common::Time> LastRemoved{};
  std::string ForgetInJob{};  // the job's RunsForget
  int64_t LastRemovedCount = 0;
  int64_t RemovedFrom = 0;  // snapshots known before the last removal
  bool operator==(const Retention&) const = default;
};

struct RepoHealth {
  std::vector<RequiredCheck> Required{};
  std::string RequiredSnap{};  // snapshot in which the required files were looked up
  int64_t Keys = 0;
  std::optional<protocol::Retention> Retention{};
  std::string PasswordFile{};
  std::string PasswordFileMode{};
  bool operator==(const RepoHealth&) const = default;
};

struct RepoReport {
  std::string Name{};
  std::string Path{};
  std::string Type{};                          // always "restic"
  std::optional<common::Time> LastBackupAt{};  // written as null when absent
  int64_t SizeBytes = 0;
  int64_t FreeBytes = 0;
  List<SnapshotInfo> Snapshots{};
  List<CheckResult> Results{};
  std::optional<JobDiag> Job{};
  std::vector<DumpCheck> Dumps{};
  std::string Discovered{};
  std::optional<RepoHealth> Health{};
  bool operator==(const RepoReport&) const = default;
};

struct HostHealth {
  std::vector<CacheDir> Caches{};
  std::vector<std::string> Uncovered{};  // required paths that no repository backs up
  bool RequiredChecked = false;
  std::string ResticVersion{};
  bool operator==(const HostHealth&) const = default;
};

}  // namespace ambervane::protocol
