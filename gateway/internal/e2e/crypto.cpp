// OpenSSL 3 EVP calls behind the handshake's primitives.
#include "gateway/internal/e2e/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <string>

namespace e2e::crypto {

namespace {

// unique_ptr runs these deleters on every way out, so the chains of calls below can stop at the
// first failed step without freeing anything by hand.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// The size goes in as the room in pub and comes back as the count written, so a key whose raw form
// is not 32 bytes gives false.
bool RawPublic(EVP_PKEY* key, PublicKey& pub) {
  std::size_t size = pub.size();
  return EVP_PKEY_get_raw_public_key(key, pub.data(), &size) == 1 && size == pub.size();
}

}  // namespace

// Defined out of line so that the header needs only OpenSSL's forward declarations.
void PkeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

bool RandomBytes(std::span<std::uint8_t> out) {
  // RAND_bytes can give 0 or a negative value on failure, so only 1 counts as success.
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::unique_ptr<X25519Key> X25519Key::Generate() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  PublicKey pub{};
  // The public half is read out once and kept beside the key, so Public() can hand out a reference
  // and cannot fail.
  if (!key || !RawPublic(key.get(), pub)) return nullptr;
  return std::unique_ptr<X25519Key>(new X25519Key(std::move(key), pub));
}

// Combines this private key with the peer's public key; the peer does the mirror image and reaches
// the same 32 bytes. The caller may use shared only on true.
bool X25519Key::Agree(const PublicKey& peer, SymmetricKey& shared) const {
  PkeyPtr peerKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!peerKey) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  std::size_t size = shared.size();
  // The chain stops at the first failure, so no call sees a context that the one before it could
  // not set up.
  const bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                  EVP_PKEY_derive_set_peer(ctx.get(), peerKey.get()) == 1 &&
                  EVP_PKEY_derive(ctx.get(), shared.data(), &size) == 1 && size == shared.size();
  // OpenSSL refuses an all-zero result itself; the check here does not rely on that.
  static const SymmetricKey zero{};
  // The comparison takes the same time wherever the bytes differ, so its duration tells nothing
  // about the secret.
  if (ok && CRYPTO_memcmp(shared.data(), zero.data(), zero.size()) != 0) return true;
  // A refused or partly written secret is wiped here, so callers need no cleanup after false.
  OPENSSL_cleanse(shared.data(), shared.size());
  return false;
}

// Recomputes the public half from the seed; Server uses it to check a stored key pair before
// signing with it.
bool Ed25519PublicFromSeed(std::span<const std::uint8_t, kKeySize> seed, PublicKey& pub) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  return key && RawPublic(key.get(), pub);
}

bool Ed25519Sign(std::span<const std::uint8_t, kKeySize> seed, std::span<const std::uint8_t> message,
                 std::span<std::uint8_t, kSignatureSize> signature) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::size_t size = signature.size();
  // Ed25519 does its own hashing, so the digest argument stays null and the message goes in whole
  // with a single call.
  return key && ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) == 1 &&
         size == signature.size();
}

bool Ed25519Verify(const PublicKey& pub, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t, kSignatureSize> signature) {
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // A wrong signature gives 0 and other failures may give a negative value; comparing with 1 turns
  // both into a refusal.
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

bool Sha256(std::span<const std::uint8_t> data, std::span<std::uint8_t, 32> digest) {
  unsigned int size = 0;
  return EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) == 1 &&
         size == digest.size();
}

// The length of out sets how many bytes are derived. With the same salt and secret, a different
// info gives an independent key, which is how one agreement yields both "v2h" and "h2v".
bool HkdfSha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> secret,
                std::string_view info, std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;
  // OSSL_PARAM takes non-const pointers; OpenSSL only reads these.
  std::string digest = "SHA256";
  // The entries hold pointers, not copies, so digest and the caller's buffers must live until the
  // derive call returns. A size of 0 for the digest name makes OpenSSL measure the string, and the
  // end entry stops its scan of the list.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  // No mode is set, so HKDF runs its default of extract followed by expand.
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

}  // namespace e2e::crypto
