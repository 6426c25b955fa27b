/*
 * Shuts down or restarts the machine, or only records the request, and keeps a small boot
 * configuration. PowerActsForReal picks the route: the real one tries logind first and then
 * systemctl, the other appends a line to power.log. Boot options and the clean-boot state are text
 * records in the System32 area whichever route applies. The public functions take recordLock
 * around each use of a record; the helpers do not, so a caller must hold it from the read to the
 * write.
 */
#include "win/sys/Power.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "win/core/RootFolder.h"
#include "win/sys/Logind.h"
#include "win/sys/Process.h"
#include "win/sys/SysFiles.h"

namespace win {
namespace {

constexpr std::size_t kMaxRecordBytes = 64 * 1024;
constexpr DWORD kSystemctlWaitMs = 30000;

std::atomic<bool> forcedRecording{false};
std::mutex recordLock;  // the read-modify-write of the records

std::string System32() {
  const std::filesystem::path area = GetRootArea(RootArea::System32);
  return area.empty() ? std::string() : area.string();
}

// A missing folder, a missing file and a failed read all come back as empty text, so callers
// cannot tell them apart.
std::string ReadRecord(const std::string& name) {
  const std::string folder = System32();
  std::string text;
  if (folder.empty() || sys::ReadFileBounded(folder + "/" + name, kMaxRecordBytes, text) != ERROR_SUCCESS) return {};
  return text;
}

bool WriteRecord(const std::string& name, const std::string& text) {
  const std::string folder = System32();
  return !folder.empty() && sys::WriteFileAtomic(folder, name, text, 0644) == ERROR_SUCCESS;
}

// The boot configuration as "name=value" lines.
std::vector<std::pair<std::string, std::string>> BootEntries() {
  std::vector<std::pair<std::string, std::string>> entries;
  std::istringstream in(ReadRecord("bootcfg"));
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    // Splits at the first '=', so "a=b=c" gives name "a" and value "b=c"; lines with no '=' or no
    // name are dropped, and the next rewrite loses them.
    if (eq != std::string::npos && eq > 0) entries.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return entries;
}

bool WriteBootEntries(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string text;
  for (const auto& [n, v] : entries) text += n + "=" + v + "\n";
  return WriteRecord("bootcfg", text);
}

// Keeping out '=' and line breaks is what lets an entry survive the trip through its "name=value"
// line.
bool ValidBootText(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return true;
}

bool RunSystemctl(const char* verb) {
  Process p;
  ProcessStart start;
  start.program = "systemctl";
  start.args = {verb};
  if (p.Start(start) != ERROR_SUCCESS) return false;
  // A systemctl still running after 30 seconds counts as a failure.
  if (p.Wait(kSystemctlWaitMs) != WAIT_OBJECT_0) return false;
  DWORD code = 1;
  return p.GetExitCode(&code) && code == 0;
}

bool OwnRoot() {
  const char* root = std::getenv("HALVEK_ROOT");
  return root != nullptr && root[0] != '\0';
}

// systemctl acts on the machine itself: never under a root of its own, whatever bus it names.
bool SystemctlCanAct() {
  // All must hold: no root of its own, effective user root, the default root folder and, below, a
  // machine booted with systemd.
  if (OwnRoot() || geteuid() != 0 || GetRootFolder() != "/var/lib/halvek") return false;
  std::error_code ec;
  return std::filesystem::is_directory("/run/systemd/system", ec);
}

bool LogindAllows(PowerAction action) {
  return logind::BusAllowed() && logind::CanShutdown(action == PowerAction::Reboot) == "yes";
}

}  // namespace

// A process with its own root acts for real only if a bus address is set too; ForcePowerRecording
// overrides both.
bool PowerActsForReal() {
  if (forcedRecording.load()) return false;
  const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return !OwnRoot() || (bus != nullptr && bus[0] != '\0');
}

// Recording needs no rights, so it is always allowed.
bool CanInitiateSystemShutdown(PowerAction action) {
  if (!PowerActsForReal()) return true;
  return LogindAllows(action) || SystemctlCanAct();
}

bool SafeBootAvailable() { return !PowerActsForReal(); }

// Lasts for the rest of the process: nothing here sets the flag back.
void ForcePowerRecording() { forcedRecording = true; }

bool InitiateSystemShutdown(PowerAction action) {
  const char* verb = action == PowerAction::Reboot ? "reboot" : "poweroff";
  if (PowerActsForReal()) {
    // If logind refuses or its call fails, control falls through to systemctl.
    if (LogindAllows(action) && logind::Shutdown(action == PowerAction::Reboot) == ERROR_SUCCESS) return true;
    return SystemctlCanAct() && RunSystemctl(verb);
  }
  std::lock_guard g(recordLock);
  return WriteRecord("power.log", ReadRecord("power.log") + verb + "\n");
}

std::vector<std::string> RecordedPowerActions() {
  std::lock_guard g(recordLock);
  std::vector<std::string> actions;
  std::istringstream in(ReadRecord("power.log"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) actions.push_back(line);
  return actions;
}

bool SetBootOption(const std::string& name, const std::string& value) {
  if (!ValidBootText(name) || !ValidBootText(value)) return false;
  std::lock_guard g(recordLock);
  auto entries = BootEntries();
  // Removing every entry of that name first leaves one afterwards, moved to the end.
  std::erase_if(entries, [&](const auto& e) { return e.first == name; });
  entries.emplace_back(name, value);
  return WriteBootEntries(entries);
}

// Deleting an absent name still rewrites the file and succeeds if the write does.
bool DeleteBootOption(const std::string& name) {
  std::lock_guard g(recordLock);
  auto entries = BootEntries();
  std::erase_if(entries, [&](const auto& e) { return e.first == name; });
  return WriteBootEntries(entries);
}

// Empty for an absent name, and also for a stored line such as "name=".
std::string BootOption(const std::string& name) {
  std::lock_guard g(recordLock);
  for (const auto& [n, v] : BootEntries())
    if (n == name) return v;
  return {};
}

int CleanBootState() {
  std::lock_guard g(recordLock);
  const std::string text = ReadRecord("bootmode");
  if (text.empty()) return 0;
  // Only the first character counts: "2\n" gives 2, while "7" or a letter falls outside 0 to 2 and
  // gives 0.
  const int state = text[0] - '0';
  return state >= 0 && state <= 2 ? state : 0;
}

bool SetCleanBootStateForTesting(int state) {
  if (state < 0 || state > 2) return false;
  std::lock_guard g(recordLock);
  return WriteRecord("bootmode", std::to_string(state) + "\n");
}

}  // namespace win
