// Check-in storage speed: Store::SaveCheckIn of a report with 3 repositories of 100 snapshots
// and 6 check results, against the same rows written by one hand-written SQLite transaction
// with statements prepared once and the JSON texts made in advance (the floor any store code
// can reach on this disk). Two kinds of report: one that repeats the stored snapshot list (most
// reports), and one with a new snapshot each time (the list is merged and rewritten). CPU time
// per check-in is shown beside the rates.
// Each is measured as the server runs (synchronous=FULL, an fsync per commit) and without the
// fsync (synchronous=OFF), which shows the code's own cost.
// Then 16 hosts reporting at once, each from its own thread: SaveCheckIn (a transaction each)
// against SaveReport (the shared commit, several hosts' reports in one transaction), with the
// check-ins stored per commit.
// Run by hand: bench_store_checkin [check-ins per round, default 300].
// Goal: ratio (SaveCheckIn rate / hand-written rate) >= 0.5.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "protocol/records_json.h"
#include "server/store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using ambervane::common::Time;
using ambervane::store::CheckIn;
using ambervane::store::Store;
namespace protocol = ambervane::protocol;

constexpr int kRepos = 3;
constexpr int kSnapshots = 100;
constexpr int kResultsPerRepo = 2;

// The report number `n`: time moves on a minute per check-in, so each one writes new rows.
// With `moving`, each report has one snapshot more than the one before (the oldest drops out).
CheckIn MakeCheckIn(int n, bool moving) {
  const Time base = Time::FromCivil(2026, 3, 1, 0, 0, 0);
  CheckIn c{.HostName = "db-01",
            .AgentVersion = "106",
            .ReportInterval = std::chrono::hours(1),
            .SentAt = base.Add(std::chrono::minutes(n)),
            .Health = protocol::HostHealth{.ResticVersion = "restic 0.16.4"}};
  for (int r = 0; r < kRepos; ++r) {
    protocol::RepoReport repo{.Name = "repo-" + std::to_string(r),
                              .Path = "/srv/restic/repo-" + std::to_string(r),
                              .Type = "restic",
                              .LastBackupAt = base,
                              .SizeBytes = 10'000'000'000LL + n,
                              .FreeBytes = 50'000'000'000LL - n,
                              .Job = protocol::JobDiag{.Found = true, .Unit = "backup.service"}};
    for (int s = 0; s < kSnapshots; ++s) {
      // Newest first, as the planner orders them; a snapshot keeps its id and time.
      const int num = (moving ? n : 0) + kSnapshots - 1 - s;
      char id[9];
      std::snprintf(id, sizeof(id), "%08x", r * 1000000 + num);
      protocol::SnapshotInfo snap{.ID = id,
                                  .Time = base.Add(std::chrono::hours(num)),
                                  .Paths = {"/etc", "/home", "/var/lib/postgresql"}};
      if (n == 0 && s % 10 == 0) {  // verdicts the later reports inherit
        snap.Status = "ok";
        snap.VerifiedAt = base;
      }
      repo.Snapshots.push_back(std::move(snap));
    }
    repo.Results = {{.Kind = "metadata", .Status = "ok", .Detail = "100 snapshots listed"},
                    {.Kind = "lock", .Status = "ok", .Detail = "no locks", .DurationMs = 420}};
    c.RepoNames.push_back(repo.Name);
    c.Repos.push_back(std::move(repo));
  }
  return c;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Timing {
  double wall = 1e9;  // seconds for the round
  double cpu = 1e9;
};

Timing TimeStore(Store& store, int64_t host, int first, int count, bool moving) {
  std::vector<CheckIn> checkins;
  for (int i = 0; i < count; ++i) checkins.push_back(MakeCheckIn(first + i, moving));
  auto start = Clock::now();
  double cpu = CpuSeconds();
  for (const CheckIn& c : checkins) {
    if (auto s = store.SaveCheckIn(host, c); !s) {
      std::fprintf(stderr, "SaveCheckIn: %s\n", s.error().message().c_str());
      std::exit(1);
    }
  }
  return {Seconds(Clock::now() - start), CpuSeconds() - cpu};
}

// The same rows, with every text made beforehand and every statement prepared once.
Timing TimeHandWritten(SQLite::Database& db, int64_t host, int first, int count, bool moving) {
  struct Texts {
    std::string sent, snapshots[kRepos], job, health, free_hist;
  };
  std::vector<Texts> texts;
  for (int i = 0; i < count; ++i) {
    CheckIn c = MakeCheckIn(first + i, moving);
    Texts t{.sent = c.SentAt.SQL(),
            .job = protocol::ToJsonText(*c.Repos[0].Job),
            .health = protocol::ToJsonText(*c.Health),
            .free_hist = ambervane::store::AddFreeSample("", c.Repos[0].FreeBytes, c.SentAt)};
    for (int r = 0; r < kRepos; ++r) t.snapshots[r] = protocol::ToJsonText(c.Repos[r].Snapshots);
    texts.push_back(std::move(t));
  }
  SQLite::Statement host_q(db,
                           "UPDATE host SET last_seen = ?, agent_version = '106', "
                           "expected_report_interval = 3600, health_json = ? WHERE id = ?");
  SQLite::Statement repo_q(db, R"sql(
    INSERT INTO repository (host_id, name, type, path, last_backup_at, size_bytes, free_bytes,
      job_json, discovered_from, free_hist)
    VALUES (?, ?, 'restic', ?, '2026-03-01 00:00:00', 10000000000, 50000000000, ?, '', ?)
    ON CONFLICT (host_id, name) DO UPDATE SET
      job_json = excluded.job_json, free_hist = excluded.free_hist RETURNING id)sql");
  SQLite::Statement snaps_q(db, R"sql(
    INSERT INTO repository_snapshots (repo_id, snapshots_json) VALUES (?, ?)
    ON CONFLICT (repo_id) DO UPDATE SET snapshots_json = excluded.snapshots_json)sql");
  SQLite::Statement result_q(db,
                             "INSERT INTO check_result (repo_id, ts, kind, status, detail) "
                             "VALUES (?, ?, 'metadata', 'ok', '100 snapshots listed')");
  auto start = Clock::now();
  double cpu = CpuSeconds();
  for (const Texts& t : texts) {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    host_q.bind(1, t.sent);
    host_q.bind(2, t.health);
    host_q.bind(3, host);
    host_q.exec();
    host_q.reset();
    for (int r = 0; r < kRepos; ++r) {
      repo_q.bind(1, host);
      repo_q.bind(2, "repo-" + std::to_string(r));
      repo_q.bind(3, "/srv/restic/repo-" + std::to_string(r));
      repo_q.bind(4, t.job);
      repo_q.bind(5, t.free_hist);
      repo_q.executeStep();
      int64_t repo_id = repo_q.getColumn(0).getInt64();
      repo_q.reset();
      snaps_q.bind(1, repo_id);
      snaps_q.bind(2, t.snapshots[r]);
      snaps_q.exec();
      snaps_q.reset();
      for (int k = 0; k < kResultsPerRepo; ++k) {
        result_q.bind(1, repo_id);
        result_q.bind(2, t.sent);
        result_q.exec();
        result_q.reset();
      }
    }
    tx.commit();
  }
  return {Seconds(Clock::now() - start), CpuSeconds() - cpu};
}

struct Together {
  double rate = 0;        // check-ins per second
  double per_commit = 0;  // check-ins per committed transaction
};

// Every host stores `per_host` check-ins from its own thread, all threads at once.
Together TimeTogether(Store& store, const std::vector<int64_t>& hosts, int first, int per_host,
                      bool shared) {
  std::vector<std::vector<CheckIn>> checkins(hosts.size());
  for (size_t h = 0; h < hosts.size(); ++h) {
    for (int i = 0; i < per_host; ++i) {
      checkins[h].push_back(MakeCheckIn(first + i, false));
      checkins[h].back().HostName = "host-" + std::to_string(h);
    }
  }
  const uint64_t commits = store.Commits();
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (size_t h = 0; h < hosts.size(); ++h) {
    threads.emplace_back([&, h] {
      for (const CheckIn& c : checkins[h]) {
        ambervane::common::Status s = shared ? store.SaveReport(hosts[h], {.CheckIn = c}).Status
                                             : store.SaveCheckIn(hosts[h], c);
        if (!s) {
          std::fprintf(stderr, "save: %s\n", s.error().message().c_str());
          std::exit(1);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double n = static_cast<double>(hosts.size()) * per_host;
  return {n / Seconds(Clock::now() - start), n / static_cast<double>(store.Commits() - commits)};
}

void CompareTogether(Store& store, int count, int& next) {
  constexpr int kHosts = 16;
  std::vector<int64_t> hosts;
  for (int h = 0; h < kHosts; ++h) {
    auto token = store.EnrollHost("host-" + std::to_string(h));
    if (!token) std::exit(1);
    hosts.push_back(*store.AuthToken(*token));
  }
  (void)store.With([&](SQLite::Database& db) -> ambervane::common::Status {
    db.exec("PRAGMA synchronous = FULL");
    return {};
  });
  const int per_host = std::max(1, count / kHosts);
  TimeTogether(store, hosts, next++, 1, false);  // every host's rows exist
  Together separate, shared;
  for (int round = 0; round < 3; ++round) {
    Together a = TimeTogether(store, hosts, next, per_host, false);
    Together b = TimeTogether(store, hosts, next + per_host, per_host, true);
    next += 2 * per_host;
    if (a.rate > separate.rate) separate = a;
    if (b.rate > shared.rate) shared = b;
  }
  std::printf(
      "synchronous=FULL %d hosts at once: SaveCheckIn %6.0f/s (%.1f per commit), SaveReport "
      "%6.0f/s (%.1f per commit), ratio %.2f\n",
      kHosts, separate.rate, separate.per_commit, shared.rate, shared.per_commit,
      shared.rate / separate.rate);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 300;
  std::string dir = (std::filesystem::temp_directory_path() / "ambervane-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;

  // Two files with the server's schema (WAL, foreign keys), one per contender.
  auto store = Store::Open(dir + "/store.db");
  auto plain_schema = Store::Open(dir + "/plain.db");
  if (!store || !plain_schema) return 1;
  (void)(*plain_schema)->Close();
  auto token = (*store)->EnrollHost("db-01");
  if (!token) return 1;
  const int64_t host = *(*store)->AuthToken(*token);
  SQLite::Database plain(dir + "/plain.db", SQLite::OPEN_READWRITE, 5000);
  plain.exec("PRAGMA foreign_keys = ON; INSERT INTO host (name) VALUES ('db-01')");
  const int64_t plain_host = plain.getLastInsertRowid();

  const size_t rows = 1 + kRepos + kRepos * kResultsPerRepo;
  std::printf("%d check-ins per round, %zu rows each (%d snapshots per repository)\n", count, rows,
              kSnapshots);
  int next = 0;
  for (const char* sync : {"FULL", "OFF"}) {
    // FULL is how the server runs; OFF leaves out the disk's fsync, which on a shared machine
    // swings from one second to the next, and shows the work of the code itself.
    const std::string pragma = std::string("PRAGMA synchronous = ") + sync;
    plain.exec(pragma);
    (void)(*store)->With([&](SQLite::Database& db) -> ambervane::common::Status {
      db.exec(pragma);
      return {};
    });
    for (bool moving : {false, true}) {
      TimeStore(**store, host, next++, 1, moving);  // the stored list, with verdicts to inherit
      // Alternate the two and keep each one's best, so a busy shared machine hurts less.
      Timing best_store, best_plain;
      for (int round = 0; round < 3; ++round) {
        Timing p = TimeHandWritten(plain, plain_host, next, count, moving);
        Timing s = TimeStore(**store, host, next, count, moving);
        next += count;
        best_plain = {std::min(best_plain.wall, p.wall), std::min(best_plain.cpu, p.cpu)};
        best_store = {std::min(best_store.wall, s.wall), std::min(best_store.cpu, s.cpu)};
      }
      std::printf(
          "synchronous=%-4s %-32s hand-written %6.0f/s, SaveCheckIn %6.0f/s, ratio %.2f "
          "(goal >= 0.5); CPU %4.0f us vs %4.0f us\n",
          sync, moving ? "a new snapshot in every report:" : "the stored list repeated:",
          count / best_plain.wall, count / best_store.wall, best_plain.wall / best_store.wall,
          best_plain.cpu / count * 1e6, best_store.cpu / count * 1e6);
    }
  }

  CompareTogether(**store, count, next);

  (void)(*store)->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
