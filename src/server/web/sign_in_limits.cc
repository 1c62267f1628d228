#include "server/web/sign_in_limits.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cmath>

#include "server/web/auth.h"

namespace ambervane::web {

SignInLimits::Seconds SignInLimits::WaitAfter(int64_t failures) {
  if (failures <= 0) return Seconds(0);
  // 2^10 s is past the longest wait already; no shift beyond it.
  if (failures > 10) return kLongestWait;
  return std::min(Seconds(int64_t{1} << (failures - 1)), kLongestWait);
}

void SignInLimits::refill(Clock::time_point now) {
  if (!started_) {
    started_ = true;
    refilled_ = now;
    last_summary_ = now;
    return;
  }
  if (now <= refilled_) return;
  const double gained = std::chrono::duration<double>(now - refilled_) / kRefill;
  tokens_ = std::min<double>(kBurst, tokens_ + gained);
  refilled_ = now;
}

bool SignInLimits::quiet(const Address& a, Clock::time_point now) {
  return now >= a.next_allowed && now - a.last_attempt >= kForget;
}

// The attempt's own address is judged on its own (Admit); the rest are swept now and then, so
// that an attempt does not walk every address a crowd of guessers left behind.
void SignInLimits::forgetQuiet(Clock::time_point now) {
  if (swept_ && now - *swept_ < kSweepEvery) return;
  swept_ = now;
  std::erase_if(addresses_, [&](const auto& entry) { return quiet(entry.second, now); });
}

bool SignInLimits::remembered(const std::string& client) const {
  return std::find(signed_in_.begin(), signed_in_.end(), client) != signed_in_.end();
}

SignInLimits::Verdict SignInLimits::Admit(const std::string& client, Clock::time_point now) {
  std::lock_guard lock(mu_);
  refill(now);
  forgetQuiet(now);
  auto refuse = [&](Clock::duration wait) {
    ++pending_.refused;
    // Whole seconds, rounded up: a client that waits as told is never refused again.
    auto secs = std::chrono::ceil<Seconds>(wait);
    return Verdict{.allowed = false, .retry_after = std::max(secs, Seconds(1))};
  };
  auto it = addresses_.find(client);
  if (it != addresses_.end() && quiet(it->second, now)) {
    addresses_.erase(it);
    it = addresses_.end();
  }
  if (it != addresses_.end() && now < it->second.next_allowed) {
    return refuse(it->second.next_allowed - now);
  }
  const bool known = remembered(client);
  if (!known && tokens_ < 1) {
    return refuse(std::chrono::duration_cast<Clock::duration>(kRefill * (1 - tokens_)));
  }
  if (!known) tokens_ -= 1;
  Address& a = addresses_[client];
  a.last_attempt = now;
  a.next_allowed = now + WaitAfter(a.failures + 1);
  return Verdict{.allowed = true};
}

SignInLimits::Failure SignInLimits::Failed(const std::string& client, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Address& a = addresses_[client];
  ++a.failures;
  a.last_attempt = now;
  a.next_allowed = std::max(a.next_allowed, now + WaitAfter(a.failures));
  // The first failure and every doubling of the count get a line of their own.
  const bool log = (a.failures & (a.failures - 1)) == 0;
  if (!log) ++pending_.failed;
  return Failure{
      .hold = std::min(WaitAfter(a.failures), kLongestHold), .failures = a.failures, .log = log};
}

void SignInLimits::Succeeded(const std::string& client, Clock::time_point now) {
  std::lock_guard lock(mu_);
  refill(now);
  addresses_.erase(client);
  if (!remembered(client)) {
    // Admit took a token for the attempt; a right password costs nothing.
    tokens_ = std::min<double>(kBurst, tokens_ + 1);
    signed_in_.push_back(client);
    if (signed_in_.size() > kRemembered) signed_in_.pop_front();
  }
}

std::optional<SignInLimits::Summary> SignInLimits::TakeSummary(Clock::time_point now) {
  std::lock_guard lock(mu_);
  refill(now);
  if (now - last_summary_ < kSummaryEvery) return std::nullopt;
  if (pending_.failed == 0 && pending_.refused == 0) return std::nullopt;
  last_summary_ = now;
  return std::exchange(pending_, Summary{});
}

namespace {

// The address of "ip", "ip:port", "[ip6]" or "[ip6]:port", surrounding blanks removed.
std::string_view WithoutPort(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.starts_with('[')) return text.substr(1, text.find(']') - 1);
  if (text.find(':') == text.rfind(':')) return text.substr(0, text.find(':'));
  return text;  // a bare IPv6 address
}

}  // namespace

std::string clientKey(std::string_view remote, std::string_view forwarded_for) {
  std::string_view host = WithoutPort(remote);
  if (!forwarded_for.empty() && loopbackClient(remote)) {
    host = WithoutPort(forwarded_for.substr(forwarded_for.rfind(',') + 1));
  }
  boost::system::error_code ec;
  boost::asio::ip::address address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::string(host);  // whatever the proxy wrote: still one key per text
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    }
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return address.to_string();
}

}  // namespace ambervane::web
