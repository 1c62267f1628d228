/*
 * Derives backup findings from the health and job data a host reports, and words them as notes. It
 * works in two stages for a repository: FillHealth runs the problem checks and stores their texts
 * on the row, then healthNotes turns the filled fields into notes, so FillHealth has to run first.
 * Host findings skip that stage: hostNotes calls the host checks directly, and HostNotes adds the
 * one about the restic version. Most checks return a pair of found and text, and missing data
 * counts as no finding.
 */
#include "server/view/health.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <tuple>

#include "server/view/format.h"
#include "server/view/json_column.h"
#include "server/view/watch.h"

namespace ambervane::view {
namespace {

using namespace std::chrono_literals;

// A repository with fewer snapshots is never reported for missing retention, however long nothing
// was removed.
constexpr int64_t kRetentionMinSnapshots = 30;
constexpr std::chrono::nanoseconds kRetentionQuiet = 24h * 30;
// A cache disk must meet both this floor and the percentage. On a 20 GiB disk 5% is 1 GiB, so the
// floor decides; on a 100 GiB disk the percentage asks for 5 GiB. The two meet at 40 GiB.
constexpr int64_t kCacheFreeFloor = int64_t{2} << 30;  // 2 GiB
constexpr int64_t kCacheFreePercent = 5;

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Dereferences row.Health without a test; healthNotes calls it only when Health is set. It gives a
// "bad" note when FillHealth stored missing paths, else an "ok" note.
Note requiredNote(const RepoRow& row) {
  const protocol::RepoHealth& h = *row.Health;
  if (!row.Missing.empty()) {
    const std::string snap = h.RequiredSnap.empty() ? "" : " (snapshot " + h.RequiredSnap + ")";
    return Note{
        .Level = "bad",
        .Icon = "✗",
        .Text = upperFirst(row.MissingWhy),
        .Title = explain(
            upperFirst("the newest backup" + snap) + " of " + row.Name + " does not contain:\n• " +
                join(row.Missing, "\n• ") +
                "\nThese are on this host's list of files that must be in every backup (Host "
                "settings).",
            "If you restore from this backup, these files will not come back.",
            {"Check the backup job's paths and --exclude rules — a new exclude or a moved folder "
             "is the usual cause.",
             "Check the file still exists on the host and the backup can read it (the backup "
             "should run as root).",
             "Nothing else is needed: the next backup is checked again by itself."})};
  }
  // Reached when Missing is empty, so after FillHealth every path in Required was found and can be
  // listed as present.
  std::vector<std::string> paths;
  for (const protocol::RequiredCheck& r : h.Required) paths.push_back(r.Path);
  return Note{.Level = "ok",
              .Icon = "✓",
              .Text = paths.size() == 1
                          ? "Required file in the newest backup"
                          : fmt::format("{} required files in the newest backup", paths.size()),
              .Title =
                  "What happened\nEvery file on this host's required list is in the newest "
                  "backup of " +
                  row.Name + ":\n• " + join(paths, "\n• ")};
}

// Expects a non-empty SkipWhy, which becomes the headline; the paths go into the longer title.
Note skippedNote(const RepoRow& row) {
  std::string what = "restic finished the last backup of " + row.Name +
                     " but could not read some files, so they are not in it.";
  if (row.Job && !row.Job->SkippedFiles.empty()) {
    const int64_t listed = static_cast<int64_t>(row.Job->SkippedFiles.size());
    what += "\n• " + join(row.Job->SkippedFiles, "\n• ");
    // The reported list can be shorter than the count: 14 skipped with 2 listed adds "…and 12
    // more". A count no larger than the list adds nothing.
    if (row.Job->Skipped > listed) what += fmt::format("\n…and {} more", row.Job->Skipped - listed);
  }
  return Note{
      .Level = "warn",
      .Icon = "!",
      .Text = upperFirst(row.SkipWhy),
      .Title = explain(
          what,
          "restic still reports the backup as done (exit code 0 or 3), so these gaps usually go "
          "unnoticed until a restore.",
          {"\"permission denied\": run the backup as root, or give the backup user read access "
           "to those files.",
           "\"no such file\": the file disappeared during the backup — usually temporary files; "
           "leave them out with --exclude.",
           "\"input/output error\": the disk may be failing — check it (smartctl, dmesg)."})};
}

// RetentionWhy serves as both the headline and the first part of the title, so its wording has to
// read well in both places.
Note retentionNote(const RepoRow& row) {
  return Note{
      .Level = "warn",
      .Icon = "!",
      .Text = upperFirst(row.RetentionWhy),
      .Title = explain(
          row.RetentionWhy + ".",
          "restic forget removes old snapshots and prune frees their space. Without them the "
          "repository grows forever: the storage fills up (or the cloud bill grows), and prune "
          "gets slower and needs more memory the longer it waits.",
          {"Add a retention step to the backup script, after the backup: `restic forget "
           "--keep-daily 7 --keep-weekly 4 --keep-monthly 12 --prune`.",
           "On a big repository run the prune part weekly instead; `--max-repack-size` limits "
           "how much it rewrites at once.",
           "Old snapshots are counted as removed as soon as one disappears — the warning clears "
           "by itself."})};
}

// Puts the row's own Location into the suggested command, so the reader can see which repository
// to run it on.
Note oneKeyNote(const RepoRow& row) {
  return Note{
      .Level = "warn",
      .Icon = "!",
      .Text = "Only one password opens this repository",
      .Title = explain(
          "Only one password (restic key) opens the repository " + row.Name + ".",
          "restic encrypts everything. Without a password nobody can read the backups — not "
          "you, not restic's authors. If that one password is lost (for example the server dies "
          "together with its password file), every backup in this repository is lost.",
          {"Add a second password: `restic -r " + row.Location + " key add`.",
           "Keep it away from this server: in a password manager, or printed in a safe.",
           "Check with `restic key list` — it should show two keys. The warning clears on the "
           "next daily check."})};
}

}  // namespace

std::optional<protocol::RepoHealth> parseRepoHealth(std::string_view json) {
  return parseColumn<protocol::RepoHealth>(json);
}

std::optional<protocol::HostHealth> parseHostHealth(std::string_view json) {
  return parseColumn<protocol::HostHealth>(json);
}

// Reads row.Health and row.Job, so both must be set before the call. The found flags are dropped
// because an empty text already means no finding, and that is what healthNotes tests. OneKey needs
// a count of exactly 1; a count of 0 raises nothing.
void FillHealth(RepoRow& row, size_t snapshots, const common::Time& now) {
  std::tie(row.Missing, row.MissingWhy) = missingRequired(row.Health);
  row.SkipWhy = skippedProblem(row.Job).second;
  row.RetentionWhy = retentionProblem(row.Health, static_cast<int64_t>(snapshots), now).second;
  row.OneKey = row.Health && row.Health->Keys == 1;
}

// Returns the missing paths together with one sentence naming them. Both are empty when there is
// no health data or every required file was found.
std::pair<std::vector<std::string>, std::string> missingRequired(
    const std::optional<protocol::RepoHealth>& health) {
  if (!health) return {};
  std::vector<std::string> missing;
  for (const protocol::RequiredCheck& r : health->Required) {
    if (!r.Found) missing.push_back(r.Path);
  }
  if (missing.empty()) return {};
  // For the path /etc/app/config.yml and snapshot-010 this gives "not in the newest backup:
  // /etc/app/config.yml (snapshot snapshot-010)".
  std::string text = "not in the newest backup: " + join(missing, ", ");
  if (!health->RequiredSnap.empty()) text += " (snapshot " + health->RequiredSnap + ")";
  return {std::move(missing), std::move(text)};
}

std::pair<bool, std::string> skippedProblem(const std::optional<protocol::JobDiag>& job) {
  // A job still running is left out, so its skipped files are not reported until it is no longer
  // marked as running.
  if (!job || !job->Found || job->Running) return {false, ""};
  // Incomplete covers a run that is known to have gaps but has no count; the text then says "some
  // files".
  if (job->Skipped == 0 && !job->Incomplete) return {false, ""};
  std::string text;
  if (job->Skipped == 0) {
    text = "the last backup could not read some files — they are not in it";
  } else if (job->Skipped == 1) {
    text = "the last backup could not read 1 file — it is not in it";
  } else {
    text =
        fmt::format("the last backup could not read {} files — they are not in it", job->Skipped);
  }
  if (!job->SkippedFiles.empty()) {
    // Shows just the first path, with "…" when the count says there are more.
    text += " (" + job->SkippedFiles.front() + (job->Skipped >= 2 ? ", …" : "") + ")";
  }
  return {true, text};
}

// Reports a repository that has many snapshots and has lost none for at least 30 days. Without
// retention data it stays silent rather than guess.
std::pair<bool, std::string> retentionProblem(const std::optional<protocol::RepoHealth>& health,
                                              int64_t snapshots, const common::Time& now) {
  if (!health || !health->Retention || snapshots < kRetentionMinSnapshots) return {false, ""};
  const protocol::Retention& r = *health->Retention;
  // Before any removal has been seen, the quiet time counts from when watching began. A repository
  // watched for less than 30 days is therefore not blamed for its earlier history.
  const common::Time& since = r.LastRemoved ? *r.LastRemoved : r.WatchingSince;
  const std::chrono::nanoseconds quiet = now.Sub(since);
  if (quiet < kRetentionQuiet) return {false, ""};
  // Whole days with the rest dropped, so 80 days and 23 hours prints as 80.
  const int64_t days = std::chrono::duration_cast<std::chrono::hours>(quiet).count() / 24;
  std::string text =
      fmt::format("no old backup was removed in {} days ({} snapshots) — the repository only grows",
                  days, snapshots);
  // Only an explicit "no" is stated as fact; any other value turns into a question.
  text += r.ForgetInJob == "no" ? "; the backup script never runs restic forget"
                                : "; is restic forget --prune scheduled?";
  return {true, text};
}

// Reports the first cache directory whose disk is short of space and stops there, so later ones
// are not mentioned.
std::pair<bool, std::string> cacheDiskProblem(const std::optional<protocol::HostHealth>& host) {
  if (!host) return {false, ""};
  for (const protocol::CacheDir& c : host->Caches) {
    // Without a known disk size the percentage means nothing, so the entry is skipped.
    if (c.TotalBytes <= 0) continue;
    // Multiplying both sides keeps the percentage test in integers. A disk with 3 GiB free of 100
    // GiB passes the floor but fails here, since 300 is less than 500.
    if (c.FreeBytes >= kCacheFreeFloor && c.FreeBytes * 100 >= c.TotalBytes * kCacheFreePercent) {
      continue;
    }
    return {true, fmt::format("the disk with the restic cache {} ({}) has only {} free — backups "
                              "and checks can fail when it fills; clean it with restic cache "
                              "--cleanup or move it (RESTIC_CACHE_DIR)",
                              c.Path, humanSize(c.Bytes), humanSize(c.FreeBytes))};
  }
  return {false, ""};
}

std::pair<bool, std::string> uncoveredProblem(const std::optional<protocol::HostHealth>& host) {
  // Uncovered counts only once RequiredChecked is set; otherwise the list is ignored even if it
  // has entries.
  if (!host || !host->RequiredChecked || host->Uncovered.empty()) return {false, ""};
  return {true, "not backed up by any repository: " + join(host->Uncovered, ", ")};
}

// Expects a row already filled by FillHealth. Missing or present required files come first, then
// skipped files, retention and the single key. A repository with no required list gets no note
// about it.
std::vector<Note> healthNotes(const RepoRow& row) {
  std::vector<Note> notes;
  if (row.Health && (!row.Missing.empty() || !row.Health->Required.empty())) {
    notes.push_back(requiredNote(row));
  }
  if (!row.SkipWhy.empty()) notes.push_back(skippedNote(row));
  if (!row.RetentionWhy.empty()) notes.push_back(retentionNote(row));
  if (row.OneKey) notes.push_back(oneKeyNote(row));
  return notes;
}

std::vector<Note> hostNotes(const std::optional<protocol::HostHealth>& host) {
  std::vector<Note> notes;
  // A true result also proves that host holds a value and Uncovered is not empty, which the
  // dereference and front() below depend on.
  if (uncoveredProblem(host).first) {
    const std::vector<std::string>& paths = host->Uncovered;
    notes.push_back(
        Note{.Level = "bad",
             .Icon = "✗",
             .Text = paths.size() == 1 ? paths.front() + " not in any backup"
                                       : fmt::format("{} paths not in any backup", paths.size()),
             .Title = explain(
                 "No repository on this host backs up:\n• " + join(paths, "\n• ") +
                     "\nNone of their newest backups includes that folder. These paths are on this "
                     "host's list of files that must be in every backup (Host settings).",
                 "These files are not in any backup — if the host is lost, they are lost.",
                 {"Add the folder to the paths of a backup job on this host.",
                  "Or, if it is not needed, remove it from the list in Host settings."})});
  }
  if (auto [found, text] = cacheDiskProblem(host); found) {
    notes.push_back(Note{
        .Level = "warn",
        .Icon = "!",
        .Text = "restic cache disk almost full",
        .Title = explain(
            upperFirst(text) + ".",
            "restic keeps its cache and temporary files on this disk. When it is full, backups, "
            "checks and prune fail.",
            {"`restic cache --cleanup` removes the caches of repositories not used for 30 days.",
             "Move the cache to a bigger disk: set RESTIC_CACHE_DIR=/bigger/disk/restic-cache "
             "for the backup job.",
             "Deleting the cache folder is safe — restic rebuilds it (the next run is just "
             "slower)."})});
  }
  return notes;
}

// Extends hostNotes, whose name differs only in its first letter, with the note from oldResticNote
// when that reports one.
std::vector<Note> HostNotes(const std::optional<protocol::HostHealth>& host) {
  std::vector<Note> notes = hostNotes(host);
  if (auto [old, note] = oldResticNote(host); old) notes.push_back(std::move(note));
  return notes;
}

// Describes the first cache directory only; the flag is false when there is none. With 9 GB cached
// and 256 MB free it reads "9.0 GB · /root/.cache/restic · 256.0 MB free on its disk".
std::pair<std::string, bool> hostCacheFact(const std::optional<protocol::HostHealth>& host) {
  if (!host || host->Caches.empty()) return {"", false};
  const protocol::CacheDir& c = host->Caches.front();
  std::string text = humanSize(c.Bytes) + " · " + c.Path;
  if (c.TotalBytes > 0) text += " · " + humanSize(c.FreeBytes) + " free on its disk";
  return {text, true};
}

// Returns the location of the first row on one of these schemes, in its original spelling, or an
// empty string. The list is narrower than the one in remoteRepo: sftp: and rest: are left out.
std::string cloudRepo(const std::vector<RepoRow>& rows) {
  static constexpr std::array<std::string_view, 6> kCloud = {
      "s3:", "b2:", "azure:", "gs:", "rclone:", "swift:"};
  for (const RepoRow& row : rows) {
    const std::string l = lower(row.Location);
    for (std::string_view scheme : kCloud) {
      if (l.starts_with(scheme)) return row.Location;
    }
  }
  return "";
}

}  // namespace ambervane::view
