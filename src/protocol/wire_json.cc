// JSON of the records exchanged between agent and server.
#include "protocol/records_json.h"

namespace ambervane::protocol {
// The field lists sit in the records' own namespace, where the codec finds them.
using codec::Like;

// Each list below is the record's JSON shape: key, member, and whether an empty value is
// left out. The same list drives writing and reading.

template <class F>
void Fields(F& f, Like<SnapshotFact> auto& r) {
  // The key strings are the contract between agent and server. A member can be renamed freely, but
  // a changed key is no longer found by a peer that still uses the old one.
  f.Field("id", r.ID);
  f.Field("time", r.Time);
  f.Field("paths", r.Paths);
  f.OmitEmpty("has_summary", r.HasSummary);
  f.OmitEmpty("files", r.Files);
  f.OmitEmpty("bytes", r.Bytes);
}

// The constrained auto& binds to a const record when ToJson writes and to a mutable one when
// FromJson fills it, so one list serves both directions.
template <class F>
void Fields(F& f, Like<JobFacts> auto& r) {
  // The only key here that is written even when empty, so a job that was not found still gives an
  // explicit answer while the rest may drop out.
  f.Field("found", r.Found);
  f.OmitEmpty("kind", r.Kind);
  f.OmitEmpty("unit", r.Unit);
  f.OmitEmpty("schedule", r.Schedule);
  f.OmitEmpty("log_file", r.LogFile);
  f.OmitEmpty("service", r.Service);
  f.OmitEmpty("timer", r.Timer);
  f.OmitEmpty("timer_props", r.TimerProps);
  f.OmitEmpty("log_mark", r.LogMark);
  f.OmitEmpty("dump_paths", r.DumpPaths);
  f.OmitEmpty("runs_forget", r.RunsForget);
}

template <class F>
void Fields(F& f, Like<RepoFacts> auto& r) {
  f.Field("name", r.Name);
  f.Field("path", r.Path);
  f.OmitEmpty("discovered", r.Discovered);
  f.OmitEmpty("restore_path", r.RestorePath);
  // An empty list is still written, so a repository without snapshots shows the key, while
  // snapshots_err and timed_out appear only when set.
  f.Field("snapshots", r.Snapshots);
  f.OmitEmpty("snapshots_err", r.SnapshotsErr);
  f.OmitEmpty("timed_out", r.TimedOut);
  f.OmitEmpty("timeout_sec", r.TimeoutSec);
  f.OmitEmpty("free_bytes", r.FreeBytes);
  f.OmitEmpty("job", r.Job);
  f.OmitEmpty("password_file", r.PasswordFile);
  f.OmitEmpty("password_file_mode", r.PasswordFileMode);
}

template <class F>
void Fields(F& f, Like<HostFacts> auto& r) {
  // Written even for a host without repositories. For a report that is not partial, publishLive
  // takes the size of this list as the count found when the report's own found is empty.
  f.Field("repos", r.Repos);
}

template <class F>
void Fields(F& f, Like<FileFact> auto& r) {
  f.Field("path", r.Path);
  f.Field("size", r.Size);
}

template <class F>
void Fields(F& f, Like<DumpFact> auto& r) {
  f.Field("format", r.Format);
  f.Field("size", r.Size);
  f.Field("state", r.State);
  f.OmitEmpty("err", r.Err);
  f.OmitEmpty("compressed", r.Compressed);
  f.OmitEmpty("tables", r.Tables);
  f.OmitEmpty("stopped_in", r.StoppedIn);
}

template <class F>
void Fields(F& f, Like<CacheDir> auto& r) {
  f.Field("path", r.Path);
  f.Field("bytes", r.Bytes);
  // Unlike free_bytes in RepoFacts, this one is written even when empty, so a measured 0 reaches
  // the other side.
  f.Field("free_bytes", r.FreeBytes);
  f.Field("total_bytes", r.TotalBytes);
}

template <class F>
void Fields(F& f, Like<TaskResult> auto& r) {
  // The keys id, repo and kind follow the same omission rules as in Task. The others form one flat
  // shape for different kinds of task, where a member that stays empty takes no room in the JSON.
  f.Field("id", r.ID);
  f.OmitEmpty("repo", r.Repo);
  f.Field("kind", r.Kind);
  f.OmitEmpty("err", r.Err);
  f.OmitEmpty("not_found", r.NotFound);
  f.OmitEmpty("skipped", r.Skipped);
  f.OmitEmpty("duration_ms", r.DurationMs);
  f.OmitEmpty("bytes", r.Bytes);
  f.OmitEmpty("files", r.Files);
  f.OmitEmpty("path", r.Path);
  f.OmitEmpty("found", r.Found);
  f.OmitEmpty("exists", r.Exists);
  f.OmitEmpty("count", r.Count);
  f.OmitEmpty("locked", r.Locked);
  f.OmitEmpty("lock_age", r.LockAge);
  f.OmitEmpty("dump", r.Dump);
  f.OmitEmpty("caches", r.Caches);
  f.OmitEmpty("restic_version", r.ResticVersion);
  f.OmitEmpty("lines", r.Lines);
  f.OmitEmpty("log_lines", r.LogLines);
  f.OmitEmpty("log_time", r.LogTime);
  f.OmitEmpty("live", r.Live);
}

template <class F>
void Fields(F& f, Like<Report> auto& r) {
  f.Field("host_name", r.HostName);
  f.Field("agent_version", r.AgentVersion);
  f.Field("report_interval", r.ReportInterval);
  f.Field("sent_at", r.SentAt);
  f.Field("tz_offset", r.TZOffset);
  f.OmitEmpty("platform", r.Platform);
  f.OmitEmpty("partial", r.Partial);
  f.OmitEmpty("found", r.Found);
  // The server treats a report as full only when facts is present and partial is not set, and only
  // then does handleReport take the host's pending requests. Without this key those requests would
  // stay waiting.
  f.OmitEmpty("facts", r.Facts);
  f.OmitEmpty("run", r.Run);
  f.OmitEmpty("results", r.Results);
  f.OmitEmpty("cancelled", r.Cancelled);
  // Absence has a meaning that depends on the report: in a full one it clears the stored note, in
  // any other it leaves the note as it was.
  f.OmitEmpty("update", r.Update);
}

template <class F>
void Fields(F& f, Like<UpdateNote> auto& r) {
  f.Field("sha256", r.SHA256);
  f.Field("outcome", r.Outcome);
  f.Field("reason", r.Reason);
  f.Field("at", r.At);
}

template <class F>
void Fields(F& f, Like<Progress> auto& r) {
  f.Field("total", r.Total);
  f.Field("done", r.Done);
  // Written even when false, because an explicit end matters: publishLive drops a standing stop
  // order once the stored progress is not active.
  f.Field("active", r.Active);
  f.OmitEmpty("label", r.Label);
  f.OmitEmpty("scheduled", r.Scheduled);
  f.Field("since", r.Since);
  f.OmitEmpty("cancelled", r.Cancelled);
}

template <class F>
void Fields(F& f, Like<Task> auto& r) {
  f.Field("id", r.ID);
  f.OmitEmpty("repo", r.Repo);
  f.Field("kind", r.Kind);
  f.OmitEmpty("label", r.Label);
  f.OmitEmpty("snapshot", r.Snapshot);
  f.OmitEmpty("path", r.Path);
  f.OmitEmpty("paths", r.Paths);
  f.OmitEmpty("read_data", r.ReadData);
  f.OmitEmpty("subset", r.Subset);
}

template <class F>
void Fields(F& f, Like<AgentUpdate> auto& r) {
  f.Field("sha256", r.SHA256);
  f.Field("path", r.Path);
}

template <class F>
void Fields(F& f, Like<ReportResponse> auto& r) {
  f.Field("accepted", r.Accepted);
  f.Field("report_sec", r.ReportSec);
  f.OmitEmpty("run", r.Run);
  f.OmitEmpty("tasks", r.Tasks);
  f.OmitEmpty("progress", r.Progress);
  f.OmitEmpty("timeout_sec", r.TimeoutSec);
  // Holds an AgentUpdate, the program offered to the agent. The same key in Report holds an
  // UpdateNote, so the two directions must not be read with one another's record.
  f.OmitEmpty("update", r.Update);
}

template <class F>
void Fields(F& f, Like<WorkResponse> auto& r) {
  f.Field("work", r.Work);
  // Must be written even when empty: 0 switches the agent's reports off, so it differs from a
  // missing value.
  f.Field("report_sec", r.ReportSec);
}

template <class F>
void Fields(F& f, Like<ProgressResponse> auto& r) {
  // With Cancel empty no key is left, and the answer is an object without members.
  f.OmitEmpty("cancel", r.Cancel);
}


// The Fields templates are defined only in this file, so other files reach them through these
// plain functions. A new record needs a list above, a ToJson here and a FromJson below.
boost::json::value ToJson(const Report& r) { return codec::WriteFields(r); }
boost::json::value ToJson(const HostFacts& r) { return codec::WriteFields(r); }
boost::json::value ToJson(const RepoFacts& r) { return codec::WriteFields(r); }
boost::json::value ToJson(const SnapshotFact& r) { return codec::WriteFields(r); }
boost::json::value ToJson(const JobFacts& r) { return codec::WriteFields(r); }
boost::json::value ToJson(const TaskResult& r) { return codec::WriteFields(r); }
boost::json::value ToJson(const FileFact& r) { return codec::WriteFields(r); }
boost::json::value ToJson(const DumpFact& r) { return codec::WriteFields(r); }
boost::json::value ToJson(const CacheDir& r) { return codec::WriteFields(r); }
boost::json::value ToJson(const Progress& r) { return codec::WriteFields(r); }
boost::json::value ToJson(const ReportResponse& r) { return codec::WriteFields(r); }
boost::json::value ToJson(const Task& r) { return codec::WriteFields(r); }
boost::json::value ToJson(const AgentUpdate& r) { return codec::WriteFields(r); }
boost::json::value ToJson(const UpdateNote& r) { return codec::WriteFields(r); }
boost::json::value ToJson(const WorkResponse& r) { return codec::WriteFields(r); }
boost::json::value ToJson(const ProgressResponse& r) { return codec::WriteFields(r); }

// Reads through the same list into out and reports failure in the returned Status, so check that
// before using the record.
common::Status FromJson(const boost::json::value& v, Report& out) { return codec::ReadFields(v, out); }
common::Status FromJson(const boost::json::value& v, HostFacts& out) { return codec::ReadFields(v, out); }
common::Status FromJson(const boost::json::value& v, RepoFacts& out) { return codec::ReadFields(v, out); }
common::Status FromJson(const boost::json::value& v, SnapshotFact& out) { return codec::ReadFields(v, out); }
common::Status FromJson(const boost::json::value& v, JobFacts& out) { return codec::ReadFields(v, out); }
common::Status FromJson(const boost::json::value& v, TaskResult& out) { return codec::ReadFields(v, out); }
common::Status FromJson(const boost::json::value& v, FileFact& out) { return codec::ReadFields(v, out); }
common::Status FromJson(const boost::json::value& v, DumpFact& out) { return codec::ReadFields(v, out); }
common::Status FromJson(const boost::json::value& v, CacheDir& out) { return codec::ReadFields(v, out); }
common::Status FromJson(const boost::json::value& v, Progress& out) { return codec::ReadFields(v, out); }
common::Status FromJson(const boost::json::value& v, ReportResponse& out) { return codec::ReadFields(v, out); }
common::Status FromJson(const boost::json::value& v, Task& out) { return codec::ReadFields(v, out); }
common::Status FromJson(const boost::json::value& v, AgentUpdate& out) { return codec::ReadFields(v, out); }
common::Status FromJson(const boost::json::value& v, UpdateNote& out) { return codec::ReadFields(v, out); }
common::Status FromJson(const boost::json::value& v, WorkResponse& out) { return codec::ReadFields(v, out); }
common::Status FromJson(const boost::json::value& v, ProgressResponse& out) { return codec::ReadFields(v, out); }

}  // namespace ambervane::protocol
