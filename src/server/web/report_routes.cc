// GET /report, and the report file the scheduler and "send the report now" attach.
#include <cmath>

#include "server/alert/schedule.h"
#include "server/store/store.h"
#include "server/web/report_page.h"
#include "server/web/web_app.h"

namespace ambervane::web {

void WebApp::AddReportRoutes(http::Router& router) {
  router.Add("GET", "/report", [this](Request& r) { return handleReport(r); });
}

// The error's text goes to the log only; the browser gets a plain 500.
Response WebApp::handleReport(Request& request) {
  const int64_t days = reportDays(request.QueryValue("days"));
  const common::Time now = alert::Scheduler::wallClock();
  auto report =
      buildReport(store_, alert::DaysBefore(now, static_cast<int>(days)), now, alert::localOffset);
  if (!report) {
    log_.Error("build report", {{"err", report.error()}});
    return TextReply(http::status::internal_server_error, "server error");
  }
  return pageReply("report.html", reportModel(*report, days, false, authEnabled()),
                   "render report");
}

common::Result<alert::Notification> ReportNotification(store::Store& store, const PageSet& pages,
                                                       const common::Time& from) {
  // Read once, so the report and the day count below end at the same moment.
  const common::Time now = alert::Scheduler::wallClock();
  auto report = buildReport(store, from, now, alert::localOffset);
  if (!report) return std::unexpected(report.error());
  const double seconds = std::chrono::duration<double>(now.Sub(from)).count();
  // Rounded, not cut off, because a clock change makes a span of local days an hour short or long:
  // 7 days of 167 hours are 6.96, which still gives 7.
  const auto days = static_cast<int64_t>(std::llround(seconds / 86400));
  // Rendered as standalone with sign-in off, since the attachment is opened away from the server.
  auto html = pages.Render("report.html", reportModel(*report, days, true, false));
  if (!html) return std::unexpected(html.error());
  // Only the page text is moved out; the report itself stays intact for the file name and the last
  // argument.
  return alert::ReportNotification(
      alert::Attachment{.Name = "ambervane-report-" + report->To + ".html",
                        .Type = "text/html; charset=utf-8",
                        .Data = std::move(*html)},
      *report);
}

}  // namespace ambervane::web
