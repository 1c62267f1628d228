#include "server/view/report.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <unordered_map>

#include "protocol/records.h"
#include "server/view/format.h"

namespace ambervane::view {
namespace {

// The length of a stored snapshot list; 0 when it is empty or does not parse.
int64_t snapshotCount(const std::string& json) {
  if (json.empty()) return 0;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec || !v.is_array()) return 0;
  return static_cast<int64_t>(v.as_array().size());
}

// A stored UTC time stamp's date in `zone`; the stored text's own date when it does not read.
std::string localDate(const std::string& ts, const ZoneOf& zone) {
  auto t = common::Time::ParseSQL(ts);
  if (!t) return ts.substr(0, 10);
  return dateText(t->In(zone(*t)));
}

// Counts one result into a repository's runs, passes and last-pass date.
void count(const store::ReportCheckRecord& c, const ZoneOf& zone, int64_t& runs, int64_t& pass,
           std::string& last_ok) {
  ++runs;
  if (c.Status != "ok") return;
  ++pass;
  last_ok = localDate(c.TS, zone);  // results come in time order: the newest pass wins
}

}  // namespace

std::string dateText(const common::Time& t) {
  auto c = t.ToCivil();
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string minuteText(const common::Time& t) {
  auto c = t.ToCivil();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

common::Time DayStart(const common::Time& t, const ZoneOf& zone) {
  const common::Time::Civil c = t.In(zone(t)).ToCivil();
  // The offset at midnight may differ from the one at `t` (a clock change that day).
  const common::Time guess = common::Time::FromCivil(c.year, c.month, c.day, 0, 0, 0, 0, zone(t));
  const int32_t offset = zone(guess);
  return common::Time::FromCivil(c.year, c.month, c.day, 0, 0, 0, 0, offset).In(offset);
}

Report BuildReport(const store::ReportRows& rows, const common::Time& from, const common::Time& now,
                   const ZoneOf& zone) {
  Report report{.From = dateText(from), .To = dateText(now), .Generated = minuteText(now)};

  // Repositories keep the store's order; hosts the order in which they first appear.
  std::vector<ReportRepo> repos;
  std::unordered_map<int64_t, size_t> index;  // repository id → index into repos
  for (const store::ReportRepoRecord& r : rows.Repos) {
    index[r.ID] = repos.size();
    repos.push_back({.ID = r.ID,
                     .Name = r.Name,
                     .Location = r.Path,
                     .LastBackup = r.LastBackupAt.empty() ? "—" : localDate(r.LastBackupAt, zone),
                     .Snapshots = snapshotCount(r.SnapshotsJSON),
                     .SizeHuman = humanSize(r.SizeBytes)});
  }
  for (const store::ReportCheckRecord& c : rows.Checks) {
    auto at = index.find(c.RepoID);
    if (at == index.end()) continue;  // a repository added after the repositories were read
    ReportRepo& r = repos[at->second];
    if (c.Kind == protocol::kCheckRestoreTest) {
      count(c, zone, r.RestoreRuns, r.RestorePass, r.LastRestoreOK);
    } else if (c.Kind == protocol::kCheckIntegrity) {
      count(c, zone, r.IntegrityRuns, r.IntegrityPass, r.LastIntegrityOK);
    } else if (c.Kind == protocol::kCheckIntegrityFull) {
      count(c, zone, r.FullRuns, r.FullPass, r.LastFullOK);
    } else if (c.Kind == protocol::kCheckDump) {
      count(c, zone, r.DumpRuns, r.DumpPass, r.LastDumpOK);
    }
  }

  for (size_t i = 0; i < repos.size(); ++i) {
    const std::string& host = rows.Repos[i].Host;
    if (report.Hosts.empty() || report.Hosts.back().Name != host) {
      report.Hosts.push_back({.Name = host});
    }
    ReportRepo& r = repos[i];
    ++report.RepoCount;
    report.RestoreRuns += r.RestoreRuns;
    report.RestorePass += r.RestorePass;
    report.IntegrityRuns += r.IntegrityRuns;
    report.IntegrityPass += r.IntegrityPass;
    report.FullRuns += r.FullRuns;
    report.FullPass += r.FullPass;
    report.DumpRuns += r.DumpRuns;
    report.DumpPass += r.DumpPass;
    report.Hosts.back().Repos.push_back(std::move(r));
  }
  report.HostCount = static_cast<int64_t>(report.Hosts.size());
  return report;
}

}  // namespace ambervane::view
