// What an operator must be able to trust, end to end: the real server and agent programs on
// real restic repositories that are damaged, locked, misconfigured or interrupted, and the
// verdicts the server stores for each.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>

#include "common/process.h"
#include "common/time.h"
#include "e2e/e2e_fixture.h"
#include "protocol/records_json.h"

namespace ambervane::e2e {
namespace {

std::string Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1));
}

// A plain-text pg_dump file of exactly `size` bytes that ends with pg_dump's closing lines.
std::string PgDump(size_t size) {
  const std::string head = "--\n-- PostgreSQL database dump\n--\n\nSET statement_timeout = 0;\n";
  const std::string tail = "\n--\n-- PostgreSQL database dump complete\n--\n\n";
  std::string body;
  for (int i = 0; head.size() + body.size() + tail.size() < size; ++i) {
    body += fmt::format("INSERT INTO orders VALUES ({}, 'order {}');\n", i, i);
  }
  body.resize(size - head.size() - tail.size());
  return head + body + tail;
}

std::vector<protocol::SnapshotInfo> StoredSnapshots(const std::string& json) {
  auto list = protocol::FromJsonText<std::vector<protocol::SnapshotInfo>>(json);
  EXPECT_TRUE(list) << (list ? "" : list.error().message()) << json;
  return list ? *list : std::vector<protocol::SnapshotInfo>{};
}

class Scenarios : public E2E {
 protected:
  // Starts the server, enrolls `host`, applies `settings` (an SQL assignment list for its host
  // row, as the dashboard's settings form would store it), and starts its agent.
  void StartHost(const std::string& host, const std::vector<AgentRepo>& repos,
                 const std::string& settings) {
    StartServer();
    WriteAgentConfig(host, Enroll(host), repos);
    if (!settings.empty()) Query("UPDATE host SET " + settings + " WHERE name = '" + host + "'");
    StartAgent();
  }

  // A new repository with one snapshot of a tree holding a single small file.
  [[nodiscard]] bool RepoOfOneNote(const fs::path& repo) {
    WriteFile(dir / "src/notes.txt", "hello\n");
    return InitRepo(repo) && Backup(repo, dir / "src");
  }

  int64_t Rows(const std::string& host, const std::string& kind) {
    return Count(
        "SELECT COUNT(*) FROM check_result c JOIN repository r ON r.id = c.repo_id "
        "JOIN host h ON h.id = r.host_id WHERE h.name = '" +
        host + "' AND c.kind = '" + kind + "'");
  }
};

