/*
 * Turns a repository's daily rows into SVG, HTML, a text summary and JSON. Rows are first cut to a
 * Period of inclusive day numbers, then verdictOf reduces a day's three tallies to one DayVerdict,
 * which picks the texts and CSS classes used in all outputs. Calendars and trends refer to classes
 * and pattern ids that calendarDefs emits, so a page needs its output exactly once; historySection
 * includes it, while addCalendars leaves it to the page that shows the report. Nothing is kept
 * between calls, and a day without a row counts as not checked wherever verdicts are drawn or
 * counted.
 */
#include "server/view/history.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <map>

#include "server/view/escape.h"
#include "server/view/format.h"

namespace ambervane::view {
namespace {

using store::DayOutcome;
using store::DayTally;
using store::RepoDay;

constexpr int64_t kSecondsPerDay = 86400;

// Calendar geometry: a cell every kPitch units, kBox wide, after the weekday and month labels.
constexpr int kPitch = 11;
// The difference from kPitch is the gap between cells, so a box must stay smaller than the pitch.
// gridPatterns uses the same four constants, which keeps the patterned weeks level with cells
// drawn one by one.
constexpr int kBox = 9;
constexpr int kLeft = 30;
constexpr int kTop = 16;

// Trend chart geometry.
constexpr double kTrendWidth = 640;
constexpr double kTrendHeight = 132;
// The margins hold the text: size labels end left of 62, count labels start right of 596, and the
// 36 units below the plot take the dates and the legend.
constexpr double kPlotLeft = 62;
constexpr double kPlotRight = kTrendWidth - 44;
constexpr double kPlotTop = 10;
constexpr double kPlotBottom = kTrendHeight - 36;

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Monday 0 … Sunday 6; day 0 (1970-01-01) was a Thursday.
int weekday(int64_t day) { return static_cast<int>(((day + 3) % 7 + 7) % 7); }

common::Time::Civil civilOf(int64_t day) {
  return common::Time::FromUnix(day * kSecondsPerDay).ToCivil();
}

// A verdict's names, by the enum's value: its text, its JSON word and its cells' CSS class.
struct VerdictNames {
  // `cls` must be "d-" plus one letter: untitledCells and gridPatterns drop the first two
  // characters to build the pattern ids, so "d-p" gives "avh-gp".
  std::string_view text, word, cls;
};
// The order must follow the enumerators of DayVerdict, because namesOf indexes with the enum's
// value and no bounds check. A new verdict needs a row here, a larger size here and in
// untitledCells, a CSS rule, and a place in the lists that the legend, the grid patterns and the
// summary walk through.
constexpr std::array<VerdictNames, 5> kVerdictNames = {{
    {"not checked", "none", "d-n"},
    {"checked, no restore test", "checked", "d-c"},
    {"proven", "proven", "d-p"},
    {"warn", "warn", "d-w"},
    {"failed", "fail", "d-f"},
}};

const VerdictNames& namesOf(DayVerdict v) { return kVerdictNames[static_cast<size_t>(v)]; }

std::string_view cellClass(DayVerdict v) { return namesOf(v).cls; }

std::string tallyText(std::string_view what, const DayTally& t) {
  return fmt::format("{} {} of {} passed", what, t.Passed, t.Runs);
}

// The rows of `period` by day number.
std::map<int64_t, const RepoDay*> byDay(const std::vector<RepoDay>& days, Period period) {
  // The values point into `days`, so that vector must outlive the map and stay unmodified. If a
  // day occurs twice the later row wins, as it does in verdictsOf; the map also puts the days in
  // ascending order.
  std::map<int64_t, const RepoDay*> out;
  for (const RepoDay& d : days) {
    if (d.Day >= period.First && d.Day <= period.Last) out[d.Day] = &d;
  }
  return out;
}

std::string_view outcomeWord(DayOutcome o) {
  switch (o) {
    case DayOutcome::kOk:
      return "ok";
    case DayOutcome::kWarn:
      return "warn";
    case DayOutcome::kFail:
      return "fail";
    case DayOutcome::kNone:
      // Leaving the switch instead of returning gives the function a result for values outside the
      // enum too.
      break;
  }
  return "none";
}

boost::json::object tallyJson(const DayTally& t) {
  return {{"worst", outcomeWord(t.Worst)}, {"runs", t.Runs}, {"passed", t.Passed}};
}

// The month names above the calendar, at the week of each month's first day, and the period's
// first month at its first week unless the next name would sit too close to it.
std::string monthLabels(Period period, int64_t monday) {
  std::vector<std::pair<int64_t, int>> labels;  // column, month
  for (int64_t d = period.First; d <= period.Last; ++d) {
    const common::Time::Civil c = civilOf(d);
    // A period that starts on the first of a month gets one label for that day, not two, since
    // both conditions share one test.
    if (d == period.First || c.day == 1) labels.emplace_back((d - monday) / 7, c.month);
  }
  std::string out;
  for (size_t i = 0; i < labels.size(); ++i) {
    // Columns are 11 units apart, so names fewer than three columns apart would run into each
    // other. A period starting on 25 March has April's label one column on, so "Mar" is dropped
    // and "Apr" stays.
    if (i == 0 && labels.size() > 1 && labels[1].first - labels[0].first < 3) continue;
    out += fmt::format(R"(<text x="{}" y="10" class="lbl">{}</text>)",
                       kLeft + labels[i].first * kPitch,
                       kMonths[static_cast<size_t>(labels[i].second - 1)]);
  }
  return out;
}

struct Series {
  std::vector<std::pair<int64_t, double>> points;  // day, value
  double lo = 0;
  double hi = 0;
};

// Points keep the order of `days`, and linePath joins them in that order, so the rows must come in
// ascending by day for the line to run from left to right.
Series seriesOf(const std::vector<RepoDay>& days, Period period, bool size) {
  Series s;
  for (const RepoDay& d : days) {
    if (d.Day < period.First || d.Day > period.Last) continue;
    const double v = size ? static_cast<double>(d.SizeBytes) : static_cast<double>(d.Snapshots);
    // The two measures mark "not measured" differently: a size of 0 is skipped, but 0 snapshots is
    // a real value and is plotted. historyJson draws the same line between null and a number.
    if (size ? d.SizeBytes <= 0 : d.Snapshots < 0) continue;
    s.points.emplace_back(d.Day, v);
  }
  // Needed before the search below, whose iterators would point at the end of an empty vector and
  // must not be dereferenced.
  if (s.points.empty()) return s;
  auto [lo, hi] =
      std::minmax_element(s.points.begin(), s.points.end(),
                          [](const auto& a, const auto& b) { return a.second < b.second; });
  s.lo = lo->second;
  s.hi = hi->second;
  return s;
}

double xOf(int64_t day, Period period) {
  // At least 1, so that a one-day period does not divide by zero; its only day then lies on the
  // left axis. With 90 days the span is 89, which puts the first day at 62 and the last at 596.
  const double span = static_cast<double>(std::max<int64_t>(period.Last - period.First, 1));
  return kPlotLeft + (kPlotRight - kPlotLeft) * static_cast<double>(day - period.First) / span;
}

// Each series is scaled to its own range: its highest value is at y 10 and its lowest at y 96,
// since y grows downwards in SVG. The two lines can therefore cross without their values being
// related.
double yOf(double v, const Series& s) {
  // All values are equal or there is one sample: the range is zero and cannot be divided by, so
  // the line goes through the middle, at y 53.
  if (s.hi <= s.lo) return (kPlotTop + kPlotBottom) / 2;
  return kPlotBottom - (kPlotBottom - kPlotTop) * (v - s.lo) / (s.hi - s.lo);
}

std::string linePath(const Series& s, Period period, std::string_view cls) {
  if (s.points.empty()) return "";
  std::string d;
  // A single sample is a short tick across its place, not an invisible line.
  const double tick = s.points.size() == 1 ? 4 : 0;
  for (const auto& [day, v] : s.points) {
    // The first point moves the pen and the others draw to it. Days without a measurement have no
    // point, so the line runs straight across the gap.
    d += fmt::format("{}{:.1f} {:.1f}", d.empty() ? "M" : " L", xOf(day, period) - tick, yOf(v, s));
  }
  // The start was shifted 4 units left above, so a stroke of 8 is centred on the sample's place.
  if (tick > 0) d += fmt::format("h{}", 2 * tick);
  return fmt::format(R"(<path class="{}" d="{}"/>)", cls, d);
}

std::string countText(double v) { return fmt::format("{:.0f}", v); }

// The division must come before the multiplication, as it cuts the day down to its whole week.
// `monday` is the Monday on or before the period's first day; the day 9 after it is a Wednesday in
// column 1, giving x 41 here and y 38 from cellY.
int64_t cellX(int64_t day, int64_t monday) { return kLeft + (day - monday) / 7 * kPitch; }
int64_t cellY(int64_t day) { return kTop + weekday(day) * kPitch; }

// Each day's verdict, by day - period.First: the days without a row were not checked.
std::vector<DayVerdict> verdictsOf(const std::vector<RepoDay>& days, Period period) {
  // The size needs First no later than Last, which periodEnding ensures. Callers then index by day
  // minus First without a further check.
  std::vector<DayVerdict> out(static_cast<size_t>(period.Last - period.First + 1),
                              DayVerdict::kNotChecked);
  for (const RepoDay& d : days) {
    if (d.Day >= period.First && d.Day <= period.Last) {
      // The range test above is what keeps this index inside the vector, as `days` may hold rows
      // from outside the period.
      out[static_cast<size_t>(d.Day - period.First)] = verdictOf(d);
    }
  }
  return out;
}

// The cells of a calendar without titles, as small as the report of a large fleet needs them:
// the weeks that lie wholly in the period are one rectangle filled with a grid of the period's
// most frequent verdict, and only the other days are drawn on it, one path per verdict.
std::string untitledCells(const std::vector<DayVerdict>& verdicts, Period period, int64_t monday) {
  std::array<int64_t, 5> count{};
  for (DayVerdict v : verdicts) ++count[static_cast<size_t>(v)];
  // On a tie max_element takes the first, which is the verdict with the lower enum value. The
  // choice affects only the size of the output, since days with another verdict are drawn over the
  // grid.
  const auto common =
      static_cast<DayVerdict>(std::max_element(count.begin(), count.end()) - count.begin());
  // Whole weeks: from the first Monday in the period up to the Monday after its last Sunday.
  const int64_t first_full = weekday(period.First) == 0 ? period.First : monday + 7;
  // This end is exclusive. For a period from a Wednesday to the Wednesday two weeks later, with
  // `monday` as day 0, First is 2 and Last is 16: first_full is 7, end_full is 14, and one whole
  // week remains.
  const int64_t end_full =
      weekday(period.Last) == 6 ? period.Last + 1 : period.Last - weekday(period.Last);
  // A period inside a single week has its end before its start here, so the difference is clamped
  // to 0 and every day is drawn as a path.
  const int64_t full_weeks = std::max<int64_t>(end_full - first_full, 0) / 7;
  std::string out;
  if (full_weeks > 0) {
    // The raw string needs its own delimiter, because the text contains a closing bracket followed
    // by a quote, which would end a plain one. The rectangle starts on a column edge and at kTop,
    // where the pattern's tiles start as well.
    out += fmt::format(R"svg(<rect x="{}" y="{}" width="{}" height="{}" fill="url(#avh-g{})"/>)svg",
                       cellX(first_full, monday), kTop, full_weeks * kPitch, 7 * kPitch,
                       cellClass(common).substr(2));
  }
  const int64_t full_end = first_full + full_weeks * 7;
  std::map<DayVerdict, std::string> paths;
  for (int64_t d = period.First; d <= period.Last; ++d) {
    const DayVerdict v = verdicts[static_cast<size_t>(d - period.First)];
    // The grid already shows these days. A day with the common verdict in a partial week at either
    // end lies outside the rectangle and still needs its own box.
    if (d >= first_full && d < full_end && v == common) continue;
    // Each box is a closed subpath with relative steps, such as "M41 38h9v9h-9z", so one path
    // element can hold all the days of a verdict.
    paths[v] += fmt::format("M{} {}h{}v{}h-{}z", cellX(d, monday), cellY(d), kBox, kBox, kBox);
  }
  for (const auto& [v, d] : paths) {
    out += fmt::format(R"(<path class="{}" d="{}"/>)", cellClass(v), d);
  }
  return out;
}

}  // namespace

DayVerdict verdictOf(const RepoDay& day) {
  // Taking the maximum relies on DayOutcome's values rising from none through ok and warn to fail.
  const DayOutcome worst = std::max({day.Restore.Worst, day.Checks.Worst, day.Dumps.Worst});
  if (worst == DayOutcome::kFail) return DayVerdict::kFail;
  if (worst == DayOutcome::kWarn) return DayVerdict::kWarn;
  // Reached only when no result was warn or fail, so a passed restore test with a warning from a
  // check is kWarn, not kProven.
  if (day.Restore.Worst == DayOutcome::kOk) return DayVerdict::kProven;
  if (worst == DayOutcome::kOk) return DayVerdict::kChecked;
  return DayVerdict::kNotChecked;
}

std::string_view verdictText(DayVerdict v) { return namesOf(v).text; }

std::string_view verdictWord(DayVerdict v) { return namesOf(v).word; }

Period periodEnding(const common::Time& now, int64_t days) {
  // The day is counted in the offset that `now` carries, so the same instant can end the period on
  // different days in different zones.
  const int64_t last = store::DayNumber(now, now.Offset());
  // Both ends are inclusive, hence the + 1: 90 days end at `last` and start at last - 89. A count
  // below 1 is taken as 1, which keeps First from passing Last.
  return {.First = last - std::max<int64_t>(days, 1) + 1, .Last = last};
}

std::string dayTitle(int64_t day, const RepoDay* row) {
  const DayVerdict v = row ? verdictOf(*row) : DayVerdict::kNotChecked;
  std::string out = store::DayText(day) + ": " + std::string(verdictText(v));
  if (!row) return out;
  std::vector<std::string> parts;
  // A kind of test that did not run is left out rather than shown as "0 of 0 passed".
  if (row->Restore.Runs > 0) parts.push_back(tallyText("restore tests", row->Restore));
  if (row->Checks.Runs > 0) parts.push_back(tallyText("checks", row->Checks));
  if (row->Dumps.Runs > 0) parts.push_back(tallyText("dump checks", row->Dumps));
  for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? " — " : ", ") + parts[i];
  return out;
}

std::string calendarSvg(std::string_view repo, const std::vector<RepoDay>& days, Period period,
                        bool cell_titles) {
  // This can lie before the period. The first column then has blank places above the first day, as
  // the loops over days start at period.First.
  const int64_t monday = period.First - weekday(period.First);
  // Counts columns, partial ones included: 365 days starting on a Wednesday end 366 days after
  // `monday`, which gives 53 weeks and a width of 613.
  const int64_t weeks = (period.Last - monday) / 7 + 1;
  const int64_t width = kLeft + weeks * kPitch;
  const int64_t height = kTop + 7 * kPitch;
  std::string out = fmt::format(
      R"(<svg class="cal" xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {0} {1}" width="{0}" height="{1}" role="img"><title>Verdicts of {2} by day, {3} to {4}</title>)",
      width, height, htmlEscape(repo), store::DayText(period.First), store::DayText(period.Last));
  out += monthLabels(period, monday);
  // Only every second row is named, to leave room between the labels. The 8 added to y sets the
  // text's baseline near the bottom of the 9-unit box.
  for (int row : {0, 2, 4}) {
    out += fmt::format(R"(<text x="0" y="{}" class="lbl">{}</text>)", kTop + row * kPitch + 8,
                       std::array{"Mon", "Tue", "Wed", "Thu", "Fri"}[static_cast<size_t>(row)]);
  }
  // Both forms share the frame and the labels; this one returns early with merged cells, which
  // have no element per day that could carry a title.
  if (!cell_titles) return out + untitledCells(verdictsOf(days, period), period, monday) + "</svg>";
  const auto rows = byDay(days, period);
  for (int64_t d = period.First; d <= period.Last; ++d) {
    auto it = rows.find(d);
    const RepoDay* row = it == rows.end() ? nullptr : it->second;
    const DayVerdict v = row ? verdictOf(*row) : DayVerdict::kNotChecked;
    out += fmt::format(
        R"(<rect x="{}" y="{}" width="{}" height="{}" class="{}"><title>{}</title></rect>)",
        cellX(d, monday), cellY(d), kBox, kBox, cellClass(v), htmlEscape(dayTitle(d, row)));
  }
  return out + "</svg>";
}

