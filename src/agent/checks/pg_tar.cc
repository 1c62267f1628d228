// pg_dump's tar format (-Ft): a ustar archive whose first member, toc.dat, holds the header and
// table of contents; then one member per entry with data (NNNN.dat; large objects as
// blob_OID.dat and their list blobs.toc), restore.sql, and two zero blocks that end it.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "agent/checks/dump.h"
#include "agent/checks/pg_archive.h"

namespace ambervane::checks {
namespace {

constexpr size_t kBlock = 512;
using Header = std::array<char, kBlock>;

constexpr size_t kNameLen = 100;
constexpr size_t kSizeAt = 124;
constexpr size_t kSizeLen = 12;
constexpr size_t kSumAt = 148;
constexpr size_t kSumLen = 8;
constexpr size_t kMagicAt = 257;
constexpr size_t kPrefixAt = 345;
constexpr size_t kPrefixLen = 155;

std::string_view Field(const Header& h, size_t at, size_t len) {
  std::string_view f(h.data() + at, len);
  return f.substr(0, f.find('\0'));
}

// An octal number padded with spaces or NULs, or a large one in base 256 (high bit set).
std::optional<uint64_t> Number(const Header& h, size_t at, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(h.data() + at);
  uint64_t v = 0;
  if ((p[0] & 0x80) != 0) {
    for (size_t i = 1; i < len; ++i) {
      if (v >> 56 != 0) return std::nullopt;
      v = (v << 8) | p[i];
    }
    return v;
  }
  size_t i = 0;
  while (i < len && p[i] == ' ') ++i;
  bool digits = false;
  for (; i < len && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v >> 60 != 0) return std::nullopt;
    v = v * 8 + (p[i] - '0');
    digits = true;
  }
  for (; i < len; ++i) {
    if (p[i] != ' ' && p[i] != '\0') return std::nullopt;
  }
  if (!digits) return std::nullopt;
  return v;
}

bool ChecksumMatches(const Header& h) {
  std::optional<uint64_t> stored = Number(h, kSumAt, kSumLen);
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    sum += (i >= kSumAt && i < kSumAt + kSumLen) ? ' ' : static_cast<unsigned char>(h[i]);
  }
  return stored && *stored == sum;
}

bool AllZero(std::span<const char> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

class TarWalk {
 public:
  explicit TarWalk(Stream& s) : s_(s) {}

  ArchiveVerdict Run() {
    for (;;) {
      const int64_t at = s_.offset();
      Header h{};
      if (!s_.Read(h)) return Incomplete(NextMissing());
      if (AllZero(h)) return End();
      if (!ChecksumMatches(h)) {
        return Damaged(fmt::format("a member header at byte {} whose checksum does not match", at));
      }
      std::string name(Field(h, 0, kNameLen));
      std::string_view prefix = Field(h, kPrefixAt, kPrefixLen);
      if (!prefix.empty()) name = std::string(prefix) + "/" + name;
      std::optional<uint64_t> size = Number(h, kSizeAt, kSizeLen);
      if (!size) return Damaged("member " + name + " has no readable size");
      std::optional<ArchiveVerdict> stop = toc_read_ ? Member(name, *size) : Contents(name, *size);
      if (stop) return *stop;
      if (!s_.Skip((kBlock - *size % kBlock) % kBlock)) return Incomplete(where_);
    }
  }

 private:
  // toc.dat: the header and table of contents, which must fill the member exactly.
  std::optional<ArchiveVerdict> Contents(const std::string& name, uint64_t size) {
    if (name != "toc.dat") return Damaged("the first member is " + name + ", not toc.dat");
    Bounded member(s_, size);
    pg::TocRead read = pg::ReadToc(member, pg::kFormatTar, toc_);
    switch (read.kind) {
      case pg::TocRead::kUnknown:
        while (!s_.Next().empty()) {
        }
        return ArchiveVerdict{.state = kStateUnknown, .err = read.why};
      case pg::TocRead::kCut:
        if (member.exceeded()) return Damaged("toc.dat ends inside its table of contents");
        return Incomplete(read.where);
      case pg::TocRead::kDamaged:
        return Damaged(read.why);
      case pg::TocRead::kOk:
        break;
    }
    where_ = "the table of contents";
    if (member.left() > 0) return Damaged("toc.dat holds more than its table of contents");
    toc_read_ = true;
    return std::nullopt;
  }

  // A data member, or restore.sql: read to its size.
  std::optional<ArchiveVerdict> Member(const std::string& name, uint64_t size) {
    auto entry = toc_.by_file.find(name);
    pg::DataEntry* e = entry == toc_.by_file.end() ? nullptr : &toc_.data[entry->second];
    if (e != nullptr && e->done) return Damaged("member " + name + " appears twice");
    // Large objects are read before their list, blobs.toc, which stands for their entry.
    auto blobs = toc_.by_file.find("blobs.toc");
    const bool large_object = name.starts_with("blob_") && blobs != toc_.by_file.end();
    where_ = e != nullptr ? e->name : large_object ? toc_.data[blobs->second].name : name;
    if (!s_.Skip(size)) return Incomplete(where_);
    if (e != nullptr) e->done = true;
    return std::nullopt;
  }

  // Two zero blocks, then nothing but zeros (tar pads to its record size).
  ArchiveVerdict End() {
    Header second{};
    if (!s_.Read(second)) return Incomplete("the end-of-archive blocks");
    if (!AllZero(second)) return Damaged("a single zero block before more data");
    for (std::span<const char> piece = s_.Next(); !piece.empty(); piece = s_.Next()) {
      if (!AllZero(piece)) return Damaged("bytes after the end-of-archive blocks");
    }
    if (!toc_read_) return Damaged("no table of contents before the end of the archive");
    for (const pg::DataEntry& e : toc_.data) {
      if (!e.done) return Damaged("the archive ends without the data of " + e.name);
    }
    return {.state = kStateComplete, .tables = toc_.tables};
  }

  // Where an archive that stops at a member boundary stops: before the first entry whose data
  // is missing, or in its last part.
  std::string NextMissing() const {
    if (!toc_read_) return "the table of contents";
    for (const pg::DataEntry& e : toc_.data) {
      if (!e.done) return e.name;
    }
    return "the end of the archive";
  }

  ArchiveVerdict Incomplete(std::string where) {
    return {.state = kStateIncomplete,
            .tables = toc_read_ ? toc_.tables : 0,
            .stopped_in = std::move(where)};
  }
  ArchiveVerdict Damaged(std::string why) {
    return {.state = kStateDamaged, .err = std::move(why), .damaged_at = s_.offset()};
  }

  Stream& s_;
  pg::Toc toc_;
  bool toc_read_ = false;
  std::string where_;  // the part being read
};

}  // namespace

bool IsPgTarArchive(std::span<const char> head) {
  std::string_view start(head.data(), head.size());
  if (!start.starts_with(std::string_view("toc.dat\0", 8))) return false;
  // An archive cut before its magic is still one, cut in its first header.
  return start.size() < kMagicAt + 5 || start.substr(kMagicAt, 5) == "ustar";
}

ArchiveVerdict WalkTarArchive(Stream& s) { return TarWalk(s).Run(); }

}  // namespace ambervane::checks
