// The quickstart's demo repositories, checked by the real agent, read back through the
// server's overview API: the proven one reads "proven", the one whose newest dumps were cut off
// (an SQL file, and a custom-format archive in a zstd stream) reads "fail" and names them.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "common/process.h"
#include "e2e/e2e_fixture.h"
#include "testutil/paths.h"

namespace ambervane::e2e {
namespace {

using Overview = E2E;

const boost::json::value* Named(const boost::json::value& list, std::string_view name) {
  for (const auto& item : list.as_array()) {
    if (item.at("Name").as_string() == name) return &item;
  }
  return nullptr;
}

const boost::json::value* RepoNamed(const boost::json::value& host, std::string_view name) {
  return Named(host.at("Repos"), name);
}

// The texts of an archive card's notes at `level`.
std::vector<std::string> NoteTexts(const boost::json::value& archive, std::string_view level) {
  std::vector<std::string> texts;
  for (const auto& note : archive.at("Notes").as_array()) {
    if (note.at("Level").as_string() == level) texts.emplace_back(note.at("Text").as_string());
  }
  return texts;
}

TEST_F(Overview, DemoRepositoriesReadProvenAndFailNamingTheCutOffDump) {
  const fs::path demo = dir / "demo";
  auto made =
      common::RunCollect({ambervane::testing::SourceDir() + "/scripts/demo-repos", demo.string()},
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
  // The first failed dump in path order is the archive's: its pg_dump died in the data of
  // orders, and zstd closed its stream around what had been written.
  EXPECT_EQ(std::string(cutoff->at("Detail").as_string()),
            "database dump shop.dump.zst in the newest backup — incomplete: the pg_dump "
            "custom-format archive stops after 13.8 KB in TABLE DATA public.orders — the dump was "
            "cut off, restoring it would lose data");
  EXPECT_TRUE(cutoff->at("DumpBad").as_bool());
  const boost::json::value* card = Named(hosts[0].at("Archives"), "cutoff");
  ASSERT_TRUE(card) << boost::json::serialize(hosts[0].at("Archives"));
  EXPECT_EQ(NoteTexts(*card, "bad"),
            (std::vector<std::string>{
                "DB dump shop.dump.zst · incomplete: the pg_dump custom-format archive stops "
                "after 13.8 KB in TABLE DATA public.orders — the dump was cut off, restoring it "
                "would lose data",
                "DB dump shop.sql · incomplete: pg_dump stops after 138.0 KB without its "
                "end-of-dump marker — the dump was cut off, restoring it would lose data"}))
      << boost::json::serialize(card->at("Notes"));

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
