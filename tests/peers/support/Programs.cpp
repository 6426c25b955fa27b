// Tool paths, free loopback ports and password files for peer tests.
#include "tests/peers/support/Programs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "tests/peers/support/Process.h"

namespace peers {

// Gives peer tests their tool paths, a free port and a VNC password file. The paths are macros
// fixed at build time; the other two functions ask the kernel for a port and run an installed
// password tool through Run. No state is kept between calls.
std::string RfbGrabProgram() { return HALVEK_RFBGRAB; }
std::string GreetingShimProgram() { return HALVEK_GREETING_SHIM; }
std::string PaintProgram() { return HALVEK_PAINT; }
std::string GvncGrabProgram() { return HALVEK_GVNCGRAB; }

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still 0 from the zeroed address, so bind lets the kernel choose one and
  // getsockname reads it back. The socket is closed before returning so that a server can bind the
  // number.
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  close(fd);
  if (!ok) throw std::runtime_error("no free loopback port");
  return ntohs(addr.sin_port);
}

void MakePasswordFile(const std::string& path, const std::string& password) {
  if (!FindProgram("x11vnc").empty()) {
    const RunResult r = Run({"x11vnc", "-storepasswd", password, path});
    if (r.exitCode != 0) throw std::runtime_error("x11vnc -storepasswd failed: " + r.err);
    return;
  }
  if (FindProgram("tigervncpasswd").empty()) throw std::runtime_error("neither x11vnc nor tigervncpasswd installed");
  // tigervncpasswd -f reads the password on stdin: go through a shell with the text quoted.
  const std::string input = path + ".in";
  // The temporary stream closes at the end of this statement, so the text is on file before the
  // shell opens it. A file is needed because Process gives its children /dev/null as stdin.
  std::ofstream(input) << password << "\n";
  // The paths arrive as $0 and $1, so the shell does not parse spaces or quotes in them.
  const RunResult r = Run({"sh", "-c", "tigervncpasswd -f < \"$0\" > \"$1\"", input, path});
  std::remove(input.c_str());
  if (r.exitCode != 0) throw std::runtime_error("tigervncpasswd -f failed: " + r.err);
}

}  // namespace peers
