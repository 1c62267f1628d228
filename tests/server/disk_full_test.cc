// A full disk under the database: reports are answered 500 with one clear log line while it
// lasts, and the next report after space returns is stored without a restart.
#include <SQLiteCpp/Database.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/time.h"
#include "protocol/records_json.h"
#include "server/server_fixture.h"
#include "server/test_client.h"
#include "server/tmpfs.h"

namespace ambervane::server {
namespace {

using ambervane::testing::Fetch;
using ambervane::testing::ServerFixture;

// A full report whose snapshot list alone needs more pages than the write-ahead log holds.
std::string BigReport() {
  protocol::Report r;
  r.HostName = "db-01";
  r.AgentVersion = "106";
  r.ReportInterval = std::chrono::minutes(15);
  r.SentAt = common::Time::Now();
  r.Platform = "linux-amd64";
  protocol::RepoFacts repo{.Name = "main", .Path = "/srv/restic"};
  protocol::List<protocol::SnapshotFact> snaps;
  common::Time t = common::Time::Now().Add(-std::chrono::hours(5000));
  for (int i = 0; i < 4000; ++i) {
    snaps.push_back({.ID = fmt::format("{:08x}", i), .Time = t, .Paths = {"/etc", "/srv/data"}});
    t = t.Add(std::chrono::hours(1));
  }
  repo.Snapshots = snaps;
  r.Facts = protocol::HostFacts{.Repos = {repo}};
  return protocol::ToJsonText(r);
}

TEST(DiskFull, ReportsFailWithAClearLineAndRecoverWhenSpaceReturns) {
  ambervane::testing::TempDir dir;
  auto disk = ambervane::testing::Tmpfs::Mount(dir / "db", "3m");
  if (!disk) GTEST_SKIP() << "cannot mount a tmpfs here";
  Config cfg = ServerFixture::PlainConfig();
  cfg.DBPath = disk->path() / "ambervane.db";
  ServerFixture f(cfg);
  auto token = f.store().EnrollHost("db-01");
  ASSERT_TRUE(token);
  const auto post = [&] {
    return Fetch(f.port(), {.method = "POST",
                            .target = "/api/v1/report",
                            .body = BigReport(),
                            .headers = {{"Authorization", "Bearer " + *token}}});
  };

  const std::filesystem::path filler = disk->Fill();
  auto full = post();
  EXPECT_EQ(full.status, 500);
  EXPECT_EQ(full.body(), "server error\n");
  EXPECT_NE(f.logs().find("host=db-01 err=\"database or disk is full\""), std::string::npos)
      << f.logs();

  std::filesystem::remove(filler);
  auto again = post();
  EXPECT_EQ(again.status, 200) << again.body();
  auto stored = f.store().With([](SQLite::Database& db) -> common::Result<int64_t> {
    return db.execAndGet("SELECT count(*) FROM repository_snapshots")
        .getInt64();
  });
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, 1);
}

}  // namespace
}  // namespace ambervane::server
