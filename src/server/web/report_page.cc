/*
 * Turns stored check results into the verification report and then into the data its template
 * prints. buildReport reads the rows and the daily history from the store, and reportModel
 * flattens the finished report into template values, going through RepoData and Cell for each
 * repository. Store errors end in buildReport; reportModel reads no store and cannot fail.
 */
#include "server/web/report_page.h"

#include "server/store/store.h"
#include "server/view/history.h"

namespace ambervane::web {
namespace {

// With no runs, 0 == 0 makes Good true as well, so Good means something only where Ran is true. 3
// passes of 4 runs give Ran true and Good false.
mustache::data Cell(int64_t pass, int64_t runs, const std::string& last_ok) {
  mustache::data d;
  d.set("Ran", runs > 0);
  d.set("Good", pass == runs);
  d.set("Pass", std::to_string(pass));
  d.set("Runs", std::to_string(runs));
  // False in place of an empty text lets a template section on LastOK be skipped.
  d.set("LastOK", last_ok.empty() ? mustache::data(false) : mustache::data(last_ok));
  return d;
}

mustache::data RepoData(const view::ReportRepo& r) {
  mustache::data d;
  d.set("Name", r.Name);
  d.set("Location", r.Location);
  d.set("LastBackup", r.LastBackup);
  d.set("Snapshots", std::to_string(r.Snapshots));
  d.set("SizeHuman", r.SizeHuman);
  // The cells carry no name of their own, so their order alone tells restore, integrity, full and
  // dump apart; it has to match the order the template expects.
  mustache::data cells(mustache::data::type::list);
  cells.push_back(Cell(r.RestorePass, r.RestoreRuns, r.LastRestoreOK));
  cells.push_back(Cell(r.IntegrityPass, r.IntegrityRuns, r.LastIntegrityOK));
  cells.push_back(Cell(r.FullPass, r.FullRuns, r.LastFullOK));
  cells.push_back(Cell(r.DumpPass, r.DumpRuns, r.LastDumpOK));
  d.set("Cells", cells);
  d.set("Calendar", r.Calendar);
  d.set("CalendarSummary", r.CalendarSummary);
  return d;
}

}  // namespace

common::Result<view::Report> buildReport(store::Store& store, const common::Time& from,
                                         const common::Time& now, const view::ZoneOf& zone) {
  // The period's first day counts whole: its date heads the report.
  const common::Time start = view::DayStart(from, zone);
  auto rows = store.ReportRowsSince(start);
  if (!rows) return std::unexpected(rows.error());
  view::Report report = view::BuildReport(*rows, start, now, zone);
  // Each end takes the zone's offset at its own moment. With one offset for both, a clock change
  // inside the period could push a time near midnight onto the neighbouring day.
  const view::Period period{.First = store::DayNumber(start, zone(start)),
                            .Last = store::DayNumber(now, zone(now))};
  // Starts at the same first day as the rows above, so calendars and counts cover one period.
  auto days = store.HistorySince(period.First);
  if (!days) return std::unexpected(days.error());
  view::addCalendars(report, *days, period);
  return report;
}

// The whole text is compared, not parsed: "030", "-5" and an empty value all give 90, so callers
// get one of three known periods.
int64_t reportDays(std::string_view value) {
  if (value == "30") return 30;
  if (value == "365") return 365;
  return 90;
}

mustache::data reportModel(const view::Report& report, int64_t days, bool standalone,
                           bool auth_enabled) {
  mustache::data d;
  d.set("Standalone", standalone);
  d.set("authEnabled", auth_enabled);
  d.set("Days", std::to_string(days));
  d.set("From", report.From);
  d.set("To", report.To);
  d.set("Generated", report.Generated);
  d.set("HostCount", std::to_string(report.HostCount));
  d.set("RepoCount", std::to_string(report.RepoCount));
  d.set("RestoreRuns", std::to_string(report.RestoreRuns));
  d.set("RestorePass", std::to_string(report.RestorePass));
  d.set("IntegrityRuns", std::to_string(report.IntegrityRuns));
  d.set("IntegrityPass", std::to_string(report.IntegrityPass));
  d.set("FullRuns", std::to_string(report.FullRuns));
  d.set("FullPass", std::to_string(report.FullPass));
  d.set("DumpRuns", std::to_string(report.DumpRuns));
  d.set("DumpPass", std::to_string(report.DumpPass));
  d.set("CalendarDefs", report.Hosts.empty() ? std::string() : view::calendarDefs());

  mustache::data periods(mustache::data::type::list);
  // At most one entry is Current. A length outside these three, such as 7 days for an attached
  // report, marks none.
  for (auto [n, label] :
       {std::pair<int64_t, const char*>{30, "30 days"}, {90, "90 days"}, {365, "1 year"}}) {
    mustache::data p;
    p.set("Days", std::to_string(n));
    p.set("Label", label);
    p.set("Current", n == days);
    periods.push_back(p);
  }
  d.set("Periods", periods);

  mustache::data hosts(mustache::data::type::list);
  for (const view::ReportHost& h : report.Hosts) {
    mustache::data host;
    host.set("Name", h.Name);
    mustache::data repos(mustache::data::type::list);
    for (const view::ReportRepo& r : h.Repos) repos.push_back(RepoData(r));
    host.set("Repos", repos);
    hosts.push_back(host);
  }
  // An empty list is false in a section, so "{{^Hosts}}" prints the no-hosts line.
  d.set("Hosts", report.Hosts.empty() ? mustache::data(false) : hosts);
  return d;
}

}  // namespace ambervane::web
