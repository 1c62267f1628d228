// The dashboard's pages: the overview (all hosts, the selected host's panel, the dialogs) and a
// host's detail page, rendered from the view model on every request.
#include "common/time.h"
#include "server/alert/dispatcher.h"
#include "server/store/store.h"
#include "server/view/history.h"
#include "server/view/snapshot_cache.h"
#include "server/view/time_text.h"
#include "server/view/update_note.h"
#include "server/web/auth.h"
#include "server/web/dashboard_model.h"
#include "server/web/web_app.h"

namespace ambervane::web {

void WebApp::AddDashboardRoutes(http::Router& router) {
  router.Add("GET", "/", [this](Request& r) { return handleCatchAll(r); });
  router.Add("GET", "/static/", [this](Request& r) { return handleStatic(r); },
             {.on_io_thread = true});
  router.Add("GET", "/host/{name}", [this](Request& r) { return handleDetail(r); });
}

// GET of every path no other route takes. Public paths never show a page (the same judgement
// as the sign-in check's); every other path is the overview.
Response WebApp::handleCatchAll(Request& request) {
  if (authPublicRaw(request.path)) return TextReply(http::status::not_found, "404 page not found");
  return handleOverview(request);
}

Response WebApp::handleOverview(Request&) {
  auto dashboard = buildDashboard();
  if (!dashboard) {
    log_.Error("query overview", {{"err", dashboard.error()}});
    return TextReply(http::status::internal_server_error, "server error");
  }
  std::vector<FailingChannel> failing;
  for (const alert::FailingChannel& f : disp_.Failing()) {
    const int64_t n = f.Retrying + f.Undelivered;
    failing.push_back({f.Name, view::shortTime(f.Since.Local()), f.Error,
                       std::to_string(n) + (n == 1 ? " message" : " messages")});
  }
  return pageReply("overview.html", overviewModel(*dashboard, failing, authEnabled()),
                   "render overview");
}

Response WebApp::handleDetail(Request& request) {
  std::string name(request.Param("name"));
  auto rows = rows_.Host(name);
  if (!rows) {
    log_.Error("query detail", {{"host", name}, {"err", rows.error()}});
    return TextReply(http::status::internal_server_error, "server error");
  }
  view::HostDetail detail = view::hostDetail(*rows, common::Time::Now());
  if (!detail.Found) return TextReply(http::status::not_found, "404 page not found");
  auto note = store_.UpdateNoteOf(name);
  if (!note) log_.Error("query update note", {{"host", name}, {"err", note.error()}});
  const std::string note_text = note && *note ? view::updateNoteText(**note) : "";
  mustache::data model = detailModel(detail, authEnabled(), note_text);
  const view::Period year = view::periodEnding(common::Time::Now().Local(), 365);
  auto history = store_.HostHistory(name, year.First);
  if (!history) log_.Error("query history", {{"host", name}, {"err", history.error()}});
  if (history) model.set("History", view::historySection(*history, year));
  return pageReply("detail.html", model, "render detail");
}

}  // namespace ambervane::web
