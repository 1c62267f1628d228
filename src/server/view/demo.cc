/*
 * Builds a fixed fleet of invented hosts as stored-looking rows, so that the ordinary view rules
 * can turn them into pages. The recipe functions describe repository states as DemoRepo values,
 * and DemoFleet expands these into repository and check rows under a host row. One DemoFleet makes
 * the whole fleet, because it holds the reference time that ages are counted from and the counter
 * behind every ID. demoHostRows assembles the hosts, demoHostViews passes them through HostViews
 * with the same time and marks them, and isDemoHostName takes its names from those same rows.
 */
#include "server/view/demo.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "protocol/records_json.h"
#include "server/store/settings.h"
#include "server/view/repo_row.h"

namespace ambervane::view {
namespace {

using namespace std::chrono_literals;
// A binary gigabyte, the unit humanSize divides by, so 9 * kGB prints as "9.0 GB".
constexpr int64_t kGB = int64_t{1} << 30;

// AddRepo picks by snapshot number modulo 3, so neighbouring failures read differently: snapshot 3
// takes the first text, 1 the second and 2 the third.
const char* const kRestoreFailures[] = {
    "restore test failed: pack 3f2a9c1e: ciphertext verification failed",
    "restore test failed: blob 77d0e4b2 not found in index",
    "restore test failed: sample file hash differs from the snapshot's record",
};

// One made-up repository: `status(i)` is the stored verdict of snapshot i (1 = oldest);
// `checks` are (kind, status, detail) results at the newest check time.
struct DemoRepo {
  std::string name;
  std::string location;
  int snapshots = 0;
  // An empty string stands for a snapshot without a verdict; AddRepo then leaves its VerifiedAt
  // unset.
  std::function<std::string(int)> status = [](int) { return std::string("ok"); };
  std::vector<std::array<std::string, 3>> checks = {{"metadata", "ok", ""},
                                                    {"restore_test", "ok", "sample file restored"}};
  // Age of the newest snapshot; older ones follow at spacing_hours apart.
  std::chrono::hours last_backup_age = 5h;
  int spacing_hours = 24;
  std::optional<protocol::JobDiag> job;
  std::optional<protocol::RepoHealth> health;
  std::string discovered;
};

// Hosts, repositories and checks draw IDs from one counter, so no ID repeats within a fleet. A
// second DemoFleet would start again at 1, which is why FindingsHost takes the caller's fleet by
// reference.
class DemoFleet {
 public:
  explicit DemoFleet(const common::Time& now) : now_(now) {}

  // A reporting host (last report two minutes ago) with these repositories.
  HostRows Host(const std::string& name, const std::vector<DemoRepo>& repos,
                std::optional<protocol::HostHealth> health = std::nullopt) {
    // The host row comes first because AddRepo copies its ID into each repository.
    HostRows rows = HostRowsOf(name, now_.Add(-2min));
    if (health) rows.Host.HealthJSON = protocol::ToJsonText(*health);
    for (const DemoRepo& r : repos) AddRepo(rows, r);
    return rows;
  }

  // A host whose agent has been silent for six hours.
  HostRows Silent(const std::string& name) { return HostRowsOf(name, now_.Add(-6h)); }

 private:
  HostRows HostRowsOf(const std::string& name, const common::Time& last_seen) {
    HostRows rows;
    rows.Host.ID = next_id_++;
    rows.Host.Name = name;
    rows.Host.AgentVersion = "demo";
    rows.Host.LastSeen = last_seen;
    rows.Host.CreatedAt = now_.Add(-24h * 90);
    rows.Host.ExpectedReportInterval = 900;
    rows.Host.LastTLS = true;
    rows.Host.Settings = store::DefaultHostSettings();
    // Must follow the assignment of the default settings, which replaces the whole struct. The
    // value agrees with ExpectedReportInterval above.
    rows.Host.Settings.PollSec = 900;
    return rows;
  }

