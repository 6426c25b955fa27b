// The viewer's socket layer for the fuzz harness, linked in place of vncviewer/ViewerSocket.cpp:
// the same calls, but the harness's sessions run over a Unix socket pair (no TCP handshake, no
// loopback stack per input), where there is no Nagle algorithm to switch off; each send first lets
// the harness empty the other end, so one thread runs both.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "tests/fuzz/ViewerFuzzHarness.h"
#include "vncviewer/ViewerSocket.h"

namespace viewersocket {

ConnectResult Connect(const std::string& /*host*/, int /*port*/, int& socket) {
  socket = -1;
  return ConnectResult::kNoAddress;  // the harness hands its sockets over
}

ConnectResult Connect(const std::string& host, int port, int& socket, int /*timeoutMs*/,
                      const std::function<bool()>& /*wait*/) {
  return Connect(host, port, socket);
}

bool SetNoDelay(int socket) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.ss_family == AF_UNIX) return true;
  int one = 1;
  return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

long Send(int socket, const void* data, std::size_t n, int& error) {
  fuzz::DrainServerEnd();
  ssize_t r;
  do {
    r = ::send(socket, data, n, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  error = r < 0 ? errno : 0;
  return static_cast<long>(r);
}

bool Writable(int socket) {
  fuzz::DrainServerEnd();
  pollfd p{socket, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

bool Peer(int /*socket*/, std::string& /*address*/, int& /*port*/) { return false; }

void Shutdown(int socket) {
  if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
}

void Close(int socket) {
  if (socket >= 0) ::close(socket);
}

std::string ErrorText(int error) { return std::strerror(error); }

}  // namespace viewersocket
