// The overview's model: one HostView per host rolled up from its repository rows, the hosts
// worst first, fleet counts and the hygiene tips.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "server/store/settings.h"
#include "server/view/archive.h"
#include "server/view/note.h"
#include "server/view/repo_row.h"

namespace ambervane::view {

// A repository that needs a look, with its short problem phrases.
struct Attention {
  std::string Repo{};
  std::vector<std::string> Problems{};
  bool operator==(const Attention&) const = default;
};

// One line of a host's facts ("Agent version", "Last report", "Restic cache").
struct Fact {
  std::string Label{};
  std::string Value{};
  bool operator==(const Fact&) const = default;
};

struct HostView {
  std::string Name{};
  // "proven", "unproven", "warn", "fail", "idle", "paused" or "checking"
  std::string Status{};
  std::string Reason{};
  std::string Short{};  // the host list's one line
  std::string Verdict{};
  std::string Explanation{};
  std::vector<std::string> WhatToDo{};
  std::vector<Fact> Facts{};
  bool RiskNoOffsite = false;  // repositories, and none of them off this host
  std::vector<Note> HostNotes{};
  std::string HostInfo{};
  std::vector<view::Attention> Attention{};
  std::string AttentionHead{};
  std::string CloudRepo{};
  std::vector<RepoRow> Repos{};
  std::vector<Archive> Archives{};
  ArchiveSummary Summary{};
  std::string SizeHuman{};
  std::string FreeHuman{};
  store::HostSettings Settings{};
  std::string Reading{};  // shown instead of the archives while a first check runs
  // A paused host's status before the pause, from its last known state; "" when not paused.
  std::string LastStatus{};
  // A made-up host of demo mode: shown after the real hosts, never counted with them.
  bool Demo = false;
  bool operator==(const HostView&) const = default;
};

struct Counts {
  int64_t Proven = 0;
  int64_t Warn = 0;
  int64_t Fail = 0;
  int64_t Silent = 0;
  int64_t Unproven = 0;
  int64_t Paused = 0;
  bool operator==(const Counts&) const = default;
};

struct Tip {
  std::string Title{};
  std::string Text{};
  bool Detected = false;  // the server checks the hosts for this one
  std::vector<std::string> Affected{};
  bool operator==(const Tip&) const = default;
};

struct Dashboard {
  std::string Verdict{};  // "ALL OK", "NOT OK" or "NOT PROVEN YET"
  std::string Summary{};
  view::Counts Counts{};
  std::vector<HostView> Hosts{};  // worst first
  std::vector<Tip> Tips{};
  bool operator==(const Dashboard&) const = default;
};

// The verdict heading, paragraph and steps for a host status. `cause` (RepoRow::cause of the
// row that decided the status) picks the steps of a failing host, so they speak of the check
// that failed; a paused host's `detail` is its last known state.
struct VerdictCopy {
  std::string Verdict{};
  std::string Explanation{};
  std::vector<std::string> WhatToDo{};
};
VerdictCopy verdictCopy(std::string_view status, std::string_view name, std::string_view detail,
                        std::string_view cause = {});

// A host's status, reason and short line from its repository rows: the worst row decides.
struct Rollup {
  std::string Status{};
  std::string Reason{};
  std::string Short{};
  std::string Cause{};  // the deciding row's cause
  // Of a paused host: the status it had before the pause, and that state in words.
  std::string LastStatus{};
  std::string LastState{};
};
Rollup hostRollup(const std::vector<RepoRow>& rows);
std::string hostShort(const std::vector<RepoRow>& rows);
// The usual gap between backups of the first repository that has one, as humanAge; or "".
std::string hostCadence(const std::vector<RepoRow>& rows);

// Fills Attention and AttentionHead from the view's (sorted) archives and host notes.
void FinishAttention(HostView& view);
// "this host needs a look", "the repository needs a look", "2 of 3 repositories need a look".
std::string AttentionHead(const std::vector<Attention>& list, size_t archives, bool host_notes);

// A host whose clock differs from the server's by more than this gets a note: TLS, restic's
// locks and schedules all go wrong with it. Five minutes is well above the time a report
// takes to arrive, and below the 30 minutes after which restic takes a lock for stale.
inline constexpr int64_t kClockSkewLimit = 300;  // seconds
// The note of a host whose clock is off by more than kClockSkewLimit; none otherwise.
std::optional<Note> clockNote(const HostRecord& host);
// The host's notes: those of its health record, then the clock note.
std::vector<Note> HostNotesOf(const HostRecord& host);

// Silent: never reported, or quiet for longer than its interval plus half of it (at least
// 30 seconds). The age counts from the last report, or from enrolment before the first one.
bool hostSilent(const HostRecord& host, const common::Time& now);
int64_t hostAge(const HostRecord& host, const common::Time& now);

// One host's view; a silent host that is not paused reads nothing beyond its host row. Its
// archives carry their snapshot counts, not the snapshot rows (see hostArchives).
HostView hostView(const HostRows& rows, const common::Time& now);
// One host's archives in the view's order, each with its snapshot rows: what an overview card
// shows when unfolded. Built from the stored rows even while the agent is silent.
std::vector<Archive> hostArchives(const HostRows& rows, const common::Time& now);
// The status, reason and short line hostView gives the host, from its repository rows and
// host notes (HostNotes of its health), without the archives and the rest of the view:
// "idle" for a silent host that is not paused, "paused" (with the last known state) when
// monitoring is off, else the roll-up of `repos`, which a host note keeps from reading
// "proven" or "unproven".
Rollup hostStatus(const HostRecord& host, const std::vector<RepoRow>& repos,
                  const std::vector<Note>& host_notes, const common::Time& now);
// One view per host, in the order given.
std::vector<HostView> HostViews(const std::vector<HostRows>& fleet, const common::Time& now);

// Worst first ("idle", "fail", "warn", "proven", then the rest), each group by name.
void sortHostViews(std::vector<HostView>& hosts);
// "1 host critical · 2 failed · 1 need attention · 1 not proven yet · 5 healthy · 1 paused";
// "no hosts reporting yet".
std::string summarize(const Counts& counts);
// Sorts the hosts and adds the fleet's counts, verdict and tips. Demo hosts follow the real
// ones (sorted among themselves) and count for none of the fleet's figures.
Dashboard BuildDashboard(std::vector<HostView> hosts);

}  // namespace ambervane::view
