#include "server/store/snapshot_list.h"

#include <algorithm>
#include <boost/json/string.hpp>
#include <charconv>
#include <optional>

#include "protocol/json.h"

namespace ambervane::store {
namespace {

using protocol::SnapshotInfo;

// Stored snapshots by id; of repeated ids the last one counts. A sorted array, since it is
// built for every repository of every report that changed its list.
class SnapIndex {
 public:
  explicit SnapIndex(const std::vector<SnapshotInfo>& stored) {
    ids_.reserve(stored.size());
    for (const SnapshotInfo& s : stored) ids_.push_back(&s);
    // Equal ids stay in list order (the entries lie in one array), so Find meets the last.
    std::sort(ids_.begin(), ids_.end(), [](const SnapshotInfo* a, const SnapshotInfo* b) {
      int c = a->ID.compare(b->ID);
      return c < 0 || (c == 0 && a < b);
    });
  }
  const SnapshotInfo* Find(std::string_view id) const {
    auto it = std::upper_bound(ids_.begin(), ids_.end(), id,
                               [](std::string_view v, const SnapshotInfo* s) { return v < s->ID; });
    if (it == ids_.begin() || (*(it - 1))->ID != id) return nullptr;
    return *(it - 1);
  }
  bool Unique() const {
    return std::adjacent_find(ids_.begin(), ids_.end(),
                              [](const SnapshotInfo* a, const SnapshotInfo* b) {
                                return a->ID == b->ID;
                              }) == ids_.end();
  }

 private:
  std::vector<const SnapshotInfo*> ids_;
};

void inherit(SnapshotInfo& s, const SnapshotInfo& old) {
  if (s.Status.empty()) {
    s.Status = old.Status;
    s.VerifiedAt = old.VerifiedAt;
  }
  if (s.SizeBytes == 0) s.SizeBytes = old.SizeBytes;
  if (!s.Measured && old.Measured) {
    s.Files = old.Files;
    s.ContentBytes = old.ContentBytes;
    s.Measured = true;
  }
}

// Equal instants written alike: texts show a time in the offset it was stored with.
bool sameTime(const common::Time& a, const common::Time& b) {
  return a == b && a.Offset() == b.Offset();
}
bool sameTime(const std::optional<common::Time>& a, const std::optional<common::Time>& b) {
  return a.has_value() == b.has_value() && (!a || sameTime(*a, *b));
}

// Whether `s` merged with `old` (the stored entry it inherits from) is exactly `old`.
bool mergesTo(const SnapshotInfo& s, const SnapshotInfo& old) {
  if (!sameTime(s.Time, old.Time) || s.Paths != old.Paths) return false;
  if (!s.Status.empty() && (s.Status != old.Status || !sameTime(s.VerifiedAt, old.VerifiedAt))) {
    return false;
  }
  if (s.SizeBytes != 0 && s.SizeBytes != old.SizeBytes) return false;
  if (s.Measured) {
    return old.Measured && s.Files == old.Files && s.ContentBytes == old.ContentBytes;
  }
  // Unmeasured: a measured stored entry lends its counts, else the reported counts stay.
  return old.Measured || (s.Files == old.Files && s.ContentBytes == old.ContentBytes);
}

// A JSON string as protocol::Serialize writes it. Plain printable ASCII needs no escapes and
// is copied; anything else goes through Serialize itself.
void appendString(std::string& out, std::string_view s) {
  bool plain = true;
  for (char c : s) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      plain = false;
      break;
    }
  }
  if (!plain) {
    out += protocol::Serialize(boost::json::string(s));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

// `v` as exactly `width` decimal digits; the caller keeps v within them.
char* putDigits(char* p, int64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// A time as the JSON string of its RFC 3339 text, the same text as Time::RFC3339: with
// hundreds of times per list, its general formatting would be most of the work. Values beyond
// the fixed widths (years outside 0000-9999, offsets of 100 hours) take the general way.
void appendTime(std::string& out, const common::Time& t) {
  const common::Time::Civil c = t.ToCivil();
  const int32_t offset = t.Offset() < 0 ? -t.Offset() : t.Offset();
  if (c.year < 0 || c.year > 9999 || offset / 3600 > 99) {
    appendString(out, t.RFC3339());
    return;
  }
  char buf[48];
  char* p = buf;
  *p++ = '"';
  p = putDigits(p, c.year, 4);
  *p++ = '-';
  p = putDigits(p, c.month, 2);
  *p++ = '-';
  p = putDigits(p, c.day, 2);
  *p++ = 'T';
  p = putDigits(p, c.hour, 2);
  *p++ = ':';
  p = putDigits(p, c.minute, 2);
  *p++ = ':';
  p = putDigits(p, c.second, 2);
  if (t.Nanos() != 0) {
    *p++ = '.';
    p = putDigits(p, t.Nanos(), 9);
    while (p[-1] == '0') --p;
  }
  if (t.Offset() == 0) {
    *p++ = 'Z';
  } else {
    *p++ = t.Offset() < 0 ? '-' : '+';
    p = putDigits(p, offset / 3600, 2);
    *p++ = ':';
    p = putDigits(p, offset / 60 % 60, 2);
  }
  *p++ = '"';
  out.append(buf, p);
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, end);
}

void appendKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":";
}

// The keys and omit rules of SnapshotInfo, in its order.
void appendSnapshot(std::string& out, const SnapshotInfo& s) {
  bool first = true;
  out += '{';
  appendKey(out, first, "id");
  appendString(out, s.ID);
  appendKey(out, first, "time");
  appendTime(out, s.Time);
  appendKey(out, first, "paths");
  if (s.Paths.IsNull()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < s.Paths.size(); ++i) {
      if (i > 0) out += ',';
      appendString(out, s.Paths[i]);
    }
    out += ']';
  }
  if (!s.Status.empty()) {
    appendKey(out, first, "status");
    appendString(out, s.Status);
  }
  if (s.VerifiedAt) {
    appendKey(out, first, "verified_at");
    appendTime(out, *s.VerifiedAt);
  }
  const std::pair<std::string_view, int64_t> numbers[] = {
      {"size_bytes", s.SizeBytes}, {"files", s.Files}, {"content_bytes", s.ContentBytes}};
  for (const auto& [key, value] : numbers) {
    if (value == 0) continue;
    appendKey(out, first, key);
    appendInt(out, value);
  }
  if (s.Measured) {
    appendKey(out, first, "measured");
    out += "true";
  }
  out += '}';
}

}  // namespace

