// A lock per host: reports of one host run one at a time, reports of different hosts side by
// side. Entries exist only while a report holds or waits for them, so the table stays as small
// as the number of reports in flight, whatever the size of the fleet.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace ambervane::agents {

class HostLocks {
 public:
  struct Entry;

  // Holds one host's lock until it goes out of scope.
  class Guard {
   public:
    Guard(HostLocks& table, int64_t host_id, Entry& entry);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    HostLocks& table_;
    const int64_t host_id_;
    Entry& entry_;
  };

  // Waits until no other thread holds the host's lock. Never take a second host's lock while
  // holding one: nothing orders them.
  [[nodiscard]] Guard Lock(int64_t host_id);

  // Hosts whose lock is held or waited for.
  size_t Size() const;
  // Threads holding or waiting for the host's lock.
  int Users(int64_t host_id) const;

 private:
  void release(int64_t host_id, Entry& entry);

  // Protected by mu_, which is held only to find, count and drop entries, never while waiting
  // for a host's lock.
  mutable std::mutex mu_;
  std::unordered_map<int64_t, std::unique_ptr<Entry>> entries_;
};

struct HostLocks::Entry {
  std::mutex mu;  // the host's lock
  int users = 0;  // guarded by HostLocks::mu_
};

}  // namespace ambervane::agents
