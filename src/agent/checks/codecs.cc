// The four compressions' libraries behind CodecDecoder, each allocating from a MemoryBudget.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createDCtx_advanced: the allocator hooks
#include <bzlib.h>
#include <fmt/format.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <bit>
#include <climits>

#include "agent/checks/decoders.h"

namespace ambervane::checks {
namespace {

// The library calls, each with its own allocator signature, routed to the budget.
void* BudgetAlloc(void* budget, size_t n) {
  return static_cast<MemoryBudget*>(budget)->Allocate(n);
}
void BudgetFree(void* budget, void* p) { static_cast<MemoryBudget*>(budget)->Release(p); }
void* BudgetAllocArray(void* budget, size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return BudgetAlloc(budget, count * size);
}
voidpf ZlibAlloc(voidpf budget, uInt items, uInt size) {
  return BudgetAllocArray(budget, items, size);
}
void ZlibFree(voidpf budget, voidpf p) { BudgetFree(budget, p); }
void* Bzip2Alloc(void* budget, int count, int size) {
  if (count < 0 || size < 0) return nullptr;
  return BudgetAllocArray(budget, static_cast<size_t>(count), static_cast<size_t>(size));
}

std::string MiB(size_t bytes) { return fmt::format("{} MiB", (bytes + (1 << 20) - 1) >> 20); }

// The libraries count in unsigned int: a larger buffer is used in part.
unsigned int UintSize(size_t n) { return static_cast<unsigned int>(std::min<size_t>(n, UINT_MAX)); }

class GzipDecoder : public CodecDecoder {
 public:
  explicit GzipDecoder(Stream& src, MemoryBudget& budget) : CodecDecoder(src, "gzip") {
    zs_.zalloc = ZlibAlloc;
    zs_.zfree = ZlibFree;
    zs_.opaque = &budget;
    started_ = inflateInit2(&zs_, 15 + 32) == Z_OK;  // 32: read the gzip header
  }
  ~GzipDecoder() override {
    if (started_) inflateEnd(&zs_);
  }

 protected:
  size_t InputLeft() const override { return zs_.avail_in; }
  void SetInput(std::span<const char> piece) override {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    zs_.avail_in = UintSize(piece.size());
  }
  bool AtBoundary() const override { return !in_member_; }

  Step Decode(std::span<char> out, bool) override {
    if (!started_) return {.error = Fault("cannot start the decompressor")};
    if (!in_member_) {  // more data after a member: the next member
      if (zs_.avail_in == 0) return {};
      inflateReset(&zs_);
      in_member_ = true;
    }
    zs_.next_out = reinterpret_cast<Bytef*>(out.data());
    zs_.avail_out = UintSize(out.size());
    const uInt room = zs_.avail_out;
    int ret = inflate(&zs_, Z_NO_FLUSH);
    Step step{.produced = room - zs_.avail_out};
    if (ret == Z_STREAM_END) {
      in_member_ = false;
    } else if (ret != Z_OK && !(ret == Z_BUF_ERROR && zs_.avail_in == 0)) {
      // Z_BUF_ERROR only means "feed me" when the input ran out.
      step.error = Fault(zs_.msg != nullptr ? zs_.msg : zError(ret));
    }
    return step;
  }

 private:
  z_stream zs_{};
  bool started_ = false;
  bool in_member_ = true;
};

class ZstdDecoder : public CodecDecoder {
 public:
  ZstdDecoder(Stream& src, MemoryBudget& budget) : CodecDecoder(src, "zstd") {
    dctx_ = ZSTD_createDCtx_advanced(ZSTD_customMem{BudgetAlloc, BudgetFree, &budget});
    constexpr int kWindowLog = std::bit_width(kDecodeWindowLimit) - 1;
    if (dctx_ != nullptr) ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, kWindowLog);
  }
  ~ZstdDecoder() override { ZSTD_freeDCtx(dctx_); }

 protected:
  size_t InputLeft() const override { return in_.size - in_.pos; }
  void SetInput(std::span<const char> piece) override { in_ = {piece.data(), piece.size(), 0}; }
  bool AtBoundary() const override { return !frame_open_; }

  Step Decode(std::span<char> out, bool) override {
    if (dctx_ == nullptr) return {.error = Fault("cannot start the decompressor")};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    size_t ret = ZSTD_decompressStream(dctx_, &o, &in_);
    Step step{.produced = o.pos};
    if (ZSTD_isError(ret)) {
      step.error = Explain(ret);
    } else {
      frame_open_ = ret != 0;  // 0: a frame ended and all of it was handed out
    }
    return step;
  }

 private:
  std::string Explain(size_t ret) const {
    switch (ZSTD_getErrorCode(ret)) {
      case ZSTD_error_frameParameter_windowTooLarge:
        return Fault("a frame needs a window of more than " + MiB(kDecodeWindowLimit) +
                     " to decode, more memory than the agent gives a dump");
      case ZSTD_error_memory_allocation:
        return Fault("decoding needs more than " + MiB(kDecoderMemoryLimit) + " of memory");
      default:
        return Fault(ZSTD_getErrorName(ret));
    }
  }

  ZSTD_DCtx* dctx_ = nullptr;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  bool frame_open_ = true;  // the magic number promised a frame
};

class XzDecoder : public CodecDecoder {
 public:
  XzDecoder(Stream& src, MemoryBudget& budget) : CodecDecoder(src, "xz") {
    allocator_ = {BudgetAllocArray, BudgetFree, &budget};
    strm_.allocator = &allocator_;
    started_ = lzma_stream_decoder(&strm_, kDecodeWindowLimit, LZMA_CONCATENATED) == LZMA_OK;
  }
  ~XzDecoder() override { lzma_end(&strm_); }

