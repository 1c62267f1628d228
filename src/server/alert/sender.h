// The senders: one per channel, each delivering its channel's queue from the outbox with a few
// sends at a time, retrying what failed for now with a growing wait, and giving up on what the
// peer refused or what kept failing past the retry limit. The queue lives entirely in the store;
// a sender keeps only which messages it is sending and how long its channel rests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/cancel.h"
#include "common/log.h"
#include "common/time.h"
#include "server/alert/dispatcher.h"
#include "server/alert/notifier.h"

namespace ambervane::store {
class Store;
}

namespace ambervane::alert {

// The wait after a failure that may pass: First after the first, doubling up to Max. A message
// still failing GiveUpAfter after it was queued is given up (marked undelivered).
struct RetryPolicy {
  std::chrono::seconds First{30};
  std::chrono::seconds Max{std::chrono::minutes(15)};
  std::chrono::seconds GiveUpAfter{std::chrono::hours(24)};
  // The wait after `failures` failures in a row (1 or more).
  std::chrono::seconds Wait(int64_t failures) const;
};

struct SenderOptions {
  size_t Parallel = 1;  // sends at a time
  size_t Batch = 1;     // messages handed to one send (for e-mail: one connection)
  RetryPolicy Retry{};
  // How often the queue is looked at when nothing wakes the sender: other writers of the
  // store (another server, a requeue) do not.
  std::chrono::milliseconds Poll{std::chrono::seconds(5)};
  // The time messages are judged by: due, waiting, too old.
  std::function<common::Time()> Clock = common::Time::Now;
};

// Delivers the queue of one channel. Start and Stop may each be called once.
class Sender {
 public:
  // The channel as configured now; null when it is not set up.
  using ChannelSource = std::function<std::shared_ptr<const Notifier>()>;

  Sender(std::string channel, store::Store& store, common::Logger& log, ChannelSource source,
         SenderOptions options, DeliveryObserver observed = {});
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Makes every queued message due (a restart tries again at once) and starts the sends.
  void Start();
  // Ends the sends in progress without counting them as failures (their messages stay queued
  // for the next start) and waits for the threads.
  void Stop();
  // Looks at the queue now: something was queued, or a wait should end early.
  void Wake();

  const std::string& channel() const { return channel_; }

 private:
  void work();
  // The next messages to send, oldest first, none that another thread is sending; empty while
  // the channel rests or nothing is due.
  std::vector<store::OutboxMessage> claim(const common::Time& now);
  void deliver(std::vector<store::OutboxMessage> batch);
  void record(const std::vector<store::OutboxMessage>& batch, const std::vector<Outcome>& outcomes);
  // How long an idle thread may sleep before it must look again.
  std::chrono::milliseconds idleWait(const common::Time& now);

  // Constant after construction.
  const std::string channel_;
  store::Store& store_;
  common::Logger& log_;
  const ChannelSource source_;
  const SenderOptions options_;
  const DeliveryObserver observed_;
  const common::Cancel stop_;

  // mu_ guards what follows.
  std::mutex mu_;
  std::condition_variable changed_;
  std::set<int64_t> sending_;   // outbox ids in the hands of a thread
  common::Time restUntil_{};    // no new send before this, after a failure that may pass
  int64_t failures_ = 0;        // failed sends in a row, for the channel's rest
  bool woken_ = false;
  std::vector<std::thread> threads_;
};

// The three senders of a server and the options they run with.
struct OutboxOptions {
  RetryPolicy Retry{};
  std::function<common::Time()> Clock = common::Time::Now;
  std::chrono::milliseconds Poll{std::chrono::seconds(5)};
};

class Outbox {
 public:
  // E-mail: two connections at a time, up to 20 messages each; Telegram: one message at a
  // time (the Bot API throttles a chat); webhook: four posts at a time.
  Outbox(store::Store& store, common::Logger& log, Dispatcher& disp, OutboxOptions options = {});
  void Start();
  void Stop();
  void Wake();

 private:
  std::vector<std::unique_ptr<Sender>> senders_;
};

}  // namespace ambervane::alert
