/*
 * Formats a time as note text once ToCivil has split it into calendar fields in the zone it
 * carries, so a caller who wants another zone converts first.
 */
#include "server/view/time_text.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace ambervane::view {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string longTime(const common::Time& t) {
  const common::Time::Civil c = t.ToCivil();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

std::string shortTime(const common::Time& t) {
  const common::Time::Civil c = t.ToCivil();
  // Months count from 1 and kMonths from 0, so May (5) reads index 4.
  return fmt::format("{} {}, {:02}:{:02}", kMonths[c.month - 1], c.day, c.hour, c.minute);
}

}  // namespace ambervane::view
