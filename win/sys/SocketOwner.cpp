#include "win/sys/SocketOwner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace win {
namespace {

// An IPv4 end as the system's table writes it: the address word as stored, the port in hex.
bool TableAddress(const std::string& address, int port, std::string& out) {
  in_addr a{};
  if (port <= 0 || port > 0xFFFF || ::inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  char text[24];
  std::snprintf(text, sizeof text, "%08X:%04X", unsigned(a.s_addr), unsigned(port));
  out = text;
  return true;
}

// The inode of the socket whose own end is `local` and whose far end is `remote`; 0 when none.
unsigned long SocketInode(const std::string& local, const std::string& remote) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    char own[64] = {}, far[64] = {};
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), " %*d: %63s %63s %*x %*s %*s %*s %*d %*d %lu", own, far, &inode) != 3) continue;
    if (local == own && remote == far) return inode;
  }
  return 0;
}

bool ProcessHoldsSocket(int pid, unsigned long inode) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const std::string path = folder + "/" + entry->d_name;
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (want == target) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

bool ProcessHoldsPeerSocket(int pid, const std::string& peerAddress, int peerPort, const std::string& ownAddress,
                            int ownPort) {
  std::string far, own;
  if (pid <= 0 || !TableAddress(peerAddress, peerPort, far) || !TableAddress(ownAddress, ownPort, own)) return false;
  const unsigned long inode = SocketInode(far, own);
  return inode != 0 && ProcessHoldsSocket(pid, inode);
}

}  // namespace win
