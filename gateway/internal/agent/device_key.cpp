// Device key file: reuse a usable key, else write a fresh one.
#include "gateway/internal/agent/device_key.h"

#include <array>
#include <cstdint>
#include <filesystem>

#include "gateway/internal/maquina/files.h"
#include "gateway/internal/wire/codec.h"
#include "win/core/Random.h"

namespace agent {
namespace {

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

}  // namespace

wire::Result<std::string> loadOrCreateKey(const std::string& path) {
  if (path.empty()) return wire::Error::New("no se indicó el archivo de llave");
  if (auto existing = maquina::ReadSmallFile(path)) {
    std::string key = Trim(*existing);
    if (key.size() >= kMinDeviceKey) return key;
  }
  std::array<std::uint8_t, 32> raw{};
  if (!win::CryptGenRandom(raw.data(), raw.size())) return wire::Error::New("no se pudo generar una llave aleatoria");
  const std::string key = wire::EncodeHex(raw);
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (!folder.empty()) {
    if (wire::Error e = maquina::MakeDirs(folder, 0700, 0700)) return e;
  }
  if (wire::Error e = maquina::escribir(path, key)) return e;
  return key;
}

}  // namespace agent
