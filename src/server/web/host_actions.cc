// The dashboard's write actions on hosts: add, delete, settings, check now and verify with
// their cancels, and the live progress the page polls.
#include <boost/json.hpp>
#include <chrono>
#include <regex>

#include "protocol/json.h"
#include "protocol/records_json.h"
#include "server/agents/agent_yaml.h"
#include "server/agents/api.h"
#include "server/agents/install.h"
#include "server/agents/live_work.h"
#include "server/store/store.h"
#include "server/web/host_name.h"
#include "server/web/web_app.h"

namespace ambervane::web {
namespace {

constexpr size_t kActionBodyLimit = 65536;
constexpr std::string_view kBlank = " \t\r\n\v\f";

// The first search proves there is a character that is not blank, so the second cannot come back
// with npos. Text of blanks only gives an empty string.
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(kBlank) - b + 1));
}

Response JsonError(http::status status, std::string_view message) {
  return JsonReply(status, boost::json::object{{"error", message}});
}

Response ServerError() { return TextReply(http::status::internal_server_error, "server error"); }

// The body as a JSON object, or nothing (the caller answers "bad payload").
std::optional<boost::json::object> BodyObject(const Request& request) {
  auto v = protocol::ParseFirstValue(request.http.body());
  if (!v || !v->is_object()) return std::nullopt;
  return v->as_object();
}

// A text field of `o`: absent and null are empty; any other type is a bad payload.
bool TextField(const boost::json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  // An absent or null field leaves the output untouched, so it reads as empty only if the caller
  // passes in an empty string.
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().as_string());
  return true;
}

// regex_match has to take the whole text: "07:30" passes, while "7:30", "24:00" and "07:30:00" do
// not. The static pattern is built once, on the first call.
bool ValidClock(std::string_view t) {
  static const std::regex kClock("([01][0-9]|2[0-3]):[0-5][0-9]");
  return std::regex_match(t.begin(), t.end(), kClock);
}

// The settings as the form sent them, brought into range; a relative path is an error.
// Every number is held to the range the settings form offers, so that no product of them
// (deep_sec, the planner's schedules) can overflow.
common::Result<store::HostSettings> normalizeSettings(store::HostSettings s) {
  // Zero is kept as sent; any other value is clamped, so 30 becomes 60.
  if (s.PollSec != 0) s.PollSec = std::clamp<int64_t>(s.PollSec, 60, 86400);
  s.RecheckDays = std::clamp<int64_t>(s.RecheckDays, 0, 365);
  s.Coverage = std::clamp<int64_t>(s.Coverage, 0, 50);
  s.ReadDataSubset = std::clamp<int64_t>(s.ReadDataSubset, 0, 90);
  s.RestorePath = Trim(s.RestorePath);
  if (!s.RestorePath.empty() && !s.RestorePath.starts_with('/')) {
    return common::Fail("the restore-test file must be a full path, e.g. /etc/fstab");
  }
  // Blank lines and the blanks around paths vanish: "/a\r\n\n /b " is stored as "/a\n/b". The
  // first relative path ends the whole call with an error, so no partial list is returned.
  std::string kept;
  std::string_view text = s.RequiredPaths;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    if (!line.starts_with('/')) {
      return common::Fail("required files must be full paths, e.g. /etc/passwd — not \"" + line +
                          "\"");
    }
    if (!kept.empty()) kept += '\n';
    kept += line;
  }
  s.RequiredPaths = kept;
  s.FreshHours = std::clamp<int64_t>(s.FreshHours, -1, 8760);
  // Replaces whatever DeepSec was sent, and must come after RecheckDays is clamped: 7 days give
  // 604800, and the most is 365 days, or 31536000 seconds.
  s.DeepSec = s.RecheckDays * 86400;
  // A malformed time is replaced, not reported, unlike a relative path.
  if (!ValidClock(s.StartTime)) s.StartTime = "02:00";
  return s;
}

}  // namespace

