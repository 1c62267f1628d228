// The table of per-host locks: one host's holders exclude each other, other hosts pass, and
// entries go once nobody holds or waits for them.
#include "server/agents/host_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ambervane::agents {
namespace {

TEST(HostLocksTest, SameHostWaitsOtherHostsPassAndUnusedEntriesGo) {
  HostLocks locks;
  std::atomic<bool> second_got_it = false;
  std::thread second;
  {
    auto held = locks.Lock(7);
    {
      auto other = locks.Lock(8);  // another host's lock is free while 7 is held
      EXPECT_EQ(locks.Size(), 2u);
    }
    second = std::thread([&] {
      auto mine = locks.Lock(7);
      second_got_it = true;
    });
    while (locks.Users(7) < 2) std::this_thread::yield();  // the second thread waits for 7
    EXPECT_FALSE(second_got_it);
  }
  second.join();
  EXPECT_TRUE(second_got_it);
  EXPECT_EQ(locks.Size(), 0u);
  EXPECT_EQ(locks.Users(7), 0);
}

}  // namespace
}  // namespace ambervane::agents
