// Validity, choice and carrying over of identity folders.
#include "gateway/internal/maquina/maquina.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>

#include "gateway/internal/maquina/files.h"
#include "gateway/internal/wire/codec.h"
#include "gateway/internal/wire/normalize.h"
#include "win/core/Random.h"

namespace maquina {

namespace {

// Fills a folder with a device key and an identity seed, either carried over from an earlier
// folder or made from random bytes, and notes where they came from. Migrar drives the work: it
// leaves a folder with a valid device key alone, and otherwise asks Elegir for the best origin,
// which ranks the candidates by priority and by UltimoUso. The device key file doubles as the mark
// of a finished fill, so it is written after the identity. No state is kept in memory between
// calls; the files on disk decide what happens next.
constexpr std::size_t kMinDeviceKey = 32;
constexpr std::size_t kSeedSize = 32;

std::string Join(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).string();
}

// Makes the text by which Elegir tells folders apart: "/Home/x/../Data/" becomes "/home/data".
// Only A to Z are folded, and links are not resolved because the path is handled purely as text.
std::string FoldedClean(const std::string& dir) {
  std::filesystem::path clean = std::filesystem::path(dir).lexically_normal();
  if (clean.has_relative_path() && clean.filename().empty()) clean = clean.parent_path();  // "a/b/" is "a/b"
  std::string text = clean.string();
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// 32 random bytes as 64 lower-case hex digits; "" when the generator fails.
std::string RandomHex32() {
  std::uint8_t bytes[kSeedSize];
  if (!win::CryptGenRandom(bytes, sizeof bytes)) return {};
  std::string hex = wire::EncodeHex(bytes);
  std::fill(std::begin(bytes), std::end(bytes), std::uint8_t{0});
  return hex;
}

// A file that cannot be read counts as invalid, so callers see no difference between a missing key
// and a malformed one.
bool ValidFile(const std::string& path, bool (*valid)(std::string_view)) {
  auto content = ReadSmallFile(path);
  return content.ok() && valid(*content);
}

}  // namespace

bool DeviceKeyValida(std::string_view content) { return wire::TrimSpace(content).size() >= kMinDeviceKey; }

bool identidadValida(std::string_view content) {
  auto seed = wire::DecodeHex(wire::TrimSpace(content));
  return seed && seed->size() == kSeedSize;
}

Time UltimoUso(const std::string& dir) {
  Time newest{};
  for (const char* name : {kDeviceKeyName, "strovin.log", "strovin.log.1"}) {
    struct stat st {};
    // A missing file is skipped, so a folder with only a key still gets that key's time.
    if (::stat(Join(dir, name).c_str(), &st) != 0) continue;
    const Time t = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(
                       std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    newest = std::max(newest, t);
  }
  return newest;
}

std::string Elegir(const std::vector<Origen>& origins) {
  struct Cand {
    std::string dir;
    int priority;
    Time lastUse;
  };
  std::vector<Cand> cands;
  std::set<std::string> seen;
  for (const Origen& o : origins) {
    // The path is marked as seen before its key is checked, so a folder listed with priority 1 and
    // again with 0 stays at 1.
    if (!seen.insert(FoldedClean(o.Dir)).second) continue;
    if (!ValidFile(Join(o.Dir, kDeviceKeyName), DeviceKeyValida)) continue;
    cands.push_back({o.Dir, o.Prioridad, UltimoUso(o.Dir)});
  }
  if (cands.empty()) return {};
  std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
    // Use time only breaks ties: a folder of priority 0 beats one of priority 1 used a minute ago.
    // On equal times the stable sort keeps the callers' order.
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.lastUse > b.lastUse;
  });
  return cands.front().dir;
}

namespace {

// A kill during the origin record's first write leaves only its temporary file, and the filling
// that writes it does not run again: the record is finished from that file. A cut record keeps what
// it says of the source and takes the temporary file's time.
void FinishOriginRecord(const std::string& dir) {
  const std::string path = Join(dir, kOriginName), tmp = path + ".tmp";
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || ::lstat(tmp.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto text = ReadSmallFile(tmp);
  if (!text.ok()) return;
  std::string record = *text;
  // The closing line end is written last, so its absence shows a cut record. "copiado de /a el
  // 2026-1" is reduced to "copiado de /a" and dated again.
  if (record.size() < 2 || record.compare(record.size() - 2, 2, "\r\n") != 0) {
    const std::size_t at = record.rfind(" el ");
    std::string from = at == std::string::npos ? record : record.substr(0, at);
    while (!from.empty() && (from.back() == '\r' || from.back() == '\n')) from.pop_back();
    if (from.empty()) from = "origen desconocido";
    const Time written = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    record = from + " el " + FormatLocalTime(written) + "\r\n";
  }
  (void)escribir(path, record);
}

}  // namespace

Migration Migrar(const std::string& dir, const std::vector<Origen>& origins, Time now) {
  Migration result;
  if (ValidFile(Join(dir, kDeviceKeyName), DeviceKeyValida)) {
    FinishOriginRecord(dir);
    return result;
  }
  if (wire::Error err = MakeDirs(dir, 0700)) {
    result.error = err;
    return result;
  }
  const std::string source = Elegir(origins);
  std::string deviceKey, identity;
  if (!source.empty()) {
    // A failed read ends the call rather than falling back to a new key, which would give the
    // machine another ID although a valid one was found.
    auto key = ReadSmallFile(Join(source, kDeviceKeyName));
    if (!key.ok()) {
      result.error = key.error();
      return result;
    }
    deviceKey = std::move(*key);
    auto seed = ReadSmallFile(Join(source, kIdentityName));
    // A missing or invalid seed does not spoil the origin: its device key is kept and a new
    // identity is made below.
    if (seed.ok() && identidadValida(*seed)) identity = std::move(*seed);
  } else {
    deviceKey = RandomHex32();
    if (deviceKey.empty()) {
      result.error = wire::Error::New("no se pudo generar la llave del dispositivo");
      return result;
    }
  }
  if (identity.empty()) {
    // Any 32 random bytes are an Ed25519 seed.
    identity = RandomHex32();
    if (identity.empty()) {
      result.error = wire::Error::New("no se pudo generar la identidad");
      return result;
    }
  }
  // Identity first: if the device key's write then fails, the check at the top still finds no
  // valid key and the next call fills the folder again.
  if (wire::Error err = escribir(Join(dir, kIdentityName), identity)) {
    result.error = err;
    return result;
  }
  if (wire::Error err = escribir(Join(dir, kDeviceKeyName), deviceKey)) {
    result.error = err;
    return result;
  }
  const std::string from = source.empty() ? "ID nuevo generado" : "copiado de " + source;
  (void)escribir(Join(dir, kOriginName), from + " el " + FormatLocalTime(now) + "\r\n");
  result.source = source;
  result.wrote = true;
  return result;
}

std::string FormatLocalTime(Time t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&seconds, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026-12.
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

}  // namespace maquina
