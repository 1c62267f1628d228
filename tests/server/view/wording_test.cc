// Texts that name what was measured, from stored-row fixtures: the steps of a failing host by
// the check that failed, problem words read in failure texts only, "fully restorable" only for
// snapshots the whole read-data check saw, the note of a host whose clock is off, and a paused
// host's last known state. Each case notes what the views showed before.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/records_json.h"
#include "server/view/archive.h"
#include "server/view/host_detail.h"
#include "server/view/host_view.h"
#include "server/view/view_fixture.h"

namespace ambervane::view {
namespace {

using namespace testing;

// A passing detail that holds no problem words, so a case built on it can turn bad only through
// what else the case adds.
const std::string kRestoreOk = "restored /etc/hostname (12 B) and read it back in full";

// Each step ends with a newline, so one search covers the whole list and a phrase cannot match
// across the border of two steps. An empty list gives "".
std::string Joined(const std::vector<std::string>& steps) {
  std::string out;
  for (const std::string& s : steps) out += s + "\n";
  return out;
}

// The cases differ in where the failure is stored: in the repository's dump list, in an integrity
// check, in a metadata check or in a restore test. The steps must name that source, and they must
// not blame a check that passed or never ran.
TEST(Wording, AFailingHostsStepsSpeakOfTheCheckThatFailed) {
  const std::string cut =
      R"([{"path":"/var/backups/shop.sql","snapshot":"s1","status":"fail",)"
      R"("detail":"incomplete: sql stops after 2.1 MB without its end-of-dump marker"}])";
  const struct {
    std::string name;  // and what the steps said before
    std::function<void(HostRows&, RepoRecord&)> rows;
    // One phrase that must occur in the joined steps, and one that must not.
    std::string names, never;
  } cases[] = {
      {"a cut-off dump beside passing restore tests (was: A restore test failed)",
       [&](HostRows& h, RepoRecord& r) {
         // A dump result sits in the repository row and not among the checks. The only check here
         // passes, so the "fail" expected below has to come from this text.
         r.DumpsJSON = cut;
         AddCheck(h, r, 1, "restore_test", "ok", kRestoreOk, "s1");
       },
       "database dump", "restore test failed"},
      {"a damaged pack found by restic check (was: A restore test failed)",
       [](HostRows& h, RepoRecord& r) {
         // The passing restore test stands beside the failed integrity check to show that the
         // steps follow the check that failed, not merely the presence of a restore test.
         AddCheck(h, r, 1, "restore_test", "ok", kRestoreOk, "s1");
         AddCheck(h, r, 1, "integrity", "fail", "pack 3f2a is damaged");
       },
       "restic check", "restore test failed"},
      {"a repository that cannot be opened",
       [](HostRows& h, RepoRecord& r) {
         AddCheck(h, r, 1, "metadata", "fail", "wrong password or no key found");
       },
       "could not open or list", "restore test failed"},
      {"a failed restore test",
       [](HostRows& h, RepoRecord& r) {
         AddCheck(h, r, 1, "restore_test", "fail", "reading /etc/hostname failed: pack gone", "s1");
       },
       "A restore test failed", "database dump"},
  };
  for (const auto& c : cases) {
    HostRows h = Host("db-01");
    c.rows(h, AddRepo(h, "data"));
    HostDetail d = hostDetail(h, Now());
    EXPECT_EQ(d.Status, "fail") << c.name;
    const std::string steps = Joined(d.WhatToDo);
    EXPECT_NE(steps.find(c.names), std::string::npos) << c.name << "\n" << steps;
    EXPECT_EQ(steps.find(c.never), std::string::npos) << c.name << "\n" << steps;
    // The overview's verdict says the same.
    EXPECT_EQ(Joined(hostView(h, Now()).WhatToDo), steps) << c.name;
  }
}

// Both details contain words for denied access, the first only inside a file name. The status
// decides whether they count: with "ok" the archive stays "restoreable", with "fail" the same kind
// of words gives "noaccess".
TEST(Wording, ProblemWordsAreReadInFailureTextsOnly) {
  const struct {
    std::string name;  // and what the views showed before
    std::string status, detail;
    std::string archive, host_short;
  } cases[] = {
      {"a passing restore test of a file named for a problem (was: can't open repository)", "ok",
       "restored /srv/firewall/blocked-permission-denied.txt (2 KB) and read it back in full",
       "restoreable", "All good"},
      {"a failing check that says so", "fail", "open repository: permission denied", "noaccess",
       "can't open repository"},
  };
  for (const auto& c : cases) {
    HostRows h = Host("db-01");
    AddCheck(h, AddRepo(h, "data"), 1, "restore_test", c.status, c.detail);
    HostView v = hostView(h, Now());
    // Stops the test before the index below could read past an empty list.
    ASSERT_EQ(v.Archives.size(), 1u) << c.name;
    EXPECT_EQ(v.Archives[0].Status, c.archive) << c.name;
    EXPECT_EQ(v.Short, c.host_short) << c.name;
  }
}

// The order in time is what matters: snapshot "before" is 30 hours old, the full check 20 and
// snapshot "after" 2. The check can vouch only for the older one.
TEST(Wording, FullyRestorableOnlyForSnapshotsTheReadDataCheckSaw) {
  HostRows h = Host("db-01");
  RepoRecord& r = AddRepo(h, "data");
  std::vector<protocol::SnapshotInfo> list = {
      {.ID = "before", .Time = HoursAgo(30)},
      {.ID = "after", .Time = HoursAgo(2)},  // made after the check below
  };
  r.SnapshotsJSON = protocol::ToJsonText(list);
  AddCheck(h, r, 20, "integrity_full", "ok", "no errors were found");
  // The restore test names a snapshot that is not in the list, so it verifies neither entry, yet
  // it still counts for the archive as a whole.
  AddCheck(h, r, 1, "restore_test", "ok", kRestoreOk, "elsewhere");
  std::vector<Archive> archives = hostArchives(h, Now());
  ASSERT_EQ(archives.size(), 1u);
  ASSERT_EQ(archives[0].Snapshots.size(), 2u);
  // Before: both "fullyrestoreable", the archive too.
  EXPECT_EQ(archives[0].Snapshots[0].Name, "after");
  // The list was stored oldest first and comes back newest first, so index 0 is the snapshot the
  // check could not have seen.
  EXPECT_EQ(archives[0].Snapshots[0].Status, "unverified");
  EXPECT_EQ(archives[0].Snapshots[0].LastVerified, "");
  EXPECT_EQ(archives[0].Snapshots[1].Status, "fullyrestoreable");
  // One snapshot outside the full check is enough to keep the archive below "fullyrestoreable".
  EXPECT_EQ(archives[0].Status, "restoreable");
}

TEST(Wording, AHostWhoseClockIsOffGetsANoteSayingByHowMuch) {
  const struct {
    std::string name;
    // Seconds, positive when the host is ahead. No value means not measured, which is kept apart
    // from a measured zero.
    std::optional<int64_t> skew;
    std::string note;  // "" for none
  } cases[] = {
      {"30 days ahead", 30 * 86400, "This host's clock is 30d ahead of the server's"},
      {"an hour behind", -3600, "This host's clock is 60m behind the server's"},
      {"four minutes ahead: within what a report's travel may take", 240, ""},
      {"never measured", std::nullopt, ""},
  };
  // The limit lies somewhere between 240 and 3600 seconds. An hour is still written as "60m",
  // while 30 * 86400 seconds become "30d".
  for (const auto& c : cases) {
    HostRows h = Host("db-01");
    h.Host.ClockSkew = c.skew;
    AddCheck(h, AddRepo(h, "data"), 1, "restore_test", "ok", kRestoreOk);
    HostView v = hostView(h, Now());
    if (c.note.empty()) {
      EXPECT_TRUE(v.HostNotes.empty()) << c.name;
      EXPECT_EQ(v.Status, "proven") << c.name;
      continue;
    }
    ASSERT_EQ(v.HostNotes.size(), 1u) << c.name;
    EXPECT_EQ(v.HostNotes[0].Text, c.note) << c.name;
    EXPECT_NE(v.HostNotes[0].Title.find("restic"), std::string::npos) << c.name;
    // The restore test passed, so the clock alone lowers the host from "proven" to "warn" and
    // supplies the reason.
    EXPECT_EQ(v.Status, "warn") << c.name;
    EXPECT_EQ(v.Reason, c.note) << c.name;
  }
}

TEST(Wording, APausedHostKeepsItsLastKnownStateInTheVerdict) {
  HostRows paused = Host("db-01");
  // A poll interval of zero is what makes the host count as paused.
  paused.Host.Settings.PollSec = 0;
  AddCheck(paused, AddRepo(paused, "data"), 1, "restore_test", "fail",
           "reading /etc/hostname failed: pack gone");
  HostRows fine = Host("db-02");
  AddCheck(fine, AddRepo(fine, "data"), 1, "restore_test", "ok", kRestoreOk);

  HostView v = hostView(paused, Now());
  EXPECT_EQ(v.Status, "paused");
  EXPECT_EQ(v.LastStatus, "fail");
  EXPECT_EQ(v.Reason, "monitoring paused · last known state: archive corrupted — restore may fail");
  EXPECT_NE(v.Explanation.find("Last known state: Backup is bad — reading /etc/hostname failed"),
            std::string::npos)
      << v.Explanation;
  EXPECT_EQ(hostDetail(paused, Now()).Explanation, v.Explanation);

  // Before: "ALL OK", "1 healthy".
  Dashboard d = BuildDashboard(HostViews({paused, fine}, Now()));
  // The paused host's last failure still decides the verdict, although the summary counts that
  // host as paused and not as failing.
  EXPECT_EQ(d.Verdict, "NOT OK");
  EXPECT_EQ(d.Summary, "1 healthy · 1 paused");
  EXPECT_EQ(d.Counts.Paused, 1);

  // A paused host whose last state was proven is not counted as healthy either.
  paused.Checks.clear();
  // The passing check goes to the existing repository and, with the old rows cleared, is the only
  // one left. Calling AddRepo again would have given the host a second repository.
  AddCheck(paused, paused.Repos[0], 1, "restore_test", "ok", kRestoreOk);
  d = BuildDashboard(HostViews({paused, fine}, Now()));
  // Without the failure the verdict improves, but a paused host is no current proof, so it stops
  // short of "ALL OK".
  EXPECT_EQ(d.Verdict, "NOT PROVEN YET");
  EXPECT_EQ(d.Summary, "1 healthy · 1 paused");
}

}  // namespace
}  // namespace ambervane::view
