// Check-in persistence on a real database file: what each report changes, what it keeps, and
// that a failing statement leaves the database as it was.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "protocol/records_json.h"
#include "server/store/temp_store.h"

namespace ambervane::store {
namespace {

using namespace std::chrono_literals;
using protocol::CheckResult;
using protocol::RepoReport;
using protocol::SnapshotInfo;
using testing::TempStore;

// Noon UTC unless told otherwise. The expected strings below rely on the missing offset meaning
// UTC: At(5, 7, 30) comes back from the database as "2026-03-05 07:30:00".
common::Time At(int day, int hour = 12, int minute = 0) {
  return common::Time::FromCivil(2026, 3, day, hour, minute, 0);
}

class CheckInTest : public ::testing::Test {
 protected:
  // Check-ins are saved under a host id, not a token, so the token from enrolling is traded for
  // the id here. A fatal failure in SetUp keeps the test body from running with host still 0.
  void SetUp() override {
    auto token = s->EnrollHost("db-01");
    ASSERT_TRUE(token);
    host = *s->AuthToken(*token);
  }

  // For check-ins that must succeed. The ASSERT returns from this helper alone: the test is marked
  // as failed but goes on after the call. A test that expects an error has to call SaveCheckIn
  // itself.
  void Save(const CheckIn& c) {
    auto r = s->SaveCheckIn(host, c);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  // Goes through the store's JSON reader, so it returns what the column means, not its exact text.
  // Text that cannot be read fails the test and yields an empty list, so callers assert the size
  // before they index. The name is pasted into the SQL and must hold no quote.
  std::vector<SnapshotInfo> StoredSnapshots(const std::string& repo) {
    std::string json = s.Text(
        "SELECT s.snapshots_json FROM repository r JOIN repository_snapshots s "
        "ON s.repo_id = r.id WHERE r.name = '" + repo + "'");
    auto list = protocol::FromJsonText<std::vector<SnapshotInfo>>(json);
    EXPECT_TRUE(list.has_value()) << json;
    return list.value_or(std::vector<SnapshotInfo>{});
  }

  // The arrow reaches the store under test; the dot runs SQL beside it, to look at rows or to set
  // up states that a check-in would not produce. gtest builds a new fixture for each test, so no
  // rows carry over from one to the next.
  TempStore s;
  int64_t host = 0;
};

TEST_F(CheckInTest, HostRowTakesTheReportsTimeVersionAndInterval) {
  // Whole seconds are kept and the fraction is cut, so 1900ms becomes 1. An interval with no
  // positive whole second, such as 0s, 500ms or -5s, is stored as 900 instead.
  const struct {
    protocol::Duration interval;
    int64_t stored;
  } cases[] = {{0s, 900}, {500ms, 900}, {1900ms, 1}, {-5s, 900}, {1h, 3600}};
  // 09:09:02.75 at +02:00 is 07:09:02 UTC; the fraction is dropped.
  const common::Time sent = common::Time::FromCivil(2026, 3, 5, 9, 9, 2, 750'000'000, 7200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval.String());
    Save({.AgentVersion = "106", .ReportInterval = c.interval, .SentAt = sent});
    // These reports carry no receipt time, which is why the sent time shows up as last_seen. The
    // version stays the same in each round while the interval changes.
    EXPECT_EQ(s.Rows("SELECT last_seen, agent_version, expected_report_interval FROM host"),
              "2026-03-05 07:09:02|106|" + std::to_string(c.stored) + "\n");
  }