std::string trendSvg(std::string_view repo, const std::vector<RepoDay>& days, Period period) {
  const Series size = seriesOf(days, period, true);
  const Series snaps = seriesOf(days, period, false);
  // One measured series is enough for a chart. The empty one then adds no labels and an empty
  // path, though the legend still names both.
  if (size.points.empty() && snaps.points.empty()) {
    return "<p class=\"trend-none\">No size or snapshot count measured in this period.</p>";
  }
  std::string out = fmt::format(
      R"(<svg class="trend" xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {0} {1}" width="{0}" height="{1}" role="img"><title>Size and snapshot count of {2}, {3} to {4}</title>)",
      kTrendWidth, kTrendHeight, htmlEscape(repo), store::DayText(period.First),
      store::DayText(period.Last));
  // One stroke draws three sides: down the left axis, along the bottom and up the right axis.
  out += fmt::format(R"(<path class="axis" d="M{0} {1}V{2}H{3}V{1}"/>)", kPlotLeft, kPlotTop,
                     kPlotBottom, kPlotRight);
  // Axis values: size on the left, snapshot count on the right, the period's ends below.
  auto label = [&](double x, double y, std::string_view anchor, const std::string& text) {
    out += fmt::format(R"(<text x="{:.1f}" y="{:.1f}" class="lbl" text-anchor="{}">{}</text>)", x,
                       y, anchor, htmlEscape(text));
  };
  if (!size.points.empty()) {
    // The 4 added to y lowers the baseline so that the text is roughly centred on its value.
    label(kPlotLeft - 4, yOf(size.hi, size) + 4, "end", humanSize(static_cast<int64_t>(size.hi)));
    // In a flat series both values share one height, so a second label would be printed over the
    // first.
    if (size.lo < size.hi) {
      label(kPlotLeft - 4, yOf(size.lo, size) + 4, "end", humanSize(static_cast<int64_t>(size.lo)));
    }
  }
  if (!snaps.points.empty()) {
    label(kPlotRight + 4, yOf(snaps.hi, snaps) + 4, "start", countText(snaps.hi));
    if (snaps.lo < snaps.hi)
      label(kPlotRight + 4, yOf(snaps.lo, snaps) + 4, "start", countText(snaps.lo));
  }
  label(kPlotLeft, kPlotBottom + 14, "start", store::DayText(period.First));
  label(kPlotRight, kPlotBottom + 14, "end", store::DayText(period.Last));
  out += linePath(size, period, "t-size");
  out += linePath(snaps, period, "t-snap");
  // The legend tells the lines apart by their dash as well as their colour.
  const double ly = kTrendHeight - 6;
  // The sample reuses the line's own class, so its colour and dash match the chart. It spans x 62
  // to 80, and its text starts at 84.
  out += fmt::format(R"(<path class="t-size" d="M{0} {1}h18"/>)", kPlotLeft, ly - 4);
  label(kPlotLeft + 22, ly, "start", "size (left)");
  out += fmt::format(R"(<path class="t-snap" d="M{0} {1}h18"/>)", kPlotLeft + 120, ly - 4);
  label(kPlotLeft + 142, ly, "start", "snapshots (right)");
  return out + "</svg>";
}

