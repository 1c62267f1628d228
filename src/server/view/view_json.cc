/*
 * Lists, for each view record, the JSON keys and the members behind them, and turns records into
 * JSON through those lists. A ToJson overload hands its record to the codec's WriteFields, which
 * finds the matching Fields template by the record's type. The templates are defined only here, so
 * other code goes through the plain functions at the end. A member that no list names never
 * reaches the API, and a key changes only when its string here changes.
 */
#include "server/view/view_json.h"

#include "protocol/json_codec.h"
#include "protocol/records_json.h"

namespace ambervane::view {

using protocol::codec::Like;
using protocol::codec::WriteFields;

// The field lists sit in the records' own namespace, where the codec finds them.

template <class F>
void Fields(F& f, Like<RestoreRun> auto& r) {
  // The key is a string of its own, so renaming a member in the record leaves the JSON as it was,
  // while editing the string changes what API readers must look for.
  f.Field("Status", r.Status);
  f.Field("Detail", r.Detail);
  f.Field("When", r.When);
  f.Field("Snapshot", r.Snapshot);
  f.Field("Seconds", r.Seconds);
  f.Field("Count", r.Count);
  // OmitEmpty drops the key altogether when the value is empty, so a reader has to take a missing
  // "Live" or "LiveText" as empty.
  f.OmitEmpty("Live", r.Live);
  f.OmitEmpty("LiveText", r.LiveText);
}

template <class F>
void Fields(F& f, Like<RestoreTime> auto& r) {
  // None of these keys is optional: a zero goes out as a zero, not as a missing key.
  f.Field("Seconds", r.Seconds);
  f.Field("SizeBytes", r.SizeBytes);
  f.Field("BytesPerSec", r.BytesPerSec);
  f.Field("Tests", r.Tests);
  f.Field("StartupMs", r.StartupMs);
  f.Field("About", r.About);
  f.Field("Text", r.Text);
}

template <class F>
void Fields(F& f, Like<RepoRow> auto& r) {
  // This list decides what leaves the server: the row's working members and SnapshotsJSON stay out
  // simply because they are not named. A new member of RepoRow has to be added here before the API
  // shows it.
  f.Field("Name", r.Name);
  f.Field("Status", r.Status);
  f.Field("Detail", r.Detail);
  f.Field("Location", r.Location);
  f.Field("LastBackup", r.LastBackup);
  f.Field("SizeBytes", r.SizeBytes);
  f.Field("FreeBytes", r.FreeBytes);
  f.Field("Fully", r.Fully);
  f.Field("FullyAt", r.FullyAt);
  f.Field("FullSweep", r.FullSweep);
  f.Field("Stale", r.Stale);
  f.Field("StaleDays", r.StaleDays);
  f.Field("Job", r.Job);
  f.Field("JobBad", r.JobBad);
  f.Field("Shrunk", r.Shrunk);
  f.Field("ShrinkWhy", r.ShrinkWhy);
  f.Field("Dumps", r.Dumps);
  f.Field("DiscoveredFrom", r.DiscoveredFrom);
  f.Field("Restore", r.Restore);
  // Unlike "Restore" just above, this key is missing when there is no estimate.
  f.OmitEmpty("RestoreEstimate", r.RestoreEstimate);
  f.Field("SnapWhy", r.SnapWhy);
  f.Field("DumpBad", r.DumpBad);
  f.Field("Health", r.Health);
  f.Field("Missing", r.Missing);
  f.Field("MissingWhy", r.MissingWhy);
  f.Field("SkipWhy", r.SkipWhy);
  f.Field("RetentionWhy", r.RetentionWhy);
  f.Field("OneKey", r.OneKey);
  // MassWhy, StuckWhy, FillWhy, FrozenWhy and PwWhy are the findings FillWatch sets. They are
  // written even when empty, so "" under one of these keys means that nothing was found.
  f.Field("MassWhy", r.MassWhy);
  f.Field("StuckWhy", r.StuckWhy);
  f.Field("FillWhy", r.FillWhy);
  f.Field("FrozenWhy", r.FrozenWhy);
  f.Field("PwWhy", r.PwWhy);
}

template <class F>
void Fields(F& f, Like<Note> auto& n) {
  // Notes from watchNotes carry "bad", "warn" or "info" as the level and leave Fix and Raw at
  // their defaults; both keys are written all the same.
  f.Field("Level", n.Level);
  f.Field("Icon", n.Icon);
  f.Field("Text", n.Text);
  f.Field("Title", n.Title);
  f.Field("Fix", n.Fix);
  f.Field("Raw", n.Raw);
}

template <class F>
void Fields(F& f, Like<DumpLine> auto& l) {
  f.Field("Text", l.Text);
  f.Field("Bad", l.Bad);
}

template <class F>
void Fields(F& f, Like<Snapshot> auto& s) {
  f.Field("Name", s.Name);
  f.Field("Date", s.Date);
  f.Field("Size", s.Size);
  f.Field("Status", s.Status);
  f.Field("LastVerified", s.LastVerified);
  f.Field("Why", s.Why);
}

template <class F>
void Fields(F& f, Like<SnapCount> auto& c) {
  f.Field("Status", c.Status);
  f.Field("Label", c.Label);
  f.Field("N", c.N);
}

template <class F>
void Fields(F& f, Like<ArchiveSummary> auto& s) {
  f.Field("Total", s.Total);
  f.Field("Restoreable", s.Restoreable);
  f.Field("FullyRestoreable", s.FullyRestoreable);
  f.Field("Corrupted", s.Corrupted);
  f.Field("NoAccess", s.NoAccess);
  f.Field("Unverified", s.Unverified);
}

template <class F>
void Fields(F& f, Like<Archive> auto& a) {
  f.Field("Name", a.Name);
  f.Field("Location", a.Location);
  f.Field("Size", a.Size);
  f.Field("Status", a.Status);
  f.Field("Stale", a.Stale);
  f.Field("FullSweep", a.FullSweep);
  f.Field("JobLine", a.JobLine);
  f.Field("JobBad", a.JobBad);
  f.Field("DumpBad", a.DumpBad);
  f.Field("Shrunk", a.Shrunk);
  f.Field("ShrinkWhy", a.ShrinkWhy);
  f.Field("Discovered", a.Discovered);
  f.Field("Restore", a.Restore);
  f.Field("Dumps", a.Dumps);
  f.Field("Notes", a.Notes);
  f.Field("Problems", a.Problems);
  f.Field("Bad", a.Bad);
  f.Field("LatestGood", a.LatestGood);
  // Written without a condition, so the overview still shows the counts per status when the
  // snapshot rows below are left out.
  f.Field("SnapCounts", a.SnapCounts);
  // The overview leaves the rows out; one host's archives carry them.
  f.OmitEmpty("Snapshots", a.Snapshots);
}

template <class F>
void Fields(F& f, Like<Attention> auto& a) {
  f.Field("Repo", a.Repo);
  f.Field("Problems", a.Problems);
}

template <class F>
void Fields(F& f, Like<Fact> auto& a) {
  f.Field("Label", a.Label);
  f.Field("Value", a.Value);
}

template <class F>
void Fields(F& f, Like<HostView> auto& v) {
  f.Field("Name", v.Name);
  f.Field("Status", v.Status);
  f.Field("Reason", v.Reason);
  f.Field("Short", v.Short);
  f.Field("Verdict", v.Verdict);
  f.Field("Explanation", v.Explanation);
  f.Field("WhatToDo", v.WhatToDo);
  f.Field("Facts", v.Facts);
  f.Field("RiskNoOffsite", v.RiskNoOffsite);
  f.Field("HostNotes", v.HostNotes);
  f.Field("HostInfo", v.HostInfo);
  f.Field("Attention", v.Attention);
  f.Field("AttentionHead", v.AttentionHead);
  f.Field("CloudRepo", v.CloudRepo);
  f.Field("Repos", v.Repos);
  f.Field("Archives", v.Archives);
  f.Field("Summary", v.Summary);
  f.Field("SizeHuman", v.SizeHuman);
  f.Field("FreeHuman", v.FreeHuman);
  f.Field("Settings", v.Settings);
  f.Field("Reading", v.Reading);
  // The only key of a host that can be missing; the other lists and texts are written even when
  // empty.
  f.OmitEmpty("LastStatus", v.LastStatus);
  f.Field("Demo", v.Demo);
}

template <class F>
void Fields(F& f, Like<Counts> auto& c) {
  f.Field("Proven", c.Proven);
  f.Field("Warn", c.Warn);
  f.Field("Fail", c.Fail);
  f.Field("Silent", c.Silent);
  f.Field("Unproven", c.Unproven);
  f.Field("Paused", c.Paused);
}

template <class F>
void Fields(F& f, Like<Tip> auto& t) {
  f.Field("Title", t.Title);
  f.Field("Text", t.Text);
  f.Field("Detected", t.Detected);
  f.Field("Affected", t.Affected);
}

template <class F>
void Fields(F& f, Like<Dashboard> auto& d) {
  // This list shapes both ToJson and ToJsonText for the overview, so a key added here appears in
  // both.
  f.Field("Verdict", d.Verdict);
  f.Field("Summary", d.Summary);
  f.Field("Counts", d.Counts);
  f.Field("Hosts", d.Hosts);
  f.Field("Tips", d.Tips);
}

template <class F>
void Fields(F& f, Like<HostDetail> auto& d) {
  // Nothing here depends on Found: the other seven keys are written whether it is true or false.
  f.Field("Found", d.Found);
  f.Field("Name", d.Name);
  f.Field("Status", d.Status);
  f.Field("Verdict", d.Verdict);
  f.Field("Explanation", d.Explanation);
  f.Field("WhatToDo", d.WhatToDo);
  f.Field("Facts", d.Facts);
  f.Field("Repos", d.Repos);
}

template <class F>
void Fields(F& f, Like<RepoSummary> auto& s) {
  // The keys differ from the member names here, so LastBackup goes out as "last_backup", while
  // RepoRow writes the same member name as "LastBackup". Copying a line from another list would
  // break the style this record's readers expect.
  f.Field("name", s.Name);
  f.Field("status", s.Status);
  f.Field("detail", s.Detail);
  f.Field("stale", s.Stale);
  f.Field("lock", s.Lock);
  f.Field("last_backup", s.LastBackup);
  f.Field("size", s.Size);
  f.Field("snapshots", s.Snapshots);
}

// One overload per record, each compiling the codec for its own type. A new record needs a Fields
// list above, an overload here and a declaration in the header.
boost::json::value ToJson(const RestoreRun& r) { return WriteFields(r); }
boost::json::value ToJson(const RestoreTime& r) { return WriteFields(r); }
boost::json::value ToJson(const RepoRow& r) { return WriteFields(r); }
boost::json::value ToJson(const Note& n) { return WriteFields(n); }
boost::json::value ToJson(const DumpLine& l) { return WriteFields(l); }
boost::json::value ToJson(const Snapshot& s) { return WriteFields(s); }
boost::json::value ToJson(const SnapCount& c) { return WriteFields(c); }
boost::json::value ToJson(const ArchiveSummary& s) { return WriteFields(s); }
boost::json::value ToJson(const Archive& a) { return WriteFields(a); }
boost::json::value ToJson(const Attention& a) { return WriteFields(a); }
boost::json::value ToJson(const Fact& f) { return WriteFields(f); }
boost::json::value ToJson(const HostView& v) { return WriteFields(v); }
boost::json::value ToJson(const Counts& c) { return WriteFields(c); }
boost::json::value ToJson(const Tip& t) { return WriteFields(t); }
boost::json::value ToJson(const Dashboard& d) { return WriteFields(d); }
boost::json::value ToJson(const HostDetail& d) { return WriteFields(d); }
boost::json::value ToJson(const RepoSummary& s) { return WriteFields(s); }

// Writes the text straight from the field lists. It has to stay equal to serializing ToJson(d), so
// a change of shape belongs in the lists and not in this function.
std::string ToJsonText(const Dashboard& d) { return protocol::codec::WriteFieldsText(d); }

}  // namespace ambervane::view
