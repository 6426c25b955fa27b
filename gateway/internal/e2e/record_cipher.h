// One direction's AES-256-GCM cipher: the nonce is 4 zero bytes and the 64-bit big-endian sequence
// number of the record; there is no additional authenticated data.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <openssl/types.h>

#include "gateway/internal/e2e/protocol.h"

namespace e2e {

class RecordCipher {
 public:
  enum class Mode { Seal, Open };

  // Null when the library cannot set the cipher up.
  static std::unique_ptr<RecordCipher> Make(const SymmetricKey& key, Mode mode);
  ~RecordCipher();
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  // sealed.size() must be plain.size() + kTagSize: the ciphertext followed by the tag.
  bool Seal(std::uint64_t sequence, std::span<const std::uint8_t> plain, std::span<std::uint8_t> sealed);
  // plain.size() must be sealed.size() - kTagSize. On false, plain holds nothing usable.
  bool Open(std::uint64_t sequence, std::span<const std::uint8_t> sealed, std::span<std::uint8_t> plain);

 private:
  explicit RecordCipher(EVP_CIPHER_CTX* ctx) : ctx_(ctx) {}

  EVP_CIPHER_CTX* ctx_;
};

}  // namespace e2e
