// The start-up entry: an autostart desktop entry of the user's session that starts the program.
#include <cstdlib>
#include <filesystem>

#include "shell/ServiceControl.h"
#include "win/core/LastError.h"
#include "win/sys/ProcessList.h"
#include "win/sys/SysFiles.h"

namespace {

constexpr char kEntryName[] = "Orvane.desktop";

std::string AutostartFolder() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/')
    return std::string(config) + "/autostart";
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return std::string(home) + "/.config/autostart";
  return {};
}

// An Exec argument in double quotes, with the characters the entry format reserves escaped.
std::string QuoteExec(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string StartupShortcutPath() {
  const std::string folder = AutostartFolder();
  return folder.empty() ? std::string() : folder + "/" + kEntryName;
}

bool IsStartupShortcutPresent() {
  const std::string path = StartupShortcutPath();
  return !path.empty() && win::sys::PathExists(path);
}

bool CreateStartupShortcut() {
  const std::string folder = AutostartFolder();
  if (folder.empty() || win::sys::EnsureFolder(folder, 0755) != win::ERROR_SUCCESS) return false;
  const std::string text = "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=Orvane\n"
                           "Comment=Halvek Remote\n"
                           "Exec=" + QuoteExec(win::CurrentImagePath()) + "\n"
                           "Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n";
  return win::sys::WriteFileAtomic(folder, kEntryName, text, 0644) == win::ERROR_SUCCESS;
}

bool DeleteStartupShortcut() {
  const std::string path = StartupShortcutPath();
  std::error_code ec;
  return !path.empty() && std::filesystem::remove(path, ec);
}

bool CanWriteStartupFolder() {
  const bool existed = IsStartupShortcutPresent();
  const bool ok = CreateStartupShortcut();
  if (ok && !existed) DeleteStartupShortcut();
  return ok;
}
