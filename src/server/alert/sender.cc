/*
 * Sends queued messages with a few threads per channel. Each thread loops: it claims due messages
 * from the store, delivers them through the channel's notifier, records the outcomes, and sleeps
 * when there is nothing to claim. The threads of a sender share the ids in flight, the channel's
 * rest and the wake flag, under one mutex. An id stays in flight until its outcome has been
 * recorded, or a second thread could pick the message up while the store still shows it as due.
 */
#include "server/alert/sender.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "server/store/store.h"

namespace ambervane::alert {
namespace {

constexpr int kNiceness = 10;
// The shortest sleep of an idle thread, so that rounding never makes it spin.
constexpr std::chrono::milliseconds kMinWait{10};

// This thread's nice value, kNiceness above the server's own (at most 19). Sending waits on
// the network almost all the time; what CPU it needs must not come out of report handling.
void lowerPriority() {
  const auto tid = static_cast<id_t>(gettid());
  // -1 is also a valid nice value, so only errno tells a failure from a result.
  errno = 0;
  const int base = getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return;
  (void)setpriority(PRIO_PROCESS, tid, std::min(base + kNiceness, 19));
}

std::chrono::milliseconds until(const common::Time& from, const common::Time& to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to.Sub(from));
}

}  // namespace

// The loop stops at Max, so a large count cannot overflow. With the defaults, 1 failure gives 30
// s, 3 give 120 s, and 6 reach 960 s, cut to 900 s.
std::chrono::seconds RetryPolicy::Wait(int64_t failures) const {
  std::chrono::seconds wait = First;
  for (int64_t i = 1; i < failures && wait < Max; ++i) wait *= 2;
  return std::min(wait, Max);
}

Sender::Sender(std::string channel, store::Store& store, common::Logger& log,
               ChannelSource source, SenderOptions options, DeliveryObserver observed)
    : channel_(std::move(channel)),
      store_(store),
      log_(log),
      source_(std::move(source)),
      options_(std::move(options)),
      observed_(std::move(observed)) {}

Sender::~Sender() { Stop(); }

void Sender::Start() {
  if (auto s = store_.MakeDue(channel_, options_.Clock()); !s) {
    log_.Error("read outbox", {{"channel", channel_}, {"err", s.error()}});
  }
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < std::max<size_t>(options_.Parallel, 1); ++i) {
    threads_.emplace_back([this] { work(); });
  }
}

void Sender::Stop() {
  // The stop is requested before the notify, so a woken thread sees it. The join runs without mu_,
  // which the threads need to finish; the swap leaves nothing to join when the destructor stops
  // again.
  stop_.RequestStop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    woken_ = true;
    threads.swap(threads_);
  }
  changed_.notify_all();
  for (auto& t : threads) t.join();
}

void Sender::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  changed_.notify_all();
}

void Sender::work() {
  lowerPriority();
  while (!stop_.Stopped()) {
    const common::Time now = options_.Clock();
    {
      std::lock_guard lock(mu_);
      // Cleared before the claim, not after: a Wake during the claim sets it again, and the wait
      // below then returns at once.
      woken_ = false;  // what woke us is looked at now
    }
    if (auto batch = claim(now); !batch.empty()) {
      deliver(std::move(batch));
      continue;
    }
    const auto wait = idleWait(now);
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, wait, [&] { return woken_ || stop_.Stopped(); });
  }
}

std::vector<store::OutboxMessage> Sender::claim(const common::Time& now) {
  std::lock_guard lock(mu_);
  if (now < restUntil_) return {};
  // The result may include rows in flight, so the limit makes room for them: a batch of 20 with 20
  // in flight asks for 40. mu_ is held over the read, or a row read before another thread recorded
  // it could be claimed after its release.
  auto due = store_.DueMessages(channel_, now, options_.Batch + sending_.size());
  if (!due) {
    log_.Error("read outbox", {{"channel", channel_}, {"err", due.error()}});
    return {};
  }
  std::vector<store::OutboxMessage> batch;
  for (store::OutboxMessage& m : *due) {
    if (batch.size() == options_.Batch) break;
    if (!sending_.insert(m.ID).second) continue;
    batch.push_back(std::move(m));
  }
  return batch;
}

std::chrono::milliseconds Sender::idleWait(const common::Time& now) {
  std::chrono::milliseconds wait = options_.Poll;
  {
    std::lock_guard lock(mu_);
    // With 30 s of rest left and a 5 s poll, the thread sleeps 5 s and looks again.
    if (now < restUntil_) return std::clamp(until(now, restUntil_), kMinWait, wait);
  }
  // A time already past does not shorten the wait; if another thread holds that message, deliver
  // wakes this one when it ends.
  if (auto next = store_.NextDue(channel_); next && *next && **next > now) {
    wait = std::min(wait, until(now, **next));
  }
  return std::max(wait, kMinWait);
}

