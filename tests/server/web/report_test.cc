// The verification report on a real database: what it counts in a period, the page at
// GET /report, and the stand-alone file that the report message carries.
#include <gtest/gtest.h>

#include "server/server_fixture.h"
#include "server/store/store.h"
#include "server/test_client.h"
#include "server/web/pages.h"
#include "server/web/report_page.h"
#include "server/web/web_app.h"

namespace ambervane::web {
namespace {

using ambervane::testing::Fetch;
using ambervane::testing::Reply;
using ambervane::testing::ServerFixture;

constexpr const char* kHostile = "<b>x</b>";

class ReportTest : public ::testing::Test {
 protected:
  void Exec(const std::string& sql) {
    auto done = f.store().With([&](SQLite::Database& db) -> common::Status {
      db.exec(sql);
      return {};
    });
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }
  int64_t Repo(const std::string& host, const std::string& name, const std::string& columns,
               const std::string& values) {
    EXPECT_TRUE(f.store().EnrollHost(host));
    Exec("INSERT INTO repository (host_id, name, path" + columns + ") SELECT id, '" + name +
         "', '/srv/" + name + "'" + values + " FROM host WHERE name = '" + host + "'");
    auto id = f.store().With([](SQLite::Database& db) -> common::Result<int64_t> {
      return db.execAndGet("SELECT max(id) FROM repository").getInt64();
    });
    return id.value_or(0);
  }
  void Snapshots(int64_t repo, const std::string& json) {
    Exec("INSERT INTO repository_snapshots (repo_id, snapshots_json) VALUES (" +
         std::to_string(repo) + ", '" + json + "')");
  }
  void Check(int64_t repo, const std::string& ts, const std::string& kind,
             const std::string& status) {
    Exec("INSERT INTO check_result (repo_id, ts, kind, status) VALUES (" + std::to_string(repo) +
         ", '" + ts + "', '" + kind + "', '" + status + "')");
  }
  // The fleet of every test: a repository with a mixed history, one added without results, a
  // host with a hostile name and an unreadable snapshot list, and a host without repositories.
  void Fleet(const std::function<std::string(int days_ago)>& ts) {
    int64_t data = Repo("db-01", "data", ", last_backup_at, size_bytes",
                        ", '2026-03-10 02:00:00', 3221225472");
    Snapshots(data, R"([{"id":"a"},{"id":"b"}])");
    Check(data, ts(100), "restore_test", "ok");  // before every period
    Check(data, ts(20), "restore_test", "ok");
    Check(data, ts(10), "restore_test", "ok");
    Check(data, ts(5), "restore_test", "fail");
    Check(data, ts(20), "integrity", "ok");
    Check(data, ts(4), "integrity", "ok");
    Check(data, ts(3), "integrity_subset", "fail");  // partial sweeps do not count
    Check(data, ts(60), "integrity_full", "fail");   // only in the 90-day period
    Repo("db-01", "added", "", "");
    Snapshots(Repo(kHostile, "r", "", ""), "not json");
    ASSERT_TRUE(f.store().EnrollHost("no-repos"));
  }

  ServerFixture f;
};

std::string Fixed(int days_ago) {
  return common::Time::FromCivil(2026, 3, 31 - days_ago, 12, 0, 0).SQL();
}

TEST_F(ReportTest, CountsThePeriod) {
  Fleet(Fixed);
  const common::Time now = common::Time::FromCivil(2026, 3, 31, 18, 5, 0, 0, 3600);
  auto r = buildReport(f.store(), common::Time::FromCivil(2026, 3, 1, 18, 5, 0, 0, 3600), now,
                       [](const common::Time&) { return 3600; });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->From, "2026-03-01");
  EXPECT_EQ(r->To, "2026-03-31");
  EXPECT_EQ(r->Generated, "2026-03-31 18:05");
  ASSERT_EQ(r->Hosts.size(), 2u);  // the host without repositories is left out
  EXPECT_EQ(r->HostCount, 2);
  EXPECT_EQ(r->RepoCount, 3);
  EXPECT_EQ(r->Hosts[0].Name, kHostile);  // ordered by name
  EXPECT_EQ(r->Hosts[1].Name, "db-01");
  ASSERT_EQ(r->Hosts[1].Repos.size(), 2u);

  const view::ReportRepo& added = r->Hosts[1].Repos[0];
  EXPECT_EQ(added.Name, "added");
  EXPECT_EQ(added.LastBackup, "—");
  EXPECT_EQ(added.SizeHuman, "—");
  EXPECT_EQ(added.RestoreRuns + added.IntegrityRuns + added.FullRuns, 0);

  const view::ReportRepo& data = r->Hosts[1].Repos[1];
  EXPECT_EQ(data.Location, "/srv/data");
  EXPECT_EQ(data.LastBackup, "2026-03-10");
  EXPECT_EQ(data.Snapshots, 2);
  EXPECT_EQ(data.SizeHuman, "3.0 GB");
  EXPECT_EQ(data.RestoreRuns, 3);
  EXPECT_EQ(data.RestorePass, 2);
  EXPECT_EQ(data.LastRestoreOK, "2026-03-21");  // the newer of the two passes
  EXPECT_EQ(data.IntegrityRuns, 2);
  EXPECT_EQ(data.IntegrityPass, 2);
  EXPECT_EQ(data.LastIntegrityOK, "2026-03-27");
  EXPECT_EQ(data.FullRuns, 0);                   // the full check lies before the period
  EXPECT_EQ(r->Hosts[0].Repos[0].Snapshots, 0);  // an unreadable list counts none

