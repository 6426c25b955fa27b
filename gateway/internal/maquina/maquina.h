// The folder-independent rules of the machine identity: which key files are valid, which existing
// identity folder is the best to keep, and filling a folder from it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/internal/wire/errors.h"

namespace maquina {

using Time = std::chrono::system_clock::time_point;

inline constexpr const char* kDeviceKeyName = "device.key";
inline constexpr const char* kIdentityName = "identity.key";
inline constexpr const char* kOriginName = "origen.txt";

// At least 32 characters once surrounding white space is removed.
bool DeviceKeyValida(std::string_view content);
// Hex of exactly 32 bytes once surrounding white space is removed (either case).
bool identidadValida(std::string_view content);

// A folder that may hold an earlier identity; lower priority wins.
struct Origen {
  std::string Dir;
  int Prioridad = 1;
};

// The newest modification time of the folder's "device.key", strovin.log and strovin.log.1; the zero
// time when none exists.
Time UltimoUso(const std::string& dir);

// The best folder with a valid "device.key": by priority, then most recently used; "" when none.
// Folders are compared by their cleaned, lower-cased path, and only their first mention counts.
std::string Elegir(const std::vector<Origen>& origins);

struct Migration {
  std::string source;  // the folder the keys came from; "" when they were made new
  bool wrote = false;
  wire::Error error;
};

// Fills dir (unless its "device.key" is already valid) with the keys of the best origin, making
// whatever is missing, and records where they came from in "origen.txt".
Migration Migrar(const std::string& dir, const std::vector<Origen>& origins, Time now);

// "2026-12-15 10:23:49": the local date and time of t.
std::string FormatLocalTime(Time t);

}  // namespace maquina
