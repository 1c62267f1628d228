#include "agent/checks/dump.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace ambervane::checks {
namespace {

constexpr std::array<unsigned char, 2> kGzipMagic = {0x1f, 0x8b};
constexpr std::array<unsigned char, 4> kZstdMagic = {0x28, 0xb5, 0x2f, 0xfd};

// Text dump formats, tried in this order: pg_dumpall before pg_dump, whose head marker is a
// part of pg_dumpall's.
struct Marker {
  const char* format;
  std::string_view head;
  std::string_view tail;
};
constexpr Marker kMarkers[] = {
    {kFormatPgDumpall, "PostgreSQL database cluster dump",
     "PostgreSQL database cluster dump complete"},
    {kFormatPgDump, "PostgreSQL database dump", "PostgreSQL database dump complete"},
    {kFormatMysqldump, "MySQL dump", "Dump completed"},
    {kFormatMysqldump, "MariaDB dump", "Dump completed"},
};

// A 64 KiB buffer over the reader that can look at the first bytes without consuming them.
class Source {
 public:
  explicit Source(ByteReader& in) : in_(in), buf_(std::make_unique<char[]>(kDumpReadBuffer)) {}

  // The first n bytes (fewer if the data is shorter), read ahead but not consumed; an error
  // met here is kept and handed out by Next once the buffered bytes are gone.
  std::span<const unsigned char> Peek(size_t n) {
    while (end_ - begin_ < n && !ended_ && !err_) Fill(end_);
    return {reinterpret_cast<const unsigned char*>(buf_.get() + begin_),
            std::min(n, end_ - begin_)};
  }

  // The next piece of data, valid until the following call; empty at the clean end.
  common::Result<std::span<const char>> Next() {
    if (begin_ == end_) {
      begin_ = end_ = 0;
      if (!err_ && !ended_) Fill(0);
    }
    if (begin_ < end_) {
      std::span<const char> piece(buf_.get() + begin_, end_ - begin_);
      begin_ = end_;
      return piece;
    }
    if (err_) return common::Fail(*err_);
    return std::span<const char>();
  }

 private:
  void Fill(size_t at) {
    std::span<char> room(buf_.get() + at, kDumpReadBuffer - at);
    common::Result<size_t> n = in_.Read(room);
    if (!n) {
      err_ = n.error();
    } else if (*n == 0) {
      ended_ = true;
    } else {
      end_ = at + std::min(*n, room.size());
    }
  }

  ByteReader& in_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
  std::optional<common::Error> err_;
};

// The first and last kDumpWindow bytes of the data and the count of all bytes.
class Windows {
 public:
  void Add(const char* p, size_t n) {
    if (n == 0) return;
    size_t to_head = std::min(n, kDumpWindow - head_len_);
    std::memcpy(head_.data() + head_len_, p, to_head);
    head_len_ += to_head;
    AddTail(p, n);
    count_ += static_cast<int64_t>(n);
  }

  int64_t count() const { return count_; }
  std::string_view head() const { return {head_.data(), head_len_}; }
  std::string tail() const {
    if (!tail_full_) return std::string(tail_.data(), tail_pos_);
    std::string out(tail_.data() + tail_pos_, kDumpWindow - tail_pos_);
    out.append(tail_.data(), tail_pos_);
    return out;
  }

 private:
  // The tail is a ring: tail_pos_ is where the next byte goes, and once full the oldest byte.
  void AddTail(const char* p, size_t n) {
    if (n >= kDumpWindow) {
      std::memcpy(tail_.data(), p + n - kDumpWindow, kDumpWindow);
      tail_pos_ = 0;
      tail_full_ = true;
      return;
    }
    size_t first = std::min(n, kDumpWindow - tail_pos_);
    std::memcpy(tail_.data() + tail_pos_, p, first);
    std::memcpy(tail_.data(), p + first, n - first);
    if (tail_pos_ + n >= kDumpWindow) tail_full_ = true;
    tail_pos_ = (tail_pos_ + n) % kDumpWindow;
  }

