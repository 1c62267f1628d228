// The agent endpoints: reports through the planner under their host's lock, the pending poll
// and progress posts.
#include "server/agents/agent_api.h"

#include "common/time.h"
#include "server/agents/api.h"
#include "server/alert/dispatcher.h"
#include "server/alert/episodes.h"
#include "server/alert/sender.h"
#include "server/metrics/metrics.h"
#include "server/store/store.h"

namespace ambervane::agents {

std::vector<std::string> requiredList(std::string_view text) {
  std::vector<std::string> out;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t first = line.find_first_not_of(kSpace);
    if (first == std::string_view::npos) continue;
    out.emplace_back(line.substr(first, line.find_last_not_of(kSpace) - first + 1));
  }
  return out;
}

brain::PlanSettings brainSettings(const store::HostSettings& s) {
  return brain::PlanSettings{
      .PollSec = s.PollSec,
      .RecheckDays = s.RecheckDays,
      .Coverage = s.Coverage,
      .StartTime = s.StartTime,
      .Integrity = s.Integrity,
      .ReadData = s.ReadData,
      .ReadDataSubset = s.ReadDataSubset,
      .Restore = s.Restore,
      .RestorePath = s.RestorePath,
      .Required = requiredList(s.RequiredPaths),
  };
}

AgentApi::AgentApi(const server::Config& cfg, std::string pin, store::Store& store, LiveWork& live,
                   metrics::ServerStats& stats, alert::Dispatcher& dispatcher,
                   alert::Outbox& outbox, common::Logger& log)
    : cfg_(cfg),
      pin_(std::move(pin)),
      store_(store),
      live_(live),
      stats_(stats),
      disp_(dispatcher),
      outbox_(outbox),
      log_(log) {}

void AgentApi::AddRoutes(http::Router& router) {
  auto add = [&](std::string method, std::string pattern, AgentHandler handler,
                 http::RouteOptions options = {}) {
    AddAgentRoute(router, store_, log_, std::move(method), std::move(pattern), std::move(handler),
                  options);
  };
  add("POST", "/api/v1/report", [this](Request& r, int64_t host) { return handleReport(r, host); },
      {.body_limit = kReportBodyLimit, .lane = http::Lane::kMayWait});
  router.Add("GET", "/api/v1/pending", [this](Request& r) { return handlePending(r); },
             {.on_io_thread = true, .cross_site = true});
  add("POST", "/api/v1/progress",
      [this](Request& r, int64_t host) { return handleProgress(r, host); },
      {.body_limit = kProgressBodyLimit});
  // Agents of the earliest release posted here; they are told to update rather than left guessing.
  router.Add("POST", "/api/v1/checkin",
             [](Request&) {
               return TextReply(http::status::gone,
                                "this agent is too old for this server — update it");
             },
             {.on_io_thread = true, .cross_site = true});
  router.Add("GET", "/install/agent.sh", [this](Request& r) { return handleInstallScript(r); });
  router.Add("GET", "/download/agent/{platform}",
             [this](Request& r) { return handleAgentDownload(r); });
}

Response AgentApi::reportFailed(std::string_view step, const protocol::Report& report,
                                const common::Error& err) {
  log_.Error(step, {{"host", report.HostName}, {"err", err}});
  return TextReply(http::status::internal_server_error, "server error");
}

Response AgentApi::handleReport(Request& request, int64_t host_id) {
  auto body = agentBody<protocol::Report>(request);
  if (!body) return std::move(body.error());
  const protocol::Report& report = *body;
  const bool full = report.Facts.has_value() && !report.Partial;
  // Taken before the wait for the host's lock, so a queue of reports does not read as a slow
  // clock.
  const common::Time received = request.received.IsZero() ? common::Time::Now() : request.received;

  // Reports of one host take turns; those of different hosts run side by side and meet only
  // in the store's shared commit.
  auto host_lock = hostLocks_.Lock(host_id);
  auto settings = store_.SettingsByID(host_id);
  if (!settings) return reportFailed("read settings", report, settings.error());
  auto loaded = store_.LoadBrain(host_id);
  if (!loaded) return reportFailed("load brain", report, loaded.error());

  brain::StepInput in{.Now = common::Time::Now(),
                      .Report = report,
                      .Settings = brainSettings(*settings),
                      .State = std::move(loaded->State),
                      .Repos = std::move(loaded->Repos),
                      .Snaps = std::move(loaded->Snaps)};
  if (full) {
    auto pending = store_.TakePending(host_id);
    if (!pending) return reportFailed("take pending", report, pending.error());
    in.Pending = std::move(*pending);
  }
  const bool operator_request = in.Pending.CheckNow || !in.Pending.Verify.empty();
  brain::StepOutput out = brain::Step(std::move(in));
  out.CheckIn.ReceivedAt = received;

  auto name = store_.HostNameByID(host_id);
  store::ReportSave save{.CheckIn = out.CheckIn, .TLS = http::viaTLS(request)};
  // Full reports carry the note while it stands (none clears it); an agent also sends a
  // keep-alive with it as soon as an update did not take.
  if (full || report.Update) save.UpdateNote = report.Update;
  if (!report.Partial) {
    save.State = &out.State;
    save.Repos = &out.Repos;
  }
  ReportAlerts alerts;
  const common::Time alerts_now = common::Time::Now();
  // Read before the unit: the store's connection is the unit's while it runs.
  const alert::Announcer announce = disp_.Announce(alerts_now);
  if (name) {
    save.Alerts = [&](store::EpisodeStore& episodes) {
      alerts = syncAlerts(episodes, host_id, *name, settings->FreshHours, out.CheckIn, alerts_now,
                          announce);
    };
  } else {
    log_.Error("sync alerts", {{"host", out.CheckIn.HostName}, {"err", name.error()}});
  }
  // The check-in, the planner state and the alert episodes are stored together or not at all.
  store::ReportSaveResult saved = store_.SaveReport(host_id, save);
  if (!saved.Status) return reportFailed(saved.FailedStep, report, saved.Status.error());
  for (const protocol::RepoReport& repo : out.CheckIn.Repos) {
    for (const protocol::CheckResult& result : repo.Results) {
      stats_.CountResult(result.Kind, result.Status);
    }
  }
  // A lost transport flag only dims a dashboard hint: not reported.
  if (!saved.UpdateNote) {
    log_.Error("save update note", {{"host", report.HostName}, {"err", saved.UpdateNote.error()}});
  }
  if (name) publishLive(*name, report, operator_request, out.Progress);
  if (settings->AutoUpdate && !report.Partial) out.Response.Update = agentUpdate(report.Platform);
  announceAlerts(out.CheckIn, alerts);
  return JsonReply(http::status::ok, protocol::ToJson(out.Response));
}

