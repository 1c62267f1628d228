// Agent load: N enrolled hosts play their agents against a running server over loopback HTTPS
// — pending polls every 15 s and full reports of three repositories with 50 snapshots each
// every report interval, both periods divided by a compression factor — and the tool prints
// the achieved rates, latency per request kind, the server's memory and CPU, and the raw
// SQLite commit rate of the server's settings on the same disk for reference. With -search it
// then looks for the highest compression factor at which every kind's p99 stays under the
// target. bench/agent_load.sh starts the server and hands over its address, pin, database and
// process id; see bench/README.md.
//
// The request mix is the agent's: bodies are made by the protocol encoders from records filled
// as a host's agent fills them. A host's first cycle announces its repositories, sends its full
// report and answers the tasks the planner hands out with results of checks that all pass
// (answered at once, with progress posts where the agent makes them). Hosts go through that
// first cycle before the measured load unless -prime=false, so the load is the steady state:
// polls and full reports that the planner answers without tasks.
//
// A report the server turns away as busy (503 or 429 with Retry-After) goes again as the
// agent sends it: not before the time named plus the agent's jitter; in the measured load the
// host goes on polling meanwhile and a report tick that falls due is covered by the one owed.
// The tool counts the refusals and how much later the turned-away full reports were stored.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/pin.h"
#include "agent/report_gate.h"
#include "common/flags.h"
#include "common/http_client.h"
#include "common/time.h"
#include "common/version.h"
#include "protocol/records_json.h"
#include "server/store/store.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace common = ambervane::common;
namespace protocol = ambervane::protocol;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr int kRepos = 3;
constexpr int kSnapshots = 50;
constexpr Seconds kPollPeriod = 15s;        // the agent's pending poll
constexpr int64_t kDefaultReportSec = 900;  // the server's default, until it answers
constexpr int kMaxBatches = 5;              // task batches the agent runs per cycle
constexpr size_t kMaxAnswer = size_t{16} << 20;
constexpr double kMaxCompression = 4096;

const std::array<std::string, kRepos> kRepoNames = {"system", "databases", "home"};

// ---- Figures ----

enum Kind { kPoll, kFull, kAnnounce, kProgress, kResults, kConnect, kKindCount };
constexpr std::array<const char*, kKindCount> kKindNames = {
    "poll", "full report", "announce", "progress", "results", "TLS connect"};

// What one phase saw. The tool runs one I/O thread, so nothing here needs a lock.
struct Tally {
  Clock::time_point end;                           // answers after it do not count for rates
  std::array<std::vector<double>, kKindCount> ms;  // latency of every good answer
  std::array<int64_t, kKindCount> inTime{};        // good answers before `end`
  std::map<std::string, int64_t> errors;           // "poll: 500 Internal Server Error" → count
  int64_t errorCount = 0;
  int64_t missedTicks = 0;  // poll or report ticks a host let pass while it was still busy
  int64_t connects = 0;     // TLS connections opened
  int64_t resumed = 0;      // of them, those that resumed the host's last session
  Clock::time_point start;  // of the measured phase
  double slowMs = 0;        // answers slower than this are counted by second, when set
  std::map<int64_t, int64_t> slowBySecond;
  std::array<int64_t, kKindCount> turnedAway{};  // busy answers with a Retry-After
  std::vector<double> laterMs;  // full reports stored after being turned away: how much later
  int64_t unstored = 0;         // full reports still owed when the phase ended

  void Error(Kind kind, std::string_view what) {
    ++errors[fmt::format("{}: {}", kKindNames[kind], what)];
    ++errorCount;
  }
};

struct Percentiles {
  size_t n = 0;
  double p50 = 0, p99 = 0, max = 0;
};

// Nearest-rank percentiles.
Percentiles Summarize(std::vector<double> v) {
  Percentiles p{.n = v.size()};
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  auto rank = [&](double q) { return v[std::max<size_t>(1, std::ceil(q * v.size())) - 1]; };
  p.p50 = rank(0.50);
  p.p99 = rank(0.99);
  p.max = v.back();
  return p;
}

// Resident memory (KiB) and CPU seconds of a process, "self" or a pid, from /proc.
struct ProcSample {
  Clock::time_point at;
  int64_t rssKiB = 0;
  int64_t hwmKiB = 0;
  double cpu = 0;
};

