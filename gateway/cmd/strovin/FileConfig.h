// strovin.json beside the program (strict types, unknown keys ignored), the account token of
// "cuenta.txt" and the update key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/internal/wire/errors.h"

namespace strovin {

struct FileConfig {
  std::string server;
  std::string fingerprint;
  bool requireE2E = true;
  std::string p2pListen = ":5940";
  bool disableP2P = false;
  bool upnp = true;
  bool upnpWritten = false;  // "upnp" present in the file, whatever its value
  std::string updateKey;
  std::string tecnico;
  std::string cuenta;
};

constexpr std::size_t kMaxAccountToken = 200;

wire::Result<FileConfig> ParseFileConfig(std::string_view text);
// A missing or unreadable file gives the defaults; an invalid one its error.
wire::Result<FileConfig> LoadFileConfig(const std::filesystem::path& file);

// "cuenta.txt" trimmed when it holds 1 to 200 characters, else the trimmed "cuenta".
std::string AccountToken(const std::filesystem::path& exeDir, const FileConfig& cfg);

// The trimmed key as padded base64 of exactly 32 bytes; else "update_key no válida".
wire::Result<std::vector<std::uint8_t>> DecodeUpdateKey(std::string_view text);

std::string TrimSpace(std::string_view text);

}  // namespace strovin
