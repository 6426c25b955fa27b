/*
 * Writes and removes the desktop entry that starts the program again at the next log-in. Writing
 * quotes the program and its arguments into one Exec line and replaces the file atomically.
 * Removal works out the path again from the environment, so it finds the entry only while those
 * variables are unchanged.
 */
#include "shell/ReconnectAutostart.h"

#include <cstdlib>
#include <filesystem>

#include "shell/RestartControl.h"
#include "win/core/LastError.h"
#include "win/sys/RegKey.h"
#include "win/sys/SysFiles.h"

namespace restart {

std::string AutostartFolder() {
  // A relative value is ignored, as the XDG rules ask, and HOME is tried instead.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/')
    return std::string(config) + "/autostart";
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return std::string(home) + "/.config/autostart";
  return {};
}

std::string DesktopExecWord(const std::string& word) {
  std::string out = "\"";
  for (const char c : word) {
    // Inside quotes '"', '`', '$' and '\' take a backslash; the string value then doubles each '\'.
    if (c == '"' || c == '`' || c == '$') {
      out += "\\\\";
      out += c;
    } else if (c == '\\') {
      // Quoting makes two of each backslash and the string value four, so a\b is written as
      // a\\\\b.
      out += "\\\\\\\\";
    } else if (c == '%') {
      // A single percent sign would start a field code such as %f.
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string ReconnectAutostartPath() {
  const std::string folder = AutostartFolder();
  return folder.empty() ? std::string() : folder + "/" + kAutostartEntry;
}

bool WriteReconnectAutostart(const std::string& program, const std::vector<std::string>& arguments) {
  const std::string folder = AutostartFolder();
  if (folder.empty() || program.empty()) return false;
  std::string exec = DesktopExecWord(program);
  for (const std::string& word : arguments) exec += " " + DesktopExecWord(word);
  // A line break would end the Exec line and make the rest of the word a further line of the
  // entry.
  if (exec.find_first_of("\r\n") != std::string::npos) return false;
  if (win::sys::EnsureFolder(folder, 0700) != win::ERROR_SUCCESS) return false;
  const std::string text = "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=Orvane\n"
                           "Comment=Halvek Remote\n"
                           "Exec=" + exec + "\n"
                           "Terminal=false\n"
                           "NoDisplay=true\n"
                           "X-GNOME-Autostart-enabled=true\n";
  return win::sys::WriteFileAtomic(folder, kAutostartEntry, text, 0600) == win::ERROR_SUCCESS;
}

void ForgetReconnectStart() {
  const std::string path = ReconnectAutostartPath();
  std::error_code ec;
  // With the error code a failed removal does not throw, and the RunOnce value is still cleared.
  if (!path.empty()) std::filesystem::remove(path, ec);
  win::RegKey runOnce;
  if (runOnce.Open(win::HKEY_CURRENT_USER, kRunOnceKey, win::KEY_ALL_ACCESS) == win::ERROR_SUCCESS)
    runOnce.DeleteValue(kRunOnceValue);
}

}  // namespace restart
