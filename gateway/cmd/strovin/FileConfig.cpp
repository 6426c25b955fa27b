// Reading strovin.json and the files beside it.
#include "gateway/cmd/strovin/FileConfig.h"

#include <fstream>
#include <sstream>

#include "gateway/internal/wire/codec.h"
#include "gateway/internal/wire/json_read.h"

namespace strovin {
namespace {

// Turns strovin.json into a FileConfig and works out the two values that need more than a plain
// read, the account token and the update key. LoadFileConfig fetches the bytes with ReadWhole and
// passes them to ParseFileConfig, which starts from the struct's defaults and lets the keys it
// finds replace them. AccountToken needs a finished FileConfig, because it falls back on the
// cuenta field. Nothing is kept between calls; the one static object is a constant table of
// readers.
bool ReadWhole(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return false;
  out = s.str();
  return true;
}

}  // namespace

std::string TrimSpace(std::string_view text) {
  const char* ws = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(ws);
  // For "  ab\n" first is 2 and last is 3, so the length is 3 - 2 + 1 = 2.
  return std::string(text.substr(first, last - first + 1));
}

wire::Result<FileConfig> ParseFileConfig(std::string_view text) {
  wire::Json doc;
  try {
    doc = wire::Json::parse(text.begin(), text.end());
  } catch (const wire::Json::exception& e) {
    return wire::Error::New(e.what());
  }
  FileConfig cfg;
  if (doc.is_null()) return cfg;  // "null" decodes to nothing, as an empty object
  using wire::Json;
  static const wire::FieldReaders<FileConfig> fields = {
      {"server", [](const Json& j, FileConfig& c) { return wire::ReadText(j, "server", c.server); }},
      {"fingerprint", [](const Json& j, FileConfig& c) { return wire::ReadText(j, "fingerprint", c.fingerprint); }},
      {"require_e2e", [](const Json& j, FileConfig& c) { return wire::ReadBool(j, "require_e2e", c.requireE2E); }},
      {"p2p_listen", [](const Json& j, FileConfig& c) { return wire::ReadText(j, "p2p_listen", c.p2pListen); }},
      {"disable_p2p", [](const Json& j, FileConfig& c) { return wire::ReadBool(j, "disable_p2p", c.disableP2P); }},
      {"upnp",
       [](const Json& j, FileConfig& c) {
         // A null does not count as written, so a caller can tell a true set in the file from the
         // default true.
         if (!j.is_null()) c.upnpWritten = true;
         return wire::ReadBool(j, "upnp", c.upnp);
       }},
      {"update_key", [](const Json& j, FileConfig& c) { return wire::ReadText(j, "update_key", c.updateKey); }},
      {"tecnico", [](const Json& j, FileConfig& c) { return wire::ReadText(j, "tecnico", c.tecnico); }},
      {"cuenta", [](const Json& j, FileConfig& c) { return wire::ReadText(j, "cuenta", c.cuenta); }},
  };
  if (wire::Error e = wire::ReadObject(doc, "fileConfig", fields, cfg)) return e;
  return cfg;
}

wire::Result<FileConfig> LoadFileConfig(const std::filesystem::path& file) {
  std::string text;
  // A file that cannot be opened ends here with the defaults; an empty one that opens goes on to
  // the parser and comes back as an error, since empty text is not JSON.
  if (!ReadWhole(file, text)) return FileConfig{};
  return ParseFileConfig(text);
}

std::string AccountToken(const std::filesystem::path& exeDir, const FileConfig& cfg) {
  std::string text;
  if (ReadWhole(exeDir / "cuenta.txt", text)) {
    std::string token = TrimSpace(text);
    // A blank file or a token of 201 bytes is passed over without an error, and cuenta is used.
    if (!token.empty() && token.size() <= kMaxAccountToken) return token;
  }
  return TrimSpace(cfg.cuenta);
}

wire::Result<std::vector<std::uint8_t>> DecodeUpdateKey(std::string_view text) {
  const auto key = wire::DecodeBase64(TrimSpace(text));
  // 32 bytes make 44 base64 characters, the last one '='. Bad base64 and a wrong length share one
  // error.
  if (!key || key->size() != 32) return wire::Error::New("update_key no válida");
  return *key;
}

}  // namespace strovin
