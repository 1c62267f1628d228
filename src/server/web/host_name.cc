#include "server/web/host_name.h"

#include <cctype>

#include "server/view/demo.h"

namespace ambervane::web {

std::optional<std::string> reachableNameProblem(std::string_view name) {
  if (name.empty()) return "a host name is required";
  // "." and ".." are resolved away in every path (/host/../delete is /delete), so no route
  // could reach such a host again; names of dots only are no machine's name either.
  if (name.find_first_not_of('.') == std::string_view::npos) {
    return "a host name needs a letter or a digit";
  }
  if (name.size() > kMaxHostName) {
    return "a host name has at most " + std::to_string(kMaxHostName) + " characters";
  }
  if (view::isDemoHostName(name)) {
    return "this name belongs to one of the demo hosts — choose another";
  }
  return std::nullopt;
}

std::optional<std::string> hostNameProblem(std::string_view name) {
  if (name.empty()) return "a host name is required";
  // The name is typed into `sudo sh` on the host as part of the install command, so only
  // letters, digits, dots, dashes and underscores pass (no quoting can be got wrong then).
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') {
      return "use letters, digits, dots and dashes in the host name";
    }
  }
  return reachableNameProblem(name);
}

}  // namespace ambervane::web
