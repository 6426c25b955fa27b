// The double's server certificate: a self-signed EC P-256 certificate made in memory at start,
// and the SHA-256 pin of its DER bytes that the gateway's fingerprint setting takes.
#pragma once

#include <memory>
#include <string>

struct ssl_ctx_st;

namespace central {

struct SslCtxFree {
  void operator()(ssl_ctx_st* ctx) const;
};
using SslCtxPtr = std::unique_ptr<ssl_ctx_st, SslCtxFree>;

struct TlsIdentity {
  SslCtxPtr context;  // TLS 1.2 or later, server side, holding the certificate and key
  std::string pin;    // lower-case hex SHA-256 of the certificate's DER form, 64 characters
};

// Empty context on failure, with the reason on stderr.
TlsIdentity MakeTlsIdentity();

}  // namespace central