ProcSample ReadProc(const std::string& pid) {
  ProcSample s{.at = Clock::now()};
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) s.rssKiB = std::stoll(line.substr(6));
    if (line.starts_with("VmHWM:")) s.hwmKiB = std::stoll(line.substr(6));
  }
  std::ifstream statFile("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), {});
  // Fields after the command name, which may hold spaces: state is the first, utime the 12th.
  if (size_t paren = stat.rfind(')'); paren != std::string::npos) {
    std::istringstream fields(stat.substr(paren + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w && f.size() < 13;) f.push_back(w);
    if (f.size() == 13) {
      s.cpu = double(std::stoll(f[11]) + std::stoll(f[12])) / double(sysconf(_SC_CLK_TCK));
    }
  }
  return s;
}

// Samples of one process over a phase.
struct ProcWatch {
  std::string pid;
  ProcSample first, last;
  int64_t peakRss = 0;
  void Sample() {
    last = ReadProc(pid);
    if (first.rssKiB == 0) first = last;
    peakRss = std::max(peakRss, last.rssKiB);
  }
  // CPU time per second between the first and the last sample: 1 is one core.
  double CpuShare() const {
    const double seconds = Seconds(last.at - first.at).count();
    return seconds > 0 ? (last.cpu - first.cpu) / seconds : 0;
  }
};

double MiB(int64_t kib) { return double(kib) / 1024; }

// The CPUs a process may run on (bench/agent_load.sh pins the server and the tool apart).
int CpusOf(const std::string& pid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const pid_t id = pid == "self" ? 0 : static_cast<pid_t>(std::stol(pid));
  if (sched_getaffinity(id, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

// "CPU 87% of one core, 87% of its 1 core": the second figure says how close a process came to
// what its cores allow.
std::string CpuText(const ProcWatch& w) {
  const int cpus = CpusOf(w.pid);
  const double share = 100 * w.CpuShare();
  if (cpus <= 0) return fmt::format("CPU {:.0f}% of one core", share);
  return fmt::format("CPU {:.0f}% of one core, {:.0f}% of its {} core{}", share, share / cpus,
                     cpus, cpus == 1 ? "" : "s");
}

// ---- Command line ----

struct Options {
  tcp::endpoint server;
  std::string serverHost;  // the Host header and TLS server name, as the agent sends them
  std::string pin;
  std::string db;
  std::string serverPid;
  int hosts = 0;
  double compression = 1;
  std::vector<double> then;  // further compressions measured after the first
  Seconds duration{};
  bool search = false;
  Seconds step{};
  double targetMs = 0;
  bool fresh = false;
  bool freshPosts = false;
  bool resume = true;
  bool prime = true;
  int primeConcurrency = 0;
  int connectConcurrency = 0;
  Seconds commitTime{};
  uint64_t seed = 0;
};

common::FlagSet DefineFlags() {
  common::FlagSet f("bench_agent_load");
  f.String("addr", "", "the server's address, 127.0.0.1:PORT");
  f.String("pin", "", "the server's agent_server_pin");
  f.String("db", "", "the server's database file (hosts are enrolled into it)");
  f.String("server-pid", "", "the server's process id, for its memory and CPU");
  f.String("hosts", "10000", "hosts to enrol and play");
  f.String("compression", "1", "time compression: polls every 15 s / C, reports every 900 s / C");
  f.String("duration", "60s", "length of the measured run");
  f.String("then", "",
           "further compressions, comma-separated, each measured for -duration after the first "
           "on the same primed hosts (e.g. 5,6: the slope past the ceiling)");
  f.Switch("search", "then look for the highest compression with every p99 under -target");
  f.String("step", "30s", "length of each search step");
  f.String("target", "100ms", "the p99 a search step must stay under");
  f.Switch("fresh",
           "in the measured load, a new TLS connection for every request, as the agent's client "
           "made them before it kept one for its polls, instead of one keep-alive connection "
           "per host");
  f.Switch("fresh-posts",
           "in the measured load, the agent's mix: polls on one kept connection per host, every "
           "POST (reports, progress, results) on a new TLS connection resuming the last session");
  f.String("resume", "true",
           "with -fresh, resume the host's last TLS session (TLS 1.3 tickets) as the agent's "
           "client does; false: a full handshake for every connection");
  f.String("prime", "true", "run every host's first cycle (with its tasks) before measuring");
  f.String("prime-concurrency", "64", "hosts in their first cycle at once");
  f.String("connect-concurrency", "64", "connections being opened at once");
  f.String("commit-time", "3s", "length of the SQLite commit-rate reference");
  f.String("seed", "1", "seed of the hosts' random phases");
  return f;
}

common::Result<Options> ParseOptions(int argc, char** argv, bool& help) {
  common::FlagSet f = DefineFlags();
  if (auto s = f.Parse(std::vector<std::string>(argv + 1, argv + argc)); !s) {
    return common::Fail(s.error().message() + "\n" + f.Usage());
  }
  help = f.HelpRequested();
  if (help) {
    std::fputs(f.Usage().c_str(), stderr);
    return Options{};
  }
  Options o;
  auto duration = [&](const char* name) -> common::Result<Seconds> {
    auto d = protocol::Duration::Parse(f.Get(name));
    if (!d || d->Nanos() <= 0) return common::Fail(std::string("-") + name + ": not a duration");
    return Seconds(d->Chrono());
  };
  try {
    const std::string& addr = f.Get("addr");
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return common::Fail("-addr: want HOST:PORT");
    o.serverHost = addr.substr(0, colon);
    o.server = tcp::endpoint(asio::ip::make_address(o.serverHost),
                             static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
    o.hosts = std::stoi(f.Get("hosts"));
    o.compression = std::stod(f.Get("compression"));
    std::stringstream then(f.Get("then"));
    for (std::string c; std::getline(then, c, ',');) {
      if (!c.empty()) o.then.push_back(std::stod(c));
    }
    o.primeConcurrency = std::stoi(f.Get("prime-concurrency"));
    o.connectConcurrency = std::stoi(f.Get("connect-concurrency"));
    o.seed = std::stoull(f.Get("seed"));
  } catch (const std::exception& e) {
    return common::Fail(std::string("bad flag value: ") + e.what());
  }
  o.pin = ambervane::agent::normalizePin(f.Get("pin"));
  o.db = f.Get("db");
  o.serverPid = f.Get("server-pid");
  if (o.pin.empty() || o.db.empty() || o.serverPid.empty()) {
    return common::Fail("-pin, -db and -server-pid are required");
  }
  if (o.hosts < 1 || o.compression <= 0 || o.primeConcurrency < 1 || o.connectConcurrency < 1) {
    return common::Fail("-hosts, -compression and the concurrencies must be positive");
  }
  o.search = f.IsSet("search");
  o.fresh = f.IsSet("fresh");
  o.freshPosts = f.IsSet("fresh-posts");
  o.prime = f.Get("prime") != "false";
  o.resume = f.Get("resume") != "false";
  for (auto [name, out] : {std::pair{"duration", &o.duration}, std::pair{"step", &o.step},
                           std::pair{"commit-time", &o.commitTime}}) {
    auto d = duration(name);
    if (!d) return std::unexpected(d.error());
    *out = *d;
  }
  auto target = duration("target");
  if (!target) return std::unexpected(target.error());
  o.targetMs = target->count() * 1000;
  return o;
}

// ---- What a host's agent sends ----

uint64_t Mix(uint64_t x) {  // splitmix64: stable ids and sizes per host
  x += 0x9e3779b97f4a7c15;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

std::string Hex(uint64_t x, int digits) {
  std::string s = fmt::format("{:016x}{:016x}", x, Mix(x));
  return s.substr(0, digits);
}

uint64_t Key(int host, int repo, int n) { return (uint64_t(host) << 32) | (repo << 16) | n; }

// The systemd timer job that backs up a repository, as the agent's job finder describes it.
protocol::JobFacts JobOf(int host, int repo, const common::Time& newest) {
  const std::string unit = "restic-" + kRepoNames[repo];
  const std::string invocation = Hex(Mix(Key(host, repo, 0xffff)), 32);
  protocol::JobFacts j{
      .Found = true,
      .Kind = std::string(protocol::kJobSystemd),
      .Unit = unit + ".service",
      .Schedule = "*-*-* 01:30:00",
      .Service = {{"LoadState", "loaded"},
                  {"ActiveState", "inactive"},
                  {"SubState", "dead"},
                  {"Result", "success"},
                  {"ExecMainStatus", "0"},
                  {"ExecMainStartTimestamp", fmt::format("@{}", newest.UnixSeconds())},
                  {"InvocationID", invocation},
                  {"TriggeredBy", unit + ".timer"}},
      .Timer = unit + ".timer",
      .TimerProps = {{"ActiveState", "active"},
                     {"NextElapseUSecRealtime", fmt::format("@{}", newest.UnixSeconds() + 86400)}},
      .LogMark = invocation,
      .RunsForget = "yes"};
  if (repo == 1) j.DumpPaths = {"/var/backups/postgres/all.sql.gz"};
  return j;
}

// Three repositories of 50 daily snapshots, oldest first as restic lists them. The same facts
// in every report of the run, as between two backups.
protocol::HostFacts FactsOf(int host, const common::Time& newestBackup) {
  static const std::array<std::vector<std::string>, kRepos> kPaths = {
      std::vector<std::string>{"/etc", "/root", "/var/spool/cron"},
      std::vector<std::string>{"/var/backups/postgres"}, std::vector<std::string>{"/home"}};
  static const std::array<int64_t, kRepos> kFiles = {48'000, 12, 310'000};
  static const std::array<int64_t, kRepos> kBytes = {3'400'000'000, 9'800'000'000, 61'000'000'000};
  protocol::HostFacts hf;
  hf.Repos.MarkFilled();
  for (int r = 0; r < kRepos; ++r) {
    const common::Time newest = newestBackup.Add(std::chrono::minutes(10 * r));
    protocol::RepoFacts f{
        .Name = kRepoNames[r],
        .Path = r == 0 ? "/srv/restic/system"
                       : fmt::format("sftp:backup@nas.internal:/restic/load-{:05}/{}", host,
                                     kRepoNames[r]),
        .FreeBytes = r == 0 ? 412'000'000'000 + int64_t(Mix(host) % 1'000'000'000) : 0,
        .Job = JobOf(host, r, newest),
        .PasswordFile = "/etc/ambervane/" + kRepoNames[r] + ".pass",
        .PasswordFileMode = "0600"};
    f.Snapshots.MarkFilled();
    for (int k = kSnapshots - 1; k >= 0; --k) {
      const uint64_t m = Mix(Key(host, r, k));
      f.Snapshots.push_back(protocol::SnapshotFact{
          .ID = Hex(m, 8),
          .Time = newest.Add(-std::chrono::hours(24 * k) + std::chrono::seconds(m % 600)),
          .Paths = kPaths[r],
          .HasSummary = true,
          .Files = kFiles[r] + int64_t(m % 97),
          .Bytes = kBytes[r] + int64_t(m % 50'000'000)});
    }
    hf.Repos.push_back(std::move(f));
  }
  return hf;
}

// The answer of an agent whose checks all pass. Task kinds it does not know come back skipped,
// as the agent sends them.
protocol::TaskResult ResultOf(const protocol::Task& t) {
  protocol::TaskResult r{.ID = t.ID, .Repo = t.Repo, .Kind = t.Kind};
  const std::string_view k = t.Kind;
  if (k == protocol::kTaskHostScan) {
    r.Caches = {{.Path = "/root/.cache/restic",
                 .Bytes = 1'300'000'000,
                 .FreeBytes = 41'000'000'000,
                 .TotalBytes = 100'000'000'000}};
    r.ResticVersion = "restic 0.16.4 compiled with go1.21.6 on linux/amd64";
    r.DurationMs = 310;
  } else if (k == protocol::kTaskKeys) {
    r.Count = 1;
    r.DurationMs = 640;
  } else if (k == protocol::kTaskLock) {
    r.DurationMs = 820;
  } else if (k == protocol::kTaskStats) {
    r.Bytes = 74'000'000'000;
    r.DurationMs = 4'100;
  } else if (k == protocol::kTaskCheck) {
    r.DurationMs = 58'000;
  } else if (k == protocol::kTaskRestore) {
    r.Path = t.Path.empty() ? "/etc/ssh/sshd_config" : t.Path;
    r.Bytes = 3'262;
    r.DurationMs = 2'900;
  } else if (k == protocol::kTaskSnapshotSize) {
    r.Bytes = 3'400'000'000;
    r.DurationMs = 1'700;
  } else if (k == protocol::kTaskContentSize) {
    r.Files = 48'021;
    r.Bytes = 3'400'000'000;
    r.DurationMs = 5'200;
  } else if (k == protocol::kTaskExists) {
    for (const std::string& p : t.Paths) r.Exists[p] = true;
    r.DurationMs = 1'400;
  } else if (k == protocol::kTaskLs || k == protocol::kTaskFind) {
    if (t.Repo == kRepoNames[1]) {
      r.Found = {{.Path = "/var/backups/postgres/all.sql.gz", .Size = 210'000'000}};
    }
    r.DurationMs = 2'300;
  } else if (k == protocol::kTaskDump) {
    r.Dump = protocol::DumpFact{
        .Format = "pg_dumpall", .Size = 1'900'000'000, .State = "complete", .Compressed = "gzip"};
    r.DurationMs = 21'000;
  } else if (k == protocol::kTaskJobLog) {
    r.Lines = {"using parent snapshot 3f2a9c1e",
               "Files:          14 new,    52 changed, 47955 unmodified",
               "Dirs:            2 new,    31 changed,  6120 unmodified",
               "Added to the repository: 48.210 MiB (12.118 MiB stored)",
               "processed 48021 files, 3.166 GiB in 0:41",
               "snapshot 9e1b7d20 saved"};
    r.DurationMs = 150;
  } else {
    r.Skipped = true;
  }
  return r;
}

// ---- Connections ----

// The pin of the leaf certificate's public key, or none when the peer sent no certificate.
std::optional<std::string> PeerPin(SSL* ssl) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  std::optional<std::string> pin;
  if (n > 0) pin = common::SpkiPin(std::string_view(reinterpret_cast<char*>(der), size_t(n)));
  OPENSSL_free(der);
  X509_free(cert);
  return pin;
}

// The text of a failed step. A timeout is the request's one limit running out: as in the
// agent's client, it covers the whole request, connection set-up included.
std::string Why(beast::error_code ec) {
  if (ec == beast::error::timeout) {
    return fmt::format("timed out after {} s", ambervane::agent::kRequestTimeout.count());
  }
  return ec.message();
}

struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};

// One pinned TLS connection to the server; its requests go one after another. It keeps the
// session of its last good exchange, to resume it on the next connection when asked to.
class Connection {
 public:
  Connection(asio::io_context& ioc, ssl::context& tls) : ioc_(ioc), tls_(tls) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool IsOpen() const { return stream_.has_value(); }
  // Takes a copy of the other connection's last resumable session, if it has one.
  void AdoptSession(const Connection& other) {
    if (other.session_) session_.reset(SSL_SESSION_dup(other.session_.get()));
  }
  bool Resumed() const { return resumed_; }
  void Close() {
    stream_.reset();
    buffer_.clear();
  }

  // Connects and shakes hands; the error text on failure, a key other than the pin included.
  asio::awaitable<std::optional<std::string>> Open(const Options& o, Clock::time_point deadline,
                                                   bool resume = false) {
    stream_.emplace(ioc_, tls_);
    resumed_ = false;
    auto& tcpStream = beast::get_lowest_layer(*stream_);
    tcpStream.expires_at(deadline);
    if (auto [ec] = co_await tcpStream.async_connect(o.server, kTuple); ec) {
      Close();
      co_return "connect: " + Why(ec);
    }
    beast::error_code ignored;
    tcpStream.socket().set_option(tcp::no_delay(true), ignored);
    SSL_set_tlsext_host_name(stream_->native_handle(), o.serverHost.c_str());
    if (resume && session_) SSL_set_session(stream_->native_handle(), session_.get());
    if (auto [ec] = co_await stream_->async_handshake(ssl::stream_base::client, kTuple); ec) {
      Close();
      co_return "TLS handshake: " + Why(ec);
    }
    if (PeerPin(stream_->native_handle()) != o.pin) {
      Close();
      co_return "the server's key does not match the pin";
    }
    resumed_ = SSL_session_reused(stream_->native_handle()) == 1;
    tcpStream.expires_never();
    co_return std::nullopt;
  }

  // Writes the request and reads the whole answer; the error text on failure.
  asio::awaitable<std::optional<std::string>> Exchange(
      http::request<http::string_body>& req, http::response_parser<http::string_body>& parser,
      Clock::time_point deadline) {
    auto& tcpStream = beast::get_lowest_layer(*stream_);
    tcpStream.expires_at(deadline);
    if (auto [ec, n] = co_await http::async_write(*stream_, req, kTuple); ec) {
      co_return "write: " + Why(ec);
    }
    if (auto [ec, n] = co_await http::async_read(*stream_, buffer_, parser, kTuple); ec) {
      co_return "read: " + Why(ec);
    }
    tcpStream.expires_never();
    // In TLS 1.3 the session tickets arrive after the handshake, before the first answer. A
    // copy, as the agent keeps it: closing without close_notify marks the connection's own
    // session as not resumable.
    std::unique_ptr<SSL_SESSION, SessionFree> session(SSL_get1_session(stream_->native_handle()));
    if (session && SSL_SESSION_is_resumable(session.get()) == 1) {
      session_.reset(SSL_SESSION_dup(session.get()));
    }
    co_return std::nullopt;
  }

 private:
  asio::io_context& ioc_;
  ssl::context& tls_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> stream_;
  beast::flat_buffer buffer_;
  std::unique_ptr<SSL_SESSION, SessionFree> session_;
  bool resumed_ = false;
};

// ---- Hosts ----

struct Host {
  int index = 0;
  std::string name;
  std::string token;
  std::unique_ptr<Connection> conn;
  std::unique_ptr<Connection> post;  // with -fresh-posts, the connection of each POST
  int64_t reportSec = 0;  // the server's last word; 0 before its first answer
  bool announced = false;
  // Set by a busy answer with a Retry-After: no report goes out before then.
  std::optional<Clock::time_point> turnedAwayUntil;
  // When the full report now owed (turned away at least once) was first sent.
  std::optional<Clock::time_point> owedSince;
};

// Shared by every host of a phase.
struct Load {
  const Options& opt;
  asio::io_context& ioc;
  common::Time newestBackup;
  Tally* tally = nullptr;
  bool fresh = false;  // a connection per request; -fresh sets it for the measured load only
  bool freshPosts = false;  // a connection per POST; -fresh-posts, likewise
  // A turned-away full report is owed to the host's run loop instead of waited for in the
  // cycle (the measured load: the host goes on polling meanwhile).
  bool oweFull = false;
  std::mt19937_64 jitter{1};  // the agents' draws
};

protocol::Report BaseReport(const Host& h) {
  protocol::Report r;
  r.HostName = h.name;
  r.AgentVersion = std::string(common::kVersion);
  // Until the server answers, the agent sends the interval of its configuration (one hour).
  r.ReportInterval = h.reportSec >= 1 ? protocol::Duration(std::chrono::seconds(h.reportSec))
                                      : protocol::Duration(std::chrono::hours(1));
  r.SentAt = common::Time::Now();
  r.Platform = ambervane::agent::kPlatform;
  return r;
}

// One request of a host, its answer decoded as T. Latency runs from the start of the request
// to the last byte of the answer, a connection set-up included when one is needed.
template <class T>
asio::awaitable<std::optional<T>> Call(Load& load, Host& h, Kind kind, http::verb verb,
                                       std::string_view target, std::string body = {}) {
  Tally& tally = *load.tally;
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, load.opt.serverHost);
  req.set(http::field::authorization, "Bearer " + h.token);
  const bool ownConnection = load.freshPosts && verb == http::verb::post;
  const bool fresh = load.fresh || ownConnection;
  Connection& conn = ownConnection ? *h.post : *h.conn;
  // The agent resumes the session its last exchange with the server left, on any connection.
  if (ownConnection) conn.AdoptSession(*h.conn);
  if (fresh) req.set(http::field::connection, "close");
  if (verb == http::verb::post) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    req.prepare_payload();
  }
  const auto start = Clock::now();
  const auto deadline = start + ambervane::agent::kRequestTimeout;
  std::optional<http::response_parser<http::string_body>> parser;
  // A kept connection the server has closed meanwhile (its time limits) is replaced once, as
  // HTTP clients do when a request on a reused connection got no answer at all.
  for (bool reused = conn.IsOpen();; reused = false) {
    if (!conn.IsOpen()) {
      ++tally.connects;
      if (auto err = co_await conn.Open(load.opt, deadline, fresh && load.opt.resume)) {
        tally.Error(kind, *err);
        co_return std::nullopt;
      }
      if (conn.Resumed()) ++tally.resumed;
    }
    parser.emplace();
    parser->body_limit(kMaxAnswer);
    auto err = co_await conn.Exchange(req, *parser, deadline);
    if (!err) break;
    conn.Close();
    if (reused && !parser->got_some()) continue;
    tally.Error(kind, *err);
    co_return std::nullopt;
  }
  const auto done = Clock::now();
  auto& res = parser->get();
  if (fresh || !res.keep_alive()) conn.Close();
  // Only reports wait out a busy server, as the agent's do.
  if (target == "/api/v1/report" && (res.result_int() == 503 || res.result_int() == 429)) {
    if (auto wait = ambervane::agent::ParseRetryAfter(res[http::field::retry_after],
                                                      common::Time::Now())) {
      ++tally.turnedAway[kind];
      if (kind == kFull && !h.owedSince) h.owedSince = start;
      const double unit = std::uniform_real_distribution<double>(0, 1)(load.jitter);
      h.turnedAwayUntil = ambervane::agent::NextAttempt(done, *wait, unit);
      co_return std::nullopt;
    }
  }
  if (res.result_int() != 200) {
    tally.Error(kind, fmt::format("{} {}", res.result_int(), std::string(res.reason())));
    co_return std::nullopt;
  }
  auto answer = protocol::FromJsonText<T>(res.body());
  if (!answer) {
    tally.Error(kind, "undecodable answer: " + answer.error().message());
    co_return std::nullopt;
  }
  const double ms = std::chrono::duration<double, std::milli>(done - start).count();
  tally.ms[kind].push_back(ms);
  if (done <= tally.end) ++tally.inTime[kind];
  if (tally.slowMs > 0 && ms > tally.slowMs) {
    ++tally.slowBySecond[std::chrono::duration_cast<std::chrono::seconds>(start - tally.start)
                             .count()];
  }
  co_return std::move(*answer);
}

// Posts a report; one turned away goes again once the time named has passed, with its base
// fields renewed, unless `owe` (then the host's turnedAwayUntil says when it is due).
asio::awaitable<std::optional<protocol::ReportResponse>> PostReport(Load& load, Host& h, Kind kind,
                                                                    protocol::Report r,
                                                                    bool owe = false) {
  asio::steady_timer timer(load.ioc);
  while (true) {
    auto answer = co_await Call<protocol::ReportResponse>(
        load, h, kind, http::verb::post, "/api/v1/report", protocol::ToJsonText(r));
    if (answer && !r.Partial) h.reportSec = answer->ReportSec;
    if (answer || !h.turnedAwayUntil || owe) co_return answer;
    timer.expires_at(*h.turnedAwayUntil);
    co_await timer.async_wait(kTuple);
    h.turnedAwayUntil.reset();
    r.SentAt = common::Time::Now();
  }
}

struct Batch {
  std::vector<protocol::TaskResult> results;
  bool cancelled = false;
};

// One batch of tasks, answered at once, with the agent's progress posts: one at the start when
// the server names a progress mode, one per labelled task (or per restore in "verify" mode).
// The server's cancel stops the batch before the next task.
asio::awaitable<Batch> RunTasks(Load& load, Host& h, const protocol::ReportResponse& response) {
  const std::string& mode = response.Progress;
  int64_t restores = 0;
  for (const auto& t : response.Tasks) restores += t.Kind == protocol::kTaskRestore ? 1 : 0;
  std::string label;
  int64_t done = 0;
  bool stop = false;
  auto post = [&]() -> asio::awaitable<void> {
    protocol::Progress p{.Active = true};
    if (mode == protocol::kProgressVerify) {
      p.Total = restores;
      p.Done = done;
    } else if (mode == protocol::kProgressLive || mode == protocol::kProgressScheduled) {
      p.Label = label;
      p.Scheduled = mode == protocol::kProgressScheduled;
    }
    auto answer = co_await Call<protocol::ProgressResponse>(
        load, h, kProgress, http::verb::post, "/api/v1/progress", protocol::ToJsonText(p));
    if (answer && answer->Cancel) stop = true;
  };
  if (!mode.empty()) co_await post();
  Batch out;
  for (const protocol::Task& t : response.Tasks) {
    if (stop) break;
    if (mode != protocol::kProgressVerify && !t.Label.empty()) {
      label = t.Label;
      co_await post();
      if (stop) break;
    }
    out.results.push_back(ResultOf(t));
    if (t.Kind == protocol::kTaskRestore && mode == protocol::kProgressVerify) {
      ++done;
      co_await post();
    }
  }
  out.cancelled = stop;
  co_return out;
}

// A report cycle: the announcement of the repositories on the agent's first cycle, the full
// report, then up to five batches of tasks with their results.
asio::awaitable<void> Cycle(Load& load, Host& h) {
  if (!h.announced) {
    protocol::Report announce = BaseReport(h);
    announce.Partial = true;
    announce.Found.assign(kRepoNames.begin(), kRepoNames.end());
    if (co_await PostReport(load, h, kAnnounce, announce)) h.announced = true;
  }
  protocol::Report full = BaseReport(h);
  full.Facts = FactsOf(h.index, load.newestBackup);
  auto last = co_await PostReport(load, h, kFull, std::move(full), load.oweFull);
  if (!last && h.turnedAwayUntil) co_return;  // owed to the run loop
  if (last && h.owedSince) {
    load.tally->laterMs.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - *h.owedSince).count());
  }
  h.owedSince.reset();
  for (int round = 0; round < kMaxBatches && last && !last->Tasks.empty(); ++round) {
    Batch batch = co_await RunTasks(load, h, *last);
    protocol::Report results = BaseReport(h);
    results.Run = last->Run;
    results.Results = std::move(batch.results);
    results.Cancelled = batch.cancelled;
    last = co_await PostReport(load, h, kResults, results);
  }
}

// The agent's run loop, compressed: the pending poll and the report timer, each dropping the
// ticks it missed while the host was busy. Stops before the first tick at or after `end`.
asio::awaitable<void> Steady(Load* load, Host* host, double compression, Clock::time_point start,
                             Clock::time_point end, double pollPhase, double reportPhase) {
  Host& h = *host;
  const auto poll = std::chrono::duration_cast<Clock::duration>(kPollPeriod / compression);
  auto reportPeriod = [&] {
    const int64_t sec = h.reportSec >= 1 ? h.reportSec : kDefaultReportSec;
    return std::chrono::duration_cast<Clock::duration>(Seconds(sec) / compression);
  };
  auto nextPoll = start + std::chrono::duration_cast<Clock::duration>(poll * pollPhase);
  auto nextReport =
      start + std::chrono::duration_cast<Clock::duration>(reportPeriod() * reportPhase);
  int64_t armed = h.reportSec;
  auto advance = [&](Clock::time_point& next, Clock::duration period, Clock::time_point fired) {
    int64_t ticks = 0;
    for (; next <= fired; ++ticks) next += period;
    load->tally->missedTicks += ticks - 1;
  };
  asio::steady_timer timer(load->ioc);
  while (true) {
    auto wake = std::min(nextPoll, nextReport);
    if (h.turnedAwayUntil) wake = std::min(wake, *h.turnedAwayUntil);
    if (wake >= end) break;
    timer.expires_at(wake);
    co_await timer.async_wait(kTuple);
    const auto now = Clock::now();
    if (nextPoll <= now) {
      advance(nextPoll, poll, now);
      auto work = co_await Call<protocol::WorkResponse>(*load, h, kPoll, http::verb::get,
                                                        "/api/v1/pending");
      if (work) {
        h.reportSec = work->ReportSec;
        if (work->Work && !h.turnedAwayUntil) co_await Cycle(*load, h);
      }
    } else if (nextReport <= now) {
      advance(nextReport, reportPeriod(), now);
      // While a turned-away report is owed, the owed one goes as the newest when it is due.
      if (!h.turnedAwayUntil) co_await Cycle(*load, h);
    } else {
      h.turnedAwayUntil.reset();
      co_await Cycle(*load, h);
    }
    if (h.reportSec != armed) {
      armed = h.reportSec;
      nextReport = Clock::now() + reportPeriod();
    }
  }
}

// ---- Phases ----

void Rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

asio::awaitable<void> Watch(asio::io_context* ioc, std::vector<ProcWatch*> watches,
                            Clock::time_point end) {
  asio::steady_timer timer(*ioc);
  while (true) {
    for (ProcWatch* w : watches) w->Sample();
    const auto now = Clock::now();
    if (now >= end) break;
    timer.expires_at(std::min(now + 1s, end));
    co_await timer.async_wait(kTuple);
  }
}

struct Phase {
  Tally tally;
  double seconds = 0;
  ProcWatch server, tool;
};

asio::awaitable<void> PoolWorker(int* next, int n,
                                 const std::function<asio::awaitable<void>(int)>* job) {
  while (*next < n) co_await (*job)((*next)++);
}

// Runs job(0) … job(n-1), `workers` at a time, as fast as they complete.
Phase RunPool(Load& load, int workers, int n, std::function<asio::awaitable<void>(int)> job) {
  Phase p{.server = {.pid = load.opt.serverPid}, .tool = {.pid = "self"}};
  p.tally.end = Clock::time_point::max();
  load.tally = &p.tally;
  load.oweFull = false;
  p.server.Sample();
  p.tool.Sample();
  const auto start = Clock::now();
  int next = 0;
  for (int w = 0; w < std::min(workers, n); ++w) {
    asio::co_spawn(load.ioc, PoolWorker(&next, n, &job), Rethrow);
  }
  load.ioc.restart();
  load.ioc.run();
  p.seconds = Seconds(Clock::now() - start).count();
  p.server.Sample();
  p.tool.Sample();
  return p;
}

// Every host on its own schedule with a random phase for `length`.
Phase RunSteady(Load& load, std::vector<Host>& hosts, double compression, Seconds length,
                std::mt19937_64& rng) {
  Phase p{.server = {.pid = load.opt.serverPid}, .tool = {.pid = "self"}};
  load.tally = &p.tally;
  const auto start = Clock::now() + 100ms;
  const auto end = start + std::chrono::duration_cast<Clock::duration>(length);
  p.tally.end = end;
  p.tally.start = start;
  p.tally.slowMs = load.opt.targetMs;
  std::uniform_real_distribution<double> phase(0, 1);
  for (Host& h : hosts) {
    const double pollPhase = phase(rng), reportPhase = phase(rng);
    asio::co_spawn(load.ioc, Steady(&load, &h, compression, start, end, pollPhase, reportPhase),
                   Rethrow);
  }
  asio::co_spawn(load.ioc, Watch(&load.ioc, {&p.server, &p.tool}, end), Rethrow);
  load.oweFull = true;
  load.ioc.restart();
  load.ioc.run();
  p.seconds = length.count();
  for (Host& h : hosts) {
    if (h.owedSince) ++p.tally.unstored;
    h.owedSince.reset();
    h.turnedAwayUntil.reset();
  }
  return p;
}

// ---- Output ----

void PrintErrors(const Tally& t) {
  if (t.errorCount == 0) return;
  fmt::print("  errors: {}\n", t.errorCount);
  int shown = 0;
  for (const auto& [what, n] : t.errors) {
    if (++shown > 12) {
      fmt::print("    … and {} more kinds\n", t.errors.size() - 12);
      break;
    }
    fmt::print("    {:>7} × {}\n", n, what);
  }
}

// One line per request kind that occurred; `target` gives the scheduled rate where one applies.
void PrintKinds(const Tally& t, double seconds, const std::array<double, kKindCount>& target) {
  fmt::print("  {:<12} {:>9} {:>10} {:>10} {:>8} {:>8} {:>8}\n", "request", "answered", "target/s",
             "rate/s", "p50 ms", "p99 ms", "max ms");
  for (int k = 0; k < kKindCount; ++k) {
    const Percentiles p = Summarize(t.ms[k]);
    if (p.n == 0 && target[k] == 0) continue;
    fmt::print("  {:<12} {:>9} {:>10} {:>10.1f} {:>8.2f} {:>8.2f} {:>8.2f}\n", kKindNames[k], p.n,
               target[k] > 0 ? fmt::format("{:.1f}", target[k]) : "-", t.inTime[k] / seconds, p.p50,
               p.p99, p.max);
  }
}

void PrintProcs(const Phase& p) {
  fmt::print(
      "  server: RSS {:.0f} MiB at the start, {:.0f} MiB at most, VmHWM {:.0f} MiB; {}\n",
      MiB(p.server.first.rssKiB), MiB(std::max(p.server.peakRss, p.server.last.rssKiB)),
      MiB(p.server.last.hwmKiB), CpuText(p.server));
  fmt::print("  this tool (one I/O thread): RSS {:.0f} MiB, {}\n", MiB(p.tool.last.rssKiB),
             CpuText(p.tool));
}

// The largest p99 over the request kinds that occurred.
double WorstP99(const Tally& t) {
  double worst = 0;
  for (const auto& v : t.ms) worst = std::max(worst, Summarize(v).p99);
  return worst;
}

int64_t TurnedAway(const Tally& t) {
  int64_t n = 0;
  for (int64_t k : t.turnedAway) n += k;
  return n;
}

// A server that turns reports away is past its ceiling, however quick its answers.
bool Passes(const Phase& p, double targetMs) {
  return p.tally.errorCount == 0 && TurnedAway(p.tally) == 0 && p.tally.ms[kPoll].size() > 0 &&
         WorstP99(p.tally) < targetMs;
}

// The slope past the ceiling: how many reports the server turned away, and how much later the
// turned-away full reports were stored (from their first sending to the answer that stored them).
void PrintTurnedAway(const Tally& t) {
  if (TurnedAway(t) == 0) return;
  std::string kinds;
  for (int k = 0; k < kKindCount; ++k) {
    if (t.turnedAway[k] > 0) kinds += fmt::format(", {} {}", kKindNames[k], t.turnedAway[k]);
  }
  const Percentiles later = Summarize(t.laterMs);
  fmt::print(
      "  turned away by a busy server (503 + Retry-After): {} answers{}; full reports stored after "
      "waiting: {}, later by p50 {:.1f} s, p99 {:.1f} s, max {:.1f} s; still owed at the end: {}\n",
      TurnedAway(t), kinds, later.n, later.p50 / 1000, later.p99 / 1000, later.max / 1000,
      t.unstored);
}

// ---- SQLite reference and enrolment ----

struct CommitRate {
  double perSecond = 0;
  std::string synchronous, journal;
};

// Small write transactions into a scratch database beside the server's, opened by the store
// code exactly as the server opens its own: the commit rate this disk allows those settings.
common::Result<CommitRate> MeasureCommits(const std::string& dbPath, Seconds length) {
  const std::filesystem::path path =
      std::filesystem::path(dbPath).parent_path() / "agent-load-commit-reference.db";
  auto removeFiles = [&] {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ignored;
      std::filesystem::remove(path.string() + suffix, ignored);
    }
  };
  removeFiles();
  auto store = ambervane::store::Store::Open(path.string());
  if (!store) return std::unexpected(store.error());
  auto token = (*store)->EnrollHost("commit-reference");
  if (!token) return std::unexpected(token.error());
  auto host = (*store)->AuthToken(*token);
  if (!host) return std::unexpected(host.error());
  CommitRate out;
  (void)(*store)->With([&](SQLite::Database& db) -> common::Status {
    static constexpr std::array<const char*, 4> kSync = {"OFF", "NORMAL", "FULL", "EXTRA"};
    const int sync = db.execAndGet("PRAGMA synchronous").getInt();
    out.synchronous = sync >= 0 && sync < 4 ? kSync[sync] : std::to_string(sync);
    out.journal = db.execAndGet("PRAGMA journal_mode").getString();
    return {};
  });
  int64_t commits = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(length);
  while (Clock::now() < end) {
    auto s = (*store)->Transact([&](SQLite::Database& db) -> common::Status {
      // A value that changes every time: SQLite writes nothing for a row that stays the same.
      SQLite::Statement q(db, "UPDATE host SET expected_report_interval = ? WHERE id = ?");
      q.bind(1, commits);
      q.bind(2, *host);
      q.exec();
      return {};
    });
    if (!s) return std::unexpected(s.error());
    ++commits;
  }
  out.perSecond = commits / Seconds(Clock::now() - start).count();
  (void)(*store)->Close();
  removeFiles();
  return out;
}

// Enrols the hosts through the store, beside the running server (WAL lets both write). This
// connection skips the fsync of each enrolment: a scratch database needs no durability, and
// ten thousand synced commits would take a while on a busy disk. Every host counts as seen at
// enrolment: a host that never reported is silent at once, and the first cycles of ten thousand
// hosts take minutes, so the dead-man's switch would otherwise raise (and the first cycles then
// close) thousands of silent alerts that no real fleet in its steady state has.
common::Status Enrol(const std::string& dbPath, std::vector<Host>& hosts) {
  auto store = ambervane::store::Store::Open(dbPath);
  if (!store) return std::unexpected(store.error());
  auto s = (*store)->With([](SQLite::Database& db) -> common::Status {
    db.exec("PRAGMA synchronous = OFF");
    return {};
  });
  if (!s) return s;
  for (Host& h : hosts) {
    auto token = (*store)->EnrollHost(h.name);
    if (!token) return std::unexpected(token.error().Wrap("enrol " + h.name));
    h.token = std::move(*token);
  }
  s = (*store)->With([](SQLite::Database& db) -> common::Status {
    SQLite::Statement q(db, "UPDATE host SET last_seen = ? WHERE last_seen IS NULL");
    q.bind(1, common::Time::Now().SQL());
    q.exec();
    return {};
  });
  if (!s) return s;
  return (*store)->Close();
}

void RaiseFileLimit(int hosts) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < rlim_t(hosts) + 64) {
    fmt::print(stderr, "warning: only {} descriptors for {} connections (ulimit -Hn)\n",
               lim.rlim_cur, hosts);
  }
}

