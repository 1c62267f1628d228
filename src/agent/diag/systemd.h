// Reading systemctl's answers: "show" output and the time values in it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ambervane::diag {

// A systemd time value in seconds since the Unix epoch: "@1715655601", or
// "Tue 2024-05-14 03:00:01 CEST" (zone optional) in the host's local zone. Empty text, "n/a"
// and "0" mean no time, as does anything unreadable.
std::optional<int64_t> parseSystemdTime(std::string_view text);

// "Property=value" lines into a map (split at the first "="), then every property whose name
// ends in "Timestamp" or "Realtime" rewritten to "@" + epoch seconds, or "" when unreadable.
std::map<std::string, std::string> parseShowOutput(std::string_view output);

}  // namespace ambervane::diag
