/*
 * Feeds byte streams to InspectDump and checks the DumpFact that comes back. Cases and
 * CompressedCases pair each input with the verdict expected of it, and ExpectInspection runs one
 * pair through a ChunkReader, which sets how many bytes a read may give and where reading fails.
 * Running the same pairs at several chunk sizes shows that the verdict does not depend on where
 * reads split the stream. The last two tests go in through an istream instead, one of them with an
 * archive kept in the source tree.
 */
#include "agent/checks/dump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/checks/compress.h"
#include "agent/checks/fact_print.h"
#include "testutil/paths.h"
#include "testutil/temp_dir.h"

namespace ambervane::checks {
namespace {

using testing::Compress;

std::string Gzip(const std::string& data) { return Compress("gzip", data); }

// A file that cannot be opened reads as an empty string, so a missing fixture shows up as a wrong
// verdict, not as an open error.
std::string Fixture(const std::string& name) {
  std::ifstream in(ambervane::testing::SourceDir() + "/tests/fixtures/checks/" + name,
                   std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Text that matches no marker, `n` bytes long.
std::string Filler(size_t n) {
  std::string s;
  while (s.size() < n) s += "INSERT INTO t VALUES (42, 'filler row');\n";
  // Rows are 41 bytes, so the text may stop inside one: for n = 50 two rows make 82 bytes and the
  // last 32 are dropped.
  s.resize(n);
  return s;
}

const std::string kPgDumpHead =
    "--\n-- PostgreSQL database dump\n--\n\n-- Dumped from database version 15.6\n";
// The leading newline ends a row that Filler cut short, so the marker still starts on a line of
// its own.
const std::string kPgDumpTail = "\n--\n-- PostgreSQL database dump complete\n--\n\n";
const std::string kPgDumpallHead =
    "--\n-- PostgreSQL database cluster dump\n--\n\nSET default_transaction_read_only = off;\n";
const std::string kPgDumpallTail = "\n--\n-- PostgreSQL database cluster dump complete\n--\n\n";
const std::string kMariaHead = "-- MariaDB dump 10.19  Distrib 10.11.6-MariaDB, for debian\n";
const std::string kMysqlHead = "-- MySQL dump 10.13  Distrib 8.0.36, for Linux (x86_64)\n";
// Ends the MariaDB samples as well; both heads are expected to give the format mysqldump.
const std::string kMysqlTail = "\n-- Dump completed on 2024-05-14  3:00:01\n";

// Serves `data` in pieces of at most `chunk` bytes; with `fail_at`, fails with `error` once
// that many bytes were served.
class ChunkReader : public ByteReader {
 public:
  ChunkReader(std::string data, size_t chunk, std::optional<size_t> fail_at = std::nullopt,
              std::string error = "")
      : data_(std::move(data)), chunk_(chunk), fail_at_(fail_at), error_(std::move(error)) {}

  common::Result<size_t> Read(std::span<char> buf) override {
    // A failure point beyond the data is pulled back to its end, where the error then takes the
    // place of the normal end.
    size_t limit = fail_at_ ? std::min(*fail_at_, data_.size()) : data_.size();
    // The bytes before the failure point are all served first, and the error comes on the next
    // call. With fail_at 70000 and chunks of 4099, that is 17 full reads (69683 bytes), one of
    // 317, then the error. Without fail_at the same position falls through and returns 0 as the
    // end of the data.
    if (pos_ == limit && fail_at_) return common::Fail(error_);
    size_t n = std::min({buf.size(), chunk_, limit - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  // Unset means no failure; 0 is a real value and makes the very first read fail.
  std::optional<size_t> fail_at_;
  std::string error_;
  size_t pos_ = 0;
};

struct Case {
  std::string name;
  std::string data;
  protocol::DumpFact want;  // Size < 0: only checked to lie strictly between 0 and the plain size
  // Counts bytes of `data` as stored, so for a compressed case it is a position in the compressed
  // stream.
  std::optional<size_t> fail_at = std::nullopt;
  std::string error = "";
};

// Compares field by field, since a negative Size is a bound and not a value. Tables and StoppedIn
// are not compared here.
void ExpectInspection(const Case& c, size_t chunk) {
  SCOPED_TRACE("case " + c.name + ", read chunk " + std::to_string(chunk));
  ChunkReader reader(c.data, chunk, c.fail_at, c.error);
  protocol::DumpFact got = InspectDump(reader);
  EXPECT_EQ(got.Format, c.want.Format);
  EXPECT_EQ(got.State, c.want.State);
  EXPECT_EQ(got.Err, c.want.Err);
  EXPECT_EQ(got.Compressed, c.want.Compressed);
  if (c.want.Size >= 0) {
    EXPECT_EQ(got.Size, c.want.Size);
  } else {
    EXPECT_GT(got.Size, 0);
    // A wanted size of -1000 accepts 1 to 999.
    EXPECT_LT(got.Size, -c.want.Size);
  }
}

// Compressed is wanted only where the compressed stream itself is broken; a sound gzip around a
// dump leaves it empty. When the stream breaks or a read fails, the format wanted is plain "sql",
// even if the head marker had already gone by.
std::vector<Case> Cases() {
  const std::string pg = kPgDumpHead + Filler(100000) + kPgDumpTail;
  const std::string pg_cut = kPgDumpHead + Filler(100000);
  const std::string pgall = kPgDumpallHead + Filler(5000) + kPgDumpallTail;
  const std::string maria = kMariaHead + Filler(3000) + kMysqlTail;
  const std::string mysql_cut = kMysqlHead + Filler(3000);
  // Head marker beyond the first 8 KiB: not recognised.
  const std::string late_marker = Filler(9000) + kPgDumpHead + kPgDumpTail;
  // Tail marker followed by more than 8 KiB: the dump counts as cut off.
  const std::string early_tail = kPgDumpHead + kPgDumpTail + Filler(9000);
  const std::string pg_gz = Gzip(pg);
  const std::string big = kPgDumpHead + Filler(3 << 20) + kPgDumpTail;
  const std::string big_gz = Gzip(big);
  std::string corrupt_gz = pg_gz;
  // The trailer is eight bytes, CRC first and length after it, so the sixth byte from the end
  // belongs to the CRC. The deflate data is untouched, which is why the full plain size is wanted
  // along with the error.
  corrupt_gz[corrupt_gz.size() - 6] ^= 0x55;  // the CRC in the trailer
  std::string bad_block = Gzip(pg);
  // A gzip header with no optional fields takes ten bytes, so index 10 is where the deflate data
  // starts. Decoding stops there before any output, hence the wanted size of 0.
  bad_block[10] = static_cast<char>(0xff);  // first deflate block header: reserved type
  const std::string zst = Fixture("mysql.sql.zst");
  const int64_t pg_size = static_cast<int64_t>(pg.size());
  // The head marker is in the first member and the tail marker in the second, so only a decoder
  // that goes on after the first member's end can report a complete dump.
  const std::string two_members =
      Gzip(kPgDumpHead + Filler(2000)) + Gzip(Filler(500) + kPgDumpTail);

  return {
      {"empty", "", {"sql", 0, "empty", "", ""}},
      {"gzip of nothing", Gzip(""), {"sql", 0, "empty", "", ""}},
      {"three bytes", "abc", {"sql", 3, "unknown", "", ""}},
      {"lone gzip magic byte", "\x1f", {"sql", 1, "unknown", "", ""}},
      {"three zstd magic bytes", "\x28\xb5\x2f", {"sql", 3, "unknown", "", ""}},
      {"pg_dump complete", pg, {"pg_dump", pg_size, "complete", "", ""}},
      {"pg_dump cut off", pg_cut, {"pg_dump", int64_t(pg_cut.size()), "incomplete", "", ""}},
      {"pg_dump gzip complete", pg_gz, {"pg_dump", pg_size, "complete", "", ""}},
      {"pg_dumpall", pgall, {"pg_dumpall", int64_t(pgall.size()), "complete", "", ""}},
      {"mariadb", maria, {"mysqldump", int64_t(maria.size()), "complete", "", ""}},
      {"mysql cut off", mysql_cut, {"mysqldump", int64_t(mysql_cut.size()), "incomplete", "", ""}},
      // An archive's header read as pg_dump writes it: the bytes after the version give the
      // sizes of its integers, here letters of text.
      {"pg custom archive start before text",
       std::string("PGDMP\x01\x0e\x00", 8) + Filler(20000),
       {"pg_custom", 11, "damaged", "the header gives integers of 73 and offsets of 78 bytes", ""}},
      {"head marker too late",
       late_marker,
       {"sql", int64_t(late_marker.size()), "unknown", "", ""}},
      {"tail marker too early",
       early_tail,
       {"pg_dump", int64_t(early_tail.size()), "incomplete", "", ""}},
      {"large gzip", big_gz, {"pg_dump", int64_t(big.size()), "complete", "", ""}},
      {"two gzip members",
       two_members,
       {"pg_dump", int64_t(kPgDumpHead.size() + 2500 + kPgDumpTail.size()), "complete", "", ""}},
      {"zstd fixture", zst, {"mysqldump", 168, "complete", "", ""}},
      {"gzip cut mid-way",
       big_gz.substr(0, big_gz.size() / 2),
       {"sql", -int64_t(big.size()), "damaged", "gzip: unexpected end of data", "gzip"}},
      {"gzip checksum wrong",
       corrupt_gz,
       {"sql", pg_size, "damaged", "gzip: incorrect data check", "gzip"}},
      {"gzip bad block", bad_block, {"sql", 0, "damaged", "gzip: invalid block type", "gzip"}},
      {"gzip header cut",
       "\x1f\x8b\x08",
       {"sql", 0, "damaged", "gzip: unexpected end of data", "gzip"}},
      {"gzip header bad method",
       std::string("\x1f\x8b\x07\x00", 4) + Filler(50),
       {"sql", 0, "damaged", "gzip: unknown compression method", "gzip"}},
      {"gzip trailing garbage",
       pg_gz + "garbage!",
       {"sql", pg_size, "damaged", "gzip: incorrect header check", "gzip"}},
      {"plain read error",
       pg,
       {"sql", 70000, "damaged", "restic: unexpected EOF", ""},
       70000,
       "restic: unexpected EOF"},
      {"read error before any byte",
       pg,
       {"sql", 0, "damaged", "restic: no such file", ""},
       0,
       "restic: no such file"},
      {"gzip read error",
       big_gz,
       {"sql", -int64_t(big.size()), "damaged", "restic: pack damaged", "gzip"},
       big_gz.size() / 3,
       "restic: pack damaged"},
  };
}

// The same verdicts through every other compression, and what only a compressed stream can
// have wrong: a cut, a second stream, trailing bytes, a failed read in the middle.
std::vector<Case> CompressedCases() {
  // Rows that do not repeat, so that every compression holds several blocks and a cut one
  // still yields data before its end.
  std::string rows;
  for (int i = 1; rows.size() < 400000; ++i) {
    // The two factors share no divisor, so the remainders do not repeat within the first 100003
    // rows: row 1 gives c-7919, row 13 gives c-2944. About ten thousand rows fill the text, which
    // keeps the product near 80 million and within an int.
    rows += "INSERT INTO t VALUES (" + std::to_string(i) + ", 'c-" +
            std::to_string(i * 7919 % 100003) + "');\n";
  }
  const std::string pg = kPgDumpHead + rows + kPgDumpTail;
  const int64_t pg_size = static_cast<int64_t>(pg.size());
  const struct {
    std::string kind;
    // The error for bytes after the stream that start no new one. Its wording differs by kind,
    // while a cut reads the same for each after the kind's name.
    std::string garbage_err;
  } kinds[] = {
      {"zstd", "zstd: Unknown frame descriptor"},
      {"xz", "xz: compressed data is corrupt"},
      {"bzip2", "bzip2: not a bzip2 stream"},
  };
  std::vector<Case> cases;
  for (const auto& [kind, garbage_err] : kinds) {
    const std::string whole = Compress(kind, pg);
    cases.push_back({kind + " of nothing", Compress(kind, ""), {"sql", 0, "empty", "", ""}});
    cases.push_back({kind + " pg_dump", whole, {"pg_dump", pg_size, "complete", "", ""}});
    // Cut before compressing, so the stream is sound and the dump is merely incomplete. The tail
    // marker text is 45 bytes, so dropping 100 removes all of it and some of the last rows.
    cases.push_back({kind + " cut off pg_dump",
                     Compress(kind, pg.substr(0, pg.size() - 100)),
                     {"pg_dump", pg_size - 100, "incomplete", "", ""}});
    // The second stream begins in the middle of the rows; the wanted size is reached only if the
    // text of both streams is counted.
    cases.push_back({kind + " two streams",
                     Compress(kind, pg.substr(0, 5000)) + Compress(kind, pg.substr(5000)),
                     {"pg_dump", pg_size, "complete", "", ""}});
    cases.push_back({kind + " stream cut mid-way",
                     whole.substr(0, whole.size() / 2),
                     {"sql", -pg_size, "damaged", kind + ": unexpected end of data", kind}});
    // All the text may already be out when the last byte is missed, so the bound is one higher
    // than for the half stream and a size of exactly pg_size passes.
    cases.push_back({kind + " stream one byte short",
                     whole.substr(0, whole.size() - 1),
                     {"sql", -(pg_size + 1), "damaged", kind + ": unexpected end of data", kind}});
    // The dump has been decoded in full by the time the garbage is met, so the size is exact, yet
    // the verdict is damaged.
    cases.push_back({kind + " trailing garbage",
                     whole + "garbage after the end of the stream, longer than a header\n",
                     {"sql", pg_size, "damaged", garbage_err, kind}});
    // The reader's own error must come through, not the "unexpected end of data" that a cut at the
    // same place would give.
    cases.push_back({kind + " read error",
                     whole,
                     {"sql", -pg_size, "damaged", "restic: pack damaged", kind},
                     whole.size() * 2 / 3,
                     "restic: pack damaged"});
  }
  return cases;
}

TEST(InspectDump, ClassifiesStreams) {
  for (const Case& c : Cases()) ExpectInspection(c, kDumpReadBuffer);
}

TEST(InspectDump, ReadsEveryCompression) {
  for (const Case& c : CompressedCases()) {
    ExpectInspection(c, kDumpReadBuffer);
    // Reads of 4099 bytes drift three bytes further from a 4 KiB grid each time, so two of them
    // end six bytes past the 8 KiB mark.
    ExpectInspection(c, 4099);
  }
}

// Small reads exercise the look-ahead across reads and the tail window's wrap-around.
TEST(InspectDump, SameAnswersWithSmallReads) {
  for (const Case& c : Cases()) {
    // The limit applies to the bytes as read, so a compressed case counts by its compressed size.
    if (c.data.size() > 200000) continue;  // byte-wise reads of megabytes only cost time
    // One byte at a time splits every magic number and marker across reads.
    ExpectInspection(c, 1);
    ExpectInspection(c, 4099);
  }
}

// The quickstart's demo repository holds a custom-format archive whose dump job died in the
// data of orders, compressed whole by the zstd it was piped through (scripts/demo-repos).
TEST(InspectDump, QuickstartArchiveWholeAndCutAsTheDemoCutsIt) {
  const std::string whole = testing::ZstdDecompress(ambervane::testing::ReadFile(
      ambervane::testing::SourceDir() + "/scripts/demo/shop.dump.zst"));
  // On a shorter file substr would return all of it, and the second half of the test would inspect
  // an archive that was not cut.
  ASSERT_GT(whole.size(), 14137u);
  std::istringstream in(Compress("zstd", whole));
  // The whole fact is compared, so fields not named here must hold their defaults. The outer
  // parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(InspectDump(in), (protocol::DumpFact{.Format = "pg_custom",
                                                 .Size = static_cast<int64_t>(whole.size()),
                                                 .State = "complete",
                                                 .Tables = 2}));
  // Cutting before compressing leaves a sound zstd stream, so the archive is incomplete and not
  // damaged. Both tables still count, although the data of orders stops short.
  std::istringstream cut(Compress("zstd", whole.substr(0, 14137)));
  EXPECT_EQ(InspectDump(cut), (protocol::DumpFact{.Format = "pg_custom",
                                                  .Size = 14137,
                                                  .State = "incomplete",
                                                  .Tables = 2,
                                                  .StoppedIn = "TABLE DATA public.orders"}));
}

TEST(InspectDump, ReadsIstream) {
  std::istringstream in(Gzip(kMariaHead + kMysqlTail));
  protocol::DumpFact got = InspectDump(in);
  EXPECT_EQ(got.Format, "mysqldump");
  EXPECT_EQ(got.State, "complete");
  // The size is that of the text inside the gzip stream, not of the bytes read from `in`.
  EXPECT_EQ(got.Size, static_cast<int64_t>(kMariaHead.size() + kMysqlTail.size()));
}

}  // namespace
}  // namespace ambervane::checks