StoredSnapshots::StoredSnapshots(std::vector<SnapshotInfo> snapshots)
    : list(std::move(snapshots)), unique_ids(SnapIndex(list).Unique()) {}

protocol::List<SnapshotInfo> mergeSnapshotVerdicts(const std::vector<SnapshotInfo>& stored,
                                                   protocol::List<SnapshotInfo> reported) {
  const SnapIndex by_id(stored);
  for (SnapshotInfo& s : reported) {
    if (const SnapshotInfo* old = by_id.Find(s.ID)) inherit(s, *old);
  }
  return reported;
}

bool mergeKeepsStored(const protocol::List<SnapshotInfo>& reported, const StoredSnapshots& stored) {
  if (reported.size() != stored.list.size()) return false;
  // With unique ids, entry i can only inherit from stored entry i when their ids match.
  std::optional<SnapIndex> by_id;
  if (!stored.unique_ids) by_id.emplace(stored.list);
  for (size_t i = 0; i < reported.size(); ++i) {
    const SnapshotInfo& s = reported[i];
    const SnapshotInfo& old = stored.list[i];
    if (by_id ? by_id->Find(s.ID) != &old : s.ID != old.ID) return false;
    if (!mergesTo(s, old)) return false;
  }
  return true;
}

std::string EncodeSnapshots(const protocol::List<SnapshotInfo>& list) {
  if (list.IsNull()) return "null";
  std::string out;
  out.reserve(list.size() * 128);
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    appendSnapshot(out, list[i]);
  }
  out += ']';
  return out;
}

const StoredSnapshots* SnapshotMemo::Find(int64_t host_id, std::string_view repo,
                                          std::string_view stored_text) const {
  auto it = entries_.find(std::pair<int64_t, std::string_view>(host_id, repo));
  if (it == entries_.end() || it->second.text != stored_text) return nullptr;
  return &it->second.snapshots;
}

void SnapshotMemo::Put(int64_t host_id, const std::string& repo, std::string text,
                       std::vector<SnapshotInfo> list) {
  std::pair<int64_t, std::string> key(host_id, repo);
  if (entries_.size() >= kMaxEntries && !entries_.contains(key)) entries_.clear();
  entries_.insert_or_assign(std::move(key),
                            Entry{std::move(text), StoredSnapshots(std::move(list))});
}

}  // namespace ambervane::store
