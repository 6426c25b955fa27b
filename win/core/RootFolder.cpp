// Where the layer keeps its machine-wide state, chosen from the environment, with areas made on demand.
#include "win/core/RootFolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "win/core/LastError.h"

namespace win {

namespace {

bool IsSet(const char* text) { return text != nullptr && text[0] != '\0'; }

// HOME, else the password database's entry for the effective user.
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (IsSet(home)) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      IsSet(found->pw_dir)) {
    return found->pw_dir;
  }
  return {};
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

std::filesystem::path ChooseRootFolder(const RootFolderInputs& inputs) {
  namespace fs = std::filesystem;
  if (IsSet(inputs.halvekRoot)) {
    std::error_code ec;
    fs::path root = fs::absolute(inputs.halvekRoot, ec);
    return ec ? fs::path() : root.lexically_normal();
  }
  if (inputs.superuser) return "/var/lib/halvek";
  if (IsSet(inputs.xdgStateHome) && fs::path(inputs.xdgStateHome).is_absolute()) {
    return fs::path(inputs.xdgStateHome) / "halvek";
  }
  if (IsSet(inputs.home)) return fs::path(inputs.home) / ".local" / "state" / "halvek";
  return {};
}

std::filesystem::path GetRootFolder() {
  const std::string home = HomeFolder();
  return ChooseRootFolder({std::getenv("HALVEK_ROOT"), std::getenv("XDG_STATE_HOME"), home.c_str(), geteuid() == 0});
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
