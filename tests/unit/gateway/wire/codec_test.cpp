// Hex and base64: the RFC 4648 vectors, round trips over every byte, and strict refusals.
#include <gtest/gtest.h>

#include "gateway/internal/wire/codec.h"

namespace wire {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Codec, Base64KnownVectorsAndRoundTrip) {
  const std::vector<std::pair<std::string, std::string>> rfc = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : rfc) {
    EXPECT_EQ(EncodeBase64(B(plain)), coded);
    EXPECT_EQ(DecodeBase64(coded), B(plain)) << coded;
  }
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  for (std::size_t len : {0u, 1u, 2u, 3u, 254u, 255u, 256u}) {
    Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(len));
    EXPECT_EQ(DecodeBase64(EncodeBase64(part)), part) << len;
  }
  EXPECT_EQ(EncodeBase64(Bytes{0xFB, 0xFF}), "+/8=");
}

TEST(Codec, Base64RefusesAnythingButTheCanonicalText) {
  const std::vector<std::string> bad = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // padding long
      "Z===",
      "====",
      "Zh==",      // unused bits set: canonical is Zg==
      "Zm9=",      // unused bits set: canonical is Zm8=
      "Zg==Zg==",  // padding before the end
      "Zm=v",
      "Zm9v\n",
      " Zm9v",
      "Zm9\nv",
      "Zm9v-_8=",  // URL alphabet
      "Zm9v*A==",
      std::string("Zm9\0", 4),
  };
  for (const std::string& s : bad) EXPECT_FALSE(DecodeBase64(s).has_value()) << s;
}

TEST(Codec, HexAcceptsEitherCaseAndNothingElse) {
  EXPECT_EQ(EncodeHex(Bytes{0x00, 0x1A, 0xFF, 0x7B}), "001aff7b");
  EXPECT_EQ(DecodeHex("001aff7b"), (Bytes{0x00, 0x1A, 0xFF, 0x7B}));
  EXPECT_EQ(DecodeHex("001AFF7B"), (Bytes{0x00, 0x1A, 0xFF, 0x7B}));
  EXPECT_EQ(DecodeHex(""), Bytes{});
  for (const std::string s : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "00:11", "+1", "-1", "\xC3\xA9"}) {
    EXPECT_FALSE(DecodeHex(s).has_value()) << s;
  }
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(DecodeHex(EncodeHex(all)), all);
}

}  // namespace
}  // namespace wire
