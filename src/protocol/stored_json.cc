// JSON of the server-side records kept in the database's JSON columns.
#include "protocol/records_json.h"

namespace ambervane::protocol {
// The field lists sit in the records' own namespace, where the codec finds them.
using codec::Like;

// Each list below is the record's JSON shape: key, member, and whether an empty value is
// left out. The same list drives writing and reading.

template <class F>
void Fields(F& f, Like<SnapshotInfo> auto& r) {
  // These keys are what stored rows are read back by. If one is renamed, rows written earlier
  // still decode without an error, but the old key is ignored as unknown and the member keeps its
  // zero value.
  f.Field("id", r.ID);
  f.Field("time", r.Time);
  f.Field("paths", r.Paths);
  f.OmitEmpty("status", r.Status);
  f.OmitEmpty("verified_at", r.VerifiedAt);
  f.OmitEmpty("size_bytes", r.SizeBytes);
  f.OmitEmpty("files", r.Files);
  f.OmitEmpty("content_bytes", r.ContentBytes);
  // Zero counts leave no key, so this flag separates a known 0 from an unknown one: a measured
  // snapshot with no files has "measured": true and no "files".
  f.OmitEmpty("measured", r.Measured);
}

// One shape serves every check kind, and members a kind does not use drop out while zero. A lock
// check with only Kind and Status set is written as {"kind":"lock","status":"ok","detail":""}.
template <class F>
void Fields(F& f, Like<CheckResult> auto& r) {
  f.Field("kind", r.Kind);
  f.Field("status", r.Status);
  f.Field("detail", r.Detail);
  f.OmitEmpty("snapshot_id", r.SnapshotID);
  f.OmitEmpty("repo_size_bytes", r.RepoSizeBytes);
  f.OmitEmpty("snapshot_count", r.SnapshotCount);
  // A done count of 0 out of 12 leaves only subset_total in the JSON, so a missing subset_done has
  // to be taken as 0.
  f.OmitEmpty("subset_done", r.SubsetDone);
  f.OmitEmpty("subset_total", r.SubsetTotal);
  f.OmitEmpty("duration_ms", r.DurationMs);
  f.OmitEmpty("bytes", r.Bytes);
  f.OmitEmpty("live", r.Live);
}

// The found key is kept even when false, so a default record is written as {"found":false} rather
// than {}.
template <class F>
void Fields(F& f, Like<JobDiag> auto& r) {
  f.Field("found", r.Found);
  f.OmitEmpty("kind", r.Kind);
  f.OmitEmpty("unit", r.Unit);
  f.OmitEmpty("timer", r.Timer);
  f.OmitEmpty("timer_active", r.TimerActive);
  f.OmitEmpty("schedule", r.Schedule);
  f.OmitEmpty("last_run", r.LastRun);
  f.OmitEmpty("running", r.Running);
  f.OmitEmpty("failed", r.Failed);
  // A missing exit_code stands for 0, whether or not a last_run is present.
  f.OmitEmpty("exit_code", r.ExitCode);
  f.OmitEmpty("result", r.Result);
  f.OmitEmpty("next_run", r.NextRun);
  f.OmitEmpty("log_file", r.LogFile);
  f.OmitEmpty("errors", r.Errors);
  f.OmitEmpty("skipped", r.Skipped);
  f.OmitEmpty("skipped_files", r.SkippedFiles);
  f.OmitEmpty("incomplete", r.Incomplete);
}

template <class F>
void Fields(F& f, Like<DumpCheck> auto& r) {
  f.Field("path", r.Path);
  f.Field("snapshot", r.Snapshot);
  f.OmitEmpty("format", r.Format);
  f.OmitEmpty("size_bytes", r.SizeBytes);
  f.Field("status", r.Status);
  f.Field("detail", r.Detail);
}

// Neither key is omit-marked, so a required file that was not found still shows an explicit
// "found": false.
template <class F>
void Fields(F& f, Like<RequiredCheck> auto& r) {
  f.Field("path", r.Path);
  f.Field("found", r.Found);
}

template <class F>
void Fields(F& f, Like<Retention> auto& r) {
  f.Field("watching_since", r.WatchingSince);
  f.OmitEmpty("last_removed", r.LastRemoved);
  f.OmitEmpty("forget_in_job", r.ForgetInJob);
  f.OmitEmpty("last_removed_count", r.LastRemovedCount);
  f.OmitEmpty("removed_from", r.RemovedFrom);
}

// Every key is omit-marked, so a record with nothing set becomes {}. Inside a RepoReport that
// still differs from an absent Health, which leaves out the health key itself.
template <class F>
void Fields(F& f, Like<RepoHealth> auto& r) {
  f.OmitEmpty("required", r.Required);
  f.OmitEmpty("required_snap", r.RequiredSnap);
  f.OmitEmpty("keys", r.Keys);
  f.OmitEmpty("retention", r.Retention);
  f.OmitEmpty("password_file", r.PasswordFile);
  f.OmitEmpty("password_file_mode", r.PasswordFileMode);
}

template <class F>
void Fields(F& f, Like<RepoReport> auto& r) {
  f.Field("name", r.Name);
  f.Field("path", r.Path);
  f.Field("type", r.Type);
  f.Field("last_backup_at", r.LastBackupAt);  // null when absent
  // Here a size of 0 is written out, unlike size_bytes in SnapshotInfo and DumpCheck, where 0
  // drops the key.
  f.Field("size_bytes", r.SizeBytes);
  f.Field("free_bytes", r.FreeBytes);
  f.Field("snapshots", r.Snapshots);
  f.Field("results", r.Results);
  f.OmitEmpty("job", r.Job);
  f.OmitEmpty("dumps", r.Dumps);
  f.OmitEmpty("discovered", r.Discovered);
  f.OmitEmpty("health", r.Health);
}

template <class F>
void Fields(F& f, Like<HostHealth> auto& r) {
  f.OmitEmpty("caches", r.Caches);
  f.OmitEmpty("uncovered", r.Uncovered);
  // An empty uncovered list leaves no key, so without this flag a host with no uncovered paths
  // would look the same as one with no result.
  f.OmitEmpty("required_checked", r.RequiredChecked);
  f.OmitEmpty("restic_version", r.ResticVersion);
}


// The header only declares these overloads; defining them here keeps the field templates private
// to this source file. A new record needs a field list, a writer and a reader.
boost::json::value ToJson(const RepoReport& r) { return codec::WriteFields(r); }
boost::json::value ToJson(const SnapshotInfo& r) { return codec::WriteFields(r); }
boost::json::value ToJson(const CheckResult& r) { return codec::WriteFields(r); }
boost::json::value ToJson(const JobDiag& r) { return codec::WriteFields(r); }
boost::json::value ToJson(const DumpCheck& r) { return codec::WriteFields(r); }
boost::json::value ToJson(const RepoHealth& r) { return codec::WriteFields(r); }
boost::json::value ToJson(const RequiredCheck& r) { return codec::WriteFields(r); }
boost::json::value ToJson(const Retention& r) { return codec::WriteFields(r); }
boost::json::value ToJson(const HostHealth& r) { return codec::WriteFields(r); }

// Decoding fills the caller's record in place. If out.Files is 7 and the JSON has no "files", it
// stays 7, so pass a fresh record, as FromJson<T> does; omitted zeros then come back as zeros.
common::Status FromJson(const boost::json::value& v, RepoReport& out) { return codec::ReadFields(v, out); }
common::Status FromJson(const boost::json::value& v, SnapshotInfo& out) { return codec::ReadFields(v, out); }
common::Status FromJson(const boost::json::value& v, CheckResult& out) { return codec::ReadFields(v, out); }
common::Status FromJson(const boost::json::value& v, JobDiag& out) { return codec::ReadFields(v, out); }
common::Status FromJson(const boost::json::value& v, DumpCheck& out) { return codec::ReadFields(v, out); }
common::Status FromJson(const boost::json::value& v, RepoHealth& out) { return codec::ReadFields(v, out); }
common::Status FromJson(const boost::json::value& v, RequiredCheck& out) { return codec::ReadFields(v, out); }
common::Status FromJson(const boost::json::value& v, Retention& out) { return codec::ReadFields(v, out); }
common::Status FromJson(const boost::json::value& v, HostHealth& out) { return codec::ReadFields(v, out); }

}  // namespace ambervane::protocol
