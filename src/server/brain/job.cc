// Job diagnosis: from the job's facts and the planner's reading of its log to a JobDiag.
#include "server/brain/job.h"

#include <re2/re2.h>

#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <map>
#include <set>

#include "server/brain/words.h"

namespace ambervane::brain {

namespace {

// Patterns, compiled once on first use. Those with (?i) ignore case. Logs carry whatever
// bytes the job wrote (file names need not be UTF-8), so the patterns match byte-wise: in
// RE2's UTF-8 mode "." never matches a stray byte and such a line would silently not match.
RE2::Options byteWise() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}
const RE2& startOfRunPattern() {
  static const RE2 re(
      R"((?i)\b(backup|job|run)\b.*\bstart(ed|ing)?\b|\bstart(ed|ing)\b.*\b(backup|job|run)\b)",
      byteWise());
  return re;
}
const RE2& errorLinePattern() {
  static const RE2 re(
      R"((?i)(error|fatal|fail|denied|cannot|can't|unable|no such file|not found|too many open files|timed out|timeout|refused|no space left|killed|panic))",
      byteWise());
  return re;
}
// restic's text output for a file it could not read; the path may hold blanks, the reason is
// what follows the last colon.
const RE2& unreadableFilePattern() {
  static const RE2 re(
      R"(\berror: (?:open|lstat|read|readdir|opendir|stat|incomplete metadata for) (/.+): ([^:]+)$)",
      byteWise());
  return re;
}
const RE2& incompletePattern() {
  static const RE2 re(R"((?i)at least one source file could not be read)", byteWise());
  return re;
}

constexpr size_t kErrorLineBytes = 240;
// A log file last written this long before the service's last start belongs to an earlier run.
constexpr std::chrono::seconds kLogSlack{60};
// 9999-12-31T23:59:59Z, the last second a stored time can hold.
constexpr int64_t kLastRFC3339Second = 253402300799;

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// A property as systemd showed it; absent ones read as empty.
std::string_view prop(const std::map<std::string, std::string>& props, const std::string& key) {
  const auto it = props.find(key);
  return it == props.end() ? std::string_view{} : std::string_view(it->second);
}

// The whole text as a decimal integer; 0 when it does not read.
int64_t decimalOrZero(std::string_view v) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return 0;
  return n;
}

bool isRunning(std::string_view active, std::string_view sub) {
  return active == "reloading" || active == "activating" || active == "deactivating" ||
         (active == "active" && sub == "running");
}

// The run state that only systemd knows: last start, result, exit code, running, failed, timer.
void addSystemdState(const protocol::JobFacts& j, protocol::JobDiag& d) {
  const auto& p = j.Service;
  d.LastRun = unixProp(prop(p, "ExecMainStartTimestamp"));
  d.Result = std::string(prop(p, "Result"));
  d.ExitCode = decimalOrZero(prop(p, "ExecMainStatus"));
  const std::string_view active = prop(p, "ActiveState");
  d.Running = isRunning(active, prop(p, "SubState"));
  if (d.LastRun && !d.Running) {
    d.Failed =
        active == "failed" || (!d.Result.empty() && d.Result != "success") || d.ExitCode != 0;
  }
  if (!j.Timer.empty()) {
    d.Timer = j.Timer;
    d.TimerActive = prop(j.TimerProps, "ActiveState") == "active";
    d.NextRun = unixProp(prop(j.TimerProps, "NextElapseUSecRealtime"));
  }
}

// One restic JSON error line: {"message_type":"error","error":{"message":…},"during":…,
// "item":…}. Missing keys read as empty; a line that is not such an object does not read.
struct JsonError {
  std::string Item;
  std::string During;
  std::string Message;
};

std::optional<std::string> stringAt(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<JsonError> readJsonError(std::string_view line) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  auto item = stringAt(o, "item");
  auto during = stringAt(o, "during");
  if (!item || !during) return std::nullopt;
  JsonError e{.Item = std::move(*item), .During = std::move(*during)};
  if (const auto* err = o.if_contains("error"); err && !err->is_null()) {
    if (!err->is_object()) return std::nullopt;
    auto message = stringAt(err->get_object(), "message");
    if (!message) return std::nullopt;
    e.Message = std::move(*message);
  }
  return e;
}

// restic words its errors "op path: cause"; the cause is the part worth showing.
std::string_view lastCause(std::string_view message) {
  const size_t at = message.rfind(": ");
  return at == std::string_view::npos ? message : message.substr(at + 2);
}

}  // namespace

