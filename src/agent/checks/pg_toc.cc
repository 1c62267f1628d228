// The header and table of contents of a PostgreSQL archive, shared by the custom format and
// the tar format's toc.dat.
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <limits>

#include "agent/checks/pg_archive.h"

namespace ambervane::checks::pg {
namespace {

// The archive versions this reader knows: 1.12 (PostgreSQL 9.0) to 1.14, which pg_dump 12 to 15
// write. They differ only in the table access method each entry carries from 1.14 on.
constexpr int kOldestMinor = 12;
constexpr int kNewestMinor = 14;

// Flags of a custom-format entry's data offset.
constexpr int kOffsetNotSet = 1;  // written through a pipe: no way back to fill it in
// Entry keeps the stored position for this flag alone; with the other two it records -1, and the
// custom walk then skips its check of where the block starts.
constexpr int kOffsetSet = 2;
constexpr int kOffsetNoData = 3;

// "TABLE DATA public.orders", "BLOBS", "ENCODING".
std::string EntryName(const std::string& desc, const std::string& nspace, const std::string& tag) {
  // An entry whose tag repeats its kind is named once: "ENCODING" tagged "ENCODING" stays
  // "ENCODING".
  if (tag.empty() || tag == desc) return desc;
  return desc + " " + (nspace.empty() ? tag : nspace + "." + tag);
}

// Reads the fields strictly in file order, as a Pull only moves forward. The private readers
// return false to stop, and Stopped() then tells a wrong field from data that ran out; where_ is
// set before each part so that a cut can name it.
class TocReader {
 public:
  TocReader(Pull& in, int want, Toc& toc) : f_(in), want_(want), toc_(toc) {}

  TocRead Run() {
    where_ = "the header";
    if (!Header()) return Stopped();
    // Header() also returns true for an archive it cannot judge, with the reason in result_; the
    // entries must not be read then, as their layout or sizes were never settled.
    if (result_.kind != TocRead::kOk) return result_;
    int64_t count = 0;
    where_ = "the table of contents";
    if (!f_.Int(count)) return Stopped();
    if (count < 0) return Damaged(fmt::format("the table of contents counts {} entries", count));
    // Nothing is reserved from the count, so a huge one costs no memory: the loop ends at the
    // first entry the data cannot fill.
    for (int64_t i = 0; i < count; ++i) {
      where_ = fmt::format("the table of contents (entry {} of {})", i + 1, count);
      if (!Entry()) return Stopped();
    }
    return result_;
  }

 private:
  bool Header() {
    std::array<char, 5> magic{};
    int vmaj = 0, vmin = 0, vrev = 0, int_size = 0, off_size = 0, format = 0;
    if (!f_.Read(magic) || !f_.Byte(vmaj) || !f_.Byte(vmin) || !f_.Byte(vrev)) return false;
    // Compared only once all eight bytes are in, so a shorter input counts as cut in the header,
    // whatever it holds.
    if (std::memcmp(magic.data(), "PGDMP", 5) != 0) return f_.Fault("no PGDMP at its start");
    if (vmaj != 1 || vmin < kOldestMinor || vmin > kNewestMinor) {
      result_ = {TocRead::kUnknown,
                 fmt::format("archive version {}.{} is {} than the agent reads", vmaj, vmin,
                             vmaj > 1 || vmin > kNewestMinor ? "newer" : "older")};
      return true;
    }
    minor_ = vmin;
    if (!f_.Byte(int_size) || !f_.Byte(off_size) || !f_.Byte(format)) return false;
    // Eight bytes is the most that Int() and Offset() can hold: their buffers have nine, one of
    // them for the sign or flag.
    if (int_size < 1 || int_size > 8 || off_size < 1 || off_size > 8) {
      return f_.Fault(fmt::format("the header gives integers of {} and offsets of {} bytes",
                                  int_size, off_size));
    }
    // Has to come before the first Int(): with int_size 4 every integer takes 5 bytes, and a wrong
    // size would shift all later fields.
    f_.SetSizes(int_size, off_size);
    toc_.int_size = int_size;
    toc_.off_size = off_size;
    if (format != want_) return WrongFormat(format);
    toc_.format = format;
    int64_t compression = 0, skipped = 0;
    if (!f_.Int(compression)) return false;
    // Reduced to yes or no, negative levels counting as yes; the custom walk only compares it with
    // 0.
    toc_.compression = compression == 0 ? 0 : 1;
    for (int i = 0; i < 7; ++i) {  // the time of the dump
      if (!f_.Int(skipped)) return false;
    }
    // The database's name, the server's version, pg_dump's version.
    return f_.Str() && f_.Str() && f_.Str();
  }

  // A directory dump's table of contents also starts with PGDMP, so it arrives here through the
  // custom walk and ends as unknown; another mismatch is a fault.
  bool WrongFormat(int format) {
    if (want_ == kFormatCustom && format == kFormatDirectory) {
      result_ = {TocRead::kUnknown,
                 "the table of contents of a directory-format dump, whose data lies in other "
                 "files"};
      return true;
    }
    return f_.Fault(fmt::format("the header gives archive format {}", format));
  }

