// Shared by the update tests: an Ed25519 key made with the openssl tool at test time, manifests
// signed with it, and an installer stand-in that records how it was started.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/internal/actualiza/manifiesto.h"
#include "gateway/internal/wire/codec.h"

namespace updatetest {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string Sha256Hex(const std::string& data) {
  std::uint8_t digest[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return wire::EncodeHex(std::span<const std::uint8_t>(digest, len));
}

// A private key in dir (openssl genpkey) and its raw 32-byte public half.
class SigningKey {
 public:
  SigningKey(const fs::path& dir, const std::string& name) : dir_(dir), pem_(dir / (name + ".pem")) {
    const fs::path der = dir / (name + ".pub.der");
    ok_ = Run("openssl genpkey -algorithm ed25519 -out '" + pem_.string() + "'") &&
          Run("openssl pkey -in '" + pem_.string() + "' -pubout -outform DER -out '" + der.string() + "'");
    const std::string spki = ReadFile(der);
    if (ok_ && spki.size() == 44) pub_.assign(spki.end() - 32, spki.end());  // SubjectPublicKeyInfo: 12-byte header
    ok_ = ok_ && pub_.size() == 32;
  }
  bool Ok() const { return ok_; }
  const std::vector<std::uint8_t>& Public() const { return pub_; }
  std::string PublicBase64() const { return wire::EncodeBase64(pub_); }

  // Standard base64 of the signature of text (openssl pkeyutl -sign -rawin).
  std::string Sign(const std::string& text) const {
    const fs::path in = dir_ / "message", out = dir_ / "signature";
    WriteFile(in, text);
    if (!Run("openssl pkeyutl -sign -rawin -inkey '" + pem_.string() + "' -in '" + in.string() + "' -out '" +
             out.string() + "'")) {
      return {};
    }
    const std::string sig = ReadFile(out);
    return wire::EncodeBase64(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size()));
  }
  // A manifest for these fields, signed over its own signed text.
  actualiza::Manifiesto Signed(const std::string& version, const std::string& sha, std::int64_t size) const {
    actualiza::Manifiesto m{version, sha, size, {}};
    m.sig = Sign(m.Mensaje());
    return m;
  }

 private:
  static bool Run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }

  fs::path dir_, pem_;
  std::vector<std::uint8_t> pub_;
  bool ok_ = false;
};

// A shell script that writes its working folder and then each argument, one a line, to record.
inline std::string StandInInstaller(const fs::path& record) {
  return "#!/bin/sh\nprintf '%s\\n' \"$PWD\" \"$@\" > '" + record.string() + "'\n";
}

}  // namespace updatetest
