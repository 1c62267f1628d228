#include "server/store/store.h"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <iterator>
#include <stdexcept>
#include <string_view>

namespace ambervane::store {
namespace {

constexpr std::chrono::milliseconds kBusyTimeout{5000};
// Read-only connections beside the writer. Reads take tens of microseconds and the machine has
// few cores; more would only hold more page caches.
constexpr size_t kReaders = 4;

// Every statement is conditional, so running it on an existing database changes nothing.
// Columns that later releases added live in kMigrations as well as here, so a new database is
// complete at once and an old one is completed by the migrations.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS host (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  last_seen TIMESTAMP,
  agent_version TEXT,
  expected_report_interval INTEGER NOT NULL DEFAULT 900,
  pending_restore_test INTEGER NOT NULL DEFAULT 0,
  cfg_poll_sec INTEGER NOT NULL DEFAULT 900,
  cfg_deep_sec INTEGER NOT NULL DEFAULT 86400,
  cfg_integrity INTEGER NOT NULL DEFAULT 1,
  cfg_readdata INTEGER NOT NULL DEFAULT 0,
  cfg_readdata_subset INTEGER NOT NULL DEFAULT 0,
  cfg_restore INTEGER NOT NULL DEFAULT 1,
  cfg_restore_path TEXT NOT NULL DEFAULT '',
  cfg_auto_update INTEGER NOT NULL DEFAULT 1,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  clock_skew INTEGER,
  update_json TEXT
);

CREATE TABLE IF NOT EXISTS agent_token (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  host_id INTEGER NOT NULL REFERENCES host(id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  revoked_at TIMESTAMP
);

CREATE TABLE IF NOT EXISTS repository (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  host_id INTEGER NOT NULL REFERENCES host(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  type TEXT NOT NULL DEFAULT 'restic',
  path TEXT,
  last_backup_at TIMESTAMP,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  snapshots_json TEXT,  -- where earlier releases kept the list; always NULL now
  job_json TEXT,
  dumps_json TEXT,
  discovered_from TEXT,
  UNIQUE (host_id, name)
);

-- Each repository's snapshot list, as JSON: tens of kilobytes for a long history. It has a table
-- of its own so that reading or rewriting a repository's other columns (every report, every
-- overview) never walks the list's overflow pages. (Files of earlier releases kept it in
-- repository.snapshots_json; opening one moves it here.)
CREATE TABLE IF NOT EXISTS repository_snapshots (
  repo_id INTEGER PRIMARY KEY REFERENCES repository(id) ON DELETE CASCADE,
  snapshots_json TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS check_result (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  repo_id INTEGER NOT NULL REFERENCES repository(id) ON DELETE CASCADE,
  ts TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  detail TEXT,
  repo_size INTEGER,
  snapshot_count INTEGER,
  duration_ms INTEGER,
  subset_done INTEGER,
  subset_total INTEGER,
  snapshot_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_check_repo_ts ON check_result(repo_id, ts DESC);

CREATE TABLE IF NOT EXISTS alert (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  host_id INTEGER REFERENCES host(id) ON DELETE CASCADE,
  repo_id INTEGER REFERENCES repository(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  severity TEXT NOT NULL,
  detail TEXT,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  acknowledged_at TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_alert_open ON alert(acknowledged_at, created_at DESC);
-- Every report looks up the open episode of each kind of each repository it touches, and of
-- the host; without these each lookup would read every open alert of the fleet. They also
-- serve the cascading deletes of a repository's and a host's alerts.
CREATE INDEX IF NOT EXISTS idx_alert_repo_kind ON alert(repo_id, kind, acknowledged_at);
CREATE INDEX IF NOT EXISTS idx_alert_host_kind ON alert(host_id, repo_id, kind, acknowledged_at);

CREATE TABLE IF NOT EXISTS setting (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

-- Messages waiting for their channel (alerts, digests, reports), one row per message and
-- channel. message_id is the id receivers see (the mail's Message-ID, the webhook's "id"), the
-- same for every channel of one message. A delivered row is deleted; state 'undelivered' keeps
-- the ones the channel refused or that failed past the retry limit, for the operator to send
-- again or discard.
CREATE TABLE IF NOT EXISTS outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  message_id TEXT NOT NULL,
  channel TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  severity TEXT NOT NULL,
  attach_name TEXT NOT NULL DEFAULT '',
  attach_type TEXT NOT NULL DEFAULT '',
  attach_data BLOB,
  created_at TIMESTAMP NOT NULL,
  next_try_at TIMESTAMP NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT 'queued',
  UNIQUE (message_id, channel)
);
CREATE INDEX IF NOT EXISTS idx_outbox_due ON outbox(channel, state, next_try_at);
)sql";

// Run in order on every open, so each must be harmless the second time. On a database that
// already has a column the statement fails with "duplicate column name" and is ignored; on a
// file from an older release it adds the column, filling existing rows with the default.
// Append only; never reorder or edit.
constexpr const char* kMigrations[] = {
    "ALTER TABLE host ADD COLUMN cfg_poll_sec INTEGER NOT NULL DEFAULT 900",
    "ALTER TABLE host ADD COLUMN cfg_deep_sec INTEGER NOT NULL DEFAULT 86400",
    "ALTER TABLE host ADD COLUMN cfg_recheck_days INTEGER NOT NULL DEFAULT 7",
    "ALTER TABLE host ADD COLUMN cfg_coverage INTEGER NOT NULL DEFAULT 2",
    "ALTER TABLE host ADD COLUMN cfg_start_time TEXT NOT NULL DEFAULT '02:00'",
    "ALTER TABLE host ADD COLUMN cfg_integrity INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE host ADD COLUMN cfg_readdata INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE host ADD COLUMN cfg_restore INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE host ADD COLUMN cfg_fresh_hours INTEGER NOT NULL DEFAULT -1",
    "ALTER TABLE repository ADD COLUMN size_bytes INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE repository ADD COLUMN free_bytes INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE repository ADD COLUMN snapshots_json TEXT",
    "ALTER TABLE host ADD COLUMN pending_verify_json TEXT",
    "ALTER TABLE host ADD COLUMN cfg_pw_confirmed INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE host ADD COLUMN cfg_del_protected INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE host ADD COLUMN cfg_readdata_subset INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE check_result ADD COLUMN subset_done INTEGER",
    "ALTER TABLE check_result ADD COLUMN subset_total INTEGER",
    "ALTER TABLE repository ADD COLUMN job_json TEXT",
    "ALTER TABLE repository ADD COLUMN dumps_json TEXT",
    "ALTER TABLE repository ADD COLUMN discovered_from TEXT",
    "ALTER TABLE check_result ADD COLUMN snapshot_id TEXT",
    "ALTER TABLE host ADD COLUMN cfg_required TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE host ADD COLUMN health_json TEXT",
    "ALTER TABLE repository ADD COLUMN health_json TEXT",
    "ALTER TABLE repository ADD COLUMN free_hist TEXT",
    "ALTER TABLE host ADD COLUMN last_tls INTEGER",
    "ALTER TABLE host ADD COLUMN cfg_restore_path TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE host ADD COLUMN brain_json TEXT",
    "ALTER TABLE repository ADD COLUMN brain_json TEXT",
    "ALTER TABLE host ADD COLUMN cfg_auto_update INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE check_result ADD COLUMN bytes INTEGER",
    "ALTER TABLE check_result ADD COLUMN live TEXT",
    // The revision of a repository's snapshot list, for the server's cache of decoded lists.
    // The database counts it, so that no writer (another release, a manual edit) can change a
    // list and leave the revision behind. Ids are never reused (AUTOINCREMENT), so (id,
    // revision) names one list for good.
    "ALTER TABLE repository ADD COLUMN snapshots_rev INTEGER NOT NULL DEFAULT 0",
    R"sql(CREATE TRIGGER IF NOT EXISTS repository_snapshots_rev
          AFTER UPDATE OF snapshots_json ON repository
          WHEN NEW.snapshots_json IS NOT OLD.snapshots_json
          BEGIN
            UPDATE repository SET snapshots_rev = OLD.snapshots_rev + 1 WHERE id = NEW.id;
          END)sql",
    // The lists moved to repository_snapshots. Its triggers move the same revision, on every
    // change of a list: added, rewritten with other text, or removed.
    R"sql(CREATE TRIGGER IF NOT EXISTS repository_snapshots_added
          AFTER INSERT ON repository_snapshots
          BEGIN
            UPDATE repository SET snapshots_rev = snapshots_rev + 1 WHERE id = NEW.repo_id;
          END)sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS repository_snapshots_changed
          AFTER UPDATE ON repository_snapshots
          WHEN NEW.snapshots_json IS NOT OLD.snapshots_json OR NEW.repo_id IS NOT OLD.repo_id
          BEGIN
            UPDATE repository SET snapshots_rev = snapshots_rev + 1
              WHERE id IN (NEW.repo_id, OLD.repo_id);
          END)sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS repository_snapshots_removed
          AFTER DELETE ON repository_snapshots
          BEGIN
            UPDATE repository SET snapshots_rev = snapshots_rev + 1 WHERE id = OLD.repo_id;
          END)sql",
    // Moves the lists a file of an earlier release holds in the repository row. Run on every
    // open, it finds nothing to move once done; a list written there since (by an earlier
    // release) replaces the one moved before. Each statement is one transaction: cut off
    // between the two, the next open moves the same lists again.
    R"sql(INSERT INTO repository_snapshots (repo_id, snapshots_json)
          SELECT id, snapshots_json FROM repository WHERE snapshots_json IS NOT NULL
          ON CONFLICT (repo_id) DO UPDATE SET snapshots_json = excluded.snapshots_json)sql",
    "UPDATE repository SET snapshots_json = NULL WHERE snapshots_json IS NOT NULL",
    // The agent's clock minus the server's at the last report, in seconds.
    "ALTER TABLE host ADD COLUMN clock_skew INTEGER",
    // Why the host's agent does not run the program the server offers (refused, rolled back).
    "ALTER TABLE host ADD COLUMN update_json TEXT",
    // Each repository's days (see history.h): outcome ranks 0 none, 1 ok, 2 warn, 3 fail; day is
    // the date in the server's zone as days since 1970-01-01; snapshots -1 when not listed.
    R"sql(CREATE TABLE IF NOT EXISTS repo_day (
          repo_id INTEGER NOT NULL REFERENCES repository(id) ON DELETE CASCADE,
          day INTEGER NOT NULL,
          restore INTEGER NOT NULL DEFAULT 0,
          restore_runs INTEGER NOT NULL DEFAULT 0,
          restore_passed INTEGER NOT NULL DEFAULT 0,
          checks INTEGER NOT NULL DEFAULT 0,
          checks_runs INTEGER NOT NULL DEFAULT 0,
          checks_passed INTEGER NOT NULL DEFAULT 0,
          dumps INTEGER NOT NULL DEFAULT 0,
          dumps_runs INTEGER NOT NULL DEFAULT 0,
          dumps_passed INTEGER NOT NULL DEFAULT 0,
          size_bytes INTEGER NOT NULL DEFAULT 0,
          snapshots INTEGER NOT NULL DEFAULT -1,
          PRIMARY KEY (repo_id, day)
        ) WITHOUT ROWID)sql",
    // Fills the days of a file from an earlier release once from its stored results (the
    // version is recorded only after every migration, so a cut-off open fills again, and the
    // rows it made are kept). The day is the date in this machine's zone, as the check-ins
    // count it; size and snapshot count are the day's largest measured.
    R"sql(INSERT OR IGNORE INTO repo_day
          SELECT repo_id,
            CAST(round(julianday(ts, 'localtime', 'start of day') - 2440587.5) AS INTEGER),
            max(CASE WHEN kind = 'restore_test' THEN rank ELSE 0 END),
            sum(kind = 'restore_test' AND rank > 0), sum(kind = 'restore_test' AND rank = 1),
            max(CASE WHEN kind NOT IN ('restore_test', 'dump') THEN rank ELSE 0 END),
            sum(kind NOT IN ('restore_test', 'dump') AND rank > 0),
            sum(kind NOT IN ('restore_test', 'dump') AND rank = 1),
            max(CASE WHEN kind = 'dump' THEN rank ELSE 0 END),
            sum(kind = 'dump' AND rank > 0), sum(kind = 'dump' AND rank = 1),
            coalesce(max(repo_size), 0), coalesce(max(nullif(snapshot_count, 0)), -1)
          FROM (SELECT repo_id, ts, kind, repo_size, snapshot_count,
                  CASE status WHEN 'ok' THEN 1 WHEN 'warn' THEN 2 WHEN 'fail' THEN 3 ELSE 0 END
                    AS rank
                FROM check_result WHERE ts >= datetime('now', '-400 days'))
          WHERE (SELECT user_version FROM pragma_user_version) < 44
          GROUP BY 1, 2)sql",
};
static_assert(std::size(kMigrations) == 44);

