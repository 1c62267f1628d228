#include "server/alert/deliveries.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ambervane::alert {
namespace {

constexpr std::chrono::seconds kDeliveryLimit{30};
constexpr int kNiceness = 10;

// This thread's nice value, kNiceness above the server's own (at most 19).
void lowerPriority() {
  const auto tid = static_cast<id_t>(gettid());
  errno = 0;
  const int base = getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return;
  (void)setpriority(PRIO_PROCESS, tid, std::min(base + kNiceness, 19));
}

}  // namespace

Deliveries::~Deliveries() {
  StopAll();
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

void Deliveries::StopAll() { stop_.RequestStop(); }

void Deliveries::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void Deliveries::Start(std::vector<store::AlertEvent> events) {
  if (events.empty() || stop_.Stopped()) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  const common::Cancel limit = stop_.WithTimeout(kDeliveryLimit);
  std::lock_guard lock(mu_);
  reapLocked();
  tasks_.push_back({std::thread([this, events = std::move(events), limit, done] {
                      // Sending waits on the network almost all the time; what CPU it needs
                      // must not come out of report handling on a busy server. The channel
                      // threads of the dispatcher inherit the lower priority.
                      lowerPriority();
                      for (const auto& e : events) {
                        // Passed checks are good news, not alerts: they go out unlogged.
                        if (e.Severity != "ok" || e.Recovered) {
                          log_.Info("alert event", {{"host", e.Host},
                                                    {"repo", e.Repo},
                                                    {"kind", e.Kind},
                                                    {"recovered", e.Recovered}});
                        }
                        disp_.DispatchEvent(limit, e);
                      }
                      done->store(true);
                    }),
                    done});
}

}  // namespace ambervane::alert
