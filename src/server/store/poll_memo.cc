/*
 * Keeps poll answers in memory as two maps: a token's hash leads to its row and host, the host's
 * id to its facts, and Find joins them. A miss is filled by calling BeginFill before the database
 * is read and Offer after. Each change to the memory from the writer's side raises the epoch, so
 * an answer read before such a change is turned away. One mutex guards maps and epoch.
 */
#include "server/store/poll_memo.h"

#include <cstring>
#include <iterator>

namespace ambervane::store {

size_t PollMemo::HashOf::operator()(const TokenHash& h) const noexcept {
  // A SHA-256 is uniformly spread already: its first bytes make a good bucket index.
  size_t out = 0;
  std::memcpy(&out, h.data(), sizeof out);
  return out;
}

std::optional<PollAnswer> PollMemo::Find(const TokenHash& hash) const {
  std::lock_guard lock(mu_);
  auto token = tokens_.find(hash);
  if (token == tokens_.end()) return std::nullopt;
  // HostChanged leaves tokens without their host, so this is a miss, too.
  auto host = hosts_.find(token->second.host_id);
  if (host == hosts_.end()) return std::nullopt;
  return PollAnswer{
      .HostID = token->second.host_id, .Work = host->second.Work, .PollSec = host->second.PollSec};
}

PollMemo::Fill PollMemo::BeginFill() const {
  std::lock_guard lock(mu_);
  return Fill{.epoch = epoch_};
}

void PollMemo::Offer(const Fill& fill, const TokenHash& hash, int64_t token_row,
                     const PollAnswer& answer) {
  std::lock_guard lock(mu_);
  // Something changed since BeginFill, so the answer may be stale; the next poll reads again.
  if (fill.epoch != epoch_) return;
  tokens_[hash] = Token{.row = token_row, .host_id = answer.HostID};
  hosts_[answer.HostID] = PollHost{.Work = answer.Work, .PollSec = answer.PollSec};
}

bool PollMemo::HasHost(int64_t host_id) const {
  std::lock_guard lock(mu_);
  return hosts_.contains(host_id);
}

void PollMemo::UpdateHost(int64_t host_id, const PollHost& facts) {
  std::lock_guard lock(mu_);
  ++epoch_;
  // A host not remembered is not added: only Offer does that.
  if (auto it = hosts_.find(host_id); it != hosts_.end()) it->second = facts;
}

void PollMemo::HostChanged(int64_t host_id) {
  std::lock_guard lock(mu_);
  ++epoch_;
  // Its tokens stay; the next accepted Offer brings the host back for them all.
  hosts_.erase(host_id);
}

void PollMemo::ForgetHost(int64_t host_id) {
  std::lock_guard lock(mu_);
  ++epoch_;
  hosts_.erase(host_id);
  // Tokens are keyed by hash, so finding a host's means scanning the map.
  std::erase_if(tokens_, [&](const auto& t) { return t.second.host_id == host_id; });
}

void PollMemo::ForgetToken(int64_t token_row) {
  std::lock_guard lock(mu_);
  ++epoch_;
  std::erase_if(tokens_, [&](const auto& t) { return t.second.row == token_row; });
}

void PollMemo::Clear() {
  std::lock_guard lock(mu_);
  ++epoch_;
  tokens_.clear();
  hosts_.clear();
}

size_t PollMemo::Tokens() const {
  std::lock_guard lock(mu_);
  return tokens_.size();
}

}  // namespace ambervane::store