  // Fields carry no tags or total length, so each one must be read, wanted or not, for the next to
  // start at the right byte.
  bool Entry() {
    int64_t id = 0, had_dumper = 0, section = 0;
    std::string tag, desc, nspace, file;
    if (!f_.Int(id) || !f_.Int(had_dumper)) return false;
    if (id <= 0 || id > std::numeric_limits<int32_t>::max()) {
      return f_.Fault(fmt::format("entry id {} out of range", id));
    }
    // Catalog ids, tag, kind, section, definition, drop and copy statements, schema,
    // tablespace, table access method, owner, "with oids".
    if (!f_.Str() || !f_.Str() || !f_.Str(&tag) || !f_.Str(&desc) || !f_.Int(section) ||
        !f_.Str() || !f_.Str() || !f_.Str() || !f_.Str(&nspace) || !f_.Str()) {
      return false;
    }
    if (minor_ >= 14 && !f_.Str()) return false;
    if (!f_.Str() || !f_.Str()) return false;
    if (!Dependencies()) return false;
    bool has_data = had_dumper != 0;
    int64_t offset = -1;
    if (want_ == kFormatCustom) {
      int flag = 0;
      if (!f_.Offset(flag, offset)) return false;
      if (flag != kOffsetSet) offset = -1;
      // Overrides had_dumper: an entry listed as having data would make the walk wait for a block
      // that never comes.
      if (flag == kOffsetNoData) has_data = false;
    } else if (!f_.Str(&file)) {
      return false;
    }
    if (desc == "TABLE") ++toc_.tables;
    if (has_data) {
      AddData(static_cast<int32_t>(id), EntryName(desc, nspace, tag), desc, file, offset);
    }
    // AddData() returns nothing, so a repeated id shows only as a fault.
    return !f_.fault();
  }

  // The ids this entry depends on, as strings, ended by a null one.
  bool Dependencies() {
    for (;;) {
      bool null = false;
      if (!f_.Str(nullptr, &null)) return false;
      if (null) return true;
    }
  }

  void AddData(int32_t id, std::string name, const std::string& desc, std::string file,
               int64_t offset) {
    if (toc_.by_id.contains(id)) {
      f_.Fault(fmt::format("entry id {} appears twice", id));
      return;
    }
    // The tar format lists the large objects' entry with a file of its id, but writes them as
    // blobs.toc and one member per object.
    if (want_ == kFormatTar && desc == "BLOBS") file = "blobs.toc";
    // Both maps hold the index the entry is about to get, so they are filled before push_back; an
    // index stays valid when the vector grows, a pointer would not.
    toc_.by_id.emplace(id, toc_.data.size());
    if (!file.empty()) toc_.by_file.emplace(file, toc_.data.size());
    toc_.data.push_back(
        DataEntry{.id = id, .name = std::move(name), .file = std::move(file), .offset = offset});
  }

  TocRead Stopped() {
    // The fault goes first; without one, a false return means the input gave out.
    if (f_.fault()) return Damaged(*f_.fault());
    if (result_.kind != TocRead::kOk) return result_;
    return {TocRead::kCut, "", where_};
  }
  TocRead Damaged(std::string why) { return {TocRead::kDamaged, std::move(why), ""}; }

  Fields f_;
  const int want_;
  Toc& toc_;
  int minor_ = 0;
  std::string where_;
  TocRead result_;
};

}  // namespace

// Keeps the first reason, and returns false so that callers can fail in one statement.
bool Fields::Fault(std::string why) {
  if (!fault_) fault_ = std::move(why);
  return false;
}

bool Fields::Read(std::span<char> out) { return !fault_ && in_.Read(out); }

bool Fields::Byte(int& v) {
  unsigned char b = 0;
  if (!Read({reinterpret_cast<char*>(&b), 1})) return false;
  v = b;
  return true;
}

// With int_size 4, the bytes 01 05 00 00 00 give -5 and 00 00 01 00 00 give 256.
bool Fields::Int(int64_t& v) {
  std::array<unsigned char, 9> raw{};
  if (!Read({reinterpret_cast<char*>(raw.data()), static_cast<size_t>(int_size_) + 1})) {
    return false;
  }
  uint64_t magnitude = 0;
  for (int i = int_size_; i >= 1; --i) magnitude = (magnitude << 8) | raw[i];
  // Only 8-byte integers can get here; the limit also keeps the negation below from overflowing.
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Fault("an integer out of range");
  }
  v = raw[0] != 0 ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// A null string leaves `keep` untouched, while one of length 0 clears it.
bool Fields::Str(std::string* keep, bool* is_null) {
  int64_t len = 0;
  if (!Int(len)) return false;
  if (is_null != nullptr) *is_null = len == -1;
  if (len == -1) return true;
  if (len < 0) return Fault(fmt::format("a string of length {}", len));
  if (keep == nullptr) return !fault_ && in_.Skip(static_cast<uint64_t>(len));
  keep->clear();
  return !fault_ && in_.Take(static_cast<uint64_t>(len), [&](std::span<const char> piece) {
    // Pieces of 50 and 30 bytes keep 50, then 14; returning true regardless lets Take run to the
    // string's end, where the next field starts.
    size_t room = kKept - std::min(kKept, keep->size());
    keep->append(piece.data(), std::min(room, piece.size()));
    return true;
  });
}

bool Fields::Offset(int& flag, int64_t& offset) {
  std::array<unsigned char, 9> raw{};
  if (!Read({reinterpret_cast<char*>(raw.data()), static_cast<size_t>(off_size_) + 1})) {
    return false;
  }
  flag = raw[0];
  if (flag != kOffsetNotSet && flag != kOffsetSet && flag != kOffsetNoData) {
    return Fault(fmt::format("a data offset flag of {}", flag));
  }
  uint64_t value = 0;
  for (int i = off_size_; i >= 1; --i) value = (value << 8) | raw[i];
  // Dropping the top bit keeps the offset from going negative, which would read as "not recorded".
  offset = static_cast<int64_t>(value & static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  return true;
}

// Adds to `toc` as it reads, so pass a fresh one; after anything but kOk it may be partly filled.
TocRead ReadToc(Pull& in, int want, Toc& toc) { return TocReader(in, want, toc).Run(); }

}  // namespace ambervane::checks::pg
