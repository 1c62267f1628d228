#include "agent/diag/discover.h"

#include <array>
#include <map>
#include <optional>
#include <set>

#include "agent/diag/patterns.h"
#include "agent/diag/redact.h"
#include "agent/diag/text.h"

namespace ambervane::diag {
namespace {

// Variables whose names start so are handed to restic: the storage back-ends' credentials and
// restic's own settings.
constexpr std::array<std::string_view, 8> kCarriedPrefixes = {
    "AWS_", "B2_", "AZURE_", "GOOGLE_", "RCLONE_", "OS_", "ST_", "RESTIC_"};

// Expanded values longer than this are dropped.
constexpr size_t kMaxExpanded = 64 * 1024;

// Expanded values that still hold a reference or a command substitution would need the
// script to run; they are not used.
bool usable(std::string_view value) {
  return !value.empty() && value.find('$') == std::string_view::npos &&
         value.find('`') == std::string_view::npos;
}

// Variables in the order of their first assignment; a later assignment replaces the value.
class Vars {
 public:
  void Set(std::string_view name, std::string value) {
    auto [it, inserted] = values_.insert_or_assign(std::string(name), std::move(value));
    if (inserted) order_.push_back(it->first);
  }
  std::string Get(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
  }
  bool Has(const std::string& name) const { return values_.contains(name); }
  const std::vector<std::string>& order() const { return order_; }

