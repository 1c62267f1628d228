// Text into HTML and inline SVG: the five characters markup gives meaning to, as entities.
#pragma once

#include <string>
#include <string_view>

namespace ambervane::view {

std::string htmlEscape(std::string_view text);

}  // namespace ambervane::view
