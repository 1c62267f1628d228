// Verdicts the real programs must earn: no "proven" without a restore test, a snapshot whose
// data cannot be read is not hidden by a newer one that restores, a live file changed behind
// its time stamp is a warning, and an agent whose clock runs ahead still falls silent on time.
#include <signal.h>

#include <boost/json/serialize.hpp>
#include <random>

#include "e2e/e2e_fixture.h"
#include "server/alert/schedule.h"
#include "server/store/store.h"

namespace ambervane::e2e {
namespace {

// Random bytes do not compress: a file of them fills its own data in a pack.
std::string Noise(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

class Proof : public E2E {
 protected:
  // The server with a dead-man's switch that scans every second, and one host whose agent
  // reports every 5 seconds (a cycle) with these settings (an SQL assignment list).
  void StartHost(const std::string& host, const std::vector<AgentRepo>& repos,
                 const std::string& settings = "", const std::vector<std::string>& wrapper = {}) {
    fs::create_directories(dir / "configs");
    WriteFile(dir / "configs/server.yaml", "deadman_scan_interval: 1s\n");
    StartServer();
    WriteAgentConfig(host, Enroll(host), repos);
    Query("UPDATE host SET cfg_poll_sec = 5" + (settings.empty() ? "" : ", " + settings) +
          " WHERE name = '" + host + "'");
    StartAgent(wrapper);
  }

  // The one host of the overview.
  boost::json::value Host() {
    boost::json::value overview = GetJSON("/api/v1/overview");
    if (!overview.is_object() || overview.at("Hosts").as_array().size() != 1) {
      ADD_FAILURE() << boost::json::serialize(overview);
      return nullptr;
    }
    return overview.at("Hosts").at(0);
  }

  int64_t Tests(const std::string& snapshot) {
    return Count(
        "SELECT COUNT(*) FROM check_result WHERE kind = 'restore_test' AND "
        "snapshot_id = '" +
        snapshot + "'");
  }
};

TEST_F(Proof, RestoreTestsOffReadNotProvenYet) {
  WriteFile(dir / "src/notes.txt", "hello\n");
  ASSERT_TRUE(InitRepo(dir / "repo") && Backup(dir / "repo", dir / "src"));
  StartHost("e2e-off", {{.name = "main", .repo = dir / "repo", .password_file = password}},
            "cfg_restore = 0");
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Count("SELECT COUNT(*) FROM check_result WHERE kind = 'integrity'") > 0 &&
               RunOver("e2e-off");
      },
      120s))
      << Results("e2e-off", "main") << Logs();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM check_result WHERE kind = 'restore_test'"), 0);

  // Before: "proven", "All good", "ALL OK". (The host itself may read "warn" for a host note,
  // such as Debian's restic being old; it never reads proven.)
  boost::json::value overview = GetJSON("/api/v1/overview");
  EXPECT_NE(overview.at("Verdict").as_string(), "ALL OK");
  const boost::json::value& host = overview.at("Hosts").at(0);
  EXPECT_NE(host.at("Status").as_string(), "proven") << boost::json::serialize(host);
  EXPECT_EQ(std::string(host.at("Short").as_string()).find("All good"), std::string::npos);
  const boost::json::value* main = RepoNamed(host, "main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->at("Status").as_string(), "unproven");
  EXPECT_EQ(main->at("Detail").as_string(),
            "not proven yet — restore tests are off for this host: the checks ran, but no file "
            "was restored");
  ASSERT_TRUE(StopAgent());
}

// Snapshot A holds a file that snapshot B no longer holds, and that file's data is damaged on
// disk: `restic check` without reading data still passes, A's restore test fails, B's passes.
class DamagedSnapshot : public Proof, public ::testing::WithParamInterface<bool> {};

TEST_P(DamagedSnapshot, FailsTheRepositoryAndIsNotHiddenByTheOther) {
  const bool a_newer = GetParam();
  const fs::path repo = dir / "repo";
  const fs::path only_a = dir / "src/only-a.bin";
  WriteFile(dir / "src/notes.txt", std::string(2048, 'n'));
  ASSERT_TRUE(InitRepo(repo));
  if (a_newer) ASSERT_TRUE(Backup(repo, dir / "src"));  // B
  WriteFile(only_a, Noise(3 << 20, 11));
  ASSERT_TRUE(Backup(repo, dir / "src"));  // A
  fs::remove(only_a);
  if (!a_newer) ASSERT_TRUE(Backup(repo, dir / "src"));  // B
  const std::vector<Snap> snaps = Snapshots(repo);
  ASSERT_EQ(snaps.size(), 2u);
  const std::string a = snaps[a_newer ? 1 : 0].id;
  const std::string b = snaps[a_newer ? 0 : 1].id;

  // only-a.bin's data is nearly all of the largest data pack: bytes in its middle are its.
  fs::path pack;
  for (const auto& entry : fs::recursive_directory_iterator(repo / "data")) {
    if (entry.is_regular_file() && (pack.empty() || entry.file_size() > fs::file_size(pack))) {
      pack = entry.path();
    }
  }
  ASSERT_FALSE(pack.empty());
  fs::permissions(pack, fs::perms::owner_write, fs::perm_options::add);
  std::string bytes = ReadFile(pack);
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] ^= 0x5a;
  WriteFile(pack, bytes);
  ASSERT_TRUE(Restic(repo, {"check"}).ok());