// The file's schema version is the number of migrations that shaped it, kept in SQLite's
// user_version (0 in files of releases that kept none). A schema change therefore always comes
// as an appended migration (a new table too: its CREATE TABLE IF NOT EXISTS), and a file whose
// version is above this release's was written by a later one, whose changes this release could
// damage without knowing it.
constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));

std::string newerSchema(int found) {
  return "the database is at schema version " + std::to_string(found) +
         ", newer than this release's " + std::to_string(kSchemaVersion) +
         " — a later ambervane-server wrote it; run that release again, or restore a backup "
         "taken before the upgrade";
}

// The database holds the notification settings, SMTP password and bot token included, so a new
// file is made readable by its owner only; SQLite gives its -wal and -shm files the same mode.
// An existing file keeps the mode the operator chose. Failures (a missing directory) are left
// for SQLite to report.
void createPrivately(const std::string& path) {
  if (path == ":memory:" || path.starts_with("file:")) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

// Written only after every migration ran, so a file cut off in the middle is migrated again.
common::Status recordSchemaVersion(SQLite::Database& db) {
  try {
    db.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
  } catch (const std::exception& e) {
    return common::Fail(std::string("apply schema: record the schema version: ") + e.what());
  }
  return {};
}

int countCommit(void* counter) {
  ++*static_cast<std::atomic<uint64_t>*>(counter);
  return 0;  // let it commit
}

bool inMemory(const std::string& path) {
  return path == ":memory:" || path.starts_with("file:") || path.find("mode=memory") != path.npos;
}

}  // namespace

