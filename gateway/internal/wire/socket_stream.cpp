// Socket stream: recv/send without blocking, poll for readiness up to the deadline.
#include "gateway/internal/wire/socket_stream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace wire {

// Runs blocking-style reads and writes over a non-blocking descriptor. Read and Write first make a
// single attempt through TryRead or TryWrite, and only when that would block do they sleep in
// Wait, which polls until readiness, deadline or close. The closed flag and both deadlines are
// atomics, so another task may set them during a transfer. Close raises the flag before it shuts
// the socket down, which lets a woken call report a local close instead of an end of stream. The
// descriptor itself is released only by the destructor, so the object must outlive every call on
// it.
std::string FormatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    const unsigned port = ntohs(in6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return {};
}

// Owns fd from the call on: if fcntl fails the descriptor is closed here, and the caller must not
// close it again.
Result<std::unique_ptr<SocketStream>> SocketStream::Adopt(int fd) {
  if (fd < 0) return Error::New("socket inválido");
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    // close may overwrite errno, so the fcntl error is saved first.
    const int saved = errno;
    ::close(fd);
    return Error::Sys("fcntl", saved);
  }
  return std::unique_ptr<SocketStream>(new SocketStream(fd));
}

SocketStream::~SocketStream() { ::close(fd_); }

IoResult SocketStream::TryRead(std::span<std::uint8_t> buf) {
  if (closed_) return {0, Error::Closed()};
  // recv with a zero-length buffer can return 0, which would be mistaken for the end of the stream
  // below.
  if (buf.empty()) return {};
  for (;;) {
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return {static_cast<std::size_t>(n), {}};
    // A shutdown by our own Close also makes recv return 0; the flag separates that from the
    // peer's end.
    if (n == 0) return {0, closed_ ? Error::Closed() : Error::Eof()};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return {0, closed_ ? Error::Closed() : Error::Sys("read", errno)};
  }
}

IoResult SocketStream::TryWrite(std::span<const std::uint8_t> data) {
  if (closed_) return {0, Error::Closed()};
  if (data.empty()) return {};
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away is an error value, not SIGPIPE.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return {static_cast<std::size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return {0, closed_ ? Error::Closed() : Error::Sys("write", errno)};
  }
}

Error SocketStream::Wait(bool forWrite, Deadline deadline) {
  for (;;) {
    if (closed_) return Error::Closed();
    int timeoutMs = -1;
    if (deadline != kNoDeadline) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return Error::Timeout();
      // Round up so a wait never ends just before its deadline.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // The cap of 24 hours keeps the value within an int. A later deadline still holds, because
      // the loop works out the remaining time again after each poll.
      timeoutMs = static_cast<int>(std::min<long long>(ms, 24LL * 3600 * 1000));
    }
    pollfd p{fd_, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    const int r = ::poll(&p, 1, timeoutMs);
    // An interrupted or timed-out poll falls through to the next round, where the deadline check
    // decides.
    if (r < 0 && errno != EINTR) return Error::Sys("poll", errno);
    if (closed_) return Error::Closed();
    if (r > 0) return {};  // ready, or an error/hang-up the next call reports
  }
}

IoResult SocketStream::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return {};
  for (;;) {
    // Trying before waiting means data already received is returned even when the deadline has
    // passed.
    IoResult r = TryRead(buf);
    if (r.n > 0 || r.err) return r;
    if (Error e = Wait(false, ReadDeadline())) return {0, e};
  }
}

// Returns success only when all of data was sent; otherwise n tells how much went out before the
// error. The deadline is a point in time, so it bounds the whole call and not each partial send.
IoResult SocketStream::Write(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    IoResult r = TryWrite(data.subspan(done));
    if (r.err) return {done, r.err};
    done += r.n;
    if (r.n == 0) {
      if (Error e = Wait(true, WriteDeadline())) return {done, e};
    }
  }
  return {done, {}};
}

Error SocketStream::Close() {
  // The exchange lets only the first caller shut the socket down; later calls get Closed.
  if (closed_.exchange(true)) return Error::Closed();
  // The descriptor stays open until the destructor, so a task still inside recv or poll never
  // meets a reused number; shutting down makes those calls return at once.
  ::shutdown(fd_, SHUT_RDWR);
  return {};
}

Error SocketStream::CloseWrite() {
  if (closed_) return Error::Closed();
  // Ends only the sending side and leaves closed_ unset, so reading goes on until the peer ends
  // too.
  if (::shutdown(fd_, SHUT_WR) < 0) return Error::Sys("shutdown", errno);
  return {};
}

Error SocketStream::SetReadDeadline(Deadline d) {
  // Kept as a tick count so it fits an atomic. A Wait already sleeping keeps the deadline it was
  // given; the new one applies from the next Wait.
  readDeadline_ = d.time_since_epoch().count();
  return {};
}

Error SocketStream::SetWriteDeadline(Deadline d) {
  writeDeadline_ = d.time_since_epoch().count();
  return {};
}

std::string SocketStream::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return {};
  return FormatAddr(ss);
}

std::string SocketStream::RemoteAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Fails once the socket is no longer connected, and then gives "".
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return {};
  return FormatAddr(ss);
}

}  // namespace wire
