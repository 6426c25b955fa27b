// Pinned TLS client settings: the certificate check replaces chain verification entirely.
#include "gateway/internal/wire/tls_config.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "gateway/internal/wire/codec.h"
#include "gateway/internal/wire/normalize.h"

namespace wire {

struct TlsConfig::State {
  SSL_CTX* ctx = nullptr;
  std::string pin;
  ~State() { SSL_CTX_free(ctx); }
};

namespace {

constexpr const char kNoCertificate[] = "el servidor no envió certificado";
constexpr const char kMismatch[] = "la huella del certificado del servidor no coincide";

// Called by the handshake with the certificates the server sent; 0 aborts it with an alert.
int CheckPin(X509_STORE_CTX* store, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* check = ssl ? static_cast<PinCheck*>(SSL_get_app_data(ssl)) : nullptr;
  if (!check) return 0;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf) {
    check->error = kNoCertificate;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  unsigned char* der = nullptr;
  const int len = i2d_X509(leaf, &der);
  if (len <= 0) {
    check->error = kMismatch;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  const std::string got = Fingerprint({der, static_cast<std::size_t>(len)});
  OPENSSL_free(der);
  // Constant time, so the comparison reveals nothing about how much of the pin matched.
  if (got.size() == check->pin.size() && CRYPTO_memcmp(got.data(), check->pin.data(), got.size()) == 0) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  check->error = kMismatch;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

std::string Fingerprint(std::span<const std::uint8_t> der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  return EncodeHex({digest, len});
}

ssl_ctx_st* TlsConfig::Context() const { return state_->ctx; }

const std::string& TlsConfig::Pin() const { return state_->pin; }

Result<TlsConfig> PinnedClientConfig(std::string_view fingerprint) {
  std::string pin = NormalizeFingerprint(fingerprint);
  if (pin.size() != kFingerprintHexLen) {
    return Error::New("huella del servidor inválida: se esperan 64 caracteres hex (SHA-256)");
  }
  auto state = std::make_shared<TlsConfig::State>();
  state->pin = std::move(pin);
  state->ctx = SSL_CTX_new(TLS_client_method());
  if (!state->ctx || SSL_CTX_set_min_proto_version(state->ctx, TLS1_2_VERSION) != 1) {
    return Error::New("tls: no se pudo preparar el cliente");
  }
  // Peer verification on, but done by CheckPin alone: no CA store, no host name.
  SSL_CTX_set_verify(state->ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(state->ctx, CheckPin, nullptr);
  SSL_CTX_set_options(state->ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(state->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One socket read takes as many records as have arrived, not a header and then its record.
  SSL_CTX_set_read_ahead(state->ctx, 1);
  SSL_CTX_set_default_read_buffer_len(state->ctx, kTlsReadBuffer);
  return TlsConfig(std::move(state));
}

}  // namespace wire
