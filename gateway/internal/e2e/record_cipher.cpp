// AES-256-GCM through one EVP context per direction: the key is set once, each record sets only its nonce.
#include "gateway/internal/e2e/record_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

namespace e2e {

namespace {

// Writes the sequence big-endian into the last 8 bytes and leaves the first 4 zero: 258 (0x0102)
// puts 2 in byte 11 and 1 in byte 10.
std::array<std::uint8_t, kGcmNonceSize> Nonce(std::uint64_t sequence) {
  std::array<std::uint8_t, kGcmNonceSize> nonce{};
  for (int i = 0; i < 8; ++i) nonce[kGcmNonceSize - 1 - i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  return nonce;
}

}  // namespace

std::unique_ptr<RecordCipher> RecordCipher::Make(const SymmetricKey& key, Mode mode) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return nullptr;
  // The object owns the context from here on, so the failure return below frees it too.
  std::unique_ptr<RecordCipher> cipher(new RecordCipher(ctx));
  // The nonce stays null because Seal and Open supply one for each record.
  const int ok = mode == Mode::Seal ? EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), key.data(), nullptr, nullptr)
                                    : EVP_DecryptInit_ex2(ctx, EVP_aes_256_gcm(), key.data(), nullptr, nullptr);
  // The default nonce size of GCM is the 12 bytes used here.
  if (ok != 1 || EVP_CIPHER_CTX_get_iv_length(ctx) != static_cast<int>(kGcmNonceSize)) return nullptr;
  return cipher;
}

RecordCipher::~RecordCipher() { EVP_CIPHER_CTX_free(ctx_); }

// A sequence number must not be used twice with the same key: a repeated GCM nonce breaks both
// secrecy and authentication.
bool RecordCipher::Seal(std::uint64_t sequence, std::span<const std::uint8_t> plain,
                        std::span<std::uint8_t> sealed) {
  if (sealed.size() != plain.size() + kTagSize || plain.size() > kMaxPlaintext) return false;
  const auto nonce = Nonce(sequence);
  int n = 0;
  // Null for cipher and key keeps what Make set; only the nonce changes and the state starts
  // afresh.
  if (EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nonce.data(), nullptr) != 1) return false;
  // An empty record skips the update and comes out as the 16-byte tag alone.
  if (!plain.empty() &&
      (EVP_EncryptUpdate(ctx_, sealed.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
       static_cast<std::size_t>(n) != plain.size()))
    return false;
  int tail = 0;
  // GCM pads nothing, so the final step must add no bytes; it completes the tag fetched next.
  if (EVP_EncryptFinal_ex(ctx_, sealed.data() + plain.size(), &tail) != 1 || tail != 0) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                             sealed.data() + plain.size()) == 1;
}

bool RecordCipher::Open(std::uint64_t sequence, std::span<const std::uint8_t> sealed,
                        std::span<std::uint8_t> plain) {
  if (sealed.size() < kTagSize || plain.size() != sealed.size() - kTagSize || plain.size() > kMaxPlaintext)
    return false;
  const auto nonce = Nonce(sequence);
  int n = 0;
  bool ok = EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce.data(), nullptr) == 1;
  // This decrypts before the tag is checked, so plain holds unverified bytes until the final step
  // succeeds.
  if (ok && !plain.empty())
    ok = EVP_DecryptUpdate(ctx_, plain.data(), &n, sealed.data(), static_cast<int>(plain.size())) == 1 &&
         static_cast<std::size_t>(n) == plain.size();
  // OpenSSL copies the tag; the cast only fits its signature.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                 const_cast<std::uint8_t*>(sealed.data() + plain.size())) == 1;
  int tail = 0;
  // The final step compares the tag and fails if the ciphertext, tag, key or sequence number does
  // not match.
  ok = ok && EVP_DecryptFinal_ex(ctx_, plain.data() + plain.size(), &tail) == 1 && tail == 0;
  // Wipes the unverified plaintext so that a caller cannot use it by mistake.
  if (!ok) OPENSSL_cleanse(plain.data(), plain.size());
  return ok;
}

}  // namespace e2e
