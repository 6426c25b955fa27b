// The listening socket: non-blocking accepts, with poll on the socket and an eventfd that Close
// signals, so a blocked Accept wakes at once.
#include "gateway/internal/wire/tcp_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

namespace wire {
namespace {

// Turns a text address into a listening TCP socket and hands out its connections as SocketStream
// objects. Listen parses the address, binds through ListenOn and adds an eventfd; the listener
// then owns both descriptors until its destructor. Accept tries the socket first, polls both
// descriptors when nothing is queued, and starts over after each wake. Close sets closed_ before
// it signals the eventfd, so an Accept woken from poll finds the flag at the top of its loop.
constexpr long long kMaxPollMs = 60000;

// A bound, listening socket for one resolved address; -1 with errno set on failure.
int ListenOn(const sockaddr* sa, socklen_t len, bool dualStack, int backlog) {
  const int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int on = 1, off = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (dualStack) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd, sa, len) != 0 || ::listen(fd, backlog) != 0) {
    // close may overwrite errno, and Listen reads it both for its message and to choose the IPv4
    // fallback.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& address, Options options) {
  const std::string what = "listen tcp " + address;
  // The last colon splits off the port, so "[::1]:5940" gives host "[::1]" and ":5940" gives an
  // empty host.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return Error::New(what + ": falta el puerto");
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  const long portNum = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || portNum < 0 || portNum > 65535) return Error::New(what + ": puerto inválido");

  int fd = -1;
  if (host.empty()) {
    // Every address: IPv6 with IPv4 mapped in, or IPv4 alone where IPv6 is missing.
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(static_cast<std::uint16_t>(portNum));
    fd = ListenOn(reinterpret_cast<const sockaddr*>(&any6), sizeof any6, true, options.backlog);
    // Other failures, such as a port already in use, are reported without trying IPv4.
    if (fd < 0 && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL)) {
      sockaddr_in any4{};
      any4.sin_family = AF_INET;
      any4.sin_addr.s_addr = htonl(INADDR_ANY);
      any4.sin_port = htons(static_cast<std::uint16_t>(portNum));
      fd = ListenOn(reinterpret_cast<const sockaddr*>(&any4), sizeof any4, false, options.backlog);
    }
    if (fd < 0) return Error::Sys(what, errno);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
      return Error::New(what + ": " + gai_strerror(rc));
    }
    // Only the first resolved address is tried, and the list is freed afterwards because ai_addr
    // points into it.
    fd = ListenOn(list->ai_addr, list->ai_addrlen, false, options.backlog);
    const int saved = errno;
    ::freeaddrinfo(list);
    if (fd < 0) return Error::Sys(what, saved);
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int saved = errno;
    ::close(fd);
    return Error::Sys("eventfd", saved);
  }
  return std::unique_ptr<TcpListener>(new TcpListener(fd, wake, options.noDelay));
}

TcpListener::~TcpListener() {
  ::close(fd_);
  ::close(wake_);
}

Result<std::unique_ptr<SocketStream>> TcpListener::Accept(Deadline deadline) {
  for (;;) {
    if (closed_) return Error::Closed();
    int waitMs = -1;
    if (deadline != kNoDeadline) {
      // Rounded up: 0.3 ms left counts as 1, so the time-out is not reported before the deadline
      // has passed.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Error::Timeout().Wrap("accept tcp " + Addr());
      // The cap keeps the value within poll's int; a deadline 90 s away takes one wait of 60 s and
      // another of about 30 s.
      waitMs = static_cast<int>(std::min<long long>(left, kMaxPollMs));
    }
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) {
      if (noDelay_) {
        const int on = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      }
      return SocketStream::Adopt(c);
    }
    // ECONNABORTED concerns one client that gave up while queued, so the listener goes on to the
    // next.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::Sys("accept", errno);
    // Which descriptor woke the poll is not examined: the next round checks closed_, the deadline
    // and the socket again.
    std::array<pollfd, 2> p{pollfd{fd_, POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
    if (::poll(p.data(), p.size(), waitMs) < 0 && errno != EINTR) return Error::Sys("poll", errno);
  }
}

void TcpListener::Close() {
  if (closed_.exchange(true)) return;
  // Stops listening at once (new connections are refused); the descriptor lives until the end.
  ::shutdown(fd_, SHUT_RDWR);
  const std::uint64_t one = 1;
  // An eventfd takes exactly eight bytes. Nothing reads the count back, so wake_ stays readable
  // and wakes every later poll too.
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

std::string TcpListener::Addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return {};
  return FormatAddr(ss);
}

int TcpListener::Port() const {
  // Asks the socket rather than the original text, so after listening on port 0 this gives the
  // port the system chose.
  const std::string a = Addr();
  const auto colon = a.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(a.c_str() + colon + 1);
}

}  // namespace wire