TEST_F(Scenarios, TruncatedPackFailsQuotingResticWithoutHoldingUpAHealthyRepository) {
  const fs::path repo = dir / "damaged";
  const fs::path file = dir / "src/big.bin";
  fs::create_directories(file.parent_path());
  std::mt19937 random(7);
  std::string noise(200000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  WriteFile(file, noise);  // random bytes do not compress: the file fills a data pack
  ASSERT_TRUE(InitRepo(repo));
  ASSERT_TRUE(Backup(repo, file.parent_path()));

  fs::path pack;
  for (const auto& entry : fs::recursive_directory_iterator(repo / "data")) {
    if (entry.is_regular_file() && (pack.empty() || entry.file_size() > fs::file_size(pack))) {
      pack = entry.path();
    }
  }
  ASSERT_FALSE(pack.empty());
  fs::permissions(pack, fs::perms::owner_write, std::filesystem::perm_options::add);
  fs::resize_file(pack, fs::file_size(pack) / 2);
  // What restic itself says about the repository now, to find it quoted in the verdict.
  const common::ProcessResult check = Restic(repo, {"check"});
  ASSERT_FALSE(check.ok());
  ASSERT_LT(check.err.size(), 160u) << check.err;  // short enough to be quoted whole

  // A healthy repository of the same host, after the damaged one.
  const fs::path healthy = dir / "healthy";
  WriteFile(dir / "ok/notes.txt", "hello\n");
  ASSERT_TRUE(InitRepo(healthy) && Backup(healthy, dir / "ok"));

  StartHost("e2e-damaged",
            {{.name = "damaged",
              .repo = repo,
              .password_file = password,
              .restore_test_path = file.string()},
             {.name = "healthy", .repo = healthy, .password_file = password}},
            "pending_restore_test = 1");
  // restic retries the short read of the cut pack for about 45 seconds before it gives up.
  ASSERT_TRUE(WaitUntil(
      [&] { return Rows("e2e-damaged", "restore_test") == 2 && RunOver("e2e-damaged"); }, 180s))
      << Results("e2e-damaged", "damaged");
  // Once its check failed, the damaged repository's reads waited for the healthy one's: the
  // healthy verdicts were stored first, and the damaged repository's read was still judged.
  EXPECT_EQ(Query("SELECT r.name || '|' || c.status FROM check_result c JOIN repository r ON "
                  "r.id = c.repo_id WHERE c.kind = 'restore_test' ORDER BY c.id"),
            "healthy|ok\ndamaged|fail\n");

  const std::string results = Results("e2e-damaged", "damaged");
  EXPECT_NE(results.find("\nintegrity|fail|restic check failed: exit status " +
                         std::to_string(check.exit_code) + ": " + Trim(check.err) + "\n"),
            std::string::npos)
      << results;
  const std::string restore =
      Query("SELECT c.status || '|' || c.detail FROM check_result c JOIN repository r ON r.id = "
            "c.repo_id WHERE c.kind = 'restore_test' AND r.name = 'damaged'");
  EXPECT_TRUE(restore.starts_with("fail|a backup here can't be restored — reading " +
                                  file.string() + " failed: exit status "))
      << restore;
  // restic names the pack by the first ten digits of its id.
  EXPECT_NE(restore.find("<data/" + pack.filename().string().substr(0, 10) + ">"),
            std::string::npos)
      << restore;
  EXPECT_NE(restore.find("unexpected EOF"), std::string::npos) << restore;

  const auto snaps = StoredSnapshots(RepoColumn("e2e-damaged", "damaged", "snapshots_json"));
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Status, "fail");
  EXPECT_TRUE(snaps[0].VerifiedAt.has_value());
  EXPECT_TRUE(StopAgent());
}

TEST_F(Scenarios, WrongPasswordFailsMetadataQuotingResticAndPlansNothing) {
  const fs::path repo = dir / "repo";
  ASSERT_TRUE(RepoOfOneNote(repo));
  const fs::path wrong = dir / "wrong-pw";
  WriteFile(wrong, "not-the-password\n");
  const common::ProcessResult own = Restic(repo, {"snapshots", "--json"}, wrong);
  ASSERT_FALSE(own.ok());

  // Even an operator's check-now finds nothing to check in a repository it cannot read.
  StartHost("e2e-password", {{.name = "main", .repo = repo, .password_file = wrong}},
            "pending_restore_test = 1");
  ASSERT_TRUE(WaitUntil(
      [&] { return Rows("e2e-password", "metadata") == 1 && RunOver("e2e-password"); }, 60s));
  EXPECT_EQ(Results("e2e-password", "main"),
            "metadata|fail|could not read snapshots: exit status " + std::to_string(own.exit_code) +
                ": " + Trim(own.err) + "\n");
  EXPECT_EQ(RepoColumn("e2e-password", "main", "snapshots_json"), "");
  EXPECT_TRUE(StopAgent());
}

