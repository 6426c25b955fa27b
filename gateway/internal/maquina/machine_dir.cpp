// Preparing the machine identity folder: place, origins, owner checks and rights.
#include "gateway/internal/maquina/machine_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "gateway/internal/maquina/files.h"
#include "gateway/internal/wire/codec.h"
#include "win/core/Random.h"
#include "win/core/RootFolder.h"
#include "win/sys/RegKey.h"
#include "win/sys/Services.h"

namespace maquina {

namespace {

namespace fs = std::filesystem;

constexpr auto kRecentUse = std::chrono::hours(24 * 30);
constexpr std::size_t kMaxUserFolders = 4096;  // users' homes looked at
constexpr int kMaxDepth = 16;                   // folder levels secured below the identity folder
constexpr const char* kUntrusted = "la carpeta de identidad del equipo no pertenece a SYSTEM ni a Administradores";

std::string HomeOf(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may answer -1 for no fixed limit; 16384 bytes are used then. The entry's strings live
  // in this buffer, so the home is copied out before it goes.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

struct Securing {
  wire::Error modeError;   // stops the walk
  wire::Error ownerError;  // the first one; the walk goes on
};

void GiveToRoot(int fd, const std::string& path, Securing& s) {
  if (::fchown(fd, 0, 0) != 0 && !s.ownerError) s.ownerError = wire::Error::Sys("chown " + path, errno);
}

// Works on descriptors opened without following links, so nothing planted in the folder can redirect a
// change of mode or owner to another file.
void SecureFolder(int dirFd, const std::string& path, int depth, Securing& s) {
  if (::fchmod(dirFd, 0755) != 0) {
    s.modeError = wire::Error::Sys("chmod " + path, errno);
    return;
  }
  GiveToRoot(dirFd, path, s);
  // The folder at the last level still gets its mode and owner; what lies below it is left alone.
  if (depth >= kMaxDepth) return;
  // closedir closes the descriptor it was given, while dirFd is still needed for the lookups below
  // and belongs to the caller.
  const int listFd = ::dup(dirFd);
  if (listFd < 0) {
    s.modeError = wire::Error::Sys("open " + path, errno);
    return;
  }
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    s.modeError = wire::Error::Sys("open " + path, errno);
    ::close(listFd);
    return;
  }
  // The names are collected and the listing closed before descending, so a level holds no listing
  // open during recursion.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    if (s.modeError) return;
    const std::string child = path + "/" + name;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    // The entry may be replaced between fstatat and openat: O_DIRECTORY refuses anything but a
    // folder, and O_NONBLOCK keeps a FIFO from blocking the open.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (S_ISDIR(st.st_mode) ? O_DIRECTORY : O_NONBLOCK);
    const int fd = ::openat(dirFd, name.c_str(), flags);
    if (fd < 0) continue;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      SecureFolder(fd, child, depth + 1, s);
    } else if (S_ISREG(st.st_mode)) {
      if (::fchmod(fd, 0644) != 0) {
        s.modeError = wire::Error::Sys("chmod " + child, errno);
      } else {
        GiveToRoot(fd, child, s);
      }
    }
    ::close(fd);
  }
}

void LogUntrusted(const Logger& log, const std::string& dir) {
  log("ID del equipo: " + std::string(kUntrusted) + " (" + dir + ")");
}

// A file every account can read and only root changes: root's, 0644.
bool Shared(const std::string& path) {
  struct stat st {};
  // lstat makes a link fail the regular-file test. The 07777 mask includes the set-user-ID,
  // set-group-ID and sticky bits, so 04644 does not pass as 0644.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0644;
}

bool UsableIdentity(const std::string& path) {
  auto text = ReadSmallFile(path);
  return text.ok() && identidadValida(*text) && Shared(path);
}

// The device key is valid and root's: a missing or invalid identity is made anew, and both files get
// the folder's rights.
std::string RepairMachineDir(const Logger& log, const std::string& dir, const std::string& keyPath,
                             const std::string& identityPath) {
  auto identity = ReadSmallFile(identityPath);
  if (!identity.ok() || !identidadValida(*identity)) {
    std::uint8_t seed[32];
    if (!win::CryptGenRandom(seed, sizeof seed)) {
      log("ID del equipo: no se pudo generar la identidad");
      return {};
    }
    std::string hex = wire::EncodeHex(seed);
    std::fill(std::begin(seed), std::end(seed), std::uint8_t{0});
    wire::Error err = escribir(identityPath, hex);
    std::fill(hex.begin(), hex.end(), '\0');
    if (err) {
      log("ID del equipo: " + err.Message());
      return {};
    }
    log("ID del equipo: se generó una identidad nueva (faltaba o no era válida)");
  }
  // escribir leaves a new identity at 0600, which Shared refuses; this walk brings it to 0644. A
  // failure is just logged, because the check after it decides the result.
  if (wire::Error err = secureMachineDir(dir)) log("ID del equipo: permisos de " + dir + ": " + err.Message());
  if (Shared(keyPath) && UsableIdentity(identityPath)) return dir;
  LogUntrusted(log, dir);
  return {};
}

}  // namespace

MachinePlaces DefaultMachinePlaces() {
  std::string systemHome = HomeOf(0);
  if (systemHome.empty()) systemHome = "/root";
  return {systemHome, "/home", HomeOf(::geteuid())};
}

