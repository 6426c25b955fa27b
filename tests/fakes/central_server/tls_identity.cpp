// Makes the double's key, self-signed certificate and TLS server context with OpenSSL alone.
#include "tls_identity.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <vector>

namespace central {

// Builds, wholly in memory, what a TLS server needs to show who it is: a new key, a certificate
// signed with that same key, and a context loaded with both. The pin is a hash over the
// certificate's DER bytes, so a client that hashes the leaf it receives gets the same text. Key
// and certificate belong to local owners that free them on return, while the context keeps its own
// references. A checked step that fails returns through Fail, whose result has a null context.
void SslCtxFree::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};

constexpr long kValiditySeconds = 7L * 24 * 3600;

TlsIdentity Fail(const char* what) {
  std::fprintf(stderr, "central_server: %s: ", what);
  ERR_print_errors_fp(stderr);
  std::fprintf(stderr, "\n");
  return {};
}

std::string Hex(const unsigned char* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

}  // namespace

TlsIdentity MakeTlsIdentity() {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return Fail("key generation");

  std::unique_ptr<X509, CertFree> cert(X509_new());
  if (!cert) return Fail("certificate");
  // X.509 counts versions from zero, so 2 means v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour back lets a peer whose clock is slightly slow accept it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("central-double"),
                             -1, -1, 0);
  // The signature covers the issuer, so this has to come before X509_sign.
  X509_set_issuer_name(cert.get(), name);
  if (X509_set_pubkey(cert.get(), key.get()) != 1 || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return Fail("certificate signing");
  }

  // A null output only measures; the second call fills the vector and moves out, so the hash
  // starts from der.data().
  const int derLen = i2d_X509(cert.get(), nullptr);
  if (derLen <= 0) return Fail("certificate encoding");
  std::vector<unsigned char> der(static_cast<std::size_t>(derLen));
  unsigned char* out = der.data();
  i2d_X509(cert.get(), &out);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);

  TlsIdentity identity;
  identity.context.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = identity.context.get();
  if (!ctx) return Fail("TLS context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that closes without close_notify reads as an orderly end of stream.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // SSL_write may return after part of the data, and a retry may pass the same bytes from another
  // address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One socket read takes every record that has arrived, not a header and then its record.
  SSL_CTX_set_read_ahead(ctx, 1);
  // Room for 16 full records with 64 bytes of overhead each: 263168 bytes.
  SSL_CTX_set_default_read_buffer_len(ctx, 16 * (16384 + 64));
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return Fail("TLS context key");
  }
  identity.pin = Hex(digest, sizeof digest);
  return identity;
}

}  // namespace central
