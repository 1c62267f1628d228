/*
 * Turns restic's output into records and classifies its failures. Whole JSON documents pass
 * through ParseJson, a check of the outer shape and, for lists of records, the Decode functions;
 * the first error ends the parse and gains a prefix naming the document. Listings come a line at a
 * time to dirLister, existsChecker or samplePicker, which skip lines that do not decode and keep
 * just what their answer needs. On the error side, wrap adds standard error to a message, and
 * isLockError and isNotFound search text for restic's wording.
 */
#include "agent/restic/parse.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <limits>

namespace ambervane::restic {
namespace json = boost::json;
using common::Error;
using common::Fail;
using common::Result;

namespace {

// An error text is quoted in a verdict up to this many bytes; restic's standard error is
// cut from the front so that the end, where restic says what went wrong, stays inside them.
constexpr size_t kQuotedError = 200;
// Standard error kept even after a long error text.
constexpr size_t kMinStderrTail = 64;
constexpr std::string_view kEllipsis = "…";

// The cast is needed because isspace is undefined for negative values, which bytes of UTF-8 text
// are where char is signed.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at runs of white space.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    // Trailing white space leaves i equal to start at the end of the text; without the test it
    // would add an empty field.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

Result<json::value> ParseJson(std::string_view text) {
  json::parse_options options;
  // File names on Linux are plain bytes, so a name that is not UTF-8 must not fail the whole
  // document.
  options.allow_invalid_utf8 = true;
  options.max_depth = 64;
  boost::system::error_code ec;
  // Big numbers beyond 64 bits become doubles instead of failing; they are rejected later
  // where an integer is expected.
  json::value v = json::parse(text, ec, {}, options);
  if (ec) return Fail(ec.message());
  return v;
}

// Field readers in the manner of restic's own decoding: a missing key or null keeps the
// zero value; a value of the wrong type is an error.
using Object = json::object;

const json::value* Field(const Object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

common::Status ReadString(const Object& o, std::string_view key, std::string& out) {
  const json::value* v = Field(o, key);
  if (v == nullptr) return {};
  const json::string* s = v->if_string();
  if (s == nullptr) return Fail("field " + std::string(key) + " is not a string");
  out.assign(s->data(), s->size());
  return {};
}

// Boost.JSON stores an integer as int64 when it fits and as uint64 above that, so
// 9223372036854775808 is refused here. So is 1.0, which it stores as a double. On failure `out`
// keeps its value.
common::Status ReadInt(const Object& o, std::string_view key, int64_t& out) {
  const json::value* v = Field(o, key);
  if (v == nullptr) return {};
  if (const int64_t* i = v->if_int64()) {
    out = *i;
    return {};
  }
  if (const uint64_t* u = v->if_uint64();
      u != nullptr && *u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(*u);
    return {};
  }
  return Fail("field " + std::string(key) + " is not a 64-bit integer");
}

common::Status ReadTime(const Object& o, std::string_view key, common::Time& out) {
  std::string text;
  if (auto s = ReadString(o, key, text); !s) return s;
  // ReadString leaves the text empty for a missing key as well as for "". Only the first, like
  // null, counts as no time; a present "" goes on to the time parser.
  if (text.empty() && Field(o, key) == nullptr) return {};
  auto t = common::Time::ParseRFC3339(text);
  if (!t) return Fail(t.error());
  out = *t;
  return {};
}

// Null in place of the array is accepted, but a null element inside it is an error. Elements read
// before the bad one are already in `out` by then, so callers drop the record on failure.
common::Status ReadStrings(const Object& o, std::string_view key, std::vector<std::string>& out) {
  const json::value* v = Field(o, key);
  if (v == nullptr) return {};
  const json::array* a = v->if_array();
  if (a == nullptr) return Fail("field " + std::string(key) + " is not an array");
  for (const auto& e : *a) {
    const json::string* s = e.if_string();
    if (s == nullptr) return Fail("field " + std::string(key) + " holds a non-string");
    out.emplace_back(s->data(), s->size());
  }
  return {};
}

// A JSON array, where null counts as empty.
Result<const json::array*> ArrayOf(const json::value& v) {
  // Static because its address is returned. Otherwise the pointer leads into `v`, which the caller
  // must keep alive while using the array.
  static const json::array kEmpty;
  if (v.is_null()) return &kEmpty;
  const json::array* a = v.if_array();
  if (a == nullptr) return Fail("not a JSON array");
  return a;
}

Result<Snapshot> DecodeSnapshot(const json::value& v) {
  const Object* o = v.if_object();
  if (o == nullptr) return Fail("snapshot is not an object");
  Snapshot s;
  common::Status st;
  // The chain stops at the first reader that fails, which leaves that reader's error in `st`.
  if (!(st = ReadString(*o, "short_id", s.ShortID)) || !(st = ReadTime(*o, "time", s.Time)) ||
      !(st = ReadStrings(*o, "paths", s.Paths)) || !(st = ReadString(*o, "hostname", s.Hostname))) {
    return Fail(st.error());
  }
  // Assigned as a whole and only when the key is present, so a snapshot without a summary is not
  // given one made of zeros.
  if (const json::value* sum = Field(*o, "summary")) {
    const Object* so = sum->if_object();
    if (so == nullptr) return Fail("field summary is not an object");
    SnapshotSummary summary;
    if (!(st = ReadInt(*so, "total_files_processed", summary.TotalFilesProcessed)) ||
        !(st = ReadInt(*so, "total_bytes_processed", summary.TotalBytesProcessed))) {
      return Fail(st.error());
    }
    s.Summary = summary;
  }
  return s;
}

// An object with none of these keys still decodes, with its fields at their initial values, so
// callers must check Type or Path themselves.
Result<FoundFile> DecodeFile(const json::value& v) {
  const Object* o = v.if_object();
  if (o == nullptr) return Fail("entry is not an object");
  FoundFile f;
  common::Status st;
  if (!(st = ReadString(*o, "path", f.Path)) || !(st = ReadString(*o, "type", f.Type)) ||
      !(st = ReadInt(*o, "size", f.Size))) {
    return Fail(st.error());
  }
  return f;
}

}  // namespace

Error ErrSampleNotFound() {
  return Error(std::string(kSampleNotFoundText), common::ErrorKind::kSampleNotFound);
}

Error SampleNotFound(std::string_view path) {
  return Error(std::string(kSampleNotFoundText) + ": " + std::string(path),
               common::ErrorKind::kSampleNotFound);
}

namespace {

// Standard error without restic's retry lines.
std::string withoutRetries(std::string_view stderr_text) {
  std::string kept;
  std::string_view rest = stderr_text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // Without a newline `nl` is npos, and substr then takes all that is left, so a last line that
    // is not terminated is still looked at.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // "Load(<data/…>, 0, 0) returned error, retrying after 1.2s: …": restic says the same
    // again in its last line, once it gives up.
    if (line.find(" returned error, retrying after ") != std::string_view::npos) continue;
    kept.append(line);
    kept.push_back('\n');
  }
  // Only retries (restic was stopped while retrying): they are all there is to tell.
  if (TrimSpace(kept).empty()) return std::string(stderr_text);
  return kept;
}

}  // namespace

Error wrap(const Error& err, std::string_view stderr_text) {
  const std::string filtered = withoutRetries(stderr_text);
  // A view into `filtered`, which therefore has to be a named string that lives as long as `text`.
  std::string_view text = TrimSpace(filtered);
  if (text.empty()) return err;
  const size_t used = err.message().size() + 2;
  // The 2 in `used` is for ": ". A message of 50 bytes leaves 200 - 52 = 148 for restic's text;
  // one of 150 bytes would leave 48, so the minimum of 64 applies and the whole exceeds 200.
  const size_t limit = used + kMinStderrTail < kQuotedError ? kQuotedError - used : kMinStderrTail;
  std::string tail;
  if (text.size() > limit) {
    tail = kEllipsis;
    // The ellipsis takes 3 bytes in UTF-8 and counts towards the limit: of 148 bytes, 145 are left
    // for the end of the text.
    text = text.substr(text.size() - (limit - kEllipsis.size()));
    // Not starting inside a UTF-8 sequence keeps the text valid.
    while (!text.empty() && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80) {
      text.remove_prefix(1);
    }
  }
  tail.append(text);
  return Error(err.message() + ": " + tail, err.kind());
}

// Searches the error's own message, so restic's wording is found only once it has been put there,
// as wrap does. One of the three phrases is enough, and the match depends on letter case.
bool isLockError(const Error& err) {
  const std::string& m = err.message();
  return m.find("lock was created") != std::string::npos ||
         m.find("remove stale locks") != std::string::npos ||
         m.find("repository is already locked") != std::string::npos;
}

bool isNotFound(std::string_view stderr_text) {
  // restic names the first part of the path the snapshot lacks:
  // cannot dump file: path "/etc/x" not found in snapshot
  constexpr std::string_view kPrefix = "cannot dump file: path \"";
  constexpr std::string_view kSuffix = "\" not found in snapshot";
  // The prefix and suffix are in lower case, so the text must be too. The path is altered as well,
  // which does no harm because only a yes or no leaves the function.
  std::string lower(stderr_text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = lower;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("fatal: ")) line.remove_prefix(7);
    // Requiring more than both lengths together keeps prefix and suffix from overlapping and means
    // that at least one character of path stands between them.
    if (line.size() > kPrefix.size() + kSuffix.size() && line.starts_with(kPrefix) &&
        line.ends_with(kSuffix)) {
      return true;
    }
  }
  return false;
}

