// Field codec behind the record encoders: Encode/Decode per value type, object writer/reader.
// The omit and null rules follow from a field's type and from Field vs OmitEmpty.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "protocol/duration.h"
#include "protocol/json.h"
#include "protocol/list.h"

namespace ambervane::protocol::codec {

// ---- Encoding ----

inline boost::json::value Encode(const std::string& s) { return boost::json::string(s); }
inline boost::json::value Encode(int64_t v) { return v; }
inline boost::json::value Encode(bool v) { return v; }
inline boost::json::value Encode(const common::Time& t) { return ToJson(t); }
inline boost::json::value Encode(Duration d) { return ToJson(d); }
inline boost::json::value Encode(const std::optional<common::Time>& t) {
  return t ? ToJson(*t) : boost::json::value(nullptr);
}

// Records: any type with a ToJson overload in its own namespace.
template <class R>
requires requires(const R& r) { ToJson(r); }
boost::json::value Encode(const R& r) { return ToJson(r); }

template <class T>
boost::json::value Encode(const std::vector<T>& list) {
  boost::json::array out;
  out.reserve(list.size());
  for (const T& item : list) out.push_back(Encode(item));
  return out;
}

template <class T>
boost::json::value Encode(const List<T>& list) {
  if (list.IsNull()) return nullptr;
  return Encode(static_cast<const std::vector<T>&>(list));
}

template <class V>
boost::json::value Encode(const std::map<std::string, V>& map) {
  boost::json::object out;
  for (const auto& [key, value] : map) out[key] = Encode(value);
  return out;
}

template <class R>
boost::json::value Encode(const std::optional<R>& r) {
  return r ? Encode(*r) : boost::json::value(nullptr);
}

// "Empty" for keys marked omit. A time is never empty, so no overload takes one.
inline bool IsEmpty(const std::string& s) { return s.empty(); }
inline bool IsEmpty(int64_t v) { return v == 0; }
inline bool IsEmpty(bool v) { return !v; }
template <class T>
bool IsEmpty(const std::vector<T>& list) {
  return list.empty();
}
template <class V>
bool IsEmpty(const std::map<std::string, V>& map) {
  return map.empty();
}
template <class T>
bool IsEmpty(const std::optional<T>& v) {
  return !v.has_value();
}

// Record encoders list their keys once, as calls on a field visitor `f`:
//   f.Field("key", r.Member)       always written
//   f.OmitEmpty("key", r.Member)   left out when empty
// ObjectWriter writes them; ObjectReader reads both kinds alike.
class ObjectWriter {
 public:
  template <class T>
  void Field(std::string_view key, const T& v) {
    object_[key] = Encode(v);
  }
  template <class T>
  void OmitEmpty(std::string_view key, const T& v) {
    if (!IsEmpty(v)) Field(key, v);
  }
  boost::json::value Take() { return std::move(object_); }

 private:
  boost::json::object object_;
};

// ---- Encoding straight to text ----
// EncodeText(out, v) appends Serialize(Encode(v)) without building the value first: for a large
// answer (the overview of a thousand hosts) the tree and its second pass cost more than the
// rules that fill it. A record is written through its field list when the caller's translation
// unit can see it, else through its ToJson.

inline void EncodeText(std::string& out, const std::string& s) { AppendJsonString(out, s); }
inline void EncodeText(std::string& out, int64_t v) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}
inline void EncodeText(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void EncodeText(std::string& out, const common::Time& t) {
  AppendJsonString(out, t.RFC3339());
}
inline void EncodeText(std::string& out, Duration d) { AppendJsonString(out, d.String()); }
inline void EncodeText(std::string& out, const std::optional<common::Time>& t) {
  if (t) EncodeText(out, *t);
  else out += "null";
}

class TextWriter;

template <class R>
concept HasFields = requires(TextWriter& w, const R& r) { Fields(w, r); };

template <class R>
requires HasFields<R>
void EncodeText(std::string& out, const R& r);

template <class R>
requires(!HasFields<R> && requires(const R& r) { ToJson(r); })
void EncodeText(std::string& out, const R& r) {
  out += Serialize(ToJson(r));
}

template <class T>
void EncodeText(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    EncodeText(out, list[i]);
  }
  out += ']';
}

template <class T>
void EncodeText(std::string& out, const List<T>& list) {
  if (list.IsNull()) out += "null";
  else EncodeText(out, static_cast<const std::vector<T>&>(list));
}

template <class V>
void EncodeText(std::string& out, const std::map<std::string, V>& map) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, key);
    out += ':';
    EncodeText(out, value);
  }
  out += '}';
}

template <class R>
void EncodeText(std::string& out, const std::optional<R>& r) {
  if (r) EncodeText(out, *r);
  else out += "null";
}

