/*
 * Serves exact-length and piecewise reads from a window, begin_ to end_, over a ByteReader, and
 * lets Bounded put a byte limit on such reads. The reader is called in ReadMore, which appends to
 * the window, and in ReadSome, which bypasses it once it is empty. decoded_ grows on delivery and
 * offset_ on handing out, so their difference is the size of the window.
 */
#include "agent/checks/stream.h"

#include <algorithm>
#include <cstring>

#include "agent/checks/dump.h"

namespace ambervane::checks {

Stream::Stream(ByteReader& in) : in_(in), buf_(std::make_unique<char[]>(kDumpReadBuffer)) {}

std::span<const char> Stream::Peek(size_t n) {
  // Unread bytes are not moved to the front, so after 100 consumed bytes at most kDumpReadBuffer -
  // 100 can be shown.
  n = std::min(n, kDumpReadBuffer - begin_);
  while (end_ - begin_ < n && ReadMore()) {
  }
  return {buf_.get() + begin_, std::min(n, end_ - begin_)};
}

bool Stream::ReadMore() {
  // A full buffer returns before the read: a read into no room would give 0 and be taken for the
  // end.
  if (ended_ || err_ || end_ == kDumpReadBuffer) return false;
  common::Result<size_t> got = in_.Read({buf_.get() + end_, kDumpReadBuffer - end_});
  if (!got) {
    err_ = got.error();
    return false;
  }
  if (*got == 0) {
    ended_ = true;
    return false;
  }
  end_ += *got;
  decoded_ += static_cast<int64_t>(*got);
  return true;
}

bool Stream::Fill() {
  if (begin_ < end_) return true;
  begin_ = end_ = 0;
  return ReadMore();
}

std::span<const char> Stream::Next() {
  if (!Fill()) return {};
  std::span<const char> piece(buf_.get() + begin_, end_ - begin_);
  offset_ += static_cast<int64_t>(piece.size());
  begin_ = end_;
  return piece;
}

bool Stream::Take(uint64_t n, const PieceFn& f) {
  while (n > 0) {
    if (!Fill()) return false;
    size_t piece = static_cast<size_t>(std::min<uint64_t>(n, end_ - begin_));
    std::span<const char> bytes(buf_.get() + begin_, piece);
    // Counted before the callback runs, so a piece that f rejects is consumed all the same.
    begin_ += piece;
    offset_ += static_cast<int64_t>(piece);
    n -= piece;
    if (!f(bytes)) return false;
  }
  return true;
}

bool Stream::Skip(uint64_t n) {
  // A longer run goes through Take, which refills the buffer as it goes.
  if (n > end_ - begin_) return Pull::Skip(n);
  begin_ += n;
  offset_ += static_cast<int64_t>(n);
  return true;
}

bool Stream::Read(std::span<char> out) {
  // The archives' integers and short strings: straight from the buffer when they lie in it.
  if (out.size() <= end_ - begin_) {
    std::memcpy(out.data(), buf_.get() + begin_, out.size());
    begin_ += out.size();
    offset_ += static_cast<int64_t>(out.size());
    return true;
  }
  // If the data ends early, `out` is left partly filled and those bytes are consumed.
  char* at = out.data();
  return Take(out.size(), [&](std::span<const char> piece) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
    return true;
  });
}

common::Result<size_t> Stream::ReadSome(std::span<char> out) {
  if (out.empty()) return 0;
  if (begin_ < end_) {
    size_t n = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buf_.get() + begin_, n);
    begin_ += n;
    offset_ += static_cast<int64_t>(n);
    return n;
  }
  if (err_) return common::Fail(*err_);
  if (ended_) return 0;
  common::Result<size_t> got = in_.Read(out);
  if (!got) {
    err_ = got.error();
    return common::Fail(*err_);
  }
  const size_t n = std::min(*got, out.size());
  if (n == 0) ended_ = true;
  offset_ += static_cast<int64_t>(n);
  decoded_ += static_cast<int64_t>(n);
  return n;
}

// Bytes fetched to answer this stay in the buffer, and offset_ does not move.
bool Stream::AtEnd() { return !Fill(); }

bool Bounded::Read(std::span<char> out) {
  // Refused before anything is read: with 10 bytes left, a read of 12 takes nothing and leaves
  // left_ at 10.
  if (out.size() > left_) {
    exceeded_ = true;
    return false;
  }
  left_ -= out.size();
  return inner_.Read(out);
}

bool Bounded::Take(uint64_t n, const PieceFn& f) {
  if (n > left_) {
    exceeded_ = true;
    return false;
  }
  left_ -= n;
  return inner_.Take(n, f);
}

}  // namespace ambervane::checks
