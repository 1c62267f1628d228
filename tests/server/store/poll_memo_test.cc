// The memory of poll answers: a fill that raced with a write is not kept, and each kind of
// forgetting drops exactly what it names.
#include "server/store/poll_memo.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace ambervane::store {
namespace {

// Each hash has its own token row and host in these tests, kA with row 10 and host 1, kB with row
// 11 and host 2, so a drop by row and a drop by host both show which entry they hit.
const PollMemo::TokenHash kA = common::Sha256("token a");
const PollMemo::TokenHash kB = common::Sha256("token b");
constexpr PollAnswer kHost1{.HostID = 1, .Work = false, .PollSec = 900};
constexpr PollAnswer kHost2{.HostID = 2, .Work = true, .PollSec = 60};

// The fill begins and ends with no write in between, so the offer is kept.
void Remember(PollMemo& m, const PollMemo::TokenHash& hash, int64_t row, const PollAnswer& a) {
  m.Offer(m.BeginFill(), hash, row, a);
}

// The fill is begun before the write and offered after it. Hosts 7 and row 99 match nothing
// offered here, and the fill for kA is still refused, so a write to any row ends the fills under
// way; another fill does not.
TEST(PollMemo, AFillRacingWithAWriteIsNotKept) {
  const struct {
    std::string between;
    std::function<void(PollMemo&)> write;
    bool kept;
  } cases[] = {
      {"nothing", [](PollMemo&) {}, true},
      {"another fill", [](PollMemo& m) { Remember(m, kB, 11, kHost2); }, true},
      {"a write to a host row", [](PollMemo& m) { m.HostChanged(7); }, false},
      {"a host re-read", [](PollMemo& m) { m.UpdateHost(7, {}); }, false},
      {"a token forgotten", [](PollMemo& m) { m.ForgetToken(99); }, false},
      {"a host deleted", [](PollMemo& m) { m.ForgetHost(7); }, false},
      {"everything forgotten", [](PollMemo& m) { m.Clear(); }, false},
  };
  for (const auto& c : cases) {
    PollMemo m;
    const PollMemo::Fill fill = m.BeginFill();
    c.write(m);
    m.Offer(fill, kA, 10, kHost1);
    EXPECT_EQ(m.Find(kA).has_value(), c.kept) << c.between;
  }
}

TEST(PollMemo, ForgettingDropsWhatItNames) {
  const struct {
    std::string what;
    std::function<void(PollMemo&)> forget;
    bool a_left, b_left;
  } cases[] = {
      {"token row of a", [](PollMemo& m) { m.ForgetToken(10); }, false, true},
      {"an unknown token row", [](PollMemo& m) { m.ForgetToken(12); }, true, true},
      {"host 1", [](PollMemo& m) { m.ForgetHost(1); }, false, true},
      {"host 1's facts", [](PollMemo& m) { m.HostChanged(1); }, false, true},
      {"everything", [](PollMemo& m) { m.Clear(); }, false, false},
  };
  // Both entries are put in first, so each case shows what goes and what stays. Row 12 belongs to
  // neither and drops nothing.
  for (const auto& c : cases) {
    PollMemo m;
    Remember(m, kA, 10, kHost1);
    Remember(m, kB, 11, kHost2);
    c.forget(m);
    EXPECT_EQ(m.Find(kA).has_value(), c.a_left) << c.what;
    EXPECT_EQ(m.Find(kB).has_value(), c.b_left) << c.what;
  }
}

TEST(PollMemo, AReReadHostAnswersWithItsNewFacts) {
  PollMemo m;
  Remember(m, kA, 10, kHost1);
  // The entry stays under kA with host 1, while Work turns from false to true and PollSec from 900
  // to 300.
  m.UpdateHost(1, PollHost{.Work = true, .PollSec = 300});
  EXPECT_EQ(m.Find(kA), (PollAnswer{.HostID = 1, .Work = true, .PollSec = 300}));
  // A host not remembered is not made up from a re-read.
  m.UpdateHost(2, PollHost{.Work = true, .PollSec = 300});
  EXPECT_FALSE(m.HasHost(2));
}

}  // namespace
}  // namespace ambervane::store