std::optional<common::Time> unixProp(std::string_view v) {
  if (v.size() < 2 || v.front() != '@') return std::nullopt;
  const std::string_view digits = v.substr(1);
  if (digits.front() < '0' || digits.front() > '9') return std::nullopt;  // no sign
  int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (ec != std::errc() || end != digits.data() + digits.size() || seconds <= 0) {
    return std::nullopt;
  }
  // A time past year 9999 has no RFC 3339 text that reads back, and would spoil the stored
  // diagnosis; no real unit shows one.
  if (seconds > kLastRFC3339Second) return std::nullopt;
  return common::Time::FromUnix(seconds);
}

protocol::JobDiag jobDiag(const RepoState& s) {
  protocol::JobDiag d;
  const auto& job = s.Job;
  if (!job || !job->Found) return d;
  if (prop(job->Service, "LoadState") == "not-found") {
    // The unit is gone: say which one, but not that a job exists.
    d.Kind = job->Kind;
    d.Unit = job->Unit;
    return d;
  }
  d.Found = true;
  d.Kind = job->Kind;
  d.Unit = job->Unit;
  d.Schedule = job->Schedule;
  d.LogFile = job->LogFile;
  d.Errors = s.Errors;
  d.Skipped = s.Skipped;
  d.SkippedFiles = s.SkippedFiles;
  d.Incomplete = s.Incomplete;
  if (job->Kind == protocol::kJobSystemd) addSystemdState(*job, d);
  // restic exits with 3 when the snapshot was made but some files could not be read; the
  // skipped files tell that story, the job did its work.
  if (d.Failed && d.ExitCode == 3 && (d.Skipped > 0 || d.Incomplete)) d.Failed = false;
  return d;
}

void readLog(RepoState& s, const protocol::TaskResult& r) {
  if (s.Job) s.LogMark = s.Job->LogMark;
  std::vector<std::string> lines = r.Lines;
  if (r.LogTime) {
    const std::optional<common::Time> start =
        s.Job ? unixProp(prop(s.Job->Service, "ExecMainStartTimestamp")) : std::nullopt;
    if (!start || !(*r.LogTime < start->Add(-kLogSlack))) {
      for (auto& line : lastRunLines(r.LogLines)) lines.push_back(std::move(line));
    }
  }
  s.Errors = errorLines(lines, kJobLogLimit);
  Unreadable skipped = skippedFiles(lines, kJobLogLimit);
  s.Skipped = skipped.Count;
  s.SkippedFiles = std::move(skipped.Files);
  s.Incomplete = skipped.Incomplete;
}

std::vector<std::string> lastRunLines(const std::vector<std::string>& lines) {
  for (size_t i = lines.size(); i > 0; --i) {
    if (RE2::PartialMatch(lines[i - 1], startOfRunPattern())) {
      return {lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end()};
    }
  }
  return lines;
}

std::vector<std::string> errorLines(const std::vector<std::string>& lines, size_t limit) {
  std::vector<std::string> kept;
  std::set<std::string_view> seen;  // views into `lines`, which outlive this call
  for (const auto& raw : lines) {
    const std::string_view line = trim(raw);
    if (!RE2::PartialMatch(line, errorLinePattern())) continue;
    if (!seen.insert(line).second) continue;
    kept.push_back(cutText(line, kErrorLineBytes));
  }
  if (kept.size() > limit)
    kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(limit));
  return kept;
}

Unreadable skippedFiles(const std::vector<std::string>& lines, size_t limit) {
  Unreadable out;
  std::set<std::string> seen;
  auto add = [&](std::string_view path, std::string_view reason) {
    if (!seen.emplace(path).second) return;
    ++out.Count;
    if (out.Files.size() < limit) {
      out.Files.push_back(std::string(path) + " — " + std::string(trim(reason)));
    }
  };
  for (const auto& raw : lines) {
    const std::string_view line = trim(raw);
    if (RE2::PartialMatch(line, incompletePattern())) out.Incomplete = true;
    if (line.starts_with('{') && line.find(R"("message_type":"error")") != std::string_view::npos) {
      // A JSON line is never read as text output, even when it does not parse.
      const auto e = readJsonError(line);
      if (e && !e->Item.empty() && e->During != "restore") add(e->Item, lastCause(e->Message));
      continue;
    }
    std::string path, reason;
    if (RE2::PartialMatch(line, unreadableFilePattern(), &path, &reason)) add(path, reason);
  }
  return out;
}

}  // namespace ambervane::brain
