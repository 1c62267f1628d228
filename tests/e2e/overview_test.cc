// The quickstart's demo repositories, checked by the real agent, read back through the
// server's overview API: the proven one reads "proven", the one whose newest dump was cut off
// reads "fail" and names the dump.
#include <boost/json/serialize.hpp>

#include "common/process.h"
#include "e2e/e2e_fixture.h"

namespace ambervane::e2e {
namespace {

using Overview = E2E;

TEST_F(Overview, DemoRepositoriesReadProvenAndFailNamingTheCutOffDump) {
  const fs::path demo = dir / "demo";
  auto made = common::RunCollect({std::string(AMBERVANE_SOURCE_DIR) + "/scripts/demo-repos",
                                  demo.string()},
                                 {}, stop.WithTimeout(120s));
  ASSERT_TRUE(made && made->ok()) << (made ? made->err : made.error().message());

  const std::string host = "demo";
  StartServer();
  WriteAgentConfig(host, Enroll(host),
                   {{.name = "proven",
                     .repo = demo / "proven",
                     .password_file = demo / "password",
                     // as scripts/run configures it: a file large enough to time
                     .restore_test_path = (demo / "src/srv/shop/uploads/catalogue.tar").string()},
                    {.name = "cutoff", .repo = demo / "cutoff", .password_file = demo / "password"}});
  Query("UPDATE host SET pending_restore_test = 1 WHERE name = 'demo'");
  StartAgent();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return !RepoColumn(host, "proven", "dumps_json").empty() &&
               !RepoColumn(host, "cutoff", "dumps_json").empty() && RunOver(host);
      },
      300s))  // three restore tests of 32 MiB each, under sanitizers
      << Results(host, "proven") << Results(host, "cutoff") << Logs();

  boost::json::value overview = GetJSON("/api/v1/overview");
  ASSERT_TRUE(overview.is_object());
  const auto& hosts = overview.at("Hosts").as_array();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].at("Name").as_string(), host);
  EXPECT_EQ(hosts[0].at("Status").as_string(), "fail");
  EXPECT_EQ(overview.at("Verdict").as_string(), "NOT OK");

  const boost::json::value* proven = RepoNamed(hosts[0], "proven");
  const boost::json::value* cutoff = RepoNamed(hosts[0], "cutoff");
  ASSERT_TRUE(proven && cutoff) << boost::json::serialize(hosts[0].at("Repos"));
  EXPECT_EQ(proven->at("Status").as_string(), "proven") << boost::json::serialize(*proven);
  // The sample restored from the proven repository is still on disk, untouched.
  EXPECT_EQ(proven->at("Restore").at("LiveText").as_string(),
            "restored bytes identical to the live file")
      << boost::json::serialize(*proven);
  // Its three restore tests (the newest snapshot and two more) each read 32 MiB: enough to
  // estimate a full restore of the newest backup.
  const auto& estimate = proven->at("RestoreEstimate");
  EXPECT_GT(estimate.at("Seconds").as_int64(), 0) << boost::json::serialize(estimate);
  EXPECT_TRUE(estimate.at("Text").as_string().starts_with("a full restore of the newest backup ("))
      << boost::json::serialize(estimate);
  EXPECT_EQ(cutoff->at("Status").as_string(), "fail") << boost::json::serialize(*cutoff);
  const std::string detail(cutoff->at("Detail").as_string());
  EXPECT_NE(detail.find("shop.sql"), std::string::npos) << detail;
  EXPECT_TRUE(cutoff->at("DumpBad").as_bool());

  // The check-result dialog's summary of the same host.
  boost::json::value summary = GetJSON("/host/demo/summary");
  ASSERT_TRUE(summary.is_array());
  ASSERT_EQ(summary.as_array().size(), 2u);
  EXPECT_EQ(summary.at(0).at("name").as_string(), "cutoff");
  EXPECT_EQ(summary.at(0).at("status").as_string(), "fail");
  EXPECT_EQ(summary.at(1).at("status").as_string(), "proven");
  EXPECT_EQ(GetJSON("/host/nobody/summary"), boost::json::array());
  EXPECT_TRUE(StopAgent());
}

}  // namespace
}  // namespace ambervane::e2e
