// Alert fan-out: N hosts (default 1,000) whose backup job has failed all report within the same
// minute to the real server (in this process, over loopback HTTPS with the agent's pinned
// client). Measured in the same run, on two fresh databases:
//   quiet     no notification channel configured: the report latency baseline
//   channels  e-mail, Telegram and a webhook, each to a local receiver (aiosmtpd and two HTTP
//             receivers of tests/testutil/peers.py): every report opens one "job" episode, so
//             3 × N messages go out
// Printed: p50/p99/max report latency of each run and the ratio of the p99s (goal: at most
// 1.2, sending never holds up a report), and for the channel run the time from the first report
// until the receivers hold the last message, with how many of the 3 × N arrived.
// Run by hand: bench_alert_fanout [hosts, default 1000] [concurrent reports, default 32].
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/pin.h"
#include "common/cancel.h"
#include "common/http_client.h"
#include "common/log.h"
#include "common/process.h"
#include "common/version.h"
#include "protocol/records_json.h"
#include "server/server.h"
#include "server/store/store.h"

namespace {

namespace fs = std::filesystem;
namespace common = ambervane::common;
namespace protocol = ambervane::protocol;
namespace server = ambervane::server;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A receiver of tests/testutil/peers.py; it writes one file per message or request into `dir`.
struct Receiver {
  fs::path dir;
  std::unique_ptr<common::Process> process;
  unsigned short port = 0;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Messages ("msg-N.json") or requests ("req-N.json") received so far.
  size_t Count(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      n += name.starts_with(std::string(prefix) + "-") && name.ends_with(".json");
    }
    return n;
  }
};

common::Result<Receiver> StartReceiver(const fs::path& dir, std::vector<std::string> args) {
  fs::create_directories(dir);
  std::vector<std::string> argv{"/usr/bin/python3", AMBERVANE_SOURCE_DIR "/tests/testutil/peers.py",
                                args.at(0), dir.string()};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  auto p = common::Process::Start({.argv = argv}, common::Cancel());
  if (!p) return std::unexpected(p.error());
  Receiver r{.dir = dir, .process = std::move(*p)};
  common::LineReader lines(*r.process, 256, 256);
  std::string line;
  auto got = lines.Next(line);
  if (!got || !*got || !line.starts_with("ready ")) {
    return common::Fail("receiver " + args.at(0) + " did not come up: " + r.process->Stderr());
  }
  r.port = static_cast<unsigned short>(std::stoi(line.substr(6)));
  return r;
}

