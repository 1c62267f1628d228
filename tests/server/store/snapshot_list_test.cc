// The check-in path's snapshot list text and memo: the text must be exactly the protocol's, and
// the memo must never answer for a list that changed in the database.
#include "server/store/snapshot_list.h"

#include <gtest/gtest.h>

#include "protocol/records_json.h"
#include "server/store/temp_store.h"

namespace ambervane::store {
namespace {

using protocol::List;
using protocol::SnapshotInfo;
using testing::TempStore;

// Noon UTC on a day of March 2026; the day alone sets the order of the snapshots and reports
// below.
common::Time At(int day) { return common::Time::FromCivil(2026, 3, day, 12, 0, 0); }

TEST(EncodeSnapshots, WritesExactlyWhatTheProtocolWrites) {
  // A list can be empty yet filled, which is not the same as never filled. MarkFilled sets that
  // state, and the cases hold both kinds, for the list itself and for its paths.
  List<std::string> empty_paths;
  empty_paths.MarkFilled();
  List<SnapshotInfo> filled_empty;
  filled_empty.MarkFilled();
  // Files is 2^53 + 1, which a double cannot hold, so a detour through floating point would change
  // the last digit. The path with a NUL gives its length, 6, since a plain literal would end at
  // the NUL.
  const struct {
    std::string name;
    List<SnapshotInfo> list;
  } cases[] = {
      {"never filled", {}},
      {"filled with nothing", filled_empty},
      {"bare entry", {{}}},
      {"every field",
       {{.ID = "4f2a9c1e",
         .Time = common::Time::FromCivil(2026, 3, 5, 9, 9, 2, 120'000'000, -5 * 3600),
         .Paths = {"/etc", "/home"},
         .Status = "ok",
         .VerifiedAt = common::Time::FromCivil(2026, 3, 6, 1, 0, 0, 0, 19800),
         .SizeBytes = -1,
         .Files = 9'007'199'254'740'993,
         .ContentBytes = 1,
         .Measured = true}}},
      {"empty and null paths", {{.ID = "a", .Paths = empty_paths}, {.ID = "b"}}},
      {"texts needing escapes",
       {{.ID = "q\"b\\s\n\t\x01<>&",
         .Paths = {"/caf\xc3\xa9", "/bad\xff", "/sep\xe2\x80\xa8", std::string("/nul\0x", 6),
                   "/del\x7f"},
         .Status = "</script>"}}},
  };
  // The expected text comes from the protocol's own writer, so the two must agree byte for byte,
  // whatever form it gives a value.
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeSnapshots(c.list), protocol::ToJsonText(c.list)) << c.name;
  }
}

TEST(EncodeSnapshots, WritesEveryTimeAsTheProtocolDoes) {
  using common::Time;
  // These sit at the edges of what a timestamp can express: years before 1 and past 9999,
  // half-hour offsets, an offset of 1 h 1 min 1 s, and one of 100 hours.
  const Time times[] = {
      Time(),  // the zero time, year 1
      Time::FromUnix(0),
      Time::FromUnix(-1, 999'999'999),
      Time::FromCivil(2024, 2, 29, 23, 59, 59, 1, 0),
      Time::FromCivil(2026, 3, 5, 9, 9, 2, 100'000'000, 19800),       // +05:30
      Time::FromCivil(2026, 3, 5, 9, 9, 2, 123'456'789, -12 * 3600),  // -12:00
      Time::FromCivil(2026, 3, 5, 9, 9, 2, 0, -30 * 60),              // -00:30
      Time::FromCivil(2026, 3, 5, 9, 9, 2, 0, 3661),                  // seconds in the offset
      Time::FromCivil(9999, 12, 31, 23, 59, 59, 999'999'999, 0),
      Time::FromCivil(9999, 12, 31, 23, 59, 59, 0, -3600),  // year 10000 in UTC, 9999 here
      Time::FromCivil(10000, 1, 1, 0, 0, 0),
      Time::FromCivil(-5, 1, 1, 0, 0, 0),
      Time::FromCivil(2026, 3, 5, 0, 0, 0, 0, 100 * 3600),
  };
  for (const Time& t : times) {
    const List<SnapshotInfo> list = {{.Time = t, .VerifiedAt = t}};
    EXPECT_EQ(EncodeSnapshots(list), protocol::ToJsonText(list)) << t.RFC3339();
  }
}

