// JSON text helpers shared by every reply and stored column: safe writing, first-value reading.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"
#include "protocol/duration.h"

namespace ambervane::protocol {

// The JSON text of `v`, safe to embed in HTML: <, > and & inside strings are written as
// \u003c, \u003e and \u0026 (and U+2028, U+2029 as \u2028, \u2029). Bytes that are not valid
// UTF-8 are written as \ufffd, so the text always parses again.
std::string Serialize(const boost::json::value& v);

// Appends `s` as a JSON string, quoted, exactly as Serialize writes a string value: for writers
// that produce large texts without building the value first.
void AppendJsonString(std::string& out, std::string_view s);

// The first JSON value of `body`; whatever follows it (after a complete value) is ignored.
// Empty or truncated input is an error.
common::Result<boost::json::value> ParseFirstValue(std::string_view body);

// A time as its RFC 3339 string; reading takes a string (null leaves `out` unchanged).
boost::json::value ToJson(const common::Time& t);
common::Status FromJson(const boost::json::value& v, common::Time& out);

// A duration as its text in a JSON string. Reading follows the raw-value rule: a string is
// parsed as duration text; a bare number is an error except 0; null and others are errors.
boost::json::value ToJson(Duration d);
common::Status FromJson(const boost::json::value& v, Duration& out);

}  // namespace ambervane::protocol
