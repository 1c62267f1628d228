// Store: the server's SQLite database — schema, migrations and the one shared connection.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include <concepts>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "common/error.h"

namespace ambervane::store {

// What With and Transact accept from their work function: common::Result<T> or common::Status.
template <class R>
concept StoreResult = requires {
  typename R::value_type;
  requires std::same_as<R, std::expected<typename R::value_type, common::Error>>;
};

// The server's only persistence object. One connection serves every thread (HTTP handlers, the
// dead-man's switch, the scheduler, alert delivery); statements and transactions take turns on it
// under mu_. Operations are methods of this class, spread over several source files by topic.
//
// Writing a method: do the SQL in a helper that takes SQLite::Database& and returns a
// common::Result, and call it through With (single statements or reads) or Transact (several
// writes that must land together). mu_ is not recursive: a helper running under With/Transact
// must call other helpers directly, never another public method.
class Store {
 public:
  // ---- Lifecycle ----

  // Opens or creates the database file, applies the schema and the migrations. The directory of
  // `path` must exist; it is not created. Errors start "open sqlite: " or "apply schema: ".
  static common::Result<std::unique_ptr<Store>> Open(const std::string& path);
  // Closes the connection; later operations fail with "database is closed". Called once at
  // shutdown, after every user of the store has stopped.
  common::Status Close();

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- Access to the connection ----

  // Runs f(SQLite::Database&) while holding the connection. f returns a common::Result or
  // common::Status; exceptions it throws (SQLiteCpp's) come back as errors.
  template <class F>
  auto With(F&& f) -> std::invoke_result_t<F&, SQLite::Database&>;

  // Like With, inside one write transaction: committed when f succeeds, rolled back when it
  // returns an error or throws.
  template <class F>
  auto Transact(F&& f) -> std::invoke_result_t<F&, SQLite::Database&>;

 private:
  explicit Store(std::unique_ptr<SQLite::Database> db);

  static common::Error ClosedError();
  static common::Error FromException(const std::exception& e);

  // Protected by mu_.
  std::mutex mu_;
  std::unique_ptr<SQLite::Database> db_;  // null after Close
};

template <class F>
auto Store::With(F&& f) -> std::invoke_result_t<F&, SQLite::Database&> {
  using R = std::invoke_result_t<F&, SQLite::Database&>;
  static_assert(StoreResult<R>, "the work function must return common::Result or common::Status");
  std::lock_guard lock(mu_);
  if (!db_) return R(std::unexpect, ClosedError());
  try {
    return std::invoke(f, *db_);
  } catch (const std::exception& e) {
    return R(std::unexpect, FromException(e));
  }
}

template <class F>
auto Store::Transact(F&& f) -> std::invoke_result_t<F&, SQLite::Database&> {
  using R = std::invoke_result_t<F&, SQLite::Database&>;
  static_assert(StoreResult<R>, "the work function must return common::Result or common::Status");
  std::lock_guard lock(mu_);
  if (!db_) return R(std::unexpect, ClosedError());
  try {
    // IMMEDIATE takes the write lock up front, so another process holding the file makes us
    // wait out the busy time-out at BEGIN instead of failing halfway through.
    SQLite::Transaction tx(*db_, SQLite::TransactionBehavior::IMMEDIATE);
    R result = std::invoke(f, *db_);
    if (result) tx.commit();
    return result;  // tx rolls back on destruction unless committed
  } catch (const std::exception& e) {
    return R(std::unexpect, FromException(e));
  }
}

}  // namespace ambervane::store
