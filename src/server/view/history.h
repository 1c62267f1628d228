// Pictures of a repository's proof over time, drawn on the server as SVG text: a calendar of
// verdicts (one cell a day, told apart by pattern as well as colour) and a small line chart of
// its size and snapshot count; and the same daily series as JSON. Pure: the days come from the
// store's daily history, the period from the caller's `now`.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "server/store/history.h"
#include "server/view/report.h"

namespace ambervane::view {

// A day's verdict, in rising severity.
enum class DayVerdict { kNotChecked, kChecked, kProven, kWarn, kFail };

// fail or warn when any result of the day was; proven when a restore test passed and nothing
// worse happened; checked when only other checks ran (and passed); else not checked.
DayVerdict verdictOf(const store::RepoDay& day);
// "failed", "warn", "proven", "checked, no restore test", "not checked".
std::string_view verdictText(DayVerdict v);
// The JSON word: "fail", "warn", "proven", "checked", "none".
std::string_view verdictWord(DayVerdict v);

// The days shown: `days` days ending with the day `now` falls on in its own zone.
struct Period {
  int64_t First = 0;  // day numbers, inclusive
  int64_t Last = 0;
};
Period periodEnding(const common::Time& now, int64_t days);

// "2026-03-28: failed — restore tests 1 of 2 passed, checks 3 of 3 passed"; a day without any
// result reads "2026-03-29: not checked".
std::string dayTitle(int64_t day, const store::RepoDay* row);

// The calendar of `period`, weeks as columns from Monday. With `cell_titles` every cell carries
// its day and verdict as its title (the host page); without, the cells of one verdict are drawn
// as one path (the report, where thousands of calendars must stay small).
std::string calendarSvg(std::string_view repo, const std::vector<store::RepoDay>& days,
                        Period period, bool cell_titles);

// Size and snapshot count over `period` as two lines with their axis values; a short note in
// place of a chart when nothing was measured.
std::string trendSvg(std::string_view repo, const std::vector<store::RepoDay>& days, Period period);

// The patterns and styles the calendars and trends draw with, and the calendar's legend: once
// per page that shows any of them.
std::string calendarDefs();

// The host page's section: per repository its calendar and trend over `period`, each cell
// titled.
std::string historySection(const std::vector<store::RepoHistory>& repos, Period period);

// Puts each repository's calendar (cells untitled) and its summary into the report.
void addCalendars(Report& report, const std::map<int64_t, std::vector<store::RepoDay>>& days,
                  Period period);

// The days a history request asks for: 365 when the query names none, 1 to kHistoryDays;
// nullopt for anything else.
std::optional<int64_t> historyDays(std::string_view query_value);

// How many days of `period` had each verdict, and the failed and warn days by date:
// "90 days: 80 proven, 2 checked, no restore test, 1 warn (2026-03-28), 1 failed (2026-04-02),
// 6 not checked".
std::string calendarSummary(const std::vector<store::RepoDay>& days, Period period);

// The JSON answer of a host's history: {"host", "from", "to", "repositories": [{"name",
// "days": [{"day", "verdict", "restore", "checks", "dumps", "size_bytes", "snapshots"}]}]} (null
// when not measured), the days that have a row only.
boost::json::value historyJson(std::string_view host, const std::vector<store::RepoHistory>& repos,
                               Period period);

}  // namespace ambervane::view
