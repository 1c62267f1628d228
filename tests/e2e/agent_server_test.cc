// The real programs together: ambervane-server over HTTPS with its own certificate, an
// enrolled ambervane-agent that trusts it by pin, and a real restic repository.
#include <signal.h>

#include <algorithm>
#include <map>

#include "e2e/e2e_fixture.h"
#include "protocol/records_json.h"

namespace ambervane::e2e {
namespace {

// Both tests start from a repository with two snapshots of a single 4096-byte file, and with
// neither program running.
class AgentServer : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    fs::create_directories(dir / "src/etc");
    WriteFile(dir / "src/etc/app.conf", std::string(4096, 'a'));
    ASSERT_TRUE(InitRepo(dir / "repo"));
    ASSERT_TRUE(Backup(dir / "repo", dir / "src"));
    // The tree is unchanged, but restic still records a second snapshot with an id of its own. The
    // first test counts on two.
    ASSERT_TRUE(Backup(dir / "repo", dir / "src"));
  }

  std::vector<AgentRepo> Repos() {
    return {{.name = "main", .repo = dir / "repo", .password_file = password}};
  }
};

TEST_F(AgentServer, CheckNowEndsWithProvenVerdictsStoredOnTheServer) {
  // StartServer returns an empty string when the server did not come up, so the length check stops
  // the test then too.
  ASSERT_EQ(StartServer().size(), 52u);
  WriteAgentConfig("e2e-01", Enroll("e2e-01"), Repos());
  Query("UPDATE host SET pending_restore_test = 1");

  StartAgent();
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Both conditions are needed: the second restore row can be stored while the run that
        // wrote it is still going on.
        return Count(
                   "SELECT COUNT(*) FROM check_result WHERE kind = "
                   "'restore_test'") == 2 &&
               RunOver("e2e-01");
      },
      120s))
      << Results("e2e-01", "main");
  std::string results = Query("SELECT kind || ':' || status FROM check_result ORDER BY id");
  for (const char* want : {"metadata:ok", "lock:ok", "integrity:ok", "restore_test:ok"}) {
    EXPECT_NE(results.find(want), std::string::npos) << results;
  }
  EXPECT_EQ(Query("SELECT last_tls, pending_restore_test FROM host"), "1|0\n");

  // A check-now tests the newest snapshot and, with the default coverage, the older one too:
  // one proven restore per snapshot, and each snapshot carries its verdict.
  const std::string sample = (dir / "src/etc/app.conf").string();
  std::map<std::string, int> restored;
  for (const std::string& line : Lines(Query("SELECT snapshot_id, status, detail FROM check_result "
                                             "WHERE kind = 'restore_test'"))) {
    // A row reads like "ab12|ok|restored ...": bar is 4, so the text from the bar on is compared
    // whole and the first four characters are the key.
    const size_t bar = line.find('|');
    EXPECT_EQ(line.substr(bar), "|ok|restored " + sample + " (4.0 KB) and read it back in full");
    ++restored[line.substr(0, bar)];
  }
  auto stored = protocol::FromJsonText<std::vector<protocol::SnapshotInfo>>(
      RepoColumn("e2e-01", "main", "snapshots_json"));
  ASSERT_TRUE(stored) << stored.error().message();
  const std::vector<Snap> snaps = Snapshots(dir / "repo");
  // With equal sizes and each restic id found below, the server's list holds no snapshot that
  // restic does not know.
  ASSERT_EQ(stored->size(), snaps.size());
  for (const Snap& snap : snaps) {
    // A snapshot without a restore reads as 0 here, since operator[] adds the missing key, and so
    // fails the comparison.
    EXPECT_EQ(restored[snap.id], 1) << snap.id;
    auto it = std::find_if(stored->begin(), stored->end(),
                           [&](const protocol::SnapshotInfo& s) { return s.ID == snap.id; });
    ASSERT_NE(it, stored->end()) << snap.id;
    EXPECT_EQ(it->Status, "ok") << snap.id;
    EXPECT_TRUE(it->VerifiedAt.has_value()) << snap.id;
    EXPECT_GT(it->SizeBytes, 0) << snap.id;
    EXPECT_TRUE(it->Measured) << snap.id;
    EXPECT_EQ(it->ContentBytes, 4096) << snap.id;
  }
  EXPECT_TRUE(StopAgent());
}

TEST_F(AgentServer, AReplacedCertificateIsRefusedByPin) {
  const std::string old_pin = StartServer();
  // Enrolled before the change of certificate. The database stays in place, so the host's row is
  // still there for the last query.
  const std::string token = Enroll("e2e-01");
  ASSERT_TRUE(StopServer(SIGTERM));
  fs::remove(dir / "data/tls-cert.pem");  // the next start makes a new key and certificate
  ASSERT_NE(StartServer(), old_pin);
  // StartServer has just put the new pin into this field, and WriteAgentConfig copies whatever it
  // holds. The port stays the same, so the agent does reach the new server.
  pin = old_pin;
  WriteAgentConfig("e2e-01", token, Repos());
  StartAgent();
  bool refused = WaitUntil(
      [&] {
        return ReadFile(dir / "agent.log").find("msg=\"report failed\"") != std::string::npos;
      },
      20s);
  std::string log = ReadFile(dir / "agent.log");
  EXPECT_TRUE(refused) << log;
  EXPECT_NE(log.find("pin"), std::string::npos) << log;
  // No report got through: the host has never been seen.
  EXPECT_EQ(Query("SELECT last_seen IS NULL FROM host"), "1\n");
}

}  // namespace
}  // namespace ambervane::e2e
