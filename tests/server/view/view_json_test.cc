// Hostile host and repository names pass through the model unchanged and come out of the JSON
// escaped; the keys are the records' field names.
#include "server/view/view_json.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "protocol/json.h"
#include "server/view/demo.h"
#include "server/view/host_detail.h"
#include "server/view/host_view.h"
#include "server/view/repo_rows.h"
#include "server/view/view_fixture.h"

namespace ambervane::view {
namespace {

using namespace testing;

// One name each for markup, for the quote characters and the ampersand, and for control characters
// with a trailing backslash.
const std::string kHostile[] = {
    "<img src=x onerror=alert(1)>",
    R"(it's "quoted" & `backquoted`)",
    "name\twith\nbreaks\\",
};

// Sends each name through as host name, repository name and check detail. The model must hold it
// byte for byte, and only the JSON text may change its form.
TEST(ViewJson, HostileNamesPassThroughTheModelAndAreEscaped) {
  for (const std::string& name : kHostile) {
    HostRows h = Host(name);
    const RepoRecord& r = AddRepo(h, name);
    // The failed restore test carries the name into the row's Detail and is the one failure that
    // Counts reports below.
    AddCheck(h, r, 1, "restore_test", "fail", "could not restore " + name);
    Dashboard d = BuildDashboard(HostViews({h}, Now()));
    // Stops the test here if the host is missing, because the next line takes a reference to the
    // first element.
    ASSERT_EQ(d.Hosts.size(), 1u);
    const HostView& v = d.Hosts[0];
    EXPECT_EQ(v.Name, name);
    ASSERT_EQ(v.Repos.size(), 1u);
    EXPECT_EQ(v.Repos[0].Name, name);
    EXPECT_EQ(v.Repos[0].Detail, "could not restore " + name);

    const std::string text = protocol::Serialize(ToJson(d));
    // The same text has two writers, one that goes through the JSON tree and one that does not;
    // they must agree for these names too.
    EXPECT_EQ(ToJsonText(d), text);
    // Searches the whole text, keys included: these three characters may appear only in escaped
    // form. The message is cut to 200 bytes to stay readable.
    EXPECT_EQ(text.find('<'), std::string::npos) << text.substr(0, 200);
    EXPECT_EQ(text.find('>'), std::string::npos);
    EXPECT_EQ(text.find('&'), std::string::npos);
    // Parsing undoes the escapes, so equal names from here on show that escaping lost nothing.
    boost::json::value back = boost::json::parse(text);
    const auto& host = back.at("Hosts").at(0);
    EXPECT_EQ(host.at("Name").as_string(), name);
    EXPECT_EQ(host.at("Repos").at(0).at("Name").as_string(), name);
    EXPECT_EQ(host.at("Archives").at(0).at("Name").as_string(), name);
    EXPECT_EQ(back.at("Counts").at("Fail").as_int64(), 1);
  }
}

// The bytes ff and fe occur nowhere in valid UTF-8. The model keeps them as they came, and each
// one turns into its own replacement character (EF BF BD) when the text is written, so two bad
// bytes read back as two replacements.
TEST(ViewJson, BytesThatAreNotUtf8StayInTheModelAndReadBackAsReplacements) {
  const std::string name = "host-\xff\xfe-x";
  HostRows h = Host(name);
  Dashboard d = BuildDashboard(HostViews({h}, Now()));
  ASSERT_EQ(d.Hosts.size(), 1u);
  EXPECT_EQ(d.Hosts[0].Name, name);
  const std::string text = protocol::Serialize(ToJson(d));
  EXPECT_EQ(ToJsonText(d), text);
  boost::json::value back = boost::json::parse(text);  // the text is valid JSON (and UTF-8)
  EXPECT_EQ(back.at("Hosts").at(0).at("Name").as_string(), "host-\xEF\xBF\xBD\xEF\xBF\xBD-x");
}

// The overview's text is written without the tree; it must be the tree's text to the byte. The
// demo hosts cover every state (notes, tips, dumps, restore figures, settings, silent hosts).
TEST(ViewJson, TheOverviewTextIsTheTreesText) {
  std::vector<HostView> hosts = demoHostViews(Now());
  ASSERT_FALSE(hosts.empty());
  HostRows hostile = Host(kHostile[0]);
  // Mixes control bytes, multi-byte characters and a lone c0 byte that is not valid UTF-8, so that
  // both writers have to take the same path for each kind.
  RepoRecord& r = AddRepo(hostile, "\x01\x1f\x7f \xe2\x80\xa8 \xf0\x9f\x98\x80 \xc0");
  r.SnapshotsJSON = DailySnapshots(3, 2);
  AddCheck(hostile, r, 1, "restore_test", "fail", "restic: \"Fatal\"\t<b>", "snap0");
  for (HostView& v : HostViews({hostile}, Now())) hosts.push_back(std::move(v));
  const Dashboard d = BuildDashboard(std::move(hosts));
  // Without tips in the dashboard the comparison below would say nothing about how they are
  // written.
  ASSERT_FALSE(d.Tips.empty());
  const std::string text = ToJsonText(d);
  const std::string tree = protocol::Serialize(ToJson(d));
  // The form with both ends stops at the end of the shorter text, so a text that is only a prefix
  // of the other is caught as well: one iterator is then at its end and the other is not.
  const auto [at, in_tree] = std::mismatch(text.begin(), text.end(), tree.begin(), tree.end());
  const auto around = [](const std::string& s, std::string::const_iterator it) {
    // Shows up to 60 bytes before the difference and 60 from it on: byte 200 gives bytes 140 to
    // 259, byte 30 gives bytes 0 to 119.
    const size_t from = static_cast<size_t>(it - s.begin());
    return s.substr(from < 60 ? 0 : from - 60, 120);
  };
  EXPECT_TRUE(at == text.end() && in_tree == tree.end())
      << "the texts part at byte " << (at - text.begin()) << ":\n  text: " << around(text, at)
      << "\n  tree: " << around(tree, in_tree);
}

// Pins the names that readers of the JSON rely on, so renaming a record's field fails here.
TEST(ViewJson, KeysAreTheFieldNamesAndWorkingStateStaysOut) {
  HostRows h = Host("db-01");
  RepoRecord& r = AddRepo(h, "data");
  r.SnapshotsJSON = DailySnapshots(2, 2);
  AddCheck(h, r, 1, "restore_test", "ok", "fine", "snap0");
  boost::json::object row = ToJson(repoRows(h, Now())[0]).as_object();
  for (const char* key : {"Name", "Status", "Detail", "Location", "LastBackup", "SizeBytes",
                          "FreeBytes", "Fully", "FullyAt", "FullSweep", "Stale", "StaleDays",
                          "Job", "JobBad", "Shrunk", "ShrinkWhy", "Dumps", "DiscoveredFrom",
                          "Restore", "SnapWhy", "DumpBad", "Health", "Missing", "MissingWhy",
                          "SkipWhy", "RetentionWhy", "OneKey", "MassWhy", "StuckWhy", "FillWhy",
                          "FrozenWhy", "PwWhy"}) {
    EXPECT_TRUE(row.contains(key)) << key;
  }
  // These three serve the view code while it works on a row and must not reach the output.
  EXPECT_FALSE(row.contains("SnapshotsJSON"));
  EXPECT_FALSE(row.contains("checkStatus"));
  EXPECT_FALSE(row.contains("snapshots"));
  // The restore entry takes its snapshot from the check added above.
  EXPECT_EQ(row.at("Restore").at("Snapshot").as_string(), "snap0");

  boost::json::object s = ToJson(HostSummary(h, Now())[0]).as_object();
  // The exact count makes a new or dropped summary field fail, even one that is not named here.
  EXPECT_EQ(s.size(), 8u);
  // The fixture's last backup is two hours before noon on March 10, and the summary keeps only its
  // date.
  EXPECT_EQ(s.at("last_backup").as_string(), "2026-03-10");
  EXPECT_EQ(s.at("snapshots").as_int64(), 2);
}

// The overview carries only the number of snapshots per label, while hostArchives carries the list
// itself; both start from the same rows.
TEST(ViewJson, TheOverviewCountsSnapshotsAndAHostsArchivesListThem) {
  HostRows h = Host("db-01");
  RepoRecord& r = AddRepo(h, "data");
  r.SnapshotsJSON = DailySnapshots(3, 2);
  AddCheck(h, r, 1, "restore_test", "ok", "fine", "snap0");
  const boost::json::value overview = ToJson(BuildDashboard(HostViews({h}, Now())));
  const boost::json::object& counted = overview.at("Hosts").at(0).at("Archives").at(0).as_object();
  EXPECT_FALSE(counted.contains("Snapshots"));
  ASSERT_EQ(counted.at("SnapCounts").as_array().size(), 1u);
  // The passed restore test of snap0 does not move it to another label, so all three snapshots
  // share one entry.
  EXPECT_EQ(counted.at("SnapCounts").at(0).at("Label").as_string(), "not verified");
  EXPECT_EQ(counted.at("SnapCounts").at(0).at("N").as_int64(), 3);

  const boost::json::value listed = ToJson(hostArchives(h, Now()).at(0));
  EXPECT_EQ(listed.at("Snapshots").as_array().size(), 3u);
  // The fixture writes the oldest snapshot first, so snap0 in front means that the archive lists
  // the newest first.
  EXPECT_EQ(listed.at("Snapshots").at(0).at("Name").as_string(), "snap0");
  // Both forms must count alike, or the overview and the host's page would disagree.
  EXPECT_EQ(listed.at("SnapCounts"), counted.at("SnapCounts"));
}

}  // namespace
}  // namespace ambervane::view