  const std::string host = "e2e-damaged";
  StartHost(host, {{.name = "main",
                    .repo = repo,
                    .password_file = password,
                    .restore_test_path = only_a.string()}});
  // The first deep pass tests both snapshots in one batch; the next cycle repeats A's test.
  ASSERT_TRUE(WaitUntil([&] { return Tests(a) >= 2 && Tests(b) >= 1 && RunOver(host); }, 240s))
      << Results(host, "main") << Logs();
  EXPECT_EQ(Query("SELECT status FROM check_result WHERE kind = 'restore_test' AND snapshot_id = "
                  "'" +
                  b + "' ORDER BY id LIMIT 1"),
            "ok\n");
  EXPECT_EQ(Query("SELECT DISTINCT status FROM check_result WHERE kind = 'restore_test' AND "
                  "snapshot_id = '" +
                  a + "'"),
            "fail\n");
  // With A the older, B (the newest) is tested first and both results come back in one
  // report. With A the newer, A fails first and the agent sets the repository's other work
  // aside: B's pass comes in a later report, which must not close the episode either.
  if (!a_newer) {
    EXPECT_EQ(Count("SELECT COUNT(DISTINCT ts) FROM (SELECT ts FROM check_result WHERE kind = "
                    "'restore_test' ORDER BY id LIMIT 2)"),
              1);
  }

  // Before: the older A hidden ("proven", "All good"); the newer A was "fail" only until B's
  // next pass.
  boost::json::value h = Host();
  EXPECT_EQ(h.at("Status").as_string(), a_newer ? "fail" : "warn") << boost::json::serialize(h);
  EXPECT_EQ(std::string(h.at("Short").as_string()).find("All good"), std::string::npos);
  const std::string detail(RepoNamed(h, "main")->at("Detail").as_string());
  EXPECT_NE(detail.find("snapshot " + a), std::string::npos) << detail;
  EXPECT_NE(detail.find("can't be restored"), std::string::npos) << detail;

  // One alert, and no recovery in that report or since (before: opened and closed at once).
  EXPECT_EQ(Query("SELECT kind, acknowledged_at IS NULL FROM alert WHERE kind LIKE 'restore%'"),
            "restore_fail|1\n");
  ASSERT_TRUE(StopAgent());
  ASSERT_TRUE(StopServer(SIGTERM));

  // The daily digest names the failure (before: "all backups OK", the failure nowhere).
  auto store = store::Store::Open((dir / "data/ambervane.db").string());
  ASSERT_TRUE(store) << store.error().message();
  auto rows = (*store)->AlertDigest(common::Time::Now().Add(-24h));
  ASSERT_TRUE(rows) << rows.error().message();
  alert::Notification digest =
      alert::DigestNotification(rows->Open, rows->OpenedSince, rows->ClosedSince, "day", {});
  EXPECT_EQ(digest.Title.find("no open problems"), std::string::npos) << digest.Title;
  EXPECT_NE(digest.Body.find("Restore test FAILED on e2e-damaged/main"), std::string::npos)
      << digest.Body;
  EXPECT_NE(digest.Body.find(only_a.string()), std::string::npos) << digest.Body;
}