void AgentApi::publishLive(const std::string& host, const protocol::Report& report,
                           bool operator_request,
                           const std::optional<protocol::Progress>& progress) {
  if (!report.Found.empty()) {
    live_.SetFound(host, static_cast<int64_t>(report.Found.size()));
  } else if (report.Facts && !report.Partial) {
    live_.SetFound(host, static_cast<int64_t>(report.Facts->Repos.size()));
  }
  // A new request starts without an old stop order.
  if (operator_request) live_.ClearCancel(host);
  if (progress) {
    protocol::Progress stored = live_.SetProgress(host, *progress);
    if (!stored.Active) live_.ClearCancel(host);
  }
}

Response AgentApi::handlePending(Request& request) {
  std::optional<std::string_view> token = bearerToken(request.Header(http::field::authorization));
  if (!token) return TextReply(http::status::unauthorized, "missing token");
  std::optional<store::PollAnswer> answer = store_.RememberedPoll(*token);
  if (!answer) {
    // The store must be read, which an I/O thread never waits for.
    if (request.on_io_thread) return http::AnotherThread();
    auto read = store_.Poll(*token);
    if (!read) return pollFailed(read.error());
    answer = *read;
  }
  Response r = JsonReply(http::status::ok,
                         protocol::ToJson(protocol::WorkResponse{.Work = answer->Work,
                                                                 .ReportSec = answer->PollSec}));
  r.agent = true;
  return r;
}

Response AgentApi::pollFailed(const store::PollFailure& failure) {
  using Step = store::PollFailure::Step;
  if (failure.step == Step::kToken) return tokenRefused(log_, failure.err);
  // report_sec 0 would switch the agent's reports off; on a server error it keeps its cadence
  // and asks again.
  log_.Error(failure.step == Step::kWork ? "peek pending" : "read settings",
             {{"err", failure.err}});
  return TextReply(http::status::internal_server_error, "server error");
}

Response AgentApi::handleProgress(Request& request, int64_t host_id) {
  auto progress = agentBody<protocol::Progress>(request);
  if (!progress) return std::move(progress.error());
  auto name = store_.HostNameByID(host_id);
  if (!name) return TextReply(http::status::internal_server_error, "server error");
  live_.SetProgress(*name, *progress);
  bool cancel = live_.CancelFor(*name, progress->Active);
  return JsonReply(http::status::ok,
                   protocol::ToJson(protocol::ProgressResponse{.Cancel = cancel}));
}

AgentApi::ReportAlerts AgentApi::syncAlerts(store::EpisodeStore& episodes, int64_t host_id,
                                            const std::string& host, int64_t fresh_hours,
                                            const store::CheckIn& checkin, const common::Time& now,
                                            const alert::Announcer& announce) {
  ReportAlerts out;
  out.events = alert::SyncCheckAlerts(episodes, host_id, host, fresh_hours, checkin, now, announce);
  // Passed checks are good news, not alerts: unlogged, and queued on their own, as no episode
  // changes with them.
  std::vector<store::OutboxMessage> good;
  for (const store::AlertEvent& e : alert::PassedChecks(host, out.events, checkin)) {
    auto messages = announce(e);
    good.insert(good.end(), std::make_move_iterator(messages.begin()),
                std::make_move_iterator(messages.end()));
  }
  out.queued_good = !good.empty();
  out.queue_status = episodes.Enqueue(good);
  return out;
}

void AgentApi::announceAlerts(const store::CheckIn& checkin, const ReportAlerts& alerts) {
  for (const store::AlertEvent& e : alerts.events) {
    log_.Info("alert event",
              {{"host", e.Host}, {"repo", e.Repo}, {"kind", e.Kind}, {"recovered", e.Recovered}});
  }
  if (!alerts.queue_status) {
    log_.Error("queue messages",
               {{"host", checkin.HostName}, {"err", alerts.queue_status.error()}});
  }
  if (!alerts.events.empty() || alerts.queued_good) outbox_.Wake();
}

}  // namespace ambervane::agents
