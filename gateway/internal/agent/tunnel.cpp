// The one-time loopback tunnel: listener, token and the accept loop that admits one connection.
#include "gateway/internal/agent/tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "gateway/internal/wire/codec.h"
#include "gateway/internal/wire/socket_stream.h"
#include "win/core/Random.h"

namespace agent {

wire::Result<std::string> NewTunnelToken() {
  std::array<std::uint8_t, kTunnelTokenBytes> bytes{};
  if (!win::CryptGenRandom(bytes.data(), bytes.size())) return wire::Error::New("token del túnel: sin números aleatorios");
  return wire::EncodeHex(bytes);
}

bool TokenEqual(std::string_view a, std::string_view b) {
  // The length is no secret; the content is compared in constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

wire::Result<std::unique_ptr<TunnelListener>> TunnelListener::Listen() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return wire::Error::Sys("socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, kTunnelTries) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int saved = errno;
    ::close(fd);
    return wire::Error::Sys("listen tcp 127.0.0.1:0", saved);
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int saved = errno;
    ::close(fd);
    return wire::Error::Sys("pipe", saved);
  }
  std::unique_ptr<TunnelListener> ln(new TunnelListener(fd, ntohs(addr.sin_port)));
  ln->wakeRead_ = wake[0];
  ln->wakeWrite_ = wake[1];
  return ln;
}

TunnelListener::~TunnelListener() {
  ::close(fd_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void TunnelListener::Close() {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &byte, 1);  // a full pipe already wakes
  ::shutdown(fd_, SHUT_RDWR);
}

wire::Result<std::unique_ptr<wire::Stream>> TunnelListener::Accept(wire::Deadline deadline) {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    int waitMs = -1;
    if (deadline != wire::kNoDeadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - wire::Clock::now()).count();
      if (left <= 0) return wire::Error::Timeout().Wrap("accept tcp 127.0.0.1:" + std::to_string(port_));
      waitMs = static_cast<int>(std::min<long long>(left, 60000));
    }
    const int r = ::poll(p, 2, waitMs);
    if (r < 0 && errno != EINTR) return wire::Error::Sys("poll", errno);
    if (p[1].revents != 0) return wire::Error::Closed();
    if (r <= 0 || (p[0].revents & POLLIN) == 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      return wire::Error::Sys("accept", errno);
    }
    const int on = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto s = wire::SocketStream::Adopt(c);
    if (!s) return s.error();
    return std::unique_ptr<wire::Stream>(std::move(s).value());
  }
}

wire::Result<std::unique_ptr<wire::Stream>> AcceptWithToken(TunnelListener& ln, std::string_view token,
                                                            wire::Deadline deadline,
                                                            const std::function<void()>& onReject) {
  for (int i = 0; i < kTunnelTries; ++i) {
    auto accepted = ln.Accept(deadline);
    if (!accepted) return accepted.error();
    std::unique_ptr<wire::Stream> c = std::move(accepted).value();
    c->SetReadDeadline(deadline);
    std::array<std::uint8_t, kTunnelTokenHex> got{};
    std::size_t n = 0;
    while (n < got.size()) {
      const wire::IoResult r = c->Read(std::span<std::uint8_t>(got).subspan(n));
      n += r.n;
      if (r.err) break;
    }
    const std::string_view sent(reinterpret_cast<const char*>(got.data()), got.size());
    if (n == got.size() && TokenEqual(sent, token)) {
      c->SetReadDeadline(wire::kNoDeadline);
      return c;
    }
    c->Close();
    if (onReject) onReject();
  }
  return wire::Error::New("demasiadas conexiones sin token");
}

}  // namespace agent
