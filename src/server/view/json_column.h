// Reading a record kept as a JSON column: empty or unreadable text gives none, never an error.
#pragma once

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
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

// The first JSON value of `json` read into `Record`, as protocol::FromJsonText reads it, through
// a tree that lives only while it is converted: one arena holds all of its nodes. A snapshot
// list of a few hundred entries is thousands of objects and strings, and allocating and freeing
// each of them on its own was most of the cost of reading it on every overview request.
template <class Record>
std::optional<Record> parseColumnList(std::string_view json) {
  if (json.empty()) return std::nullopt;
  boost::json::monotonic_resource arena;
  boost::json::parse_options options;
  options.max_depth = 64;
  options.allow_invalid_utf8 = true;
  boost::json::stream_parser parser({}, options);
  parser.reset(&arena);
  boost::system::error_code ec;
  parser.write_some(json.data(), json.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) return std::nullopt;
  const boost::json::value v = parser.release();
  Record out;
  if (!protocol::FromJson(v, out)) return std::nullopt;
  return out;
}

}  // namespace ambervane::view
