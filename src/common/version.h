// The release number both programs report and compare.
#pragma once

#include <string_view>

namespace ambervane::common {

inline constexpr std::string_view kVersion = "106";

}  // namespace ambervane::common
