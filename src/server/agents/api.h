// The agent API's front door: bearer tokens, agent authentication, request bodies and the
// transport a report arrived over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.h"
#include "protocol/records_json.h"
#include "server/http/http.h"
#include "server/http/router.h"

namespace ambervane::store {
class Store;
}

namespace ambervane::agents {

// The HTTP front's records and reply forms, as every handler here uses them.
using http::BodyReply;
using http::Handler;
using http::JsonReply;
using http::JsonTextReply;
using http::RedirectReply;
using http::Request;
using http::Response;
using http::TextReply;

// Largest request bodies of the agent endpoints; a body of exactly the limit is still read.
inline constexpr size_t kReportBodyLimit = size_t{8} << 20;  // 8388608
inline constexpr size_t kProgressBodyLimit = 4096;

// The token of an Authorization value of the form "Bearer <token>": the scheme word spelled
// exactly so and one space, then the token with surrounding white space removed (possibly
// empty). nullopt for any other form, "bearer …" and a bare "Bearer" included.
std::optional<std::string_view> bearerToken(std::string_view authorization);

// The host an agent request acts on, found by its bearer token alone (the host name inside a
// report is never used for this). Otherwise the answer to send: 401 "missing token" without a
// usable Authorization header, 401 "invalid token" for an unknown or revoked token, 500
// "server error" when the look-up failed (logged as "auth token").
std::expected<int64_t, Response> agentHost(store::Store& store, common::Logger& log,
                                           const Request& request);
// The answer when the store did not accept a token: 401 "invalid token" for one that is not
// live, else 500 "server error" (logged as "auth token").
Response tokenRefused(common::Logger& log, const common::Error& err);

// The body's first JSON value read as T; whatever follows that value is ignored. A body that
// does not hold a T is answered 400 "bad payload".
template <class T>
std::expected<T, Response> agentBody(const Request& request) {
  auto decoded = protocol::FromJsonText<T>(request.http.body());
  if (!decoded) return std::unexpected(TextReply(http::status::bad_request, "bad payload"));
  return std::move(*decoded);
}

// A request of an authenticated agent, with the id of the host its token belongs to.
using AgentHandler = std::function<Response(Request&, int64_t host_id)>;
// Adds a route of the agent API: `handler` runs only once agentHost accepted the request's
// token; every other request is answered as agentHost says.
void AddAgentRoute(http::Router& router, store::Store& store, common::Logger& log,
                   std::string method, std::string pattern, AgentHandler handler,
                   http::RouteOptions options = {});

}  // namespace ambervane::agents
