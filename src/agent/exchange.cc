// The agent's calls to the server: reports, the pending poll, progress and keep-alives.
#include <ctime>
#include <random>
#include <thread>

#include "agent/agent.h"
#include "common/version.h"

namespace ambervane::agent {

namespace {

// Answers to reports are small; this only stops a misbehaving server from filling memory.
constexpr size_t kMaxAnswer = size_t{16} << 20;
// Progress answers are read only this far.
constexpr size_t kMaxProgressAnswer = 1024;

int64_t localOffsetSeconds() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_gmtoff;
}

common::Error statusError(const common::HttpResponse& res) {
  return common::Error("server returned " + res.status_line);
}

// Each agent's own draw, so that agents turned away together come back apart.
double jitter() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0, 1)(rng);
}

}  // namespace

common::Result<common::HttpResponse> Agent::send(const common::Cancel& cancel, std::string method,
                                                 const std::string& path, std::string body,
                                                 size_t max_body) {
  common::HttpRequest req;
  req.url = cfg_.ServerURL + path;
  req.method = std::move(method);
  req.headers.emplace_back("Authorization", "Bearer " + cfg_.Token);
  if (req.method == "POST") req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  req.max_body = max_body;
  return client_->Do(cancel, req);
}

common::Result<std::string> Agent::get(const common::Cancel& cancel, const std::string& path) {
  auto res = send(cancel, "GET", path, "", kMaxAnswer);
  if (!res) return std::unexpected(res.error());
  if (res->status != 200) return std::unexpected(statusError(*res));
  return std::move(res->body);
}

protocol::Report Agent::baseReport() const {
  protocol::Report r;
  r.HostName = cfg_.HostName;
  r.AgentVersion = std::string(common::kVersion);
  const int64_t sec = reportSec();
  r.ReportInterval = sec >= 1 ? protocol::Duration(std::chrono::seconds(sec)) : cfg_.ReportInterval;
  r.SentAt = common::Time::Now();
  r.TZOffset = localOffsetSeconds();
  r.Platform = kPlatform;
  return r;
}

common::Result<protocol::ReportResponse> Agent::push(const common::Cancel& cancel,
                                                     const protocol::Report& report) {
  auto res = send(cancel, "POST", "/api/v1/report", protocol::ToJsonText(report), kMaxAnswer);
  if (!res) return std::unexpected(res.error());
  if (res->status == 503 || res->status == 429) {
    // Busy, not broken: the server names when to come back. Without a time the usual rule
    // holds (the next cycle reports the then-current facts).
    if (auto wait = ParseRetryAfter(res->Header("Retry-After"), common::Time::Now())) {
      gate_.TurnedAway(NextAttempt(Clock::now(), *wait, jitter()));
    }
  }
  if (res->status != 200) return std::unexpected(statusError(*res));
  auto answer = protocol::FromJsonText<protocol::ReportResponse>(res->body);
  if (!answer) return std::unexpected(answer.error().Wrap("decode report response"));
  if (!report.Partial) {
    reportSec_ = answer->ReportSec;
    offer_ = answer->Update;
    // Nothing offered: nothing refused either.
    if (!offer_) updateNote_.reset();
  }
  return answer;
}

bool Agent::postProgress(const common::Cancel& cancel, const protocol::Progress& progress) {
  auto res =
      send(cancel, "POST", "/api/v1/progress", protocol::ToJsonText(progress), kMaxProgressAnswer);
  if (!res) return false;
  auto answer = protocol::FromJsonText<protocol::ProgressResponse>(res->body);
  return answer && answer->Cancel;
}

std::function<void()> Agent::keepAlive(const common::Cancel& cancel) {
  const int64_t sec = reportSec();
  std::chrono::nanoseconds base =
      sec > 0 ? std::chrono::nanoseconds(std::chrono::seconds(sec)) : cfg_.ReportInterval.Chrono();
  std::chrono::nanoseconds interval =
      std::max<std::chrono::nanoseconds>(base / 2, opts_.keepalive_floor);
  common::Cancel stop = cancel.Child();
  auto poster = std::make_shared<std::jthread>([this, stop, interval] {
    while (!stop.WaitFor(interval)) {
      // A busy server gets no keep-alives either until the time it named.
      if (!gate_.Open(Clock::now())) continue;
      protocol::Report r = baseReport();
      r.Partial = true;
      if (auto res = push(stop, r); !res && !stop.Stopped()) {
        log_.Warn("keepalive failed", {{"err", res.error()}});
      }
    }
  });
  return [stop, poster] {
    stop.RequestStop();
    if (poster->joinable()) poster->join();
  };
}

}  // namespace ambervane::agent
