// The store's SQLite connections: the one writer and a small pool of read-only connections
// that read the WAL file beside it, so that reads never wait for a write or its fsync.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ambervane::store {

// Waits of a connection for a lock another connection holds: up to `limit`, in short naps
// that look at `stop`, so that a server shutting down does not sit out the whole wait.
struct BusyWait {
  std::chrono::milliseconds limit{5000};
  const std::atomic<bool>* stop = nullptr;
};

// One SQLite connection and the statements prepared on it. Used by one thread at a time: the
// writer under Store::mu_, a reader while leased from the pool.
class Connection {
 public:
  // Opens `path` with `flags`; the busy wait replaces SQLite's own time-out.
  static common::Result<std::unique_ptr<Connection>> Open(const std::string& path, int flags,
                                                          BusyWait busy);
  explicit Connection(std::unique_ptr<SQLite::Database> db, BusyWait busy);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  SQLite::Database& db() { return *db_; }
  const SQLite::Database& db() const { return *db_; }

  // The statement for `sql`, prepared on first use and kept for the connection's life, handed
  // out reset and without bindings.
  SQLite::Statement& Prepare(std::string_view sql);
  // Resets the statements Prepare handed out since the last call. A statement left stepping
  // keeps a read transaction open, and with it an old snapshot of the file: once another
  // process (the -enroll command, an operator's sqlite3) has written, every later write of this
  // connection would fail as busy until that statement happened to be reset.
  void ResetHandedOut() noexcept;
  // Resets the handed-out statements and ends the read transaction of Store::Read.
  void EndRead() noexcept;
  // Makes a running statement of this connection stop at its next step (SQLITE_INTERRUPT).
  void Interrupt() noexcept;

 private:
  static int OnBusy(void* self, int count) noexcept;

  BusyWait busy_;
  std::unique_ptr<SQLite::Database> db_;
  // Declared after db_ so that they are finalized before the connection closes.
  std::map<std::string, std::unique_ptr<SQLite::Statement>, std::less<>> prepared_;
  std::vector<SQLite::Statement*> handed_out_;  // by Prepare, until ResetHandedOut
};

// Read-only connections handed out one per reader. WAL lets them read the last committed state
// while the writer writes, so a read waits neither for the writer's transaction nor its fsync.
class ReaderPool {
 public:
  // A leased connection; returned to the pool when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(ReaderPool* pool, Connection* conn) : pool_(pool), conn_(conn) {}
    Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(o.conn_) { o.conn_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    explicit operator bool() const { return conn_ != nullptr; }
    Connection* operator->() const { return conn_; }
    Connection& operator*() const { return *conn_; }

   private:
    ReaderPool* pool_ = nullptr;
    Connection* conn_ = nullptr;
  };

  // `size` read-only connections to the database file at `path`; none for a database that
  // lives in memory only (Store::Read then reads on the writer).
  static common::Result<std::unique_ptr<ReaderPool>> Open(const std::string& path, size_t size,
                                                          BusyWait busy);

  // Waits for a free connection; an empty lease once the pool is closed.
  Lease Acquire();
  // The pooled connection whose database `db` is, or null.
  Connection* Owner(const SQLite::Database& db) const;
  // Interrupts the statements running on leased connections.
  void InterruptAll() noexcept;
  // Closes every connection; waits for leased ones to come back first.
  void Close();

 private:
  void Release(Connection* conn);

  std::vector<std::unique_ptr<Connection>> all_;  // constant until Close
  // Protected by mu_.
  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<Connection*> idle_;
  bool closed_ = false;
};

}  // namespace ambervane::store
