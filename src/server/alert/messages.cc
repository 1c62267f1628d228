/*
 * Holds the default texts of the alert kinds and turns one alert into a notification with a title
 * and a body. Render takes the kind's row from kindByKey, lets custom texts replace the defaults,
 * has Fill put in the host, repository and detail, and splits the result at its first line break.
 * The table is constant and the functions keep no state between calls, so they can be called in
 * any order.
 */
#include "server/alert/messages.h"

#include <array>

namespace ambervane::alert {
namespace {

// Every default template's body is the event's detail.
#define AV_TEMPLATE(title) title "\n{detail}"

// The rows are filled by position, so their values must keep the order of MessageKind's fields,
// and the array size must grow with each new row: a size too large would leave rows with an empty
// key at the end. The "metadata" row has to stay, since kindByKey falls back to it. The two
// good-news rows at the end have an empty recovery text, without even the detail line, because a
// passed check has nothing to recover from. "silent" and "disk" concern the whole host, so their
// titles use {host} and their sample repository is empty.
constexpr std::array<MessageKind, 19> kKinds{{
    {"restore_fail", "Restore test failed",
     "A file could not be restored from a snapshot — that backup may be unusable.", "fail",
     AV_TEMPLATE("Restore test FAILED on {where}"), AV_TEMPLATE("Recovered: {where}"), false,
     "pg-wal", "reading /srv/app/data.db failed: pack 3f2a91c0 not found",
     "restored /srv/app/data.db and read it in full"},
    {"restore_live", "Live file differs from its backup",
     "A sample restored intact, but the file on the host differs from it although its size and "
     "time are unchanged — it was changed with its time kept, or is damaged on the host's disk.",
     "warn", AV_TEMPLATE("Live file differs from its backup on {where}"),
     AV_TEMPLATE("Live file matches its backup again on {where}"), false, "pg-wal",
     "restored /srv/app/app.conf (2.1 KB) and read it back in full; the live file differs from "
     "the restored copy although its size and modification time are unchanged",
     "the restored sample of db-01/pg-wal matches its live file again"},
    {"integrity", "Repository check failed", "restic check found damage in the repository.",
     "fail", AV_TEMPLATE("Repository check failed on {where}"), AV_TEMPLATE("Recovered: {where}"),
     false, "pg-wal", "pack 3f2a91c0 contains 2 damaged blobs", "no errors were found"},
    {"silent", "Host went silent",
     "The agent on a host stopped reporting — the host may be down or the agent stopped.",
     "critical", AV_TEMPLATE("Host {host} is silent"), AV_TEMPLATE("Host {host} is back"), false,
     "",
     "the agent on db-01 has not reported within its expected window — the host may be offline",
     "the agent on db-01 is reporting again"},
    {"stale", "Backups stopped", "No new backup arrived for longer than usual.", "warn",
     AV_TEMPLATE("Backups stopped on {where}"), AV_TEMPLATE("Backups resumed on {where}"), false,
     "pg-wal",
     "no new backup on db-01/pg-wal for 2d (usually a new backup lands about every 1d)",
     "a new backup arrived on db-01/pg-wal"},
    {"job", "Backup job failing",
     "The job that makes the backup (systemd timer / cron) fails or doesn't start.", "warn",
     AV_TEMPLATE("Backup job failing on {where}"), AV_TEMPLATE("Backup job OK again on {where}"),
     false, "pg-wal", "restic-backup.service failed at 02:00: exit code 1",
     "the backup job restic-backup.service on db-01 ran successfully"},
    {"anomaly", "Backup much smaller than usual",
     "The newest backup is empty or much smaller than the ones before — data may be missing "
     "from it.",
     "warn", AV_TEMPLATE("Newest backup much smaller than usual on {where}"),
     AV_TEMPLATE("Backup size back to normal on {where}"), false, "pg-wal",
     "the newest backup has 120 files, usually about 48000",
     "the newest backup of db-01/pg-wal is back to its usual size"},
    {"dump", "Database dump incomplete",
     "A database dump inside the newest backup is missing or cut off.", "warn",
     AV_TEMPLATE("Database dump in the backup is incomplete on {where}"),
     AV_TEMPLATE("Database dump complete again on {where}"), false, "pg-dumps",
     "app.sql.gz ends mid-file (no end-of-dump marker)",
     "the database dumps in the newest backup of db-01/pg-dumps are complete"},
    {"mass_delete", "Many backups deleted at once",
     "Many snapshots vanished between two checks — a wrong forget policy, or someone "
     "(ransomware) wiping the backups.",
     "critical", AV_TEMPLATE("Backups deleted on {where}"),
     AV_TEMPLATE("No more backups disappearing on {where}"), false, "pg-wal",
     "23 of 60 snapshots disappeared at once (Sep 23, 03:10) — if that wasn't a planned "
     "cleanup, someone may be deleting the backups",
     "no more snapshots disappearing on db-01/pg-wal"},
    {"stuck", "Backup job hanging",
     "The backup job has been running much longer than backups usually come — often a hung "
     "network share or ssh.",
     "warn", AV_TEMPLATE("Backup hanging on {where}"),
     AV_TEMPLATE("Backup job no longer hanging on {where}"), false, "system",
     "the backup job restic-system.service has been running for 31h (backups usually come "
     "every 24h) — it may be stuck on a hung network share or ssh connection",
     "the backup job of db-01/system is no longer hanging"},
    {"disk_full", "Backup disk filling up",
     "At the current rate the disk holding a repository is full within 14 days.", "warn",
     AV_TEMPLATE("Backup disk filling up on {where}"),
     AV_TEMPLATE("Backup disk no longer filling up on {where}"), false, "system",
     "the disk with this repository fills up in about 9 days at the current rate (41.0 GB "
     "free, about 4.5 GB less every day)",
     "the disk with db-01/system is no longer filling up fast"},
    {"missing", "Required file missing from the backup",
     "A file on the host's required list is not in the newest backup, or no repository backs "
     "it up at all.",
     "fail", AV_TEMPLATE("Required file missing on {where}"),
     AV_TEMPLATE("Required files back in the backup on {where}"), false, "system",
     "not in the newest backup: /etc/shadow (snapshot 3f2a91c0)",
     "every required file is in the newest backup of db-01/system"},
    {"skipped", "Backup skipped files",
     "restic finished the backup but could not read some files (permissions, I/O errors) — "
     "they are not in it.",
     "warn", AV_TEMPLATE("Backup skipped files on {where}"),
     AV_TEMPLATE("Backup reads every file again on {where}"), false, "system",
     "the last backup could not read 3 files — they are not in it (/srv/app/secret.key — "
     "permission denied, …)",
     "the last backup of db-01/system read every file"},
    {"retention", "Old backups never removed",
     "No old snapshot was removed for 30 days — restic forget isn't running, the repository "
     "only grows.",
     "warn", AV_TEMPLATE("Old backups are never removed on {where}"),
     AV_TEMPLATE("Old backups are removed again on {where}"), false, "pg-wal",
     "no old backup was removed in 45 days (212 snapshots) — the repository only grows; the "
     "backup script never runs restic forget",
     "old backups of db-01/pg-wal are being removed again"},
    {"disk", "restic cache filling the disk",
     "The disk holding restic's cache is nearly full — backups and checks can fail.", "warn",
     AV_TEMPLATE("Disk almost full on {host}"), AV_TEMPLATE("Disk has room again on {host}"),
     false, "",
     "the disk with the restic cache /root/.cache/restic (41 GB) has only 1.2 GB free",
     "the disk with the restic cache on db-01 has room again"},
    {"metadata", "Can't read repository",
     "The agent could not open or list the repository (password, permissions, storage "
     "unreachable).",
     "warn", AV_TEMPLATE("Can't read repository on {where}"), AV_TEMPLATE("Recovered: {where}"),
     false, "pg-wal", "wrong password or no key found",
     "the repository opens and lists 60 snapshots"},
    {"lock", "Repository locked", "A stale restic lock is blocking the repository.", "warn",
     AV_TEMPLATE("Repository locked on {where}"), AV_TEMPLATE("Recovered: {where}"), false,
     "pg-wal", "locked by PID 4121 on db-01 since 2d", "the lock is gone"},
    {"restore_ok", "Restore test passed",
     "A file was restored from a snapshot and read back in full — the backup works. Sent after "
     "every passing test, unless another snapshot of the repository still fails its test.",
     "ok", AV_TEMPLATE("Restore test passed on {where}"), "", true, "pg-wal",
     "restored /etc/fstab (1.2 KB) from snapshot 3f2a91c0 and read it in full", ""},
    {"integrity_ok", "Repository check passed",
     "restic check found no damage in the repository. Sent after every passing check.", "ok",
     AV_TEMPLATE("Repository check passed on {where}"), "", true, "pg-wal",
     "no errors were found", ""},
}};

#undef AV_TEMPLATE

}  // namespace

// The span points into the constant table, so it stays valid for the whole run and keeps the rows
// in table order.
std::span<const MessageKind> MessageKinds() { return kKinds; }

// An unlisted key gets the "metadata" row instead of an error, so a caller always has texts to
// show. The reference points into the constant table and never dangles.
const MessageKind& kindByKey(std::string_view key) {
  const MessageKind* metadata = nullptr;
  for (const auto& k : kKinds) {
    if (k.Key == key) return k;
    // Remembered in passing, so the fallback needs no second search; the loop still goes on,
    // because rows after this one may match.
    if (k.Key == "metadata") metadata = &k;
  }
  return *metadata;
}

// Works in a single pass over the template and never looks at inserted values again, so a detail
// that happens to contain "{host}" is printed as it is. With host db-01 and repository pg-wal,
// "Backups stopped on {where}" becomes "Backups stopped on db-01/pg-wal".
std::string Fill(std::string_view tmpl, std::string_view host, std::string_view repo,
                 std::string_view detail) {
  // Without a repository the slash goes too, so a host-wide alert reads "db-01" and not "db-01/".
  const std::string where =
      repo.empty() ? std::string(host) : std::string(host) + "/" + std::string(repo);
  // The table holds views only, so `where` must be a named string that outlives the loop. Each
  // name ends in its own brace and none is the start of another, so their order does not matter.
  const std::pair<std::string_view, std::string_view> kPlaceholders[] = {
      {"{host}", host}, {"{repo}", repo}, {"{where}", where}, {"{detail}", detail}};
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    bool replaced = false;
    if (tmpl[i] == '{') {
      for (const auto& [name, value] : kPlaceholders) {
        if (tmpl.substr(i).starts_with(name)) {
          out += value;
          i += name.size();
          replaced = true;
          break;
        }
      }
    }
    // Reached for ordinary text and for a brace that starts no known name; "{foo}" comes out
    // unchanged, one character at a time, so a mistyped placeholder stays visible in the message.
    if (!replaced) out += tmpl[i++];
  }
  return out;
}

