// Where the layer keeps its state: the machine's system folder, an account's own folder while root never
// made that one, or HALVEK_ROOT; areas made on demand.
#include "win/core/RootFolder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include "win/core/LastError.h"

namespace win {

namespace {

// Chooses the folder that holds the layer's state and makes the areas below it. GetRootFolder
// gathers the environment, the home folder and the once-made decision about the system folder, and
// ChooseRootFolder picks from these inputs alone. Root prepares the system folder while deciding;
// other accounts only check that it is ready. GetRootArea builds on the result and creates single
// areas on demand, reporting failure through the last error.
bool IsSet(const char* text) { return text != nullptr && text[0] != '\0'; }

// The home folder of the password database's entry for uid.
std::string AccountHome(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when it knows no limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr && IsSet(found->pw_dir))
    return found->pw_dir;
  return {};
}

// HOME, else the password database's entry for the effective user.
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  return IsSet(home) ? std::string(home) : AccountHome(geteuid());
}

// The shared areas, each made by root with its mode (the sticky bit: entries stay their owner's).
struct SystemArea {
  const char* name;
  mode_t mode;
};
// Parents stand before their children, because MakeArea creates one level at a time. "sessions" is
// made last, so a folder still being prepared for the first time fails SystemFolderReady.
constexpr SystemArea kSystemAreas[] = {
    {"registry", 0755}, {"registry/HKCU", 01777}, {"pipes", 01777},       {"ProgramData", 0755},
    {"ProgramData/Orvane", 01777}, {"System32", 0755}, {"temp", 01777}, {"sessions", 01777},  // last: the ready mark
};

bool RootsOwnFolder(const std::filesystem::path& path, struct stat& st) {
  // lstat does not follow a symbolic link, so a link to a folder is refused even when root owns
  // both.
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0;
}

int MakeArea(const std::filesystem::path& path, mode_t mode) {
  struct stat st {};
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return errno;
  // Something that exists but is not root's own folder gives ENOTDIR, a folder of another owner
  // included; otherwise lstat's own errno is returned.
  if (!RootsOwnFolder(path, st)) return lstat(path.c_str(), &st) == 0 ? ENOTDIR : errno;
  // mkdir honours the umask; an area made earlier gets its mode again.
  if ((st.st_mode & 07777) != mode && chmod(path.c_str(), mode) != 0) return errno;
  return 0;
}

struct ProcessChoice {
  std::once_flag once;
  bool systemReady = false;
};
ProcessChoice& Choice() {
  static ProcessChoice choice;
  return choice;
}

bool DecideSystemFolder() {
  ProcessChoice& choice = Choice();
  // The first caller decides and later calls reuse the result, even if the system folder becomes
  // ready meanwhile. Threads that arrive during the decision wait for it.
  std::call_once(choice.once, [&choice] {
    if (geteuid() == 0) {
      choice.systemReady = PrepareSystemFolder(kSystemFolder) == 0;
    } else {
      choice.systemReady = SystemFolderReady(kSystemFolder);
    }
  });
  return choice.systemReady;
}

}  // namespace

const char* RootAreaName(RootArea area) {
  switch (area) {
    case RootArea::Registry: return "registry";
    case RootArea::Pipes: return "pipes";
    case RootArea::Sessions: return "sessions";
    case RootArea::ProgramData: return "ProgramData";
    case RootArea::System32: return "System32";
  }
  return "";
}

std::filesystem::path AccountRootFolder(const char* xdgStateHome, const char* home) {
  namespace fs = std::filesystem;
  // A relative XDG_STATE_HOME is skipped, not resolved, and the choice falls through to the home
  // folder.
  if (IsSet(xdgStateHome) && fs::path(xdgStateHome).is_absolute()) return fs::path(xdgStateHome) / "halvek";
  if (IsSet(home)) return fs::path(home) / ".local" / "state" / "halvek";
  return {};
}

