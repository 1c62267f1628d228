// Files compiled into the program (templates, styles, scripts), looked up by relative path.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ambervane::common {

using EmbeddedFiles = std::map<std::string, std::string_view, std::less<>>;

// The dashboard's files below src/server/web/, keyed by their path relative to it
// ("static/app.css", "templates/overview.html").
const EmbeddedFiles& Embedded_web();
// The installer's files below src/server/agents/ ("install/agent.sh.tmpl").
const EmbeddedFiles& Embedded_agents();

// The content of `path` in `files`, or nothing. Only exact names match, so "../x" or
// "static//app.css" never reach anything outside the set.
std::optional<std::string_view> FindEmbedded(const EmbeddedFiles& files, std::string_view path);

}  // namespace ambervane::common
