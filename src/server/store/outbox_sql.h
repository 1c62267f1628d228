// The outbox insert, for the store's transactions that queue messages beside their own writes.
#pragma once

#include <SQLiteCpp/Database.h>

#include <vector>

#include "server/store/outbox.h"

namespace ambervane::store {

// Queues the messages (due at once) inside the caller's transaction.
void insertOutbox(SQLite::Database& db, const std::vector<OutboxMessage>& messages);

}  // namespace ambervane::store
