// The dashboard's reads on a real database file: which rows of each table come back, in which
// order, for one host and for the fleet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/store/temp_store.h"

namespace ambervane::store {
namespace {

using testing::TempStore;

// An SQL text literal.
std::string Quoted(const std::string& s) {
  // Each apostrophe is doubled, as SQL requires inside a text literal: it's becomes 'it''s'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Hosts are enrolled through the store itself, while repositories and check results are written as
// raw SQL, so that a test controls their timestamps and the order in which they are stored.
class ViewRowsTest : public ::testing::Test {
 protected:
  int64_t Host(const std::string& name) {
    EXPECT_TRUE(s->EnrollHost(name));
    return s.Int("SELECT id FROM host WHERE name = " + Quoted(name));
  }
  int64_t Repo(int64_t host, const std::string& name) {
    s.Exec("INSERT INTO repository (host_id, name, path, size_bytes, last_backup_at) VALUES (" +
           std::to_string(host) + ", " + Quoted(name) + ", " + Quoted("/srv/" + name) +
           ", 10, '2026-03-01 02:00:00')");
    // Ids grow and nothing else writes to this database, so the highest id is that of the row just
    // inserted.
    return s.Int("SELECT max(id) FROM repository");
  }
  void Check(int64_t repo, const std::string& ts, const std::string& kind,
             const std::string& status, const std::string& snapshot = "") {
    // ts, kind, status and snapshot go into the SQL without escaping, so they must not contain an
    // apostrophe. An empty snapshot is stored as NULL.
    s.Exec("INSERT INTO check_result (repo_id, ts, kind, status, detail, snapshot_id) VALUES (" +
           std::to_string(repo) + ", '" + ts + "', '" + kind + "', '" + status + "', '" + kind +
           " " + status + "', " + (snapshot.empty() ? "NULL" : "'" + snapshot + "'") + ")");
  }
  static std::vector<std::string> Describe(const std::vector<CheckRecord>& checks) {
    std::vector<std::string> out;
    for (const CheckRecord& c : checks) {
      // Characters 8 and 9 of the timestamp are the day, so a check of 2026-03-01 reads "01
      // metadata ok", followed by the snapshot if there is one.
      out.push_back(c.TS.substr(8, 2) + " " + c.Kind + " " + c.Status +
                    (c.SnapshotID.empty() ? "" : " " + c.SnapshotID));
    }
    return out;
  }

  TempStore s;
};

TEST_F(ViewRowsTest, ReadsTheNewestResultOfEachKindAndEachSnapshotsNewestRestoreTest) {
  int64_t h = Host("db-01");
  int64_t repo = Repo(h, "data");
  Check(repo, "2026-03-01 10:00:00", "metadata", "ok");
  Check(repo, "2026-03-03 10:00:00", "metadata", "warn");
  Check(repo, "2026-03-03 10:00:00", "lock", "ok");
  Check(repo, "2026-03-03 10:00:00", "lock", "warn");
  Check(repo, "2026-03-01 10:00:00", "restore_test", "ok", "s1");    // superseded for s1
  Check(repo, "2026-03-02 10:00:00", "restore_test", "fail", "s1");  // s1's newest
  Check(repo, "2026-03-01 10:00:00", "restore_test", "ok", "s2");    // s2's only one
  Check(repo, "2026-03-03 10:00:00", "restore_test", "fail", "s3");  // newest of the kind
  Check(repo, "2026-03-03 10:00:00", "restore_test", "ok", "");      // newest, no snapshot
  Check(repo, "2026-03-02 10:00:00", "restore_test", "fail", "s4");  // tie: stored first
  Check(repo, "2026-03-02 10:00:00", "restore_test", "ok", "s4");    // tie: stored last wins

  auto rows = s->HostRowsByName("db-01");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_TRUE(rows->has_value());
  // Of 11 stored results 8 come back. The older metadata result, the older s1 and the first of the
  // s4 tie are dropped. A tie for the newest of a kind keeps both rows, as the two lock results
  // show, while a tie within one snapshot keeps only the last stored. The order is newest first,
  // and equal times keep the order in which they were stored.
  EXPECT_EQ(Describe((*rows)->Checks),
            (std::vector<std::string>{"03 metadata warn", "03 lock ok", "03 lock warn",
                                      "03 restore_test fail s3", "03 restore_test ok",
                                      "02 restore_test fail s1", "02 restore_test ok s4",
                                      "01 restore_test ok s2"}));
  ASSERT_EQ((*rows)->Repos.size(), 1u);
  const RepoRecord& r = (*rows)->Repos[0];
  EXPECT_EQ(r.Path, "/srv/data");
  EXPECT_EQ(r.LastBackupText, "2026-03-01 02:00:00");
  ASSERT_TRUE(r.LastBackupAt.has_value());
  EXPECT_EQ(r.LastBackupAt->SQL(), "2026-03-01 02:00:00");
  EXPECT_EQ(r.SnapshotsJSON, "");  // NULL reads as empty
  EXPECT_EQ(r.HostID, h);
}

TEST_F(ViewRowsTest, FleetGroupsEveryHostsRowsAndKeepsHostsApart) {
  int64_t a = Host("alpha");
  int64_t b = Host("<img src=x onerror=alert(1)>");
  Host("empty");
  // zeta is stored before beta, so ordering by id and ordering by name give different results.
  int64_t a2 = Repo(a, "zeta");
  int64_t a1 = Repo(a, "beta");
  int64_t b1 = Repo(b, "it's \"quoted\" `x`");
  Check(a1, "2026-03-03 10:00:00", "metadata", "ok");
  Check(a2, "2026-03-03 11:00:00", "metadata", "fail");
  Check(b1, "2026-03-03 12:00:00", "metadata", "warn");
  // Zeros are set on purpose: they must come back as false and 0, not as an absent value or the
  // default of 900.
  s.Exec("UPDATE host SET last_seen = '2026-03-03 12:00:00', agent_version = '106', "
         "last_tls = 0, cfg_poll_sec = 0 WHERE id = " + std::to_string(a));

  auto fleet = s->FleetRows();
  ASSERT_TRUE(fleet) << fleet.error().message();
  ASSERT_EQ(fleet->size(), 3u);
  const HostRows& ha = (*fleet)[0];
  EXPECT_EQ(ha.Host.Name, "alpha");
  EXPECT_EQ(ha.Host.AgentVersion.value_or("NULL"), "106");
  ASSERT_TRUE(ha.Host.LastSeen.has_value());
  EXPECT_EQ(ha.Host.LastSeen->SQL(), "2026-03-03 12:00:00");
  EXPECT_EQ(ha.Host.LastTLS, std::optional<bool>(false));
  EXPECT_EQ(ha.Host.Settings.PollSec, 0);
  EXPECT_EQ(ha.Host.Settings.RecheckDays, 7);
  EXPECT_EQ(ha.Host.ExpectedReportInterval, 900);
  ASSERT_EQ(ha.Repos.size(), 2u);
  EXPECT_EQ(ha.Repos[0].Name, "beta");  // by name, not by id
  EXPECT_EQ(ha.Repos[1].Name, "zeta");
  // The checks of a host are ordered by time across its repositories: zeta's result of 11:00 comes
  // before beta's of 10:00, although beta is the first repository.
  EXPECT_EQ(Describe(ha.Checks), (std::vector<std::string>{"03 metadata fail", "03 metadata ok"}));

  // In ASCII '<' sorts before 'a', so finding this host second shows that hosts, unlike
  // repositories, are not sorted by name. Markup and quotes come back exactly as stored.
  const HostRows& hb = (*fleet)[1];
  EXPECT_EQ(hb.Host.Name, "<img src=x onerror=alert(1)>");
  EXPECT_FALSE(hb.Host.AgentVersion.has_value());
  EXPECT_FALSE(hb.Host.LastSeen.has_value());
  EXPECT_FALSE(hb.Host.LastTLS.has_value());
  ASSERT_EQ(hb.Repos.size(), 1u);
  EXPECT_EQ(hb.Repos[0].Name, "it's \"quoted\" `x`");
  EXPECT_EQ(Describe(hb.Checks), (std::vector<std::string>{"03 metadata warn"}));

  // A host without repositories still has its entry, with empty lists.
  EXPECT_TRUE((*fleet)[2].Repos.empty());
  EXPECT_TRUE((*fleet)[2].Checks.empty());
}

// The server keeps decoded snapshot lists by (repository, revision); the database moves the
// revision on every change of the stored list, whoever writes it, and only then.
TEST_F(ViewRowsTest, SnapshotListRevisionMovesWithTheListAndAHeldListIsNotReadAgain) {
  const int64_t repo = Repo(Host("db-01"), "data");
  const auto revision = [&] {
    return s.Int("SELECT snapshots_rev FROM repository WHERE id = " + std::to_string(repo));
  };
  const auto store = [&](const std::string& json) {
    const std::string id = std::to_string(repo);
    if (json == "NULL") {
      s.Exec("DELETE FROM repository_snapshots WHERE repo_id = " + id);
      return;
    }
    // The first write of a list takes the insert path and a later one the update path, even when
    // the text is the same. With the DELETE above, all three kinds of change are exercised.
    s.Exec("INSERT INTO repository_snapshots (repo_id, snapshots_json) VALUES (" + id + ", " +
           json + ") ON CONFLICT (repo_id) DO UPDATE SET snapshots_json = excluded.snapshots_json");
  };
  const std::string a = R"('[{"id":"a1","time":"2026-03-01T02:00:00Z","paths":["/srv"]}]')";
  const std::string b = R"('[{"id":"b1","time":"2026-03-02T02:00:00Z","paths":["/srv"]}]')";
  struct Step {
    std::string write;  // the new list, as SQL; NULL removes it
    int64_t revision;   // expected after it
  };
  // Repeating a list or deleting one that is already gone leaves the number alone. Writing the
  // first list again gives 4 and not 1, so a revision is never reused for a list that returns.
  for (const Step& step : std::vector<Step>{
           {a, 1}, {a, 1}, {b, 2}, {"NULL", 3}, {"NULL", 3}, {a, 4}}) {
    SCOPED_TRACE(step.write);
    store(step.write);
    EXPECT_EQ(revision(), step.revision);
  }
  // A check-in that repeats the stored list leaves the revision; other columns never move it.
  s.Exec("UPDATE repository SET size_bytes = 99, job_json = '{}' WHERE id = " +
         std::to_string(repo));
  EXPECT_EQ(revision(), 4);

  const SnapshotList held(std::vector<protocol::SnapshotInfo>{{.ID = "held"}});
  // The stored revision is 4, so the first pass offers a list for the current revision and the
  // second one for an outdated revision.
  for (const int64_t held_revision : {int64_t{4}, int64_t{3}}) {
    SCOPED_TRACE(held_revision);
    int asked = 0;
    // The callback is asked once for the repository, with the revision now stored. An empty
    // SnapshotList answers that nothing usable is held, which makes the read return the stored
    // text.
    auto rows = s->HostRowsByName("db-01", [&](int64_t id, int64_t rev) {
      ++asked;
      EXPECT_EQ(id, repo);
      return rev == held_revision ? held : SnapshotList{};
    });
    ASSERT_TRUE(rows && *rows);
    const RepoRecord& r = (*rows)->Repos.at(0);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(r.SnapshotsRevision, 4);
    if (held_revision == 4) {  // held for the current revision: not read again
      EXPECT_EQ(r.Snapshots, held);
      EXPECT_EQ(r.SnapshotsJSON, "");
    } else {  // held for an older revision: the stored text comes back
      EXPECT_FALSE(r.Snapshots);
      EXPECT_NE(r.SnapshotsJSON.find("a1"), std::string::npos);
    }
  }
}

TEST_F(ViewRowsTest, UnknownHostIsNoRowsNotAnError) {
  Host("db-01");
  // Another host is enrolled, so the empty answer comes from the name not matching and not from an
  // empty table. The outer result reports success; only the inner optional is empty.
  auto rows = s->HostRowsByName("db-02");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_FALSE(rows->has_value());
}

}  // namespace
}  // namespace ambervane::store
