// The store's read-only connections beside its writer, and a store abandoned at shutdown.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "server/store/store.h"
#include "server/store/temp_store.h"

namespace ambervane::store {
namespace {

using namespace std::chrono_literals;
using testing::TempStore;

// Holds the database's write lock from another connection, as an operator's sqlite3 might.
class OtherWriter {
 public:
  explicit OtherWriter(const std::string& path) : db_(path, SQLite::OPEN_READWRITE) {
    db_.exec("BEGIN IMMEDIATE");
    db_.exec("UPDATE host SET pending_restore_test = 1");
  }
  ~OtherWriter() { Release(); }
  void Release() {
    if (!released_) db_.exec("ROLLBACK");
    released_ = true;
  }

 private:
  SQLite::Database db_;
  bool released_ = false;
};

TEST(StoreReaders, ReadsDoNotWaitForTheWriter) {
  TempStore s;
  auto token = s->EnrollHost("db-01");
  ASSERT_TRUE(token);
  const int64_t host = *s->AuthToken(*token);

  // A write of this store that cannot end yet: it holds the writer until released.
  std::promise<void> inside, release;
  auto writer = std::async(std::launch::async, [&] {
    return s->Transact([&](SQLite::Database& db) -> common::Status {
      db.exec("UPDATE host SET cfg_poll_sec = 60");
      inside.set_value();
      release.get_future().wait();
      return {};
    });
  });
  inside.get_future().wait();

  common::Result<bool> work = common::Fail("not run");
  common::Result<HostSettings> settings = common::Fail("not run");
  auto reads = std::async(std::launch::async, [&] {
    EXPECT_EQ(s->AuthToken(*token).value_or(-1), host);
    EXPECT_EQ(s->HostNameByID(host).value_or(""), "db-01");
    work = s->HasWork(host);
    settings = s->SettingsByID(host);
  });
  // The write is held until the reads ended or 10 s passed.
  const bool ended = reads.wait_for(10s) == std::future_status::ready;
  release.set_value();
  reads.wait();
  ASSERT_TRUE(writer.get());
  ASSERT_TRUE(ended) << "a read waited for the writer";
  ASSERT_TRUE(work);
  EXPECT_FALSE(*work);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->PollSec, 900) << "a read saw the uncommitted write";
  EXPECT_EQ(s->SettingsByID(host)->PollSec, 60) << "committed now";
}

TEST(StoreReaders, SeeCommitsOfOtherConnectionsAndNeverWrite) {
  TempStore s;
  auto token = s->EnrollHost("db-01");
  ASSERT_TRUE(token);
  const int64_t host = *s->AuthToken(*token);
  {
    OtherWriter other(s.path());
    EXPECT_FALSE(*s->HasWork(host)) << "uncommitted elsewhere";
  }
  s.Exec("UPDATE host SET pending_restore_test = 1");
  EXPECT_TRUE(*s->HasWork(host));

  auto wrote = s->Read([](SQLite::Database& db) -> common::Status {
    db.exec("DELETE FROM host");
    return {};
  });
  EXPECT_FALSE(wrote);
  EXPECT_TRUE(*s->HostExists("db-01"));
}

TEST(StoreReaders, AbandonEndsTheWaitsForAnotherProcessesLock) {
  TempStore s;
  ASSERT_TRUE(s->EnrollHost("db-01"));
  OtherWriter other(s.path());
  // Five writes queued on the writer, each of which would wait out the busy time-out (5 s) for
  // the other connection's lock: 25 s in all unless abandoned.
  std::vector<std::future<common::Result<bool>>> waiting;
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(
        std::async(std::launch::async, [&] { return s->SetPendingRestoreTest("db-01"); }));
  }
  std::this_thread::sleep_for(200ms);
  for (auto& w : waiting) {
    ASSERT_NE(w.wait_for(0s), std::future_status::ready) << "a write did not wait for the lock";
  }
  s->Abandon();
  bool all_ended = true;
  for (auto& w : waiting) all_ended = all_ended && w.wait_for(15s) == std::future_status::ready;
  other.Release();
  ASSERT_TRUE(all_ended) << "the writes sat out the other connection's lock";
  for (auto& w : waiting) EXPECT_FALSE(w.get());
  EXPECT_EQ(s->HostExists("db-01").error().message(), "database is shutting down");
  EXPECT_FALSE(s->Transact([](SQLite::Database&) -> common::Status { return {}; }));
  EXPECT_TRUE(s->Close());
}

}  // namespace
}  // namespace ambervane::store
