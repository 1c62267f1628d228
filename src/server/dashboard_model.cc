/*
 * Builds the mustache data for the dashboard: the overview of all hosts, the snapshot rows of one
 * archive, and the detail page of one host. The overview is assembled from the inside out: notes
 * go into archives, archives into hosts, hosts into the page, each finished node being moved into
 * its parent's list. The keys set here are the names the templates look up, so both must change
 * together. Counts are passed as text, and plain booleans switch sections on and off.
 */
#include "server/dashboard_model.h"

#include <string_view>

namespace ambervane::server {
namespace {

// The engine treats any string, even an empty one, as true in a section: optional texts are
// set to false when empty, so "{{#X}}…{{/X}}" prints only when there is something to show.
mustache::data Opt(const std::string& s) {
  if (s.empty()) return mustache::data(false);
  return mustache::data(s);
}

// Gives the words "true" and "false" to print as a value, whereas a bool passed to the data
// directly switches a section.
std::string Bool(bool b) { return b ? "true" : "false"; }

// Only the host notes pass `first`; notes of an archive keep it false.
mustache::data NoteData(const view::Note& n, bool first = false) {
  mustache::data d;
  d.set("Level", n.Level);
  d.set("Icon", n.Icon);
  d.set("Text", n.Text);
  d.set("Title", Opt(n.Title));
  d.set("First", first);
  return d;
}

// An empty list gives an empty string, not false. A section around it would still print, so
// callers that need to hide it set a separate flag.
mustache::data Joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return mustache::data(out);
}

mustache::data ArchiveData(const view::Archive& a) {
  mustache::data d;
  d.set("Name", a.Name);
  d.set("Location", a.Location);
  d.set("Size", a.Size);
  d.set("Status", a.Status);
  d.set("StatusLabel", archLabel(a.Status));
  const int64_t n = view::snapshotCount(a);
  // True only when some but not all snapshots are bad: 2 of 5 counts, 0 of 5 and 5 of 5 do not.
  d.set("Fraction", a.Bad > 0 && a.Bad < n);
  d.set("Bad", std::to_string(a.Bad));
  d.set("SnapN", std::to_string(n));
  d.set("Stale", a.Stale);
  d.set("Discovered", Opt(a.Discovered));
  d.set("JobBad", a.JobBad);
  d.set("DumpBad", a.DumpBad);
  d.set("Shrunk", a.Shrunk);

  // Notes are split in two: one with a fix or a raw text becomes a block, the others stay inline.
  // Each list keeps the order of a.Notes.
  mustache::data block(mustache::data::type::list);
  mustache::data inline_notes(mustache::data::type::list);
  for (const view::Note& note : a.Notes) {
    if (!note.Fix.empty() || !note.Raw.empty()) {
      mustache::data b = NoteData(note);
      // The fix wins over the raw text. A block note has exactly one of the two set, and the other
      // is false so that its section stays hidden.
      b.set("FixHTML", note.Fix.empty() ? mustache::data(false) : mustache::data(ticks(note.Fix)));
      b.set("Raw", note.Fix.empty() ? Opt(note.Raw) : mustache::data(false));
      block.push_back(std::move(b));
    } else {
      inline_notes.push_back(NoteData(note));
    }
  }
  // Must be asked before the list is moved into `d` two lines below; after the move its content
  // can't be relied on.
  d.set("HasInlineNotes", !inline_notes.is_empty_list());
  d.set("BlockNotes", std::move(block));
  d.set("InlineNotes", std::move(inline_notes));

  // The rows themselves come with the card's first unfolding (snapshotsModel).
  d.set("HasSnaps", n > 0);
  // A breakdown by status is flagged only when there are at least two groups.
  d.set("ManyCounts", a.SnapCounts.size() > 1);
  mustache::data count_list(mustache::data::type::list);
  for (const auto& c : a.SnapCounts) {
    mustache::data cd;
    cd.set("Status", c.Status);
    cd.set("Label", c.Label);
    cd.set("N", std::to_string(c.N));
    count_list.push_back(std::move(cd));
  }
  d.set("SnapCounts", std::move(count_list));
  return d;
}

// `idx` is the host's position in the dashboard list. It is passed on as Idx, and the host at
// position 0 is the one marked as selected.
mustache::data HostData(const view::HostView& h, size_t idx) {
  mustache::data d;
  std::string i = std::to_string(idx);
  d.set("Idx", i);
  d.set("Sel", idx == 0);
  d.set("Name", h.Name);
  d.set("Status", h.Status);
  d.set("StatusLabel", statusLabel(h.Status));
  bool idle = h.Status == "idle";
  d.set("Idle", idle);
  // An idle or paused host shows why it is so; the others show their short line.
  d.set("Line", (idle || h.Status == "paused") ? h.Reason : h.Short);
  std::string size = h.SizeHuman;
  // The comma goes in only between two known values, giving "1.2 GB, 3.0 GB free", or either half
  // alone. With neither, Opt turns the empty line into false; an idle host has no size line at
  // all.
  if (!h.SizeHuman.empty() && !h.FreeHuman.empty()) size += ", ";
  if (!h.FreeHuman.empty()) size += h.FreeHuman + " free";
  d.set("SizeLine", idle ? mustache::data(false) : Opt(size));

  // The settings go in as printable values, switches included, so "false" appears as a word and
  // does not hide a section.
  const store::HostSettings& s = h.Settings;
  d.set("PollSec", std::to_string(s.PollSec));
  d.set("DeepSec", std::to_string(s.DeepSec));
  d.set("RecheckDays", std::to_string(s.RecheckDays));
  d.set("Coverage", std::to_string(s.Coverage));
  d.set("StartTime", s.StartTime);
  d.set("Integrity", Bool(s.Integrity));
  d.set("ReadData", Bool(s.ReadData));
  d.set("ReadDataSubset", std::to_string(s.ReadDataSubset));
  d.set("Restore", Bool(s.Restore));
  d.set("FreshHours", std::to_string(s.FreshHours));
  d.set("RestorePath", s.RestorePath);
  d.set("RequiredPaths", s.RequiredPaths);
  d.set("AutoUpdate", Bool(s.AutoUpdate));
  d.set("CloudRepo", h.CloudRepo);
  d.set("HostInfo", Opt(h.HostInfo));

  // A proven host never shows the attention box, even if a heading was filled in.
  bool attention = !h.AttentionHead.empty() && h.Status != "proven";
  d.set("ShowAttention", attention);
  d.set("AttentionHead", h.AttentionHead);
  mustache::data att(mustache::data::type::list);
  for (const auto& a : h.Attention) {
    mustache::data ad;
    ad.set("Repo", a.Repo);
    ad.set("Problems", Joined(a.Problems, " · "));
    att.push_back(std::move(ad));
  }
  d.set("Attention", std::move(att));
  mustache::data notes(mustache::data::type::list);
  for (size_t k = 0; k < h.HostNotes.size(); ++k) notes.push_back(NoteData(h.HostNotes[k], k == 0));
  d.set("HasHostNotes", !h.HostNotes.empty());
  d.set("HostNotes", std::move(notes));
  // The explanation stands in for the attention box, so at most one of the two is shown, and
  // neither for a proven host.
  d.set("ShowExplanation", !attention && !h.Explanation.empty() && h.Status != "proven");
  d.set("Explanation", h.Explanation);

  d.set("ManyArchives", h.Archives.size() > 1);
  d.set("ArchiveCount", std::to_string(h.Archives.size()));
  mustache::data archives(mustache::data::type::list);
  for (const auto& a : h.Archives) archives.push_back(ArchiveData(a));
  d.set("Archives", std::move(archives));
  d.set("Reading", Opt(h.Reading));
  return d;
}

}  // namespace

