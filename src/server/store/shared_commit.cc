// The shared commit: writes that several threads hand in at the same time go into one
// transaction, each in a savepoint of its own, so that they cost one sync of the disk instead of
// one each. The first thread to find no commit running runs the next one for everybody queued
// by the time it has the connection (a leader, the others followers): no thread of its own, and
// no waiting for company when a write comes alone.
#include <sqlite3.h>

#include "server/store/store.h"

namespace ambervane::store {

common::Status Store::TransactShared(const Work& work) {
  SharedWrite me{.work = &work};
  std::unique_lock lock(shared_mu_);
  shared_queue_.push_back(&me);
  while (!me.done) {
    if (shared_running_) {
      shared_done_.wait(lock);
      continue;
    }
    shared_running_ = true;
    lock.unlock();
    std::vector<SharedWrite*> batch;
    {
      std::lock_guard writer(mu_);
      // After the commit, still under mu_: the next poll sees what the batch wrote.
      ApplyWritesOnExit apply{*this};
      // Taken only now: whatever was queued while this thread waited for the connection joins.
      {
        std::lock_guard queue(shared_mu_);
        batch.swap(shared_queue_);
      }
      runShared(batch);
    }
    lock.lock();
    for (SharedWrite* w : batch) w->done = true;
    shared_running_ = false;
    // Wakes the writers of this batch, and one of those queued meanwhile to lead the next.
    shared_done_.notify_all();
  }
  return std::move(me.result);
}

size_t Store::SharedWaiting() const {
  std::lock_guard lock(shared_mu_);
  return shared_queue_.size();
}

void Store::runShared(const std::vector<SharedWrite*>& batch) {
  auto failAll = [&](const common::Error& err) {
    for (SharedWrite* w : batch) {
      if (w->result) w->result = std::unexpected(err);
    }
  };
  if (!writer_) return failAll(ClosedError());
  if (abandoned_) return failAll(AbandonedError());
  SQLite::Database& db = writer_->db();
  size_t lost = batch.size();  // the write whose failure ended the transaction
  try {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!runInSavepoint(db, *batch[i])) {
        lost = i;
        break;
      }
    }
    if (lost == batch.size()) {
      tx.commit();
      return;
    }
  } catch (const std::exception& e) {
    // BEGIN or COMMIT failed: nothing of the batch is stored.
    return failAll(FromException(e));
  }
  // The writes before the lost one went with the transaction; the later ones never ran.
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i != lost) batch[i]->result = transactLocked(*batch[i]->work);
  }
}

bool Store::runInSavepoint(SQLite::Database& db, SharedWrite& w) {
  writer_->Prepare("SAVEPOINT shared_write").exec();
  writer_->ResetHandedOut();
  try {
    w.result = (*w.work)(db);
  } catch (const std::exception& e) {
    w.result = std::unexpected(FromException(e));
  }
  // Before a rollback: a statement left stepping would hold it up.
  writer_->ResetHandedOut();
  // Some failures (I/O, a full disk, out of memory) make SQLite roll the whole transaction back.
  if (sqlite3_get_autocommit(db.getHandle()) != 0) return false;
  if (!w.result) writer_->Prepare("ROLLBACK TO shared_write").exec();
  writer_->Prepare("RELEASE shared_write").exec();
  writer_->ResetHandedOut();
  return true;
}

common::Status Store::transactLocked(const Work& work) {
  if (!writer_) return std::unexpected(ClosedError());
  if (abandoned_) return std::unexpected(AbandonedError());
  try {
    SQLite::Transaction tx(writer_->db(), SQLite::TransactionBehavior::IMMEDIATE);
    ResetPreparedOnExit reset{*writer_};
    common::Status result = work(writer_->db());
    if (result) tx.commit();
    return result;
  } catch (const std::exception& e) {
    return std::unexpected(FromException(e));
  }
}

}  // namespace ambervane::store