  // Expands one recipe into a repository row, its snapshot list as JSON, and its checks. Failed
  // snapshots get a restore_test check of their own, held back until the repository's general
  // checks have been added.
  void AddRepo(HostRows& rows, const DemoRepo& d) {
    RepoRecord repo;
    repo.ID = next_id_++;
    repo.HostID = rows.Host.ID;
    repo.Name = d.name;
    repo.Path = d.location;
    repo.DiscoveredFrom = d.discovered;
    common::Time newest = now_.Add(-std::chrono::duration_cast<std::chrono::nanoseconds>(d.last_backup_age));
    std::vector<protocol::SnapshotInfo> snaps;
    std::string check_ts = now_.Add(-1h).UTC().SQL();
    std::vector<CheckRecord> snapshot_checks;
    // Counts down so that the list is newest first. With three snapshots, a newest age of 5h and
    // 24h spacing, the ages are 5h, 29h and 53h for snapshots 3, 2 and 1.
    for (int i = d.snapshots; i >= 1; --i) {
      protocol::SnapshotInfo s;
      s.ID = fmt::format("snapshot-{:03d}", i);
      s.Time = newest.Add(-std::chrono::hours(d.spacing_hours) * (d.snapshots - i));
      s.Paths = {"/srv", "/etc"};
      s.Status = d.status(i);
      if (!s.Status.empty()) s.VerifiedAt = now_.Add(-1h);
      // Sizes cycle between 2 and 10 GB by snapshot number, so they vary but stay the same on
      // every call.
      s.SizeBytes = (i % 9 + 2) * kGB;
      repo.SizeBytes += s.SizeBytes;
      if (s.Status == "fail") {
        // Copies s.ID, so it has to run before s is moved into the list below.
        snapshot_checks.push_back(CheckRecord{
            .TS = check_ts, .Kind = "restore_test", .Status = "fail",
            .Detail = kRestoreFailures[i % std::size(kRestoreFailures)], .SnapshotID = s.ID});
      }
      snaps.push_back(std::move(s));
    }
    // The front is the newest snapshot because of the loop's order. A recipe with zero snapshots
    // leaves the last backup fields at their defaults.
    if (!snaps.empty()) {
      repo.LastBackupAt = snaps.front().Time;
      repo.LastBackupText = snaps.front().Time.UTC().SQL();
    }
    // Free space grows with the repository, so it cannot look nearly full: snapshots of 5, 4 and 3
    // GB total 12 GB and give 168 GB free.
    repo.FreeBytes = 4 * repo.SizeBytes + 120 * kGB;
    repo.SnapshotsJSON = protocol::ToJsonText(snaps);
    if (d.job) repo.JobJSON = protocol::ToJsonText(*d.job);
    if (d.health) repo.HealthJSON = protocol::ToJsonText(*d.health);
    for (const auto& [kind, status, detail] : d.checks) {
      rows.Checks.push_back(CheckRecord{.ID = next_id_++, .RepoID = repo.ID, .TS = check_ts,
                                        .Kind = kind, .Status = status, .Detail = detail});
    }
    // IDs are given here rather than in the snapshot loop, so these checks number after the
    // general ones, in the order they are stored.
    for (CheckRecord& c : snapshot_checks) {
      c.ID = next_id_++;
      c.RepoID = repo.ID;
      rows.Checks.push_back(std::move(c));
    }
    rows.Repos.push_back(std::move(repo));
  }

