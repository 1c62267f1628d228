// The agent: its repositories, its conversation with the server, its task batches and facts.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/config.h"
#include "agent/diag/diag.h"
#include "agent/report_gate.h"
#include "agent/restic/restic.h"
#include "common/cancel.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/log.h"
#include "protocol/records.h"
#include "protocol/records_json.h"

namespace ambervane::agent {

using Clock = std::chrono::steady_clock;

// The platform this agent program was built for; selects the server's update file.
#if defined(__aarch64__)
inline constexpr char kPlatform[] = "linux-arm64";
#else
inline constexpr char kPlatform[] = "linux-amd64";
#endif

// The periods and limits of the agent. A configuration file always gives these values; tests
// shorten them.
struct Options {
  std::chrono::milliseconds poll_period{15'000};         // GET /api/v1/pending
  std::chrono::milliseconds keepalive_floor{60'000};     // shortest keep-alive interval
  std::chrono::milliseconds progress_period{5'000};      // progress posts in a progress mode
  std::chrono::milliseconds results_timeout{60'000};     // each results post
  std::chrono::milliseconds snapshots_timeout{600'000};  // one repository's snapshot listing
  std::chrono::milliseconds cache_scan_timeout{120'000};
  std::chrono::milliseconds rediscover_after{3'600'000};  // discovery and job searches
  int64_t live_compare_limit = int64_t{1} << 30;  // largest live file a restore test hashes
  // The job finder; the host's own when absent.
  std::optional<diag::Diagnoser> diagnoser;
  bool lower_priority = true;
  // The self-update check, asked after every turn of the run loop: true when a new program is
  // in place and the agent must exit. Absent: maybeUpdate.
  std::function<bool(const common::Cancel&)> update_check;
  // The program file a self-update replaces; empty: the running program's own.
  std::string exe;
  // The configuration file this agent runs with: a new program's trial starts with it.
  std::string config_path;
  // dpkg's package file lists: a program listed there belongs to its package and is updated
  // with it, never replaced by the agent.
  std::string dpkg_info = "/var/lib/dpkg/info";
  // A self-update's download ends when no byte arrives for this long.
  std::chrono::milliseconds download_idle{30'000};
};

// One repository of the agent. Owned by the Agent; used by its main thread only.
struct repoState {
  RepoConfig cfg;
  restic::Client cli;
  std::optional<diag::Job> job;                  // the backup job, once found
  std::optional<Clock::time_point> jobSearched;  // when it was last looked for
};

// The restic client of a repository: its location and, in this order, the password file,
// password command, `env` entries and a discovered password as restic's environment.
repoState newRepoState(RepoConfig cfg);

// What a batch gives back: results in task order, and whether the server cancelled it.
struct BatchResult {
  std::vector<protocol::TaskResult> results;
  bool cancelled = false;
};

class Agent {
 public:
  // Builds the client, the job finder and the repositories, lowers the priority and runs one
  // discovery pass. Only `log` must outlive the Agent.
  static std::unique_ptr<Agent> New(common::Logger& log, Config cfg, Options opts = {});
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The run loop: reports on the server's cadence, polls for waiting requests. Returns the
  // token's reason once it stops, or the kAgentUpdated error after a self-update.
  common::Status Run(const common::Cancel& cancel);

  // One report cycle: discovery when due, announcement, facts, full report, up to five batches.
  // While the server has turned reports away, the cycle is owed instead, for when it takes them
  // again.
  void reportCycle(const common::Cancel& cancel);
  // Merges repositories found in the host's backup jobs (see Options::diagnoser).
  void discover();

  // Server calls. A report the server turns away as busy with a Retry-After (503 or 429) shuts
  // the report gate until then.
  common::Result<protocol::ReportResponse> push(const common::Cancel& cancel,
                                                const protocol::Report& report);
  template <class T>
  common::Status getJSON(const common::Cancel& cancel, const std::string& path, T& target) {
    auto body = get(cancel, path);
    if (!body) return std::unexpected(body.error());
    auto v = protocol::FromJsonText<T>(*body);
    if (!v) return std::unexpected(v.error().Wrap("decode " + path));
    target = std::move(*v);
    return {};
  }
  // True when the server asks to stop the batch; every failure reads as false.
  bool postProgress(const common::Cancel& cancel, const protocol::Progress& progress);
  // Starts keep-alive posts beside the caller's work; the returned function stops them and
  // waits until the poster has finished.
  std::function<void()> keepAlive(const common::Cancel& cancel);
  // A report carrying only the base fields.
  protocol::Report baseReport() const;

  // Tasks.
  BatchResult runTasks(const common::Cancel& cancel, const protocol::ReportResponse& response);
  protocol::TaskResult runTask(const common::Cancel& cancel, const protocol::Task& task);

  // Facts.
  protocol::HostFacts facts(const common::Cancel& cancel);
  std::optional<diag::Job> jobOf(repoState& repo);
  std::vector<protocol::CacheDir> scanCaches(const common::Cancel& cancel) const;

  // Self-update (update.cc). maybeUpdate acts on the server's last offer: true when a new
  // program is in place and the agent must exit for systemd to start it. replaceSelf
  // downloads the offered file beside the program (continuing a download an earlier attempt
  // was cut off in), checks its digest on disk and its trial, keeps the running program as
  // ".prev" and renames the new one over it; a failure leaves the program as it was and no
  // ".new" file behind, but for a cut-off download's.
  bool maybeUpdate(const common::Cancel& cancel, Clock::time_point now);
  common::Status replaceSelf(const common::Cancel& cancel, const std::string& path,
                             const std::string& sha256);
  // The trial of a new program, run by the program itself (-trial): one authenticated
  // exchange with the server, through the pin check, with this configuration.
  common::Status Trial(const common::Cancel& cancel);
  // Why the server's offer is not taken, if it is not; sent with full reports.
  const std::optional<protocol::UpdateNote>& updateNote() const { return updateNote_; }

  // State, for the entry point and tests.
  const Config& config() const { return cfg_; }
  const std::vector<repoState>& repos() const { return repos_; }
  int64_t reportSec() const { return reportSec_.load(); }
  // When what a busy server turned away is due again; none when nothing is owed.
  std::optional<Clock::time_point> owedAt() const { return gate_.Due(); }
  const std::optional<protocol::AgentUpdate>& offer() const { return offer_; }

 private:
  Agent(common::Logger& log, Config cfg, Options opts);
  common::Result<std::string> get(const common::Cancel& cancel, const std::string& path);
  common::Result<common::HttpResponse> send(const common::Cancel& cancel, std::string method,
                                            const std::string& path, std::string body,
                                            size_t max_body);
  protocol::RepoFacts repoFacts(const common::Cancel& cancel, repoState& repo);
  void runBatches(const common::Cancel& cancel, common::Result<protocol::ReportResponse> last);
  // Batches, the settling of a new program and the return of memory after a full report.
  void finishCycle(const common::Cancel& cancel, common::Result<protocol::ReportResponse> answer);
  // Sends what the gate owes the server once it is open: the kept full report or a new cycle.
  void sendOwed(const common::Cancel& cancel);
  // Posts a results report, waiting out the times a busy server asks for (a few at most);
  // each post has its own time limit, as results are delivered even while the agent stops.
  common::Result<protocol::ReportResponse> pushResults(const common::Cancel& cancel,
                                                       protocol::Report results);
  repoState* findRepo(const std::string& name);
  // Self-update steps (update.cc).
  common::Result<std::string> programFile() const;
  void loadUpdateState();
  void settle();
  // Sends the update note at once in a keep-alive, rather than with the next full report.
  void tellServer(const common::Cancel& cancel);
  common::Status download(const common::Cancel& cancel, const std::string& path,
                          const std::string& sha256, const std::string& part);
  common::Status downloadOnce(const common::Cancel& cancel, const std::string& path, int fd,
                              uint64_t have, uint64_t& got, bool& resumable);
  common::Status trial(const common::Cancel& cancel, const std::string& program);

  // Constant after construction.
  const Config cfg_;
  const Options opts_;
  common::Logger& log_;
  std::unique_ptr<common::HttpClient> client_;
  diag::Diagnoser diag_;

  // Main thread only.
  std::vector<repoState> repos_;
  std::optional<Clock::time_point> lastDiscover_;
  std::string lastFound_;
  std::optional<protocol::AgentUpdate> offer_;
  // Self-update, main thread only: the own program file and its digest (found once), no
  // attempt before updateAt_, and whether the not-run-by-systemd note was logged.
  std::string exe_;
  std::string exeSum_;
  Clock::time_point updateAt_{};
  bool updateSkipLogged_ = false;
  // What ".new" holds of a download cut off in an earlier attempt: the start of the program
  // with this digest, as served with this Last-Modified.
  struct partialDownload {
    std::string sha256;
    std::string validator;
  };
  std::optional<partialDownload> partial_;
  // Offered digests not tried before the time given (max: never, after a rollback).
  std::map<std::string, Clock::time_point> refused_;
  std::optional<protocol::UpdateNote> updateNote_;
  // Whether a report reached the server since the start, which settles a pending update.
  bool settled_ = false;

  // Main thread only: repositories whose check or read failed in this cycle's batches.
  std::set<std::string> damaged_;

  // Written by the main thread between keep-alives, read by the keep-alive poster.
  std::atomic<int64_t> reportSec_{0};

  // Shut by a busy server's answer on any thread; locks itself.
  ReportGate gate_;
  // Main thread only: the full report the server turned away, kept to be sent again.
  std::optional<protocol::Report> owedReport_;
};

// A restore test: streams `path` (or, when it is empty or not in the snapshot, a sample file)
// out of the snapshot through SHA-256. `path` is the file tested, also when reading it failed
// (the verdict names it); it stays empty when no file could be chosen.
struct RestoreOutcome {
  std::string path;
  int64_t bytes = 0;
  std::string sha256;  // of the bytes restic streamed out
  std::optional<common::Error> err;
};
RestoreOutcome restore(const common::Cancel& cancel, const restic::Client& client,
                       const std::string& snapshot, const std::string& path);

// A dump inspection streamed out of restic through a bounded pipe. `fact` is absent when the
// file is not in the snapshot; `err` is restic's failure unless the dump's state already
// says what went wrong.
struct DumpOutcome {
  std::optional<protocol::DumpFact> fact;
  std::optional<common::Error> err;
};
DumpOutcome inspectDump(const common::Cancel& cancel, const restic::Client& client,
                        const std::string& snapshot, const std::string& path);

// The location with the password of a URL's user information replaced by "***"
// ("rest:https://u:pw@host/" → "rest:https://u:***@host/"), and a user name alone too, for
// logs and reports.
std::string redactLocation(std::string_view location);

// Free bytes for unprivileged users where a local repository lives; 0 for remote ones.
int64_t diskFree(std::string_view location);
// The repository's password file and its permission bits as four octal digits ("" when the
// file cannot be examined); both empty without a password file.
std::pair<std::string, std::string> passwordFileMode(const repoState& repo);
// The installed restic's version text, "" on failure.
std::string resticVersion(const common::Cancel& cancel);

}  // namespace ambervane::agent
