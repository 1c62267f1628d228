/*
 * Maps the end and failure signals of a C++ stream and of POSIX read() onto one result.
 */
#include "agent/checks/reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ambervane::checks {

common::Result<size_t> IstreamReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  in_.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  auto n = static_cast<size_t>(in_.gcount());
  // A short last read sets eofbit and failbit yet still delivers bytes, so the count is checked
  // before the state.
  if (n > 0) return n;
  if (in_.eof()) return 0;
  return common::Fail(error_text_);
}

common::Result<size_t> FdReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    // A signal arrived before any data did; the read is repeated.
    if (errno == EINTR) continue;
    return common::Fail(std::string("read: ") + std::strerror(errno));
  }
}

}  // namespace ambervane::checks
