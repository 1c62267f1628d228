/*
 * Builds the agent's HTTP client with the configured pin in normal form, so that stray white space
 * or a leading "sha256//" in the setting does not change the key asked for.
 */
#include "agent/pin.h"

namespace ambervane::agent {

std::string normalizePin(std::string_view pin) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = pin.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  // The line above rules out an all-blank pin.
  pin = pin.substr(b, pin.find_last_not_of(kSpace) - b + 1);
  if (pin.starts_with("sha256//")) pin.remove_prefix(8);
  return std::string(pin);
}

std::unique_ptr<common::HttpClient> newHTTPClient(std::string_view pin) {
  common::HttpClientOptions opts;
  opts.timeout = kRequestTimeout;
  opts.pin = normalizePin(pin);
  opts.pin_mismatch = std::string(kPinMismatch);
  return std::make_unique<common::HttpClient>(std::move(opts));
}

}  // namespace ambervane::agent
