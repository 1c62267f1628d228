// When the agent posts again after a busy server turned a report away.
#include "agent/report_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ambervane::agent {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

TEST(ParseRetryAfter, SecondsAndDates) {
  const common::Time now = common::Time::FromCivil(2026, 12, 18, 10, 0, 0);
  struct Case {
    std::string value;
    std::optional<seconds> want;
  } cases[] = {
      {"0", 0s},
      {"7", 7s},
      {" 120 ", 120s},
      {"99999999999999", 999'999'999s},  // absurdly long: the longest, capped by the caller
      {"Fri, 18 Dec 2026 10:00:45 GMT", 45s},
      {"Fri, 18 Dec 2026 09:59:00 GMT", 0s},  // already past
      {"Sat, 19 Dec 2026 10:00:00 GMT", 86400s},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Fri, 18 Dec 2026 10:00:45 CET", std::nullopt},
      {"Fri, 18 Foo 2026 10:00:45 GMT", std::nullopt},
      {"Fri, 18 Dec 2026 10:00:45 GMT trailing", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << "\"" << c.value << "\"";
  }
}

TEST(NextAttempt, NeverBeforeTheWaitAndSpreadOverAsLongAgain) {
  const GateClock::time_point now = GateClock::time_point() + 1000h;
  struct Case {
    seconds retry_after;
    double jitter;
    std::chrono::milliseconds want;  // after now
  } cases[] = {
      {10s, 0, 10s},
      {10s, 0.5, 15s},
      {10s, 0.75, 17'500ms},
      {0s, 0.25, 250ms},              // no wait asked: still spread over a second
      {1s, 0.5, 1'500ms},
      {3600s, 0, 900s},               // capped at the longest wait honoured
      {3600s, 0.5, 1350s},
      {-5s, 0, 0s},                   // nonsense reads as no wait
      {10s, -1, 10s},                 // a jitter source out of range is held to [0, 1]
      {10s, 7, 20s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextAttempt(now, c.retry_after, c.jitter) - now, c.want)
        << c.retry_after.count() << " s, jitter " << c.jitter;
  }
}

// Sequences of events on one gate: what is owed and when.
TEST(ReportGate, OwesTheKeptReportOrANewCycleWhenItOpens) {
  const GateClock::time_point t0 = GateClock::time_point() + 1000h;
  using Owed = ReportGate::Owed;
  enum Event { kTurnedAway, kResend, kCycleDue };
  struct Step {
    Event event;
    seconds at;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;  // turned away: until t0 + `at`; the others happen at t0 + `at`
    Owed want_early;          // Take just before the gate opens
    Owed want;                // Take when it opens
  } cases[] = {
      {"turned-away full report", {{kTurnedAway, 30s}, {kResend, 0s}}, Owed::kNothing,
       Owed::kResend},
      {"a cycle falls due meanwhile: a new report, not the kept copy",
       {{kTurnedAway, 30s}, {kResend, 0s}, {kCycleDue, 10s}}, Owed::kNothing, Owed::kCycle},
      {"turned-away announcement", {{kTurnedAway, 30s}, {kCycleDue, 0s}}, Owed::kNothing,
       Owed::kCycle},
      {"a later refusal moves the opening", {{kTurnedAway, 30s}, {kResend, 0s}, {kTurnedAway, 40s}},
       Owed::kNothing, Owed::kResend},
      {"an earlier time does not reopen it", {{kTurnedAway, 30s}, {kTurnedAway, 5s}, {kResend, 0s}},
       Owed::kNothing, Owed::kResend},
      {"a keep-alive turned away owes nothing", {{kTurnedAway, 30s}}, Owed::kNothing,
       Owed::kNothing},
  };
  for (const Case& c : cases) {
    ReportGate gate;
    for (const Step& s : c.steps) {
      switch (s.event) {
        case kTurnedAway:
          gate.TurnedAway(t0 + s.at);
          break;
        case kResend:
          gate.OweResend();
          break;
        case kCycleDue:
          EXPECT_FALSE(gate.MayRunCycle(t0 + s.at)) << c.name;
          break;
      }
    }
    const GateClock::time_point opens = gate.OpensAt();
    EXPECT_FALSE(gate.Open(opens - 1ms)) << c.name;
    EXPECT_EQ(gate.Due().has_value(), c.want != Owed::kNothing) << c.name;
    if (gate.Due()) {
      EXPECT_EQ(*gate.Due(), opens) << c.name;
    }
    EXPECT_EQ(gate.Take(opens - 1ms), c.want_early) << c.name;
    EXPECT_EQ(gate.Take(opens), c.want) << c.name;
    // Taken once: owed no more, and the open gate lets cycles run.
    EXPECT_EQ(gate.Take(opens + 1s), Owed::kNothing) << c.name;
    EXPECT_FALSE(gate.Due()) << c.name;
    EXPECT_TRUE(gate.MayRunCycle(opens)) << c.name;
  }
}

}  // namespace
}  // namespace ambervane::agent
