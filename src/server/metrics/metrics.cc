/*
 * Turns stored rows and in-process counters into metric families ready to be written out. Three
 * independent builders do this: one for hosts and their repositories, one for the server's own
 * activity, one for the notification outbox. Server activity is gathered in ServerStats, whose
 * counters share one mutex; a reader takes a copy through Read, and ServerFamilies formats a
 * ServerCounts without touching the lock. Status words become one sample per possible word, with 1
 * on the current one. Where a fact is not known, the sample is usually left out, so that a missing
 * value is not mistaken for zero.
 */
#include "server/metrics/metrics.h"

#include <array>
#include <optional>

#include "protocol/records.h"
#include "server/view/cadence.h"
#include "server/view/health.h"
#include "server/view/host_view.h"
#include "server/view/repo_rows.h"

namespace ambervane::metrics {
namespace {

// A host gets one sample per word listed here. A status word missing from the list would leave
// that host with zeros only.
constexpr std::array<std::string_view, 7> kHostStatuses = {
    view::kProven, view::kUnproven, view::kWarn,    view::kFail,
    view::kIdle,   view::kPaused,   view::kChecking};
// Shorter than the host list: a repository row with any other status word gets four zeros.
constexpr std::array<std::string_view, 4> kRepoStatuses = {view::kProven, view::kUnproven,
                                                           view::kWarn, view::kFail};

// The repository families, in the order they are written.
struct RepoFamilies {
  // One set is filled across the whole fleet, so samples of all hosts gather in the same family. A
  // family added here must also be added to the list FleetFamilies returns, or its samples are
  // dropped.
  Family status{"ambervane_repository_status",
                "1 for the repository's current status word (proven, unproven = no restore "
                "test passed yet, warn, fail), else 0.",
                MetricType::kGauge};
  Family last_backup{"ambervane_repository_last_backup_timestamp_seconds",
                     "Time of the repository's last backup.", MetricType::kGauge};
  Family snapshots{"ambervane_repository_snapshots", "Snapshots in the repository.",
                   MetricType::kGauge};
  Family size{"ambervane_repository_size_bytes", "Size of the repository.", MetricType::kGauge};
  Family free{"ambervane_repository_free_bytes",
              "Free space on the repository's disk (left out when unknown).", MetricType::kGauge};
  Family restore{"ambervane_repository_last_restore_test_ok_timestamp_seconds",
                 "Time of the newest passing restore test.", MetricType::kGauge};
  Family integrity{"ambervane_repository_last_integrity_ok_timestamp_seconds",
                   "Time of the newest passing integrity check (structure or partial read).",
                   MetricType::kGauge};
  Family full_read{"ambervane_repository_last_full_read_ok_timestamp_seconds",
                   "Time of the newest passing check that read every byte.", MetricType::kGauge};
  Family dumps{"ambervane_repository_dump_checks_passing",
               "1 when every dump in the newest backup passed its checks (left out without dumps).",
               MetricType::kGauge};
  // The polarity is the reverse of the dump family above: here 1 is the bad state, there 1 is the
  // good one.
  Family job{"ambervane_repository_job_failing",
             "1 when the backup job is failing or not being started.", MetricType::kGauge};
  Family window{"ambervane_repository_freshness_window_seconds",
                "How long the repository may go without a new backup; 0 = not checked.",
                MetricType::kGauge};
  Family restore_estimate{
      "ambervane_repository_restore_estimate_seconds",
      "Estimated time of a full restore of the newest backup, from the restore tests' "
      "throughput (left out without enough measurements).",
      MetricType::kGauge};
};

// Text that does not parse gives 0, which as a timestamp reads as the start of 1970.
double Seconds(const std::string& sql_ts) {
  auto t = common::Time::ParseSQL(sql_ts);
  return t ? static_cast<double>(t->UnixSeconds()) : 0;
}

// Newest passing result of one of `kinds` for the repository; checks are newest first.
std::optional<double> NewestOk(const std::vector<store::CheckRecord>& checks, int64_t repo_id,
                               std::initializer_list<std::string_view> kinds) {
  // The first match is returned, so the result depends on the newest-first order. Failed checks
  // are passed over rather than ending the search: with a failure at 300 and passes at 200 and
  // 100, the answer is 200.
  for (const store::CheckRecord& c : checks) {
    if (c.RepoID != repo_id || c.Status != protocol::kStatusOk) continue;
    for (std::string_view k : kinds) {
      if (c.Kind == k) return Seconds(c.TS);
    }
  }
  // No passing check at all; AddRepo then writes no sample for that family.
  return std::nullopt;
}

// Needs both forms of the same repository: `repo` supplies the stored ID and last backup time,
// `row` the values derived for display. The ID is what ties the host's checks to this repository.
void AddRepo(RepoFamilies& f, const store::HostRows& rows, const store::RepoRecord& repo,
             const view::RepoRow& row) {
  const Labels labels = {{"host", rows.Host.Name}, {"repo", row.Name}};
  for (std::string_view word : kRepoStatuses) {
    // Copied because the plain host and repo labels are used again for each family below.
    Labels l = labels;
    l.emplace_back("status", std::string(word));
    f.status.Add(std::move(l), row.Status == word ? 1 : 0);
  }
  // A repository without a backup gets no sample; a 0 would look like a backup made in 1970.
  if (repo.LastBackupAt) {
    f.last_backup.Add(labels, static_cast<double>(repo.LastBackupAt->UnixSeconds()));
  }
  f.snapshots.Add(labels, static_cast<double>(row.snapshots.size()));
  f.size.Add(labels, static_cast<double>(row.SizeBytes));
  // Zero or less counts as unknown here.
  if (row.FreeBytes > 0) f.free.Add(labels, static_cast<double>(row.FreeBytes));
  if (auto t = NewestOk(rows.Checks, repo.ID, {protocol::kCheckRestoreTest})) {
    f.restore.Add(labels, *t);
  }
  // Any of the three kinds counts, so a passing full read also moves this time forward. With a
  // subset check passed at 200 and a full one at 100, this family shows 200 and the full-read
  // family 100.
  if (auto t = NewestOk(rows.Checks, repo.ID,
                        {protocol::kCheckIntegrity, protocol::kCheckIntegritySubset,
                         protocol::kCheckIntegrityFull})) {
    f.integrity.Add(labels, *t);
  }
  if (auto t = NewestOk(rows.Checks, repo.ID, {protocol::kCheckIntegrityFull})) {
    f.full_read.Add(labels, *t);
  }
  // Without this test a repository that has no dumps would be reported as having passing ones.
  if (!row.Dumps.empty()) f.dumps.Add(labels, row.DumpBad ? 0 : 1);
  f.job.Add(labels, row.JobBad ? 1 : 0);
  // The window is worked out in hours and exported in seconds: 26 hours become 93600.
  f.window.Add(labels,
               static_cast<double>(
                   view::freshWindowHours(rows.Host.Settings.FreshHours, row.snapshots) * 3600));
  if (row.RestoreEstimate && row.RestoreEstimate->Seconds > 0) {
    f.restore_estimate.Add(labels, static_cast<double>(row.RestoreEstimate->Seconds));
  }
}

}  // namespace

// Adds the value to exactly one bucket, the first whose upper bound it does not exceed, so a value
// equal to a bound belongs to that bound's bucket. With bounds 0.1 and 0.5, a value of 0.3 would
// go to slot 1. Does no locking itself; ServerStats calls it with its mutex held.
void Histogram::Observe(double seconds) {
  size_t i = 0;
  while (i < kLatencyBounds.size() && seconds > kLatencyBounds[i]) ++i;
  // Past the last bound, i equals the number of bounds, so `counts` must have one slot more than
  // kLatencyBounds.
  ++counts[i];
  sum += seconds;
}

void ServerStats::CountResult(std::string_view kind, std::string_view status) {
  std::lock_guard lock(mu_);
  // The first result of a pair creates its entry, so pairs that never occurred are absent from the
  // output. The views are copied into strings because the key outlives the call.
  ++counts_.results[{std::string(kind), std::string(status)}];
}

void ServerStats::CountDelivery(std::string_view channel, bool delivered) {
  std::lock_guard lock(mu_);
  // Successes and failures of a channel are separate entries, told apart by the flag in the key.
  ++counts_.deliveries[{std::string(channel), delivered}];
}

void ServerStats::CountScan() {
  std::lock_guard lock(mu_);
  ++counts_.deadman_scans;
}

void ServerStats::ObserveReport(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  // Converted to fractional seconds, the unit of the histogram: 250,000,000 ns are observed as
  // 0.25.
  counts_.report.Observe(std::chrono::duration<double>(d).count());
}

void ServerStats::ObservePoll(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  counts_.poll.Observe(std::chrono::duration<double>(d).count());
}

// The copy is complete before the lock is released, so its counters all belong to one moment and
// later counting cannot change it.
ServerCounts ServerStats::Read() const {
  std::lock_guard lock(mu_);
  return counts_;
}

// Walks the fleet once and returns the families in a fixed order; an empty fleet gives the same
// families without samples.
std::vector<Family> FleetFamilies(const std::vector<store::HostRows>& fleet,
                                  const common::Time& now) {
  Family status{"ambervane_host_status",
                "1 for the host's current status word (proven, unproven, warn, fail, idle, "
                "paused, checking), else 0.",
                MetricType::kGauge};
  Family age{"ambervane_host_last_report_age_seconds",
             "Seconds since the host's last report (since enrolment before the first one).",
             MetricType::kGauge};
  Family agent{"ambervane_host_agent_info", "The version of the host's agent; always 1.",
               MetricType::kGauge};
  RepoFamilies repos;
  for (const store::HostRows& rows : fleet) {
    // The repository rows are derived once and serve both the host's status and the
    // repository families; a silent host's last known state still counts for the latter.
    // Only the status is needed of the host's view, not its archives and their snapshot rows.
    const std::vector<view::RepoRow> rows_of_repos = view::repoRows(rows, now);
    const std::string host_status =
        view::hostStatus(rows.Host, rows_of_repos, view::HostNotesOf(rows.Host), now).Status;
    for (std::string_view word : kHostStatuses) {
      status.Add({{"host", rows.Host.Name}, {"status", std::string(word)}},
                 host_status == word ? 1 : 0);
    }
    age.Add({{"host", rows.Host.Name}}, static_cast<double>(view::hostAge(rows.Host, now)));
    if (rows.Host.AgentVersion) {
      // The information is in the version label, hence the constant 1. A host whose agent version
      // is not known gets no sample.
      agent.Add({{"host", rows.Host.Name}, {"version", *rows.Host.AgentVersion}}, 1);
    }
    for (const view::RepoRow& row : rows_of_repos) {
      // Pairs each derived row with its stored record by name, since AddRepo needs both. A row
      // without a record of that name adds nothing.
      for (const store::RepoRecord& repo : rows.Repos) {
        if (repo.Name == row.Name) AddRepo(repos, rows, repo, row);
      }
    }
  }
  return {std::move(status),
          std::move(age),
          std::move(agent),
          std::move(repos.status),
          std::move(repos.last_backup),
          std::move(repos.snapshots),
          std::move(repos.size),
          std::move(repos.free),
          std::move(repos.restore),
          std::move(repos.integrity),
          std::move(repos.full_read),
          std::move(repos.dumps),
          std::move(repos.job),
          std::move(repos.window),
          std::move(repos.restore_estimate)};
}

// Formats one set of counts. Families with labels have samples only for keys counted so far, while
// the plain counters are written even at zero.
std::vector<Family> ServerFamilies(const ServerCounts& counts, int64_t db_bytes) {
  Family results{"ambervane_check_results_total",
                 "Check results received since the server started, by kind and status.",
                 MetricType::kCounter};
  for (const auto& [key, n] : counts.results) {
    results.Add({{"kind", key.first}, {"status", key.second}}, static_cast<double>(n));
  }
  Family deliveries{"ambervane_alert_deliveries_total",
                    "Messages handed to each notification channel since the server started "
                    "(test messages included), by outcome.",
                    MetricType::kCounter};
  for (const auto& [key, n] : counts.deliveries) {
    deliveries.Add({{"channel", key.first}, {"outcome", key.second ? "sent" : "failed"}},
                   static_cast<double>(n));
  }
  Family scans{"ambervane_deadman_scans_total",
               "Scans of the dead-man's switch since the server started.", MetricType::kCounter};
  scans.Add({}, static_cast<double>(counts.deadman_scans));
  Family connections{"ambervane_agent_connections",
                     "Open connections on which an agent has been answered.", MetricType::kGauge};
  connections.Add({}, static_cast<double>(counts.agent_connections));
  Family refused{"ambervane_reports_refused_total",
                 "Agent reports answered 503 with Retry-After since the server started, because "
                 "too many were waiting to be handled.",
                 MetricType::kCounter};
  refused.Add({}, static_cast<double>(counts.reports_refused));
  Family report{"ambervane_report_duration_seconds",
                "Time the server took to answer agent reports.", MetricType::kHistogram};
  // The bounds must be the ones Observe sorted by, as slot i of the counts has meaning only
  // against bound i.
  AddHistogram(report, {}, kLatencyBounds, counts.report.counts, counts.report.sum);
  Family poll{"ambervane_poll_duration_seconds",
              "Time the server took to answer agent polls for pending work.",
              MetricType::kHistogram};
  AddHistogram(poll, {}, kLatencyBounds, counts.poll.counts, counts.poll.sum);
  Family db{"ambervane_database_size_bytes",
            "Size of the SQLite database file with its write-ahead log.", MetricType::kGauge};
  // A negative size leaves the family empty; zero is still written.
  if (db_bytes >= 0) db.Add({}, static_cast<double>(db_bytes));
  return {std::move(results), std::move(deliveries), std::move(scans), std::move(connections),
          std::move(refused), std::move(report),     std::move(poll),  std::move(db)};
}

std::vector<Family> OutboxFamilies(const std::vector<store::ChannelBacklog>& backlog,
                                   const common::Time& now) {
  Family messages{"ambervane_outbox_messages",
                  "Messages in the outbox by channel and state: queued (waiting, tried or not), "
                  "retrying (waiting after a failed attempt), undelivered (given up).",
                  MetricType::kGauge};
  Family failing{"ambervane_channel_failing",
                 "1 while the channel holds messages it could not deliver, else 0.",
                 MetricType::kGauge};
  Family oldest{"ambervane_channel_oldest_failed_age_seconds",
                "Age of the channel's oldest message that it could not deliver.",
                MetricType::kGauge};
  for (const store::ChannelBacklog& b : backlog) {
    // The states overlap: a message waiting after a failed attempt is in both queued and retrying.
    // Five waiting messages, two of them tried before, give 5 and 2, so adding the states counts
    // some twice.
    messages.Add({{"channel", b.Channel}, {"state", "queued"}}, static_cast<double>(b.Queued));
    messages.Add({{"channel", b.Channel}, {"state", "retrying"}}, static_cast<double>(b.Retrying));
    messages.Add({{"channel", b.Channel}, {"state", "undelivered"}},
                 static_cast<double>(b.Undelivered));
    failing.Add({{"channel", b.Channel}}, b.Failing() ? 1 : 0);
    // The oldest failure is read only for a failing channel; others get no age sample.
    if (b.Failing()) {
      // Held at zero when the failure's time lies after `now`: with `now` at 100 and the failure
      // at 103, the age is 0 and not -3.
      oldest.Add({{"channel", b.Channel}},
                 std::max(0.0, std::chrono::duration<double>(now.Sub(b.OldestFailed)).count()));
    }
  }
  return {std::move(messages), std::move(failing), std::move(oldest)};
}

}  // namespace ambervane::metrics