// Puts failing notification channels, hosts and tips into three lists. Each is set even when
// empty, and a section over an empty list prints nothing.
mustache::data overviewModel(const view::Dashboard& dashboard,
                             const std::vector<FailingChannel>& failing, bool auth_enabled) {
  mustache::data d;
  d.set("authEnabled", auth_enabled);
  mustache::data banners(mustache::data::type::list);
  for (const FailingChannel& f : failing) {
    mustache::data b;
    b.set("Name", f.Name);
    b.set("Since", f.Since);
    b.set("Error", f.Error);
    banners.push_back(std::move(b));
  }
  d.set("Failing", std::move(banners));
  mustache::data hosts(mustache::data::type::list);
  for (size_t i = 0; i < dashboard.Hosts.size(); ++i) hosts.push_back(HostData(dashboard.Hosts[i], i));
  d.set("Hosts", std::move(hosts));
  mustache::data tips(mustache::data::type::list);
  for (const auto& t : dashboard.Tips) {
    mustache::data td;
    td.set("Title", t.Title);
    td.set("Text", t.Text);
    td.set("Detected", t.Detected);
    // Needed because the joined text below counts as true even when empty.
    td.set("HasAffected", !t.Affected.empty());
    td.set("Affected", Joined(t.Affected, ", "));
    tips.push_back(std::move(td));
  }
  d.set("Tips", std::move(tips));
  return d;
}

