// PostgreSQL archives as pg_dump writes them (-Fc and -Ft), walked as a stream: the header and
// table of contents both formats share, then the custom format's data blocks or the tar
// format's members, to prove every entry that has data is there in full.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/checks/stream.h"

namespace ambervane::checks {

// What a walk found. `state` is one of the dump states; `stopped_in` names where a cut archive
// ends; `err` says why an archive is damaged or unknown; `damaged_at` is the offset of the fault.
struct ArchiveVerdict {
  std::string state;
  std::string err;
  int64_t tables = 0;
  std::string stopped_in;
  int64_t damaged_at = 0;
};

// The custom format (it starts with "PGDMP"). A verdict of a walk that ran out of data while the
// stream failed is the stream's failure, not the archive's: the caller checks `s.failed()`.
ArchiveVerdict WalkCustomArchive(Stream& s);

// Whether the data starts like pg_dump's tar format: a ustar header of the member toc.dat, or
// as much of one as there is.
bool IsPgTarArchive(std::span<const char> head);
ArchiveVerdict WalkTarArchive(Stream& s);

namespace pg {

// pg_dump's numbers for its archive formats, in the header.
inline constexpr int kFormatCustom = 1;
inline constexpr int kFormatTar = 3;
inline constexpr int kFormatDirectory = 5;

// An entry of the table of contents that has data: a block in the custom format, a member
// in the tar format.
struct DataEntry {
  int32_t id = 0;
  std::string name;     // "TABLE DATA public.orders"
  std::string file;     // tar: the member that holds the data
  int64_t offset = -1;  // custom: where its block starts, when pg_dump could record it
  bool done = false;
};

struct Toc {
  int format = 0;
  int int_size = 4;  // bytes of the archive's integers
  int off_size = 8;
  int compression = 0;  // zlib level of the custom format's data; 0 none
  int64_t tables = 0;
  std::vector<DataEntry> data;  // in the order of the table of contents
  std::unordered_map<int32_t, size_t> by_id;
  std::unordered_map<std::string, size_t> by_file;
};

// How reading a header and table of contents ended.
struct TocRead {
  enum Kind { kOk, kCut, kDamaged, kUnknown } kind = kOk;
  std::string why;    // kDamaged, kUnknown
  std::string where;  // kCut: "the header", "the table of contents (entry 5 of 18)"
};

// The archive's field encodings: a byte; an integer as a sign byte and `int_size` bytes, least
// significant first; a string as an integer length (-1: null) and its bytes; a data offset as a
// flag byte and `off_size` bytes.
class Fields {
 public:
  explicit Fields(Pull& in) : in_(in) {}
  void SetSizes(int int_size, int off_size) {
    int_size_ = int_size;
    off_size_ = off_size;
  }
  bool Read(std::span<char> out);
  bool Byte(int& v);
  bool Int(int64_t& v);
  // Keeps at most kKept bytes of the string in `keep`, passing over the rest: definitions can
  // be megabytes long, and only names are wanted.
  bool Str(std::string* keep = nullptr, bool* is_null = nullptr);
  bool Offset(int& flag, int64_t& offset);

  // Why a field cannot be what pg_dump writes; every read fails once it is set.
  const std::optional<std::string>& fault() const { return fault_; }
  bool Fault(std::string why);

  static constexpr size_t kKept = 64;

 private:
  Pull& in_;
  int int_size_ = 4;
  int off_size_ = 8;
  std::optional<std::string> fault_;
};

// Reads "PGDMP", the header and the table of contents of an archive of format `want`.
TocRead ReadToc(Pull& in, int want, Toc& toc);

}  // namespace pg
}  // namespace ambervane::checks
