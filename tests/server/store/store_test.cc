// Store lifecycle on real database files: schema, migrations, cascades and the shared connection.
#include "server/store/store.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace ambervane::store {
namespace {

namespace fs = std::filesystem;

// Each test runs on a new fixture object with its own directory, so no test sees another's
// database file. DbPath() only names a file; nothing exists there until a test opens it, which
// lets a test plant an older or later file first.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and dir_ may
    // take the name only after the call.
    std::string tmpl = (fs::temp_directory_path() / "store_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // The test body's locals are gone before TearDown runs, so a Store that a test left open is
  // destroyed before its files are removed.
  void TearDown() override { fs::remove_all(dir_); }

  std::string DbPath() const { return (dir_ / "ambervane.db").string(); }

  // A gtest ASSERT cannot be used in a function that returns a value, so a failed open is recorded
  // here and returned as null. Callers must follow with ASSERT_TRUE before they use the pointer.
  // The streamed message is evaluated only on failure, so error() is read only from a result that
  // holds one.
  std::unique_ptr<Store> MustOpen(const std::string& path) {
    auto store = Store::Open(path);
    EXPECT_TRUE(store.has_value()) << store.error().message();
    return store ? std::move(*store) : nullptr;
  }

  fs::path dir_;
};

// (type, not null, default) of a column; what a migration must reproduce exactly.
using ColumnShape = std::tuple<std::string, int, std::string>;
using TableShape = std::map<std::string, ColumnShape>;

// Shapes() walks this list, so a table that is absent here is not compared between a migrated and
// a new database.
const char* const kTables[] = {"host",    "agent_token", "repository", "repository_snapshots",
                               "check_result", "alert", "setting"};

TableShape Shape(SQLite::Database& db, const std::string& table) {
  TableShape shape;
  SQLite::Statement q(db, "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?)");
  q.bind(1, table);
  while (q.executeStep()) {
    // The default comes back as SQL text: a column declared INTEGER NOT NULL DEFAULT 900 becomes
    // ("INTEGER", 1, "900"), and an empty-text default keeps its two quotes. That keeps it
    // distinct from a column with no default, which is written as NULL here.
    shape[q.getColumn(0).getString()] = {
        q.getColumn(1).getString(), q.getColumn(2).getInt(),
        q.getColumn(3).isNull() ? "NULL" : q.getColumn(3).getString()};
  }
  return shape;
}

std::map<std::string, TableShape> Shapes(Store& store) {
  auto shapes =
      store.With([](SQLite::Database& db) -> common::Result<std::map<std::string, TableShape>> {
        std::map<std::string, TableShape> all;
        for (const char* t : kTables) all[t] = Shape(db, t);
        return all;
      });
  EXPECT_TRUE(shapes.has_value());
  // After a failure the callers get an empty map, so their own size checks fail too instead of
  // reading a missing value.
  return shapes.value_or(std::map<std::string, TableShape>{});
}

int64_t Count(Store& store, const std::string& sql) {
  auto n = store.With([&](SQLite::Database& db) -> common::Result<int64_t> {
    return db.execAndGet(sql).getInt64();
  });
  EXPECT_TRUE(n.has_value()) << sql << ": " << n.error().message();
  return n.value_or(-1);
}

// exec runs each statement of a semicolon-separated script, so one call can set up several tables.
// The status is returned, not checked, because one test expects the failure.
common::Status Exec(Store& store, const std::string& sql) {
  return store.With([&](SQLite::Database& db) -> common::Status {
    db.exec(sql);
    return {};
  });
}

// The 5-second wait for another connection's lock is the store's own busy handler, which a
// shutdown can cut short (readers_test.cc), so PRAGMA busy_timeout reads 0.
TEST_F(StoreTest, NewDatabaseHasWalForeignKeysAndAllTables) {
  auto store = MustOpen(DbPath());
  ASSERT_TRUE(store);
  // foreign_keys is a setting of the connection, not of the file, so it has to be read through the
  // store. A second connection would report its own value.
  auto pragmas = store->With([](SQLite::Database& db) -> common::Result<std::string> {
    return db.execAndGet("PRAGMA journal_mode").getString() + " " +
           db.execAndGet("PRAGMA foreign_keys").getString();
  });
  ASSERT_TRUE(pragmas.has_value()) << pragmas.error().message();
  EXPECT_EQ(*pragmas, "wal 1");

  // The counts are exact, so a column added to the schema must be added here as well. A missing
  // table shows up as 0 columns.
  const std::map<std::string, size_t> columns = {
      {"host", 28},         {"agent_token", 5}, {"repository", 16}, {"repository_snapshots", 2},
      {"check_result", 14}, {"alert", 8},       {"setting", 2}};
  auto shapes = Shapes(*store);
  for (const auto& [table, n] : columns) EXPECT_EQ(shapes[table].size(), n) << table;
  // Counting by name finds a missing or renamed index, while other indexes, such as those SQLite
  // makes for UNIQUE, do not disturb the result.
  EXPECT_EQ(Count(*store,
                  "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                  "('idx_check_repo_ts', 'idx_alert_open', 'idx_alert_repo_kind', "
                  "'idx_alert_host_kind')"),
            4);
  EXPECT_EQ(Count(*store,
                  "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name IN "
                  "('repository_snapshots_rev', 'repository_snapshots_added', "
                  "'repository_snapshots_changed', 'repository_snapshots_removed')"),
            4);
}

TEST_F(StoreTest, NewDatabaseFileIsPrivate) {
  auto store = MustOpen(DbPath());
  ASSERT_TRUE(store);
  struct stat st {};
  ASSERT_EQ(::stat(DbPath().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, ReopeningChangesNothing) {
  // Puts the whole schema and the host rows into one text, so that any difference after a reopen
  // shows in a single comparison. SQLite stores no SQL for its automatic indexes, and joining a
  // NULL with || would make the whole line NULL, hence ifnull.
  auto dump = [](Store& store) {
    auto text = store.With([](SQLite::Database& db) -> common::Result<std::string> {
      std::string out;
      SQLite::Statement q(db,
                          "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM "
                          "sqlite_master ORDER BY name");
      while (q.executeStep()) out += q.getColumn(0).getString() + "\n";
      SQLite::Statement h(db,
                          "SELECT quote(name), cfg_poll_sec, cfg_start_time, "
                          "quote(brain_json), created_at FROM host");
      while (h.executeStep()) {
        for (int i = 0; i < h.getColumnCount(); ++i) out += h.getColumn(i).getString() + "|";
        out += "\n";
      }
      return out;
    });
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  };

  auto first = MustOpen(DbPath());
  ASSERT_TRUE(first);
  // These values differ from the column defaults (900, 02:00 and NULL), so a reopen that reset the
  // row to defaults would change the dump.
  ASSERT_TRUE(Exec(*first,
                   "INSERT INTO host (name, cfg_poll_sec, cfg_start_time, brain_json) "
                   "VALUES ('web1', 60, '04:30', '{}')"));
  std::string before = dump(*first);
  ASSERT_TRUE(first->Close());

  auto second = MustOpen(DbPath());
  ASSERT_TRUE(second);
  EXPECT_EQ(dump(*second), before);
}

// The tables as an earlier release made them: the columns that later releases added are absent.
constexpr const char* kOlderSchema = R"sql(
CREATE TABLE host (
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
  cfg_restore INTEGER NOT NULL DEFAULT 1,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE agent_token (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  host_id INTEGER NOT NULL REFERENCES host(id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  revoked_at TIMESTAMP
);
CREATE TABLE repository (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  host_id INTEGER NOT NULL REFERENCES host(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  type TEXT NOT NULL DEFAULT 'restic',
  path TEXT,
  last_backup_at TIMESTAMP,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  UNIQUE (host_id, name)
);
CREATE TABLE check_result (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  repo_id INTEGER NOT NULL REFERENCES repository(id) ON DELETE CASCADE,
  ts TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  detail TEXT,
  repo_size INTEGER,
  snapshot_count INTEGER,
  duration_ms INTEGER
);
INSERT INTO host (name) VALUES ('old-host');
INSERT INTO repository (host_id, name, path) VALUES (1, 'main', '/srv/restic');
)sql";

TEST_F(StoreTest, OlderDatabaseGainsTheLaterColumnsWithDefaults) {
  {
    // The plain connection lives in its own block so that it is closed before the store opens the
    // file. The script sets no user_version, so the file stays at SQLite's initial 0.
    SQLite::Database old(DbPath(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(kOlderSchema);
  }
  auto store = MustOpen(DbPath());
  ASSERT_TRUE(store);

  auto row = store->With([](SQLite::Database& db) -> common::Result<std::string> {
    // One NULL operand would turn the whole || chain into NULL, so the columns that may be NULL go
    // through quote(), which writes the word instead. The join also shows that the old host and
    // its repository survived and are still linked.
    return db
        .execAndGet(
            "SELECT h.cfg_recheck_days || ',' || h.cfg_coverage || ',' || h.cfg_start_time "
            "|| ',' || h.cfg_fresh_hours || ',' || h.cfg_auto_update || ',' || "
            "h.cfg_readdata_subset || ',' || quote(h.cfg_required) || ',' || "
            "quote(h.brain_json) || ',' || r.free_bytes || ',' || quote(r.free_hist) || "
            "',' || quote(r.brain_json) FROM host h JOIN repository r ON r.host_id = h.id")
        .getString();
  });
  ASSERT_TRUE(row.has_value()) << row.error().message();
  // In the order of the SELECT: recheck days 7, coverage 2, start time 02:00, fresh hours -1, auto
  // update 1, subset 0, an empty required text, no host brain_json, 0 free bytes, and NULL for the
  // last two repository columns.
  EXPECT_EQ(*row, "7,2,02:00,-1,1,0,'',NULL,0,NULL,NULL");
  EXPECT_EQ(Count(*store, "PRAGMA user_version"), SchemaVersion());

  // Each migration must add its column exactly as a new database declares it.
  auto fresh = MustOpen((dir_ / "fresh.db").string());
  ASSERT_TRUE(fresh);
  auto migrated = Shapes(*store);
  auto created = Shapes(*fresh);
  // The inner loop finds columns that are missing or differ, and the size check after it finds
  // extra ones. The older script has no alert, setting or repository_snapshots table, so this also
  // covers tables that opening has to create. Column order is not compared, because the shapes are
  // keyed by name.
  for (const char* table : kTables) {
    for (const auto& [column, shape] : created[table]) {
      SCOPED_TRACE(std::string(table) + "." + column);
      ASSERT_TRUE(migrated[table].contains(column));
      EXPECT_EQ(migrated[table][column], shape);
    }
    EXPECT_EQ(migrated[table].size(), created[table].size()) << table;
  }
}

// Files of the release before kept each snapshot list in the repository row. Opening one moves
// the lists to their own table, once: a second open moves nothing and changes no revision, and a
// list an earlier release wrote to the old place meanwhile replaces the moved one.
TEST_F(StoreTest, SnapshotListsInTheRepositoryRowMoveToTheirOwnTable) {
  {
    // The file is created by the current schema and already carries its version, so the move must
    // happen on opening and cannot depend on a version step being due.
    auto store = MustOpen(DbPath());
    ASSERT_TRUE(store);
    // As the earlier release left it: lists in the row, none in the new table.
    ASSERT_TRUE(Exec(*store, R"sql(
      INSERT INTO host (id, name) VALUES (1, 'old-host');
      INSERT INTO repository (id, host_id, name, snapshots_json) VALUES
        (1, 1, 'listed', '[{"id":"a"}]'), (2, 1, 'empty', NULL);
      DELETE FROM repository_snapshots;
    )sql"));
  }
  // Writes each repository as name, old place, new place. The LEFT JOIN keeps a repository without
  // a row in the new table, so one with no list reads empty:NULL:NULL.
  const auto state = [](Store& store) {
    auto text = store.With([](SQLite::Database& db) -> common::Result<std::string> {
      return db
          .execAndGet("SELECT group_concat(r.name || ':' || quote(r.snapshots_json) || ':' || "
                      "quote(s.snapshots_json), ' ') FROM repository r "
                      "LEFT JOIN repository_snapshots s ON s.repo_id = r.id ORDER BY r.id")
          .getString();
    });
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  };
  const auto revision = [](Store& store) {
    return Count(store, "SELECT snapshots_rev FROM repository WHERE id = 1");
  };

  auto moved = MustOpen(DbPath());
  ASSERT_TRUE(moved);
  EXPECT_EQ(state(*moved), R"(listed:NULL:'[{"id":"a"}]' empty:NULL:NULL)");
  // The revision is remembered rather than compared with a fixed number: the test needs it
  // unchanged by the second open and higher after the third.
  const int64_t after_move = revision(*moved);
  ASSERT_TRUE(moved->Close());

  auto again = MustOpen(DbPath());
  ASSERT_TRUE(again);
  EXPECT_EQ(state(*again), R"(listed:NULL:'[{"id":"a"}]' empty:NULL:NULL)");
  EXPECT_EQ(revision(*again), after_move);
  // Writes to the old column while the new table already holds a row for this repository, so the
  // next open has to replace that row and not merely insert one.
  ASSERT_TRUE(Exec(*again, R"(UPDATE repository SET snapshots_json = '[{"id":"b"}]' WHERE id = 1)"));
  ASSERT_TRUE(again->Close());

  auto rewritten = MustOpen(DbPath());
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(state(*rewritten), R"(listed:NULL:'[{"id":"b"}]' empty:NULL:NULL)");
  EXPECT_GT(revision(*rewritten), after_move);
}

// A file a later release wrote may hold changes this release does not know: it is refused
// before a single byte of it changes, and the check that the package runs says the same.
TEST_F(StoreTest, FileOfALaterSchemaIsRefusedUntouched) {
  {
    auto store = MustOpen(DbPath());
    ASSERT_TRUE(store);
    EXPECT_EQ(Count(*store, "PRAGMA user_version"), SchemaVersion());
    ASSERT_TRUE(Exec(*store, "INSERT INTO host (name) VALUES ('web1')"));
    ASSERT_TRUE(store->Close());
  }
  // Shows that the file passes at the current version, so the refusals below come from the changes
  // made next.
  EXPECT_TRUE(CheckSchemaVersion(DbPath()));
  {
    SQLite::Database later(DbPath(), SQLite::OPEN_READWRITE);
    // Leaving WAL mode puts all content in the main file and records the rollback journal in its
    // header. An open that switched back to WAL before checking the version would therefore change
    // the bytes compared below.
    later.exec("PRAGMA journal_mode = DELETE");
    later.exec("PRAGMA user_version = " + std::to_string(SchemaVersion() + 1));
    // Stands for a change this release does not know: a statement that still names last_seen would
    // fail on this file.
    later.exec("ALTER TABLE host RENAME COLUMN last_seen TO seen_at");
  }
  const auto bytes = [&] {
    std::ifstream in(DbPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = bytes();
  // Both entry points must give this text, Store::Open with "apply schema: " in front and
  // CheckSchemaVersion without it. Only the beginning is compared, so the rest of the message may
  // change freely.
  const std::string newer = "the database is at schema version " +
                            std::to_string(SchemaVersion() + 1) + ", newer than this release's " +
                            std::to_string(SchemaVersion()) + " — a later ambervane-server";

  auto store = Store::Open(DbPath());
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().message().starts_with("apply schema: " + newer))
      << store.error().message();
  auto checked = CheckSchemaVersion(DbPath());
  ASSERT_FALSE(checked.has_value());
  EXPECT_TRUE(checked.error().message().starts_with(newer)) << checked.error().message();
  EXPECT_EQ(bytes(), before);
  // The refused open must not leave a write-ahead log beside the file either.
  EXPECT_FALSE(fs::exists(DbPath() + "-wal"));
}

TEST_F(StoreTest, OpenFailures) {
  // The prefix tells at which stage the open failed. A path in a missing directory and a path that
  // is itself a directory both get past the first stage and fail only when the schema is applied.
  const struct {
    std::string path;
    std::string prefix;
  } cases[] = {
      {(dir_ / "missing" / "ambervane.db").string(), "apply schema: "},
      {(dir_ / "a" / "b" / "ambervane.db").string(), "apply schema: "},
      {dir_.string(), "apply schema: "},  // a directory, not a file
      {"", "open sqlite: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto store = Store::Open(c.path);
    ASSERT_FALSE(store.has_value());
    EXPECT_TRUE(store.error().message().starts_with(c.prefix)) << store.error().message();
  }
  // Open must not create missing parent directories, or a mistyped path would quietly start an
  // empty database.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(StoreTest, DeletingAHostRemovesEverythingOfIt) {
  auto store = MustOpen(DbPath());
  ASSERT_TRUE(store);
  // Both hosts own rows in each child table, so the counts below show a cascade that stops short
  // as well as one that reaches too far. Check results hang two levels below the host, and the
  // 'silent' alert has no repository, so only its host_id can remove it.
  ASSERT_TRUE(Exec(*store, R"sql(
    INSERT INTO host (id, name) VALUES (1, 'gone'), (2, 'kept');
    INSERT INTO agent_token (host_id, token_hash) VALUES (1, 'h1'), (2, 'h2');
    INSERT INTO repository (id, host_id, name) VALUES (10, 1, 'a'), (11, 1, 'b'), (20, 2, 'a');
    INSERT INTO repository_snapshots (repo_id, snapshots_json) VALUES (10, '[]'), (20, '[]');
    INSERT INTO check_result (repo_id, kind, status) VALUES (10, 'metadata', 'ok'),
      (11, 'lock', 'fail'), (20, 'metadata', 'ok');
    INSERT INTO alert (host_id, repo_id, kind, severity) VALUES (1, NULL, 'silent', 'critical'),
      (1, 10, 'check_failed', 'fail'), (2, 20, 'check_failed', 'fail');
  )sql"));

  ASSERT_TRUE(Exec(*store, "DELETE FROM host WHERE id = 1"));

  // For example, repositories 10 and 11 go and 20 stays, so 3 become 1. The two queries that
  // expect 0 make sure that the surviving rows are not those of the deleted host.
  const std::pair<const char*, int64_t> remaining[] = {
      {"SELECT count(*) FROM agent_token", 1},
      {"SELECT count(*) FROM repository", 1},
      {"SELECT count(*) FROM repository_snapshots", 1},
      {"SELECT count(*) FROM check_result", 1},
      {"SELECT count(*) FROM alert", 1},
      {"SELECT count(*) FROM repository WHERE host_id = 1", 0},
      {"SELECT count(*) FROM alert WHERE host_id = 1 OR repo_id IN (10, 11)", 0},
  };
  for (const auto& [sql, n] : remaining) EXPECT_EQ(Count(*store, sql), n) << sql;
}

TEST_F(StoreTest, TransactCommitsOnlyWhenTheWorkSucceeds) {
  auto store = MustOpen(DbPath());
  ASSERT_TRUE(store);

  // The insert has already run when the work returns its failure, so the row can vanish only
  // through a rollback. The error must come back unchanged.
  auto failed = store->Transact([](SQLite::Database& db) -> common::Status {
    db.exec("INSERT INTO setting (key, value) VALUES ('a', '1')");
    return common::Fail("stop");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "stop");

  // The second insert throws inside the callback. Transact has to turn the exception into an error
  // result and also undo the first insert, which had succeeded.
  auto thrown = store->Transact([](SQLite::Database& db) -> common::Status {
    db.exec("INSERT INTO setting (key, value) VALUES ('b', '1')");
    db.exec("INSERT INTO setting (key, value) VALUES ('b', '2')");  // primary key clash
    return {};
  });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_NE(thrown.error().message().find("UNIQUE"), std::string::npos) << thrown.error().message();

  // A value returned by the work passes through Transact: exec reports the number of rows changed,
  // here 1.
  auto ok = store->Transact([](SQLite::Database& db) -> common::Result<int> {
    return db.exec("INSERT INTO setting (key, value) VALUES ('c', '1')");
  });
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, 1);

  // Just 'c' may remain. The total alone would not tell which of the three transactions was
  // committed.
  EXPECT_EQ(Count(*store, "SELECT count(*) FROM setting"), 1);
  EXPECT_EQ(Count(*store, "SELECT count(*) FROM setting WHERE key = 'c'"), 1);
}

TEST_F(StoreTest, ThreadsTakeTurnsOnTheOneConnection) {
  auto store = MustOpen(DbPath());
  ASSERT_TRUE(store);
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  // Sized before the threads start, with one element per thread, so the counters need no lock.
  // They are read only after every thread has been joined.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Without the lock, two threads would BEGIN on the same connection and one would fail.
        auto r = store->Transact([&](SQLite::Database& db) -> common::Status {
          SQLite::Statement q(db, "INSERT INTO setting (key, value) VALUES (?, 'x')");
          // Keys such as "2-17" are unique across threads, so a failure cannot come from a key
          // clash, and all 4 * 50 = 200 rows must be there at the end.
          q.bind(1, std::to_string(t) + "-" + std::to_string(i));
          q.exec();
          return {};
        });
        if (!r) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  EXPECT_EQ(Count(*store, "SELECT count(*) FROM setting"), kThreads * kEach);
}

TEST_F(StoreTest, OperationsAfterCloseFail) {
  auto store = MustOpen(DbPath());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Close());
  // The Store object outlives its connection: a call after Close must return an error instead of
  // reaching the closed database.
  auto r = Exec(*store, "SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "database is closed");
  // Closing twice is allowed and succeeds again.
  EXPECT_TRUE(store->Close());
}

}  // namespace
}  // namespace ambervane::store
