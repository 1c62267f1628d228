// The pictures of proof over time: a day's verdict, the calendar's cells and titles, the trend's
// axis values and the JSON series, over hand-made days.
#include "server/view/history.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <regex>

namespace ambervane::view {
namespace {

using store::DayOutcome;
using store::RepoDay;

constexpr DayOutcome N = DayOutcome::kNone, O = DayOutcome::kOk, W = DayOutcome::kWarn,
                     F = DayOutcome::kFail;

// Noon keeps the moment well away from both midnights, so the day number is plainly that of the
// given date in 2026.
int64_t Day(int month, int day) {
  return store::DayNumber(common::Time::FromCivil(2026, month, day, 12, 0, 0), 0);
}

// The tallies follow from the outcome: N has no runs, O passed 2 of 2, W and F passed 1 of 2. The
// titles and the JSON expected below quote these numbers. Size and snapshot count stay unset, as
// on a day that measured neither.
RepoDay Row(int64_t day, DayOutcome restore, DayOutcome checks = N, DayOutcome dumps = N) {
  auto tally = [](DayOutcome o) {
    return store::DayTally{.Worst = o,
                           .Runs = o == N ? 0 : 2,
                           .Passed = o == O   ? 2
                                     : o == N ? 0
                                              : 1};
  };
  return {.Day = day, .Restore = tally(restore), .Checks = tally(checks), .Dumps = tally(dumps)};
}

// Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa". The tags searched for here cannot overlap.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Any failure gives fail, then any warning gives warn, whichever kind of test it came from. On a
// day without either, a passed restore test is needed for proven; passed checks or dumps alone
// give checked.
TEST(DayVerdict, TheWorstResultOfTheDayDecides) {
  const struct {
    DayOutcome restore, checks, dumps;
    DayVerdict want;
  } cases[] = {
      {O, O, O, DayVerdict::kProven},
      {F, N, N, DayVerdict::kFail},  // a failure and a later pass on one day stay a failure
      {O, W, N, DayVerdict::kWarn},
      {O, O, F, DayVerdict::kFail},  // a cut-off dump fails the day though the restore passed
      {N, O, N, DayVerdict::kChecked},
      {N, N, O, DayVerdict::kChecked},
      {W, N, N, DayVerdict::kWarn},
      {N, N, N, DayVerdict::kNotChecked},
  };
  for (const auto& c : cases) {
    // A scoped enum does not print by itself, hence the casts to int.
    SCOPED_TRACE(::testing::Message() << int(c.restore) << int(c.checks) << int(c.dumps));
    EXPECT_EQ(verdictOf(Row(0, c.restore, c.checks, c.dumps)), c.want);
  }
}

// Only kinds of test that ran appear in the counts, so the second day names its dump checks and
// nothing else. A null row means that nothing is stored for the day.
TEST(DayTitle, NamesTheDayTheVerdictAndTheCounts) {
  RepoDay failed{.Day = Day(3, 28),
                 .Restore = {.Worst = F, .Runs = 2, .Passed = 1},
                 .Checks = {.Worst = O, .Runs = 3, .Passed = 3}};
  EXPECT_EQ(dayTitle(failed.Day, &failed),
            "2026-03-28: failed — restore tests 1 of 2 passed, checks 3 of 3 passed");
  RepoDay dumps{.Day = Day(3, 29), .Dumps = {.Worst = O, .Runs = 1, .Passed = 1}};
  EXPECT_EQ(dayTitle(dumps.Day, &dumps),
            "2026-03-29: checked, no restore test — dump checks 1 of 1 passed");
  EXPECT_EQ(dayTitle(Day(3, 30), nullptr), "2026-03-30: not checked");
}

TEST(Calendar, OneCellADayWithItsTitleInItsWeekdayRow) {
  // Wednesday 2026-03-25 to Tuesday 2026-04-07: three week columns.
  const Period p{.First = Day(3, 25), .Last = Day(4, 7)};
  const std::vector<RepoDay> days = {Row(Day(3, 20), F),  // before the period: not drawn
                                     Row(Day(3, 28), F, O), Row(Day(4, 1), O),
                                     Row(Day(4, 2), N, W)};
  const std::string svg = calendarSvg("main", days, p, true);
  // Each of the 14 days gets a rectangle, with or without a row: one failed, one proven, one warn
  // and 11 not checked. The failed row of March 20 lies before the period; if it were drawn, the
  // count of d-f would be 2.
  EXPECT_EQ(Count(svg, "<rect "), 14u);
  EXPECT_EQ(Count(svg, "class=\"d-f\""), 1u);
  EXPECT_EQ(Count(svg, "class=\"d-p\""), 1u);
  EXPECT_EQ(Count(svg, "class=\"d-w\""), 1u);
  EXPECT_EQ(Count(svg, "class=\"d-n\""), 11u);
  EXPECT_EQ(Count(svg, "2026-03-20"), 0u);
  const struct {
    std::string title;
    int column, row;  // Monday is row 0
  } cells[] = {
      {"2026-03-25: not checked", 0, 2},
      {"2026-03-28: failed — restore tests 1 of 2 passed, checks 2 of 2 passed", 0, 5},
      {"2026-04-01: proven — restore tests 2 of 2 passed", 1, 2},
      {"2026-04-02: warn — checks 1 of 2 passed", 1, 3},
      {"2026-04-07: not checked", 2, 1},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.title);
    // Cells are 11 units apart, starting at x = 30 and y = 16. April 1, a Wednesday in the second
    // week column, is column 1, row 2, so x = 41 and y = 38.
    const std::string rect = "<rect x=\"" + std::to_string(30 + 11 * c.column) + "\" y=\"" +
                             std::to_string(16 + 11 * c.row) + "\"";
    const size_t at = svg.find(rect);
    ASSERT_NE(at, std::string::npos);
    // Compares positions: the first title after the rectangle must be the wanted one. The same
    // title further on would belong to another cell.
    EXPECT_EQ(svg.find("<title>" + c.title + "</title>", at), svg.find("<title>", at));
  }
  EXPECT_NE(svg.find(">Apr</text>"), std::string::npos);
}

TEST(Calendar, WithoutCellTitlesTheWholeWeeksAreAGridOfTheCommonVerdict) {
  // Thursday 2026-01-01 to Tuesday 2026-03-31: 4 days, 12 whole weeks from Monday 01-05, 2 days.
  const Period p{.First = Day(1, 1), .Last = Day(3, 31)};
  std::vector<RepoDay> mostly_proven;
  // Leaves out two days: February 3, which gets its failure below, and March 31, which stays
  // without a row and so reads as not checked.
  for (int64_t d = p.First; d <= p.Last; ++d) {
    if (d != Day(2, 3) && d != Day(3, 31)) mostly_proven.push_back(Row(d, O));
  }
  // Added last, so the rows are not in date order and the cell must be placed by its Day. February
  // 3 is a Tuesday in column 5, which puts it at x = 30 + 55 = 85 and y = 16 + 11 = 27, the start
  // of the failed path searched for below.
  mostly_proven.push_back(Row(Day(2, 3), F));
  const struct {
    std::vector<RepoDay> days;
    std::string grid;  // the whole weeks' fill
    size_t cells;      // days drawn one by one: the partial weeks' and the exceptions
    size_t paths;      // one per verdict drawn one by one
  } cases[] = {
      {{Row(Day(2, 3), F), Row(Day(2, 4), O)}, "url(#avh-gn)", 6 + 2, 3},
      {mostly_proven, "url(#avh-gp)", 6 + 1, 3},  // partial weeks: 5 proven, 03-31 not checked
  };
  // Both cases draw the 6 days of the partial weeks one by one. The first adds the two days with
  // rows, since most whole-week days are not checked; the second adds the failed day alone. Three
  // verdicts occur each time, so there are three paths, each holding all cells of its verdict.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grid);
    const std::string svg = calendarSvg("main", c.days, p, false);
    EXPECT_EQ(Count(svg, "<title>"), 1u);  // the calendar's own
    // The first four days fill column 0, so the grid starts at x = 30 + 11 = 41. Twelve weeks of
    // 11 units make the width 132, seven days the height 77.
    EXPECT_NE(svg.find(R"(<rect x="41" y="16" width="132" height="77" fill=")" + c.grid + "\"/>"),
              std::string::npos)
        << svg;
    EXPECT_EQ(Count(svg, "h9v9h-9z"), c.cells);
    EXPECT_EQ(Count(svg, "<path class="), c.paths);
  }
  // The failed day is drawn on the grid, where a reader finds it.
  EXPECT_NE(calendarSvg("main", mostly_proven, p, false)
                .find(R"(<path class="d-f" d="M85 27h9v9h-9z"/>)"),
            std::string::npos);
  // The five numbers must add up to the period: 1 + 1 + 1 + 1 + 86 = 90. Warn and failed days also
  // name their date; proven and checked ones do not.
  EXPECT_EQ(calendarSummary(
                {Row(Day(2, 3), F), Row(Day(2, 4), O), Row(Day(2, 5), W), Row(Day(2, 6), N, O)}, p),
            "90 days: 1 proven, 1 checked, no restore test, 1 warn (2026-02-05), "
            "1 failed (2026-02-03), 86 not checked");
}

