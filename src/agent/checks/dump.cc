#include "agent/checks/dump.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "agent/checks/decoders.h"
#include "agent/checks/pg_archive.h"
#include "agent/checks/stream.h"

namespace ambervane::checks {
namespace {

// Enough of the decompressed data to tell the formats apart: a tar header is 512 bytes.
constexpr size_t kArchiveHead = 512;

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
  for (const Marker& m : kMarkers) {
    if (head.find(m.head) == std::string_view::npos) continue;
    bool complete = w.tail().find(m.tail) != std::string::npos;
    return {m.format, w.count(), complete ? kStateComplete : kStateIncomplete, "", ""};
  }
  return {kFormatSQL, w.count(), kStateUnknown, "", ""};
}

protocol::DumpFact InspectText(Stream& s) {
  Windows w;
  for (std::span<const char> piece = s.Next(); !piece.empty(); piece = s.Next()) {
    w.Add(piece.data(), piece.size());
  }
  return Classify(w);
}

protocol::DumpFact FromArchive(const char* format, const ArchiveVerdict& v, const Stream& s) {
  protocol::DumpFact fact{.Format = format,
                          .Size = v.state == kStateDamaged ? v.damaged_at : s.decoded(),
                          .State = v.state,
                          .Err = v.err};
  fact.Tables = v.tables;
  fact.StoppedIn = v.stopped_in;
  return fact;
}

}  // namespace

protocol::DumpFact InspectDump(ByteReader& in) {
  Stream raw(in);
  MemoryBudget budget(kDecoderMemoryLimit);
  std::unique_ptr<Decoder> decoder = OpenDecoder(raw, budget);
  Stream s(*decoder);
  std::span<const char> head = s.Peek(kArchiveHead);
  std::string_view start(head.data(), head.size());
  protocol::DumpFact fact;
  if (start.starts_with("PGDMP")) {
    fact = FromArchive(kFormatPgCustom, WalkCustomArchive(s), s);
  } else if (IsPgTarArchive(head)) {
    fact = FromArchive(kFormatPgTar, WalkTarArchive(s), s);
  } else {
    fact = InspectText(s);
  }
  // However far a format's reader got, a failed stream is what went wrong: restic's error or
  // the decompressor's.
  if (s.failed()) return Damaged(s.decoded(), s.error().message(), std::string(decoder->name()));
  return fact;
}

protocol::DumpFact InspectDump(std::istream& in) {
  IstreamReader reader(in);
  return InspectDump(reader);
}

}  // namespace ambervane::checks
