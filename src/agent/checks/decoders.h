// Decompressors for the streams backup scripts write dumps through (gzip, zstd, xz, bzip2),
// chosen by the data's magic number. Each reads a whole file: several gzip members, zstd frames,
// xz or bzip2 streams one after the other, as the command-line tools do.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/checks/reader.h"
#include "agent/checks/stream.h"
#include "common/error.h"

namespace ambervane::checks {

// The largest history a stream may ask the agent to keep while decoding it: a zstd frame's
// window, an xz dictionary. 128 MiB is what `zstd -d` accepts without --memory; a stream that
// asks for more is refused as damaged instead of allocated.
inline constexpr size_t kDecodeWindowLimit = size_t{128} << 20;
// All the memory one decompressor may hold: the window and the library's own buffers.
inline constexpr size_t kDecoderMemoryLimit = kDecodeWindowLimit + (size_t{32} << 20);

// Memory handed to a decompression library through its allocator hooks, refused past a limit,
// so that no header can make the agent allocate what it declares.
class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // nullptr when `n` more bytes would pass the limit (the library then reports its own
  // allocation failure).
  void* Allocate(size_t n);
  void Release(void* p);

  size_t limit() const { return limit_; }
  // The most held at once.
  size_t peak() const { return peak_; }

 private:
  const size_t limit_;
  size_t live_ = 0;
  size_t peak_ = 0;
};

// Reads the decompressed data: 0 at its clean end; an error means the data ended with it, the
// source's own error or the decompressor's as "<name>: <what>" (a stream cut short is
// "<name>: unexpected end of data").
class Decoder : public ByteReader {
 public:
  // "gzip", "zstd", "xz" or "bzip2"; empty for data that is not compressed.
  virtual std::string_view name() const = 0;
};

// The decoder for what `raw` starts with; plain data passes through unchanged. The decoder
// reads `raw` and allocates from `budget`, both of which must outlive it.
std::unique_ptr<Decoder> OpenDecoder(Stream& raw, MemoryBudget& budget);

// A decoder whose library consumes input pieces and fills output buffers: the loop that feeds
// it, notices a clean or a cut end, and keeps the first error, shared by every compression.
class CodecDecoder : public Decoder {
 public:
  common::Result<size_t> Read(std::span<char> out) final;
  std::string_view name() const final { return name_; }

 protected:
  CodecDecoder(Stream& src, std::string_view name) : src_(src), name_(name) {}

  struct Step {
    size_t produced = 0;
    std::optional<std::string> error;  // "<name>: <what>"; produced bytes still count
  };
  // Bytes of the last piece the library has not consumed yet.
  virtual size_t InputLeft() const = 0;
  virtual void SetInput(std::span<const char> piece) = 0;
  // One call of the library into `out`; `finish` once the source has no more data.
  virtual Step Decode(std::span<char> out, bool finish) = 0;
  // Whether the data read so far ends where a member, frame or stream ends.
  virtual bool AtBoundary() const = 0;

  std::string Fault(std::string_view what) const { return name_ + ": " + std::string(what); }

 private:
  Stream& src_;
  const std::string name_;
  bool input_ended_ = false;
  bool starved_ = true;  // the last call had room left: the library wants input
  int stalls_ = 0;
  std::optional<common::Error> err_;
};

// The compressions' decoders, for OpenDecoder and the tests.
std::unique_ptr<Decoder> NewGzipDecoder(Stream& src, MemoryBudget& budget);
std::unique_ptr<Decoder> NewZstdDecoder(Stream& src, MemoryBudget& budget);
std::unique_ptr<Decoder> NewXzDecoder(Stream& src, MemoryBudget& budget);
std::unique_ptr<Decoder> NewBzip2Decoder(Stream& src, MemoryBudget& budget);

}  // namespace ambervane::checks
