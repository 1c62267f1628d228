/*
 * Builds the nested values the page templates print from the view model: the overview, one
 * archive's snapshot rows and a host's detail page. For the overview, data goes bottom-up: notes
 * and archives are finished first and moved into their host with Put and List, then the hosts into
 * the page. The other two models use the engine's plain set and push_back. Optional texts go
 * through Opt and conditions are worked out here as flags, so the keys have to match the names in
 * the templates. No state is kept between calls.
 */
#include "server/web/dashboard_model.h"

#include <string_view>
#include <utility>
#include <vector>

namespace ambervane::web {
namespace {

// The engine's set and push_back copy the whole value they are given, and a list that grows
// copies its elements again (its move constructor may throw, so the vector will not move
// them): a thousand hosts' data was copied at every level of nesting. Put and List move a
// finished value into a slot the engine already holds, with the engine's own move operations.
// The engine hands out its slots as const only; they belong to a non-const value here.
void Put(mustache::data& object, const std::string& name, mustache::data value) {
  // The placeholder creates the slot that get then finds; the swap fills it, and the placeholder
  // dies with the value parameter. The target has to be an object value, as a default-constructed
  // one is, or there is no slot to find.
  object.set(name, false);
  std::swap(const_cast<mustache::data&>(*object.get(name)), value);
}

// Empties the items: afterwards the vector has the same length but holds only false placeholders,
// so a caller must take what it needs from the values first.
mustache::data List(std::vector<mustache::data>& items) {
  mustache::data list(mustache::data::type::list);
  for (size_t i = 0; i < items.size(); ++i) list.push_back(false);  // cheap to copy when it grows
  for (size_t i = 0; i < items.size(); ++i) {
    std::swap(const_cast<mustache::data&>(list.list_value()[i]), items[i]);
  }
  return list;
}

// A vector of template values with room for `n`, so that filling it never copies them.
std::vector<mustache::data> Items(size_t n) {
  std::vector<mustache::data> items;
  items.reserve(n);
  return items;
}

// The engine treats any string, even an empty one, as true in a section: optional texts are
// set to false when empty, so "{{#X}}…{{/X}}" prints only when there is something to show.
mustache::data Opt(const std::string& s) {
  if (s.empty()) return mustache::data(false);
  return mustache::data(s);
}

// Text rather than a flag: the template can print the word, but a section would take "false" as
// true.
std::string Bool(bool b) { return b ? "true" : "false"; }

mustache::data NoteData(const view::Note& n, bool first = false) {
  mustache::data d;
  Put(d, "Level", n.Level);
  Put(d, "Icon", n.Icon);
  Put(d, "Text", n.Text);
  Put(d, "Title", Opt(n.Title));
  Put(d, "First", first);
  return d;
}

// The separator depends on the text so far, so an empty first part leaves no trace: "" and "a"
// give "a". No parts at all give an empty text, which a section would still take as true.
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
  Put(d, "Name", a.Name);
  Put(d, "Location", a.Location);
  Put(d, "Size", a.Size);
  Put(d, "Status", a.Status);
  Put(d, "StatusLabel", archLabel(a.Status));
  // One count feeds Fraction, SnapN and HasSnaps, so the three agree.
  const int64_t n = view::snapshotCount(a);
  // Only a partly bad archive is a fraction: 2 bad of 5 sets the flag, 0 of 5 and 5 of 5 do not.
  Put(d, "Fraction", a.Bad > 0 && a.Bad < n);
  Put(d, "Bad", std::to_string(a.Bad));
  Put(d, "SnapN", std::to_string(n));
  Put(d, "Stale", a.Stale);
  Put(d, "Discovered", Opt(a.Discovered));
  Put(d, "JobBad", a.JobBad);
  Put(d, "DumpBad", a.DumpBad);
  Put(d, "Shrunk", a.Shrunk);