TEST(Calendar, HostileRepositoryNamesAreText) {
  const Period p{.First = Day(3, 1), .Last = Day(3, 2)};
  for (const std::string name : {"<script>alert(1)</script>", "a&b\"c'd", "]]><x/>"}) {
    SCOPED_TRACE(name);
    // The calendar is drawn without any rows, but the trend needs a sample: with none it returns a
    // paragraph that does not contain the name, and nothing would be tested.
    for (const std::string& svg : {calendarSvg(name, {}, p, true),
                                   trendSvg(name, {{.Day = Day(3, 1), .SizeBytes = 5}}, p)}) {
      // The raw name may not appear anywhere, and the title tags must stay paired, so that a name
      // cannot open or close an element of the picture.
      EXPECT_EQ(svg.find(name), std::string::npos);
      EXPECT_EQ(Count(svg, "<title>"), Count(svg, "</title>"));
      EXPECT_EQ(svg.find("<script"), std::string::npos);
      EXPECT_EQ(svg.find("<x/>"), std::string::npos);
    }
  }
}

TEST(Trend, AxisValuesAreTheSeriesExtremesAndThePeriodsEnds) {
  const Period p{.First = Day(1, 1), .Last = Day(12, 31)};
  // The June row has a size but no snapshot count. It adds a point to the size line and none to
  // the other, and the lowest snapshot label stays 40 instead of 0. The LL suffix keeps the shifts
  // in 64 bits.
  std::vector<RepoDay> days = {{.Day = Day(2, 1), .SizeBytes = 2LL << 30, .Snapshots = 40},
                               {.Day = Day(6, 1), .SizeBytes = 5LL << 30},  // no snapshot list
                               {.Day = Day(9, 1), .SizeBytes = 3LL << 30, .Snapshots = 55}};
  const std::string svg = trendSvg("main", days, p);
  for (const char* label :
       {">5.0 GB<", ">2.0 GB<", ">55<", ">40<", ">2026-01-01<", ">2026-12-31<"}) {
    EXPECT_NE(svg.find(label), std::string::npos) << label;
  }
  // Two lines of their samples (size: 3 points, snapshots: 2), and the legend's two strokes.
  std::smatch m;
  // The last part excludes the letter L, so the pattern matches a line of exactly three points:
  // one M and two L.
  const std::string size_line = "<path class=\"t-size\" d=\"M[^\"]* L[^\"]* L[^\"L]*\"";
  EXPECT_TRUE(std::regex_search(svg, m, std::regex(size_line)));
  EXPECT_TRUE(
      std::regex_search(svg, m, std::regex("<path class=\"t-snap\" d=\"M[^\"L]* L[^\"L]*\"")));
  // A single sample is a tick across its place.
  EXPECT_NE(trendSvg("main", {{.Day = Day(12, 31), .SizeBytes = 9}}, p)
                .find(R"(<path class="t-size" d="M592.0 53.0h8"/>)"),
            std::string::npos);
  // A row alone is not enough: without a size or a snapshot count there is nothing to draw, and a
  // paragraph takes the picture's place.
  EXPECT_EQ(trendSvg("main", {{.Day = Day(1, 1)}}, p),
            "<p class=\"trend-none\">No size or snapshot count measured in this period.</p>");
}