std::string Describe(double c) {
  return fmt::format(
      "compression {:g}: a poll every {:.3g} s and a full report every {:.4g} s per host", c,
      kPollPeriod.count() / c, kDefaultReportSec / c);
}

std::array<double, kKindCount> Targets(const Options& o, double c) {
  std::array<double, kKindCount> t{};
  t[kPoll] = o.hosts * c / kPollPeriod.count();
  t[kFull] = o.hosts * c / kDefaultReportSec;
  return t;
}

// Steps the compression up from a passing one, doubling until a step fails, then halves the
// gap a few times. A failing step is run once more and the second run decides, so that one
// burst of other work on a shared machine does not end the search. Returns the highest passing
// factor, 0 when `first` fails.
double Search(Load& load, std::vector<Host>& hosts, std::mt19937_64& rng, double first,
              bool firstPassed) {
  const Options& o = load.opt;
  fmt::print("\n== search: {:g} s per step; a step passes with no errors and every p99 < {:g} ms\n",
             o.step.count(), o.targetMs);
  fmt::print("  {:>7} {:>9} {:>8} {:>9} {:>9} {:>9} {:>9} {:>7} {:>8} {:>8}  {}\n", "C", "poll/s",
             "full/s", "poll p50", "poll p99", "full p50", "full p99", "errors", "srv MiB",
             "srv CPU", "verdict");
  double good = firstPassed ? first : 0, bad = firstPassed ? 0 : first;
  auto run = [&](double c, bool retry) {
    Phase p = RunSteady(load, hosts, c, o.step, rng);
    const bool pass = Passes(p, o.targetMs);
    const Percentiles poll = Summarize(p.tally.ms[kPoll]), full = Summarize(p.tally.ms[kFull]);
    std::string verdict = pass ? "pass" : retry ? "fail, once more" : "fail";
    if (full.n < 100) verdict += fmt::format(" (full p99 of only {} answers)", full.n);
    fmt::print(
        "  {:>7g} {:>9.1f} {:>8.2f} {:>9.2f} {:>9.2f} {:>9.2f} {:>9.2f} {:>7} {:>8.0f} {:>7.0f}%  "
        "{}\n",
        c, p.tally.inTime[kPoll] / p.seconds, p.tally.inTime[kFull] / p.seconds, poll.p50, poll.p99,
        full.p50, full.p99, p.tally.errorCount,
        MiB(std::max(p.server.peakRss, p.server.last.rssKiB)), 100 * p.server.CpuShare(), verdict);
    if (!pass) PrintErrors(p.tally);
    if (!pass) PrintTurnedAway(p.tally);
    return pass;
  };
  auto step = [&](double c) {
    const bool pass = run(c, true) || run(c, false);
    (pass ? good : bad) = c;
    return pass;
  };
  if (!firstPassed && !step(first)) return 0;
  for (double c = first * 2; c <= kMaxCompression && step(c); c *= 2) {
  }
  // Bisection between the highest pass and the lowest failure, to within about 10%.
  for (int i = 0; i < 4 && bad > good * 1.1; ++i) {
    double mid = (good + bad) / 2;
    if (mid >= 4) mid = std::round(mid);
    if (mid <= good || mid >= bad) break;
    step(mid);
  }
  return good;
}

