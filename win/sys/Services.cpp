// Choosing the machine's service manager, the names every backend accepts, and process identities.
#include "win/sys/Services.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "win/core/LastError.h"
#include "win/sys/ServiceRecord.h"
#include "win/sys/SysFiles.h"

namespace win {

namespace {
constexpr std::size_t kMaxServiceName = 64;
constexpr std::size_t kMaxStatSize = 4096;
}  // namespace

bool ValidServiceName(const std::string& name) {
  if (name.empty() || name.size() > kMaxServiceName || name[0] == '.' || name[0] == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

ServiceBackend ActiveServiceBackend() {
  if (const char* chosen = std::getenv("HALVEK_SERVICE_MANAGER"); chosen != nullptr) {
    const std::string_view c(chosen);
    if (c == "supervisor") return ServiceBackend::Supervisor;
    if (c == "systemd") return ServiceBackend::Systemd;
  }
  // A root folder of its own is a machine of its own: the host's systemd does not serve it.
  const char* root = std::getenv("HALVEK_ROOT");
  if (root != nullptr && root[0] != '\0') return ServiceBackend::Supervisor;
  return access("/run/systemd/system", F_OK) == 0 ? ServiceBackend::Systemd : ServiceBackend::Supervisor;
}

std::unique_ptr<ServiceManager> OpenServiceManager(bool writeAccess) {
  if (writeAccess && geteuid() != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return ActiveServiceBackend() == ServiceBackend::Systemd ? OpenSystemdManager() : OpenSupervisor();
}

namespace sys {

bool ProcessStartTime(DWORD pid, std::string& started) {
  started.clear();
  if (pid == 0 || pid > 0x7FFFFFFF) return false;
  std::string stat;
  if (ReadFileBounded("/proc/" + std::to_string(pid) + "/stat", kMaxStatSize, stat) != ERROR_SUCCESS) return false;
  // "pid (name) S ppid ...": the name may hold blanks and parentheses; the fields follow the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  // Field 3 is the state, field 22 the start time: 20 fields after the name.
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = rest.find(' ');
    const std::string_view word = rest.substr(0, end);
    if (word.empty()) return false;
    if (field == 3 && (word == "Z" || word == "X" || word == "x")) return false;
    if (field == 22) {
      started = std::string(word);
      return true;
    }
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end);
  }
  return false;
}

}  // namespace sys
}  // namespace win
