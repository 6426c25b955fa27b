// Private: where a pipe name lives (a Unix socket and its server's lock file under root/pipes) and a
// socket address for it that fits sun_path however long the root folder is.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "win/types.h"

namespace win::sys {

struct PipeAddress {
  std::string folder;  // root/pipes
  std::string file;    // the socket's name in it
  std::string lockPath;
};

// "\\.\pipe\NAME" (prefix and name without case); 123 for anything else.
DWORD ParsePipeName(const std::string& name, PipeAddress& address);

// An AF_UNIX address for folder/file; when the path is too long for sun_path it goes through
// /proc/self/fd/N of the folder, which this object keeps open.
class SocketPath {
 public:
  SocketPath() = default;
  ~SocketPath();
  SocketPath(const SocketPath&) = delete;
  SocketPath& operator=(const SocketPath&) = delete;

  DWORD Make(const std::string& folder, const std::string& file);
  const sockaddr* Addr() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t Length() const { return sizeof addr_; }

 private:
  sockaddr_un addr_{};
  int folderFd_ = -1;
};

}  // namespace win::sys
