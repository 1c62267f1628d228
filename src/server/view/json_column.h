// Reading a record kept as a JSON column: empty or unreadable text gives none, never an error.
#pragma once

#include <boost/json/parse.hpp>
#include <optional>
#include <string_view>

#include "protocol/records_json.h"

namespace ambervane::view {

template <class Record>
std::optional<Record> parseColumn(std::string_view json) {
  if (json.empty()) return std::nullopt;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return std::nullopt;
  Record out;
  if (!protocol::FromJson(v, out)) return std::nullopt;
  return out;
}

}  // namespace ambervane::view
