// yaml-cpp conversion of Duration: `node["report_interval"].as<protocol::Duration>()`.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>

#include "protocol/duration.h"

namespace YAML {

// A duration is a scalar in duration text (90s, 1h30m; "0" is zero). A bare number such as
// 90 has no unit and is refused with the node's position; an empty value (null) is zero.
template <>
struct convert<ambervane::protocol::Duration> {
  static Node encode(const ambervane::protocol::Duration& d) { return Node(d.String()); }

  static bool decode(const Node& node, ambervane::protocol::Duration& out) {
    if (node.IsNull()) {
      out = ambervane::protocol::Duration();
      return true;
    }
    if (!node.IsScalar()) return false;
    auto d = ambervane::protocol::Duration::Parse(node.Scalar());
    if (!d) throw RepresentationException(node.Mark(), d.error().message());
    out = *d;
    return true;
  }
};

}  // namespace YAML