void Sender::deliver(std::vector<store::OutboxMessage> batch) {
  std::vector<Notification> messages;
  for (const store::OutboxMessage& m : batch) messages.push_back(FromQueued(m));
  std::vector<Outcome> outcomes;
  if (std::shared_ptr<const Notifier> channel = source_()) {
    outcomes = channel->Deliver(stop_, messages);
  } else {
    // Set up when the message was queued, not now: it waits for the operator to mend that.
    outcomes.assign(batch.size(), {.What = Outcome::Kind::kRetry,
                                   .Error = "the " + channel_ + " channel is not set up"});
  }
  // record reads outcomes by index. A missing one becomes a default Outcome, which counts as
  // untried and leaves the message queued.
  outcomes.resize(batch.size());
  record(batch, outcomes);
  {
    std::lock_guard lock(mu_);
    for (const store::OutboxMessage& m : batch) sending_.erase(m.ID);
    woken_ = true;  // the channel's state changed; the others look again
  }
  changed_.notify_all();
}

void Sender::record(const std::vector<store::OutboxMessage>& batch,
                    const std::vector<Outcome>& outcomes) {
  using Kind = store::OutboxOutcome::Kind;
  const common::Time now = options_.Clock();
  const RetryPolicy& retry = options_.Retry;
  std::vector<store::OutboxOutcome> rows;
  bool delivered = false, passing = false;
  std::chrono::seconds asked{0};  // the longest wait a peer asked for
  std::string passing_error;
  for (size_t i = 0; i < batch.size(); ++i) {
    const store::OutboxMessage& m = batch[i];
    const Outcome& o = outcomes[i];
    // Taken before the skip below, so a wait that comes with an untried message still rests the
    // channel.
    asked = std::max(asked, o.RetryAfter);
    if (o.What == Outcome::Kind::kInterrupted || o.What == Outcome::Kind::kUntried) continue;
    if (observed_) observed_(channel_, o.What == Outcome::Kind::kSent);
    if (o.What == Outcome::Kind::kSent) {
      rows.push_back({.ID = m.ID, .What = Kind::kSent});
      delivered = true;
      continue;
    }
    log_.Error("notification failed", {{"channel", channel_},
                                       {"title", m.Title},
                                       {"attempt", m.Attempts + 1},
                                       {"err", o.Error}});
    const bool too_old = now.Sub(m.Created) >= retry.GiveUpAfter;
    if (o.What == Outcome::Kind::kRetry && !too_old) {
      // Attempts does not include this one yet. After 2 earlier attempts the default policy says
      // 120 s; a peer asking for 300 s gets 300 s.
      const auto wait = std::max(retry.Wait(m.Attempts + 1), o.RetryAfter);
      rows.push_back({.ID = m.ID, .What = Kind::kRetry, .Error = o.Error, .NextTry = now.Add(wait)});
    } else {
      log_.Warn("notification undelivered", {{"channel", channel_}, {"title", m.Title}});
      rows.push_back({.ID = m.ID, .What = Kind::kUndelivered, .Error = o.Error});
    }
    // A retry outcome too old to be tried again still counts against the channel; a refusal does
    // not.
    if (o.What == Outcome::Kind::kRetry) {
      passing = true;
      passing_error = o.Error;
    }
  }
  if (auto s = store_.RecordOutcomes(rows); !s) {
    log_.Error("record delivery", {{"channel", channel_}, {"err", s.error()}});
  }
  {
    std::lock_guard lock(mu_);
    if (passing || asked.count() > 0) {
      // The channel rests: whatever failed this send would fail the next one too.
      if (passing) ++failures_;
      // failures_ grows once per batch, not per message. A peer asking for 5 s when nothing failed
      // still gets the first step, 30 s by default.
      const auto rest = std::max(retry.Wait(std::max<int64_t>(failures_, 1)), asked);
      restUntil_ = std::max(restUntil_, now.Add(rest));
    } else if (delivered) {
      failures_ = 0;
    }
  }
  if (passing) {
    // Messages that waited past the limit behind a channel that keeps failing are given up
    // too, whether or not their own turn came.
    auto given_up = store_.GiveUpQueued(channel_, now.Add(-retry.GiveUpAfter), passing_error);
    if (!given_up) log_.Error("record delivery", {{"channel", channel_}, {"err", given_up.error()}});
  }
}

// The senders keep references to store, log and disp, so all three must outlive them.
Outbox::Outbox(store::Store& store, common::Logger& log, Dispatcher& disp, OutboxOptions options) {
  struct Lane {
    const char* channel;
    size_t parallel, batch;
  };
  for (const Lane& lane : {Lane{"email", 2, 20}, Lane{"telegram", 1, 10}, Lane{"webhook", 4, 5}}) {
    const std::string channel = lane.channel;
    senders_.push_back(std::make_unique<Sender>(
        channel, store, log, [&disp, channel] { return disp.ChannelFor(channel); },
        SenderOptions{.Parallel = lane.parallel,
                      .Batch = lane.batch,
                      .Retry = options.Retry,
                      .Poll = options.Poll,
                      .Clock = options.Clock},
        disp.observer()));
  }
}

void Outbox::Start() {
  for (auto& s : senders_) s->Start();
}

void Outbox::Stop() {
  for (auto& s : senders_) s->Stop();
}

void Outbox::Wake() {
  for (auto& s : senders_) s->Wake();
}

}  // namespace ambervane::alert