  std::vector<mustache::data> block = Items(a.Notes.size());
  std::vector<mustache::data> inline_notes = Items(a.Notes.size());
  for (const view::Note& note : a.Notes) {
    // A note with a fix or raw text becomes a block, the rest stay inline. The fix wins: raw text
    // goes to the template only when there is no fix.
    if (!note.Fix.empty() || !note.Raw.empty()) {
      mustache::data b = NoteData(note);
      Put(b, "FixHTML", note.Fix.empty() ? mustache::data(false) : mustache::data(ticks(note.Fix)));
      Put(b, "Raw", note.Fix.empty() ? Opt(note.Raw) : mustache::data(false));
      block.push_back(std::move(b));
    } else {
      inline_notes.push_back(NoteData(note));
    }
  }
  Put(d, "HasInlineNotes", !inline_notes.empty());
  Put(d, "BlockNotes", List(block));
  Put(d, "InlineNotes", List(inline_notes));

  // The rows themselves come with the card's first unfolding (snapshotsModel).
  Put(d, "HasSnaps", n > 0);
  Put(d, "ManyCounts", a.SnapCounts.size() > 1);
  std::vector<mustache::data> counts = Items(a.SnapCounts.size());
  for (const auto& c : a.SnapCounts) {
    mustache::data cd;
    Put(cd, "Status", c.Status);
    Put(cd, "Label", c.Label);
    Put(cd, "N", std::to_string(c.N));
    counts.push_back(std::move(cd));
  }
  Put(d, "SnapCounts", List(counts));
  return d;
}

// The index is the host's place in the dashboard's list and index 0 is the selected host, so
// reordering the list changes which one starts selected.
mustache::data HostData(const view::HostView& h, size_t idx) {
  mustache::data d;
  std::string i = std::to_string(idx);
  Put(d, "Idx", i);
  Put(d, "Sel", idx == 0);
  Put(d, "Name", h.Name);
  Put(d, "Demo", h.Demo);
  Put(d, "Status", h.Status);
  Put(d, "StatusLabel", statusLabel(h.Status));
  bool idle = h.Status == "idle";
  Put(d, "Idle", idle);
  Put(d, "Line", (idle || h.Status == "paused") ? h.Reason : h.Short);
  // Sizes "1 TB" and "200 GB" give "1 TB, 200 GB free"; with one of them missing the comma goes
  // too. Both missing, or an idle host, give no line.
  std::string size = h.SizeHuman;
  if (!h.SizeHuman.empty() && !h.FreeHuman.empty()) size += ", ";
  if (!h.FreeHuman.empty()) size += h.FreeHuman + " free";
  Put(d, "SizeLine", idle ? mustache::data(false) : Opt(size));

  const store::HostSettings& s = h.Settings;
  Put(d, "PollSec", std::to_string(s.PollSec));
  Put(d, "DeepSec", std::to_string(s.DeepSec));
  Put(d, "RecheckDays", std::to_string(s.RecheckDays));
  Put(d, "Coverage", std::to_string(s.Coverage));
  Put(d, "StartTime", s.StartTime);
  Put(d, "Integrity", Bool(s.Integrity));
  Put(d, "ReadData", Bool(s.ReadData));
  Put(d, "ReadDataSubset", std::to_string(s.ReadDataSubset));
  Put(d, "Restore", Bool(s.Restore));
  Put(d, "FreshHours", std::to_string(s.FreshHours));
  Put(d, "RestorePath", s.RestorePath);
  Put(d, "RequiredPaths", s.RequiredPaths);
  Put(d, "AutoUpdate", Bool(s.AutoUpdate));
  Put(d, "CloudRepo", h.CloudRepo);
  Put(d, "HostInfo", Opt(h.HostInfo));

  // Attention and explanation do not show together: ShowExplanation below needs this flag to be
  // false. A proven host shows neither, whatever its texts. The attention list is filled all the
  // same; the flag decides for the template.
  bool attention = !h.AttentionHead.empty() && h.Status != "proven";
  Put(d, "ShowAttention", attention);
  Put(d, "AttentionHead", h.AttentionHead);
  std::vector<mustache::data> att = Items(h.Attention.size());
  for (const auto& a : h.Attention) {
    mustache::data ad;
    Put(ad, "Repo", a.Repo);
    Put(ad, "Problems", Joined(a.Problems, " · "));
    att.push_back(std::move(ad));
  }
  Put(d, "Attention", List(att));
  std::vector<mustache::data> notes = Items(h.HostNotes.size());
  for (size_t k = 0; k < h.HostNotes.size(); ++k) notes.push_back(NoteData(h.HostNotes[k], k == 0));
  Put(d, "HasHostNotes", !h.HostNotes.empty());
  Put(d, "HostNotes", List(notes));
  Put(d, "ShowExplanation", !attention && !h.Explanation.empty() && h.Status != "proven");
  Put(d, "Explanation", h.Explanation);

  Put(d, "ManyArchives", h.Archives.size() > 1);
  Put(d, "ArchiveCount", std::to_string(h.Archives.size()));
  std::vector<mustache::data> archives = Items(h.Archives.size());
  for (const auto& a : h.Archives) archives.push_back(ArchiveData(a));
  Put(d, "Archives", List(archives));
  Put(d, "Reading", Opt(h.Reading));
  return d;
}

}  // namespace

