// Socket reads and writes with an optional deadline; EINTR is retried, EPIPE never raises SIGPIPE.
#include "gateway/internal/e2e/socket_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace e2e {

namespace {

constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();

}  // namespace

SocketStream::SocketStream(int fd) : fd_(fd), deadline_(kNoDeadline) {}

SocketStream::~SocketStream() {
  if (fd_ >= 0) ::close(fd_);
}

void SocketStream::SetDeadline(Deadline deadline) {
  deadline_.store(deadline ? deadline->time_since_epoch().count() : kNoDeadline);
}

Error SocketStream::Await(short events, Clock::rep deadline) {
  for (;;) {
    if (closed_.load()) return Error::Closed();
    int timeout = -1;  // a descriptor made non-blocking by its owner waits without a deadline too
    if (deadline != kNoDeadline) {
      const Clock::duration left = Clock::duration(deadline) - Clock::now().time_since_epoch();
      if (left <= Clock::duration::zero()) return Error::TimedOut();
      // Round up so that a wake-up never comes before the deadline and spins.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout = ms > 60000 ? 60000 : static_cast<int>(ms);
    }
    pollfd p{fd_, events, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return Error::System("poll", errno);
  }
}

IoResult SocketStream::Read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return {};
  for (;;) {
    if (closed_.load()) return {0, Error::Closed()};
    const Clock::rep deadline = deadline_.load();
    const bool timed = deadline != kNoDeadline;
    if (timed && Clock::now().time_since_epoch().count() >= deadline) return {0, Error::TimedOut()};
    // With a deadline, try first and wait only when nothing is there.
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), timed ? MSG_DONTWAIT : 0);
    if (n > 0) return {static_cast<std::size_t>(n), {}};
    if (closed_.load()) return {0, Error::Closed()};
    if (n == 0) return {0, Error::EndOfStream()};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error e = Await(POLLIN, deadline)) return {0, e};
      continue;
    }
    return {0, Error::System("recv", errno)};
  }
}

IoResult SocketStream::Write(std::span<const std::uint8_t> data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    if (closed_.load()) return {sent, Error::Closed()};
    const Clock::rep deadline = deadline_.load();
    const bool timed = deadline != kNoDeadline;
    if (timed && Clock::now().time_since_epoch().count() >= deadline) return {sent, Error::TimedOut()};
    const ssize_t n =
        ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | (timed ? MSG_DONTWAIT : 0));
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (closed_.load()) return {sent, Error::Closed()};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error e = Await(POLLOUT, deadline)) return {sent, e};
      continue;
    }
    return {sent, Error::System("send", errno)};
  }
  return {sent, {}};
}

Error SocketStream::CloseWrite() {
  if (closed_.load()) return Error::Closed();
  if (::shutdown(fd_, SHUT_WR) != 0) return Error::System("shutdown", errno);
  return {};
}

Error SocketStream::Close() {
  // Shutting down, not closing, wakes blocked calls without freeing the number for reuse under them.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  return {};
}

}  // namespace e2e