// The field visitor that writes an object's members, in the order the list names them.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}
  template <class T>
  void Field(std::string_view key, const T& v) {
    if (!first_) out_ += ',';
    first_ = false;
    AppendJsonString(out_, key);
    out_ += ':';
    EncodeText(out_, v);
  }
  template <class T>
  void OmitEmpty(std::string_view key, const T& v) {
    if (!IsEmpty(v)) Field(key, v);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

template <class R>
requires HasFields<R>
void EncodeText(std::string& out, const R& r) {
  out += '{';
  TextWriter w(out);
  Fields(w, r);
  out += '}';
}

// ---- Decoding ----
// null leaves a scalar unchanged (a fresh record keeps its zero), resets optionals and
// lists; a value of the wrong JSON type is an error.

common::Status Mismatch(std::string_view expected, const boost::json::value& got);

common::Status Decode(const boost::json::value& v, std::string& out);
common::Status Decode(const boost::json::value& v, int64_t& out);
common::Status Decode(const boost::json::value& v, bool& out);
inline common::Status Decode(const boost::json::value& v, common::Time& out) {
  return FromJson(v, out);
}
inline common::Status Decode(const boost::json::value& v, Duration& out) {
  return FromJson(v, out);
}

template <class R>
requires requires(const boost::json::value& v, R& r) { FromJson(v, r); }
common::Status Decode(const boost::json::value& v, R& out) { return FromJson(v, out); }

template <class T>
common::Status Decode(const boost::json::value& v, std::optional<T>& out) {
  out.reset();
  if (v.is_null()) return {};
  T item{};
  if (auto s = Decode(v, item); !s) return s;
  out = std::move(item);
  return {};
}

template <class T>
common::Status Decode(const boost::json::value& v, std::vector<T>& out) {
  out.clear();
  if (v.is_null()) return {};
  const boost::json::array* array = v.if_array();
  if (array == nullptr) return Mismatch("an array", v);
  out.reserve(array->size());
  for (size_t i = 0; i < array->size(); ++i) {
    T item{};
    if (auto s = Decode((*array)[i], item); !s) return common::Wrap(std::to_string(i), s.error());
    out.push_back(std::move(item));
  }
  return {};
}

template <class T>
common::Status Decode(const boost::json::value& v, List<T>& out) {
  out = List<T>();
  if (v.is_null()) return {};
  std::vector<T> items;
  if (auto s = Decode(v, items); !s) return s;
  out = std::move(items);
  return {};
}

template <class V>
common::Status Decode(const boost::json::value& v, std::map<std::string, V>& out) {
  out.clear();
  if (v.is_null()) return {};
  const boost::json::object* object = v.if_object();
  if (object == nullptr) return Mismatch("an object", v);
  for (const auto& entry : *object) {
    V item{};
    if (auto s = Decode(entry.value(), item); !s) return common::Wrap(entry.key(), s.error());
    out[std::string(entry.key())] = std::move(item);
  }
  return {};
}

// Reads the fields of one record; the first failing field's error is kept, prefixed by
// its key. Keys nobody asks for are ignored.
class ObjectReader {
 public:
  // A null value reads as an object without keys.
  explicit ObjectReader(const boost::json::value& v);

  template <class T>
  void Field(std::string_view key, T& out) {
    if (!status_ || object_ == nullptr) return;
    const boost::json::value* v = object_->if_contains(key);
    if (v == nullptr) return;
    if (auto s = Decode(*v, out); !s) status_ = common::Wrap(key, s.error());
  }
  template <class T>
  void OmitEmpty(std::string_view key, T& out) {
    Field(key, out);
  }
  common::Status Finish() const { return status_; }

 private:
  const boost::json::object* object_ = nullptr;
  common::Status status_;
};

// ---- Records through their field lists ----
// A record type lists its keys once, in a function template `Fields(f, r)` declared in the
// record's own namespace (a named one: argument-dependent lookup must find it from here), and
// its ToJson/FromJson call these two.
template <class R>
boost::json::value WriteFields(const R& r) {
  ObjectWriter w;
  Fields(w, r);
  return w.Take();
}

// The same text as Serialize(WriteFields(r)).
template <class R>
std::string WriteFieldsText(const R& r) {
  std::string out;
  EncodeText(out, r);
  return out;
}

template <class R>
common::Status ReadFields(const boost::json::value& v, R& r) {
  ObjectReader in(v);
  Fields(in, r);
  return in.Finish();
}

// For field lists written once for both directions: `Like<Report> auto& r` takes a Report
// or a const Report.
template <class R, class T>
concept Like = std::same_as<std::remove_const_t<R>, T>;

}  // namespace ambervane::protocol::codec
