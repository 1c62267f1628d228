/*
 * Holds what a ByteReader delivered ahead of demand in the window from begin_ to end_. Peek
 * appends to that window, while Next and Read drain it before they look at err_ or ended_, so
 * bytes that came before a failure still reach the caller. Once either of the two is set, the
 * reader is not called again.
 */
#include "agent/checks/source.h"

#include <algorithm>
#include <cstring>

#include "agent/checks/dump.h"

namespace ambervane::checks {

Source::Source(ByteReader& in) : in_(in), buf_(std::make_unique<char[]>(kDumpReadBuffer)) {}

// One read may bring fewer bytes than n, as from a pipe, hence the loop.
std::span<const unsigned char> Source::Peek(size_t n) {
  while (end_ - begin_ < n && !ended_ && !err_) Fill(end_);
  return {reinterpret_cast<const unsigned char*>(buf_.get() + begin_), std::min(n, end_ - begin_)};
}

common::Result<std::span<const char>> Source::Next() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (!err_ && !ended_) Fill(0);
  }
  if (begin_ < end_) {
    std::span<const char> piece(buf_.get() + begin_, end_ - begin_);
    // Marks the piece as consumed; its bytes stay in place until a later call refills the buffer.
    begin_ = end_;
    return piece;
  }
  if (err_) return common::Fail(*err_);
  return std::span<const char>();
}

common::Result<size_t> Source::Read(std::span<char> out) {
  if (out.empty()) return 0;
  if (begin_ < end_) {
    size_t n = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buf_.get() + begin_, n);
    begin_ += n;
    return n;
  }
  if (err_) return common::Fail(*err_);
  if (ended_) return 0;
  common::Result<size_t> n = in_.Read(out);
  if (!n) {
    err_ = n.error();
    return common::Fail(*err_);
  }
  if (*n == 0) ended_ = true;
  return std::min(*n, out.size());
}

void Source::Fill(size_t at) {
  std::span<char> room(buf_.get() + at, kDumpReadBuffer - at);
  common::Result<size_t> n = in_.Read(room);
  if (!n) {
    err_ = n.error();
  } else if (*n == 0) {
    ended_ = true;
  } else {
    end_ = at + std::min(*n, room.size());
  }
}

}  // namespace ambervane::checks
