// What the restore tests prove, from stored-row fixtures: "proven" only after a restore test
// passed, a failed snapshot counted for as long as it is in the repository, and the restore
// line and its live-file comparison taken from one test. Each case notes what the rows showed
// before these rules.
#include "server/view/proof.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/records_json.h"
#include "server/view/host_detail.h"
#include "server/view/host_view.h"
#include "server/view/repo_rows.h"
#include "server/view/time_text.h"
#include "server/view/view_fixture.h"

namespace ambervane::view {
namespace {

using namespace testing;

// The two texts differ in path and size, so an expected detail shows which snapshot's test it was
// taken from.
const std::string kRestoreA = "restored /srv/app/a.db (1.0 MB) and read it back in full";
const std::string kRestoreB = "restored /srv/app/b.db (2.0 MB) and read it back in full";
const std::string kPackGone =
    "a backup here can't be restored — reading /srv/app/a.db failed: pack 3f2a91c0 not found";

// A restore test of `snapshot` `hours_ago` before Now, with its live-file comparison.
void Restore(HostRows& h, const RepoRecord& r, double hours_ago, const std::string& snapshot,
             const std::string& status, const std::string& detail, const std::string& live = "") {
  AddCheck(h, r, hours_ago, "restore_test", status, detail, snapshot);
  // AddCheck appends to Checks, so back() is the check just added. Nothing else may be added
  // between these two lines, or the comparison would land on another check.
  h.Checks.back().Live = live;
}

// The stored list: (id, hours ago, verdict of its newest restore test).
std::string Listed(const std::vector<std::tuple<std::string, double, std::string>>& snaps) {
  // Status here is the verdict kept in the list itself. It is separate from the checks added with
  // Restore, so a case has to keep the two in agreement by hand.
  std::vector<protocol::SnapshotInfo> list;
  for (const auto& [id, hours, status] : snaps) {
    list.push_back({.ID = id, .Time = HoursAgo(hours), .Status = status});
  }
  return protocol::ToJsonText(list);
}

// Keeps the single repository's row beside its host's view, so a case can check that both levels
// say the same.
struct Seen {
  RepoRow row;
  HostView host;
};

// Expects exactly one repository. EXPECT is used because ASSERT cannot return from a function that
// yields a value; the empty RepoRow then avoids calling front() on an empty vector, and the test
// fails with a message and not a crash.
Seen Look(const HostRows& h) {
  HostView v = hostView(h, Now());
  EXPECT_EQ(v.Repos.size(), 1u);
  return {v.Repos.empty() ? RepoRow{} : v.Repos.front(), v};
}

// Passing metadata and integrity checks are not enough for "proven", and the detail must say why:
// tests are off, no result is back, or no file could be chosen. A failed check is stronger than a
// missing restore test and shows as "fail".
TEST(Proof, ProvenOnlyOnceARestoreTestPassed) {
  const struct {
    std::string name;  // and what the rows showed before
    std::function<void(HostRows&, RepoRecord&)> rows;
    std::string status, detail, host_short, verdict;
  } cases[] = {
      {"integrity and metadata passed, no restore test (was: proven, All good, All OK)",
       [](HostRows& h, RepoRecord& r) {
         AddCheck(h, r, 1, "metadata", "ok", "3 snapshots");
         AddCheck(h, r, 1, "integrity", "ok", "no errors were found");
       },
       "unproven", "not proven yet — no restore test has passed yet", "not proven yet",
       "Not proven yet"},
      {"restore tests off (was: proven, All good, All OK)",
       [](HostRows& h, RepoRecord& r) {
         // The integrity check still passes here, so the only reason left to report is the host's
         // setting.
         h.Host.Settings.Restore = false;
         AddCheck(h, r, 1, "integrity", "ok", "no errors were found");
       },
       "unproven",
       "not proven yet — restore tests are off for this host: the checks ran, but no file was "
       "restored",
       "not proven yet", "Not proven yet"},
      {"no result back yet (was: warn, no checks reported yet)", [](HostRows&, RepoRecord&) {},
       "unproven", "not proven yet — the first check is running", "not proven yet",
       "Not proven yet"},
      {"no file could be chosen to restore (was: warn)",
       [](HostRows& h, RepoRecord& r) {
         AddCheck(h, r, 1, "integrity", "ok", "no errors were found");
         // A restore test that ends in "warn" restored nothing. It counts neither as a pass nor as
         // a failure, and its own text becomes the reason after "not proven yet".
         Restore(h, r, 1, "a1", "warn",
                 "no restore test made — the snapshot holds no file to restore");
       },
       "unproven", "not proven yet — no restore test made — the snapshot holds no file to restore",
       "not proven yet", "Not proven yet"},
      {"a restore test passed",
       [](HostRows& h, RepoRecord& r) {
         AddCheck(h, r, 1, "integrity", "ok", "no errors were found");
         Restore(h, r, 1, "a1", "ok", kRestoreA, "identical");
       },
       "proven", kRestoreA, "All good", "All OK"},
      {"a check failed and no restore test passed: the failure shows",
       [](HostRows& h, RepoRecord& r) {
         // There is no passing restore test here either, so this would read "unproven" if the
         // failure did not take precedence.
         AddCheck(h, r, 1, "integrity", "fail", "pack 3f2a is damaged");
       },
       "fail", "pack 3f2a is damaged", "archive corrupted — restore may fail", "Backup is bad"},
  };
  for (const auto& c : cases) {
    HostRows h = Host("db-01");
    // AddRepo creates the repository inside h, and the case then fills both. The host has no other
    // repository, so the host's status is expected to equal the row's.
    c.rows(h, AddRepo(h, "data"));
    const Seen s = Look(h);
    EXPECT_EQ(s.row.Status, c.status) << c.name;
    EXPECT_EQ(s.row.Detail, c.detail) << c.name;
    EXPECT_EQ(s.host.Status, c.status) << c.name;
    EXPECT_EQ(s.host.Short, c.host_short) << c.name;
    EXPECT_EQ(s.host.Verdict, c.verdict) << c.name;
  }
}

// A host that is not proven yet has a count of its own: it adds to neither the healthy hosts nor
// the warnings and failures, but it does keep the fleet from reading "ALL OK".
TEST(Proof, TheFleetCountsHostsNotProvenYetApart) {
  HostRows proven = Host("a");
  Restore(proven, AddRepo(proven, "data"), 1, "s1", "ok", kRestoreA);
  HostRows unproven = Host("b");
  AddCheck(unproven, AddRepo(unproven, "data"), 1, "integrity", "ok", "no errors were found");

  // Before: "ALL OK", "2 healthy".
  Dashboard d = BuildDashboard(HostViews({proven, unproven}, Now()));
  EXPECT_EQ(d.Counts.Proven, 1);
  EXPECT_EQ(d.Counts.Unproven, 1);
  EXPECT_EQ(d.Counts.Warn + d.Counts.Fail, 0);
  EXPECT_EQ(d.Summary, "1 not proven yet · 1 healthy");
  EXPECT_EQ(d.Verdict, "NOT PROVEN YET");
  // Worst first: the host not proven yet before the proven one.
  ASSERT_EQ(d.Hosts.size(), 2u);
  // The hosts went in as a, then b. Finding b first shows that the order comes from the status and
  // not from the input or the name.
  EXPECT_EQ(d.Hosts[0].Name, "b");

  // The same proven host alone gives "ALL OK", so the other verdict was due to the unproven host
  // only.
  d = BuildDashboard(HostViews({proven}, Now()));
  EXPECT_EQ(d.Verdict, "ALL OK");
  EXPECT_EQ(d.Summary, "1 healthy");
}

// The verdict depends on which snapshots are still listed and on the newest test of each one. A
// failure ends when the same snapshot passes later or leaves the repository; a pass of another
// snapshot does not clear it.
TEST(Proof, AFailedSnapshotCountsWhileItIsInTheRepository) {
  // The expected details contain these dates, so they are built from the same offsets, 30 and 6
  // hours, that the listed snapshots use.
  const std::string a_when = longTime(HoursAgo(30));
  const std::string b_when = longTime(HoursAgo(6));
  const std::string shared =
      " — newer backups restore, but restic shares data between snapshots, so they may hold the "
      "same damaged data";
  // A restore test: hours ago, snapshot, status, detail.
  using Test = std::tuple<double, std::string, std::string, std::string>;
  // "Newest" means the snapshot's own time, not the time of its test: b, 6 hours old, is newer
  // than a, 30 hours old. A failed b therefore gives "fail" even though a passed in a later test,
  // while a failed a beside a good b gives only "warn".
  const struct {
    std::string name;  // and what the rows showed before
    std::string listed;
    std::vector<Test> tests;
    std::string status, detail;
  } cases[] = {
      {"older A failed, newer B passed later (was: proven, All good)",
       Listed({{"a", 30, "fail"}, {"b", 6, "ok"}}),
       {{20, "a", "fail", kPackGone}, {2, "b", "ok", kRestoreB}},
       "warn",
       "snapshot a of " + a_when + " failed its restore test: " + kPackGone + shared},
      {"A and B in one report (was: fail, as if the newest could not be restored)",
       Listed({{"a", 30, "fail"}, {"b", 6, "ok"}}),
       {{2, "a", "fail", kPackGone}, {2, "b", "ok", kRestoreB}},
       "warn",
       "snapshot a of " + a_when + " failed its restore test: " + kPackGone + shared},
      {"the newest failed after an older one passed (was: proven when tested apart)",
       Listed({{"a", 30, "ok"}, {"b", 6, "fail"}}),
       {{20, "b", "fail", kPackGone}, {2, "a", "ok", kRestoreA}},
       "fail",
       "the newest backup (snapshot b of " + b_when + ") can't be restored: " + kPackGone},
      {"A passed since its failure",
       Listed({{"a", 30, "ok"}, {"b", 6, "ok"}}),
       {{20, "a", "fail", kPackGone}, {2, "a", "ok", kRestoreA}},
       "proven",
       kRestoreA},
      {"A left the repository",
       Listed({{"b", 6, "ok"}}),
       {{20, "b", "ok", kRestoreB}, {2, "a", "fail", kPackGone}},
       "proven",
       kRestoreB},
  };
  for (const auto& c : cases) {
    HostRows h = Host("db-01");
    RepoRecord& r = AddRepo(h, "data");
    // The list decides whether a failure still counts. In the last case a failed more recently
    // than b passed, but a is not listed, so the row stays "proven" with b's detail.
    r.SnapshotsJSON = c.listed;
    for (const auto& [hours, snapshot, status, detail] : c.tests) {
      Restore(h, r, hours, snapshot, status, detail);
    }
    const Seen s = Look(h);
    EXPECT_EQ(s.row.Status, c.status) << c.name;
    EXPECT_EQ(s.row.Detail, c.detail) << c.name;
    EXPECT_EQ(s.host.Status, c.status) << c.name;
    // The short host text has other wording for each problem, so this checks only that a warning
    // or failure never reads as good.
    if (c.status != "proven") EXPECT_EQ(s.host.Short.find("All good"), std::string::npos) << c.name;
  }
}

// Both tests ran at the same time and both passed, so time and status cannot separate them and
// mixing their fields would be easy. Detail and Live must come as a pair from one of them.
TEST(Proof, TheRestoreLineAndItsLiveFileComparisonComeFromOneTest) {
  // When a comparison "differs", this text becomes the row's detail and the status drops to
  // "warn", although the restore itself passed. The restore line then shows b, the test that found
  // the difference, where "changed" in the first case leaves the row proven and shows a.
  const std::string differs = liveText("differs");
  const struct {
    std::string name;  // and what the rows showed before
    std::string live_a, live_b;
    std::string status, detail, shown, shown_live;
  } cases[] = {
      {"two passing tests: the detail and the live line of the same one (was: b's file beside "
       "a's comparison)",
       "identical", "changed", "proven", kRestoreA, kRestoreA, "identical"},
      {"the live file differs with its size and time unchanged (was: proven)", "identical",
       "differs", "warn", differs, kRestoreB, "differs"},
  };
  for (const auto& c : cases) {
    HostRows h = Host("db-01");
    RepoRecord& r = AddRepo(h, "data");
    r.SnapshotsJSON = Listed({{"a", 30, "ok"}, {"b", 6, "ok"}});
    Restore(h, r, 2, "a", "ok", kRestoreA, c.live_a);
    Restore(h, r, 2, "b", "ok", kRestoreB, c.live_b);
    const Seen s = Look(h);
    EXPECT_EQ(s.row.Status, c.status) << c.name;
    EXPECT_EQ(s.row.Detail, c.detail) << c.name;
    // Restore is optional, so the test has to stop here when it is empty; the next lines
    // dereference it.
    ASSERT_TRUE(s.row.Restore) << c.name;
    EXPECT_EQ(s.row.Restore->Detail, c.shown) << c.name;
    EXPECT_EQ(s.row.Restore->Live, c.shown_live) << c.name;
  }
}

// An estimate of how long a restore takes would mislead beside a newest backup that cannot be
// restored. The passing run uses the same sizes and timings and must give an estimate, which shows
// that the missing one is due to the failure and not to too little data.
TEST(Proof, NoRestoreTimeEstimateBesideAFailedNewestTest) {
  constexpr int64_t MB = int64_t{1} << 20;
  for (const bool newest_fails : {false, true}) {
    HostRows h = Host("db-01");
    RepoRecord& r = AddRepo(h, "data");
    // Both snapshots have a measured size of 10240 MB, so the size to estimate for is known
    // whichever of them is used.
    std::vector<protocol::SnapshotInfo> list = {{.ID = "a",
                                                 .Time = HoursAgo(30),
                                                 .Status = "ok",
                                                 .ContentBytes = 10240 * MB,
                                                 .Measured = true},
                                                {.ID = "b",
                                                 .Time = HoursAgo(6),
                                                 .Status = newest_fails ? "fail" : "ok",
                                                 .ContentBytes = 10240 * MB,
                                                 .Measured = true}};
    r.SnapshotsJSON = protocol::ToJsonText(list);
    // Three passing tests of different sizes lie on one straight line: 40, 50 and 60 MB take 4500,
    // 5500 and 6500 ms, which is 500 ms plus 100 ms per MB. For 10240 MB that gives 1,024,500 ms,
    // about 17 minutes.
    for (int i = 0; i < 3; ++i) {
      Restore(h, r, 20 - i, "a", "ok", kRestoreA);
      h.Checks.back().Bytes = (40 + 10 * i) * MB;
      h.Checks.back().DurationMs = 500 + (40 + 10 * i) * 100;
    }
    // Added last and dated 1 hour ago, after the three passing tests of a at 20, 19 and 18 hours,
    // so those tests stay available as timing data.
    if (newest_fails) Restore(h, r, 1, "b", "fail", kPackGone);
    const RepoRow row = Look(h).row;
    if (!newest_fails) {
      ASSERT_TRUE(row.RestoreEstimate);
      // Only a positive value is required, so the way the estimate is calculated can change
      // without breaking this test.
      EXPECT_GT(row.RestoreEstimate->Seconds, 0);
      continue;
    }
    // Before: "about 17 min" under the failed test.
    EXPECT_EQ(row.Status, "fail");
    EXPECT_FALSE(row.RestoreEstimate);
  }
}

}  // namespace
}  // namespace ambervane::view
