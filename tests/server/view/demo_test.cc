// Demo mode's made-up fleet: which host shows which status, verdict and archive states, read
// through the same rules as real hosts.
#include "server/view/demo.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "server/view/view_fixture.h"

namespace ambervane::view {
namespace {

// One archive as the panel shows it: name, status word, snapshots and corrupted snapshots.
struct Shown {
  std::string name, status;
  size_t snapshots = 0;
  int64_t bad = 0;
  // Compares all four fields, so EXPECT_EQ on two vectors of these also checks the order of the
  // archives.
  bool operator==(const Shown&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Shown.
// A mismatch then prints as pg-base:fullyrestoreable:60:0 instead of raw bytes.
void PrintTo(const Shown& s, std::ostream* os) {
  *os << s.name << ":" << s.status << ":" << s.snapshots << ":" << s.bad;
}

struct Expected {
  std::string host, status, verdict;  // an empty verdict is not checked
  std::vector<Shown> archives;        // in the order the panel shows them, worst first
};

// Copies the hosts into a map for lookup by name. On a repeated name emplace keeps the first host,
// so the map ends up smaller than the vector; the fleet-size test relies on that to notice
// duplicates.
std::map<std::string, HostView> ByName(const std::vector<HostView>& hosts) {
  std::map<std::string, HostView> out;
  for (const HostView& h : hosts) out.emplace(h.Name, h);
  return out;
}

// Keeps the view's own order, because Fleet() lists the archives worst first. The count comes from
// snapshotCount and not from a.Snapshots, which is empty in the overview's archives.
std::vector<Shown> ShownArchives(const HostView& h) {
  std::vector<Shown> out;
  for (const Archive& a : h.Archives) {
    out.push_back({a.Name, a.Status, static_cast<size_t>(snapshotCount(a)), a.Bad});
  }
  return out;
}

// Lists 19 of the 21 demo hosts: five written out and fourteen numbered web hosts. The other two,
// demo-storage-farm and demo-db-findings, have too many archives or notes for a full listing and
// are checked by their own tests below.
std::vector<Expected> Fleet() {
  std::vector<Expected> cases = {
      {"demo-db-primary",
       "proven",
       "All OK",
       {{"pg-base", "fullyrestoreable", 60, 0}, {"pg-wal", "restoreable", 40, 0}}},
      {"demo-fileserver",
       "warn",
       "Needs attention",
       {{"scans", "noaccess", 3, 0}, {"shares", "unverified", 18, 0}}},
      // Its three oldest snapshots failed their restore tests, the newer ones restore.
      {"demo-mail",
       "warn",
       "Needs attention",
       {{"maildirs", "corrupted", 8, 3}, {"mail-config", "restoreable", 10, 0}}},
      {"demo-app-cluster",
       "fail",
       "",
       {{"uploads", "corrupted", 12, 12},
        {"search-index", "unverified", 6, 0},
        {"app-data", "restoreable", 20, 0},
        {"app-config", "fullyrestoreable", 14, 0}}},
      {"demo-offsite", "idle", "", {}},
  };
  // The number decides the state: 01 to 08 proven, 09 and 10 warn, 11 and 12 fail, 13 and 14 idle
  // without archives. The two-digit padding is part of the name, so k = 3 gives demo-web-03.
  for (int k = 1; k <= 14; ++k) {
    const std::string name = fmt::format("demo-web-{:02d}", k);
    if (k <= 8) cases.push_back({name, "proven", "", {{"site", "restoreable", 24, 0}}});
    else if (k <= 10) cases.push_back({name, "warn", "", {{"site", "unverified", 18, 0}}});
    else if (k <= 12) cases.push_back({name, "fail", "", {{"site", "corrupted", 12, 12}}});
    else cases.push_back({name, "idle", "", {}});
  }
  return cases;
}

TEST(DemoHosts, EachHostShowsItsStatusVerdictAndArchiveStates) {
  const auto hosts = ByName(demoHostViews(testing::Now()));
  for (const Expected& want : Fleet()) {
    SCOPED_TRACE(want.host);
    auto it = hosts.find(want.host);
    // Has to be an ASSERT, since the iterator is dereferenced right after. One absent host
    // therefore ends the test, and the hosts after it are not compared.
    ASSERT_NE(it, hosts.end());
    EXPECT_EQ(it->second.Status, want.status);
    if (!want.verdict.empty()) EXPECT_EQ(it->second.Verdict, want.verdict);
    EXPECT_EQ(ShownArchives(it->second), want.archives);
  }
}

TEST(DemoHosts, TwentyOneHostsAndTheMixedOnesCoverEveryArchiveState) {
  const std::vector<HostView> all = demoHostViews(testing::Now());
  ASSERT_EQ(all.size(), 21u);
  const auto hosts = ByName(all);
  // ByName drops repeats, so a map of 21 entries beside a vector of 21 proves the names unique.
  EXPECT_EQ(hosts.size(), 21u) << "names repeat";
  for (const HostView& h : all) EXPECT_TRUE(h.Name.starts_with("demo-")) << h.Name;

  const struct {
    std::string host, status;
    size_t archives;
    std::vector<std::string> states;  // every archive state it must show
  } mixed[] = {
      {"demo-storage-farm",
       "warn",
       10,
       {"corrupted", "noaccess", "unverified", "restoreable", "fullyrestoreable"}},
      {"demo-db-findings", "warn", 6, {"restoreable"}},
  };
  for (const auto& want : mixed) {
    SCOPED_TRACE(want.host);
    // A name that is gone makes at() throw, which GoogleTest reports as a failure of this test.
    const HostView& h = hosts.at(want.host);
    EXPECT_EQ(h.Status, want.status);
    ASSERT_EQ(h.Archives.size(), want.archives);
    // The listed states are a minimum: each must occur on at least one archive, and further states
    // do not fail the test.
    for (const std::string& state : want.states) {
      EXPECT_TRUE(std::ranges::any_of(h.Archives, [&](const Archive& a) { return a.Status == state; }))
          << state;
    }
  }
  EXPECT_EQ(hosts.at("demo-db-findings").Verdict, "Needs attention");
}

// The overview counts the snapshots; a card's rows come from the host's own archives.
TEST(DemoHosts, AHostsArchivesCarryTheRowsTheOverviewCounts) {
  // One moment feeds both calls, so the overview and the rows describe the same fleet at the same
  // time.
  const common::Time now = testing::Now();
  const auto views = ByName(demoHostViews(now));
  for (const HostRows& rows : demoHostRows(now)) {
    SCOPED_TRACE(rows.Host.Name);
    const HostView& view = views.at(rows.Host.Name);
    const std::vector<Archive> archives = hostArchives(rows, now);
    // The loop below indexes both lists with one i, so a difference in length must stop the test
    // first.
    ASSERT_EQ(archives.size(), view.Archives.size());
    for (size_t i = 0; i < archives.size(); ++i) {
      EXPECT_EQ(archives[i].Name, view.Archives[i].Name);
      // The overview drops the snapshot rows but still has to know their number, so snapshotCount
      // must answer correctly for an archive whose list is empty.
      EXPECT_TRUE(view.Archives[i].Snapshots.empty());
      EXPECT_EQ(static_cast<int64_t>(archives[i].Snapshots.size()), snapshotCount(view.Archives[i]));
    }
  }
}

// The findings host exists to show every note the real rules write; each must be there.
TEST(DemoHosts, FindingsHostShowsEveryKindOfNote) {
  // Held by value: the map is a temporary that is gone after this statement, and a reference into
  // it would dangle.
  const HostView h = ByName(demoHostViews(testing::Now())).at("demo-db-findings");
  std::string text;
  for (const Archive& a : h.Archives) {
    // Text, title and raw output go into one string, so a finding counts wherever it is shown. The
    // search below does not tie it to a certain archive or note.
    for (const Note& n : a.Notes) text += n.Text + " | " + n.Title + " | " + n.Raw + "\n";
  }
  for (const Note& n : h.HostNotes) text += n.Text + " | " + n.Title + "\n";
  for (const char* finding : {"could not read 14 files", "/etc/app/config.yml", "one password",
                              "0644", "old backup was removed", "rsync error", "locked",
                              "unable to open cache", "timer backup-mail.timer, stopped",
                              "running now", "/var/lib/postgresql", "0.14.0"}) {
    EXPECT_NE(text.find(finding), std::string::npos) << finding << " in\n" << text;
  }
}

}  // namespace
}  // namespace ambervane::view
