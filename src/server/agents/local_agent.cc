/*
 * Builds the agent configuration for a host on the server's own machine. localURL derives the
 * address and pin from the server settings, and LocalAgentConfig enrols the host and writes both,
 * with the new token, into the YAML text.
 */
#include "server/agents/local_agent.h"

#include <fmt/format.h>

#include "server/agents/agent_yaml.h"
#include "server/agents/install.h"
#include "server/http/tls.h"

namespace ambervane::agents {

namespace {

std::string hostPort(const std::string& host, unsigned short port) {
  // A colon marks an IPv6 literal, which needs brackets to set it apart from the port: "::1" and
  // 8443 give "[::1]:8443".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

common::Result<LocalURL> localURL(const server::Config& cfg) {
  auto addr = server::SplitListenAddress(cfg.Addr);
  if (!addr) return common::Fail(fmt::format("addr \"{}\": {}", cfg.Addr, addr.error().message()));
  std::string host = addr->host;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  if (cfg.PlainHTTP) return LocalURL{.url = "http://" + hostPort(host, addr->port)};

  auto tls = http::loadTLS(cfg.TLSCert, cfg.TLSKey, http::dataDirOf(cfg.DBPath));
  if (!tls) return std::unexpected(tls.error());
  // The pin decides the case: with one, the listen address serves; without one, public_url is
  // required.
  if (!tls->pin.empty()) {
    return LocalURL{.url = "https://" + hostPort(host, addr->port), .pin = tls->pin};
  }
  std::string public_url = trimPublicURL(cfg.PublicURL);
  if (public_url.empty()) {
    return common::Fail(
        "with tls_cert set, public_url must name this server as its certificate does");
  }
  return LocalURL{.url = public_url};
}

common::Result<std::string> LocalAgentConfig(store::Store& store, const std::string& host,
                                             const server::Config& cfg) {
  // The URL is settled before enrolling, so unusable settings leave the store untouched.
  auto where = localURL(cfg);
  if (!where) return std::unexpected(where.error());
  auto token = store.EnrollHost(host);
  if (!token) return common::Wrap("enroll " + host, token.error());
  return "# Written by the Ambervane server installer (this machine checks its own backups).\n" +
         agentConfigYAML(where->url, where->pin, host, *token, "", "");
}

}  // namespace ambervane::agents