TEST_F(Scenarios, MissingResticIsOneClearVerdictPerReportAndTheAgentStaysUp) {
  const fs::path repo = dir / "repo";
  ASSERT_TRUE(RepoOfOneNote(repo));
  // The agent runs with a search path that holds no restic, as a service whose PATH misses the
  // directory restic was installed in.
  const fs::path empty = dir / "empty-path";
  fs::create_directories(empty);
  const std::string host = "e2e-norestic";
  StartServer();
  WriteAgentConfig(host, Enroll(host), {{.name = "main", .repo = repo, .password_file = password}});
  Query("UPDATE host SET pending_restore_test = 1");
  StartAgent({"/usr/bin/env", "PATH=" + empty.string()});
  ASSERT_TRUE(WaitUntil([&] { return Rows(host, "metadata") == 1 && RunOver(host); }, 60s))
      << Results(host, "main");
  // A second check-now reaches the same agent process through its pending poll.
  Query("UPDATE host SET pending_restore_test = 1");
  ASSERT_TRUE(WaitUntil([&] { return Rows(host, "metadata") == 2 && RunOver(host); }, 60s))
      << Results(host, "main");
  const std::string verdict = "metadata|fail|could not read snapshots: restic is not installed: "
                              "not found in the agent's PATH (" +
                              empty.string() + ")\n";
  EXPECT_EQ(Results(host, "main"), verdict + verdict);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alert WHERE kind = 'metadata'"), 1);
  EXPECT_TRUE(StopAgent());  // it never exited: it ends now, cleanly
}

TEST_F(Scenarios, LockOfARunningBackupIsReportedAndClearedOnceTheBackupIsKilled) {
  const fs::path repo = dir / "repo";
  const fs::path sample = dir / "src/app.conf";
  fs::create_directories(sample.parent_path());
  WriteFile(sample, std::string(2048, 'c'));
  ASSERT_TRUE(InitRepo(repo));
  ASSERT_TRUE(Backup(repo, sample.parent_path()));

  // A backup that reads its data from a pipe holds its repository lock while it waits.
  const fs::path fifo = dir / "stdin";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto backup = common::Process::Start(
      {.argv = {"/bin/sh", "-c", "exec restic backup -q --stdin --stdin-filename db.sql <\"$0\"",
                fifo.string()},
       .extra_env = {"RESTIC_REPOSITORY=" + repo.string(),
                     "RESTIC_PASSWORD_FILE=" + password.string(),
                     "RESTIC_CACHE_DIR=" + (dir / "cache").string()}},
      stop);
  ASSERT_TRUE(backup);
  // The pipe's writing end, held open so that the backup keeps waiting for its data.
  std::shared_ptr<int> writer(new int(-1), [](int* fd) {
    if (*fd >= 0) ::close(*fd);
    delete fd;
  });
  ASSERT_TRUE(WaitUntil(
      [&] { return (*writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
      20s));
  // restic writes its lock as "<id>-tmp-<n>" and then renames it to "<id>": only the final
  // name lasts as long as the backup does.
  fs::path lock;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& entry : fs::directory_iterator(repo / "locks")) {
          if (entry.path().filename().string().find('-') == std::string::npos) {
            lock = entry.path();
          }
        }
        return !lock.empty();
      },
      30s));

  const std::string host = "e2e-lock";
  StartHost(host, {{.name = "main", .repo = repo, .password_file = password}},
            "pending_restore_test = 1, cfg_coverage = 0");
  ASSERT_TRUE(WaitUntil([&] { return Rows(host, "lock") == 1 && RunOver(host); }, 60s));
  // The lock stops the rest of the repository's checks in this run.
  EXPECT_EQ(Results(host, "main"),
            "metadata|ok|1 snapshots\n"
            "lock|warn|repository is locked — a backup looks to be running right now\n");

  // Killed, the backup leaves its lock behind: stale now that its process is gone.
  ::kill((*backup)->pid(), SIGKILL);
  (void)(*backup)->Wait();
  writer.reset();
  ASSERT_TRUE(fs::exists(lock));

  // The next check-now reaches the agent through its pending poll.
  Query("UPDATE host SET pending_restore_test = 1 WHERE name = '" + host + "'");
  ASSERT_TRUE(WaitUntil([&] { return Rows(host, "restore_test") == 1 && RunOver(host); }, 90s))
      << Results(host, "main") << "check-now still waiting in the database: "
      << Query("SELECT pending_restore_test FROM host");
  EXPECT_EQ(Results(host, "main"),
            "metadata|ok|1 snapshots\n"
            "lock|warn|repository is locked — a backup looks to be running right now\n"
            "metadata|ok|1 snapshots\n"
            "lock|ok|no repository lock — backups are not blocked by a stuck restic process\n"
            "integrity|ok|restic check passed — no errors\n"
            "restore_test|ok|restored " +
                sample.string() + " (2.0 KB) and read it back in full\n");
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_TRUE(fs::is_empty(repo / "locks"));
  EXPECT_TRUE(StopAgent());
}

