#include "server/http/client_limits.h"

#include <algorithm>
#include <array>

namespace ambervane::http {

namespace {
// Longer than any server runs, short enough that adding it to a steady clock cannot overflow.
constexpr std::chrono::milliseconds kForever = std::chrono::hours(24 * 365 * 100);
// An agent holds up to this many at once: its kept poll connection, a report and a progress
// post.
constexpr size_t kAgentConnections = 4;
}  // namespace

std::chrono::steady_clock::time_point TransferDeadline(const TransferLimit& limit,
                                                       std::chrono::steady_clock::time_point start,
                                                       uint64_t bytes_done) {
  const uint64_t rate = std::max<uint64_t>(1, limit.min_rate);
  const uint64_t forever_ms = static_cast<uint64_t>(kForever.count());
  const uint64_t whole_seconds = bytes_done / rate;
  const uint64_t earned_ms = whole_seconds >= forever_ms / 1000
                                 ? forever_ms
                                 : whole_seconds * 1000 + bytes_done % rate * 1000 / rate;
  const auto earned = std::chrono::milliseconds(earned_ms);
  const auto allowed = std::min({limit.grace + earned, limit.cap, kForever});
  return start + allowed;
}

std::string AddressKey(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  }
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

size_t ConnectionsPerAddress(size_t max_connections, size_t configured) {
  const size_t cap = std::max<size_t>(1, max_connections);
  if (configured > 0) return std::min(configured, cap);
  return std::max(cap / 4, std::min(cap, kAgentConnections));
}

}  // namespace ambervane::http
