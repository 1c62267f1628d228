// Byte sources that a dump inspection reads to their end: streams, descriptors, callbacks.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <span>
#include <string>
#include <utility>

#include "common/error.h"

namespace ambervane::checks {

// A source read front to back. Read fills up to buf.size() bytes and returns how many it
// placed; 0 means the data ended cleanly; an error means the data ended with that error (for
// a dump piped out of restic, restic's failure). common::Process has the same Read.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual common::Result<size_t> Read(std::span<char> buf) = 0;
};

// Reads a std::istream; a stream that goes bad before its end gives `error_text`.
class IstreamReader : public ByteReader {
 public:
  explicit IstreamReader(std::istream& in, std::string error_text = "read error")
      : in_(in), error_text_(std::move(error_text)) {}
  common::Result<size_t> Read(std::span<char> buf) override;

 private:
  std::istream& in_;
  const std::string error_text_;
};

// Reads a file descriptor (a file or the reading end of a pipe); the descriptor stays open.
class FdReader : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  common::Result<size_t> Read(std::span<char> buf) override;

 private:
  const int fd_;
};

// Adapts a callable with ByteReader's contract, so an owner of any source can lend it.
class FuncReader : public ByteReader {
 public:
  using ReadFn = std::function<common::Result<size_t>(std::span<char>)>;
  explicit FuncReader(ReadFn fn) : fn_(std::move(fn)) {}
  common::Result<size_t> Read(std::span<char> buf) override { return fn_(buf); }

 private:
  ReadFn fn_;
};

}  // namespace ambervane::checks
