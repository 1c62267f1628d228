// The overview's cost for a large fleet: a database of N hosts × 3 repositories × 200 snapshots
// with two generations of check results, built here. Measured in the same run:
//   raw      the floor: the same rows read with plain SQLite and every JSON column decoded
//   rows     Store::FleetRows (the three queries into records, nothing decoded)
//   model    FleetRows + HostViews + BuildDashboard (what every overview request derives),
//            reading and decoding every snapshot list, and again with the lists kept decoded
//            between requests as the server keeps them (only a changed list is read again)
//   json     model + the Dashboard encoded as the API's JSON text (the same two ways)
//   https    GET /api/v1/overview on the real server over HTTPS (curl on loopback), and what
//            unfolding one card costs (GET /host/{name}/snapshots?repo=, GET /api/v1/host/{name})
//   page     the whole overview page (GET /, HTML) against GET /api/v1/overview, signed in
//            with a session cookie: p50 and p99 of 100 requests each (10 above 100 hosts),
//            interleaved on one kept connection, and the page's size
//   metrics  a Prometheus scrape (GET /metrics with the bearer token) against the same JSON,
//            measured the same way
// and the server's peak resident memory during the HTTPS request (the high-water mark is reset
// just before it). The fleet is dated from the clock at the start of the run, so that its hosts
// report as a real fleet's do: most proven, every tenth with a failed restore test, every
// fiftieth silent (its last report two hours old).
// Run by hand: bench_overview [hosts, default 1000] [model: the in-process figures only].
// Goals: model <= 2 × raw; one overview request for 1,000 hosts under 300 ms; the page and the
// scrape each cost at most 1.5 × the JSON.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cancel.h"
#include "common/embed.h"
#include "common/log.h"
#include "common/malloc_arenas.h"
#include "common/process.h"
#include "protocol/json.h"
#include "protocol/records_json.h"
#include "server/metrics/metrics.h"
#include "server/metrics/metrics_text.h"
#include "server/server.h"
#include "server/store/store.h"
#include "server/view/host_view.h"
#include "server/view/snapshot_cache.h"
#include "server/view/view_json.h"
#include "server/web/dashboard_model.h"
#include "server/web/pages.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = ambervane::protocol;
namespace view = ambervane::view;
using ambervane::common::Time;
using ambervane::store::CheckIn;
using ambervane::store::Store;
using Clock = std::chrono::steady_clock;

constexpr int kRepos = 3;
constexpr int kSnapshots = 200;
const Time kNow = Time::Now();

bool Silent(int host) { return host % 50 == 7; }

