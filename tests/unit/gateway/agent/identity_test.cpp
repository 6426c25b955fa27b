// The host identity file: made once, owner-only, read back as the same key, replaced when invalid.
#include "gateway/internal/agent/identity.h"

#include <algorithm>
#include <array>
#include <regex>

#include "gateway/internal/e2e/crypto.h"
#include "gateway/internal/wire/codec.h"
#include "tests/unit/gateway/maquina/maquina_test_support.h"

namespace agent {
namespace {

using namespace maquinatest;

// RFC 8032, section 7.1, test 1.
constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public key belonging to the seed above. The identity file holds only the seed, so a loader
// has to derive this half; the upper-case test compares it with what was derived.
constexpr const char* kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// The key's halves belong together: what the seed signs, the public half verifies.
bool Consistent(const e2e::HostPrivateKey& key) {
  // A host key is the seed followed by the public half, each kKeySize bytes, so the two copies
  // split it at that offset.
  std::array<std::uint8_t, e2e::kKeySize> seed{};
  e2e::PublicKey pub{};
  std::copy_n(key.begin(), e2e::kKeySize, seed.begin());
  std::copy_n(key.begin() + e2e::kKeySize, e2e::kKeySize, pub.begin());
  const std::uint8_t message[] = {'h', 'o', 'l', 'a'};
  std::array<std::uint8_t, e2e::kSignatureSize> signature{};
  return e2e::crypto::Ed25519Sign(seed, message, signature) && e2e::crypto::Ed25519Verify(pub, message, signature);
}

// Encodes the first half only, 64 digits, which is what the file must contain.
std::string SeedHexOf(const e2e::HostPrivateKey& key) {
  return wire::EncodeHex(std::span<const std::uint8_t>(key.data(), e2e::kKeySize));
}

class Identity : public ::testing::Test {
 protected:
  TempRoot root;
};

TEST_F(Identity, CreatedOnceOwnerOnlyAndReloadedIdentical) {
  // Neither "data" nor "ids" exists yet, so one call has to make both folders, and the mode checks
  // below cover each of them.
  const fs::path path = root.path() / "data" / "ids" / "identity.key";
  auto first = loadOrCreateIdentity(path.string());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(Consistent(*first));
  const std::string text = ReadText(path);
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{64}")));  // no line end
  EXPECT_EQ(text, SeedHexOf(*first));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(path.parent_path()), 0700u);
  EXPECT_EQ(ModeOf(path.parent_path().parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  // Equal text alone would not reveal a rewrite with the same bytes; an unchanged write time does.
  const auto writtenAt = fs::last_write_time(path);
  auto second = loadOrCreateIdentity(path.string());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(ReadText(path), text);
  EXPECT_EQ(fs::last_write_time(path), writtenAt);
}

TEST_F(Identity, UpperCaseSeedWithLineEndIsTheSameIdentityAndNotRewritten) {
  const fs::path path = root.path() / "identity.key";
  std::string upper = kSeedHex;
  // The parameter is unsigned char because std::toupper is undefined for negative values other
  // than EOF.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  WriteText(path, "  " + upper + "\r\n");
  auto key = loadOrCreateIdentity(path.string());
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(wire::EncodeHex(*key), std::string(kSeedHex) + kPublicHex);
  // Loading accepts the blanks and capitals but must leave the user's file exactly as it was.
  EXPECT_EQ(ReadText(path), "  " + upper + "\r\n");
}

TEST_F(Identity, AnInvalidFileIsReplacedByANewIdentity) {
  const fs::path path = root.path() / "identity.key";
  // 63 digits are one short of a seed. The new key must not begin with them either, which rules
  // out padding the old text.
  const std::string shortSeed = std::string(kSeedHex).substr(0, 63);
  WriteText(path, shortSeed);
  auto key = loadOrCreateIdentity(path.string());
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(Consistent(*key));
  EXPECT_NE(wire::EncodeHex(*key).substr(0, 63), shortSeed);
  EXPECT_EQ(ReadText(path), SeedHexOf(*key));
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST_F(Identity, WithoutAPathEachStartHasANewIdentity) {
  auto a = loadOrCreateIdentity("");
  auto b = loadOrCreateIdentity("");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(Consistent(*a));
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST_F(Identity, AFolderThatCannotBeMadeIsAnError) {
  // A regular file stands where a folder is needed, so making the folder fails even for root,
  // which permission bits would not ensure.
  WriteText(root.path() / "file", "x");
  auto key = loadOrCreateIdentity((root.path() / "file" / "identity.key").string());
  ASSERT_FALSE(key.ok());
  EXPECT_NE(key.error().Message().find("mkdir"), std::string::npos) << key.error().Message();
}

}  // namespace
}  // namespace agent
