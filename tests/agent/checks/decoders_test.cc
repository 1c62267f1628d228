// What a compressed stream may ask of the agent's memory: its window or dictionary is read from
// its header, and the decoder refuses more than its budget instead of allocating it.
#include "agent/checks/decoders.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sstream>
#include <string>

#include "agent/checks/compress.h"
#include "agent/checks/reader.h"
#include "agent/checks/stream.h"

namespace ambervane::checks {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// A zstd frame of one raw block holding `payload`, whose header asks for a window of
// 2^window_log bytes (and gives no content size, so the decoder cannot use less).
std::string ZstdFrame(int window_log, const std::string& payload) {
  std::string f("\x28\xb5\x2f\xfd", 4);
  f += '\0';                                       // no content size, no checksum
  f += static_cast<char>((window_log - 10) << 3);  // exponent, no mantissa
  const uint32_t block = (static_cast<uint32_t>(payload.size()) << 3) | 1;  // raw, last
  f += {static_cast<char>(block), static_cast<char>(block >> 8), static_cast<char>(block >> 16)};
  return f + payload;
}

// An xz stream of `payload` whose LZMA2 dictionary is said to be 1 GiB: the dictionary size
// in its block header is raised and the header's CRC32 made right again.
std::string XzWithHugeDictionary(const std::string& payload) {
  std::string xz = testing::Compress("xz", payload);
  const size_t header = 12;  // the stream header; the block header follows
  const size_t header_size = (static_cast<unsigned char>(xz[header]) + 1) * 4;
  const unsigned char flags = xz[header + 1];
  size_t at = header + 2;
  auto skip_number = [&] {
    while (static_cast<unsigned char>(xz[at++]) & 0x80) {
    }
  };
  if (flags & 0x40) skip_number();  // compressed size
  if (flags & 0x80) skip_number();  // uncompressed size
  at += 2;                          // the filter's id (LZMA2) and its properties' size
  xz[at] = 36;                      // dictionary (2 | 36 % 2) << (36 / 2 + 11): 1 GiB
  const size_t crc_at = header + header_size - 4;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(xz.data() + header), header_size - 4);
  for (int i = 0; i < 4; ++i) xz[crc_at + i] = static_cast<char>(crc >> (8 * i));
  return xz;
}

struct Outcome {
  std::string data;
  std::string error;  // "" when the stream decodes
  size_t peak;
};

Outcome Decode(const std::string& data) {
  std::istringstream in(data);
  IstreamReader reader(in);
  Stream raw(reader);
  MemoryBudget budget(kDecoderMemoryLimit);
  std::unique_ptr<Decoder> decoder = OpenDecoder(raw, budget);
  Outcome out;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    common::Result<size_t> n = decoder->Read(buf);
    if (!n) {
      out.error = n.error().message();
      break;
    }
    if (*n == 0) break;
    out.data.append(buf, 0, *n);
  }
  out.peak = budget.peak();
  return out;
}

TEST(Decoders, RefuseWindowsPastTheLimitWithoutAllocatingThem) {
  const struct {
    std::string name;
    std::string data;
    std::string error;
  } cases[] = {
      {"zstd frame asking for 2 GiB", ZstdFrame(31, "hello"),
       "zstd: a frame needs a window of more than 128 MiB to decode, more memory than the "
       "agent gives a dump"},
      {"zstd frame asking for 256 MiB", ZstdFrame(28, "hello"),
       "zstd: a frame needs a window of more than 128 MiB to decode, more memory than the "
       "agent gives a dump"},
      {"xz stream asking for a 1 GiB dictionary", XzWithHugeDictionary("hello"),
       "xz: the stream needs 1025 MiB of memory to decode, more than the 128 MiB the agent "
       "gives a dump"},
  };
  for (const auto& c : cases) {
    Outcome got = Decode(c.data);
    EXPECT_EQ(got.error, c.error) << c.name;
    EXPECT_EQ(got.data, "") << c.name;
    EXPECT_LT(got.peak, 2 * kMiB) << c.name;
  }
}

// `zstd --long` and `zstd --ultra -22` write 128 MiB windows, which `zstd -d` reads as they are:
// so does the agent, and the memory it takes is counted.
TEST(Decoders, DecodeAWindowAtTheLimit) {
  Outcome got = Decode(ZstdFrame(27, "hello"));
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.data, "hello");
  EXPECT_GT(got.peak, 128 * kMiB);
  EXPECT_LE(got.peak, kDecoderMemoryLimit);
}

TEST(MemoryBudget, RefusesPastItsLimitAndCountsWhatIsReturned) {
  MemoryBudget budget(1000);
  void* a = budget.Allocate(600);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(budget.Allocate(401), nullptr);
  void* b = budget.Allocate(400);
  ASSERT_NE(b, nullptr);
  budget.Release(a);
  void* c = budget.Allocate(600);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(budget.peak(), 1000u);
  budget.Release(b);
  budget.Release(c);
}

}  // namespace
}  // namespace ambervane::checks