fs::path GatewayDataDir(const fs::path& home) { return home / ".config" / "Strovin"; }

std::string machineDataDir() {
  const fs::path root = win::GetRootFolder();
  if (root.empty()) return {};
  return (root / win::RootAreaName(win::RootArea::ProgramData) / "Orvane" / "Gate").string();
}

bool IsSystemAccount() { return ::geteuid() == 0; }

bool serviceInstalled() {
  // The machine's service manager (systemd's unit, or the layer's supervisor) knows Orvane's service.
  std::unique_ptr<win::ServiceManager> manager = win::OpenServiceManager(false);
  win::ServiceInfo info;
  return manager != nullptr && manager->Query("Orvane", info) == 0;
}

bool trustedOwner(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == 0;
}

wire::Error secureMachineDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return wire::Error::Sys("open " + dir, errno);
  Securing s;
  SecureFolder(fd, dir, 0, s);
  ::close(fd);
  // A mode error ended the walk early, so it wins over an owner error, after which the walk went
  // on.
  return s.modeError ? s.modeError : s.ownerError;
}

std::vector<Origen> machineKeySources(const MachinePlaces& places, Time now) {
  std::vector<Origen> origins;
  const std::string system = GatewayDataDir(places.systemHome).string();
  const bool recent = now - UltimoUso(system) < kRecentUse;
  // The condition groups as (installed or recent) ? 0 : 1. A system folder last used 10 days ago
  // gets 0 even without the service; at 40 days without it, 1. The other origins below get 1.
  origins.push_back({system, serviceInstalled() || recent ? 0 : 1});

  std::vector<std::string> users;
  std::error_code ec;
  // A missing or unreadable users' root sets ec and gives no users. The cap counts folders kept,
  // not homes passed over.
  for (fs::directory_iterator it(places.usersRoot, ec), end; !ec && it != end && users.size() < kMaxUserFolders;
       it.increment(ec)) {
    const fs::path folder = GatewayDataDir(it->path());
    // A home without the folder may set ec; it is cleared afterwards, or the loop condition would
    // end the scan there.
    if (fs::is_directory(folder, ec)) users.push_back(folder.string());
    ec.clear();
  }
  // Directory order is unspecified; sorting makes the list the same from run to run.
  std::sort(users.begin(), users.end());
  for (std::string& user : users) origins.push_back({std::move(user), 1});

  // This may repeat a folder already listed, as when the current user's home lies under usersRoot.
  if (!places.currentHome.empty()) origins.push_back({GatewayDataDir(places.currentHome).string(), 1});
  return origins;
}

// Gives the folder, or an empty string when no acceptable identity could be had. A valid key of
// root's is kept and its surroundings repaired; a valid key of another owner is removed and a
// missing or invalid one falls through, and both then go to Migrar. Without mayWrite nothing is
// changed on disk.
std::string ensureMachineID(const Logger& log, bool mayWrite, const MachinePlaces& places) {
  const std::string dir = machineDataDir();
  if (dir.empty()) return {};
  const std::string keyPath = (fs::path(dir) / kDeviceKeyName).string();
  const std::string identityPath = (fs::path(dir) / kIdentityName).string();
  auto key = ReadSmallFile(keyPath);
  if (key.ok() && DeviceKeyValida(*key)) {
    if (trustedOwner(keyPath)) {
      // When all is in order the call ends here with reads alone, even for a caller that may
      // write.
      if (Shared(keyPath) && UsableIdentity(identityPath)) return dir;
      // A valid device key keeps the machine's ID; only a writer makes the identity and rights right.
      if (!mayWrite) {
        log("ID del equipo: la identidad del equipo falta o no se puede leer (" + dir + ")");
        return {};
      }
      return RepairMachineDir(log, dir, keyPath, identityPath);
    }
    LogUntrusted(log, dir);
    if (!mayWrite) return {};
    ::unlink(keyPath.c_str());
    ::unlink((fs::path(dir) / kIdentityName).c_str());
  }
  if (!mayWrite) return {};
  // The folders above the identity folder stay open to every account, so each one can read it.
  if (wire::Error err = MakeDirs(dir, 0700, 0755)) {
    log("ID del equipo: crear " + dir + ": " + err.Message());
    return {};
  }
  if (wire::Error err = secureMachineDir(dir)) {
    log("ID del equipo: permisos de " + dir + ": " + err.Message());
    // An incomplete securing is tolerated while the folder itself is root's; the key's owner is
    // checked at the end.
    if (!trustedOwner(dir)) return {};
  }
  // One instant is passed to both machineKeySources and Migrar, so they cannot disagree about the
  // time.
  const Time now = std::chrono::system_clock::now();
  const Migration m = Migrar(dir, machineKeySources(places, now), now);
  if (m.error) {
    log("ID del equipo: " + m.error.Message());
    return {};
  }
  if (m.wrote) {
    (void)secureMachineDir(dir);  // the new files take the folder's rights
    log(m.source.empty() ? std::string("ID del equipo: generado (no había ninguno)")
                         : "ID del equipo: se conserva el de " + m.source);
  }
  // Checked last, since the earlier securing errors did not all stop the call: a key not owned by
  // root gives no folder, even one just written.
  if (trustedOwner(keyPath)) return dir;
  LogUntrusted(log, dir);
  return {};
}

}  // namespace maquina
