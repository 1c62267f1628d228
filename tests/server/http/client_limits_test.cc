// How long a body may take and how connections are counted per client address.
#include "server/http/client_limits.h"

#include <gtest/gtest.h>

namespace ambervane::http {
namespace {

using namespace std::chrono_literals;

TEST(TransferDeadline, GraceThenEarnedByRateWithinTheCap) {
  const auto start = std::chrono::steady_clock::time_point{} + 1000h;
  struct Case {
    TransferLimit limit;
    uint64_t bytes;
    std::chrono::milliseconds after_start;
  };
  const Case cases[] = {
      {{.grace = 10s, .min_rate = 1024, .cap = 5min}, 0, 10s},
      {{.grace = 10s, .min_rate = 1024, .cap = 5min}, 4096, 14s},
      {{.grace = 10s, .min_rate = 1024, .cap = 5min}, 1536, 11500ms},
      // The cap holds however much has come.
      {{.grace = 10s, .min_rate = 1024, .cap = 5min}, 8 << 20, 5min},
      // No cap (answers): a large download earns its time.
      {{.grace = 10s, .min_rate = 1024}, 8 << 20, 10s + 8192s},
      // A rate of 0 would allow anything: it counts as one byte a second.
      {{.grace = 1s, .min_rate = 0}, 3, 4s},
      // Neither a huge count nor no cap overflows the clock.
      {{.grace = 1s, .min_rate = 1}, UINT64_MAX, 24h * 365 * 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TransferDeadline(c.limit, start, c.bytes) - start, c.after_start)
        << "bytes " << c.bytes << " rate " << c.limit.min_rate;
  }
}

TEST(AddressKey, IPv4AsIsAndIPv6ByItsSlash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
  };
  for (const auto& [address, key] : cases) {
    EXPECT_EQ(AddressKey(boost::asio::ip::make_address(address)), key) << address;
  }
}

TEST(ConnectionsPerAddress, AQuarterOfTheCapButRoomForOneAgent) {
  struct Case {
    size_t cap, configured, share;
  };
  const Case cases[] = {
      {16000, 0, 4000}, {20, 0, 5},   {8, 0, 4},    {2, 0, 2},
      {20, 20, 20},     {20, 50, 20}, {1000, 3, 3}, {0, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectionsPerAddress(c.cap, c.configured), c.share)
        << "cap " << c.cap << " configured " << c.configured;
  }
}

}  // namespace
}  // namespace ambervane::http
