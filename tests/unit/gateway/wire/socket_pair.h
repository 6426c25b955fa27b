// Socket pairs for the wire tests: one end as a SocketStream under test, the other a raw
// descriptor the test drives; plain TCP on 127.0.0.1 for the gateway tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "gateway/internal/wire/socket_stream.h"

namespace wiretest {

struct RawFd {
  int fd = -1;
  RawFd() = default;
  explicit RawFd(int f) : fd(f) {}
  RawFd(RawFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  RawFd& operator=(RawFd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~RawFd() {
    if (fd >= 0) ::close(fd);
  }

  bool WriteAll(const std::string& data) const {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Everything up to the peer's end of stream (or an error), at most max bytes.
  std::string ReadToEnd(std::size_t max = 1 << 26) const {
    std::string out;
    char buf[16384];
    while (out.size() < max) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  void ShutdownWrite() const { ::shutdown(fd, SHUT_WR); }
};

// A stream end and the raw peer end of one AF_UNIX stream socket pair.
struct StreamPair {
  std::unique_ptr<wire::SocketStream> stream;
  RawFd peer;
};

inline StreamPair MakeStreamPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) return {};
  // A short receive timeout on the raw end keeps a failing test from hanging forever.
  timeval tv{30, 0};
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto s = wire::SocketStream::Adopt(sv[0]);
  if (!s) {
    ::close(sv[1]);
    return {};
  }
  return {std::move(s.value()), RawFd(sv[1])};
}

// A TCP connection to 127.0.0.1:port, or -1.
inline int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket listening on 127.0.0.1 at a port the system picks (stored in port), or -1.
inline int ListenLoopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace wiretest