  EXPECT_EQ(r->RestoreRuns, 3);
  EXPECT_EQ(r->RestorePass, 2);
  EXPECT_EQ(r->IntegrityRuns, 2);
  EXPECT_EQ(r->FullRuns, 0);
}

// Time stamps relative to the real clock, for the page, which reports up to now.
std::string Recent(int days_ago) {
  return common::Time::Now().Add(-std::chrono::hours(24 * days_ago) + std::chrono::hours(1)).SQL();
}

TEST_F(ReportTest, ThePage) {
  Fleet(Recent);
  Reply r = Fetch(f.port(), {.target = "/report?days=30"});
  ASSERT_EQ(r.status, 200) << r.body();
  const std::string& page = r.message.body();
  EXPECT_NE(page.find("<title>Ambervane — Verification report</title>"), std::string::npos);
  EXPECT_NE(page.find("href=\"/report?days=30\" class=\"current\""), std::string::npos);
  EXPECT_NE(
      page.find("<span class=\"pass-bad\">2/3 passed</span><span class=\"last\">last passed "),
      std::string::npos);
  EXPECT_NE(page.find("<span class=\"pass-good\">2/2 passed</span>"), std::string::npos);
  EXPECT_NE(page.find("<b>2/3</b><span>restore tests passed"), std::string::npos);
  EXPECT_NE(page.find("<b>0/0</b><span>full checks passed"), std::string::npos);
  EXPECT_NE(page.find("<h2>" + htmlEscape(kHostile) + "</h2>"), std::string::npos);
  EXPECT_EQ(page.find(kHostile), std::string::npos);
  EXPECT_EQ(page.find("no-repos"), std::string::npos);
  EXPECT_NE(page.find("href=\"/static/app.css\""), std::string::npos);
  EXPECT_NE(page.find("id=\"report-print\""), std::string::npos);
  EXPECT_NE(page.find(">Exit</a>"), std::string::npos);
  // Every inline script of the page is one the policy allows.
  auto hashes = inlineScriptHashes(page);
  ASSERT_TRUE(hashes);
  const std::string csp(r.message["Content-Security-Policy"]);
  for (size_t at = 0; at < hashes->size();) {
    size_t end = hashes->find(' ', at);
    EXPECT_NE(csp.find(hashes->substr(at, end - at)), std::string::npos);
    at = end == std::string::npos ? hashes->size() : end + 1;
  }

  // 90 days also holds the failed full check; any other value reads as 90.
  for (const char* target : {"/report?days=90", "/report?days=7", "/report"}) {
    Reply wide = Fetch(f.port(), {.target = target});
    ASSERT_EQ(wide.status, 200);
    EXPECT_NE(wide.body().find("href=\"/report?days=90\" class=\"current\""), std::string::npos)
        << target;
    EXPECT_NE(wide.body().find("<span class=\"pass-bad\">0/1 passed</span>"), std::string::npos)
        << target;
  }
  Reply year = Fetch(f.port(), {.target = "/report?days=365"});
  EXPECT_NE(year.body().find("<b>3/4</b><span>restore tests passed"), std::string::npos);
}

TEST_F(ReportTest, NoHosts) {
  Reply r = Fetch(f.port(), {.target = "/report"});
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body().find("No hosts reporting yet."), std::string::npos);
  EXPECT_NE(r.body().find("<b>0/0</b><span>restore tests passed"), std::string::npos);
}

TEST_F(ReportTest, TheStandAloneFileNeedsNoServer) {
  Fleet(Recent);
  auto pages = PageSet::Load(common::Embedded_web());
  ASSERT_TRUE(pages);
  auto n =
      ReportNotification(f.store(), **pages, common::Time::Now().Add(-std::chrono::hours(24 * 30)));
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_TRUE(n->Attach);
  const std::string& file = n->Attach->Data;
  EXPECT_TRUE(n->Attach->Name.starts_with("ambervane-report-20")) << n->Attach->Name;
  EXPECT_TRUE(n->Attach->Name.ends_with(".html"));
  EXPECT_EQ(n->Attach->Type, "text/html; charset=utf-8");
  EXPECT_TRUE(n->Title.starts_with("Backup verification report ")) << n->Title;
  EXPECT_EQ(n->Severity, "warn");  // db-01/data failed a restore test
  // Nothing that reaches for the server: no stylesheet, script, link or form.
  for (const char* part : {"/static", "/report", "<script", "href=", "<form", "<link", "Exit"}) {
    EXPECT_EQ(file.find(part), std::string::npos) << part;
  }
  EXPECT_NE(file.find("data-theme=\"light\""), std::string::npos);
  EXPECT_NE(file.find("<h2>db-01</h2>"), std::string::npos);
  EXPECT_NE(file.find("<b>2/3</b><span>restore tests passed"), std::string::npos);
  EXPECT_NE(file.find("<span class=\"not-run\">not run</span>"), std::string::npos);
}

}  // namespace
}  // namespace ambervane::web