mustache::data overviewModel(const view::Dashboard& dashboard,
                             const std::vector<FailingChannel>& failing, bool auth_enabled) {
  mustache::data d;
  Put(d, "authEnabled", auth_enabled);
  std::vector<mustache::data> banners = Items(failing.size());
  for (const FailingChannel& f : failing) {
    mustache::data b;
    Put(b, "Name", f.Name);
    Put(b, "Since", f.Since);
    Put(b, "Error", f.Error);
    Put(b, "Count", f.Count);
    banners.push_back(std::move(b));
  }
  Put(d, "Failing", List(banners));
  std::vector<mustache::data> hosts = Items(dashboard.Hosts.size());
  for (size_t i = 0; i < dashboard.Hosts.size(); ++i)
    hosts.push_back(HostData(dashboard.Hosts[i], i));
  Put(d, "Hosts", List(hosts));
  std::vector<mustache::data> tips = Items(dashboard.Tips.size());
  for (const auto& t : dashboard.Tips) {
    mustache::data td;
    Put(td, "Title", t.Title);
    Put(td, "Text", t.Text);
    Put(td, "Detected", t.Detected);
    // Joined turns an empty list into an empty text, which the engine counts as true, so the
    // template needs this separate flag.
    Put(td, "HasAffected", !t.Affected.empty());
    Put(td, "Affected", Joined(t.Affected, ", "));
    tips.push_back(std::move(td));
  }
  Put(d, "Tips", List(tips));
  return d;
}

// Each row carries the archive's name, because this model has no enclosing archive value to look
// it up in. An archive without snapshots gives an empty list, so a section over it prints nothing.
mustache::data snapshotsModel(const view::Archive& a) {
  mustache::data snaps(mustache::data::type::list);
  for (const auto& s : a.Snapshots) {
    mustache::data sd;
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

// handleDetail adds "History" to the returned value when its query succeeds, so that key has to
// stay free here. The update note arrives empty when there is none or its lookup failed, and Opt
// then turns it into false.
mustache::data detailModel(const view::HostDetail& detail, bool auth_enabled,
                           const std::string& update_note) {
  mustache::data d;
  d.set("authEnabled", auth_enabled);
  d.set("Name", detail.Name);
  d.set("HostPath", pathSegment(detail.Name));
  d.set("Status", detail.Status);
  d.set("Verdict", detail.Verdict);
  d.set("Explanation", Opt(detail.Explanation));
  d.set("UpdateNote", Opt(update_note));
  mustache::data todo(mustache::data::type::list);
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
    // The two texts are independent: a repository may have one, both or neither, and the live-file
    // text comes first when both are there.
    if (r.Restore && !r.Restore->LiveText.empty()) {
      proof.push_back(mustache::data(r.Restore->LiveText));
    }
    if (r.RestoreEstimate) proof.push_back(mustache::data(r.RestoreEstimate->Text));
    rd.set("Proof", std::move(proof));
    repos.push_back(std::move(rd));
  }
  d.set("Repos", std::move(repos));
  mustache::data facts(mustache::data::type::list);
  for (const auto& [label, value] : detail.Facts) {
    mustache::data fd;
    fd.set("Label", label);
    fd.set("Value", value);
    facts.push_back(std::move(fd));
  }
  d.set("Facts", std::move(facts));
  return d;
}

}  // namespace ambervane::web
