// The agent configuration for an agent on the server's own machine (the installer's
// -local-agent mode).
#pragma once

#include <string>

#include "common/error.h"
#include "server/config.h"
#include "server/store/store.h"

namespace ambervane::agents {

// Where a local agent reaches this server, and the pin it trusts (empty when none).
struct LocalURL {
  std::string url;
  std::string pin;
};

// The listen address made reachable from this machine ("0.0.0.0", "::" and an empty host become
// 127.0.0.1). With the server's own certificate (made now if missing) the URL is https with its
// pin; with a configured certificate, whose names would not match 127.0.0.1, it is public_url.
common::Result<LocalURL> localURL(const server::Config& cfg);

// Enrols `host` and returns the whole agent.yaml text for it, without repositories.
common::Result<std::string> LocalAgentConfig(store::Store& store, const std::string& host,
                                             const server::Config& cfg);

}  // namespace ambervane::agents
