// A consistent copy of the live database file, made while the server keeps writing to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace ambervane::store {

struct BackupResult {
  int64_t bytes = 0;
  std::chrono::milliseconds took{0};
};

// Copies the database at `from` into the file `to` with SQLite's online backup, in one read
// transaction: the copy holds exactly what was committed when it began, and the server's
// writers go on meanwhile (WAL readers never block them). The copy is written and checked
// beside `to` (readable by its owner only), synced, and only then renamed over it, so `to` is
// always a whole backup; it is a single self-contained file (rollback journal, no -wal). Nothing
// of `from` is changed: no schema step, no migration, whatever release wrote it.
common::Result<BackupResult> BackupDatabase(const std::string& from, const std::string& to);

}  // namespace ambervane::store
