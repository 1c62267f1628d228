// Reading a YAML configuration while noting every key the reader asks for, so that keys the file
// holds and no reader knows (listen_addr typed for addr) are named instead of silently ignored.
#pragma once

#include <yaml-cpp/yaml.h>

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ambervane::protocol {

// The mappings a reader visited, each with the keys it asked for.
class KeyLog {
 public:
  // "unknown key PATH — did you mean KEY?" (or without the question when no known key is near)
  // for each key of a visited mapping that the reader never asked for, in file order.
  std::vector<std::string> Unknown() const;

 private:
  friend class YamlMap;
  struct Visited {
    YAML::Node map;
    std::set<std::string, std::less<>> known;
  };
  std::map<std::string, Visited, std::less<>> visited_;  // by the mapping's path
};

// One mapping of the file, read through the log. A reader asks for each key it knows whether
// or not the file has it; that is what makes the key known.
class YamlMap {
 public:
  // `path` names the mapping in messages: "" for the file's top, "notify.email", "repos[0]".
  YamlMap(KeyLog& log, YAML::Node node, std::string path = "");

  // The value at `key`: an undefined node when the file does not have it.
  YAML::Node operator[](const char* key) const;
  // The mapping at `key`, read through the same log.
  YamlMap Map(const char* key) const;
  // The mapping at `path` as a new section (for the entries of a list).
  YamlMap Entry(const YAML::Node& node, const std::string& path) const;

  const YAML::Node& node() const { return node_; }
  // The file has a value here (not absent, not null).
  explicit operator bool() const { return node_.IsDefined() && !node_.IsNull(); }

 private:
  KeyLog* log_;
  YAML::Node node_;
  std::string path_;
};

// The known key an unknown one most likely stands for: the nearest in edit distance when at most
// a third of its letters differ (two at least), else one that shares a whole word (split at "_")
// of three letters or more with it; "" when none is near.
std::string NearestKey(std::string_view unknown, std::span<const std::string> known);

}  // namespace ambervane::protocol
