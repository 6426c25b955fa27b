// Interface helpers without drawing: string loading, numbers as text, the program's and the
// user's folders, file checks and deletion.
#include "morvex/uiHelpers.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "morvex/NetworkPlaces.h"
#include "res/Resources.h"
#include "res/resource.h"
#include "win/core/RootFolder.h"
#include "win/res/Strings.h"
#include "win/sys/ProcessList.h"
#include "win/sys/Tokens.h"
#include "win/sys/UserFolders.h"

namespace {

constexpr std::size_t kFolderPathSize = 260;    // with the terminating zero
constexpr std::size_t kDeletePathMax = 262;     // the shell operation's buffer of 263, less its zero

template <std::size_t N>
std::string LoadInto(win::UINT id) {
  char buffer[N] = {};
  int length = win::LoadString(res::Module(), id, buffer, static_cast<int>(N));
  return std::string(buffer, static_cast<std::size_t>(length > 0 ? length : 0));
}

std::mutex g_impersonationLock;
UserImpersonation g_impersonation;

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// An absolute XDG folder from the environment, else home + fallback.
std::string XdgFolder(const char* variable, const std::string& home, const char* fallback) {
  std::string value = Environment(variable);
  if (!value.empty() && value.front() == '/') return value;
  return home.empty() ? std::string() : home + fallback;
}

std::string SpecialFolder(int csidl) {
  // A thread acting for a user gets that user's folders, not those of the process's environment.
  win::Token acting;
  const bool impersonating = win::OpenThreadToken(&acting) != win::FALSE;
  std::string home;
  if (impersonating) {
    win::GetUserProfileDirectory(acting, home);
  } else {
    home = Environment("HOME");
  }
  auto xdg = [&](const char* variable, const char* fallback) {
    if (impersonating) return home.empty() ? std::string() : home + fallback;
    return XdgFolder(variable, home, fallback);
  };
  switch (csidl) {
    case CSIDL_PROFILE: return home;
    case CSIDL_PERSONAL:
    case CSIDL_DESKTOPDIRECTORY: {
      // The desktop's own names for them (~/Documentos on a Spanish desktop), from its settings.
      const char* config = impersonating ? nullptr : std::getenv("XDG_CONFIG_HOME");
      return win::ReadUserDir(win::UserDirsFile(home, config), home,
                              csidl == CSIDL_PERSONAL ? "DOCUMENTS" : "DESKTOP");
    }
    case CSIDL_NETHOOD: {
      // The shares the user's desktop has mounted, as the viewer's own list shows them: the
      // user's gvfs mounts (of the acting user's runtime folder) and the network file systems.
      const std::string data = xdg("XDG_DATA_HOME", "/.local/share");
      if (data.empty()) return {};
      const std::string runtime = impersonating ? "/run/user/" + std::to_string(acting.Uid()) : Environment("XDG_RUNTIME_DIR");
      const std::string gvfs = !runtime.empty() && runtime[0] == '/' ? runtime + "/gvfs" : std::string();
      const std::string folder = data + "/halvek/Network Favorites";
      return RefreshNetworkPlaces(folder, win::ListNetworkShares("/proc/self/mounts", gvfs)) ? folder : std::string();
    }
    case CSIDL_APPDATA: return xdg("XDG_CONFIG_HOME", "/.config");
    case CSIDL_LOCAL_APPDATA: return xdg("XDG_DATA_HOME", "/.local/share");
    case CSIDL_COMMON_APPDATA: {
      const std::filesystem::path root = win::GetRootFolder();
      return root.empty() ? std::string() : (root / win::RootAreaName(win::RootArea::ProgramData)).string();
    }
    default: return {};
  }
}

}  // namespace

std::string LoadUiString(win::UINT id) { return LoadInto<256>(id); }

std::string LoadConnectionLogHeader() { return LoadInto<2048>(IDS_CONNECTION_LOG_HEADER); }

int Gcd(int a, int b) {
  // In 64 bits: INT_MIN % -1 overflows an int.
  long long x = a;
  long long y = b;
  while (y != 0) {
    const long long r = x % y;
    x = y;
    y = r;
  }
  return static_cast<int>(x);
}

std::string IntToString(int value) { return std::to_string(value); }

std::string ProgramFolderOf(const std::string& programPath) {
  const std::size_t slash = programPath.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : programPath.substr(0, slash + 1);
}

std::string GetProgramFolder() { return ProgramFolderOf(win::CurrentImagePath()); }

void SetUserImpersonation(const UserImpersonation& impersonation) {
  std::lock_guard<std::mutex> guard(g_impersonationLock);
  g_impersonation = impersonation;
}

bool GetUserFolder(int csidl, std::string& out, bool impersonate) {
  out.clear();
  UserImpersonation hooks;
  {
    std::lock_guard<std::mutex> guard(g_impersonationLock);
    hooks = g_impersonation;
  }
  bool acting = false;
  if (impersonate && hooks.begin != nullptr && !(hooks.impersonating != nullptr && hooks.impersonating())) {
    acting = hooks.begin();
  }
  char buffer[kFolderPathSize] = {};
  const bool found = GetSpecialFolderPath(csidl, buffer);
  if (acting && hooks.end != nullptr) hooks.end();
  if (found) out = buffer;
  return found;
}

bool GetSpecialFolderPath(int csidl, char* buffer) {
  if (buffer == nullptr) return false;
  buffer[0] = '\0';
  const std::string path = SpecialFolder(csidl);
  if (path.empty() || path.size() >= kFolderPathSize) return false;
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return true;
}

bool FileExists(const std::string& path) {
  std::error_code error;
  if (path.empty() || std::filesystem::is_directory(path, error)) return false;
  std::ifstream file(path, std::ios::binary);
  return file.is_open();
}

bool DeletePath(const std::string& path) {
  // A longer path would be cut to another, shorter one: refuse it rather than delete that.
  if (path.empty() || path.size() > kDeletePathMax) return false;
  std::error_code error;
  const std::uintmax_t removed = std::filesystem::remove_all(std::filesystem::path(path), error);
  return !error && removed != static_cast<std::uintmax_t>(-1) && removed > 0;
}

bool DialogLookMessage(win::HWND dialog, win::UINT message, win::WPARAM wParam, win::LPARAM lParam,
                       win::LONG_PTR& result) {
  const auto hdc = reinterpret_cast<win::HDC>(wParam);
  switch (message) {
    case win::WM_ERASEBKGND:
      result = PaintDialogBackground(dialog, hdc);
      return true;
    case win::WM_CTLCOLORBTN:
      result = reinterpret_cast<win::LONG_PTR>(TransparentCtlColor(hdc));
      return true;
    case win::WM_CTLCOLORSTATIC:
      result = reinterpret_cast<win::LONG_PTR>(BackgroundCtlColor(dialog, hdc, reinterpret_cast<win::HWND>(lParam)));
      return true;
    default:
      return false;
  }
}
