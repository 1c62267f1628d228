// The raw bytes of a dump as they come out of the backup: a 64 KiB buffer over a ByteReader that
// can look at the first bytes (the magic number of a compression) without consuming them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "agent/checks/reader.h"
#include "common/error.h"

namespace ambervane::checks {

class Source {
 public:
  explicit Source(ByteReader& in);
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // The first n bytes (fewer if the data is shorter), read ahead but not consumed; an error
  // met here is kept and handed out once the buffered bytes are gone.
  std::span<const unsigned char> Peek(size_t n);

  // The next piece of data, valid until the following call; empty at the clean end.
  common::Result<std::span<const char>> Next();

  // Up to out.size() bytes into `out`: what is buffered first, then straight from the reader,
  // without a copy through the buffer. 0 at the clean end.
  common::Result<size_t> Read(std::span<char> out);

 private:
  void Fill(size_t at);

  ByteReader& in_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
  std::optional<common::Error> err_;
};

}  // namespace ambervane::checks