  Save({.SentAt = sent, .Health = protocol::HostHealth{.ResticVersion = "0.14.0"}});
  Save({.SentAt = sent});  // no health: the stored one stays
  // The exact text also shows that health fields left unset are not written to the JSON.
  EXPECT_EQ(s.Text("SELECT health_json FROM host"), R"({"restic_version":"0.14.0"})");
}

// The server's clock dates the report; the agent's is measured against it.
TEST_F(CheckInTest, TheReceiptTimeIsLastSeenAndBoundsTheResultTimes) {
  const common::Time received = At(10);
  // Skew is sent minus received in seconds: 30 days ahead gives 30 * 86400 = 2592000, an hour
  // behind gives -3600. A result takes the earlier of the two times, so a fast clock cannot date
  // it in the future, while a slow one keeps its own 11:00.
  const struct {
    std::string name;  // and what was stored before
    common::Time sent;
    std::string last_seen, result_ts, skew;
  } cases[] = {
      {"a clock 30 days ahead (was: last_seen and results 30 days in the future)",
       received.Add(30 * 24h), "2026-03-10 12:00:00", "2026-03-10 12:00:00", "2592000"},
      {"a clock an hour behind (was: last_seen an hour old at every report)", received.Add(-1h),
       "2026-03-10 12:00:00", "2026-03-10 11:00:00", "-3600"},
      {"no receipt time: the agent's clock stands in", received, "2026-03-10 12:00:00",
       "2026-03-10 12:00:00", "NULL"},
  };
  for (const auto& c : cases) {
    // Takes the last round's check result with it, so the ts read below belongs to this round.
    s.Exec("DELETE FROM repository");
    // Without this reset the NULL expected in the last case could not be told from a skew left
    // over from the case before.
    s.Exec("UPDATE host SET clock_skew = NULL");
    // An expected skew of "NULL" doubles as the mark for the case without a receipt time:
    // ReceivedAt is then a zero Time, and there is nothing to measure the agent's clock against.
    Save({.SentAt = c.sent,
          .ReceivedAt = c.skew == "NULL" ? common::Time{} : received,
          .Repos = {{.Name = "main",
                     .FreeBytes = 500,
                     .Results = {{.Kind = "restore_test", .Status = "ok"}}}}});
    EXPECT_EQ(s.Text("SELECT last_seen FROM host"), c.last_seen) << c.name;
    EXPECT_EQ(s.Text("SELECT ts FROM check_result"), c.result_ts) << c.name;
    EXPECT_EQ(s.Text("SELECT clock_skew FROM host"), c.skew) << c.name;
  }
}

// All dumps of a report fold into a single result row: a pass gives the number of dumps that
// passed, a failure gives the path and detail of the worst one. The unread dump also has the
// status "ok"; what sets it apart from one that passed is its detail.
TEST_F(CheckInTest, DumpChecksLeaveOneResultRowPerReport) {
  // A dump found but not read back says "not checked" and passes nothing: neither in the result
  // row the report counts nor in the day's tally the calendar draws.
  const protocol::DumpCheck unread{
      .Path = "/big.dump", .Snapshot = "s1", .Status = "ok",
      .Detail = "present, 900 GB — too large to read back every night, not checked"};
  const struct {
    std::string name;
    std::vector<protocol::DumpCheck> dumps;
    std::string row;  // "" for none
    // Runs count reports, not dumps: two passing dumps give "1|1|1". The worst outcome is 1 for ok
    // and 3 for fail, so a failed report gives "3|1|0".
    std::string day;  // dumps worst|runs|passed of the day, "" for no day row
  } cases[] = {
      {"none carried", {}, "", ""},
      {"all passed",
       {{.Path = "/a.sql", .Snapshot = "s1", .Status = "ok"},
        {.Path = "/b.sql", .Snapshot = "s1", .Status = "ok"}},
       "dump|ok|2 dumps passed their checks|s1\n", "1|1|1\n"},
      {"the worst one speaks",
       {{.Path = "/a.sql", .Snapshot = "s1", .Status = "warn", .Detail = "much smaller"},
        {.Path = "/b.sql", .Snapshot = "s1", .Status = "fail", .Detail = "cut off"}},
       "dump|fail|/b.sql — cut off|s1\n", "3|1|0\n"},
      {"found but not read: no pass", {unread}, "", ""},
      {"only the one read passes",
       {unread, {.Path = "/a.sql", .Snapshot = "s1", .Status = "ok"}},
       "dump|ok|1 dump passed its check|s1\n", "1|1|1\n"},
      {"a cut-off one beside an unread one fails",
       {unread, {.Path = "/a.sql", .Snapshot = "s1", .Status = "fail", .Detail = "cut off"}},
       "dump|fail|/a.sql — cut off|s1\n", "3|1|0\n"},
  };
  for (const auto& c : cases) {
    // Result rows and day rows go with their repository. Otherwise the tallies of March 5 would
    // add up across the cases, since each one reports at the same time.
    s.Exec("DELETE FROM repository");
    Save({.SentAt = At(5), .Repos = {{.Name = "main", .Dumps = c.dumps}}});
    // Each row ends in a newline, so comparing the whole text also proves that there is one row,
    // or none for "".
    EXPECT_EQ(s.Rows("SELECT kind, status, detail, snapshot_id FROM check_result"), c.row)
        << c.name;
    EXPECT_EQ(s.Rows("SELECT dumps, dumps_runs, dumps_passed FROM repo_day"), c.day) << c.name;
  }
}

// The first report fills the columns and the second leaves most of them out, so a value that
// survives must come from the first.
TEST_F(CheckInTest, RepositoryKeepsWhatALaterReportDoesNotCarry) {
  Save({.SentAt = At(5),
        .Repos = {{.Name = "main",
                   .Path = "/srv/restic",
                   .Type = "restic",
                   .LastBackupAt = At(5, 3),
                   .SizeBytes = 1000,
                   .FreeBytes = 500,
                   .Snapshots = {{.ID = "aaaa", .Time = At(5, 3)}},
                   .Job = protocol::JobDiag{.Found = true, .Unit = "backup.service"},
                   .Dumps = {{.Path = "/db.sql", .Status = "ok"}},
                   .Discovered = "/etc/systemd/system/backup.service",
                   .Health = protocol::RepoHealth{.Keys = 2}}}});
  // quote() shows an empty discovered_from as '' and would show a missing one as NULL. The
  // snapshots live in a table of their own and are counted through a subquery.
  const std::string columns =
      "SELECT type, path, last_backup_at, size_bytes, free_bytes, "
      "(SELECT count(*) FROM repository_snapshots WHERE repo_id = repository.id), "
      "job_json, dumps_json, quote(discovered_from), health_json FROM repository";
  // The middle part of the row, used in both comparisons below: the second report must leave it as
  // it was, down to the JSON text.
  const std::string kept =
      "|2026-03-05 03:00:00|1000|500|1|{\"found\":true,\"unit\":\"backup.service\"}|"
      "[{\"path\":\"/db.sql\",\"snapshot\":\"\",\"status\":\"ok\",\"detail\":\"\"}]|";
  EXPECT_EQ(s.Rows(columns),
            "restic|/srv/restic" + kept + "'/etc/systemd/system/backup.service'|{\"keys\":2}\n");

  // Nothing measured, nothing listed: only type, path and the discovery file are replaced.
  Save({.SentAt = At(6), .Repos = {{.Name = "main", .Path = "/mnt/restic", .Type = "restic"}}});
  // The discovery file is emptied because the second report names none, while health, also absent
  // from that report, keeps its two keys.
  EXPECT_EQ(s.Rows(columns), "restic|/mnt/restic" + kept + "''|{\"keys\":2}\n");
  // A repository is matched by its name within the host. The changed path must update the row, not
  // add a second one.
  EXPECT_EQ(s.Int("SELECT count(*) FROM repository"), 1);
}

// Both results get the report's 07:30, as they carry no time of their own. Reading by id shows
// that rows are added in the order of the list, and quote() tells the empty detail and snapshot id
// of the lock row from the NULL in bytes and live.
TEST_F(CheckInTest, CheckResultsAreStoredWithTheReportsTime) {
  Save({.SentAt = At(5, 7, 30),
        .Repos = {{.Name = "main",
                   .Results = {{.Kind = "restore_test",
                                .Status = "ok",
                                .Detail = "restored /etc/fstab",
                                .SnapshotID = "aaaa",
                                .RepoSizeBytes = 1000,
                                .SnapshotCount = 3,
                                .SubsetDone = 2,
                                .SubsetTotal = 12,
                                .DurationMs = 1500,
                                .Bytes = 2048,
                                .Live = "identical"},
                               {.Kind = "lock", .Status = "fail"}}}}});
  // A result without the restore's size and comparison leaves them NULL, also after one with.
  EXPECT_EQ(s.Rows("SELECT ts, kind, status, quote(detail), repo_size, snapshot_count, "
                   "duration_ms, subset_done, subset_total, quote(snapshot_id), quote(bytes), "
                   "quote(live) FROM check_result ORDER BY id"),
            "2026-03-05 07:30:00|restore_test|ok|'restored /etc/fstab'|1000|3|1500|2|12|'aaaa'|"
            "2048|'identical'\n"
            "2026-03-05 07:30:00|lock|fail|''|0|0|0|0|0|''|NULL|NULL\n");
}

// A stored snapshot has two parts that are inherited separately: the verdict with its time, and
// the size with its counts. A part the new report fills in wins; a part it leaves empty is taken
// from the stored snapshot with the same ID.
TEST_F(CheckInTest, ReportedSnapshotsInheritTheStoredVerdicts) {
  const common::Time verified = At(4, 2);
  // Three starting points: a has a verdict and a full measurement, b has just a verdict, c has
  // just a size.
  Save({.SentAt = At(5),
        .Repos = {
            {.Name = "main",
             .Snapshots = {{.ID = "a",
                            .Time = At(1),
                            .Status = "ok",
                            .VerifiedAt = verified,
                            .SizeBytes = 10,
                            .Files = 5,
                            .ContentBytes = 50,
                            .Measured = true},
                           {.ID = "b", .Time = At(2), .Status = "fail", .VerifiedAt = verified},
                           {.ID = "c", .Time = At(3), .SizeBytes = 30}}}}});

  // a: nothing new, takes everything stored; b: a new verdict wins; c: a new size wins;
  // d: new, nothing to inherit.
  Save({.SentAt = At(6),
        .Repos = {{.Name = "main",
                   .Snapshots = {{.ID = "a", .Time = At(1)},
                                 {.ID = "b", .Time = At(2), .Status = "ok", .VerifiedAt = At(6)},
                                 {.ID = "c", .Time = At(3), .SizeBytes = 31},
                                 {.ID = "d", .Time = At(4)}}}}});
  // The merged list follows the new report in members and order; the old list supplies values, not
  // entries.
  const std::vector<SnapshotInfo> want = {
      {.ID = "a",
       .Time = At(1),
       .Status = "ok",
       .VerifiedAt = verified,
       .SizeBytes = 10,
       .Files = 5,
       .ContentBytes = 50,
       .Measured = true},
      {.ID = "b", .Time = At(2), .Status = "ok", .VerifiedAt = At(6)},
      {.ID = "c", .Time = At(3), .SizeBytes = 31},
      {.ID = "d", .Time = At(4)}};
  // Comparing both lists as JSON covers each field that is written, without a comparison operator
  // on SnapshotInfo.
  EXPECT_EQ(protocol::ToJsonText(StoredSnapshots("main")), protocol::ToJsonText(want));

  // A snapshot that drops out of the list takes its verdict with it.
  Save({.SentAt = At(7), .Repos = {{.Name = "main", .Snapshots = {{.ID = "d", .Time = At(4)}}}}});
  // Inheritance looks no further back than the list stored last. That one held just d, so a comes
  // back as if it were new, although it had a verdict two reports earlier.
  Save({.SentAt = At(8),
        .Repos = {{.Name = "main",
                   .Snapshots = {{.ID = "a", .Time = At(1)}, {.ID = "d", .Time = At(4)}}}}});
  auto after = StoredSnapshots("main");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].Status, "");
  EXPECT_FALSE(after[0].Measured);
}

