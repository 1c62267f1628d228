/*
 * Authenticates agent requests before their handlers run. A route added here wraps its handler:
 * the token is cut out of the Authorization header, the store turns it into a host id, and the
 * handler gets that id. A failure at either step becomes the reply, and the handler is not called.
 */
#include "server/agents/api.h"

#include "server/store/store.h"

namespace ambervane::agents {
namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view trimSpace(std::string_view s) {
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::optional<std::string_view> bearerToken(std::string_view authorization) {
  if (!authorization.starts_with(kBearer)) return std::nullopt;
  // The result is a view into the caller's header text, so it must not outlive the request.
  return trimSpace(authorization.substr(kBearer.size()));
}

std::expected<int64_t, Response> agentHost(store::Store& store, common::Logger& log,
                                           const Request& request) {
  std::optional<std::string_view> token = bearerToken(request.Header(http::field::authorization));
  // Only a missing or differently formed header stops here; an empty token after "Bearer " still
  // goes to the store.
  if (!token) return std::unexpected(TextReply(http::status::unauthorized, "missing token"));
  auto host = store.AuthToken(*token);
  if (host) return *host;
  return std::unexpected(tokenRefused(log, host.error()));
}

Response tokenRefused(common::Logger& log, const common::Error& err) {
  if (err.Is(common::ErrorKind::kUnauthorized)) {
    return TextReply(http::status::unauthorized, "invalid token");
  }
  log.Error("auth token", {{"err", err}});
  return TextReply(http::status::internal_server_error, "server error");
}

void AddAgentRoute(http::Router& router, store::Store& store, common::Logger& log,
                   std::string method, std::string pattern, AgentHandler handler,
                   http::RouteOptions options) {
  options.cross_site = true;
  router.Add(
      std::move(method), std::move(pattern),
      [&store, &log, handler = std::move(handler)](Request& request) -> Response {
        auto host = agentHost(store, log, request);
        if (!host) return std::move(host.error());
        Response r = handler(request, *host);
        // Marks only replies that come from the handler; a refused token returns above without the
        // flag.
        r.agent = true;
        return r;
      },
      options);
}

}  // namespace ambervane::agents