void PrintCommits(std::string_view when, const CommitRate& c, Seconds length) {
  fmt::print(
      "SQLite reference {}: {:.0f} commits/s of one-row write transactions into a scratch "
      "database beside the server's (journal_mode={}, synchronous={}, as the server opens it), "
      "{:g} s\n",
      when, c.perSecond, c.journal, c.synchronous, length.count());
}

// One keep-alive connection per host; false when none could be opened.
bool ConnectAll(Load& load, std::vector<Host>& hosts) {
  const Options& o = load.opt;
  Phase p = RunPool(load, o.connectConcurrency, o.hosts, [&](int i) -> asio::awaitable<void> {
    Tally& t = *load.tally;
    ++t.connects;
    const auto start = Clock::now();
    if (auto err = co_await hosts[i].conn->Open(o, start + ambervane::agent::kRequestTimeout)) {
      t.Error(kConnect, *err);
      co_return;
    }
    t.ms[kConnect].push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ++t.inTime[kConnect];
  });
  fmt::print(
      "\n== {} keep-alive TLS connections opened in {:.1f} s, {} at a time; server RSS {:.0f} → "
      "{:.0f} MiB ({:.1f} KiB per connection)\n",
      o.hosts, p.seconds, o.connectConcurrency, MiB(p.server.first.rssKiB),
      MiB(p.server.last.rssKiB), double(p.server.last.rssKiB - p.server.first.rssKiB) / o.hosts);
  PrintKinds(p.tally, p.seconds, {});
  PrintErrors(p.tally);
  return p.tally.errorCount < o.hosts;
}