  // References to defined variables replaced by their values, at most three rounds deep;
  // references to undefined ones stay. A value that would grow past kMaxExpanded is dropped
  // (empty, so unusable): a self-referencing line (R=$R$R$R…) would otherwise grow to
  // gigabytes, and discovery runs as root on every start.
  std::string Expand(std::string value) const {
    if (value.size() > kMaxExpanded) return {};
    for (int round = 0; round < 3 && value.find('$') != std::string::npos; ++round) {
      std::string out;
      size_t done = 0;
      for (const auto& m : findAll(varRefPattern(), value)) {
        std::string name(m[1].empty() ? m[2] : m[1]);
        auto it = values_.find(name);
        if (it == values_.end()) continue;
        size_t at = static_cast<size_t>(m[0].data() - value.data());
        if (out.size() + (at - done) + it->second.size() > kMaxExpanded) return {};
        out.append(value, done, at - done);
        out += it->second;
        done = at + m[0].size();
      }
      if (out.size() + (value.size() - done) > kMaxExpanded) return {};
      out.append(value, done);
      value = std::move(out);
    }
    return value;
  }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> order_;
};

void readAssignments(const std::string& text, Vars& vars) {
  for (const auto& line : findAll(systemdEnvLinePattern(), text)) {
    for (const auto& a : findAll(systemdAssignPattern(), line[1])) {
      if (!a[1].empty()) {
        vars.Set(a[1], std::string(a[2]));
      } else {
        vars.Set(a[3], std::string(a[4]));
      }
    }
  }
  for (const auto& a : findAll(shellAssignPattern(), text)) {
    vars.Set(a[1], unquote(stripComment(a[2])));
  }
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

std::vector<std::string> carriedEnv(const Vars& vars) {
  std::vector<std::string> env;
  for (const std::string& name : vars.order()) {
    if (name == "RESTIC_REPOSITORY" || name.starts_with("RESTIC_PASSWORD")) continue;
    bool carried = false;
    for (std::string_view p : kCarriedPrefixes) carried = carried || name.starts_with(p);
    if (!carried) continue;
    std::string value = vars.Expand(vars.Get(name));
    if (usable(value)) env.push_back(name + "=" + value);
  }
  return env;
}

// Results in discovery order, one per normalised location.
class Collector {
 public:
  void Add(Found found) {
    if (seen_.insert(normRepo(found.Repo)).second) out_.push_back(std::move(found));
  }
  std::vector<Found> Take() { return std::move(out_); }

 private:
  std::set<std::string> seen_;
  std::vector<Found> out_;
};

std::string escapeGlob(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The files named by a unit's EnvironmentFile= lines ("-" marks optional ones).
std::vector<std::string> environmentFiles(std::string_view unit_text) {
  constexpr std::string_view kKey = "EnvironmentFile=";
  std::vector<std::string> files;
  for (std::string_view raw : linesOf(unit_text)) {
    std::string_view line = trimSpace(raw);
    if (!line.starts_with(kKey)) continue;
    std::string_view value = trimSpace(line.substr(kKey.size()));
    if (value.starts_with('-')) value.remove_prefix(1);
    files.emplace_back(value);
  }
  return files;
}

}  // namespace

std::string normRepo(std::string_view location) {
  std::string_view s = trimSpace(location);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string repoName(std::string_view location) {
  // The name is reported and logged; a password in the location must not become part of it.
  const std::string bare = withoutUserInfo(location);
  std::string_view s = bare;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  size_t sep = s.find_last_of("/:");
  if (sep != std::string_view::npos && sep + 1 < s.size()) s = s.substr(sep + 1);
  return s.empty() ? "repo" : std::string(s);
}

std::string unquote(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    s = s.substr(1, s.size() - 2);
  }
  return std::string(s);
}

std::string stripComment(std::string_view value) {
  char quote = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#' && (i == 0 || value[i - 1] == ' ' || value[i - 1] == '\t')) {
      return std::string(trimSpace(value.substr(0, i)));
    }
  }
  return std::string(trimSpace(value));
}

std::vector<Found> parseRepos(const std::vector<std::string>& texts) {
  Vars vars;
  std::vector<std::string_view> lines;
  for (const std::string& text : texts) {
    readAssignments(text, vars);
    for (std::string_view line : linesOf(text)) lines.push_back(line);
  }

  std::vector<std::string> candidates;
  if (std::string repo = vars.Expand(vars.Get("RESTIC_REPOSITORY")); usable(repo)) {
    candidates.push_back(std::move(repo));
  }
  std::string password_file = vars.Expand(vars.Get("RESTIC_PASSWORD_FILE"));
  for (std::string_view line : lines) {
    if (trimSpace(line).starts_with('#')) continue;
    std::vector<std::string_view> call = findFirst(resticCallPattern(), line);
    if (call.empty()) continue;
    std::string_view rest =
        line.substr(static_cast<size_t>(call[0].data() - line.data()) + call[0].size());
    if (auto opt = findFirst(repoOptionPattern(), rest); !opt.empty()) {
      std::string repo = vars.Expand(unquote(opt[1]));
      if (usable(repo)) candidates.push_back(std::move(repo));
    }
    if (usable(password_file)) continue;
    if (auto opt = findFirst(passwordFileOptionPattern(), rest); !opt.empty()) {
      password_file = vars.Expand(unquote(opt[1]));
    }
  }
  if (candidates.empty()) return {};

  Found base;
  if (usable(password_file)) {
    base.PasswordFile = password_file;
  } else if (std::string cmd = vars.Expand(vars.Get("RESTIC_PASSWORD_COMMAND")); usable(cmd)) {
    base.PasswordCommand = std::move(cmd);
  } else if (std::string pw = vars.Expand(vars.Get("RESTIC_PASSWORD")); usable(pw)) {
    base.Password = std::move(pw);
  }
  base.Env = carriedEnv(vars);

  std::vector<Found> out;
  std::set<std::string> seen;
  for (std::string& location : candidates) {
    if (!seen.insert(normRepo(location)).second) continue;
    Found found = base;
    found.Name = repoName(location);
    found.Repo = std::move(location);
    out.push_back(std::move(found));
  }
  return out;
}

std::vector<Found> Diagnoser::Discover() const {
  Collector results;
  for (const std::string& dir : UnitDirs) {
    for (const std::string& path : globSorted(escapeGlob(dir) + "/*.service")) {
      std::string unit_text = readSmall(path);
      if (unit_text.empty()) continue;
      std::vector<std::string> texts = {unit_text};
      for (const std::string& file : environmentFiles(unit_text)) texts.push_back(readSmall(file));
      std::string script = execStartPath(unit_text);
      for (std::string& text : withSourced(script)) texts.push_back(std::move(text));
      for (Found& found : parseRepos(texts)) {
        found.Unit = std::string(baseName(path));
        found.Source = script.empty() ? path : script;
        results.Add(std::move(found));
      }
    }
  }
  for (const CronSource& source : CronFiles) {
    for (const std::string& file : globSorted(source.pattern)) {
      for (const std::string& line : splitLines(readSmall(file))) {
        std::optional<CronEntry> entry = parseCronLine(line, source.system);
        if (!entry) continue;
        std::string script = firstPath(entry->command);
        std::vector<std::string> texts = {entry->command};
        for (std::string& text : withSourced(script)) texts.push_back(std::move(text));
        for (Found& found : parseRepos(texts)) {
          found.Source = script.empty() ? file : script;
          results.Add(std::move(found));
        }
      }
    }
  }
  for (const std::string& pattern : EnvFiles) {
    for (const std::string& file : globSorted(pattern)) {
      for (Found& found : parseRepos({readSmall(file)})) {
        found.Source = file;
        results.Add(std::move(found));
      }
    }
  }
  return results.Take();
}

}  // namespace ambervane::diag
