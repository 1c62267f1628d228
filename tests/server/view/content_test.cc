// Content findings: the shrunken newest backup, dump problems and dump lines.
#include "server/view/content.h"

#include <gtest/gtest.h>

#include "server/view/rows.h"

namespace ambervane::view {
namespace {

using protocol::DumpCheck;
using protocol::SnapshotInfo;
using testing::At;
using testing::Snap;

TEST(SnapshotAnomaly, NewestJudgedAgainstTheUsualOfItsPathSet) {
  // A binary megabyte, which the messages print as "MB": 49 * MB reads "49.0 MB".
  const int64_t MB = 1 << 20;
  struct Case {
    std::string name;
    std::vector<SnapshotInfo> snaps;
    std::optional<std::string> want;
  };
  // The newest snapshot is compared with the median of up to five earlier ones, and falling under
  // half in either files or bytes is enough. 400 of 1,000 files is reported and 600 is not; 49 of
  // 100 MB is reported and exactly 50 is not. In the last-five case the base is days 6 to 10 with
  // a median of 100 files, so 60 passes. Had all ten counted, the median would be 9,000 and 60
  // would be reported.
  const Case cases[] = {
      {"under half the files",
       {Snap(At(1, 2), 1000, 0), Snap(At(2, 2), 1000, 0), Snap(At(3, 2), 1000, 0),
        Snap(At(5, 7, 9), 400, 0)},
       "the newest backup (2026-03-05 07:09) is much smaller than usual: 0 B and 400 files, "
       "usually about 0 B and 1,000 files — a source folder may be missing, unmounted or "
       "emptied"},
      {"just over half the files",
       {Snap(At(1, 2), 1000, 0), Snap(At(2, 2), 1000, 0), Snap(At(3, 2), 1000, 0),
        Snap(At(5, 7, 9), 600, 0)},
       std::nullopt},
      {"under half the bytes",
       {Snap(At(1), 10, 100 * MB), Snap(At(2), 10, 100 * MB), Snap(At(3), 10, 49 * MB)},
       "the newest backup (2026-03-03 00:00) is much smaller than usual: 49.0 MB and 10 files, "
       "usually about 100.0 MB and 10 files — a source folder may be missing, unmounted or "
       "emptied"},
      {"exactly half the bytes",
       {Snap(At(1), 10, 100 * MB), Snap(At(2), 10, 100 * MB), Snap(At(3), 10, 50 * MB)},
       std::nullopt},
      {"empty newest",
       {Snap(At(1), 1234567, 3 * MB), Snap(At(2), 1234567, 3 * MB), Snap(At(3), 0, 0)},
       "the newest backup (2026-03-03 00:00) is empty — 0 files, usually about 3.0 MB and "
       "1,234,567 files; the backed-up folder may be missing or unmounted"},
      {"two snapshots are never judged", {Snap(At(1), 1000, MB), Snap(At(2), 0, 0)}, std::nullopt},
      {"unmeasured snapshots are ignored",
       {Snap(At(1), 1000, MB), Snap(At(2), 1000, MB), Snap(At(3), 0, 0, false)},
       std::nullopt},
      {"other path sets are not compared",
       {Snap(At(1), 1000, MB), Snap(At(2), 1000, MB), Snap(At(3), 10, 1, true, {"/etc"})},
       std::nullopt},
      {"path order does not split a set",
       {Snap(At(1), 1000, MB, true, {"/a", "/b"}), Snap(At(2), 1000, MB, true, {"/b", "/a"}),
        Snap(At(3), 10, MB, true, {"/a", "/b"})},
       "the newest backup (2026-03-03 00:00) is much smaller than usual: 1.0 MB and 10 files, "
       "usually about 1.0 MB and 1,000 files — a source folder may be missing, unmounted or "
       "emptied"},
      // Only the five before the newest count: the big old ones fall out of the base.
      {"base is the last five",
       {Snap(At(1), 9000, MB), Snap(At(2), 9000, MB), Snap(At(3), 9000, MB), Snap(At(4), 9000, MB),
        Snap(At(5), 9000, MB), Snap(At(6), 100, MB), Snap(At(7), 100, MB), Snap(At(8), 100, MB),
        Snap(At(9), 100, MB), Snap(At(10), 100, MB), Snap(At(11), 60, MB)},
       std::nullopt},
      {"list order does not matter",
       {Snap(At(3), 400, 0), Snap(At(1), 1000, 0), Snap(At(2), 1000, 0)},
       "the newest backup (2026-03-03 00:00) is much smaller than usual: 0 B and 400 files, "
       "usually about 0 B and 1,000 files — a source folder may be missing, unmounted or "
       "emptied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional means that nothing unusual was found.
    EXPECT_EQ(testing::Found(snapshotAnomaly(c.snaps)), c.want);
  }
}

// A message converted to UTC would say 06:09 and fail the comparison below.
TEST(SnapshotAnomaly, TimeIsPrintedInTheZoneItWasStoredWith) {
  const common::Time local = At(3, 6, 9).In(3600);  // 07:09 at +01:00
  const std::optional<std::string> text =
      testing::Found(snapshotAnomaly({Snap(At(1), 10, 1), Snap(At(2), 10, 1), Snap(local, 0, 0)}));
  // Stops the test before the empty optional would be dereferenced.
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("the newest backup (2026-03-03 07:09) is empty")) << *text;
}

TEST(Content, MedianAndThousands) {
  // An empty list gives 0 instead of reading an element that is not there.
  EXPECT_EQ(median({}), 0);
  EXPECT_EQ(median({7}), 7);
  EXPECT_EQ(median({3, 1, 2}), 2);
  // Sorted this is 1 2 3 4, and index 4 / 2 = 2 holds 3.
  EXPECT_EQ(median({4, 1, 3, 2}), 3);  // the upper middle
  EXPECT_EQ(thousands(0), "0");
  EXPECT_EQ(thousands(999), "999");
  EXPECT_EQ(thousands(1000), "1,000");
  EXPECT_EQ(thousands(1234567), "1,234,567");
  // The minus sign must not count as a digit when the groups of three are formed.
  EXPECT_EQ(thousands(-1234), "-1,234");
}

// Covers three functions on the same dumps: dumpProblem picks a single worst problem, dumpLines
// describes every dump, and dumpName gives the short name both of them show.
TEST(Content, DumpProblemAndLines) {
  const DumpCheck ok{.Path = "/var/backups/a.sql", .Status = "ok", .Detail = "complete, 2.0 MB"};
  const DumpCheck warn{.Path = "/var/backups/b.sql.gz", .Status = "warn", .Detail = "empty"};
  const DumpCheck fail{.Path = "/var/backups/db.sql", .Status = "fail", .Detail = "cut off"};
  const DumpCheck missing{.Path = "/var/backups/", .Status = "fail", .Detail = "no dump found"};

  using Problem = std::pair<std::string, std::string>;
  // The failure comes last in the list and still wins over the earlier warning, so severity
  // decides and not position.
  EXPECT_EQ(dumpProblem({ok, warn, fail}),
            Problem("fail", "database dump db.sql in the newest backup — cut off"));
  EXPECT_EQ(dumpProblem({ok, warn}),
            Problem("warn", "database dump b.sql.gz in the newest backup — empty"));
  EXPECT_EQ(dumpProblem({missing}),
            Problem("fail", "database dump /var/backups/ in the newest backup — no dump found"));
  // A pair of empty strings means no problem, both for good dumps and for no dumps at all.
  EXPECT_EQ(dumpProblem({ok}), Problem("", ""));
  EXPECT_EQ(dumpProblem({}), Problem("", ""));

  // Good dumps get a line too, in the order given; the flag marks the ones with a problem.
  EXPECT_EQ(dumpLines({ok, fail}),
            (std::vector<DumpLine>{{"Database dump a.sql — complete, 2.0 MB", false},
                                   {"Database dump db.sql — cut off", true}}));
  EXPECT_TRUE(dumpLines({}).empty());

  // Cutting after the last slash would leave an empty name here, so the whole path is kept. A path
  // without a slash is already the name.
  EXPECT_EQ(dumpName("/var/backups/"), "/var/backups/");
  EXPECT_EQ(dumpName("/var/backups/db.sql"), "db.sql");
  EXPECT_EQ(dumpName("db.sql"), "db.sql");
}

}  // namespace
}  // namespace ambervane::view