// "/etc/x" gives "/etc", while "/x" and "x" both give "/". A trailing slash counts as the last
// one, so "/etc/" gives "/etc"; callers with such paths trim them first.
std::string parentDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string_view trimSlashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

Result<std::vector<Snapshot>> ParseSnapshots(std::string_view text) {
  auto fail = [](const Error& e) { return Fail(e.Wrap("parse snapshots json")); };
  auto v = ParseJson(text);
  if (!v) return fail(v.error());
  auto arr = ArrayOf(*v);
  if (!arr) return fail(arr.error());
  std::vector<Snapshot> out;
  out.reserve((*arr)->size());
  for (const auto& e : **arr) {
    auto s = DecodeSnapshot(e);
    // One snapshot that does not decode fails the whole list; skipping it would pass off a shorter
    // list as complete.
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<Stats> ParseStats(std::string_view text) {
  auto fail = [](const Error& e) { return Fail(e.Wrap("parse stats json")); };
  auto v = ParseJson(text);
  if (!v) return fail(v.error());
  const Object* o = v->if_object();
  if (o == nullptr) return fail(Error("not a JSON object"));
  Stats s;
  // Pairs each key with the member it fills, so ReadInt writes straight into `s`. A key that is
  // absent leaves its member as it was.
  for (auto [key, field] :
       {std::pair{"total_size", &s.TotalSize}, std::pair{"total_blob_count", &s.TotalBlobCount},
        std::pair{"total_file_count", &s.TotalFileCount}}) {
    if (auto r = ReadInt(*o, key, *field); !r) return fail(r.error());
  }
  return s;
}

Result<std::vector<FoundFile>> ParseFind(std::string_view text) {
  auto fail = [](const Error& e) { return Fail(e.Wrap("parse find json")); };
  auto v = ParseJson(text);
  if (!v) return fail(v.error());
  auto arr = ArrayOf(*v);
  if (!arr) return fail(arr.error());
  std::vector<FoundFile> out;
  for (const auto& group : **arr) {
    const Object* o = group.if_object();
    if (o == nullptr) return fail(Error("result is not an object"));
    const json::value* m = Field(*o, "matches");
    // A group whose matches are missing or null adds nothing and is no error.
    if (m == nullptr) continue;
    auto matches = ArrayOf(*m);
    if (!matches) return fail(matches.error());
    for (const auto& e : **matches) {
      auto f = DecodeFile(e);
      if (!f) return fail(f.error());
      // The type is tested after decoding, so a malformed entry fails the parse even if it is a
      // directory.
      if (f->Type == "file") out.push_back(std::move(*f));
    }
  }
  return out;
}

// Counts the array's elements without looking into them; null counts as no keys.
Result<int64_t> ParseKeyCount(std::string_view text) {
  auto v = ParseJson(text);
  if (!v) return Fail(v.error().Wrap("parse key list"));
  auto arr = ArrayOf(*v);
  if (!arr) return Fail(arr.error().Wrap("parse key list"));
  return static_cast<int64_t>((*arr)->size());
}

std::string ParseVersion(std::string_view text) {
  std::vector<std::string_view> f = Fields(text);
  // For "restic 0.16.4 compiled with go" the second field is the version. The test of the first
  // field keeps another program's output from being read as one.
  if (f.size() < 2 || f[0] != "restic") return "";
  std::string_view v = f[1];
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return std::string(v);
}

std::optional<common::Time> ParseLockTime(std::string_view text) {
  auto v = ParseJson(text);
  if (!v) return std::nullopt;
  const Object* o = v->if_object();
  if (o == nullptr) return std::nullopt;
  common::Time t;
  // ReadTime also succeeds when the key is missing and then leaves `t` at its default, which the
  // IsZero test is there to catch.
  if (!ReadTime(*o, "time", t) || t.IsZero()) return std::nullopt;
  return t;
}

std::optional<FoundFile> parseLsFile(std::string_view line) {
  auto v = ParseJson(line);
  if (!v) return std::nullopt;
  auto f = DecodeFile(*v);
  if (!f || f->Type != "file" || f->Path.empty()) return std::nullopt;
  return std::move(*f);
}

std::optional<FileRecord> parseFileRecord(std::string_view line, std::string_view path) {
  auto v = ParseJson(line);
  if (!v) return std::nullopt;
  auto f = DecodeFile(*v);
  // The path is compared byte for byte, so it must be given as the listing writes it, without a
  // trailing slash.
  if (!f || f->Type != "file" || f->Path != path) return std::nullopt;
  FileRecord rec{.Path = std::move(f->Path), .Size = f->Size};
  // DecodeFile has succeeded, so `v` is known to be an object and as_object cannot throw. A
  // missing mtime passes ReadTime and is caught by IsZero.
  if (!ReadTime(v->as_object(), "mtime", rec.MTime) || rec.MTime.IsZero()) return std::nullopt;
  return rec;
}

dirLister::dirLister(const std::vector<std::string>& dirs) {
  for (const auto& d : dirs) {
    // Stored in the form parentDir returns: "/etc/" becomes "/etc" and so matches the parent of
    // "/etc/x". An empty request stays empty, which parentDir never returns, so it matches
    // nothing.
    std::string_view t = trimSlashes(d);
    // The root trims to nothing; its files have the parent "/".
    dirs_.emplace(t.empty() && !d.empty() ? "/" : std::string(t));
  }
}

void dirLister::Line(std::string_view line) {
  auto f = parseLsFile(line);
  // Comparing the parent as a whole leaves out deeper files: "/etc/a/b" has the parent "/etc/a"
  // and is not collected for "/etc".
  if (f && dirs_.contains(parentDir(f->Path))) files_.push_back(std::move(*f));
}

std::vector<std::string> existsParents(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& p : paths) {
    // Trimmed first, because the parent of "/srv/data/" would otherwise come out as "/srv/data"
    // instead of "/srv".
    std::string parent = parentDir(trimSlashes(p));
    // The set takes a copy, so `parent` can still be moved into the result. For "/a/x", "/b/y" and
    // "/a/z" the result is "/a", "/b".
    if (seen.insert(parent).second) out.push_back(std::move(parent));
  }
  return out;
}

void existsChecker::Line(std::string_view line) {
  auto v = ParseJson(line);
  if (!v) return;
  // Any node counts (directories and links too), but a line that does not decode as a
  // node is skipped as a whole.
  auto node = DecodeFile(*v);
  if (!node || node->Path.empty()) return;
  // Trimmed here as in Result, so that a request for "/srv/data/" finds the node "/srv/data".
  seen_.emplace(trimSlashes(node->Path));
}

std::map<std::string, bool> existsChecker::Result(const std::vector<std::string>& paths) const {
  std::map<std::string, bool> out;
  for (const auto& p : paths) {
    std::string_view t = trimSlashes(p);
    // The root trims to nothing and counts as present without having been listed; an empty request
    // does too. The key is the untrimmed `p`, so "/a" and "/a/" each get an entry.
    out[p] = t.empty() || seen_.contains(t);
  }
  return out;
}

bool samplePicker::Line(std::string_view line) {
  // Once a file is chosen, further lines change nothing, so a caller that reads on gets the same
  // choice.
  if (chosen_) return true;
  auto f = parseLsFile(line);
  if (!f) return false;
  // Both bounds are included: 1024 and 1048576 bytes qualify.
  if (f->Size >= kSampleMin && f->Size <= kSampleMax) {
    chosen_ = std::move(f->Path);
    return true;
  }
  // Only sizes outside the range get here. The strict comparison keeps the first of equal sizes,
  // and an empty file can end up as the smallest.
  if (!smallest_ || f->Size < smallest_->Size) smallest_ = std::move(*f);
  return false;
}

std::optional<std::string> samplePicker::Choice() const {
  // A file in the range wins even if a smaller one came before it: after sizes 300 and 2048, the
  // second is the choice.
  if (chosen_) return chosen_;
  if (smallest_) return smallest_->Path;
  return std::nullopt;
}

}  // namespace ambervane::restic