// Two check-ins: the earlier an hour before the later, which is a few minutes old (two hours for
// a silent host, past its 15-minute report window).
CheckIn MakeCheckIn(int host, int generation) {
  const auto last = Silent(host) ? std::chrono::minutes(120) : std::chrono::minutes(2 + host % 10);
  const Time sent = kNow.Add(-last - std::chrono::hours(1 - generation));
  CheckIn c{.HostName = "host",
            .AgentVersion = "106",
            .ReportInterval = std::chrono::minutes(15),
            .SentAt = sent,
            .Health = protocol::HostHealth{.ResticVersion = "0.16.4"}};
  for (int r = 0; r < kRepos; ++r) {
    protocol::RepoReport repo{.Name = "repo-" + std::to_string(r),
                              .Path = r == 2 ? "sftp:backup@nas:/srv/restic/" + std::to_string(host)
                                             : "/srv/restic/repo-" + std::to_string(r),
                              .Type = "restic",
                              .LastBackupAt = kNow.Add(-std::chrono::hours(10)),
                              .SizeBytes = 10'000'000'000LL,
                              .FreeBytes = 50'000'000'000LL,
                              .Job = protocol::JobDiag{.Found = true,
                                                       .Unit = "backup.service",
                                                       .Timer = "backup.timer",
                                                       .TimerActive = true},
                              .Dumps = {{.Path = "/var/backups/db.sql",
                                         .Snapshot = "s0",
                                         .Format = "pg_dump",
                                         .SizeBytes = 1 << 20,
                                         .Status = "ok",
                                         .Detail = "pg_dump, 1.0 MB — complete"}},
                              .Health = protocol::RepoHealth{.Keys = 2}};
    std::vector<protocol::SnapshotInfo> snaps;
    for (int s = 0; s < kSnapshots; ++s) {
      char id[9];
      std::snprintf(id, sizeof id, "%08x", host * 1000 + r * 300 + s);
      snaps.push_back({.ID = id,
                       .Time = kNow.Add(-std::chrono::hours(10 + 24 * s)),
                       .Paths = protocol::List<std::string>({"/home", "/etc"}),
                       .Status = s % 20 == 0 ? "ok" : "",
                       .VerifiedAt = s % 20 == 0 ? std::optional<Time>(sent) : std::nullopt,
                       .SizeBytes = 1'000'000 + s,
                       .Files = 12000,
                       .ContentBytes = 900'000'000LL,
                       .Measured = true});
    }
    repo.Snapshots = std::move(snaps);
    const bool bad = host % 10 == 0 && r == 0;
    repo.Results = {
        {.Kind = "metadata", .Status = "ok", .Detail = "200 snapshots"},
        {.Kind = "lock", .Status = "ok", .Detail = "no repository lock"},
        {.Kind = "integrity", .Status = "ok", .Detail = "restic check passed — no errors"},
        {.Kind = "restore_test",
         .Status = bad ? "fail" : "ok",
         .Detail = bad ? "hash mismatch" : "restored /etc/hostname and read it back in full",
         .SnapshotID = repo.Snapshots[generation].ID,
         .DurationMs = 3200}};
    c.Repos.push_back(std::move(repo));
    c.RepoNames.push_back(c.Repos.back().Name);
  }
  return c;
}

void Fill(Store& store, int hosts) {
  (void)store.With([](SQLite::Database& db) -> ambervane::common::Status {
    db.exec("PRAGMA synchronous = OFF");
    return {};
  });
  for (int h = 0; h < hosts; ++h) {
    char name[32];
    std::snprintf(name, sizeof name, "host-%04d", h);
    auto token = store.EnrollHost(name);
    auto id = store.AuthToken(*token);
    for (int g = 0; g < 2; ++g) {
      CheckIn c = MakeCheckIn(h, g);
      c.HostName = name;
      if (auto s = store.SaveCheckIn(*id, c); !s) {
        std::cerr << "fill: " << s.error().message() << "\n";
        std::exit(1);
      }
    }
  }
}

// The same rows as FleetRows, read with plain SQLite, every JSON column decoded.
size_t RawRead(const std::string& path) {
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  size_t n = 0;
  SQLite::Statement hosts(db, "SELECT id, name, agent_version, last_seen, health_json FROM host");
  while (hosts.executeStep()) {
    protocol::HostHealth h;
    (void)protocol::FromJsonText<protocol::HostHealth>(hosts.getColumn(4).getString());
    n += h.Caches.size() + 1;
  }
  SQLite::Statement repos(db,
                          "SELECT r.id, r.name, r.path, r.last_backup_at, s.snapshots_json, "
                          "r.job_json, r.dumps_json, r.health_json, r.free_hist FROM repository r "
                          "LEFT JOIN repository_snapshots s ON s.repo_id = r.id");
  while (repos.executeStep()) {
    auto snaps =
        protocol::FromJsonText<std::vector<protocol::SnapshotInfo>>(repos.getColumn(4).getString());
    auto job = protocol::FromJsonText<protocol::JobDiag>(repos.getColumn(5).getString());
    auto dumps =
        protocol::FromJsonText<std::vector<protocol::DumpCheck>>(repos.getColumn(6).getString());
    auto health = protocol::FromJsonText<protocol::RepoHealth>(repos.getColumn(7).getString());
    n += snaps ? snaps->size() : 0;
  }
  SQLite::Statement checks(db,
                           "SELECT id, repo_id, ts, kind, status, detail, snapshot_id "
                           "FROM check_result");
  while (checks.executeStep()) ++n;
  return n;
}