void PrimeAll(Load& load, std::vector<Host>& hosts) {
  const Options& o = load.opt;
  Phase p =
      RunPool(load, o.primeConcurrency, o.hosts, [&](int i) { return Cycle(load, hosts[i]); });
  fmt::print(
      "\n== first cycle of every host: announcement, full report, the planner's tasks answered as "
      "passing with progress posts, results; {} hosts at a time, {:.1f} s ({:.0f} hosts/s)\n",
      o.primeConcurrency, p.seconds, o.hosts / p.seconds);
  PrintKinds(p.tally, p.seconds, {});
  PrintErrors(p.tally);
  PrintTurnedAway(p.tally);
  fmt::print(
      "  server: RSS {:.0f} MiB after, VmHWM {:.0f} MiB; {}; this tool: {}\n",
      MiB(p.server.last.rssKiB), MiB(p.server.last.hwmKiB), CpuText(p.server), CpuText(p.tool));
}

// When the slow answers came: a burst in a few seconds points at one event of the server (a
// scan, a checkpoint), a spread at a steady shortage.
void PrintSlowSeconds(const Tally& t) {
  if (t.slowBySecond.empty()) return;
  std::vector<std::pair<int64_t, int64_t>> worst(t.slowBySecond.begin(), t.slowBySecond.end());
  std::sort(worst.begin(), worst.end(), [](auto& a, auto& b) { return a.second > b.second; });
  if (worst.size() > 8) worst.resize(8);
  std::string text;
  for (auto [second, n] : worst) text += fmt::format(" {}s:{}", second, n);
  fmt::print("  requests sent in the seconds with most answers over {:g} ms (second:count):{}\n",
             t.slowMs, text);
}

