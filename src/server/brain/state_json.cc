// JSON of the planner state, under the keys of the brain_json columns.
#include "protocol/json_codec.h"
#include "protocol/records_json.h"
#include "server/brain/state.h"

namespace ambervane::brain {
// The field lists sit in the records' own namespace, where the codec finds them.
using protocol::codec::Like;

// Each list below is the record's stored shape: key, member, and whether an empty value is
// left out. The same list drives writing and reading.

template <class F>
void Fields(F& f, Like<SubsetPart> auto& r) {
  // Reading ignores unknown keys, so renaming one silently drops the value already stored under
  // the old name.
  f.Field("part", r.Part);
  f.Field("total", r.Total);
  f.Field("last", r.Last);
}

template <class F>
void Fields(F& f, Like<Run> auto& r) {
  // A run outlives the step that starts it: its results come with a later report, and step::run
  // digests them only if this id equals the report's.
  f.Field("id", r.ID);
  f.Field("mode", r.Mode);
  // Order and ids both matter to step::outstanding: it hands work out again only if the first task
  // has id 1, and finds follow-up batches at the tail.
  f.Field("tasks", r.Tasks);
  // hand() counts on from this value: with 7 stored, the next two tasks get 8 and 9.
  f.Field("next_id", r.NextID);
  f.OmitEmpty("total", r.Total);
  f.OmitEmpty("done", r.Done);
  f.OmitEmpty("worst", r.Worst);
  f.OmitEmpty("dumps", r.Dumps);
  // outstanding() looks for a repository's entry, not its number: without one, a follow-up dump
  // read is not handed out again.
  f.OmitEmpty("dump_left", r.DumpLeft);
}

template <class F>
void Fields(F& f, Like<HostState> auto& r) {
  f.OmitEmpty("caches", r.Caches);
  f.OmitEmpty("restic_version", r.ResticVersion);
  f.Field("scanned", r.Scanned);
  f.OmitEmpty("run", r.Run);
}

template <class F>
void Fields(F& f, Like<RepoState> auto& r) {
  // Order matters for a damaged column, as reading stops at the first value of the wrong type: a
  // bad "samples" still leaves "path" to "part" read, but nothing from "retested" on.
  f.Field("path", r.Path);
  f.OmitEmpty("discovered", r.Discovered);
  f.Field("last_deep", r.LastDeep);
  f.OmitEmpty("subset_total", r.SubsetTotal);
  f.OmitEmpty("subset_next", r.SubsetNext);
  f.OmitEmpty("part", r.Part);
  f.OmitEmpty("samples", r.Samples);
  f.OmitEmpty("retested", r.Retested);
  f.OmitEmpty("dump_snap", r.DumpSnap);
  f.OmitEmpty("dump_dirs", r.DumpDirs);
  f.Field("dump_searched", r.DumpSearched);
  f.OmitEmpty("dump_hinted", r.DumpHinted);
  f.OmitEmpty("dump_size", r.DumpSize);
  f.OmitEmpty("dump_name", r.DumpName);
  f.OmitEmpty("required", r.Required);
  f.OmitEmpty("covered", r.Covered);
  // This and the next key tie the stored required-path result to the snapshot and path list it was
  // made for, so they must change together with it.
  f.OmitEmpty("req_snap", r.ReqSnap);
  f.OmitEmpty("req_key", r.ReqKey);
  f.OmitEmpty("req_known", r.ReqKnown);
  f.OmitEmpty("keys", r.Keys);
  f.Field("keys_checked", r.KeysChecked);
  f.OmitEmpty("seen", r.Seen);
  f.Field("watching_since", r.WatchingSince);
  f.Field("last_removed", r.LastRemoved);
  f.OmitEmpty("removed_count", r.RemovedCount);
  f.OmitEmpty("removed_from", r.RemovedFrom);
  f.OmitEmpty("job", r.Job);
  f.OmitEmpty("log_mark", r.LogMark);
  f.OmitEmpty("errors", r.Errors);
  f.OmitEmpty("skipped", r.Skipped);
  f.OmitEmpty("skipped_files", r.SkippedFiles);
  // A false flag is left out and comes back as the member's initial value in a fresh record.
  f.OmitEmpty("incomplete", r.Incomplete);
  f.OmitEmpty("password_file", r.PasswordFile);
  f.OmitEmpty("password_file_mode", r.PasswordFileMode);
}


boost::json::value ToJson(const SubsetPart& r) { return protocol::codec::WriteFields(r); }
boost::json::value ToJson(const Run& r) { return protocol::codec::WriteFields(r); }
boost::json::value ToJson(const HostState& r) { return protocol::codec::WriteFields(r); }
boost::json::value ToJson(const RepoState& r) { return protocol::codec::WriteFields(r); }

common::Status FromJson(const boost::json::value& v, SubsetPart& out) { return protocol::codec::ReadFields(v, out); }
common::Status FromJson(const boost::json::value& v, Run& out) { return protocol::codec::ReadFields(v, out); }
common::Status FromJson(const boost::json::value& v, HostState& out) { return protocol::codec::ReadFields(v, out); }
common::Status FromJson(const boost::json::value& v, RepoState& out) { return protocol::codec::ReadFields(v, out); }

}  // namespace ambervane::brain
