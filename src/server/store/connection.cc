#include "server/store/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace ambervane::store {

common::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path, int flags,
                                                             BusyWait busy) {
  try {
    auto db = std::make_unique<SQLite::Database>(path, flags);
    return std::make_unique<Connection>(std::move(db), busy);
  } catch (const std::exception& e) {
    return common::Fail(e.what());
  }
}

Connection::Connection(std::unique_ptr<SQLite::Database> db, BusyWait busy)
    : busy_(busy), db_(std::move(db)) {
  sqlite3_busy_handler(db_->getHandle(), &Connection::OnBusy, this);
}

// SQLite's own busy handler sleeps up to 100 ms at a time and cannot be told to give up; this
// one naps at most 25 ms and gives up at once when the store is being abandoned at shutdown.
int Connection::OnBusy(void* self, int count) noexcept {
  static constexpr std::array<int, 6> kNapsMs = {1, 2, 5, 10, 15, 20};
  constexpr int kLongestNapMs = 25;
  const auto& busy = static_cast<Connection*>(self)->busy_;
  if (busy.stop != nullptr && busy.stop->load()) return 0;
  int waited = 0;
  for (int i = 0; i < count; ++i) {
    waited += i < int(kNapsMs.size()) ? kNapsMs[i] : kLongestNapMs;
    if (waited >= busy.limit.count()) return 0;
  }
  const int nap = count < int(kNapsMs.size()) ? kNapsMs[count] : kLongestNapMs;
  std::this_thread::sleep_for(
      std::chrono::milliseconds(std::min<int64_t>(nap, busy.limit.count() - waited)));
  return 1;
}

SQLite::Statement& Connection::Prepare(std::string_view sql) {
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    auto q = std::make_unique<SQLite::Statement>(*db_, std::string(sql));
    it = prepared_.emplace(std::string(sql), std::move(q)).first;
  }
  SQLite::Statement& q = *it->second;
  handed_out_.push_back(&q);
  // A statement whose last step failed reports that failure again on reset; it is reset all
  // the same, and the failure was returned to whoever ran it then.
  (void)q.tryReset();
  q.clearBindings();
  return q;
}

void Connection::ResetHandedOut() noexcept {
  for (SQLite::Statement* q : handed_out_) (void)q->tryReset();
  handed_out_.clear();
}

void Connection::EndRead() noexcept {
  ResetHandedOut();
  try {
    Prepare("COMMIT").exec();
  } catch (const std::exception&) {
    // The transaction had already ended (SQLite ends it itself after some errors).
  }
  ResetHandedOut();
}

void Connection::Interrupt() noexcept { sqlite3_interrupt(db_->getHandle()); }

// ---- ReaderPool ----

ReaderPool::Lease::~Lease() {
  if (conn_ != nullptr) pool_->Release(conn_);
}

common::Result<std::unique_ptr<ReaderPool>> ReaderPool::Open(const std::string& path, size_t size,
                                                             BusyWait busy) {
  auto pool = std::make_unique<ReaderPool>();
  for (size_t i = 0; i < size; ++i) {
    auto conn = Connection::Open(path, SQLite::OPEN_READONLY, busy);
    if (!conn) return std::unexpected(conn.error());
    pool->idle_.push_back(conn->get());
    pool->all_.push_back(std::move(*conn));
  }
  return pool;
}

ReaderPool::Lease ReaderPool::Acquire() {
  std::unique_lock lock(mu_);
  returned_.wait(lock, [&] { return closed_ || !idle_.empty(); });
  if (closed_) return Lease();
  Connection* conn = idle_.back();
  idle_.pop_back();
  return Lease(this, conn);
}

void ReaderPool::Release(Connection* conn) {
  conn->ResetHandedOut();
  {
    std::lock_guard lock(mu_);
    idle_.push_back(conn);
  }
  returned_.notify_all();
}

Connection* ReaderPool::Owner(const SQLite::Database& db) const {
  for (const auto& conn : all_) {
    if (&conn->db() == &db) return conn.get();
  }
  return nullptr;
}

void ReaderPool::InterruptAll() noexcept {
  std::lock_guard lock(mu_);
  if (closed_) return;
  for (auto& conn : all_) {
    if (std::find(idle_.begin(), idle_.end(), conn.get()) == idle_.end()) conn->Interrupt();
  }
}

void ReaderPool::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  returned_.notify_all();
  returned_.wait(lock, [&] { return idle_.size() == all_.size(); });
  idle_.clear();
  all_.clear();
}

}  // namespace ambervane::store