  std::array<char, kDumpWindow> head_{};
  size_t head_len_ = 0;
  std::array<char, kDumpWindow> tail_{};
  size_t tail_pos_ = 0;
  bool tail_full_ = false;
  int64_t count_ = 0;
};

protocol::DumpFact Damaged(int64_t size, std::string err, std::string compressed) {
  return {kFormatSQL, size, kStateDamaged, std::move(err), std::move(compressed)};
}

protocol::DumpFact Classify(const Windows& w) {
  if (w.count() == 0) return {kFormatSQL, 0, kStateEmpty, "", ""};
  std::string_view head = w.head();
  if (head.starts_with("PGDMP")) return {kFormatPgCustom, w.count(), kStateComplete, "", ""};
  for (const Marker& m : kMarkers) {
    if (head.find(m.head) == std::string_view::npos) continue;
    bool complete = w.tail().find(m.tail) != std::string::npos;
    return {m.format, w.count(), complete ? kStateComplete : kStateIncomplete, "", ""};
  }
  return {kFormatSQL, w.count(), kStateUnknown, "", ""};
}

protocol::DumpFact InspectPlain(Source& src) {
  Windows w;
  for (;;) {
    common::Result<std::span<const char>> piece = src.Next();
    if (!piece) return Damaged(w.count(), piece.error().message(), "");
    if (piece->empty()) return Classify(w);
    w.Add(piece->data(), piece->size());
  }
}

// zstd frames are not decompressed (the agent carries no zstd decoder); they are only counted.
protocol::DumpFact InspectZstd(Source& src) {
  int64_t count = 0;
  for (;;) {
    common::Result<std::span<const char>> piece = src.Next();
    if (!piece) return {kFormatZstd, count, kStateDamaged, piece.error().message(), ""};
    if (piece->empty()) return {kFormatZstd, count, kStateUnknown, "", ""};
    count += static_cast<int64_t>(piece->size());
  }
}

// Owns a zlib inflate state.
class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&zs_, 15 + 32) == Z_OK; }  // 32: detect the gzip header
  ~Inflater() {
    if (ok_) inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& zs() { return zs_; }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

std::string GzipError(const z_stream& zs, int ret) {
  return std::string("gzip: ") + (zs.msg != nullptr ? zs.msg : zError(ret));
}

// Decompresses member after member (as gzip -d does) into the windows. Bytes after a member
// start another one, so trailing garbage is a damaged header.
protocol::DumpFact InspectGzip(Source& src) {
  constexpr char kGzip[] = "gzip";
  Windows w;
  Inflater inflater;
  if (!inflater.ok()) return Damaged(0, "gzip: cannot start the decompressor", kGzip);
  z_stream& zs = inflater.zs();
  auto out = std::make_unique<char[]>(kDumpReadBuffer);
  bool in_member = true;
  for (;;) {
    if (zs.avail_in == 0) {
      common::Result<std::span<const char>> piece = src.Next();
      if (!piece) return Damaged(w.count(), piece.error().message(), kGzip);
      if (piece->empty()) {
        if (in_member) return Damaged(w.count(), "gzip: unexpected end of data", kGzip);
        return Classify(w);
      }
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece->data()));
      zs.avail_in = static_cast<uInt>(piece->size());
      if (!in_member) {
        inflateReset(&zs);
        in_member = true;
      }
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.get());
    zs.avail_out = static_cast<uInt>(kDumpReadBuffer);
    int ret = inflate(&zs, Z_NO_FLUSH);
    w.Add(out.get(), kDumpReadBuffer - zs.avail_out);
    if (ret == Z_STREAM_END) {
      in_member = false;
      if (zs.avail_in > 0) {
        inflateReset(&zs);
        in_member = true;
      }
      continue;
    }
    if (ret == Z_OK) continue;
    // Z_BUF_ERROR only means "feed me" when the input ran out; with input left it would
    // repeat forever, so it counts as damage.
    if (ret == Z_BUF_ERROR && zs.avail_in == 0) continue;
    return Damaged(w.count(), GzipError(zs, ret), kGzip);
  }
}

bool StartsWith(std::span<const unsigned char> seen, std::span<const unsigned char> magic) {
  return seen.size() >= magic.size() && std::equal(magic.begin(), magic.end(), seen.begin());
}

}  // namespace

protocol::DumpFact InspectDump(ByteReader& in) {
  Source src(in);
  std::span<const unsigned char> seen = src.Peek(4);
  if (StartsWith(seen, kGzipMagic)) return InspectGzip(src);
  if (seen.size() == 4 && StartsWith(seen, kZstdMagic)) return InspectZstd(src);
  return InspectPlain(src);
}

protocol::DumpFact InspectDump(std::istream& in) {
  IstreamReader reader(in);
  return InspectDump(reader);
}

}  // namespace ambervane::checks
