// The server pin of agent.yaml: its normal form and the HTTP client that enforces it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/http_client.h"

namespace ambervane::agent {

// The error of every request to a server whose key does not match the configured pin.
inline constexpr std::string_view kPinMismatch =
    "the server's certificate does not match server_pin in agent.yaml — refusing to talk to it "
    "(reinstall the agent with the command from \"Add host\" if the server's certificate was "
    "replaced)";

// Limit of one request to the server.
inline constexpr std::chrono::seconds kRequestTimeout{30};

// The pin without surrounding white space and without a leading "sha256//".
std::string normalizePin(std::string_view pin);

// The client of every call to the server: pinned when `pin` is not empty, else verifying the
// certificate the ordinary way.
std::unique_ptr<common::HttpClient> newHTTPClient(std::string_view pin);

}  // namespace ambervane::agent
