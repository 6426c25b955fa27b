// POSIX sockets behind the viewer's connection.
#include "vncviewer/ViewerSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace viewersocket {

namespace {

// The first IPv4 address of a host name or dotted text.
bool LookUpIPv4(const std::string& host, in_addr& out) {
  // Numeric text is settled here without asking the resolver.
  if (inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
  addrinfo hints{};
  // Restricting the results to IPv4 is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  out = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  // The address was copied out above, because freeing the list also frees the entry it came from.
  freeaddrinfo(found);
  return true;
}

}  // namespace

ConnectResult Connect(const std::string& host, int port, int& socket) {
  socket = -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // The lookup comes before the socket is opened, so kNoAddress leaves socket at -1 with nothing
  // to close.
  if (!LookUpIPv4(host, addr.sin_addr)) return ConnectResult::kNoAddress;
  socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return ConnectResult::kFailed;
  int r;
  do {
    r = ::connect(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? ConnectResult::kConnected : ConnectResult::kFailed;
}

ConnectResult Connect(const std::string& host, int port, int& socket, int timeoutMs, const std::function<bool()>& wait) {
  // With neither a limit nor a callback there is nothing to check in between, so the plain
  // blocking connect serves.
  if (timeoutMs <= 0 && !wait) return Connect(host, port, socket);
  socket = -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (!LookUpIPv4(host, addr.sin_addr)) return ConnectResult::kNoAddress;
  // Non-blocking, so that connect returns at once with EINPROGRESS and the loop below can watch
  // the time and the callback.
  socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket < 0) return ConnectResult::kFailed;
  int r;
  do {
    r = ::connect(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  bool connected = r == 0;
  if (!connected && errno == EINPROGRESS) {
    constexpr int kStepMs = 50;
    // Rounds up to whole steps: 120 ms becomes 3 steps, about 150 ms. Without a time limit the
    // step count is so large that in practice wait decides.
    const int steps = timeoutMs > 0 ? (timeoutMs + kStepMs - 1) / kStepMs : 1 << 30;
    for (int step = 0; step < steps; ++step) {
      pollfd p{socket, POLLOUT, 0};
      const int ready = ::poll(&p, 1, kStepMs);
      // An interrupted poll is no failure; it uses up a step and still asks wait.
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0) {
        int error = 0;
        socklen_t length = sizeof error;
        // A failed connect makes the socket ready too, so readiness alone proves nothing; SO_ERROR
        // holds the real outcome.
        connected = ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        break;
      }
      // Asked only after a step without a result, so a connection that completes within the first
      // step never calls it.
      if (wait && !wait()) break;
    }
  }
  // The session reads and writes blocking.
  const int flags = ::fcntl(socket, F_GETFL);
  // Done on failure as well; only the non-blocking bit is cleared and the other flags are kept.
  if (flags >= 0) ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
  return connected ? ConnectResult::kConnected : ConnectResult::kFailed;
}

bool SetNoDelay(int socket) {
  // A local (Unix-domain) stream has no delayed sends to turn off.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.ss_family == AF_UNIX) return true;
  int one = 1;
  return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

long Send(int socket, const void* data, std::size_t n, int& error) {
  ssize_t r;
  do {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would by default end the process. Fewer than n bytes may be taken, so the caller has to send
    // the rest.
    r = ::send(socket, data, n, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  error = r < 0 ? errno : 0;
  return static_cast<long>(r);
}

bool Writable(int socket) {
  pollfd p{socket, POLLOUT, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  // A broken socket can report POLLOUT together with an error flag, so those flags rule it out.
  return r == 1 && (p.revents & POLLOUT) != 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

bool Peer(int socket, std::string& address, int& port) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // A peer of another family, such as a Unix-domain one, gives false and leaves address and port
  // untouched.
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return false;
  // In host order the first number of the dotted form is the top byte, whatever the machine's byte
  // order.
  const std::uint32_t a = ntohl(addr.sin_addr.s_addr);
  address = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
            "." + std::to_string(a & 255);
  port = ntohs(addr.sin_port);
  return true;
}

void Shutdown(int socket) {
  // Both directions end but the descriptor stays reserved, so a thread still using it cannot hit a
  // reused number; Close has to follow.
  if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
}

void Close(int socket) {
  // The system may hand the number out again right away, so no thread may still be using it.
  if (socket >= 0) ::close(socket);
}

std::string ErrorText(int error) { return std::strerror(error); }

bool ResolveIPv4(const std::string& host, std::uint32_t& address, std::string& dotted) {
  in_addr in{};
  // On failure address and dotted keep their previous values.
  if (!LookUpIPv4(host, in)) return false;
  address = ntohl(in.s_addr);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &in, text, sizeof text);
  dotted = text;
  return true;
}

}  // namespace viewersocket
