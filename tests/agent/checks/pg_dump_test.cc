// Dumps made by a real PostgreSQL 15 server: every format pg_dump writes, at every compression
// level it offers, through every compression a backup script puts around them, whole and cut.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/checks/compress.h"
#include "agent/checks/dump.h"
#include "agent/checks/fact_print.h"
#include "agent/checks/pg_server.h"
#include "testutil/temp_dir.h"

namespace ambervane::checks {
namespace {

using protocol::Describe;
using testing::Compress;

// Three tables (one of them empty), a sequence and a large object.
constexpr char kSchema[] = R"sql(
CREATE TABLE orders (id int PRIMARY KEY, customer text, total numeric(10,2));
INSERT INTO orders SELECT i, 'customer-' || i, i * 1.25 FROM generate_series(1, 5000) i;
CREATE TABLE notes (id serial PRIMARY KEY, body text);
INSERT INTO notes (body) SELECT repeat('note ', 40) || i FROM generate_series(1, 100) i;
CREATE TABLE empty_t (x int);
SELECT lo_from_bytea(0, convert_to(repeat('large object ', 2000), 'UTF8'));
)sql";
constexpr int64_t kTables = 3;

// What a backup script may put around a dump; "" is the dump as it is.
const char* const kCompressions[] = {"", "gzip", "zstd", "xz", "bzip2"};

std::string Around(std::string_view kind, const std::string& data) {
  return kind.empty() ? data : Compress(kind, data);
}

protocol::DumpFact Inspect(const std::string& data) {
  std::istringstream in(data);
  return InspectDump(in);
}

struct Dump {
  std::string format;  // the inspection's Format
  std::string bytes;
};

class PgDumps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing::PgServer();
    if (!server_->ok()) return;
    server_->Client("psql", {"-q", "-v", "ON_ERROR_STOP=1", "-d", "postgres", "-c", kSchema});
    // Through standard output, as `pg_dump | zstd` writes them: no data offsets recorded.
    for (int level = 0; level <= 9; ++level) {
      dumps_["custom -Z" + std::to_string(level)] =
          Dump{kFormatPgCustom,
               server_->Client("pg_dump", {"-Fc", "-Z", std::to_string(level), "-d", "postgres"})};
    }
    // To a file: pg_dump goes back and records where each table's data starts.
    const std::string file = server_->Path("file.dump");
    server_->Client("pg_dump", {"-Fc", "-f", file, "-d", "postgres"});
    dumps_["custom to a file"] = Dump{kFormatPgCustom, ambervane::testing::ReadFile(file)};
    dumps_["tar"] = Dump{kFormatPgTar, server_->Client("pg_dump", {"-Ft", "-d", "postgres"})};
    dumps_["plain"] = Dump{kFormatPgDump, server_->Client("pg_dump", {"-d", "postgres"})};
    dumps_["pg_dumpall"] = Dump{kFormatPgDumpall, server_->Client("pg_dumpall", {})};
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    dumps_.clear();
    compressed_.clear();
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ok());
    ASSERT_FALSE(HasFailure());
  }

  static const std::string& Bytes(const std::string& name) { return dumps_.at(name).bytes; }
  // The whole dump through a compression, made once.
  static const std::string& Compressed(const std::string& name, const std::string& kind) {
    auto [it, added] = compressed_.try_emplace(name + "|" + kind);
    if (added) it->second = Around(kind, Bytes(name));
    return it->second;
  }

  static testing::PgServer* server_;
  static std::map<std::string, Dump> dumps_;
  static std::map<std::string, std::string> compressed_;
};

testing::PgServer* PgDumps::server_ = nullptr;
std::map<std::string, Dump> PgDumps::dumps_;
std::map<std::string, std::string> PgDumps::compressed_;

TEST_F(PgDumps, WholeDumpsAreCompleteThroughEveryCompression) {
  for (const auto& [name, dump] : dumps_) {
    const bool archive = dump.format == kFormatPgCustom || dump.format == kFormatPgTar;
    for (const char* kind : kCompressions) {
      SCOPED_TRACE(name + " through " + (*kind ? kind : "nothing"));
      protocol::DumpFact got = Inspect(Compressed(name, kind));
      EXPECT_EQ(got, (protocol::DumpFact{.Format = dump.format,
                                         .Size = static_cast<int64_t>(dump.bytes.size()),
                                         .State = kStateComplete,
                                         .Tables = archive ? kTables : 0}))
          << Describe(got);
    }
  }
}