// An entry is found only if host, repository and list text all match; changing any one of them
// gives null.
TEST(SnapshotMemo, AnswersOnlyForTheTextItWasMadeFrom) {
  SnapshotMemo memo;
  memo.Put(1, "main", "[1]", {{.ID = "a"}});
  ASSERT_NE(memo.Find(1, "main", "[1]"), nullptr);
  EXPECT_EQ(memo.Find(1, "main", "[1]")->list.at(0).ID, "a");
  EXPECT_EQ(memo.Find(1, "main", "[2]"), nullptr);
  EXPECT_EQ(memo.Find(2, "main", "[1]"), nullptr);
  EXPECT_EQ(memo.Find(1, "other", "[1]"), nullptr);

  // With host 1 already in, kMaxEntries more puts go one past the limit, which is what makes the
  // memo drop its old entries.
  for (int64_t host = 2; host < int64_t{SnapshotMemo::kMaxEntries} + 2; ++host) {
    memo.Put(host, "main", "[1]", {});
  }
  EXPECT_EQ(memo.Find(1, "main", "[1]"), nullptr);  // started over when full
}

// The memo sits between the database and the merge; whatever the database holds wins.
TEST(SnapshotMemo, CheckInsMergeWithWhatTheDatabaseHolds) {
  TempStore s;
  auto token = s->EnrollHost("db-01");
  ASSERT_TRUE(token);
  const int64_t host = *s->AuthToken(*token);
  const auto save = [&](const CheckIn& c) { return s->SaveCheckIn(host, c); };
  // Gives the stored status of the first snapshot, here a, or "?" if the list is empty or cannot
  // be read.
  const auto verdict = [&] {
    auto list = protocol::FromJsonText<std::vector<SnapshotInfo>>(
        s.Text("SELECT snapshots_json FROM repository_snapshots"));
    return list && !list->empty() ? list->front().Status : "?";
  };
  // A new snapshot makes each of these reports rewrite the list with its merge.
  const List<SnapshotInfo> bare = {{.ID = "a", .Time = At(1)}, {.ID = "b", .Time = At(2)}};
  const List<SnapshotInfo> bare2 = {{.ID = "a", .Time = At(1)}, {.ID = "c", .Time = At(3)}};
  const List<SnapshotInfo> failed = {{.ID = "a", .Time = At(1), .Status = "fail"}};
  // This first save leaves "fail" as the verdict on a, the value a stale memo would bring back.
  ASSERT_TRUE(save({.SentAt = At(5), .Repos = {{.Name = "main", .Snapshots = failed}}}));

  // Changed behind the store's back.
  s.Exec(R"(UPDATE repository_snapshots SET snapshots_json =
            '[{"id":"a","time":"2026-03-01T12:00:00Z","paths":null,"status":"ok"}]')");
  // The report carries no status for a, so the verdict must come from the stored list: "ok" from
  // the database, not the "fail" saved before.
  ASSERT_TRUE(save({.SentAt = At(6), .Repos = {{.Name = "main", .Snapshots = bare}}}));
  EXPECT_EQ(verdict(), "ok");

  // A write that rolled back.
  s.Exec("CREATE TRIGGER stop BEFORE INSERT ON check_result BEGIN SELECT RAISE(ABORT, 'no'); END");
  // The report needs a result for the trigger to fire on. Its insert aborts, and the "fail" sent
  // for a must be undone with it.
  EXPECT_FALSE(save({.SentAt = At(7),
                     .Repos = {{.Name = "main",
                                .Snapshots = failed,
                                .Results = {{.Kind = "restore_test", .Status = "fail"}}}}}));
  s.Exec("DROP TRIGGER stop");
  // Again no status is sent for a, so a "fail" here would mean the memo had kept the list of the
  // save that was rolled back.
  ASSERT_TRUE(save({.SentAt = At(8), .Repos = {{.Name = "main", .Snapshots = bare2}}}));
  EXPECT_EQ(verdict(), "ok");
}

}  // namespace
}  // namespace ambervane::store
