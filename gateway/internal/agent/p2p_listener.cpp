// The direct listener: the listening socket, the accept task and the per-connection handshakes,
// run with bounded concurrency and a time-out each so half-open connections cannot pile up.
#include "gateway/internal/agent/p2p_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace agent {
namespace {

constexpr int kBacklog = 128;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// The handed-over connection; the handshake task keeps its own reference so that it can still
// close the connection after it went into a slot.
class SharedStream : public wire::Stream {
 public:
  explicit SharedStream(std::shared_ptr<wire::SocketStream> s) : s_(std::move(s)) {}
  wire::IoResult Read(std::span<std::uint8_t> buf) override { return s_->Read(buf); }
  wire::IoResult Write(std::span<const std::uint8_t> data) override { return s_->Write(data); }
  wire::Error Close() override { return s_->Close(); }
  bool CanCloseWrite() const override { return s_->CanCloseWrite(); }
  wire::Error CloseWrite() override { return s_->CloseWrite(); }
  wire::Error SetReadDeadline(wire::Deadline d) override { return s_->SetReadDeadline(d); }
  wire::Error SetWriteDeadline(wire::Deadline d) override { return s_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return s_->LocalAddr(); }
  std::string RemoteAddr() const override { return s_->RemoteAddr(); }

 private:
  std::shared_ptr<wire::SocketStream> s_;
};

std::string FormatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  return {};
}

// A bound, listening socket for one resolved address; -1 with errno set on failure.
int ListenOn(const sockaddr* sa, socklen_t len, bool dualStack) {
  const int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int on = 1, off = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (dualStack) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd, sa, len) != 0 || ::listen(fd, kBacklog) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

std::string ListenHost(const std::string& address) {
  const auto colon = address.rfind(':');
  return colon == std::string::npos ? std::string() : address.substr(0, colon);
}

wire::Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& address) {
  const std::string what = "listen tcp " + address;
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return wire::Error::New(what + ": falta el puerto");
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  const long portNum = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || portNum < 0 || portNum > 65535) return wire::Error::New(what + ": puerto inválido");

  int fd = -1;
  if (host.empty()) {
    // Every address: IPv6 with IPv4 mapped in, or IPv4 alone where IPv6 is missing.
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(static_cast<std::uint16_t>(portNum));
    fd = ListenOn(reinterpret_cast<const sockaddr*>(&any6), sizeof any6, true);
    if (fd < 0 && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL)) {
      sockaddr_in any4{};
      any4.sin_family = AF_INET;
      any4.sin_addr.s_addr = htonl(INADDR_ANY);
      any4.sin_port = htons(static_cast<std::uint16_t>(portNum));
      fd = ListenOn(reinterpret_cast<const sockaddr*>(&any4), sizeof any4, false);
    }
    if (fd < 0) return wire::Error::Sys(what, errno);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
      return wire::Error::New(what + ": " + gai_strerror(rc));
    }
    fd = ListenOn(list->ai_addr, list->ai_addrlen, false);
    const int saved = errno;
    ::freeaddrinfo(list);
    if (fd < 0) return wire::Error::Sys(what, saved);
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int saved = errno;
    ::close(fd);
    return wire::Error::Sys("eventfd", saved);
  }
  return std::unique_ptr<TcpListener>(new TcpListener(fd, wake));
}

TcpListener::~TcpListener() {
  ::close(fd_);
  ::close(wake_);
}