// A report that repeats the stored list must store it unchanged; one that differs anywhere,
// even only in a time's offset, must store the merge.
TEST_F(CheckInTest, AReportDifferingInAnyFieldReplacesTheStoredList) {
  const common::Time verified = At(4, 2);
  // The first entry is fully measured and verified; the second has a file count without Measured
  // being set, so the cases can change a count of either sort.
  const std::vector<SnapshotInfo> stored = {{.ID = "a",
                                             .Time = At(1),
                                             .Paths = {"/etc"},
                                             .Status = "ok",
                                             .VerifiedAt = verified,
                                             .SizeBytes = 10,
                                             .Files = 5,
                                             .ContentBytes = 50,
                                             .Measured = true},
                                            {.ID = "b", .Time = At(2), .Files = 7}};
  // Works on a copy of the stored list, so each case spells out its one difference and the cases
  // do not affect each other.
  const auto with = [&](auto change) {
    std::vector<SnapshotInfo> list = stored;
    change(list);
    return list;
  };
  // In most cases want equals what was reported, as the report carries its own values. The second
  // case differs: its first snapshot comes with no verdict and no size, and the merge must restore
  // the stored list in full.
  const struct {
    std::string name;
    std::vector<SnapshotInfo> reported;
    std::vector<SnapshotInfo> want;
  } cases[] = {
      {"the same list", stored, stored},
      {"nothing to inherit sent",
       with([](auto& l) { l[0] = {.ID = "a", .Time = l[0].Time, .Paths = {"/etc"}}; }), stored},
      {"a new verdict", with([](auto& l) { l[0].Status = "fail"; }),
       with([](auto& l) { l[0].Status = "fail"; })},
      {"a new verification time", with([&](auto& l) { l[0].VerifiedAt = At(6); }),
       with([&](auto& l) { l[0].VerifiedAt = At(6); })},
      {"a new size", with([](auto& l) { l[0].SizeBytes = 11; }),
       with([](auto& l) { l[0].SizeBytes = 11; })},
      {"a new measurement", with([](auto& l) { l[0].Files = 6; }),
       with([](auto& l) { l[0].Files = 6; })},
      {"an unmeasured count", with([](auto& l) { l[1].Files = 8; }),
       with([](auto& l) { l[1].Files = 8; })},
      {"the same time in another zone", with([](auto& l) { l[1].Time = l[1].Time.In(3600); }),
       with([](auto& l) { l[1].Time = l[1].Time.In(3600); })},
      {"paths listed as empty", with([](auto& l) { l[1].Paths.MarkFilled(); }),
       with([](auto& l) { l[1].Paths.MarkFilled(); })},
      {"another order", with([](auto& l) { std::swap(l[0], l[1]); }),
       with([](auto& l) { std::swap(l[0], l[1]); })},
      {"one snapshot fewer", with([](auto& l) { l.pop_back(); }),
       with([](auto& l) { l.pop_back(); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the base list back first, so that the save below is merged with it and not with the
    // result of the case before.
    Save({.SentAt = At(5), .Repos = {{.Name = "main", .Snapshots = stored}}});
    Save({.SentAt = At(6), .Repos = {{.Name = "main", .Snapshots = c.reported}}});
    // The raw column text is compared, not a list read back from it. This way the check also
    // covers how a value is written, such as a time that is the same instant at another offset, or
    // paths that are empty but marked as filled.
    EXPECT_EQ(s.Text("SELECT snapshots_json FROM repository_snapshots"), protocol::ToJsonText(c.want));
  }
}

// The stored list is needed for the merge, but a damaged one must count as nothing to inherit. The
// new list then replaces it, so the damage is gone after one report.
TEST_F(CheckInTest, UnreadableStoredSnapshotsDoNotStopTheCheckIn) {
  Save({.SentAt = At(5), .Repos = {{.Name = "main", .Snapshots = {{.ID = "a", .Time = At(1)}}}}});
  // Written with SQL because a check-in would store well-formed JSON.
  s.Exec("UPDATE repository_snapshots SET snapshots_json = '{not json'");
  Save({.SentAt = At(6), .Repos = {{.Name = "main", .Snapshots = {{.ID = "b", .Time = At(2)}}}}});
  auto stored = StoredSnapshots("main");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ID, "b");
}

// Works on the history text alone and needs no database. In each entry d is the day number since
// 1970 and f the free space on that day.
TEST(AddFreeSample, KeepsOneSamplePerDayForThirtyDays) {
  const int64_t day = 20500;
  // One hour into the day, so the division by 86400 has a remainder to drop and must still give
  // 20500.
  const common::Time t = common::Time::FromUnix(day * 86400 + 3600);
  const std::string d = std::to_string(day);
  // A history that is empty, is not JSON or has a day of the wrong type is replaced by a list with
  // just today's sample. The window is 30 days including today: with today at 20500, day 20471
  // stays and day 20470 is dropped.
  const struct {
    std::string history;
    std::string want;
  } cases[] = {
      {"", "[{\"d\":" + d + ",\"f\":7}]"},
      {"not json", "[{\"d\":" + d + ",\"f\":7}]"},
      {"[{\"d\":\"x\",\"f\":1}]", "[{\"d\":" + d + ",\"f\":7}]"},
      // The same day keeps its latest value.
      {"[{\"d\":" + d + ",\"f\":1}]", "[{\"d\":" + d + ",\"f\":7}]"},
      // 30 days old goes, 29 days old stays.
      {"[{\"d\":" + std::to_string(day - 30) + ",\"f\":1},{\"d\":" + std::to_string(day - 29) +
           ",\"f\":2}]",
       "[{\"d\":" + std::to_string(day - 29) + ",\"f\":2},{\"d\":" + d + ",\"f\":7}]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddFreeSample(c.history, 7, t), c.want) << "history: " << c.history;
  }
}

TEST_F(CheckInTest, FreeSpaceHistoryGrowsOnlyWithMeasuredFreeSpace) {
  // The UTC day number, 20517 for March 5, counted the same way as the days in the stored history.
  const int64_t day = At(5).UnixSeconds() / 86400;
  Save({.SentAt = At(5, 8), .Repos = {{.Name = "main", .FreeBytes = 100}}});
  // Twelve hours later on the same UTC day, so 90 replaces 100 and adds no entry.
  Save({.SentAt = At(5, 20), .Repos = {{.Name = "main", .FreeBytes = 90}}});
  // An unmeasured day must leave a gap, not a sample of 0: the history goes from day 20517
  // straight to 20519.
  Save({.SentAt = At(6, 8), .Repos = {{.Name = "main"}}});  // not measured
  Save({.SentAt = At(7, 8), .Repos = {{.Name = "main", .FreeBytes = 80}}});
  EXPECT_EQ(s.Text("SELECT free_hist FROM repository"),
            "[{\"d\":" + std::to_string(day) + ",\"f\":90},{\"d\":" + std::to_string(day + 2) +
                ",\"f\":80}]");
}

// Removal follows RepoNames and takes a report that is not partial and lists at least one name. An
// empty list means that the agent knew nothing, not that the host has no repositories; reading it
// as the latter would wipe the host's data.
TEST_F(CheckInTest, OnlyAFullReportRemovesRepositoriesItNoLongerLists) {
  const struct {
    std::string name;
    bool partial;
    std::vector<std::string> repo_names;
    std::string left;
  } cases[] = {
      {"full report", false, {"a", "b"}, "a\nb\n"},
      {"partial report", true, {"a", "b"}, "a\nb\nc\n"},
      {"no facts", false, {}, "a\nb\nc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.Exec("DELETE FROM repository");
    // Repository c gets a check result, and an alert below, so that the test can see whether its
    // dependent rows go with it. This report has no RepoNames and removes nothing.
    Save({.SentAt = At(5),
          .Repos = {{.Name = "a"}, {.Name = "b"}, {.Name = "c", .Results = {{.Kind = "lock"}}}}});
    s.Exec(
        "INSERT INTO alert (host_id, repo_id, kind, severity) SELECT host_id, id, 'lock', "
        "'warn' FROM repository WHERE name = 'c'");
    // No repository data is sent at all, so a and b survive because of their names alone.
    Save({.SentAt = At(6), .Partial = c.partial, .RepoNames = c.repo_names});
    EXPECT_EQ(s.Rows("SELECT name FROM repository ORDER BY name"), c.left);
    // The names are single letters, so finding a 'c' in the expected text is enough to know
    // whether the repository should still be there.
    const int64_t c_left = c.left.find('c') != std::string::npos ? 1 : 0;
    EXPECT_EQ(s.Int("SELECT count(*) FROM check_result"), c_left);
    EXPECT_EQ(s.Int("SELECT count(*) FROM alert"), c_left);
  }
}

// A check-in is one transaction. The failing report would change the host row, add a repository,
// update another and then drop it, and none of that may remain.
TEST_F(CheckInTest, AFailingStatementLeavesEverythingAsItWas) {
  Save({.AgentVersion = "105",
        .SentAt = At(5),
        .Repos = {{.Name = "a",
                   .SizeBytes = 10,
                   .FreeBytes = 100,
                   .Snapshots = {{.ID = "s1", .Time = At(1), .Status = "ok"}},
                   .Results = {{.Kind = "metadata", .Status = "ok"}}}},
        .RepoNames = {"a"},
        .Health = protocol::HostHealth{.ResticVersion = "0.14.0"}});
  const std::string dump_sql[] = {"SELECT * FROM host", "SELECT * FROM repository ORDER BY id",
                                  "SELECT * FROM check_result ORDER BY id"};
  // Takes whole rows, so a change in a column that no other test looks at shows up too. The "--"
  // line keeps the end of one table apart from the start of the next.
  auto dump = [&] {
    std::string out;
    for (const std::string& sql : dump_sql) out += s.Rows(sql) + "--\n";
    return out;
  };
  const std::string before = dump();

  // The restore-test row is the last statement but one; everything before it must roll back.
  s.Exec(
      "CREATE TRIGGER no_restore_tests BEFORE INSERT ON check_result "
      "WHEN NEW.kind = 'restore_test' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  // Called directly because Save would fail the test on an error. Repository b comes first, so its
  // row and its lock result are already written when the restore test of a hits the trigger.
  auto r =
      s->SaveCheckIn(host, {.AgentVersion = "106",
                            .ReportInterval = 1h,
                            .SentAt = At(6),
                            .Repos = {{.Name = "b", .Results = {{.Kind = "lock", .Status = "ok"}}},
                                      {.Name = "a",
                                       .SizeBytes = 20,
                                       .FreeBytes = 50,
                                       .Snapshots = {{.ID = "s2", .Time = At(2)}},
                                       .Results = {{.Kind = "integrity", .Status = "ok"},
                                                   {.Kind = "restore_test", .Status = "fail"}}}},
                            .RepoNames = {"b"},
                            .Health = protocol::HostHealth{.ResticVersion = "0.16.0"}});
  ASSERT_FALSE(r.has_value());
  // The text raised in SQLite must reach the caller, as it tells the reason for the failure.
  EXPECT_NE(r.error().message().find("disk full"), std::string::npos) << r.error().message();
  EXPECT_EQ(dump(), before);

  // The same check-in goes through once nothing stands in its way.
  s.Exec("DROP TRIGGER no_restore_tests");
  // Also shows that the failure left the connection able to start and commit a new transaction.
  // RepoNames lists just b, so this time a is removed.
  Save({.SentAt = At(6), .Repos = {{.Name = "b"}}, .RepoNames = {"b"}});
  EXPECT_EQ(s.Rows("SELECT name FROM repository"), "b\n");
}

TEST_F(CheckInTest, TransportFlagFollowsTheLatestReport) {
  // Before the first report the flag is NULL, which keeps "not known yet" apart from the 0 of a
  // report without TLS.
  EXPECT_EQ(s.Text("SELECT last_tls FROM host"), "NULL");
  // Goes both ways, so a flag that sticks once set, or once cleared, would fail.
  for (bool tls : {true, false, true}) {
    ASSERT_TRUE(s->SetTransport(host, tls));
    EXPECT_EQ(s.Int("SELECT last_tls FROM host"), tls ? 1 : 0);
  }
}

}  // namespace
}  // namespace ambervane::store

namespace ambervane::store {
namespace {

// Another process writing to the file between check-ins (the -enroll command, an operator's
// sqlite3) must not leave the server's connection on an old snapshot: every later write
// would then fail as "database is locked" until the server restarts.
TEST(CheckInWithOtherWriters, WritesOfAnotherConnectionBlockNothing) {
  testing::TempStore s;
  auto token = s->EnrollHost("db-01");
  ASSERT_TRUE(token);
  const int64_t host = *s->AuthToken(*token);
  // The same report is sent in both rounds, so the second one meets a stored list equal to its
  // own.
  const CheckIn report{
      .SentAt = At(5),
      .Repos = {{.Name = "main",
                 .Path = "/srv/restic",
                 .Snapshots = std::vector<SnapshotInfo>{{.ID = "aaaa1111", .Time = At(4)}}}},
      .RepoNames = {"main"}};
  // The second round is the one that counts: its check-in is the first write on the server's
  // connection after a commit by someone else. A read left open from round one would make it fail.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(s->SaveCheckIn(host, report));
    {
      // The inner scope closes this connection before the store is used again. The 5000 is a busy
      // timeout in milliseconds: the write waits that long for a lock before it gives up.
      SQLite::Database other(s.path(), SQLite::OPEN_READWRITE, 5000);
      other.exec("UPDATE host SET pending_restore_test = 1");
    }
    auto pending = s->TakePending(host);
    ASSERT_TRUE(pending) << pending.error().message();
    // The flag was set through the other connection, so reading it here proves that the server's
    // connection sees the latest commit.
    EXPECT_TRUE(pending->CheckNow);
  }
}

}  // namespace
}  // namespace ambervane::store