// The severity is the caller's and not the row's default. Only the title, body and severity are
// set here; the notification's ID and attachment are left for the caller.
Notification Render(const std::map<std::string, store::MessageText>& custom,
                    std::string_view host, std::string_view repo, std::string_view kind,
                    std::string_view severity, std::string_view detail, bool recovered) {
  const MessageKind& row = kindByKey(kind);
  std::string problem(row.Problem);
  std::string fixed(row.Fixed);
  // The custom text is looked up under the caller's kind, not the key of the row found, so an
  // unlisted kind takes the defaults of "metadata" but not its custom text. An entry counts only
  // when its Custom flag is set.
  if (auto it = custom.find(std::string(kind)); it != custom.end() && it->second.Custom) {
    // Each text is replaced on its own, and a blank one keeps the default: an operator who writes
    // only a problem text still gets the standard recovery message.
    if (!trimSpace(it->second.Problem).empty()) problem = it->second.Problem;
    if (!trimSpace(it->second.Fixed).empty()) fixed = it->second.Fixed;
  }
  // Filling comes before the split, so line breaks inside a value count too: a custom text of just
  // "{detail}" with a two-line detail gives its first line as title and the second as body.
  std::string text = Fill(recovered ? fixed : problem, host, repo, detail);
  // CR LF → LF, then cut at the first line feed.
  std::string lf;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only the CR of a CR LF pair is dropped; a lone CR stays in the text and does not end the
    // title.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  // Trimmed before the search for the line feed, or a template that starts with a blank line would
  // give an empty title. `all` is a view into `lf`, which must stay unchanged from here on.
  std::string_view all = trimSpace(lf);
  size_t nl = all.find('\n');
  Notification n;
  // With no line feed `nl` is npos, so the whole text becomes the title and the body stays empty.
  // That happens to a default text with an empty detail: in "Recovered: db-01/pg-wal" plus a line
  // feed, the trim has already removed the break.
  n.Title = std::string(trimSpace(all.substr(0, nl)));
  if (nl != std::string_view::npos) n.Body = std::string(trimSpace(all.substr(nl + 1)));
  n.Severity = std::string(severity);
  return n;
}

}  // namespace ambervane::alert
