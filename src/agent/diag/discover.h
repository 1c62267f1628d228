// Reading repository locations and passwords out of units, scripts and environment files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/diag/diag.h"

namespace ambervane::diag {

// A location without surrounding white space and trailing slashes, for comparing locations.
std::string normRepo(std::string_view location);
inline std::string NormRepo(std::string_view location) { return normRepo(location); }

// A short name for a location: its last path or ":" part ("local:/srv/restic/" → "restic"),
// taken after the user information of a URL is removed ("rest:https://u:pw@host/" → "host");
// "repo" when nothing is left.
std::string repoName(std::string_view location);

// Removes one pair of matching surrounding quotes ("…" or '…') after trimming.
std::string unquote(std::string_view text);

// The value before a shell comment: a "#" outside quotes at the start or after a space or tab.
std::string stripComment(std::string_view value);

// The repositories named in a group of texts that belong together (a unit, its environment
// files and scripts; a cron command and its script; one environment file). Source and Unit
// are left for the caller.
std::vector<Found> parseRepos(const std::vector<std::string>& texts);

}  // namespace ambervane::diag
