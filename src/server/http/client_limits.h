// What one client may cost the listener: how long a body may take to move, and how many of
// the open connections one address may hold. Pure; the listener applies them.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ambervane::http {

// A body that must keep moving: its first bytes within `grace` of `start`, from then on at
// least `min_rate` bytes a second on average (counted from `start`), and all of it within
// `cap` of `start` whatever its rate.
struct TransferLimit {
  std::chrono::milliseconds grace{0};
  uint64_t min_rate = 1;  // bytes a second; at least 1
  std::chrono::milliseconds cap = std::chrono::milliseconds::max();
};

// By when the transfer must have moved beyond `bytes_done`, having started at `start`.
std::chrono::steady_clock::time_point TransferDeadline(const TransferLimit& limit,
                                                       std::chrono::steady_clock::time_point start,
                                                       uint64_t bytes_done);

// The key under which the connections of one client address are counted: an IPv4 address as is
// (also when it reaches an IPv6 listener as ::ffff:a.b.c.d), an IPv6 address by its /64 prefix, as
// one machine commonly holds a whole /64.
std::string AddressKey(const boost::asio::ip::address& address);

// Open connections one address may hold when `configured` is 0: a quarter of the cap, so that
// no single address takes it all, yet a reverse proxy or a NAT gateway in front of many
// agents keeps room for hundreds of connections under the default cap; under a small cap at
// least what one agent opens at once. Never more than the cap.
size_t ConnectionsPerAddress(size_t max_connections, size_t configured);

}  // namespace ambervane::http
