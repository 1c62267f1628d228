// JSON encoders and decoders of the shared records, following the omit and null rules.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "protocol/json.h"
#include "protocol/json_codec.h"
#include "protocol/list.h"
#include "protocol/records.h"

namespace ambervane::protocol {

// Writing: objects with the keys of the record; see records.h for how each field type is
// written. Use Serialize (protocol/json.h) for the text.
boost::json::value ToJson(const Report& r);
boost::json::value ToJson(const HostFacts& r);
boost::json::value ToJson(const RepoFacts& r);
boost::json::value ToJson(const SnapshotFact& r);
boost::json::value ToJson(const JobFacts& r);
boost::json::value ToJson(const TaskResult& r);
boost::json::value ToJson(const FileFact& r);
boost::json::value ToJson(const DumpFact& r);
boost::json::value ToJson(const CacheDir& r);
boost::json::value ToJson(const Progress& r);
boost::json::value ToJson(const ReportResponse& r);
boost::json::value ToJson(const Task& r);
boost::json::value ToJson(const AgentUpdate& r);
boost::json::value ToJson(const UpdateNote& r);
boost::json::value ToJson(const WorkResponse& r);
boost::json::value ToJson(const ProgressResponse& r);
boost::json::value ToJson(const RepoReport& r);
boost::json::value ToJson(const SnapshotInfo& r);
boost::json::value ToJson(const CheckResult& r);
boost::json::value ToJson(const JobDiag& r);
boost::json::value ToJson(const DumpCheck& r);
boost::json::value ToJson(const RepoHealth& r);
boost::json::value ToJson(const RequiredCheck& r);
boost::json::value ToJson(const Retention& r);
boost::json::value ToJson(const HostHealth& r);

// Reading: a JSON object (or null, which reads as an empty record). Unknown keys are ignored,
// missing keys leave the field as it was; a value of the wrong JSON type is an error naming
// the key path ("facts: repos: 0: free_bytes: expected a 64-bit integer, got \"5\"").
common::Status FromJson(const boost::json::value& v, Report& out);
common::Status FromJson(const boost::json::value& v, HostFacts& out);
common::Status FromJson(const boost::json::value& v, RepoFacts& out);
common::Status FromJson(const boost::json::value& v, SnapshotFact& out);
common::Status FromJson(const boost::json::value& v, JobFacts& out);
common::Status FromJson(const boost::json::value& v, TaskResult& out);
common::Status FromJson(const boost::json::value& v, FileFact& out);
common::Status FromJson(const boost::json::value& v, DumpFact& out);
common::Status FromJson(const boost::json::value& v, CacheDir& out);
common::Status FromJson(const boost::json::value& v, Progress& out);
common::Status FromJson(const boost::json::value& v, ReportResponse& out);
common::Status FromJson(const boost::json::value& v, Task& out);
common::Status FromJson(const boost::json::value& v, AgentUpdate& out);
common::Status FromJson(const boost::json::value& v, UpdateNote& out);
common::Status FromJson(const boost::json::value& v, WorkResponse& out);
common::Status FromJson(const boost::json::value& v, ProgressResponse& out);
common::Status FromJson(const boost::json::value& v, RepoReport& out);
common::Status FromJson(const boost::json::value& v, SnapshotInfo& out);
common::Status FromJson(const boost::json::value& v, CheckResult& out);
common::Status FromJson(const boost::json::value& v, JobDiag& out);
common::Status FromJson(const boost::json::value& v, DumpCheck& out);
common::Status FromJson(const boost::json::value& v, RepoHealth& out);
common::Status FromJson(const boost::json::value& v, RequiredCheck& out);
common::Status FromJson(const boost::json::value& v, Retention& out);
common::Status FromJson(const boost::json::value& v, HostHealth& out);

// Lists, e.g. the snapshots_json column: a JSON array (a List may also be null).
template <class T>
boost::json::value ToJson(const std::vector<T>& list) {
  return codec::Encode(list);
}
template <class T>
boost::json::value ToJson(const List<T>& list) {
  return codec::Encode(list);
}
template <class T>
common::Status FromJson(const boost::json::value& v, std::vector<T>& out) {
  return codec::Decode(v, out);
}
template <class T>
common::Status FromJson(const boost::json::value& v, List<T>& out) {
  return codec::Decode(v, out);
}

// FromJson<Report>(v), FromJson<std::vector<SnapshotInfo>>(v).
template <class T>
common::Result<T> FromJson(const boost::json::value& v) {
  T out{};
  if (auto s = FromJson(v, out); !s) return std::unexpected(s.error());
  return out;
}

// Text in and out, as for request bodies, replies and JSON columns: ToJsonText writes with
// Serialize; FromJsonText reads only the first JSON value of the text.
template <class T>
std::string ToJsonText(const T& v) {
  return Serialize(ToJson(v));
}
template <class T>
common::Result<T> FromJsonText(std::string_view text) {
  auto v = ParseFirstValue(text);
  if (!v) return std::unexpected(v.error());
  return FromJson<T>(*v);
}

}  // namespace ambervane::protocol
