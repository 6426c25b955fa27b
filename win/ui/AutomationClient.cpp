// Connecting to a process's automation socket and exchanging one-line JSON requests.
#include "win/ui/AutomationClient.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "win/ui/Automation.h"
#include "win/ui/AutomationSocket.h"

namespace win {

// Finds processes by their automation sockets and talks to one of them. Connect returns a client
// only after the kernel has confirmed which process is listening; Request then sends one line and
// reads one back, passing the same buffer_ to each read. ListProcesses goes by file names alone,
// so an id it returns can still fail to connect. Failures come back as null with a text, or as a
// reply whose "ok" is false.
std::unique_ptr<AutomationClient> AutomationClient::Connect(DWORD pid, std::string* error) {
  const std::string path = AutomationSocketPath(pid);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    if (error != nullptr) *error = "no automation folder";
    return nullptr;
  }
  // copy adds no terminator; the zeroed address and the size check above leave at least one zero
  // after the path.
  path.copy(address.sun_path, path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (error != nullptr) *error = std::string("cannot connect to ") + path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return nullptr;
  }
  ucred cred{};
  socklen_t length = sizeof cred;
  // On the connecting side these are the credentials of the process that called listen, whatever
  // id the file name claims.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || static_cast<DWORD>(cred.pid) != pid) {
    if (error != nullptr) *error = "the socket does not belong to that process";
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<AutomationClient>(new AutomationClient(fd));
}

std::vector<DWORD> AutomationClient::ListProcesses() {
  std::vector<DWORD> pids;
  const std::string folder = detail::AutomationFolder(false);
  if (folder.empty()) return pids;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return pids;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    const std::size_t dot = name.find(".sock");
    // The first ".sock" must also end the name: "1234.sock" has dot 4, and 4 + 5 is its length 9.
    if (dot == std::string::npos || dot == 0 || dot + 5 != name.size()) continue;
    if (!std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dot), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // Nine digits give at most 999999999, which fits a DWORD and keeps stoul from throwing.
    if (dot > 9) continue;
    pids.push_back(static_cast<DWORD>(std::stoul(name.substr(0, dot))));
    if (pids.size() >= 4096) break;
  }
  closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

nlohmann::json AutomationClient::Request(const nlohmann::json& request, int timeoutMs) {
  std::string line;
  // The time limit is handed to the write and the read separately. A reply may be 64 times the
  // request limit, 4194304 bytes.
  if (!detail::WriteLine(fd_.get(), request.dump(), timeoutMs) ||
      !detail::ReadLine(fd_.get(), buffer_, line, 64 * kMaxAutomationRequest, timeoutMs)) {
    return {{"ok", false}, {"error", "no reply"}};
  }
  nlohmann::json reply = nlohmann::json::parse(line, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return {{"ok", false}, {"error", "malformed reply"}};
  return reply;
}

}  // namespace win
