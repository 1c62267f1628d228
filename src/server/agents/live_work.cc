/*
 * Keeps each host's latest progress, found count and cancel request in memory, in maps keyed by
 * host name under a single mutex. Cancel requests set by the ask methods are read, and in the end
 * dropped, by CancelFor.
 */
#include "server/agents/live_work.h"

namespace ambervane::agents {

protocol::Progress LiveWork::SetProgress(const std::string& host, protocol::Progress p) {
  // The caller's Since is discarded. Active posts at 10:00 and 10:05 both get 10:00; an inactive
  // post stores the default, so the next active one starts afresh.
  p.Since = common::Time();
  std::lock_guard lock(mu_);
  if (p.Active) {
    auto it = progress_.find(host);
    if (it != progress_.end() && it->second.Active) p.Since = it->second.Since;
    if (p.Since.IsZero()) p.Since = common::Time::Now();
  }
  progress_[host] = p;
  return p;
}

protocol::Progress LiveWork::ProgressOf(const std::string& host) {
  std::lock_guard lock(mu_);
  auto it = progress_.find(host);
  return it == progress_.end() ? protocol::Progress{} : it->second;
}

void LiveWork::SetFound(const std::string& host, int64_t n) {
  std::lock_guard lock(mu_);
  found_[host] = n;
}

int64_t LiveWork::Found(const std::string& host) {
  std::lock_guard lock(mu_);
  auto it = found_.find(host);
  return it == found_.end() ? 0 : it->second;
}

void LiveWork::AskCancel(const std::string& host) {
  std::lock_guard lock(mu_);
  cancel_[host] = true;
}

int64_t LiveWork::AskCancelRunning(const std::string& host) {
  std::lock_guard lock(mu_);
  // Flag and total share one lock, so no progress post falls between them.
  cancel_[host] = true;
  auto it = progress_.find(host);
  return it == progress_.end() ? 0 : it->second.Total;
}

void LiveWork::ClearCancel(const std::string& host) {
  std::lock_guard lock(mu_);
  cancel_.erase(host);
}

bool LiveWork::CancelFor(const std::string& host, bool active) {
  std::lock_guard lock(mu_);
  auto it = cancel_.find(host);
  const bool cancel = it != cancel_.end() && it->second && active;
  // An active post leaves the request standing, so later active posts hear it too.
  if (!active && it != cancel_.end()) cancel_.erase(it);
  return cancel;
}

}  // namespace ambervane::agents