// The report of a host whose one repository's backup job failed on its last run (systemd:
// result "exit-code", status 1), with ten daily snapshots.
std::string FailingReport(const std::string& host, const common::Time& now) {
  const common::Time lastRun = now.Add(-2h);
  protocol::JobFacts job{
      .Found = true,
      .Kind = std::string(protocol::kJobSystemd),
      .Unit = "restic-system.service",
      .Schedule = "*-*-* 01:30:00",
      .Service = {{"LoadState", "loaded"},
                  {"ActiveState", "failed"},
                  {"SubState", "failed"},
                  {"Result", "exit-code"},
                  {"ExecMainStatus", "1"},
                  {"ExecMainStartTimestamp", fmt::format("@{}", lastRun.UnixSeconds())},
                  {"InvocationID", "0123456789abcdef0123456789abcdef"},
                  {"TriggeredBy", "restic-system.timer"}},
      .Timer = "restic-system.timer",
      .TimerProps = {{"ActiveState", "active"},
                     {"NextElapseUSecRealtime", fmt::format("@{}", now.UnixSeconds() + 80000)}},
      .RunsForget = "yes"};  // no log mark: the server diagnoses the job from this report
  protocol::RepoFacts repo{.Name = "system",
                           .Path = "/srv/restic/system",
                           .FreeBytes = 400'000'000'000,
                           .Job = std::move(job),
                           .PasswordFile = "/etc/ambervane/system.pass",
                           .PasswordFileMode = "0600"};
  repo.Snapshots.MarkFilled();
  for (int day = 10; day >= 1; --day) {
    repo.Snapshots.push_back({.ID = fmt::format("{:08x}", 0x5a000000 + day),
                              .Time = now.Add(-24h * day),
                              .Paths = {"/etc", "/root"},
                              .HasSummary = true,
                              .Files = 48'000,
                              .Bytes = 3'400'000'000});
  }
  protocol::Report r{.HostName = host,
                     .AgentVersion = std::string(common::kVersion),
                     .ReportInterval = protocol::Duration(std::chrono::hours(1)),
                     .SentAt = now,
                     .Platform = ambervane::agent::kPlatform};
  r.Facts = protocol::HostFacts{};
  r.Facts->Repos.push_back(std::move(repo));
  return protocol::ToJsonText(r);
}

// User + system CPU seconds of a process so far ("self" for this one, which runs the server
// and the reporting clients).
double CpuSeconds(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(paren + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state … cmajflt
  double user = 0, sys = 0;
  fields >> user >> sys;
  return (user + sys) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Outcome {
  std::vector<double> ms;  // latency of each answered report
  int failed = 0;
  double deliverSec = 0;   // first report → last message received
  size_t delivered = 0;
  int events = 0;  // alert events the server logged
  double selfCpu = 0;       // server + clients, over the run
  double receiverCpu = 0;   // the three receivers, over the run
};

// One run on a fresh database in `dir`; `receivers` empty means no channel.
common::Result<Outcome> Fanout(const fs::path& dir, int hosts, int concurrency,
                               const std::vector<Receiver*>& receivers) {
  fs::create_directories(dir);
  auto store = ambervane::store::Store::Open((dir / "ambervane.db").string());
  if (!store) return std::unexpected(store.error());
  std::vector<std::pair<std::string, std::string>> agents;  // name, token
  for (int i = 0; i < hosts; ++i) {
    const std::string name = fmt::format("fan-{:05}", i);
    auto token = (*store)->EnrollHost(name);
    if (!token) return std::unexpected(token.error());
    agents.emplace_back(name, std::move(*token));
  }

  std::ostringstream logs;
  common::Logger log(logs);
  server::Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.DBPath = (dir / "ambervane.db").string();
  cfg.DeadmanScanInterval = 1h;
  if (!receivers.empty()) {
    cfg.Notify.Email = {.Host = "localhost", .Port = receivers[0]->port,
                        .From = "ambervane@example.com", .To = {"ops@example.com"}};
    cfg.Notify.Telegram = {.Token = "123456:bench", .ChatID = "42",
                           .APIBase = receivers[1]->url()};
    cfg.Notify.Webhook.URL = receivers[2]->url() + "/hook";
  }
  auto srv = server::Server::New(**store, log, cfg);
  if (!srv) return std::unexpected(srv.error());
  common::Cancel stop;
  std::atomic<unsigned short> port{0};
  std::thread serving([&] { (void)(*srv)->Start(stop, [&](unsigned short p) { port = p; }); });
  while (port == 0) std::this_thread::sleep_for(10ms);
  // The start-up lines are all written by the time the port is known.
  std::smatch m;
  const std::string startup = logs.str();
  static const std::regex kPin(R"(agent_server_pin="?([^ "]+))");
  if (!std::regex_search(startup, m, kPin)) {
    stop.RequestStop();
    serving.join();
    return common::Fail("no pin in the server's log: " + startup);
  }
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/api/v1/report";
  common::HttpClient client({.timeout = 60s, .pin = ambervane::agent::normalizePin(m[1].str())});

  const common::Time now = common::Time::Now();
  std::vector<std::string> bodies;
  for (const auto& [name, token] : agents) bodies.push_back(FailingReport(name, now));

  Outcome out;
  auto receiverCpu = [&] {
    double sum = 0;
    for (const Receiver* r : receivers) sum += CpuSeconds(std::to_string(r->process->pid()));
    return sum;
  };
  const double selfBefore = CpuSeconds("self"), receiversBefore = receiverCpu();
  std::mutex mu;
  std::atomic<int> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < concurrency; ++w) {
    workers.emplace_back([&] {
      for (int i = next++; i < hosts; i = next++) {
        const auto t0 = Clock::now();
        auto res = client.Do(stop, {.method = "POST",
                                    .url = url,
                                    .headers = {{"Authorization", "Bearer " + agents[i].second},
                                                {"Content-Type", "application/json"}},
                                    .body = bodies[i]});
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::lock_guard lock(mu);
        if (res && res->status == 200) {
          out.ms.push_back(ms);
        } else {
          if (++out.failed <= 3) {
            std::cerr << agents[i].first << ": "
                      << (res ? res->status_line : res.error().message()) << "\n";
          }
        }
      }
    });
  }
  for (auto& t : workers) t.join();

  if (!receivers.empty()) {
    // Every delivery task has 30 seconds; after that nothing more can arrive.
    const size_t want = 3 * static_cast<size_t>(hosts);
    const auto limit = Clock::now() + 45s;
    auto received = [&] {
      return receivers[0]->Count("msg") + receivers[1]->Count("req") + receivers[2]->Count("req");
    };
    size_t last = 0;
    auto lastAt = Clock::now();
    while (Clock::now() < limit) {
      const size_t n = received();
      if (n != last) {
        last = n;
        lastAt = Clock::now();
      }
      if (n >= want) break;
      std::this_thread::sleep_for(50ms);
    }
    out.delivered = last;
    out.deliverSec = std::chrono::duration<double>(lastAt - start).count();
  }
  out.selfCpu = CpuSeconds("self") - selfBefore;
  out.receiverCpu = receiverCpu() - receiversBefore;
  stop.RequestStop();
  serving.join();
  const std::string all = logs.str();
  for (size_t at = all.find("msg=\"alert event\""); at != std::string::npos;
       at = all.find("msg=\"alert event\"", at + 1)) {
    ++out.events;
  }
  if (getenv("FANOUT_LOG")) std::cerr << all;
  return out;
}

void Print(const char* name, const Outcome& o) {
  std::printf("%-9s %zu reports answered, %d failed, %d alert events: p50 %7.1f ms  p99 %7.1f ms  "
              "max %7.1f ms\n",
              name, o.ms.size(), o.failed, o.events, Percentile(o.ms, 0.50),
              Percentile(o.ms, 0.99),
              o.ms.empty() ? 0.0 : *std::max_element(o.ms.begin(), o.ms.end()));
  std::printf("          CPU: server and clients %.1f s, receivers %.1f s\n", o.selfCpu,
              o.receiverCpu);
}

}  // namespace

int main(int argc, char** argv) {
  const int hosts = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int concurrency = argc > 2 ? std::atoi(argv[2]) : 32;
  const fs::path dir = fs::temp_directory_path() / ("bench-alert-fanout-" + std::to_string(getpid()));
  std::ifstream loadavg("/proc/loadavg");
  std::string load;
  loadavg >> load;
  std::printf("%d hosts, each one failing backup job, %d reports at a time; %u cores, load %s\n",
              hosts, concurrency, std::thread::hardware_concurrency(), load.c_str());

  auto quiet = Fanout(dir / "quiet", hosts, concurrency, {});
  if (!quiet) {
    std::cerr << "quiet run: " << quiet.error().message() << "\n";
    return 1;
  }
  auto mail = StartReceiver(dir / "smtp", {"smtp"});
  auto telegram = StartReceiver(dir / "telegram", {"http"});
  auto hook = StartReceiver(dir / "webhook", {"http", "--status", "204", "--body", ""});
  for (auto* r : {&mail, &telegram, &hook}) {
    if (!*r) {
      std::cerr << r->error().message() << "\n";
      return 1;
    }
  }
  auto loud = Fanout(dir / "channels", hosts, concurrency, {&*mail, &*telegram, &*hook});
  if (!loud) {
    std::cerr << "channel run: " << loud.error().message() << "\n";
    return 1;
  }
  Print("quiet", *quiet);
  Print("channels", *loud);
  const double ratio = Percentile(loud->ms, 0.99) / std::max(Percentile(quiet->ms, 0.99), 1e-9);
  std::printf("p99 with channels / without: %.2f (goal <= 1.20) %s\n", ratio,
              ratio <= 1.2 ? "ok" : "MISSED");
  std::printf("messages received: %zu of %d (e-mail %zu, Telegram %zu, webhook %zu), the last "
              "%.1f s after the first report\n",
              loud->delivered, 3 * hosts, mail->Count("msg"), telegram->Count("req"),
              hook->Count("req"), loud->deliverSec);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
