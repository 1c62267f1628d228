// Hashes, HMAC, base64 and secure random bytes over OpenSSL, with owned
// handles.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

// OpenSSL's context type, declared here so callers need not include OpenSSL
// headers.
struct evp_md_ctx_st;

namespace ambervane::common {

using Sha256Digest = std::array<uint8_t, 32>;

// SHA-256 of the bytes.
Sha256Digest Sha256(std::string_view data);
// SHA-256 of the bytes as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

// Lower-case hex of arbitrary bytes.
std::string HexEncode(std::string_view bytes);
inline std::string HexEncode(const Sha256Digest& digest) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// SHA-256 over data that arrives in pieces (a restored file or dump streamed
// from restic), so the whole never has to be held in memory. Not thread-safe;
// move-only.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::string_view data);
  // Bytes fed so far.
  uint64_t Size() const { return size_; }
  // Ends the hash. The hasher starts over afterwards, empty.
  Sha256Digest Digest();
  std::string HexDigest();

 private:
  struct CtxDeleter {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, CtxDeleter> ctx_;
  uint64_t size_ = 0;
};

// HMAC-SHA-256 of data under key.
Sha256Digest HmacSha256(std::string_view key, std::string_view data);

// Standard alphabet with '=' padding.
std::string Base64Encode(std::string_view bytes);
// Decodes padded standard base64; fails on any other character or a bad length.
Result<std::string> Base64Decode(std::string_view text);

// n bytes from the system's cryptographic random source. The source failing is
// not something a caller can recover from, so it aborts the program instead of
// handing out weak bytes.
std::string RandomBytes(size_t n);
// nbytes random bytes as 2 × nbytes lower-case hex digits (tokens, session
// ids).
std::string RandomHex(size_t nbytes);

// Equality of secrets (token hashes, passwords) in time that does not depend on
// where they differ. Different lengths compare unequal.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace ambervane::common