// An archive cut off (the dump job died) and then compressed whole, as `pg_dump | zstd` leaves
// it, says where it stops; the same archive compressed and then cut is a broken stream.
TEST_F(PgDumps, CutDumpsSayWhereTheyStop) {
  const struct {
    std::string dump;
    size_t keep;  // bytes kept; counted back from the end when negative
    std::string stopped_in;
  } cuts[] = {
      {"custom -Z0", 20, "the header"},
      {"custom -Z0", Bytes("custom -Z0").find("CREATE TABLE public.notes"),
       "the table of contents (entry 7 of 19)"},
      {"custom -Z0", Bytes("custom -Z0").find("customer-2500"), "TABLE DATA public.orders"},
      {"custom -Z0", Bytes("custom -Z0").size() - 1, "BLOBS"},
      {"custom -Z6", Bytes("custom -Z6").size() / 2, "TABLE DATA public.orders"},
      {"custom -Z6", Bytes("custom -Z6").size() - 1, "BLOBS"},
      {"custom to a file", Bytes("custom to a file").size() / 2, "TABLE DATA public.orders"},
      {"tar", 700, "the table of contents (entry 1 of 19)"},
      {"tar", Bytes("tar").find("customer-2500"), "TABLE DATA public.orders"},
      {"tar", Bytes("tar").size() - 1024, "the end of the archive"},
      {"tar", Bytes("tar").size() - 1, "the end-of-archive blocks"},
      {"plain", Bytes("plain").size() / 2, ""},
      {"pg_dumpall", Bytes("pg_dumpall").size() - 10, ""},
  };
  for (const auto& c : cuts) {
    const Dump& dump = dumps_.at(c.dump);
    ASSERT_LT(c.keep, dump.bytes.size()) << c.dump;
    const std::string cut = dump.bytes.substr(0, c.keep);
    const bool archive = dump.format == kFormatPgCustom || dump.format == kFormatPgTar;
    const bool toc_read = archive && !c.stopped_in.starts_with("the header") &&
                          !c.stopped_in.starts_with("the table of contents");
    for (const char* kind : kCompressions) {
      SCOPED_TRACE(c.dump + " cut at " + std::to_string(c.keep) + " through " +
                   (*kind ? kind : "nothing"));
      protocol::DumpFact got = Inspect(Around(kind, cut));
      EXPECT_EQ(got, (protocol::DumpFact{.Format = dump.format,
                                         .Size = static_cast<int64_t>(c.keep),
                                         .State = kStateIncomplete,
                                         .Tables = toc_read ? kTables : 0,
                                         .StoppedIn = c.stopped_in}))
          << Describe(got);
      if (!*kind) continue;
      const std::string& whole = Compressed(c.dump, kind);
      // As far into the stream as the cut is into the dump, and past its magic number.
      got =
          Inspect(whole.substr(0, std::max<size_t>(16, whole.size() * c.keep / dump.bytes.size())));
      EXPECT_EQ(got.State, kStateDamaged) << Describe(got);
      EXPECT_EQ(got.Compressed, kind);
      EXPECT_EQ(got.Err, std::string(kind) + ": unexpected end of data");
    }
  }
}

// Wherever a dump is cut, through whichever compression, it is never called complete. (A text
// dump is whole once its last marker is in, so its last bytes are not cut alone.)
TEST_F(PgDumps, NoCutIsComplete) {
  constexpr size_t kCuts = 12;
  for (const auto& [name, dump] : dumps_) {
    const bool archive = dump.format == kFormatPgCustom || dump.format == kFormatPgTar;
    for (const char* kind : kCompressions) {
      const std::string& data = Compressed(name, kind);
      for (size_t i = 0; i <= kCuts; ++i) {
        if (i == kCuts && !archive && !*kind) continue;
        const size_t keep = i < kCuts ? data.size() * i / kCuts : data.size() - 1;
        protocol::DumpFact got = Inspect(data.substr(0, keep));
        EXPECT_NE(got.State, kStateComplete)
            << name << " through " << kind << " cut at " << keep << ": " << Describe(got);
      }
    }
  }
}

// Archives whose structure is wrong, or of a version the walker does not know.
TEST_F(PgDumps, BrokenArchivesAreDamaged) {
  const std::string& z0 = Bytes("custom -Z0");
  const std::string& z6 = Bytes("custom -Z6");
  std::string corrupt = z6;
  corrupt[corrupt.size() / 2] ^= 0x5a;  // inside the compressed data of orders
  std::string version = z0;
  version[6] = 16;  // 1.16, as PostgreSQL 17 writes
  std::string tar_header = Bytes("tar");
  tar_header[20] ^= 0x01;  // in toc.dat's header, after its name: the checksum is off
  std::string negative_chunk = z0;
  // The first row of orders, which the first chunk of its data starts with; before it the
  // chunk's length, a sign byte and four bytes.
  negative_chunk[z0.find("1\tcustomer-1\t") - 5] = 1;
  const struct {
    std::string name;
    std::string data;
    std::string format;
    std::string state;
    std::string err;  // a part of the error text
  } cases[] = {
      {"a byte after the last block", z0 + "x", kFormatPgCustom, kStateDamaged,
       "bytes after the last data block"},
      {"corrupt compressed data", corrupt, kFormatPgCustom, kStateDamaged,
       "TABLE DATA public.orders"},
      {"negative chunk length", negative_chunk, kFormatPgCustom, kStateDamaged,
       "a chunk of length -"},
      {"a version not walked", version, kFormatPgCustom, kStateUnknown,
       "archive version 1.16 is newer than the agent reads"},
      {"a tar header whose checksum is wrong", tar_header, kFormatPgTar, kStateDamaged,
       "checksum does not match"},
      {"tar with something after its end", Bytes("tar") + "x", kFormatPgTar, kStateDamaged,
       "bytes after the end-of-archive blocks"},
  };
  for (const auto& c : cases) {
    for (const char* kind : {"", "zstd"}) {
      protocol::DumpFact got = Inspect(Around(kind, c.data));
      SCOPED_TRACE(c.name + std::string(" through ") + kind + ": " + Describe(got));
      EXPECT_EQ(got.Format, c.format);
      EXPECT_EQ(got.State, c.state);
      EXPECT_NE(got.Err.find(c.err), std::string::npos);
      EXPECT_EQ(got.Compressed, "");  // the stream around it was sound
    }
  }
}

}  // namespace
}  // namespace ambervane::checks