void WebApp::AddHostActions(http::Router& router) {
  // Turns a member function into a handler on this object. The handlers hold the this pointer, so
  // the WebApp must live as long as the router may call them.
  auto bind = [this](Response (WebApp::*fn)(Request&)) {
    return [this, fn](Request& r) { return (this->*fn)(r); };
  };
  const http::RouteOptions body{.body_limit = kActionBodyLimit};
  router.Add("POST", "/api/v1/hosts", bind(&WebApp::handleAddHost), body);
  router.Add("POST", "/host/{name}/delete", bind(&WebApp::handleDeleteHost), body);
  router.Add("POST", "/host/{name}/settings", bind(&WebApp::handleHostSettings), body);
  router.Add("POST", "/host/{name}/verify", bind(&WebApp::handleVerifySnapshots), body);
  router.Add("POST", "/host/{name}/verify/cancel", bind(&WebApp::handleCancelVerify), body);
  router.Add("POST", "/host/{name}/restore-test", bind(&WebApp::handleTriggerRestoreTest), body);
  router.Add("POST", "/host/{name}/check/cancel", bind(&WebApp::handleCancelCheck), body);
  // The page polls this route, and its handler reads only live_, with no store call to hold up the
  // I/O thread.
  router.Add("GET", "/host/{name}/progress", bind(&WebApp::handleGetProgress),
             {.on_io_thread = true});
}

// The body, the name, the repository pair, the base URL and a name already taken are all checked
// before EnrollHost, so a request refused by one of these checks enrolls nothing.
Response WebApp::handleAddHost(Request& request) {
  auto body = BodyObject(request);
  std::string name, repo, password_file;
  if (!body || !TextField(*body, "name", name) || !TextField(*body, "repo", repo) ||
      !TextField(*body, "password_file", password_file)) {
    return TextReply(http::status::bad_request, "bad payload");
  }
  name = Trim(name);
  repo = Trim(repo);
  password_file = Trim(password_file);
  if (auto problem = hostNameProblem(name)) {
    return JsonError(http::status::bad_request, *problem);
  }
  // Compares two emptiness tests, so the error is that just one of the two was given; both empty
  // is allowed.
  if (repo.empty() != password_file.empty()) {
    return JsonError(http::status::bad_request,
                     "give both the repository and its password file, or neither (the agent "
                     "then finds repositories itself)");
  }
  // The Host header goes into the command and the script run as root: checked before enrolling.
  auto base = agents::baseURL(cfg_, request);
  if (!base) return JsonError(http::status::bad_request, base.error().message());
  auto exists = store_.HostExists(name);
  if (!exists) {
    log_.Error("host exists", {{"err", exists.error()}});
    return ServerError();
  }
  if (*exists) {
    return JsonError(http::status::conflict, "a host with this name is already monitored");
  }
  auto token = store_.EnrollHost(name);
  if (!token) {
    log_.Error("enroll host", {{"err", token.error()}});
    return ServerError();
  }
  // One copy serves both the install command and the YAML, so the two carry the same pin.
  const std::string pin = pin_;
  auto install = agents::installCommand(cfg_, pin, request, *token, name);
  if (!install) return JsonError(http::status::bad_request, install.error().message());
  return JsonReply(
      http::status::ok,
      boost::json::object{
          {"host", name},
          {"token", *token},
          {"config", agents::agentConfigYAML(*base, pin, name, *token, repo, password_file)},
          {"install", *install},
      });
}

Response WebApp::handleDeleteHost(Request& request) {
  std::string name(request.Param("name"));
  // The result tells a store failure, answered with 500, from a false value, which means no such
  // host and gives 404. The settings and verify handlers follow the same pattern.
  auto deleted = store_.DeleteHost(name);
  if (!deleted) {
    log_.Error("delete host", {{"host", name}, {"err", deleted.error()}});
    return ServerError();
  }
  if (!*deleted) return JsonError(http::status::not_found, "no such host");
  return JsonReply(http::status::ok, boost::json::object{{"deleted", name}});
}

Response WebApp::handleHostSettings(Request& request) {
  std::string name(request.Param("name"));
  auto body = protocol::ParseFirstValue(request.http.body());
  store::HostSettings decoded;
  if (!body || !body->is_object() || !store::FromJson(*body, decoded)) {
    return TextReply(http::status::bad_request, "bad payload");
  }
  // Runs before the store is asked about the host, so the store gets only values brought into
  // range. An unknown host sent with a relative path is therefore answered with 400, not 404.
  auto settings = normalizeSettings(std::move(decoded));
  if (!settings) return JsonError(http::status::bad_request, settings.error().message());
  auto saved = store_.SaveSettings(name, *settings);
  if (!saved) {
    log_.Error("save settings", {{"host", name}, {"err", saved.error()}});
    return ServerError();
  }
  if (!*saved) return JsonError(http::status::not_found, "no such host");
  return JsonReply(http::status::ok, boost::json::object{{"saved", name}});
}