 protected:
  size_t InputLeft() const override { return strm_.avail_in; }
  void SetInput(std::span<const char> piece) override {
    strm_.next_in = reinterpret_cast<const uint8_t*>(piece.data());
    strm_.avail_in = piece.size();
  }
  bool AtBoundary() const override { return ended_; }

  Step Decode(std::span<char> out, bool finish) override {
    if (!started_) return {.error = Fault("cannot start the decompressor")};
    strm_.next_out = reinterpret_cast<uint8_t*>(out.data());
    strm_.avail_out = out.size();
    lzma_ret ret;
    // At the end liblzma may need a call that only checks the index and footer; it answers
    // LZMA_BUF_ERROR once a call makes no progress, so this loop ends.
    do {
      ret = lzma_code(&strm_, finish ? LZMA_FINISH : LZMA_RUN);
    } while (ret == LZMA_OK && finish && strm_.avail_out == out.size());
    Step step{.produced = out.size() - strm_.avail_out};
    if (ret == LZMA_STREAM_END) {
      ended_ = true;
    } else if (ret != LZMA_OK && !(ret == LZMA_BUF_ERROR && !finish)) {
      step.error = Explain(ret);
    }
    return step;
  }

 private:
  std::string Explain(lzma_ret ret) const {
    switch (ret) {
      case LZMA_BUF_ERROR:
        return Fault("unexpected end of data");
      case LZMA_MEMLIMIT_ERROR:
        return Fault(
            fmt::format("the stream needs {} of memory to decode, more than the {} the "
                        "agent gives a dump",
                        MiB(lzma_memusage(&strm_)), MiB(kDecodeWindowLimit)));
      case LZMA_MEM_ERROR:
        return Fault("cannot allocate memory");
      case LZMA_FORMAT_ERROR:
        return Fault("not in the xz format");
      case LZMA_OPTIONS_ERROR:
        return Fault("unsupported compression options");
      case LZMA_DATA_ERROR:
        return Fault("compressed data is corrupt");
      default:
        return Fault(fmt::format("decoder error {}", static_cast<int>(ret)));
    }
  }

  lzma_allocator allocator_{};
  lzma_stream strm_ = LZMA_STREAM_INIT;
  bool started_ = false;
  bool ended_ = false;
};

class Bzip2Decoder : public CodecDecoder {
 public:
  Bzip2Decoder(Stream& src, MemoryBudget& budget) : CodecDecoder(src, "bzip2") {
    bs_.bzalloc = Bzip2Alloc;
    bs_.bzfree = BudgetFree;
    bs_.opaque = &budget;
    started_ = BZ2_bzDecompressInit(&bs_, 0, 0) == BZ_OK;
  }
  ~Bzip2Decoder() override {
    if (started_) BZ2_bzDecompressEnd(&bs_);
  }

 protected:
  size_t InputLeft() const override { return bs_.avail_in; }
  void SetInput(std::span<const char> piece) override {
    bs_.next_in = const_cast<char*>(piece.data());
    bs_.avail_in = UintSize(piece.size());
  }
  bool AtBoundary() const override { return !in_stream_; }

  Step Decode(std::span<char> out, bool) override {
    if (!in_stream_) {  // more data after a stream: the next stream
      if (bs_.avail_in == 0) return {};
      Restart();
    }
    if (!started_) return {.error = Fault("cannot start the decompressor")};
    bs_.next_out = out.data();
    bs_.avail_out = UintSize(out.size());
    const unsigned int room = bs_.avail_out;
    int ret = BZ2_bzDecompress(&bs_);
    Step step{.produced = room - bs_.avail_out};
    if (ret == BZ_STREAM_END) {
      in_stream_ = false;
    } else if (ret != BZ_OK) {
      step.error = Explain(ret);
    }
    return step;
  }

 private:
  void Restart() {
    char* next = bs_.next_in;
    unsigned int avail = bs_.avail_in;
    BZ2_bzDecompressEnd(&bs_);
    started_ = BZ2_bzDecompressInit(&bs_, 0, 0) == BZ_OK;
    bs_.next_in = next;
    bs_.avail_in = avail;
    in_stream_ = true;
  }

  std::string Explain(int ret) const {
    switch (ret) {
      case BZ_DATA_ERROR:
        return Fault("data integrity error");
      case BZ_DATA_ERROR_MAGIC:
        return Fault("not a bzip2 stream");
      case BZ_MEM_ERROR:
        return Fault("cannot allocate memory");
      default:
        return Fault(fmt::format("decoder error {}", ret));
    }
  }

  bz_stream bs_{};
  bool started_ = false;
  bool in_stream_ = true;
};

}  // namespace

std::unique_ptr<Decoder> NewGzipDecoder(Stream& src, MemoryBudget& budget) {
  return std::make_unique<GzipDecoder>(src, budget);
}
std::unique_ptr<Decoder> NewZstdDecoder(Stream& src, MemoryBudget& budget) {
  return std::make_unique<ZstdDecoder>(src, budget);
}
std::unique_ptr<Decoder> NewXzDecoder(Stream& src, MemoryBudget& budget) {
  return std::make_unique<XzDecoder>(src, budget);
}
std::unique_ptr<Decoder> NewBzip2Decoder(Stream& src, MemoryBudget& budget) {
  return std::make_unique<Bzip2Decoder>(src, budget);
}

}  // namespace ambervane::checks
