/*
 * Wraps OpenSSL for digests, HMAC, Base64 and random bytes, taking and returning byte strings.
 * Failures inside the library go through Check and end the program, so callers get no error to
 * handle; only Base64Decode, whose input may be malformed, returns a Result. Sha256Hasher serves
 * data that arrives in pieces, the other functions data held whole.
 */
#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace ambervane::common {
namespace {

// The OpenSSL calls below fail only on allocation failure or a broken library;
// there is no sensible way to continue with a wrong digest, so such a failure
// ends the program.
void Check(int ok, const char* what) {
  // OpenSSL reports success as 1, so zero and negative results both count as failure.
  if (ok != 1) {
    std::fprintf(stderr, "fatal: openssl %s failed\n", what);
    std::abort();
  }
}

constexpr std::string_view kHexDigits = "0123456789abcdef";

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out{};
  Check(EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr),
        "EVP_Digest");
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes must be unsigned: a negative char would index outside the digits. 0xA7 gives "a7".
  for (unsigned char b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xf]);
  }
  return out;
}

void Sha256Hasher::CtxDeleter::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) Check(0, "EVP_MD_CTX_new");
  Check(EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr), "EVP_DigestInit_ex");
}

Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(std::string_view data) {
  Check(EVP_DigestUpdate(ctx_.get(), data.data(), data.size()), "EVP_DigestUpdate");
  size_ += data.size();
}

// Finishing uses up the context, so it is set up again at once and the hasher can take new data. A
// second call without an Update in between therefore gives the digest of empty input, not the same
// digest again.
Sha256Digest Sha256Hasher::Digest() {
  Sha256Digest out{};
  Check(EVP_DigestFinal_ex(ctx_.get(), out.data(), nullptr), "EVP_DigestFinal_ex");
  Check(EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr), "EVP_DigestInit_ex");
  size_ = 0;
  return out;
}

std::string Sha256Hasher::HexDigest() { return HexEncode(Digest()); }

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  Sha256Digest out{};
  unsigned int len = 0;
  // An empty key is legal for HMAC, but OpenSSL wants a non-null pointer for
  // it.
  static const unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
           &len) == nullptr) {
    Check(0, "HMAC");
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  // Each group of up to three bytes becomes four characters, so 4 bytes need 8. EVP_EncodeBlock
  // also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (out.empty()) return out;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // EVP_DecodeBlock skips white space and counts padding as zero bytes, so the
  // text is checked here first and the padding taken off the result afterwards.
  if (text.size() % 4 != 0) return Fail("base64: length is not a multiple of 4");
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // Covers all but the padding at the end, so an equals sign further in, as in "ab=c", is rejected
  // as an illegal character.
  for (size_t i = 0; i + pad < text.size(); ++i) {
    if (!IsBase64Char(text[i]))
      return Fail("base64: illegal character at offset " + std::to_string(i));
  }
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return Fail("base64: invalid input");
  // "TQ==" decodes to 3 bytes with a pad of 2, which leaves the single byte "M".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Either all n bytes are random or the program ends, so a caller never gets the zeros the string
// was filled with. For n = 0 the result is empty.
std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0) {
    Check(RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)),
          "RAND_bytes");
  }
  return out;
}

std::string RandomHex(size_t nbytes) { return HexEncode(RandomBytes(nbytes)); }

// Different lengths return at once, so the timing can show the length; for equal lengths it
// doesn't depend on where the contents differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ambervane::common
