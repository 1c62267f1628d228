// The derived model over HTTP: the overview as JSON for scripts, one host's repository
// summary for the check-result dialog, and one host's snapshot rows (the HTML an unfolded card
// shows, and the same archives as JSON). All sit behind the dashboard's sign-in check.
#include <algorithm>
#include <set>
#include <boost/json/array.hpp>

#include "common/time.h"
#include "protocol/records_json.h"
#include "server/agents/live_work.h"
#include "server/store/store.h"
#include "server/view/demo.h"
#include "server/view/history.h"
#include "server/view/host_detail.h"
#include "server/view/host_view.h"
#include "server/view/snapshot_cache.h"
#include "server/view/update_note.h"
#include "server/view/view_json.h"
#include "server/web/dashboard_model.h"
#include "server/web/web_app.h"

namespace ambervane::web {

void WebApp::AddViewRoutes(http::Router& router) {
  router.Add("GET", "/api/v1/overview", [this](Request& r) { return handleOverviewJSON(r); });
  router.Add("GET", "/host/{name}/summary", [this](Request& r) { return handleHostSummary(r); });
  router.Add("GET", "/host/{name}/snapshots",
             [this](Request& r) { return handleHostSnapshots(r); });
  router.Add("GET", "/api/v1/host/{name}",
             [this](Request& r) { return handleHostArchivesJSON(r); });
  router.Add("GET", "/api/v1/host/{name}/update",
             [this](Request& r) { return handleUpdateNoteJSON(r); });
  router.Add("GET", "/api/v1/host/{name}/history",
             [this](Request& r) { return handleHistoryJSON(r); });
}

// A host's daily history for people who draw their own: ?days=N (1–400, 365 by default)
// ending today in the server's zone.
Response WebApp::handleHistoryJSON(Request& request) {
  const std::string name(request.Param("name"));
  const auto days = view::historyDays(request.QueryValue("days"));
  if (!days) {
    return JsonReply(http::status::bad_request,
                     boost::json::object{{"error", "days must be a number from 1 to 400"}});
  }
  const view::Period period = view::periodEnding(common::Time::Now().Local(), *days);
  auto exists = store_.HostExists(name);
  auto history = store_.HostHistory(name, period.First);
  if (!exists || !history) {
    log_.Error("query history",
               {{"host", name}, {"err", !exists ? exists.error() : history.error()}});
    return TextReply(http::status::internal_server_error, "server error");
  }
  if (!*exists) {
    return JsonReply(http::status::not_found, boost::json::object{{"error", "unknown host"}});
  }
  return JsonReply(http::status::ok, view::historyJson(name, *history, period));
}

// Why the host's agent does not run the program the server offers: {"update": null} when it
// does (or the host is unknown), else the agent's note and the dashboard's sentence for it.
Response WebApp::handleUpdateNoteJSON(Request& request) {
  const std::string name(request.Param("name"));
  auto note = store_.UpdateNoteOf(name);
  if (!note) {
    log_.Error("query update note", {{"host", name}, {"err", note.error()}});
    return TextReply(http::status::internal_server_error, "server error");
  }
  boost::json::value update = nullptr;
  if (*note) {
    boost::json::object o = protocol::ToJson(**note).as_object();
    o["text"] = view::updateNoteText(**note);
    update = std::move(o);
  }
  return JsonReply(http::status::ok, boost::json::object{{"host", name}, {"update", update}});
}

common::Result<view::Dashboard> WebApp::buildDashboard() {
  auto fleet = rows_.Fleet();
  if (!fleet) return std::unexpected(fleet.error());
  common::Time now = common::Time::Now();
  std::vector<view::HostView> hosts = view::HostViews(*fleet, now);
  for (view::HostView& host : hosts) {
    if (int64_t found = live_.Found(host.Name); found > 0) view::FirstCheck(host, found);
  }
  if (cfg_.DemoHosts) {
    // A host enrolled under a demo name by an earlier release is real: its demo twin stays out,
    // so that each name on the page stands for one host.
    std::set<std::string, std::less<>> real;
    for (const view::HostView& host : hosts) real.insert(host.Name);
    for (view::HostView& host : view::demoHostViews(now)) {
      if (!real.contains(host.Name)) hosts.push_back(std::move(host));
    }
  }
  return view::BuildDashboard(std::move(hosts));
}

Response WebApp::handleOverviewJSON(Request&) {
  auto dashboard = buildDashboard();
  if (!dashboard) {
    log_.Error("overview", {{"err", dashboard.error().message()}});
    return TextReply(http::status::internal_server_error, "server error");
  }
  return JsonTextReply(http::status::ok, view::ToJsonText(*dashboard));
}

// Any failure, an unknown host included, answers an empty list: the dialog then shows the
// agent's own label.
Response WebApp::handleHostSummary(Request& request) {
  const std::string& name = request.params["name"];
  boost::json::array out;
  auto rows = rows_.Host(name);
  if (!rows) {
    log_.Error("host summary", {{"host", name}, {"err", rows.error().message()}});
  } else if (*rows) {
    for (const view::RepoSummary& s : view::HostSummary(**rows, common::Time::Now())) {
      out.push_back(view::ToJson(s));
    }
  }
  return JsonReply(http::status::ok, out);
}

common::Result<std::optional<std::vector<view::Archive>>> WebApp::hostArchives(
    const std::string& name, bool* demo) {
  const common::Time now = common::Time::Now();
  if (demo) *demo = false;
  auto rows = rows_.Host(name);
  if (!rows) return std::unexpected(rows.error());
  if (*rows) return view::hostArchives(**rows, now);
  if (cfg_.DemoHosts && view::isDemoHostName(name)) {
    for (const view::HostRows& rows : view::demoHostRows(now)) {
      if (rows.Host.Name != name) continue;
      if (demo) *demo = true;
      return view::hostArchives(rows, now);
    }
  }
  return std::nullopt;
}

// The rows of one repository card, as HTML the browser puts into the card unchanged.
Response WebApp::handleHostSnapshots(Request& request) {
  const std::string name(request.Param("name"));
  auto archives = hostArchives(name);
  if (!archives) {
    log_.Error("query snapshots", {{"host", name}, {"err", archives.error()}});
    return TextReply(http::status::internal_server_error, "server error");
  }
  if (!*archives) return TextReply(http::status::not_found, "404 page not found");
  const std::string repo = request.QueryValue("repo");
  const auto it = std::find_if((*archives)->begin(), (*archives)->end(),
                               [&](const view::Archive& a) { return a.Name == repo; });
  if (it == (*archives)->end()) return TextReply(http::status::not_found, "404 page not found");
  return pageReply("snapshots.html", snapshotsModel(*it), "render snapshots");
}

Response WebApp::handleHostArchivesJSON(Request& request) {
  const std::string name(request.Param("name"));
  bool demo = false;
  auto archives = hostArchives(name, &demo);
  if (!archives) {
    log_.Error("query snapshots", {{"host", name}, {"err", archives.error()}});
    return TextReply(http::status::internal_server_error, "server error");
  }
  if (!*archives) {
    return JsonReply(http::status::not_found, boost::json::object{{"error", "unknown host"}});
  }
  boost::json::array out;
  out.reserve((*archives)->size());
  for (const view::Archive& a : **archives) {
    boost::json::value v = view::ToJson(a);
    // A made-up archive says so itself: the answer is a bare list of them.
    if (demo) v.as_object()["Demo"] = true;
    out.push_back(std::move(v));
  }
  return JsonReply(http::status::ok, out);
}

}  // namespace ambervane::web