Response WebApp::handleVerifySnapshots(Request& request) {
  std::string name(request.Param("name"));
  auto body = BodyObject(request);
  std::string repo;
  std::vector<std::string> snapshots;
  if (!body || !TextField(*body, "repo", repo)) {
    return TextReply(http::status::bad_request, "bad payload");
  }
  // An absent or null list goes to QueueVerify as an empty one. A single entry that is not text
  // refuses the whole request, before anything is queued.
  if (auto it = body->find("snapshots"); it != body->end() && !it->value().is_null()) {
    if (!it->value().is_array()) return TextReply(http::status::bad_request, "bad payload");
    for (const auto& id : it->value().as_array()) {
      if (!id.is_string()) return TextReply(http::status::bad_request, "bad payload");
      snapshots.emplace_back(id.as_string());
    }
  }
  // Trim only tests for blanks here; the repository is queued and echoed exactly as sent.
  if (Trim(repo).empty()) return JsonError(http::status::bad_request, "repo is required");
  auto queued = store_.QueueVerify(name, repo, snapshots);
  if (!queued) {
    log_.Error("queue verify", {{"host", name}, {"err", queued.error()}});
    return ServerError();
  }
  if (!*queued) return JsonError(http::status::not_found, "no such host");
  // Done only once the queueing has succeeded: an earlier cancel is cleared so that it does not
  // hit this new request, and the progress turns active at once, without waiting for the agent.
  live_.ClearCancel(name);
  live_.SetProgress(name, protocol::Progress{.Active = true});
  return JsonReply(http::status::ok, boost::json::object{{"queued", repo}});
}

Response WebApp::handleCancelVerify(Request& request) {
  std::string name(request.Param("name"));
  auto dropped = store_.ClearVerify(name);
  if (!dropped) {
    log_.Error("cancel verify", {{"host", name}, {"err", dropped.error()}});
    return ServerError();
  }
  // The queue is emptied first, then running work is asked to stop. With a total above zero the
  // progress is left alone and the reply says stopping; otherwise the cancelled label replaces the
  // progress.
  int64_t total = live_.AskCancelRunning(name);
  if (total <= 0) {
    live_.SetProgress(
        name, protocol::Progress{.Label = "Cancelled — nothing was verified", .Cancelled = true});
  }
  return JsonReply(http::status::ok,
                   boost::json::object{{"dropped", *dropped}, {"stopping", total > 0}});
}

Response WebApp::handleCancelCheck(Request& request) {
  std::string name(request.Param("name"));
  auto dropped = store_.ClearCheckNow(name);
  if (!dropped) {
    log_.Error("cancel check", {{"host", name}, {"err", dropped.error()}});
    return ServerError();
  }
  // Read once, before any cancel is asked for, and used for both the label and the reply, so the
  // two cannot disagree if the state changes meanwhile.
  bool active = live_.ProgressOf(name).Active;
  if (!*dropped) live_.AskCancel(name);
  if (!active) {
    live_.SetProgress(
        name, protocol::Progress{.Label = "Cancelled — nothing was checked", .Cancelled = true});
  }
  return JsonReply(http::status::ok,
                   boost::json::object{{"dropped", *dropped}, {"stopping", active}});
}

Response WebApp::handleTriggerRestoreTest(Request& request) {
  std::string name(request.Param("name"));
  auto set = store_.SetPendingRestoreTest(name);
  if (!set) {
    log_.Error("queue restore test", {{"host", name}, {"err", set.error()}});
    return ServerError();
  }
  live_.ClearCancel(name);
  // Resets progress left from earlier work, such as a cancelled label, but leaves alone the
  // progress of work that is still active.
  if (!live_.ProgressOf(name).Active) live_.SetProgress(name, protocol::Progress{});
  // See Other makes the browser fetch the overview with GET, so reloading that page does not post
  // again.
  return RedirectReply(http::status::see_other, "/");
}

Response WebApp::handleGetProgress(Request& request) {
  return JsonReply(http::status::ok,
                   protocol::ToJson(live_.ProgressOf(std::string(request.Param("name")))));
}

}  // namespace ambervane::web