namespace {

// A week-column grid of one verdict's cells, aligned with the calendar's cells, for each verdict
// (ids avh-gf, avh-gw, avh-gp, avh-gc, avh-gn).
std::string gridPatterns() {
  std::string out;
  for (DayVerdict v : {DayVerdict::kFail, DayVerdict::kWarn, DayVerdict::kProven,
                       DayVerdict::kChecked, DayVerdict::kNotChecked}) {
    // With userSpaceOnUse the tiles are placed in the coordinates of the drawing that uses them,
    // not relative to the filled shape. Starting at kLeft and kTop with a step of kPitch makes
    // them fall on the cells of every calendar, so one set of definitions serves all.
    out += fmt::format(
        R"(<pattern id="avh-g{0}" x="{1}" y="{2}" width="{3}" height="{3}" patternUnits="userSpaceOnUse"><rect width="{4}" height="{4}" class="{5}"/></pattern>)",
        cellClass(v).substr(2), kLeft, kTop, kPitch, kBox, cellClass(v));
  }
  return out;
}

// One definition per page: the ids are the document's.
std::string calendarPatterns() {
  // The SVG has no size and is hidden from assistive technology, since it only holds definitions.
  // The style rules fill the d-c, d-w and d-f classes through the ids given here, so the two must
  // change together.
  return R"(<svg class="cal-defs" width="0" height="0" aria-hidden="true" focusable="false"><defs>)"
         R"(<pattern id="avh-c" width="3" height="3" patternUnits="userSpaceOnUse"><rect class="pc-bg" width="3" height="3"/><circle class="pc" cx="1.5" cy="1.5" r="0.8"/></pattern>)"
         R"svg(<pattern id="avh-w" width="3" height="3" patternUnits="userSpaceOnUse" patternTransform="rotate(45)"><rect class="pw-bg" width="3" height="3"/><rect class="pw" width="1.5" height="3"/></pattern>)svg"
         R"(<pattern id="avh-f" width="4.5" height="4.5" patternUnits="userSpaceOnUse"><rect class="pf" width="4.5" height="4.5"/><path class="pf-x" d="M0 0L4.5 4.5M4.5 0L0 4.5"/></pattern>)" +
         gridPatterns() + R"(</defs></svg>)";
}

// Colours come from the page's theme, with the light theme's as fallbacks (the stand-alone
// report defines only some); every verdict also has its own fill pattern, each opaque, since
// the report draws days on a grid of another verdict.
constexpr std::string_view kStyle = R"(<style>
.cal, .trend { display: block; max-width: 100%; height: auto; margin: 4px 0; }
.cal .lbl, .trend .lbl, .cal-legend .lbl { font: 9px system-ui, sans-serif; fill: var(--text3, #666); }
.cal rect, .cal path, .cal-legend rect, .cal-defs rect { stroke-width: 0.7; }
.d-n { fill: var(--panel2, #f7f8fa); stroke: var(--line, #c8ccd2); }
.d-p { fill: var(--proven, #23914a); stroke: var(--proven, #23914a); }
.d-c { fill: url(#avh-c); stroke: var(--proven, #23914a); }
.d-w { fill: url(#avh-w); stroke: var(--warn, #b58f00); }
.d-f { fill: url(#avh-f); stroke: var(--fail, #d9650f); }
#avh-c .pc-bg { fill: var(--panel2, #f7f8fa); }
#avh-c .pc { fill: var(--proven, #23914a); }
#avh-w .pw-bg { fill: var(--panel2, #f7f8fa); }
#avh-w .pw { fill: var(--warn, #b58f00); }
#avh-f .pf { fill: var(--fail, #d9650f); }
#avh-f .pf-x { stroke: var(--panel, #ffffff); stroke-width: 1; }
.trend .axis { fill: none; stroke: var(--line, #c8ccd2); }
.trend .t-size { fill: none; stroke: var(--accent, #b7791f); stroke-width: 1.6; }
.trend .t-snap { fill: none; stroke: var(--text2, #4a515c); stroke-width: 1.4; stroke-dasharray: 4 3; }
.cal-defs { position: absolute; }
.hrepo h3 { font-size: 14px; margin: 14px 0 2px; }
.trend-none { color: var(--text3, #666); font-size: 12.5px; }
</style>)";

// The verdicts' cells with their names, in the calendar's order of severity.
std::string calendarLegend() {
  std::string out =
      R"(<svg class="cal-legend" xmlns="http://www.w3.org/2000/svg" viewBox="0 0 560 14" width="560" height="14" role="img"><title>Legend</title>)";
  double x = 0;
  for (DayVerdict v : {DayVerdict::kProven, DayVerdict::kChecked, DayVerdict::kWarn,
                       DayVerdict::kFail, DayVerdict::kNotChecked}) {
    const std::string_view text = verdictText(v);
    out += fmt::format(R"(<rect x="{0}" y="2" width="{1}" height="{1}" class="{2}"/>)", x, kBox,
                       cellClass(v));
    out += fmt::format(R"(<text x="{}" y="10" class="lbl">{}</text>)", x + kBox + 4, text);
    // The server cannot measure text, so the width is estimated at 5.2 units a character: "proven"
    // moves the next entry 54.2 units on. The five entries take about 380 of the 560 units in the
    // viewBox; longer texts must still fit.
    x += kBox + 14 + 5.2 * static_cast<double>(text.size());
  }
  return out + "</svg>";
}

}  // namespace

std::string calendarDefs() { return std::string(kStyle) + calendarPatterns() + calendarLegend(); }

std::string historySection(const std::vector<store::RepoHistory>& repos, Period period) {
  std::string out = R"(<section class="dcard history"><h2>Proof over time</h2>)";
  // Emitted once ahead of the loop, because ids must be unique within a page; a page that includes
  // this section must not add calendarDefs again.
  out += calendarDefs();
  for (const store::RepoHistory& r : repos) {
    out += "<div class=\"hrepo\"><h3>" + htmlEscape(r.Name) + "</h3>";
    out += calendarSvg(r.Name, r.Days, period, true);
    out += trendSvg(r.Name, r.Days, period);
    out += "</div>";
  }
  if (repos.empty()) out += R"(<p class="empty">No repositories reported yet.</p>)";
  return out + "</section>";
}

void addCalendars(Report& report, const std::map<int64_t, std::vector<store::RepoDay>>& days,
                  Period period) {
  // A shared empty vector lets the reference below bind to either choice without copying a
  // repository's days.
  static const std::vector<store::RepoDay> kNone;
  for (ReportHost& h : report.Hosts) {
    for (ReportRepo& r : h.Repos) {
      auto it = days.find(r.ID);
      // A repository without an entry still gets a full calendar and summary, with every day not
      // checked.
      const std::vector<store::RepoDay>& mine = it == days.end() ? kNone : it->second;
      r.Calendar = calendarSvg(r.Name, mine, period, false);
      r.CalendarSummary = calendarSummary(mine, period);
    }
  }
}

std::optional<int64_t> historyDays(std::string_view query_value) {
  if (query_value.empty()) return 365;
  // Three digits at most keep `n` at 999 or less, so the sum below cannot overflow however long
  // the query is.
  if (query_value.size() > 3) return std::nullopt;
  int64_t n = 0;
  for (char c : query_value) {
    // Signs, spaces and decimal points are refused, so "-5" and "+5" both give nullopt, while
    // leading zeros pass and "090" means 90.
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > store::kHistoryDays) return std::nullopt;
  return n;
}

std::string calendarSummary(const std::vector<RepoDay>& days, Period period) {
  const std::vector<DayVerdict> verdicts = verdictsOf(days, period);
  std::map<DayVerdict, int64_t> count;
  std::map<DayVerdict, std::vector<std::string>> dates;
  for (int64_t d = period.First; d <= period.Last; ++d) {
    const DayVerdict v = verdicts[static_cast<size_t>(d - period.First)];
    ++count[v];
    // The loop goes forward through the period, so the dates are listed oldest first.
    if (v == DayVerdict::kFail || v == DayVerdict::kWarn) dates[v].push_back(store::DayText(d));
  }
  std::string out = fmt::format("{} days", period.Last - period.First + 1);
  const char* sep = ": ";
  for (DayVerdict v : {DayVerdict::kProven, DayVerdict::kChecked, DayVerdict::kWarn,
                       DayVerdict::kFail, DayVerdict::kNotChecked}) {
    // Verdicts that no day had are left out. The counts that remain add up to the period's length,
    // because days without a row were counted as not checked.
    if (count[v] == 0) continue;
    out += fmt::format("{}{} {}", sep, count[v], verdictText(v));
    if (!dates[v].empty()) out += fmt::format(" ({})", fmt::join(dates[v], ", "));
    sep = ", ";
  }
  return out;
}

boost::json::value historyJson(std::string_view host, const std::vector<store::RepoHistory>& repos,
                               Period period) {
  boost::json::array list;
  for (const store::RepoHistory& r : repos) {
    boost::json::array days;
    // byDay supplies rows in date order with at most one a day, whatever the order of r.Days.
    for (const auto& [day, row] : byDay(r.Days, period)) {
      days.push_back({{"day", store::DayText(day)},
                      {"verdict", verdictWord(verdictOf(*row))},
                      {"restore", tallyJson(row->Restore)},
                      {"checks", tallyJson(row->Checks)},
                      {"dumps", tallyJson(row->Dumps)},
                      {"size_bytes", row->SizeBytes > 0 ? boost::json::value(row->SizeBytes)
                                                        : boost::json::value(nullptr)},
                      {"snapshots", row->Snapshots >= 0 ? boost::json::value(row->Snapshots)
                                                        : boost::json::value(nullptr)}});
    }
    list.push_back({{"name", r.Name}, {"days", std::move(days)}});
  }
  // Boost.JSON reads a braced list of pairs that each start with a string as an object, so every
  // entry must keep its key first.
  return {{"host", host},
          {"from", store::DayText(period.First)},
          {"to", store::DayText(period.Last)},
          {"repositories", std::move(list)}};
}

}  // namespace ambervane::view