template <class F>
double BestMs(int rounds, F&& f) {
  double best = 1e18;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// Signs in with the password and returns the session cookie jar's path, or "" on failure.
std::string SignIn(const std::string& base, const std::string& password, const fs::path& dir,
                   const ambervane::common::Cancel& stop) {
  const std::string jar = (dir / "cookies").string();
  auto r = ambervane::common::RunCollect(
      {"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "-c", jar, "-H", "Origin: " + base,
       "--data-urlencode", "password=" + password, base + "/login"},
      {}, stop.Child());
  if (!r || !r->ok() || r->out != "303") return "";
  return jar;
}

// `n` requests of each path, alternating, on one connection curl keeps open; the first of each
// warms up and is not counted. Returns per-path times (ms) and the last size in bytes.
struct Timings {
  std::vector<double> ms[2];
  long bytes[2] = {0, 0};
};
Timings Interleaved(const std::string& base, const std::string& jar, const std::string paths[2],
                    const std::string& header, int n, const ambervane::common::Cancel& stop) {
  std::vector<std::string> argv = {"curl", "-sk", "-b",
                                   jar,    "-w",  "%{http_code} %{time_total} %{size_download}\n"};
  if (!header.empty()) argv.insert(argv.end(), {"-H", header});
  for (int i = 0; i <= n; ++i) {
    for (int k = 0; k < 2; ++k) {
      argv.insert(argv.end(), {"-o", "/dev/null", base + paths[k]});
    }
  }
  Timings t;
  auto r = ambervane::common::RunCollect(argv, {}, stop.Child());
  if (!r || !r->ok()) return t;
  std::istringstream lines(r->out);
  int code = 0;
  double secs = 0;
  long bytes = 0;
  for (int i = 0; lines >> code >> secs >> bytes; ++i) {
    if (code != 200) {
      std::cerr << paths[i % 2] << " answered " << code << "\n";
      return Timings{};
    }
    if (i >= 2) t.ms[i % 2].push_back(secs * 1000);
    t.bytes[i % 2] = bytes;
  }
  return t;
}

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  ambervane::common::LimitMallocArenas();  // as the server's own main does
  const int hosts = argc > 1 ? std::atoi(argv[1]) : 1000;
  // "model": only the in-process figures, for profiling the model without the server.
  const bool in_process_only = argc > 2 && std::string_view(argv[2]) == "model";
  const fs::path dir = fs::temp_directory_path() / ("bench-overview-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string db = (dir / "ambervane.db").string();
  auto store = Store::Open(db);
  if (!store) {
    std::cerr << store.error().message() << "\n";
    return 1;
  }
  auto fill_start = Clock::now();
  Fill(**store, hosts);
  std::printf(
      "database: %d hosts × %d repositories × %d snapshots, 2 check-ins each: %.1f MB, "
      "built in %.1f s\n",
      hosts, kRepos, kSnapshots, fs::file_size(db) / 1048576.0,
      std::chrono::duration<double>(Clock::now() - fill_start).count());

  const int rounds = 3;
  const double raw = BestMs(rounds, [&] { RawRead(db); });
  const double rows = BestMs(rounds, [&] { (void)(*store)->FleetRows(); });
  view::Dashboard dashboard;
  const double model = BestMs(rounds, [&] {
    auto fleet = (*store)->FleetRows();
    dashboard = view::BuildDashboard(view::HostViews(*fleet, kNow));
  });
  size_t json_bytes = 0;
  const double json = BestMs(rounds, [&] {
    auto fleet = (*store)->FleetRows();
    view::Dashboard d = view::BuildDashboard(view::HostViews(*fleet, kNow));
    json_bytes = view::ToJsonText(d).size();
  });
  size_t scrape_bytes = 0;
  const double scrape = BestMs(rounds, [&] {
    auto fleet = (*store)->FleetRows();
    scrape_bytes =
        ambervane::metrics::Expose(ambervane::metrics::FleetFamilies(*fleet, kNow)).size();
  });
  // Dropped before the server starts, so that the memory figures below are the server's.
  auto kept = std::make_unique<ambervane::view::SnapshotCache>();
  auto keptRows = [&] {
    auto fleet = (*store)->FleetRows(kept->Held());
    kept->Resolve(*fleet, true);
    return fleet;
  };
  (void)keptRows();
  const double rows_kept = BestMs(rounds, [&] { (void)keptRows(); });
  const double model_kept = BestMs(rounds, [&] {
    auto fleet = keptRows();
    dashboard = view::BuildDashboard(view::HostViews(*fleet, kNow));
  });
  const double json_kept = BestMs(rounds, [&] {
    auto fleet = keptRows();
    view::Dashboard d = view::BuildDashboard(view::HostViews(*fleet, kNow));
    json_bytes = view::ToJsonText(d).size();
  });
  std::printf("raw read+decode %8.1f ms\n", raw);
  std::printf("FleetRows       %8.1f ms\n", rows);
  std::printf("model           %8.1f ms   (%.2f × raw)   %s\n", model, model / raw,
              dashboard.Summary.c_str());
  std::printf("model + JSON    %8.1f ms   (%.1f MB of JSON)\n", json, json_bytes / 1048576.0);
  std::printf("scrape text     %8.1f ms   (%.1f MB of metrics)\n", scrape,
              scrape_bytes / 1048576.0);
  // The page's own share: its template data and the render, from the model built above.
  auto pages = ambervane::web::PageSet::Load(ambervane::common::Embedded_web());
  if (!pages) {
    std::cerr << pages.error().message() << "\n";
    return 1;
  }
  const double page_model =
      BestMs(rounds, [&] { (void)ambervane::web::overviewModel(dashboard, {}, true); });
  const auto page_data = ambervane::web::overviewModel(dashboard, {}, true);
  size_t page_bytes = 0;
  const double page_render = BestMs(rounds, [&] {
    page_bytes = (*pages)->Render("overview.html", page_data).value_or("").size();
  });
  std::printf("page data       %8.1f ms\n", page_model);
  std::printf("page render     %8.1f ms   (%.1f MB of HTML)\n", page_render,
              page_bytes / 1048576.0);
  std::printf("lists kept decoded (%zu):\n", kept->Size());
  std::printf("  FleetRows     %8.1f ms\n", rows_kept);
  std::printf("  model         %8.1f ms   (%.2f × raw)\n", model_kept, model_kept / raw);
  std::printf("  model + JSON  %8.1f ms\n", json_kept);
  kept.reset();
  if (in_process_only) {
    (void)(*store)->Close();
    fs::remove_all(dir);
    return 0;
  }

  // The real server on loopback over HTTPS, in this process.
  std::ostringstream logs;
  ambervane::common::Logger log(logs);
  ambervane::server::Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.DBPath = db;
  cfg.AdminPassword = "bench-password";
  cfg.MetricsToken = "bench-scrape-token";
  auto server = ambervane::server::Server::New(**store, log, cfg);
  if (!server) {
    std::cerr << server.error().message() << "\n";
    return 1;
  }
  ambervane::common::Cancel stop;
  std::atomic<unsigned short> port{0};
  std::thread serving([&] { (void)(*server)->Start(stop, [&](unsigned short p) { port = p; }); });
  while (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  const std::string jar = SignIn(base, cfg.AdminPassword, dir, stop);
  if (jar.empty()) {
    std::cerr << "sign-in failed\n";
    return 1;
  }
  const std::string url = base + "/api/v1/overview";
  // The server's first overview decodes every snapshot list; later ones read only the lists
  // that changed (none here).
  double first = 0;
  double best = 1e18;
  long peak_kb = 0;
  long before_kb = 0;
  for (int i = 0; i < rounds + 1; ++i) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the high-water mark
    if (i == 0) before_kb = StatusKb("VmRSS:");
    auto r = ambervane::common::RunCollect(
        {"curl", "-sk", "-b", jar, "-o", "/dev/null", "-w", "%{time_total}", url}, {},
        stop.Child());
    if (!r || !r->ok()) {
      std::cerr << "curl failed\n";
      break;
    }
    const double ms = std::atof(r->out.c_str()) * 1000;
    if (i == 0)
      first = ms;
    else
      best = std::min(best, ms);
    peak_kb = std::max(peak_kb, StatusKb("VmHWM:"));
  }
  std::printf(
      "GET /api/v1/overview over HTTPS %8.1f ms (best of the %d after the first, "
      "which took %.1f ms)\n",
      best, rounds, first);
  std::printf(
      "bench process resident memory: %.1f MB before the first request, peak %.1f MB "
      "during the requests, %.1f MB after them\n",
      before_kb / 1024.0, peak_kb / 1024.0, StatusKb("VmRSS:") / 1024.0);
  // What an unfolded card costs: one host's snapshot rows (HTML) and its archives as JSON.
  for (const std::string path :
       {"/host/host-0001/snapshots?repo=repo-0", "/api/v1/host/host-0001"}) {
    double one = 1e18;
    std::string bytes = "0";
    for (int i = 0; i < rounds; ++i) {
      auto r = ambervane::common::RunCollect(
          {"curl", "-sk", "-b", jar, "-o", "/dev/null", "-w",
           "%{http_code} %{time_total} %{size_download}", base + path},
          {}, stop.Child());
      if (!r || !r->ok() || !r->out.starts_with("200 ")) {
        std::cerr << path << ": request failed\n";
        return 1;
      }
      std::istringstream fields(r->out.substr(4));
      double secs = 0;
      fields >> secs >> bytes;
      one = std::min(one, secs * 1000);
    }
    std::printf("GET %-38s %8.1f ms (best of %d, %s bytes)\n", path.c_str(), one, rounds,
                bytes.c_str());
  }

  // A large fleet's page takes seconds: fewer requests there, so that a run ends in minutes.
  const int requests = hosts > 100 ? 10 : 100;
  struct Pair {
    std::string label;
    std::string path;
    std::string header;
  };
  const Pair pairs[] = {
      {"page (GET /)", "/", ""},
      {"scrape (GET /metrics)", "/metrics", "Authorization: Bearer " + cfg.MetricsToken},
  };
  for (const Pair& pair : pairs) {
    const std::string paths[2] = {pair.path, "/api/v1/overview"};
    Timings t = Interleaved(base, jar, paths, pair.header, requests, stop);
    if (t.ms[0].size() != static_cast<size_t>(requests) || t.ms[1].size() != t.ms[0].size()) {
      std::cerr << pair.label << " against the JSON: run failed\n";
      return 1;
    }
    const double a50 = Percentile(t.ms[0], 0.50), a99 = Percentile(t.ms[0], 0.99);
    const double json50 = Percentile(t.ms[1], 0.50), json99 = Percentile(t.ms[1], 0.99);
    std::printf("%d signed-in requests each, interleaved on one connection:\n", requests);
    std::printf("  %-22s p50 %8.1f ms  p99 %8.1f ms  %.2f MB\n", pair.label.c_str(), a50, a99,
                t.bytes[0] / 1048576.0);
    std::printf("  %-22s p50 %8.1f ms  p99 %8.1f ms  %.2f MB\n", "GET /api/v1/overview", json50,
                json99, t.bytes[1] / 1048576.0);
    std::printf("  %-22s p50 %.2f ×  p99 %.2f ×  (goal <= 1.5 ×)\n", "ratio to the JSON",
                a50 / json50, a99 / json99);
  }
  stop.RequestStop();
  serving.join();
  (void)(*store)->Close();
  fs::remove_all(dir);
  return 0;
}
