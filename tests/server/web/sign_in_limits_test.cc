// The limits on guessing the admin password, driven with a made-up clock: the waits of one
// address, parallel attempts, the allowance shared by all addresses, forgetting, the log's
// summaries, and which address an attempt counts against.
#include "server/web/sign_in_limits.h"

#include <gtest/gtest.h>

namespace ambervane::web {
namespace {

using Clock = SignInLimits::Clock;
using std::chrono::seconds;

const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1000);

TEST(SignInLimits, EachFailureDoublesTheAddresssWait) {
  SignInLimits limits;
  struct Step {
    int64_t at;         // seconds after t0
    bool allowed;       // admitted at all
    int64_t retry;      // Retry-After when refused
    int64_t hold;       // how long the wrong password's answer waits
    bool log;           // a line of its own
  };
  const Step steps[] = {
      {0, true, 0, 1, true},   {1, true, 0, 2, true},      {2, false, 1, 0, false},
      {3, true, 0, 4, false},  {6, false, 1, 0, false},    {7, true, 0, 8, true},
      {15, true, 0, 10, false}, {30, false, 1, 0, false},  {31, true, 0, 10, false},
      {40, false, 23, 0, false},
  };
  for (const Step& s : steps) {
    const auto now = t0 + seconds(s.at);
    SignInLimits::Verdict v = limits.Admit("10.0.0.1", now);
    ASSERT_EQ(v.allowed, s.allowed) << "at " << s.at;
    if (!v.allowed) {
      EXPECT_EQ(v.retry_after, seconds(s.retry)) << "at " << s.at;
      continue;
    }
    SignInLimits::Failure f = limits.Failed("10.0.0.1", now);
    EXPECT_EQ(f.hold, seconds(s.hold)) << "at " << s.at;
    EXPECT_EQ(f.log, s.log) << "at " << s.at;
  }
  EXPECT_EQ(SignInLimits::WaitAfter(10), seconds(512));
  EXPECT_EQ(SignInLimits::WaitAfter(11), SignInLimits::kLongestWait);
  EXPECT_EQ(SignInLimits::WaitAfter(1'000'000), SignInLimits::kLongestWait);
  // Another address is not held up by this one.
  EXPECT_TRUE(limits.Admit("10.0.0.2", t0 + seconds(40)).allowed);
}

// Many connections from one address: only the first attempt is looked at until its wait is
// over, and the right password then ends the waits.
TEST(SignInLimits, ParallelAttemptsOfOneAddressGetOneTry) {
  SignInLimits limits;
  EXPECT_TRUE(limits.Admit("10.0.0.1", t0).allowed);
  for (int k = 0; k < 100; ++k) EXPECT_FALSE(limits.Admit("10.0.0.1", t0).allowed);
  limits.Failed("10.0.0.1", t0);
  ASSERT_TRUE(limits.Admit("10.0.0.1", t0 + seconds(1)).allowed);
  limits.Succeeded("10.0.0.1", t0 + seconds(1));
  ASSERT_TRUE(limits.Admit("10.0.0.1", t0 + seconds(1)).allowed);
  EXPECT_EQ(limits.Failed("10.0.0.1", t0 + seconds(1)).failures, 1);
}

TEST(SignInLimits, AllAddressesShareOneAllowance) {
  SignInLimits limits;
  ASSERT_TRUE(limits.Admit("192.0.2.1", t0).allowed);
  limits.Succeeded("192.0.2.1", t0);  // the operator, who signed in before
  for (int k = 0; k < SignInLimits::kBurst; ++k) {
    std::string client = "10.1.0." + std::to_string(k);
    ASSERT_TRUE(limits.Admit(client, t0).allowed) << k;
    limits.Failed(client, t0);
  }
  SignInLimits::Verdict crowd = limits.Admit("10.2.0.1", t0);
  EXPECT_FALSE(crowd.allowed);
  EXPECT_EQ(crowd.retry_after, seconds(1));
  EXPECT_TRUE(limits.Admit("192.0.2.1", t0).allowed) << "an address that signed in lately";
  EXPECT_TRUE(limits.Admit("10.2.0.1", t0 + SignInLimits::kRefill).allowed);
  EXPECT_FALSE(limits.Admit("10.2.0.2", t0 + SignInLimits::kRefill).allowed);
}

TEST(SignInLimits, AQuietAddressIsForgotten) {
  SignInLimits limits;
  auto now = t0;
  for (int k = 0; k < 12; ++k) {
    ASSERT_TRUE(limits.Admit("10.0.0.1", now).allowed) << k;
    limits.Failed("10.0.0.1", now);
    now += SignInLimits::kLongestWait;
  }
  now += SignInLimits::kForget;
  ASSERT_TRUE(limits.Admit("10.0.0.1", now).allowed);
  EXPECT_EQ(limits.Failed("10.0.0.1", now).hold, seconds(1));
}

TEST(SignInLimits, TheLogSummarisesWhatItLeftOut) {
  SignInLimits limits;
  auto now = t0;
  int64_t lines = 0;
  for (int k = 0; k < 40; ++k) {
    ASSERT_TRUE(limits.Admit("10.0.0.1", now).allowed) << k;
    lines += limits.Failed("10.0.0.1", now).log;
    EXPECT_FALSE(limits.Admit("10.0.0.1", now).allowed);
    now += SignInLimits::kLongestWait;
  }
  EXPECT_EQ(lines, 6) << "failures 1, 2, 4, 8, 16 and 32";
  auto summary = limits.TakeSummary(now);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->failed, 34);
  EXPECT_EQ(summary->refused, 40);
  EXPECT_FALSE(limits.TakeSummary(now + seconds(3600))) << "nothing new to tell";

  limits.Admit("10.0.0.1", now);
  EXPECT_FALSE(limits.Admit("10.0.0.1", now).allowed);
  EXPECT_FALSE(limits.TakeSummary(now + seconds(1))) << "not within a minute of the last one";
  EXPECT_TRUE(limits.TakeSummary(now + SignInLimits::kSummaryEvery));
}

TEST(SignInLimits, TheAddressAnAttemptCountsAgainst) {
  struct Case {
    std::string remote, forwarded_for, key;
  };
  const Case cases[] = {
      {"203.0.113.7:5100", "", "203.0.113.7"},
      {"[2001:db8:1:2:3:4:5:6]:443", "", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:ffff::9]:443", "", "2001:db8:1:2::/64"},
      {"[::ffff:203.0.113.7]:80", "", "203.0.113.7"},
      // Only a proxy on this machine is believed, and only for the address it added itself.
      {"203.0.113.7:5100", "198.51.100.1", "203.0.113.7"},
      {"127.0.0.1:5100", "198.51.100.1", "198.51.100.1"},
      {"127.0.0.1:5100", "10.9.9.9, 198.51.100.1", "198.51.100.1"},
      {"[::1]:5100", "2001:db8::1", "2001:db8::/64"},
      {"127.0.0.1:5100", "198.51.100.1:4711", "198.51.100.1"},
      {"127.0.0.1:5100", "", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clientKey(c.remote, c.forwarded_for), c.key) << c.remote << " " << c.forwarded_for;
  }
}

}  // namespace
}  // namespace ambervane::web
