// Device key file: reuse a usable key; write a fresh one only when the file is absent or invalid.
#include "gateway/internal/agent/device_key.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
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
  // The key is the machine's ID at the server: a file that is there but cannot be read is an error, never
  // a reason to make another key.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    auto existing = maquina::ReadSmallFile(path);
    if (!existing) return existing.error().Wrap("llave del dispositivo");
    std::string key = Trim(*existing);
    if (key.size() >= kMinDeviceKey) return key;
  } else if (errno != ENOENT) {
    return wire::Error::Sys("llave del dispositivo: stat " + path, errno);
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
