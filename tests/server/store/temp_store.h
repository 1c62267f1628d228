// A Store on a fresh SQLite file in a temporary directory, with raw SQL helpers for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "server/store/store.h"

namespace ambervane::store::testing {

class TempStore {
 public:
  TempStore();  // fails the running test when the store does not open
  ~TempStore();
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  Store& operator*() { return *store_; }
  Store* operator->() { return store_.get(); }
  std::string path() const { return (dir_ / "ambervane.db").string(); }

  // Raw SQL on the store's own connection; a failure fails the running test.
  void Exec(const std::string& sql);
  int64_t Int(const std::string& sql);
  // The first column of the first row as text; "NULL" for NULL, "" when there is no row.
  std::string Text(const std::string& sql);
  // Every row, columns joined by "|" (NULL as "NULL"), rows ended by "\n".
  std::string Rows(const std::string& sql);

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Store> store_;
};

}  // namespace ambervane::store::testing
