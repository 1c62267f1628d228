/*
 * Stores the watch findings as texts on a repository row and later turns them into notes with an
 * explanation and steps. FillWatch has to run first, while the snapshots and the free-space
 * history are at hand; watchNotes then needs only the row and skips each finding whose text is
 * empty. Plain HTTP is the exception, worked out from the row's location when the notes are made.
 * The host's cache line is built apart from all this.
 */
#include "server/view/watch_notes.h"

#include <fmt/format.h>

#include <charconv>

#include "server/view/format.h"
#include "server/view/watch.h"

namespace ambervane::view {
namespace {

// The read bit for others in a Unix file mode, in octal: 0644 has it, 0640 does not.
constexpr unsigned kOthersRead = 04;

// The finding when the repository's password file can be read by every user.
std::string readablePasswordFile(const std::optional<protocol::RepoHealth>& health) {
  if (!health || health->PasswordFile.empty()) return "";
  const std::string& mode = health->PasswordFileMode;
  unsigned bits = 0;
  // The mode arrives as text and is read in base 8, so "0644" and "644" give the same bits. Text
  // that is not wholly octal, such as "rw-r--r--", gives no finding.
  const auto [end, ec] = std::from_chars(mode.data(), mode.data() + mode.size(), bits, 8);
  if (mode.empty() || ec != std::errc() || end != mode.data() + mode.size()) return "";
  if ((bits & kOthersRead) == 0) return "";
  return fmt::format("the password file {} is readable by every user on the host ({})",
                     health->PasswordFile, mode);
}

// Only the first letter of the finding is raised for the note's line; the longer explanation and
// the steps all go into the title.
Note watchNote(std::string_view level, std::string_view icon, const std::string& finding,
               const std::string& what, std::string_view why, std::vector<std::string> steps) {
  return Note{.Level = std::string(level),
              .Icon = std::string(icon),
              .Text = upperFirst(finding),
              .Title = explain(what, why, steps)};
}

}  // namespace

void FillWatch(RepoRow& row, const std::vector<protocol::SnapshotInfo>& snapshots,
               std::string_view history, const common::Time& now) {
  // Every check returns "" without a finding, so the flag can be dropped, and each assignment also
  // clears what an earlier call left. Health, Job and FreeBytes must be set on the row before
  // this.
  row.MassWhy = massDeletion(row.Health, now).second;
  row.StuckWhy = stuckBackup(row.Job, snapshots, now).second;
  row.FillWhy = diskFilling(history, row.FreeBytes).second;
  row.FrozenWhy = frozenSource(snapshots).second;
  row.PwWhy = readablePasswordFile(row.Health);
}

// The order of the blocks is the order of the notes: "bad" first, then "warn", then "info".
std::vector<Note> watchNotes(const RepoRow& row) {
  std::vector<Note> notes;
  if (!row.MassWhy.empty()) {
    // The 7 days named in the steps are kMassDeletionShown in the checks; the two have to change
    // together.
    notes.push_back(watchNote(
        "bad", "✗", row.MassWhy, upperFirst(row.MassWhy) + ".",
        "A cleanup (restic forget) removes a few old snapshots at a time. Many vanishing at once "
        "is either a forget policy that keeps far less than intended, or someone with access to "
        "the storage deleting the backups — ransomware does this before it strikes.",
        {"If you ran a cleanup on purpose, nothing to do — the warning clears in 7 days.",
         "If not: check who can reach the storage, change its credentials, and look at the "
         "forget command in the backup script.",
         "Protect the backups from deletion: append-only mode (rest-server --append-only) or "
         "object lock on S3."}));
  }
  if (!row.StuckWhy.empty()) {
    // The unit name goes into three commands below, so a row without a job or unit gets a
    // placeholder for the reader to replace.
    const std::string unit = row.Job && !row.Job->Unit.empty() ? row.Job->Unit : "<backup service>";
    notes.push_back(watchNote(
        "bad", "✗", row.StuckWhy, upperFirst(row.StuckWhy) + ".",
        "While it hangs, no new backup is made, and it holds a lock on the repository — nothing "
        "fails loudly.",
        {"See what it is doing: `systemctl status " + unit + "` and `journalctl -u " + unit +
             " -n 50`.",
         "A hung sftp/NFS/SMB mount is the usual cause — check the storage is reachable.",
         "Stop it (`systemctl stop " + unit +
             "`); the next scheduled run starts clean. Ambervane clears the stale lock by "
             "itself."}));
  }
  if (!row.FillWhy.empty()) {
    notes.push_back(watchNote(
        "warn", "!", row.FillWhy,
        upperFirst(row.FillWhy) +
            ". The forecast follows the free space measured once a day over the last weeks.",
        "When the disk is full, new backups fail — and prune needs some free space to clean up, "
        "so it gets harder to recover.",
        {"Remove old snapshots: `restic forget --keep-daily 7 --keep-weekly 4 --keep-monthly 12 "
         "--prune`.",
         "Or give the repository more space / move it to a bigger disk."}));
  }
  if (!row.FrozenWhy.empty()) {
    // No full stop is added here, unlike in the other notes, because this finding already ends
    // with a question mark.
    notes.push_back(watchNote(
        "warn", "!", row.FrozenWhy, upperFirst(row.FrozenWhy),
        "Backups keep arriving, so everything looks fine — but if the data never changes, you "
        "may be backing up an old copy: a network share that went away (the empty mount point is "
        "backed up instead), or an application that stopped writing.",
        {"Check the backed-up folder on the host has fresh files.",
         "If this data really never changes, ignore this line."}));
  }
  if (!row.PwWhy.empty()) {
    // The file name comes from Health, not from the finding, and the guard covers a row whose
    // Health is not set.
    const std::string file = row.Health ? row.Health->PasswordFile : "";
    notes.push_back(watchNote(
        "warn", "!", row.PwWhy, upperFirst(row.PwWhy) + ".",
        "Anyone who can log in to this host can read the password and, with it, every backup in "
        "the repository — from anywhere the repository can be reached.",
        {"Make it readable by its owner only: `chmod 600 " + file + "`."}));
  }
  // FillWatch stores nothing for this case, so the note appears even on a row it never filled.
  if (plainHTTP(row.Location)) {
    Note n = watchNote(
        "info", "i", "",
        "The repository " + row.Location + " is reached over http://, without TLS.",
        "restic encrypts the backup data itself, so the files stay private. But the storage login "
        "(e.g. rest-server's user and password) travels in clear text, and someone on the "
        "network could change or delete what is sent.",
        {"Use https:// for the rest-server or S3 endpoint."});
    // The finding was passed as "", so the short line is set here, and the location appears only
    // in the title.
    n.Text = "Plain HTTP connection to the repository";
    notes.push_back(std::move(n));
  }
  return notes;
}

std::string hostInfo(const std::optional<protocol::HostHealth>& host,
                     const std::vector<RepoRow>& rows) {
  if (!host || host->Caches.empty()) return "";
  // Only the first cache is shown, even when the host reports several; the test above makes
  // front() valid.
  const protocol::CacheDir& c = host->Caches.front();
  std::string out = "restic cache " + humanSize(c.Bytes);
  // The total tells whether the disk was measured: with a total, 0 free bytes are still printed as
  // a full disk, and without one the free part is left out.
  if (c.TotalBytes > 0) out += " (" + humanSize(c.FreeBytes) + " free)";
  return out;
}

}  // namespace ambervane::view