int SchemaVersion() { return kSchemaVersion; }

common::Status CheckSchemaVersion(const std::string& path) {
  try {
    SQLite::Database db(path, SQLite::OPEN_READONLY, static_cast<int>(kBusyTimeout.count()));
    const int found = db.execAndGet("PRAGMA user_version").getInt();
    if (found > kSchemaVersion) return common::Fail(newerSchema(found));
  } catch (const std::exception& e) {
    return common::Fail(std::string("open sqlite: ") + e.what());
  }
  return {};
}

Store::Store(std::unique_ptr<Connection> writer, std::unique_ptr<ReaderPool> readers)
    : writer_(std::move(writer)), readers_(std::move(readers)) {}

Store::~Store() = default;

common::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  // SQLite would take an empty path for a throw-away temporary database and cut a path at a NUL
  // byte; either way the server would write somewhere other than the configured file.
  if (path.empty() || path.find('\0') != std::string::npos) {
    return common::Fail("open sqlite: invalid database path");
  }
  createPrivately(path);
  std::unique_ptr<Store> store(new Store(nullptr, nullptr));
  const BusyWait busy{.limit = kBusyTimeout, .stop = &store->abandoned_};
  std::unique_ptr<SQLite::Database> db;
  int found = 0;
  try {
    // SQLite touches the file here, so a file that cannot be created or opened is reported with
    // the schema step, as is any failure of the schema batch itself.
    db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                            static_cast<int>(kBusyTimeout.count()));
    found = db->execAndGet("PRAGMA user_version").getInt();
    if (found > kSchemaVersion) return common::Fail("apply schema: " + newerSchema(found));
    db->exec(kSchema);
  } catch (const std::exception& e) {
    return common::Fail(std::string("apply schema: ") + e.what());
  }
  for (const char* migration : kMigrations) {
    (void)db->tryExec(migration);
  }
  if (found < kSchemaVersion) {
    if (auto s = recordSchemaVersion(*db); !s) return std::unexpected(s.error());
  }
  sqlite3_commit_hook(db->getHandle(), countCommit, &store->commits_);
  store->writer_ = std::make_unique<Connection>(std::move(db), busy);
  // From here on every row the writer changes reaches the poll answers (poll.cc).
  sqlite3_update_hook(store->writer_->db().getHandle(), &Store::onRowChange, store.get());
  try {
    store->data_version_ = store->writerDataVersion();
  } catch (const std::exception& e) {
    return common::Fail(std::string("open sqlite: ") + e.what());
  }
  // The file is in WAL mode now (the schema switched it), which the readers rely on.
  if (!inMemory(path)) {
    auto readers = ReaderPool::Open(path, kReaders, busy);
    if (!readers) return std::unexpected(readers.error().Wrap("open sqlite"));
    store->readers_ = std::move(*readers);
  }
  return store;
}

common::Status Store::Close() {
  if (readers_) readers_->Close();
  std::lock_guard lock(mu_);
  snapshots_.Clear();
  polls_.Clear();  // answered from memory, a poll would outlive the database
  writer_.reset();
  return {};
}

void Store::Abandon() {
  abandoned_ = true;
  polls_.Clear();
  if (readers_) readers_->InterruptAll();
  // Not under mu_: the statement to stop is the one holding it. Close, which frees the
  // connection, runs only after every user of the store has stopped.
  if (Connection* writer = writer_.get()) writer->Interrupt();
}

SQLite::Statement& Store::Prepared(SQLite::Database& db, std::string_view sql) {
  if (writer_ && &writer_->db() == &db) return writer_->Prepare(sql);
  // A reader's: the lease that runs the work function owns the connection meanwhile.
  if (readers_) {
    if (Connection* reader = readers_->Owner(db)) return reader->Prepare(sql);
  }
  throw std::logic_error("statement for a connection the store does not own");
}

common::Error Store::ClosedError() { return common::Error("database is closed"); }

common::Error Store::AbandonedError() { return common::Error("database is shutting down"); }

common::Error Store::FromException(const std::exception& e) { return common::Error(e.what()); }

}  // namespace ambervane::store