  common::Time now_;
  int64_t next_id_ = 1;
};

// Relies on DemoRepo's defaults: every snapshot "ok", and passing metadata and restore_test
// checks.
DemoRepo Restorable(std::string name, std::string location, int n) {
  return DemoRepo{.name = std::move(name), .location = std::move(location), .snapshots = n};
}

// Adds the full read check to the default ones instead of replacing them.
DemoRepo FullyRestorable(std::string name, std::string location, int n) {
  DemoRepo r = Restorable(std::move(name), std::move(location), n);
  r.checks.push_back({"integrity_full", "ok", "every byte read back and verified"});
  return r;
}

// The default checks are replaced, since they include a passed restore test.
DemoRepo Unverified(std::string name, std::string location, int n) {
  DemoRepo r{.name = std::move(name), .location = std::move(location), .snapshots = n};
  r.status = [](int) { return std::string(); };
  r.checks = {{"metadata", "ok", ""}};
  return r;
}

// Snapshot 1 is the oldest, so the first bad_oldest numbers fail: with n = 8 and bad_oldest = 3,
// snapshots 1 to 3 fail and 4 to 8 pass. Equal values make every snapshot fail.
DemoRepo Corrupted(std::string name, std::string location, int n, int bad_oldest) {
  DemoRepo r{.name = std::move(name), .location = std::move(location), .snapshots = n};
  r.status = [bad_oldest](int i) { return std::string(i <= bad_oldest ? "fail" : "ok"); };
  r.checks = {{"metadata", "ok", ""},
              {"restore_test", "fail", "restore test failed: pack 3f2a9c1e: ciphertext verification failed"}};
  return r;
}

// The word "locked" in the warning matters: archiveStatus reads a warning with that word as
// noaccess, not as unverified.
DemoRepo Locked(std::string name, std::string location, int n) {
  DemoRepo r = Unverified(std::move(name), std::move(location), n);
  r.checks = {{"metadata", "ok", ""},
              {"lock", "warn", "repository is locked by another process (lock from 3 days ago)"}};
  return r;
}

// A healthy daily timer: the last run 5h ago and the next in 19h are 24h apart. Callers overwrite
// the fields that should show a problem.
protocol::JobDiag TimerJob(std::string unit, const common::Time& now) {
  protocol::JobDiag j;
  j.Found = true;
  j.Kind = "systemd";
  j.Unit = unit + ".service";
  j.Timer = unit + ".timer";
  j.TimerActive = true;
  j.Schedule = "daily";
  j.LastRun = now.Add(-5h);
  j.Result = "success";
  j.NextRun = now.Add(19h);
  return j;
}

// Six repositories whose job, health and history show every finding the notes know.
HostRows FindingsHost(DemoFleet& fleet, const common::Time& now) {
  DemoRepo skipped = Restorable("home", "/backup/restic/home", 14);
  skipped.job = TimerJob("backup-home", now);
  // More than the two paths listed below, so skippedNote ends its list with "…and 12 more".
  skipped.job->Skipped = 14;
  skipped.job->SkippedFiles = {"/home/ana/.cache/mozilla/lock", "/home/ana/.local/share/keyrings/login.keyring"};

  DemoRepo required = Restorable("etc", "/backup/restic/etc", 10);
  // RequiredSnap names the newest of the ten snapshots, as AddRepo will number it. Two keys keep
  // the one-password warning away from this repository.
  required.health = protocol::RepoHealth{
      .Required = {{.Path = "/etc/fstab", .Found = true}, {.Path = "/etc/app/config.yml", .Found = false}},
      .RequiredSnap = "snapshot-010",
      .Keys = 2};

  DemoRepo one_key = Restorable("db-dumps", "/backup/restic/db", 12);
  one_key.health = protocol::RepoHealth{.Keys = 1, .PasswordFile = "/root/.restic-pw",
                                        .PasswordFileMode = "0644"};

  DemoRepo no_retention = Restorable("archive", "/backup/restic/archive", 75);
  // Both limits in retentionProblem are passed: 75 snapshots against 30, and 80 days without a
  // removal against 30.
  no_retention.health = protocol::RepoHealth{
      .Keys = 2, .Retention = protocol::Retention{.WatchingSince = now.Add(-24h * 80)}};

  DemoRepo failing = Restorable("media", "/backup/restic/media", 9);
  // The newest backup is four days old although the job ran 5h ago, which fits runs that start and
  // then fail.
  failing.last_backup_age = 24h * 4;
  failing.job = TimerJob("backup-media", now);
  failing.job->Failed = true;
  failing.job->ExitCode = 23;
  failing.job->Result = "exit-code";
  failing.job->Errors = {
      "rsync error: some files/attrs were not transferred (see previous errors) (code 23)",
      "Fatal: unable to create lock in backend: repository is already locked by PID 2231",
      "Warning: unable to open cache: open /root/.cache/restic: no such file or directory"};
  failing.discovered = "/etc/systemd/system/backup-media.service";

  DemoRepo stopped = Restorable("mail", "/backup/restic/mail", 8);
  stopped.job = TimerJob("backup-mail", now);
  // The timer is off while a run that began 40 minutes ago is still going, so both states show on
  // one repository.
  stopped.job->TimerActive = false;
  stopped.job->Running = true;
  stopped.job->LastRun = now.Add(-40min);

  // 256 MB free of 20 GB is below both cache limits in cacheDiskProblem. RequiredChecked has to be
  // true, or uncoveredProblem ignores the Uncovered paths.
  protocol::HostHealth health{
      .Caches = {{.Path = "/root/.cache/restic", .Bytes = 9 * kGB, .FreeBytes = kGB / 4,
                  .TotalBytes = 20 * kGB}},
      .Uncovered = {"/var/lib/postgresql", "/etc/nginx"},
      .RequiredChecked = true,
      .ResticVersion = "0.14.0"};
  return fleet.Host("demo-db-findings", {skipped, required, one_key, no_retention, failing, stopped},
                    health);
}

}  // namespace

std::vector<HostRows> demoHostRows(const common::Time& now) {
  DemoFleet fleet(now);
  std::vector<HostRows> out;
  out.push_back(fleet.Host("demo-db-primary",
                           {FullyRestorable("pg-base", "sftp:backup@vault.example:/restic/pg", 60),
                            Restorable("pg-wal", "sftp:backup@vault.example:/restic/wal", 40)}));
  out.push_back(fleet.Host("demo-fileserver", {Unverified("shares", "/mnt/backup/shares", 18),
                                               Locked("scans", "/mnt/backup/scans", 3)}));
  out.push_back(fleet.Host("demo-mail", {Corrupted("maildirs", "/backup/restic/mail", 8, 3),
                                         Restorable("mail-config", "/backup/restic/mail-etc", 10)}));
  out.push_back(fleet.Host(
      "demo-app-cluster",
      {Restorable("app-data", "rest:https://backup.example:8000/app", 20),
       FullyRestorable("app-config", "rest:https://backup.example:8000/app-etc", 14),
       Corrupted("uploads", "s3:s3.eu-central-1.amazonaws.com/demo-uploads", 12, 12),
       Unverified("search-index", "/backup/restic/search", 6)}));
  std::vector<DemoRepo> farm;
  // Ten volumes go through the five states twice; volume-05 and volume-10 are the corrupted ones.
  for (int k = 1; k <= 10; ++k) {
    std::string name = fmt::format("volume-{:02d}", k);
    std::string where = fmt::format("/srv/storage/restic/{}", name);
    switch (k % 5) {
      case 0: farm.push_back(Corrupted(name, where, 6, 2)); break;
      case 1: farm.push_back(Restorable(name, where, 12)); break;
      case 2: farm.push_back(Unverified(name, where, 5)); break;
      case 3: farm.push_back(FullyRestorable(name, where, 9)); break;
      default: farm.push_back(Locked(name, where, 4)); break;
    }
  }
  out.push_back(fleet.Host("demo-storage-farm", farm));
  out.push_back(fleet.Silent("demo-offsite"));
  // Hosts 1 to 8 are restorable, 9 and 10 are unverified with a three-day-old backup, 11 and 12
  // have every snapshot failed, and 13 and 14 are silent.
  for (int k = 1; k <= 14; ++k) {
    std::string name = fmt::format("demo-web-{:02d}", k);
    // Drops the five characters of "demo-", so demo-web-01 stores under /backup/restic/web-01.
    std::string where = fmt::format("/backup/restic/{}", name.substr(5));
    if (k <= 8) {
      out.push_back(fleet.Host(name, {Restorable("site", where, 24)}));
    } else if (k <= 10) {
      DemoRepo r = Unverified("site", where, 18);
      r.last_backup_age = 24h * 3;
      out.push_back(fleet.Host(name, {r}));
    } else if (k <= 12) {
      out.push_back(fleet.Host(name, {Corrupted("site", where, 12, 12)}));
    } else {
      out.push_back(fleet.Silent(name));
    }
  }
  out.push_back(FindingsHost(fleet, now));
  return out;
}

// The same time goes to the rows and to the rules, so ages come out exactly as the recipes set
// them.
std::vector<HostView> demoHostViews(const common::Time& now) {
  std::vector<HostView> views = HostViews(demoHostRows(now), now);
  for (HostView& v : views) v.Demo = true;
  return views;
}

// The list is built on the first call and kept for the life of the process. Matching is exact and
// case-sensitive.
bool isDemoHostName(std::string_view name) {
  // The names do not depend on the time the rows are made for.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const HostRows& rows : demoHostRows(common::Time::Now())) out.push_back(rows.Host.Name);
    return out;
  }();
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace ambervane::view
