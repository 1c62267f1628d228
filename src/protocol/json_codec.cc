/*
 * Decodes JSON scalars for the record readers and words the errors for values of the wrong type. A
 * mismatch returns before `out` is assigned, so the caller's value survives it.
 */
#include "protocol/json_codec.h"

#include <fmt/format.h>

namespace ambervane::protocol::codec {
namespace {

std::string Describe(const boost::json::value& v) {
  // Containers are named by kind only, which avoids serializing a possibly large value for an
  // error message.
  if (v.is_object()) return "an object";
  if (v.is_array()) return "an array";
  std::string text = Serialize(v);
  if (text.size() > 40) text = text.substr(0, 40) + "…";
  return text;
}

}  // namespace

common::Status Mismatch(std::string_view expected, const boost::json::value& got) {
  return common::Fail(fmt::format("expected {}, got {}", expected, Describe(got)));
}

common::Status Decode(const boost::json::value& v, std::string& out) {
  if (v.is_null()) return {};
  const boost::json::string* s = v.if_string();
  if (s == nullptr) return Mismatch("a string", v);
  out.assign(s->data(), s->size());
  return {};
}

common::Status Decode(const boost::json::value& v, int64_t& out) {
  if (v.is_null()) return {};
  if (const int64_t* i = v.if_int64()) {
    out = *i;
    return {};
  }
  // Only integers past the int64 range come as uint64; fractions and exponents as double.
  return Mismatch("a 64-bit integer", v);
}

common::Status Decode(const boost::json::value& v, bool& out) {
  if (v.is_null()) return {};
  const bool* b = v.if_bool();
  if (b == nullptr) return Mismatch("true or false", v);
  out = *b;
  return {};
}

ObjectReader::ObjectReader(const boost::json::value& v) {
  // Leaves object_ null with a good status, so Field changes nothing and Finish reports success.
  if (v.is_null()) return;
  object_ = v.if_object();
  // Held until Finish; Field returns at once while status_ is an error.
  if (object_ == nullptr) status_ = Mismatch("an object", v);
}

}  // namespace ambervane::protocol::codec
