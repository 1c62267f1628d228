// Hashes, HMAC, base64 and random bytes against published test vectors.
#include "common/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ambervane::common {
namespace {

struct HashCase {
  std::string input;
  std::string hex;
};

// The million-byte input is exactly 15625 blocks of 64 bytes, so the padding needs a block of its
// own, and the empty input is nothing but padding.
TEST(CryptoTest, Sha256KnownVectors) {
  const HashCase cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input of " + std::to_string(c.input.size()) + " bytes");
    EXPECT_EQ(Sha256Hex(c.input), c.hex);
    // The hex helper and the raw digest passed through HexEncode must agree, so a mistake in one
    // route can't hide behind the other.
    EXPECT_EQ(HexEncode(Sha256(c.input)), c.hex);
  }
}

TEST(CryptoTest, StreamingHashMatchesOneShotWhateverThePieces) {
  std::string data;
  // The i / 251 term keeps the bytes from repeating every 256 positions, as i * 7 alone would, so
  // blocks swapped or hashed twice would change the digest.
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 7 + i / 251));
  // SHA-256 works on 64-byte blocks: 63 and 65 leave a partial block between updates, 64 never
  // does, and 100000 passes everything in one call.
  for (size_t piece : {1u, 63u, 64u, 65u, 4096u, 100000u}) {
    SCOPED_TRACE("piece size " + std::to_string(piece));
    Sha256Hasher h;
    for (size_t off = 0; off < data.size(); off += piece) {
      // substr clamps the last piece: with 4096 it starts at 98304 and holds 1696 bytes.
      h.Update(std::string_view(data).substr(off, piece));
    }
    // Size has to be read before HexDigest, which resets the count to zero.
    EXPECT_EQ(h.Size(), data.size());
    EXPECT_EQ(h.HexDigest(), Sha256Hex(data));
  }
}

TEST(CryptoTest, HasherStartsOverAfterDigestAndSurvivesMove) {
  Sha256Hasher h;
  h.Update("ab");
  // The pending "ab" must travel with the move, since the digest below is that of "abc".
  Sha256Hasher moved = std::move(h);
  moved.Update("c");
  EXPECT_EQ(moved.HexDigest(), Sha256Hex("abc"));
  EXPECT_EQ(moved.Size(), 0u);
  EXPECT_EQ(moved.HexDigest(), Sha256Hex(""));
}

TEST(CryptoTest, HmacSha256Rfc4231) {
  struct Case {
    std::string key, data, hex;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"", "data", "e528c4d99e6177f5841f712a143b90843299a4aa181a06501422d9ca862bd2a5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("key " + c.key + " data " + c.data);
    EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)), c.hex);
  }
}

TEST(CryptoTest, Base64Rfc4648RoundTrip) {
  // The lengths cover each remainder modulo three, giving two, one or no padding characters. The
  // last input needs an explicit length because it contains a NUL byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
  };
  for (const auto& [raw, encoded] : cases) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(Base64Encode(raw), encoded);
    auto decoded = Base64Decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, raw);
  }
}

TEST(CryptoTest, Base64DecodeRejectsMalformedText) {
  // Padding must be present, complete and at the end. Whitespace is not skipped, and the URL-safe
  // characters - and _ are refused.
  for (std::string_view bad : {"Zg=", "Zg", "Z===", "Zm=v", "Zm9v\n", "Zm 9", "Zm9-", "Zm9_"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(Base64Decode(bad).has_value());
  }
}

TEST(CryptoTest, RandomHexHasTheLengthAndDoesNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string h = RandomHex(16);
    // Each byte becomes two hex digits, so 16 bytes give 32.
    ASSERT_EQ(h.size(), 32u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(33).size(), 33u);
}

TEST(CryptoTest, ConstantTimeEqual) {
  // Lengths count as well as bytes: "a\0b" has three bytes and must differ from "a", though a C
  // string comparison would stop at the NUL and call them equal.
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},
      {"secret", "secret!", false},
      {"", "x", false},
      {std::string("a\0b", 3), "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal);
  }
}

}  // namespace
}  // namespace ambervane::common
