// A dump's bytes read front to back through a 64 KiB buffer that counts them, can look at the
// first ones without consuming them, and hands out exact lengths: once over the raw data out of
// the backup (for the decoder), once over the decoder's output (for the format readers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "agent/checks/reader.h"
#include "common/error.h"

namespace ambervane::checks {

// Called with the pieces of a run of bytes, in order, each valid during the call; false stops
// the run (the callee found something wrong and keeps the reason).
using PieceFn = std::function<bool(std::span<const char>)>;

// Exact-length reads, as the archive readers need them. A false return means the bytes were not
// all there: the data ended or failed (Stream says which) or a bound was reached.
class Pull {
 public:
  virtual ~Pull() = default;
  virtual bool Read(std::span<char> out) = 0;
  // Passes the next n bytes to `f` without copying them.
  virtual bool Take(uint64_t n, const PieceFn& f) = 0;
  virtual bool Skip(uint64_t n) {
    return Take(n, [](std::span<const char>) { return true; });
  }
};

class Stream : public Pull {
 public:
  explicit Stream(ByteReader& in);

  // The first n bytes, not consumed (fewer when the data is shorter or fails first).
  std::span<const char> Peek(size_t n);
  // The next piece, valid until the following call; empty at the end or on failure.
  std::span<const char> Next();
  bool Read(std::span<char> out) override;
  bool Take(uint64_t n, const PieceFn& f) override;
  // Chunks of an uncompressed archive are often a row each: most lie in the buffer.
  bool Skip(uint64_t n) override;
  // Up to out.size() bytes, with ByteReader's contract: what is buffered first, then straight
  // from the reader into `out` without a copy through the buffer.
  common::Result<size_t> ReadSome(std::span<char> out);
  // True when no byte follows; reading on to find that out may meet the reader's error.
  bool AtEnd();

  // Bytes handed out so far: the offset of the next byte in the decompressed data.
  int64_t offset() const { return offset_; }
  // Bytes the reader delivered, handed out or not.
  int64_t decoded() const { return decoded_; }
  bool failed() const { return err_.has_value(); }
  const common::Error& error() const { return *err_; }

 private:
  // Refills the empty buffer; false at the end or on failure.
  bool Fill();
  // Appends what one read of the reader gives; false at the end, on failure or when full.
  bool ReadMore();

  ByteReader& in_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
  std::optional<common::Error> err_;
  int64_t offset_ = 0;
  int64_t decoded_ = 0;
};

// The next `limit` bytes of another Pull, as a tar member's data: reading past them fails with
// exceeded() set, so a reader can tell a member too short for its content from a cut stream.
class Bounded : public Pull {
 public:
  Bounded(Pull& inner, uint64_t limit) : inner_(inner), left_(limit) {}
  bool Read(std::span<char> out) override;
  bool Take(uint64_t n, const PieceFn& f) override;
  uint64_t left() const { return left_; }
  bool exceeded() const { return exceeded_; }

 private:
  Pull& inner_;
  uint64_t left_;
  bool exceeded_ = false;
};

}  // namespace ambervane::checks