wire::Result<std::unique_ptr<wire::SocketStream>> TcpListener::Accept() {
  for (;;) {
    if (closed_) return wire::Error::Closed();
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) return wire::SocketStream::Adopt(c);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return wire::Error::Sys("accept", errno);
    std::array<pollfd, 2> p{pollfd{fd_, POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
    if (::poll(p.data(), p.size(), -1) < 0 && errno != EINTR) return wire::Error::Sys("poll", errno);
  }
}

void TcpListener::Close() {
  if (closed_.exchange(true)) return;
  // Stops listening at once (new connections are refused); the descriptor lives until the end.
  ::shutdown(fd_, SHUT_RDWR);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

std::string TcpListener::Addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return {};
  return FormatAddr(ss);
}

int TcpListener::Port() const {
  const std::string a = Addr();
  const auto colon = a.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(a.c_str() + colon + 1);
}

namespace {
p2pState::Limits Defaulted(p2pState::Limits l) {
  if (l.maxHandshakes == 0) l.maxHandshakes = kDefaultP2PHandshakes;
  return l;
}
}  // namespace

p2pState::p2pState(std::unique_ptr<TcpListener> ln, Limits limits) : ln_(std::move(ln)), limits_(Defaulted(limits)) {}

p2pState::~p2pState() { stop(); }

void p2pState::startAccept() {
  tasks_.Spawn([this](std::stop_token stop) { acceptLoop(stop); });
}

void p2pState::stop() {
  stop_.request_stop();
  ln_->Close();
  {
    std::lock_guard<std::mutex> lock(hsMu_);
    for (const auto& c : inflight_) c->Close();
  }
  tasks_.JoinAll();
}

void p2pState::acceptLoop(std::stop_token stop) {
  for (;;) {
    auto accepted = ln_->Accept();
    if (!accepted) {
      if (accepted.error().Is(wire::ErrorKind::Closed) || stop.stop_requested()) return;
      std::unique_lock<std::mutex> lock(hsMu_);
      hsFreed_.wait_for(lock, stop, kAcceptRetry, [] { return false; });
      continue;
    }
    std::shared_ptr<wire::SocketStream> c = std::move(accepted).value();
    {
      std::unique_lock<std::mutex> lock(hsMu_);
      // Full: the oldest handshake goes. A real dialer sends its 36 bytes with the connect, so
      // the connections that stay longest are the idle ones.
      if (inflight_.size() >= limits_.maxHandshakes) inflight_.front()->Close();
      if (!hsFreed_.wait(lock, stop, [&] { return inflight_.size() < limits_.maxHandshakes; })) {
        c->Close();
        return;
      }
      inflight_.push_back(c);
    }
    if (!tasks_.Spawn([this, c](std::stop_token) { handshake(c); })) {
      c->Close();
      std::lock_guard<std::mutex> lock(hsMu_);
      inflight_.remove(c);
      return;
    }
  }
}

void p2pState::handshake(const std::shared_ptr<wire::SocketStream>& c) {
  std::array<std::uint8_t, kP2PHelloLen> hello{};
  bool complete = false;
  {
    // Leaves the in-progress list (where eviction and stop may close it) once the bytes are in.
    struct Reading {
      p2pState& s;
      const std::shared_ptr<wire::SocketStream>& c;
      ~Reading() {
        std::lock_guard<std::mutex> lock(s.hsMu_);
        s.inflight_.remove(c);
        s.hsFreed_.notify_all();
      }
    } reading{*this, c};
    c->SetDeadline(wire::Clock::now() + limits_.handshake);
    std::size_t got = 0;
    while (got < hello.size()) {
      const wire::IoResult r = c->Read(std::span<std::uint8_t>(hello).subspan(got));
      if (r.err) break;
      got += r.n;
    }
    complete = got == hello.size() && !c->Closed();
  }
  if (!complete) {
    c->Close();
    return;
  }
  if (std::memcmp(hello.data(), kP2PMagic.data(), kP2PMagic.size()) != 0) {
    c->Close();
    return;
  }
  const std::string sid(reinterpret_cast<const char*>(hello.data() + kP2PMagic.size()), kP2PSIDLen);
  std::shared_ptr<p2pSlot> slot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = slots_.find(sid);
    if (it != slots_.end()) slot = it->second;
  }
  // Deadlines go before the hand-over: from then on the session owns them.
  c->SetDeadline(wire::kNoDeadline);
  std::unique_ptr<wire::Stream> handed = std::make_unique<SharedStream>(c);
  if (!slot || !slot->offer(handed)) {
    c->Close();
    return;
  }
  const std::uint8_t answer = kP2PAnswer;
  if (c->Write(std::span<const std::uint8_t>(&answer, 1)).err) c->Close();  // the session finds it closed
}

std::shared_ptr<p2pSlot> p2pState::reg(const std::string& sid) {
  auto slot = std::make_shared<p2pSlot>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    slots_[sid] = slot;  // an earlier slot stays with its session, which removes it
  }
  return slot;
}

void p2pState::unreg(const std::string& sid, const std::shared_ptr<p2pSlot>& slot) {
  if (!slot) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A later registration of the same id keeps its own slot.
    auto it = slots_.find(sid);
    if (it != slots_.end() && it->second == slot) slots_.erase(it);
  }
  slot->close();
}

void p2pState::setExt(const std::string& cand) {
  std::lock_guard<std::mutex> lock(mu_);
  ext_ = cand;
}

std::string p2pState::getExt() {
  std::lock_guard<std::mutex> lock(mu_);
  return ext_;
}

}  // namespace agent
