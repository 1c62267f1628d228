#include "agent/diag/patterns.h"

namespace ambervane::diag {
namespace {

// Built once, never destroyed: the patterns are read from any call, at any time of the
// program's life.
const RE2& compiled(const char* pattern) { return *new RE2(pattern); }

}  // namespace

const RE2& forgetPattern() {
  static const RE2& re = compiled(R"re((?m)^[^#\n]*\b(?:forget|prune)\b)re");
  return re;
}
const RE2& redirectPattern() {
  static const RE2& re = compiled(R"re(>>?\s*(/[^\s;&|]+))re");
  return re;
}
const RE2& logPathPattern() {
  static const RE2& re = compiled(R"re(/var/log/[A-Za-z0-9._/-]+)re");
  return re;
}
const RE2& dumpPathPattern() {
  static const RE2& re =
      compiled(R"re(/[A-Za-z0-9._/@+-]+\.(?:sql\.gz|sql\.zst|sql|pgdump|dump)\b)re");
  return re;
}
const RE2& sourcedPattern() {
  static const RE2& re = compiled(R"re((?m)^\s*(?:source|\.)\s+["']?(/[^\s"';]+))re");
  return re;
}
const RE2& credentialAssignPattern() {
  static const RE2& re = compiled(R"re((?:^|\s)([A-Za-z_][A-Za-z0-9_]*)=("[^"]*"|'[^']*'|\S*))re");
  return re;
}
const RE2& optionValuePattern() {
  static const RE2& re = compiled(
      R"re((?:^|\s)(--?[A-Za-z][A-Za-z0-9_-]*)(?:=("[^"]*"|'[^']*'|\S*)|\s+("[^"]*"|'[^']*'|[^\s"'-]\S*)))re");
  return re;
}
const RE2& systemdEnvLinePattern() {
  static const RE2& re = compiled(R"re((?m)^\s*Environment=(.*)$)re");
  return re;
}
const RE2& systemdAssignPattern() {
  static const RE2& re =
      compiled(R"re("([A-Za-z_][A-Za-z0-9_]*)=([^"]*)"|([A-Za-z_][A-Za-z0-9_]*)=(\S*))re");
  return re;
}
const RE2& shellAssignPattern() {
  static const RE2& re = compiled(R"re((?m)^\s*(?:export\s+)?([A-Za-z_][A-Za-z0-9_]*)=(.*)$)re");
  return re;
}
const RE2& varRefPattern() {
  static const RE2& re =
      compiled(R"re(\$\{([A-Za-z_][A-Za-z0-9_]*)\}|\$([A-Za-z_][A-Za-z0-9_]*))re");
  return re;
}
const RE2& resticCallPattern() {
  static const RE2& re = compiled(R"re((?:^|[\s;&|(])(?:\S*/)?restic\s)re");
  return re;
}
const RE2& repoOptionPattern() {
  static const RE2& re = compiled(R"re((?:^|\s)(?:-r|--repo)(?:=|\s+)("[^"]+"|'[^']+'|\S+))re");
  return re;
}
const RE2& passwordFileOptionPattern() {
  static const RE2& re =
      compiled(R"re((?:^|\s)(?:-p|--password-file)(?:=|\s+)("[^"]+"|'[^']+'|\S+))re");
  return re;
}

std::vector<std::vector<std::string_view>> findAll(const RE2& re, std::string_view text) {
  std::vector<std::vector<std::string_view>> out;
  const int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> m(groups);
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(text, pos, text.size(), RE2::UNANCHORED, m.data(), groups)) {
    std::vector<std::string_view>& match = out.emplace_back();
    for (const auto& g : m) match.emplace_back(g.data(), g.size());
    size_t end = static_cast<size_t>(m[0].data() - text.data()) + m[0].size();
    // An empty match must not stop the walk at the same place.
    pos = m[0].empty() ? end + 1 : end;
  }
  return out;
}

std::vector<std::string_view> findFirst(const RE2& re, std::string_view text) {
  const int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> m(groups);
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, m.data(), groups)) return {};
  std::vector<std::string_view> out;
  for (const auto& g : m) out.emplace_back(g.data(), g.size());
  return out;
}

}  // namespace ambervane::diag
