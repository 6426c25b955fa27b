// The start-up entry: an autostart desktop entry of the user's session that starts the program.
#include <cstdlib>
#include <filesystem>

#include "shell/ReconnectAutostart.h"
#include "shell/ServiceControl.h"
#include "win/core/LastError.h"
#include "win/sys/ProcessList.h"
#include "win/sys/SysFiles.h"

namespace {

constexpr char kEntryName[] = "Orvane.desktop";

}  // namespace

// An empty result means there is no autostart folder; the callers test for it before touching the
// disk.
std::string StartupShortcutPath() {
  const std::string folder = restart::AutostartFolder();
  return folder.empty() ? std::string() : folder + "/" + kEntryName;
}

bool IsStartupShortcutPresent() {
  const std::string path = StartupShortcutPath();
  return !path.empty() && win::sys::PathExists(path);
}

// Creates the folder when needed and replaces an entry that is already there, so calling it again
// refreshes the program's path.
bool CreateStartupShortcut() {
  const std::string folder = restart::AutostartFolder();
  if (folder.empty() || win::sys::EnsureFolder(folder, 0755) != win::ERROR_SUCCESS) return false;
  const std::string text = "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=Orvane\n"
                           "Comment=Halvek Remote\n"
                           "Exec=" + restart::DesktopExecWord(win::CurrentImagePath()) + "\n"
                           "Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n";
  return win::sys::WriteFileAtomic(folder, kEntryName, text, 0644) == win::ERROR_SUCCESS;
}

bool DeleteStartupShortcut() {
  const std::string path = StartupShortcutPath();
  std::error_code ec;
  // remove gives false when there was no file, so true means an entry was really deleted; with ec
  // it reports errors without throwing.
  return !path.empty() && std::filesystem::remove(path, ec);
}

// Finds out by really writing the entry. One that existed before stays, rewritten; one made only
// for the test is removed again.
bool CanWriteStartupFolder() {
  const bool existed = IsStartupShortcutPresent();
  const bool ok = CreateStartupShortcut();
  if (ok && !existed) DeleteStartupShortcut();
  return ok;
}
