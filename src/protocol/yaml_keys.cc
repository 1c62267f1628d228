/*
 * Notes each key looked up in a YAML mapping, then names the keys the file holds that nobody asked
 * for, with a likely correction. The YamlMap objects of one file share a KeyLog, which must
 * outlive them, and file their lookups there by path. Call Unknown only after all reading is done,
 * or keys not yet asked for are reported too.
 */
#include "protocol/yaml_keys.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace ambervane::protocol {
namespace {

// Levenshtein distance in bytes, kept in one row: diagonal saves the previous row's value before
// it is overwritten. "adr" to "addr" gives 1.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), 0);
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Pieces under three letters are dropped. The views point into key's text, which must outlive
// them.
std::vector<std::string_view> words(std::string_view key) {
  std::vector<std::string_view> out;
  while (!key.empty()) {
    const size_t cut = std::min(key.find('_'), key.size());
    if (cut >= 3) out.push_back(key.substr(0, cut));
    key.remove_prefix(std::min(cut + 1, key.size()));
  }
  return out;
}

bool shareAWord(std::string_view a, std::string_view b) {
  const auto wb = words(b);
  for (std::string_view w : words(a)) {
    if (std::find(wb.begin(), wb.end(), w) != wb.end()) return true;
  }
  return false;
}

std::string joined(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
}

}  // namespace

std::string NearestKey(std::string_view unknown, std::span<const std::string> known) {
  // Integer division: 11 letters allow 3 edits, 4 letters allow 2. listen_addr is 7 edits from
  // addr, so only the shared word addr makes it a candidate.
  const size_t limit = std::max<size_t>(2, unknown.size() / 3);
  std::string best;
  size_t best_distance = std::numeric_limits<size_t>::max();
  bool best_is_close = false;
  for (const std::string& k : known) {
    const size_t d = editDistance(unknown, k);
    const bool close = d <= limit;
    if (!close && !shareAWord(unknown, k)) continue;
    // A close spelling beats a shared word; among equals the smaller distance wins.
    if (std::pair(!close, d) < std::pair(!best_is_close, best_distance)) {
      best = k;
      best_distance = d;
      best_is_close = close;
    }
  }
  return best;
}

std::vector<std::string> KeyLog::Unknown() const {
  std::vector<std::pair<YAML::Mark, std::string>> found;
  for (const auto& [path, v] : visited_) {
    if (!v.map.IsMap()) continue;
    const std::vector<std::string> known(v.known.begin(), v.known.end());
    for (const auto& entry : v.map) {
      if (!entry.first.IsScalar()) continue;
      const std::string& key = entry.first.Scalar();
      if (v.known.contains(key)) continue;
      std::string text = "unknown key " + joined(path, key);
      if (std::string near = NearestKey(key, known); !near.empty()) {
        text += " — did you mean " + near + "?";
      }
      found.emplace_back(entry.first.Mark(), std::move(text));
    }
  }
  // visited_ is ordered by path, so the file's order has to be restored from the marks.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::pair(a.first.line, a.first.column) < std::pair(b.first.line, b.first.column);
  });
  std::vector<std::string> out;
  for (auto& [mark, text] : found) out.push_back(std::move(text));
  return out;
}

YamlMap::YamlMap(KeyLog& log, YAML::Node node, std::string path)
    : log_(&log), node_(std::move(node)), path_(std::move(path)) {
  // reset rebinds the handle; assigning would change the YAML node a repeated path already refers
  // to.
  log_->visited_[path_].map.reset(node_);
}

YAML::Node YamlMap::operator[](const char* key) const {
  // Noted before the lookup, so an absent key still counts as known and can be suggested.
  log_->visited_[path_].known.insert(key);
  if (!node_.IsDefined()) return YAML::Node(YAML::NodeType::Undefined);
  // The const lookup never adds the key; on a scalar it throws, as a misplaced value should.
  const YAML::Node& map = node_;
  YAML::Node value = map[key];
  // An absent key gives a placeholder that most operations refuse; a plain undefined node reads
  // the same and can be kept.
  return value.IsDefined() ? value : YAML::Node(YAML::NodeType::Undefined);
}

YamlMap YamlMap::Map(const char* key) const {
  return YamlMap(*log_, (*this)[key], joined(path_, key));
}

// Takes path as it stands, without joining it to this mapping's own.
YamlMap YamlMap::Entry(const YAML::Node& node, const std::string& path) const {
  return YamlMap(*log_, node, path);
}

}  // namespace ambervane::protocol
