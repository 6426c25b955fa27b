// VNC password code built on the DES cipher. Nothing here logs: every value it handles is a secret.
#include "rfb/vncauth.h"

#include <cstring>
#include <mutex>

#include "win/core/Random.h"

namespace rfb {

namespace {

std::mutex keyMutex;
DesKey storedPasswordKey = DefaultStoredPasswordKey;

// Copies up to size characters of text, stopping at its end, and zero-fills the rest.
void CopyPadded(const char* text, std::uint8_t* dest, std::size_t size) {
  std::size_t i = 0;
  for (; i < size && text[i] != '\0'; ++i) dest[i] = static_cast<std::uint8_t>(text[i]);
  std::memset(dest + i, 0, size - i);
}

// The stored forms: the padded text with only its first block encrypted.
void EncryptFirstBlock(const char* text, std::uint8_t* dest, std::size_t size) {
  CopyPadded(text, dest, size);
  const DesKey key = StoredPasswordKey();
  DesSetKey(key.data(), DesMode::Encrypt);
  DesBlock(dest, dest);
}

std::unique_ptr<char[]> DecryptFirstBlock(const std::uint8_t* stored, std::size_t size) {
  auto result = std::make_unique<char[]>(size + 1);  // value-initialised: the terminator is there
  const DesKey key = StoredPasswordKey();
  std::uint8_t plain[DesBlockSize];
  DesSetKey(key.data(), DesMode::Decrypt);
  DesBlock(stored, plain);
  std::memcpy(result.get(), plain, DesBlockSize);
  std::memcpy(result.get() + DesBlockSize, stored + DesBlockSize, size - DesBlockSize);
  return result;
}

bool FillRandom(std::uint8_t* dest, std::size_t size) {
  if (win::CryptGenRandom(dest, size)) return true;
  std::memset(dest, 0, size);
  return false;
}

}  // namespace

DesKey StoredPasswordKey() {
  std::lock_guard<std::mutex> lock(keyMutex);
  return storedPasswordKey;
}

void SetStoredPasswordKey(const DesKey& key) {
  std::lock_guard<std::mutex> lock(keyMutex);
  storedPasswordKey = key;
}

void EncryptStoredPassword(const char* text, std::uint8_t dest[StoredPasswordSize]) {
  EncryptFirstBlock(text, dest, StoredPasswordSize);
}

std::unique_ptr<char[]> DecryptStoredPassword(const std::uint8_t stored[StoredPasswordSize]) {
  return DecryptFirstBlock(stored, StoredPasswordSize);
}

void EncryptStoredPassword32(std::uint8_t dest[StoredPassword32Size], const char* text) {
  EncryptFirstBlock(text, dest, StoredPassword32Size);
}

std::unique_ptr<char[]> DecryptStoredPassword32(const std::uint8_t stored[StoredPassword32Size]) {
  return DecryptFirstBlock(stored, StoredPassword32Size);
}

void EncryptChallenge(std::uint8_t challenge[ChallengeSize], const char* password) {
  std::uint8_t key[DesKeySize];
  CopyPadded(password, key, DesKeySize);
  DesSetKey(key, DesMode::Encrypt);
  DesBlock(challenge, challenge);
  DesBlock(challenge + DesBlockSize, challenge + DesBlockSize);
}

bool MakeChallenge(std::uint8_t dest[ChallengeSize]) {
  return FillRandom(dest, ChallengeSize);
}

bool MakeRandomBytes64(std::uint8_t dest[RandomBytes64Size]) {
  return FillRandom(dest, RandomBytes64Size);
}

}  // namespace rfb
