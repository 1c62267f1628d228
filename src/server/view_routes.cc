// The derived model over HTTP: the overview as JSON for scripts, and one host's repository
// summary for the check-result dialog. Both sit behind the dashboard's sign-in check.
#include <boost/json/array.hpp>

#include "common/time.h"
#include "server/server.h"
#include "server/store/store.h"
#include "server/view/host_detail.h"
#include "server/view/demo.h"
#include "server/view/host_view.h"
#include "server/view/view_json.h"

namespace ambervane::server {

void Server::RegisterViewRoutes() {
  router_.Add("GET", "/api/v1/overview", [this](Request& r) { return handleOverviewJSON(r); });
  router_.Add("GET", "/host/{name}/summary", [this](Request& r) { return handleHostSummary(r); });
}

common::Result<view::Dashboard> Server::buildDashboard() {
  auto fleet = store_.FleetRows();
  if (!fleet) return std::unexpected(fleet.error());
  common::Time now = common::Time::Now();
  std::vector<view::HostView> hosts = view::HostViews(*fleet, now);
  for (view::HostView& host : hosts) {
    if (int64_t found = getFound(host.Name); found > 0) view::FirstCheck(host, found);
  }
  if (cfg_.DemoHosts) {
    for (view::HostView& host : view::demoHostViews(now)) hosts.push_back(std::move(host));
  }
  return view::BuildDashboard(std::move(hosts));
}

Response Server::handleOverviewJSON(Request&) {
  auto dashboard = buildDashboard();
  if (!dashboard) {
    log_.Error("overview", {{"err", dashboard.error().message()}});
    return TextReply(http::status::internal_server_error, "server error");
  }
  return JsonReply(http::status::ok, view::ToJson(*dashboard));
}

// Any failure, an unknown host included, answers an empty list: the dialog then shows the
// agent's own label.
Response Server::handleHostSummary(Request& request) {
  const std::string& name = request.params["name"];
  boost::json::array out;
  auto rows = store_.HostRowsByName(name);
  if (!rows) {
    log_.Error("host summary", {{"host", name}, {"err", rows.error().message()}});
  } else if (*rows) {
    for (const view::RepoSummary& s : view::HostSummary(**rows, common::Time::Now())) {
      out.push_back(view::ToJson(s));
    }
  }
  return JsonReply(http::status::ok, out);
}

}  // namespace ambervane::server