// Kept apart from ArchiveData, which sends only counts, so the overview does not carry every
// snapshot row.
mustache::data snapshotsModel(const view::Archive& a) {
  mustache::data snaps(mustache::data::type::list);
  for (const auto& s : a.Snapshots) {
    mustache::data sd;
    // Every row repeats the archive's name, so it can be used without data from the card around
    // it.
    sd.set("Repo", a.Name);
    sd.set("Name", s.Name);
    sd.set("Date", s.Date);
    sd.set("LastVerified", Opt(s.LastVerified));
    sd.set("Size", s.Size);
    sd.set("Status", s.Status);
    sd.set("StatusLabel", archLabel(s.Status));
    sd.set("Why", Opt(s.Why));
    snaps.push_back(std::move(sd));
  }
  mustache::data d;
  d.set("Snapshots", std::move(snaps));
  return d;
}

// Unlike the overview, this takes one host and lists its repositories, the steps to take and the
// facts in the order given.
mustache::data detailModel(const view::HostDetail& detail, bool auth_enabled) {
  mustache::data d;
  d.set("authEnabled", auth_enabled);
  d.set("Name", detail.Name);
  d.set("HostPath", pathSegment(detail.Name));
  d.set("Status", detail.Status);
  d.set("Verdict", detail.Verdict);
  d.set("Explanation", Opt(detail.Explanation));
  mustache::data todo(mustache::data::type::list);
  // The items are bare strings and not records, so the template prints the current item itself and
  // not a named key.
  for (const std::string& step : detail.WhatToDo) todo.push_back(mustache::data(step));
  d.set("WhatToDo", std::move(todo));
  mustache::data repos(mustache::data::type::list);
  for (const auto& r : detail.Repos) {
    mustache::data rd;
    rd.set("Name", r.Name);
    rd.set("Status", r.Status);
    rd.set("StatusLabel", statusLabel(r.Status));
    rd.set("Detail", r.Detail);
    // What the restore tests prove beyond readability: the live-file comparison and how long
    // a full restore would take (or why there is no estimate yet).
    mustache::data proof(mustache::data::type::list);
    // The restore result is optional and must be tested before its text is read. The proof list
    // ends up with zero to two lines, the live comparison ahead of the estimate.
    if (r.Restore && !r.Restore->LiveText.empty()) {
      proof.push_back(mustache::data(r.Restore->LiveText));
    }
    if (r.RestoreEstimate) proof.push_back(mustache::data(r.RestoreEstimate->Text));
    rd.set("Proof", std::move(proof));
    repos.push_back(std::move(rd));
  }
  d.set("Repos", std::move(repos));
  mustache::data facts(mustache::data::type::list);
  // Facts are label and value pairs; each becomes a record, because a template can only reach the
  // parts by name.
  for (const auto& [label, value] : detail.Facts) {
    mustache::data fd;
    fd.set("Label", label);
    fd.set("Value", value);
    facts.push_back(std::move(fd));
  }
  d.set("Facts", std::move(facts));
  return d;
}

}  // namespace ambervane::server
