// The agent API: reports through the planner, the pending poll and progress posts, plus the
// installer script and the agent program downloads. Writes the live work the dashboard reads.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "protocol/records.h"
#include "server/agents/host_locks.h"
#include "server/agents/install.h"
#include "server/agents/live_work.h"
#include "server/alert/dispatcher.h"
#include "server/brain/step.h"
#include "server/config.h"
#include "server/http/router.h"
#include "server/store/alert_row.h"
#include "server/store/episode_store.h"
#include "server/store/poll_memo.h"
#include "server/store/settings.h"

namespace ambervane::store {
class Store;
struct CheckIn;
}  // namespace ambervane::store
namespace ambervane::alert {
class Outbox;
}  // namespace ambervane::alert
namespace ambervane::metrics {
class ServerStats;
}

namespace ambervane::agents {

// The lines of the text with surrounding white space removed; empty lines dropped, order and
// duplicates kept.
std::vector<std::string> requiredList(std::string_view text);

// What the planner needs of the host's settings (deep_sec, fresh_hours, auto_update are not).
brain::PlanSettings brainSettings(const store::HostSettings& s);

class AgentApi {
 public:
  // `pin` is the public-key pin agents check when the server made its own certificate, else
  // empty. Reports count their results in `stats` and queue their alerts for `outbox`.
  AgentApi(const server::Config& cfg, std::string pin, store::Store& store, LiveWork& live,
           metrics::ServerStats& stats, alert::Dispatcher& dispatcher, alert::Outbox& outbox,
           common::Logger& log);

  void AddRoutes(http::Router& router);

 private:
  Response handleReport(Request& request, int64_t host_id);
  // Answered on the I/O thread from the store's memory of the token; read from the store on a
  // worker when that memory does not hold it.
  Response handlePending(Request& request);
  Response handleProgress(Request& request, int64_t host_id);
  // The answer to a poll whose reads failed, logged as the failed read says.
  Response pollFailed(const store::PollFailure& failure);
  // Logs a failed step of a report and answers 500.
  Response reportFailed(std::string_view step, const protocol::Report& report,
                        const common::Error& err);
  // What a report's alert sync yielded: the opened and recovered episodes, and whether good
  // news of passed checks was queued (and how).
  struct ReportAlerts {
    std::vector<store::AlertEvent> events;
    bool queued_good = false;
    common::Status queue_status{};
  };
  // Syncs the alert episodes with the check-in inside the report's stored unit, queueing each
  // event's messages with its episode, and the good news of passed checks.
  ReportAlerts syncAlerts(store::EpisodeStore& episodes, int64_t host_id, const std::string& host,
                          int64_t fresh_hours, const store::CheckIn& checkin,
                          const common::Time& now, const alert::Announcer& announce);
  // What the dashboard shows of a stored report: the repositories found, its progress, and
  // whether an operator's stop order still stands.
  void publishLive(const std::string& host, const protocol::Report& report, bool operator_request,
                   const std::optional<protocol::Progress>& progress);
  // Once the unit is stored: logs the events and wakes the senders.
  void announceAlerts(const store::CheckIn& checkin, const ReportAlerts& alerts);

  // Installer and agent downloads (download.cc).
  Response handleInstallScript(Request& request);
  Response handleAgentDownload(Request& request);
  // The update offered to an agent of `platform` (its program file's digest and path).
  std::optional<protocol::AgentUpdate> agentUpdate(std::string_view platform);

  // Constant after construction.
  const server::Config& cfg_;
  const std::string pin_;
  store::Store& store_;
  LiveWork& live_;
  metrics::ServerStats& stats_;
  alert::Dispatcher& disp_;
  alert::Outbox& outbox_;
  common::Logger& log_;

  // Serialises the reports of each host. Everything a report touches beyond its own host's rows
  // has a lock of its own, always taken after the host's: the store's connection and its
  // shared commit, the live work (progMu), the counters, the agent program digests (agentMu).
  HostLocks hostLocks_;
  // The agent program digests, guarded by their own lock (taken after a host's).
  AgentFiles agentFiles_;
};

}  // namespace ambervane::agents
