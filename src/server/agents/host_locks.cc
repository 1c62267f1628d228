/*
 * Hands out per-host mutexes from a table that counts the users of each entry and drops an entry
 * with its last user.
 */
#include "server/agents/host_locks.h"

namespace ambervane::agents {

HostLocks::Guard::Guard(HostLocks& table, int64_t host_id, Entry& entry)
    : table_(table), host_id_(host_id), entry_(entry) {
  entry_.mu.lock();
}

HostLocks::Guard::~Guard() { table_.release(host_id_, entry_); }

HostLocks::Guard HostLocks::Lock(int64_t host_id) {
  Entry* entry = nullptr;
  {
    std::lock_guard lock(mu_);
    auto& slot = entries_[host_id];
    if (!slot) slot = std::make_unique<Entry>();
    ++slot->users;
    entry = slot.get();
  }
  // The count taken above keeps the entry alive while this thread waits for it.
  return Guard(*this, host_id, *entry);
}

void HostLocks::release(int64_t host_id, Entry& entry) {
  // Unlocking comes first because the erase below may destroy the mutex. This thread's own count
  // keeps the entry in the table until then, even if another user leaves in between.
  entry.mu.unlock();
  std::lock_guard lock(mu_);
  if (--entry.users == 0) entries_.erase(host_id);
}

size_t HostLocks::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

int HostLocks::Users(int64_t host_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(host_id);
  return it == entries_.end() ? 0 : it->second->users;
}

}  // namespace ambervane::agents
