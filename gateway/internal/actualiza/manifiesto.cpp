// Manifest checks: version, hash and size first, then the Ed25519 signature.
#include "gateway/internal/actualiza/manifiesto.h"

#include <openssl/evp.h>

#include <memory>

#include "gateway/internal/actualiza/version.h"
#include "gateway/internal/wire/codec.h"
#include "gateway/internal/wire/json_text.h"

namespace actualiza {
namespace {

// Decides whether an update manifest may be used. Verificar runs Validar first, then decodes the
// signature and checks it over the text that Mensaje rebuilds from the fields. Since Validar
// limits version to digits and dots and sha to hex, no field can contain the line feed that
// separates them, and a signed text has one reading only.
constexpr std::size_t kShaHexSize = 64;
constexpr std::size_t kSignatureSize = 64;
const wire::Error kBadSignature = wire::Error::New("la firma del paquete no es válida");

bool LowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool Ed25519Verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sig, const std::string& msg) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes internally, so no digest is named, and the message must go through the one-shot
  // EVP_DigestVerify.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL reports a wrong signature as 0 and other failures possibly as negative values, so only
  // 1 counts as valid.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                          msg.size()) == 1;
}

}  // namespace

std::string Manifiesto::Mensaje() const {
  // The signature covers these exact bytes: there is no line feed after the size, and any change
  // here invalidates existing signatures.
  return "QVUPD1\n" + version + "\n" + sha + "\n" + std::to_string(size);
}

wire::Error Manifiesto::Validar() const {
  if (!VersionValida(version)) {
    std::string text = "versión no válida: ";
    wire::AppendJsonString(text, version);  // quoted and escaped: the text came from the server
    return wire::Error::New(text);
  }
  bool shaOk = sha.size() == kShaHexSize;
  for (std::size_t i = 0; shaOk && i < sha.size(); ++i) shaOk = LowerHex(sha[i]);
  if (!shaOk) return wire::Error::New("sha256 no válido");
  // An exact 64 MiB (67108864) is still accepted, the same bound that IniciarInstalador passes to
  // Sha256Fd.
  if (size < 1 || size > kMaxInstaller) return wire::Error::New("tamaño no válido");
  return {};
}

wire::Error Manifiesto::Verificar(std::span<const std::uint8_t> key) const {
  if (wire::Error e = Validar()) return e;
  const auto signature = wire::DecodeBase64(sig);
  // Bad base64, a wrong length and a failed verification all give the same error.
  if (!signature || signature->size() != kSignatureSize || key.size() != kUpdateKeySize) return kBadSignature;
  if (!Ed25519Verify(key, *signature, Mensaje())) return kBadSignature;
  return {};
}

}  // namespace actualiza
