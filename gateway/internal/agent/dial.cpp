// TCP and TLS dialling of the central server, every step bounded and woken by a stop.
#include "gateway/internal/agent/dial.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "gateway/internal/wire/tls_stream.h"

namespace agent {
namespace {

// Turns an address into a line connection in stages: the host is looked up, its addresses are
// tried one after another until a socket connects, and that socket then carries the TLS handshake.
// The connect stage shares one deadline across its addresses, while the handshake gets its own. A
// stop closes whichever stream is being waited on, so each stage checks for a stop again before
// handing its stream on. The replaceable resolver is the only state shared between calls, guarded
// by this mutex.
std::mutex resolverMu;
Resolver resolver;  // empty: getaddrinfo

// Works on a copy, so a slow lookup runs without the lock and a replacement made meanwhile affects
// only later calls.
int Resolve(const std::string& host, const std::string& port, const addrinfo& hints, addrinfo** out) {
  Resolver r;
  {
    std::lock_guard<std::mutex> lock(resolverMu);
    r = resolver;
  }
  return r ? r(host, port, hints, out) : ::getaddrinfo(host.c_str(), port.c_str(), &hints, out);
}

struct HostPort {
  std::string host, port;
};

// Splitting at the last colon keeps IPv6 hosts whole: "[::1]:5938" gives "[::1]" and "5938", and
// the brackets are then removed because the lookup expects "::1".
wire::Result<HostPort> Split(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return wire::Error::New("dial tcp " + address + ": falta el puerto");
  HostPort hp{address.substr(0, colon), address.substr(colon + 1)};
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') hp.host = hp.host.substr(1, hp.host.size() - 2);
  if (hp.port.empty()) return wire::Error::New("dial tcp " + address + ": falta el puerto");
  return hp;
}

// Results are ignored, since a connection still works without these options.
void SetOptions(int fd) {
  const int on = 1, interval = kTcpKeepAliveSeconds;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// One address: a non-blocking connect awaited through the stream, so Close (the stop) wakes it.
wire::Result<std::unique_ptr<wire::SocketStream>> ConnectOne(const addrinfo& ai, wire::Deadline deadline,
                                                             const std::stop_token& stop) {
  const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) return wire::Error::Sys("socket", errno);
  SetOptions(fd);
  const bool pending = ::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0;
  if (pending && errno != EINPROGRESS) {
    // close may overwrite errno, so the connect's error is kept first.
    const int saved = errno;
    ::close(fd);
    return wire::Error::Sys("connect", saved);
  }
  auto adopted = wire::SocketStream::Adopt(fd);
  if (!adopted) return adopted.error();
  std::unique_ptr<wire::SocketStream> s = std::move(adopted).value();
  if (!pending) return s;
  {
    // The inner scope ends the callback before s is returned. Its destructor waits for a Close
    // running on another thread, so the callback cannot touch a stream that has moved away.
    std::stop_callback onStop(stop, [&s] { s->Close(); });
    if (wire::Error e = s->Wait(true, deadline)) return e;
  }
  // Becoming writable only means the attempt has ended; SO_ERROR tells how, for example with
  // ECONNREFUSED.
  int soError = 0;
  socklen_t len = sizeof soError;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) return wire::Error::Sys("getsockopt", errno);
  if (soError != 0) return wire::Error::Sys("connect", soError);
  if (stop.stop_requested()) return wire::Error::Closed();
  return s;
}

}  // namespace

wire::Result<std::unique_ptr<wire::SocketStream>> DialTCP(const std::string& address, std::chrono::milliseconds timeout,
                                                          std::stop_token stop) {
  auto hp = Split(address);
  if (!hp) return hp.error();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Taken before the lookup: with 15 s, a lookup of 4 s leaves 11 s for all addresses together.
  const wire::Deadline deadline = wire::Clock::now() + timeout;
  addrinfo* list = nullptr;
  if (const int rc = Resolve(hp->host, hp->port, hints, &list); rc != 0) {
    return wire::Error::New("dial tcp: lookup " + hp->host + ": " + gai_strerror(rc));
  }
  wire::Error last = wire::Error::New("sin direcciones");
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (stop.stop_requested()) {
      last = wire::Error::Closed();
      break;
    }
    auto s = ConnectOne(*ai, deadline, stop);
    if (s) {
      ::freeaddrinfo(list);
      return s;
    }
    last = s.error();
    // After a timeout the next address would have no time left either; other failures, such as a
    // refusal, move on to it.
    if (last.Is(wire::ErrorKind::Timeout) || last.Is(wire::ErrorKind::Closed)) break;
  }
  ::freeaddrinfo(list);
  return last.Wrap("dial tcp " + address);
}

void SetResolverForTesting(Resolver r) {
  std::lock_guard<std::mutex> lock(resolverMu);
  resolver = std::move(r);
}

wire::Result<std::unique_ptr<wire::Conn>> DialServer(const std::string& address, const wire::TlsConfig& tls,
                                                     const Timings& timing, std::stop_token stop) {
  auto raw = DialTCP(address, timing.connect, stop);
  if (!raw) return raw.error();
  auto client = wire::TlsClient(std::move(raw).value(), tls);
  if (!client) return client.error();
  std::unique_ptr<wire::TlsStream> t = std::move(client).value();
  {
    std::stop_callback onStop(stop, [&t] { t->Close(); });
    t->SetDeadline(wire::Clock::now() + timing.handshake);
    if (wire::Error e = t->Handshake()) {
      t->Close();
      return e;
    }
    // Without this the handshake's limit would later cut off the established connection.
    t->SetDeadline(wire::kNoDeadline);
  }
  if (stop.stop_requested()) {
    t->Close();
    return wire::Error::Closed();
  }
  return wire::NewConn(std::move(t));
}

}  // namespace agent
