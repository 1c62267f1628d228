/*
 * Compresses test data in memory, with the library chosen by the name the caller passes. Each
 * encoder allocates an output buffer for the worst case, compresses in a single call and trims the
 * buffer to the bytes written. Library errors are recorded as gtest failures, not thrown, so the
 * caller still gets a string and the test runs on.
 */
#include "agent/checks/compress.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

namespace ambervane::checks::testing {
namespace {

std::string Gzip(const std::string& data) {
  z_stream zs{};
  // 15 asks for a 32 KiB window, and the added 16 for a gzip header and trailer instead of zlib's.
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Zstd(const std::string& data) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  // A zstd error code is a size_t near the type's maximum, so resizing to it would throw.
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

std::string Xz(const std::string& data) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  size_t pos = 0;
  lzma_ret ret = lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr,
                                         reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                         reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
  EXPECT_EQ(ret, LZMA_OK);
  out.resize(pos);
  return out;
}

std::string Bzip2(const std::string& data) {
  // bzip2 wants room for the input plus 1% plus 600 bytes: 100000 bytes of input get 101600. The
  // call then overwrites size with the length written.
  unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::string out(size, '\0');
  int ret = BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                     static_cast<unsigned int>(data.size()), 1, 0, 0);
  EXPECT_EQ(ret, BZ_OK);
  out.resize(ret == BZ_OK ? size : 0);
  return out;
}

}  // namespace

std::string ZstdDecompress(const std::string& frame) {
  unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  // The output buffer is sized from the frame header, so a frame without a recorded size is
  // refused; both constants are huge values that must not reach the allocation.
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
    ADD_FAILURE() << "not a zstd frame with its size";
    return "";
  }
  std::string out(size, '\0');
  size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

std::string Compress(std::string_view kind, const std::string& data) {
  if (kind == "gzip") return Gzip(data);
  if (kind == "zstd") return Zstd(data);
  if (kind == "xz") return Xz(data);
  if (kind == "bzip2") return Bzip2(data);
  ADD_FAILURE() << "no compression " << kind;
  return data;
}

}  // namespace ambervane::checks::testing
