// The two ways the dashboard's notes print a time, in the zone the time carries.
#pragma once

#include <string>

#include "common/time.h"

namespace ambervane::view {

// "2024-05-01 02:15".
std::string longTime(const common::Time& t);
// "May 1, 02:15": abbreviated English month, day without a leading zero, 24-hour clock.
std::string shortTime(const common::Time& t);

}  // namespace ambervane::view
