/*
 * Gives a test a Store in a temporary directory of its own and runs raw SQL through that store's
 * connection. The constructor makes the directory and then opens the store; a failure at either
 * step is reported to gtest and leaves store_ null. The SQL helpers use store_ without a check, so
 * they need a construction that succeeded.
 */
#include "server/store/temp_store.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace ambervane::store::testing {

TempStore::TempStore() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "store_test.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  auto store = Store::Open(path());
  if (!store) {
    ADD_FAILURE() << store.error().message();
    return;
  }
  store_ = std::move(*store);
}

TempStore::~TempStore() {
  // Members are destroyed only after this body, so without the explicit Close the files would be
  // removed under an open database.
  if (store_) (void)store_->Close();
  std::error_code ignored;
  // dir_ stays empty when mkdtemp failed. The error code overload keeps the destructor from
  // throwing.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

void TempStore::Exec(const std::string& sql) {
  auto r = store_->With([&](SQLite::Database& db) -> common::Status {
    db.exec(sql);
    return {};
  });
  EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message();
}

int64_t TempStore::Int(const std::string& sql) {
  auto r = store_->With([&](SQLite::Database& db) -> common::Result<int64_t> {
    return db.execAndGet(sql).getInt64();
  });
  EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  return r.value_or(-1);
}

std::string TempStore::Text(const std::string& sql) {
  auto r = store_->With([&](SQLite::Database& db) -> common::Result<std::string> {
    SQLite::Statement q(db, sql);
    if (!q.executeStep()) return std::string();
    return q.getColumn(0).isNull() ? std::string("NULL") : q.getColumn(0).getString();
  });
  EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  return r.value_or("?");
}

std::string TempStore::Rows(const std::string& sql) {
  auto r = store_->With([&](SQLite::Database& db) -> common::Result<std::string> {
    SQLite::Statement q(db, sql);
    std::string out;
    while (q.executeStep()) {
      for (int i = 0; i < q.getColumnCount(); ++i) {
        if (i > 0) out += '|';
        out += q.getColumn(i).isNull() ? std::string("NULL") : q.getColumn(i).getString();
      }
      out += '\n';
    }
    return out;
  });
  EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  return r.value_or("?");
}

}  // namespace ambervane::store::testing
