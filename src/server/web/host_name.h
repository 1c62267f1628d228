// The names a new host may take: names that every route can carry, that no demo host has, and,
// for hosts added on the dashboard, that the install command can type into a shell unquoted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ambervane::web {

// A DNS name has at most 253 characters; a longer one is no machine's name, and the routes
// carry the name in their path.
inline constexpr size_t kMaxHostName = 253;

// Why a host of this name (already trimmed) could not be reached by every route, or would share
// its name with a demo host; nothing when neither holds.
std::optional<std::string> reachableNameProblem(std::string_view name);
// reachableNameProblem, and characters other than letters, digits, ".", "-" and "_".
std::optional<std::string> hostNameProblem(std::string_view name);

}  // namespace ambervane::web