TEST_F(Scenarios, CutOffDumpInTheNewestSnapshotFailsNamingTheFile) {
  const fs::path repo = dir / "repo";
  const fs::path cut = dir / "src/db/app.sql";
  const fs::path whole = dir / "src/db/users.sql";
  fs::create_directories(cut.parent_path());
  const std::string full = PgDump(10240);
  WriteFile(cut, full);
  WriteFile(whole, PgDump(2048));
  ASSERT_TRUE(InitRepo(repo));
  ASSERT_TRUE(Backup(repo, dir / "src"));
  WriteFile(cut, full.substr(0, 3072));  // the dump job died while writing
  ASSERT_TRUE(Backup(repo, dir / "src"));
  const std::vector<Snap> snaps = Snapshots(repo);
  ASSERT_EQ(snaps.size(), 2u);

  const std::string host = "e2e-dump";
  StartHost(host, {{.name = "db", .repo = repo, .password_file = password}},
            "pending_restore_test = 1, cfg_integrity = 0, cfg_coverage = 0");
  ASSERT_TRUE(WaitUntil(
      [&] { return !RepoColumn(host, "db", "dumps_json").empty() && RunOver(host); }, 90s))
      << Results(host, "db");

  const std::vector<protocol::DumpCheck> want = {
      {.Path = cut.string(),
       .Snapshot = snaps[1].id,
       .Format = "pg_dump",
       .SizeBytes = 3072,
       .Status = "fail",
       .Detail = "incomplete: pg_dump stops after 3.0 KB without its end-of-dump marker — the "
                 "dump was cut off, restoring it would lose data"},
      {.Path = whole.string(),
       .Snapshot = snaps[1].id,
       .Format = "pg_dump",
       .SizeBytes = 2048,
       .Status = "ok",
       .Detail = "pg_dump, 2.0 KB — complete"},
  };
  auto got = protocol::FromJsonText<std::vector<protocol::DumpCheck>>(
      RepoColumn(host, "db", "dumps_json"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(protocol::ToJsonText(*got), protocol::ToJsonText(want));
  EXPECT_TRUE(StopAgent());
}

TEST_F(Scenarios, RequiredPathMissingFromTheNewestSnapshotIsReported) {
  const fs::path repo = dir / "repo";
  const fs::path kept = dir / "src/etc/app.conf";
  const fs::path gone = dir / "src/etc/gone.conf";
  fs::create_directories(kept.parent_path());
  WriteFile(kept, "listen = 80\n");
  WriteFile(gone, "secret = 1\n");
  ASSERT_TRUE(InitRepo(repo));
  ASSERT_TRUE(Backup(repo, dir / "src"));
  fs::remove(gone);
  ASSERT_TRUE(Backup(repo, dir / "src"));
  const std::vector<Snap> snaps = Snapshots(repo);
  ASSERT_EQ(snaps.size(), 2u);

  // No operator request: the first report asks for the lookup by itself. A path outside
  // every backed-up tree is not looked up but reported as backed up by no repository.
  const std::string host = "e2e-required";
  StartHost(host, {{.name = "main", .repo = repo, .password_file = password}},
            "cfg_integrity = 0, cfg_restore = 0, cfg_required = '" + kept.string() + "\n" +
                gone.string() + "/\n  /srv/elsewhere\n'");
  auto hostHealth = [&] {
    auto h = protocol::FromJsonText<protocol::HostHealth>(
        Query("SELECT health_json FROM host WHERE name = '" + host + "'"));
    return h ? *h : protocol::HostHealth{};
  };
  ASSERT_TRUE(WaitUntil([&] { return hostHealth().RequiredChecked && RunOver(host); }, 60s))
      << Query("SELECT health_json FROM host");

  auto health =
      protocol::FromJsonText<protocol::RepoHealth>(RepoColumn(host, "main", "health_json"));
  ASSERT_TRUE(health) << health.error().message();
  const std::vector<protocol::RequiredCheck> want = {{.Path = kept.string(), .Found = true},
                                                     {.Path = gone.string(), .Found = false}};
  EXPECT_EQ(health->Required, want) << RepoColumn(host, "main", "health_json");
  EXPECT_EQ(health->RequiredSnap, snaps[1].id);
  EXPECT_EQ(hostHealth().Uncovered, std::vector<std::string>{"/srv/elsewhere"});
  EXPECT_TRUE(StopAgent());
}

// The installer and the -enroll command write the database from a process of their own while
// the server runs; the server must see what they wrote once it has stored reports.
TEST_F(Scenarios, HostEnrolledFromTheCommandLineWhileTheServerRunsIsAccepted) {
  const fs::path repo = dir / "repo";
  ASSERT_TRUE(RepoOfOneNote(repo));
  StartHost("e2e-first", {{.name = "main", .repo = repo, .password_file = password}},
            "cfg_integrity = 0, cfg_restore = 0");
  ASSERT_TRUE(WaitUntil([&] { return RunOver("e2e-first"); }, 60s));
  ASSERT_TRUE(StopAgent());

  WriteAgentConfig("e2e-second", Enroll("e2e-second"), {});
  StartAgent();
  EXPECT_TRUE(WaitFor("SELECT last_seen IS NOT NULL FROM host WHERE name = 'e2e-second'", "1", 30s))
      << ReadFile(dir / "agent.2.log");
  EXPECT_TRUE(StopAgent());
}

// restic's password command for the interrupted repository. While dir/hold names a restic
// command, a run of that command stops here (announcing it in dir/held) until hold is gone,
// so that a test can act while a batch is known to be in the middle of that command.
void WriteGate(const fs::path& dir, const fs::path& password) {
  const std::string d = dir.string();
  WriteFile(dir / "gate.sh",
            "#!/bin/sh\n"
            "cmd=$(tr '\\0' '\\n' </proc/$PPID/cmdline | sed -n 2p)\n"
            "if [ -f '" +
                d + "/hold' ] && [ \"$(cat '" + d +
                "/hold')\" = \"$cmd\" ]; then\n"
                "  : >'" +
                d +
                "/held'\n"
                "  i=0\n"
                "  while [ -f '" +
                d +
                "/hold' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
                "  rm -f '" +
                d +
                "/held'\n"
                "fi\n"
                "exec cat '" +
                password.string() + "'\n");
  fs::permissions(dir / "gate.sh", fs::perms::owner_all);
}

TEST_F(Scenarios, AgentKilledMidBatchIsHandedItsWorkAgainAndAServerRestartLosesNoVerdict) {
  const fs::path repo = dir / "repo";
  fs::create_directories(dir / "src");
  WriteFile(dir / "src/app.conf", std::string(3000, 'd'));
  ASSERT_TRUE(InitRepo(repo));
  ASSERT_TRUE(Backup(repo, dir / "src"));
  ASSERT_TRUE(Backup(repo, dir / "src"));
  const std::vector<Snap> snaps = Snapshots(repo);
  ASSERT_EQ(snaps.size(), 2u);
  WriteGate(dir, password);

  const std::string host = "e2e-restart";
  auto counts = [&] {
    return fmt::format("metadata {} lock {} integrity {} restore_test {}", Rows(host, "metadata"),
                       Rows(host, "lock"), Rows(host, "integrity"), Rows(host, "restore_test"));
  };
  auto verdicts = [&] {
    std::map<std::string, std::pair<std::string, std::string>> out;  // id → status, verified
    for (const auto& s : StoredSnapshots(RepoColumn(host, "repo", "snapshots_json"))) {
      EXPECT_FALSE(out.contains(s.ID)) << "snapshot listed twice: " << s.ID;
      out[s.ID] = {s.Status, s.VerifiedAt ? s.VerifiedAt->RFC3339() : ""};
    }
    return out;
  };

  // A first check-now proves both snapshots.
  StartHost(host, {{.name = "repo", .repo = repo, .password_command = (dir / "gate.sh").string()}},
            "pending_restore_test = 1");
  ASSERT_TRUE(WaitUntil([&] { return Rows(host, "restore_test") == 2 && RunOver(host); }, 90s))
      << Results(host, "repo");
  EXPECT_EQ(counts(), "metadata 1 lock 1 integrity 1 restore_test 2");
  const auto proven = verdicts();
  ASSERT_EQ(proven.size(), 2u);
  for (const Snap& s : snaps) {
    EXPECT_EQ(proven.at(s.id).first, "ok") << s.id;
    EXPECT_NE(proven.at(s.id).second, "") << s.id;
  }
  ASSERT_TRUE(StopAgent());

  // The agent dies in the middle of the next batch, while restic checks the repository.
  WriteFile(dir / "hold", "check");
  Query("UPDATE host SET pending_restore_test = 1");
  StartAgent();
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir / "held"); }, 60s));
  KillAgent();
  fs::remove(dir / "held");
  EXPECT_FALSE(RunOver(host));  // the server still waits for that batch
  EXPECT_EQ(counts(), "metadata 2 lock 1 integrity 1 restore_test 2");
  EXPECT_EQ(verdicts(), proven);

  // Restarted, with no new request, the agent reports afresh and is handed the interrupted
  // run's work again; the server goes down and comes back while restic checks again.
  StartAgent();
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir / "held"); }, 60s));
  EXPECT_EQ(counts(), "metadata 3 lock 1 integrity 1 restore_test 2");
  EXPECT_EQ(verdicts(), proven);  // the restarted agent's report kept what was proven
  const std::string old_pin = pin;
  ASSERT_TRUE(StopServer(SIGKILL));
  ASSERT_EQ(StartServer(), old_pin);
  fs::remove(dir / "hold");

  ASSERT_TRUE(WaitUntil([&] { return Rows(host, "restore_test") == 4 && RunOver(host); }, 90s))
      << Results(host, "repo");
  EXPECT_EQ(counts(), "metadata 3 lock 2 integrity 2 restore_test 4");
  for (const Snap& s : snaps) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM check_result WHERE kind = 'restore_test' AND status = "
                    "'ok' AND snapshot_id = '" +
                    s.id + "'"),
              2)
        << s.id;
  }
  const auto now = verdicts();
  ASSERT_EQ(now.size(), 2u);
  for (const Snap& s : snaps) {
    EXPECT_EQ(now.at(s.id).first, "ok") << s.id;
    auto before = common::Time::ParseRFC3339(proven.at(s.id).second);
    auto after = common::Time::ParseRFC3339(now.at(s.id).second);
    ASSERT_TRUE(before && after) << s.id;
    EXPECT_GT(*after, *before) << s.id;  // proven again, later
  }
  // The check-now's progress ended with the run that finished its work.
  auto progress = common::RunCollect(
      {"curl", "-sSk", "--max-time", "30",
       "https://127.0.0.1:" + std::to_string(port) + "/host/" + host + "/progress"},
      {}, stop.WithTimeout(60s));
  ASSERT_TRUE(progress && progress->ok());
  EXPECT_NE(progress->out.find("\"active\":false"), std::string::npos) << progress->out;
  EXPECT_NE(progress->out.find("\"label\":\"repo — restored "), std::string::npos)
      << progress->out;
  EXPECT_TRUE(StopAgent());
}

}  // namespace
}  // namespace ambervane::e2e