INSTANTIATE_TEST_SUITE_P(AOlderOrNewer, DamagedSnapshot, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ANewer" : "AOlder"; });

TEST_F(Proof, ALiveFileRewrittenWithItsTimePutBackIsAWarning) {
  const fs::path conf = dir / "src/app.conf";
  WriteFile(conf, std::string(4096, 'a'));
  ASSERT_TRUE(InitRepo(dir / "repo") && Backup(dir / "repo", dir / "src"));
  // The file changes on the host, same size, and its time is put back.
  const auto mtime = fs::last_write_time(conf);
  WriteFile(conf, std::string(4096, 'b'));
  fs::last_write_time(conf, mtime);

  const std::string host = "e2e-live";
  StartHost(host, {{.name = "main",
                    .repo = dir / "repo",
                    .password_file = password,
                    .restore_test_path = conf.string()}});
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Count("SELECT COUNT(*) FROM check_result WHERE live = 'differs'") > 0 &&
               RunOver(host);
      },
      120s))
      << Results(host, "main") << Logs();

  // Before: "proven", the difference only in the restore line's description.
  boost::json::value h = Host();
  const boost::json::value* main = RepoNamed(h, "main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->at("Status").as_string(), "warn") << boost::json::serialize(*main);
  EXPECT_NE(std::string(main->at("Detail").as_string()).find("the live file differs"),
            std::string::npos);
  EXPECT_EQ(h.at("Status").as_string(), "warn");
  EXPECT_EQ(Query("SELECT kind, severity FROM alert WHERE acknowledged_at IS NULL"),
            "restore_live|warn\n");
  ASSERT_TRUE(StopAgent());
}

TEST_F(Proof, AnAgentWhoseClockRuns30DaysAheadFallsSilentOnTime) {
  WriteFile(dir / "src/notes.txt", "hello\n");
  ASSERT_TRUE(InitRepo(dir / "repo") && Backup(dir / "repo", dir / "src"));
  // libfaketime reaches the agent through the dynamic loader: a static agent (the release
  // build's) keeps the true time.
  if (ReadFile(Bin() + "/ambervane-agent").substr(0, 4096).find("ld-linux") == std::string::npos) {
    GTEST_SKIP() << "a static agent: libfaketime cannot set its clock";
  }
  fs::path faketime;  // Debian's multi-threaded library, under the machine's multiarch name
  for (const auto& arch : fs::directory_iterator("/usr/lib")) {
    if (fs::exists(arch.path() / "faketime/libfaketimeMT.so.1")) {
      faketime = arch.path() / "faketime/libfaketimeMT.so.1";
    }
  }
  ASSERT_FALSE(faketime.empty()) << "libfaketime is not installed (scripts/install-deps)";
  const std::string host = "e2e-ahead";
  // The agent's clock runs 30 days ahead; its timers (the monotonic clock) run true. The
  // library is preloaded into the agent itself (the faketime program would stand between it
  // and the signal that stops it); a sanitized agent is told that the library may come before
  // its runtime.
  StartHost(host, {{.name = "main", .repo = dir / "repo", .password_file = password}}, "",
            {"/bin/sh", "-c",
             "LD_PRELOAD=\"$0\" FAKETIME=+30d FAKETIME_DONT_FAKE_MONOTONIC=1 "
             "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" "
             "exec \"$@\"",
             faketime.string()});
  ASSERT_TRUE(WaitUntil([&] { return RunOver(host); }, 120s)) << Logs();

  // Dated by the server (before: last_seen and every result 30 days ahead).
  EXPECT_EQ(Query("SELECT last_seen <= datetime('now', '+1 minute') FROM host"), "1\n");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM check_result WHERE ts > datetime('now', '+1 minute')"), 0);
  boost::json::value h = Host();
  bool noted = false;
  for (const auto& note : h.at("HostNotes").as_array()) {
    noted =
        noted || note.at("Text").as_string() == "This host's clock is 30d ahead of the server's";
  }
  EXPECT_TRUE(noted) << boost::json::serialize(h.at("HostNotes"));

  // Silent after its window (5 s + 30 s) without a report; before, never.
  ASSERT_TRUE(StopAgent());
  ASSERT_TRUE(WaitFor(
      "SELECT COUNT(*) FROM alert WHERE kind = 'silent' AND acknowledged_at IS NULL", "1", 120s))
      << Logs();
  EXPECT_EQ(Host().at("Status").as_string(), "idle");
}

}  // namespace
}  // namespace ambervane::e2e
