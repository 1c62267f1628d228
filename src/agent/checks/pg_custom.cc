// pg_dump's custom format (-Fc): after the table of contents, one data block per entry that has
// data, each a run of chunks ended by an empty one; large objects come as one block holding each
// object's chunks. With compression each table's data, and each object's, is one zlib stream.
// The archive ends with the last block: nothing marks its end but the end of the data.
#include <fmt/format.h>
#include <zlib.h>

#include <memory>

#include "agent/checks/dump.h"
#include "agent/checks/pg_archive.h"

namespace ambervane::checks {
namespace {

constexpr int kBlockData = 1;
constexpr int kBlockBlobs = 3;  // large objects

// Inflates one compressed run of data to prove it decodes, throwing the output away.
class ChunkInflater {
 public:
  ChunkInflater() : out_(std::make_unique<char[]>(kDumpReadBuffer)) {
    ok_ = inflateInit(&zs_) == Z_OK;
  }
  ~ChunkInflater() {
    if (ok_) inflateEnd(&zs_);
  }
  ChunkInflater(const ChunkInflater&) = delete;
  ChunkInflater& operator=(const ChunkInflater&) = delete;

  void Start() {
    if (ok_) inflateReset(&zs_);
    fed_ = ended_ = false;
  }

  bool Feed(std::span<const char> in) {
    if (!ok_) return Fail("cannot start the decompressor");
    if (in.empty()) return true;
    if (ended_) return Fail("bytes after the end of its compressed stream");
    fed_ = true;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());  // pieces are at most kDumpReadBuffer long
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(out_.get());
      zs_.avail_out = static_cast<uInt>(kDumpReadBuffer);
      int ret = inflate(&zs_, Z_NO_FLUSH);
      if (ret == Z_STREAM_END) {
        ended_ = true;
        return zs_.avail_in == 0 || Fail("bytes after the end of its compressed stream");
      }
      if (ret == Z_BUF_ERROR && zs_.avail_in == 0) return true;
      if (ret != Z_OK) return Fail(zs_.msg != nullptr ? zs_.msg : zError(ret));
    } while (zs_.avail_in > 0 || zs_.avail_out == 0);
    return true;
  }

  // Whether what was fed, if anything, made one whole compressed stream.
  bool Whole() const { return !fed_ || ended_; }
  const std::string& error() const { return error_; }

 private:
  bool Fail(std::string why) {
    error_ = "zlib: " + why;
    return false;
  }

  z_stream zs_{};
  bool ok_ = false;
  bool fed_ = false;
  bool ended_ = false;
  std::unique_ptr<char[]> out_;
  std::string error_;
};

class CustomWalk {
 public:
  explicit CustomWalk(Stream& s) : s_(s), f_(s) {}

  ArchiveVerdict Run() {
    pg::TocRead read = pg::ReadToc(s_, pg::kFormatCustom, toc_);
    switch (read.kind) {
      case pg::TocRead::kUnknown:
        while (!s_.Next().empty()) {
        }
        return {.state = kStateUnknown, .err = read.why};
      case pg::TocRead::kCut:
        return {.state = kStateIncomplete, .stopped_in = read.where};
      case pg::TocRead::kDamaged:
        return Damaged(read.why);
      case pg::TocRead::kOk:
        break;
    }
    f_.SetSizes(toc_.int_size, toc_.off_size);
    for (size_t left = toc_.data.size(); left > 0; --left) {
      if (!Block()) return Stopped();
    }
    if (!s_.AtEnd()) return Damaged("bytes after the last data block");
    return {.state = kStateComplete, .tables = toc_.tables};
  }

 private:
  bool Block() {
    const int64_t at = s_.offset();
    int type = 0;
    int64_t id = 0;
    if (!f_.Byte(type) || !f_.Int(id)) return false;
    auto found = toc_.by_id.find(static_cast<int32_t>(id));
    if (found == toc_.by_id.end() || toc_.data[found->second].done) {
      return f_.Fault(
          fmt::format("a data block for entry {}, which the table of contents does "
                      "not expect",
                      id));
    }
    current_ = &toc_.data[found->second];
    if (current_->offset >= 0 && current_->offset != at) {
      return f_.Fault(
          fmt::format("the data of {} starts at byte {}, the table of contents puts "
                      "it at {}",
                      current_->name, at, current_->offset));
    }
    if (type == kBlockData) {
      if (!Chunks()) return false;
    } else if (type == kBlockBlobs) {
      if (!LargeObjects()) return false;
    } else {
      return f_.Fault(fmt::format("a data block of type {}", type));
    }
    current_->done = true;
    current_ = nullptr;
    return true;
  }

  // Each object: its oid, then its chunks; oid 0 ends the block.
  bool LargeObjects() {
    for (;;) {
      int64_t oid = 0;
      if (!f_.Int(oid)) return false;
      if (oid == 0) return true;
      if (oid < 0) return f_.Fault(fmt::format("a large object with oid {}", oid));
      if (!Chunks()) return false;
    }
  }

  bool Chunks() {
    const bool compressed = toc_.compression != 0;
    if (compressed) inflater_.Start();
    for (;;) {
      int64_t len = 0;
      if (!f_.Int(len)) return false;
      if (len == 0) break;
      if (len < 0) {
        return f_.Fault(fmt::format("a chunk of length {} in the data of {}", len, current_->name));
      }
      bool read = compressed ? s_.Take(static_cast<uint64_t>(len),
                                       [&](std::span<const char> p) { return inflater_.Feed(p); })
                             : s_.Skip(static_cast<uint64_t>(len));
      if (!read) {
        if (!inflater_.error().empty()) {
          return f_.Fault(fmt::format("the data of {} does not decompress ({})", current_->name,
                                      inflater_.error()));
        }
        return false;
      }
    }
    if (compressed && !inflater_.Whole()) {
      return f_.Fault("the data of " + current_->name + " ends inside its compressed stream");
    }
    return true;
  }

  // The data ran out or a field was wrong.
  ArchiveVerdict Stopped() {
    if (f_.fault()) return Damaged(*f_.fault());
    ArchiveVerdict cut{.state = kStateIncomplete, .tables = toc_.tables};
    if (current_ != nullptr) {
      cut.stopped_in = current_->name;
      return cut;
    }
    for (const pg::DataEntry& e : toc_.data) {
      if (!e.done) {
        cut.stopped_in = e.name;
        return cut;
      }
    }
    return cut;
  }

  ArchiveVerdict Damaged(std::string why) {
    return {.state = kStateDamaged, .err = std::move(why), .damaged_at = s_.offset()};
  }

  Stream& s_;
  pg::Fields f_;
  pg::Toc toc_;
  pg::DataEntry* current_ = nullptr;
  ChunkInflater inflater_;
};

}  // namespace

ArchiveVerdict WalkCustomArchive(Stream& s) { return CustomWalk(s).Run(); }

}  // namespace ambervane::checks