// The measured run at the chosen compression; true when it meets the target.
bool Measure(Load& load, std::vector<Host>& hosts, std::mt19937_64& rng, const CommitRate& ref,
             double compression) {
  const Options& o = load.opt;
  fmt::print("\n== steady load, {:g} s at {}\n", o.duration.count(), Describe(compression));
  std::error_code noWal;
  const auto wal = std::filesystem::file_size(o.db + "-wal", noWal);
  fmt::print("  the server's write-ahead log holds {:.1f} MiB as it starts\n",
             noWal ? 0.0 : double(wal) / (1 << 20));
  Phase p = RunSteady(load, hosts, compression, o.duration, rng);
  PrintKinds(p.tally, p.seconds, Targets(o, compression));
  PrintErrors(p.tally);
  PrintTurnedAway(p.tally);
  if (p.tally.missedTicks > 0) {
    fmt::print("  ticks missed while a host was still busy: {}\n", p.tally.missedTicks);
  }
  PrintSlowSeconds(p.tally);
  if (p.tally.connects > 0) {
    fmt::print("  TLS connections opened: {}, {} of them resumed a session\n", p.tally.connects,
               p.tally.resumed);
  }
  PrintProcs(p);
  const double fullRate = p.tally.inTime[kFull] / p.seconds;
  fmt::print("  full reports {:.1f}/s against {:.0f} raw SQLite commits/s on this disk ({:.1f}%)\n",
             fullRate, ref.perSecond, 100 * fullRate / ref.perSecond);
  return Passes(p, o.targetMs);
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = Clock::now();
  bool help = false;
  auto parsed = ParseOptions(argc, argv, help);
  if (help) return 0;
  if (!parsed) {
    std::fprintf(stderr, "%s\n", parsed.error().message().c_str());
    return 2;
  }
  const Options& o = *parsed;
  RaiseFileLimit(o.hosts);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  fmt::print("agent load: {} hosts against {}:{}, {}, {} repositories × {} snapshots\n", o.hosts,
             o.serverHost, o.server.port(),
             o.fresh ? (o.resume ? "a new TLS connection per request, resuming the last session, "
                                   "in the measured load (first cycles over keep-alive connections)"
                                 : "a new TLS connection per request with a full handshake in the "
                                   "measured load (first cycles over keep-alive connections)")
             : o.freshPosts ? "polls on one kept TLS connection per host and a new connection "
                              "resuming the last session for every POST in the measured load"
                            : "one keep-alive TLS connection per host",
             kRepos, kSnapshots);
  auto commits = MeasureCommits(o.db, o.commitTime);
  if (!commits) {
    std::fprintf(stderr, "commit reference: %s\n", commits.error().message().c_str());
    return 1;
  }
  PrintCommits("before the load", *commits, o.commitTime);

  asio::io_context ioc(1);
  ssl::context tls(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  tls.set_verify_mode(ssl::verify_none);  // the pin replaces the chain; checked after handshake

  std::vector<Host> hosts(o.hosts);
  for (int i = 0; i < o.hosts; ++i) {
    hosts[i].index = i + 1;
    hosts[i].name = fmt::format("load-{:05}", i + 1);
    hosts[i].conn = std::make_unique<Connection>(ioc, tls);
    hosts[i].post = std::make_unique<Connection>(ioc, tls);
  }
  const auto enrolStart = Clock::now();
  if (auto s = Enrol(o.db, hosts); !s) {
    std::fprintf(stderr, "enrol: %s\n", s.error().message().c_str());
    return 1;
  }
  fmt::print("enrolled {} hosts in {:.1f} s\n", o.hosts,
             Seconds(Clock::now() - enrolStart).count());

  // The newest backup of every repository: last night's, 01:30 UTC.
  const int64_t now = common::Time::Now().UnixSeconds();
  Load load{.opt = o,
            .ioc = ioc,
            .newestBackup = common::Time::FromUnix(now - now % 86400 - 86400 + 5400)};
  std::mt19937_64 rng(o.seed);
  load.jitter.seed(o.seed);
  if (!ConnectAll(load, hosts)) return 1;
  if (o.prime) PrimeAll(load, hosts);
  if (o.fresh) {
    for (Host& h : hosts) h.conn->Close();
    load.fresh = true;
  }
  load.freshPosts = o.freshPosts;
  const bool passed = Measure(load, hosts, rng, *commits, o.compression);
  for (double c : o.then) Measure(load, hosts, rng, *commits, c);
  if (o.search) {
    const double best = Search(load, hosts, rng, o.compression, passed);
    if (best > 0) {
      fmt::print(
          "highest compression with no errors and every p99 < {:g} ms: {:g} (≈ {:.0f} polls/s and "
          "{:.1f} full reports/s for {} hosts)\n",
          o.targetMs, best, o.hosts * best / kPollPeriod.count(),
          o.hosts * best / kDefaultReportSec, o.hosts);
    } else {
      fmt::print("compression {:g} misses the target twice; no higher factor tried\n",
                 o.compression);
    }
  }
  for (Host& h : hosts) h.conn->Close();
  // The disk is shared: a second reading shows how far its rate moved during the run.
  if (auto after = MeasureCommits(o.db, o.commitTime)) {
    PrintCommits("after the load", *after, o.commitTime);
  }
  fmt::print("total run time {:.0f} s\n", Seconds(Clock::now() - started).count());
  return 0;
}