std::filesystem::path ChooseRootFolder(const RootFolderInputs& inputs) {
  namespace fs = std::filesystem;
  if (IsSet(inputs.halvekRoot)) {
    std::error_code ec;
    // A relative value is resolved against the current folder: "a/../state" in /srv gives
    // /srv/state. The normalising works on the text only and follows no links.
    fs::path root = fs::absolute(inputs.halvekRoot, ec);
    return ec ? fs::path() : root.lexically_normal();
  }
  // The superuser gets the system folder even when preparing it failed, so root does not fall back
  // to a folder of its own.
  if (inputs.superuser || inputs.systemReady) return kSystemFolder;
  return AccountRootFolder(inputs.xdgStateHome, inputs.home);
}

bool SystemFolderReady(const std::filesystem::path& folder) {
  struct stat st {};
  if (!RootsOwnFolder(folder, st) || (st.st_mode & 022) != 0) return false;
  for (const SystemArea& area : kSystemAreas) {
    if (!RootsOwnFolder(folder / area.name, st)) return false;
    // Areas without the sticky bit must not be writable by group or others: 0755 & 022 is 0 and
    // passes, 0775 & 022 is 020 and fails.
    if ((area.mode & 01000) == 0 && (st.st_mode & 022) != 0) return false;
  }
  return true;
}

int PrepareSystemFolder(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error is not looked at here: if the parent is still missing, mkdir in MakeArea fails with
  // ENOENT and that is returned.
  fs::create_directories(folder.parent_path(), ec);
  if (int rc = MakeArea(folder, 0755); rc != 0) return rc;
  for (const SystemArea& area : kSystemAreas)
    if (int rc = MakeArea(folder / area.name, area.mode); rc != 0) return rc;
  return 0;
}

std::filesystem::path GetRootFolder() {
  const char* halvekRoot = std::getenv("HALVEK_ROOT");
  if (IsSet(halvekRoot)) return ChooseRootFolder({halvekRoot, nullptr, nullptr, false});
  const bool ready = DecideSystemFolder();
  // The inputs hold plain pointers, so this string must outlive the ChooseRootFolder call.
  const std::string home = HomeFolder();
  return ChooseRootFolder({nullptr, std::getenv("XDG_STATE_HOME"), home.c_str(), geteuid() == 0, ready});
}

// HALVEK_ROOT is tested first, so a value that names the system folder's own path still gives
// false.
bool UsesSystemFolder() { return !IsSet(std::getenv("HALVEK_ROOT")) && GetRootFolder() == kSystemFolder; }

std::vector<std::filesystem::path> AccountRootFolders(std::uint32_t uid) {
  std::vector<std::filesystem::path> out;
  auto add = [&out](const std::filesystem::path& p) {
    if (!p.empty() && p.is_absolute() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  // This process's environment describes only its own account, so it is left out for another uid.
  // With XDG_STATE_HOME=/data the list is /data/halvek, then the folder under the password
  // database's home.
  if (getuid() == uid) add(AccountRootFolder(std::getenv("XDG_STATE_HOME"), HomeFolder().c_str()));
  const std::string home = AccountHome(static_cast<uid_t>(uid));
  add(AccountRootFolder(nullptr, home.c_str()));
  return out;
}

std::filesystem::path GetRootArea(RootArea area) {
  namespace fs = std::filesystem;
  const fs::path root = GetRootFolder();
  if (root.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return {};
  }
  const fs::path folder = root / RootAreaName(area);
  std::error_code ec;
  // Returns false without an error when the folder already exists, so the rights below are set
  // only by the call that made it; another account could not change them.
  const bool created = fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder, ec)) {
    SetLastErrorFromErrno(ec ? ec.value() : ENOTDIR);
    return {};
  }
  // Every account makes its pipes, mutexes and window sockets in these two, as in /tmp.
  const bool shared = area == RootArea::Pipes || area == RootArea::Sessions;
  if (created && shared) {
    fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit, ec);
    if (ec) {
      SetLastErrorFromErrno(ec.value());
      return {};
    }
  }
  return folder;
}

}  // namespace win