TEST(Period, EndsOnTheDayNowFallsOnInItsZone) {
  // 23:30 UTC on the 27th is 01:30 on the 28th two hours east.
  const common::Time now = common::Time::FromCivil(2026, 3, 27, 23, 30, 0).In(7200);
  // Both ends belong to the period, so 365 days lie 364 apart.
  const Period p = periodEnding(now, 365);
  EXPECT_EQ(store::DayText(p.Last), "2026-03-28");
  EXPECT_EQ(p.Last - p.First, 364);
}

// The day of February 27 is outside the period and is left out, while a repository without any
// days is still listed with an empty array. A day without a snapshot count gets null, which a
// reader can tell from a count of 0.
TEST(HistoryJson, TheDaysWithRowsAndTheirCounts) {
  const Period p{.First = Day(3, 1), .Last = Day(3, 31)};
  RepoDay d = Row(Day(3, 2), F, O);
  d.SizeBytes = 1000;
  const auto json = historyJson(
      "db-01", {{.Name = "main", .Days = {Row(Day(2, 27), O), d}}, {.Name = "empty"}}, p);
  EXPECT_EQ(
      boost::json::serialize(json),
      R"({"host":"db-01","from":"2026-03-01","to":"2026-03-31","repositories":[)"
      R"({"name":"main","days":[{"day":"2026-03-02","verdict":"fail",)"
      R"("restore":{"worst":"fail","runs":2,"passed":1},"checks":{"worst":"ok","runs":2,"passed":2},)"
      R"("dumps":{"worst":"none","runs":0,"passed":0},"size_bytes":1000,"snapshots":null}]},)"
      R"({"name":"empty","days":[]}]})");
}

}  // namespace
}  // namespace ambervane::view
