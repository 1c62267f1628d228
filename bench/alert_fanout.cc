// Alert fan-out: N hosts (default 1,000) whose backup job has failed all report within the same
// minute to the real server (in this process, over loopback HTTPS with the agent's pinned
// client). Measured in the same run, on two fresh databases:
//   quiet     no notification channel configured: the report latency baseline
//   channels  e-mail, Telegram and a webhook, each to a local receiver (tests/testutil/peers.py:
//             aiosmtpd that takes 50 connections at once from a client and answers 421 to more,
//             as Postfix does, and two HTTP receivers): every report opens one "job" episode, so
//             3 × N messages go out
// Printed: p50/p99/max report latency of each run and the ratio of the p99s (goal: at most
// 1.2, sending never holds up a report); for the channel run the time from the first report
// until the receivers hold the last message, how many of the 3 × N arrived (goal: all, each
// mail once by its Message-ID), the most threads the process had and the most connections the
// mail server had open at once.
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
#include <set>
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
#include "protocol/records_json.h"
#include "server/server.h"
#include "server/store/store.h"
#include "../tests/testutil/failing_report.h"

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
  // At the lowest priority: in a real deployment the mail server and the receivers run on
  // other machines, and what the run measures is the server's own report latency.
  std::vector<std::string> argv{"nice", "-n", "19", "/usr/bin/python3",
                                AMBERVANE_SOURCE_DIR "/tests/testutil/peers.py", args.at(0),
                                dir.string()};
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

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.empty() ? "0" : text;
}

// How many different Message-ID headers the mails in `dir` carry.
size_t MessageIds(const fs::path& dir) {
  std::set<std::string> ids;
  static const std::regex kId("\r\nMessage-ID: ([^\r]*)\r\n");
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".eml") continue;
    std::smatch m;
    const std::string mail = ReadText(e.path());
    if (std::regex_search(mail, m, kId)) ids.insert(m[1].str());
  }
  return ids.size();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Threads of this process now.
int Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

struct Outcome {
  std::vector<double> ms;  // latency of each answered report
  int failed = 0;
  double deliverSec = 0;   // first report → last message received
  size_t delivered = 0;
  int peakThreads = 0;     // of this process (server and clients), sampled every 10 ms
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
  for (const auto& [name, token] : agents) {
    bodies.push_back(protocol::ToJsonText(ambervane::testing::FailingJobReport(name, now)));
  }

  Outcome out;
  auto receiverCpu = [&] {
    double sum = 0;
    for (const Receiver* r : receivers) sum += CpuSeconds(std::to_string(r->process->pid()));
    return sum;
  };
  const double selfBefore = CpuSeconds("self"), receiversBefore = receiverCpu();
  std::mutex mu;
  std::atomic<int> next{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      const int n = Threads();
      if (n > out.peakThreads) out.peakThreads = n;
      std::this_thread::sleep_for(10ms);
    }
  });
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
    // Messages that failed for now are tried again: wait for them all, within reason.
    const size_t want = 3 * static_cast<size_t>(hosts);
    const auto limit = Clock::now() + 600s;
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
  sampling = false;
  sampler.join();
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
  auto mail = StartReceiver(dir / "smtp", {"smtp", "--cap", "50"});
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
  std::printf("distinct Message-IDs among the mails: %zu\n", MessageIds(mail->dir));
  std::printf("peak threads: %d without channels, %d with; peak connections to the mail server: "
              "%s\n",
              quiet->peakThreads, loud->peakThreads, ReadText(mail->dir / "peak").c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
