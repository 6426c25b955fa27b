// The SetEncodings-rewriting relay: client messages are parsed and forwarded, the server's
// bytes are copied back unchanged on a second thread.
#include "tests/peers/support/EncodingRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace peers {

// The socket already listens before the thread starts, so a viewer may connect to port() as soon
// as the constructor returns; the connection waits in the backlog until Run accepts it.
EncodingRelay::EncodingRelay(int serverPort, Narrow narrow) : serverPort_(serverPort), narrow_(std::move(narrow)) {
  listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The address leaves the port at 0, which lets the system choose a free one; getsockname then
  // tells which.
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 1) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (listen_ >= 0) ::close(listen_);
    throw std::runtime_error("relay: no loopback port");
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
}

// Shutting the sockets down makes calls blocked on them return, so both threads can come to their
// end.
EncodingRelay::~EncodingRelay() {
  ::shutdown(listen_, SHUT_RDWR);
  for (int fd : {client_.load(), server_.load()})
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  // Run starts back_, so it has to finish before back_ can be tested. Descriptors are closed only
  // after both joins; otherwise a thread could use a number already given to another file.
  thread_.join();
  if (back_.joinable()) back_.join();
  for (int fd : {listen_, client_.load(), server_.load()})
    if (fd >= 0) ::close(fd);
}

// A recv may return part of the data, so it repeats until n bytes are in; false means a close or
// an error, possibly after some bytes were stored.
bool EncodingRelay::ReadAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

bool EncodingRelay::WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

// Reads the whole block before sending it, so a block the viewer cuts short is not passed on in
// part.
bool EncodingRelay::Forward(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  return ReadAll(client_, b.data(), n) && WriteAll(server_, b.data(), n);
}

// The message type is already forwarded; false ends the relay.
bool EncodingRelay::ForwardSetEncodings() {
  std::uint8_t head[3];
  if (!ReadAll(client_, head, 3)) return false;
  // Big-endian count: the bytes 1, 2 mean 258 encodings, or 1032 bytes of list.
  const std::size_t n = std::size_t(head[1] << 8 | head[2]);
  std::vector<std::uint8_t> list(n * 4);
  // An empty list ends the relay here, which keeps the promise that narrow_ gets at least one
  // entry.
  if (!ReadAll(client_, list.data(), list.size()) || n == 0) return false;
  std::vector<std::int32_t> listed;
  for (std::size_t i = 0; i < list.size(); i += 4)
    listed.push_back(std::int32_t(std::uint32_t(list[i]) << 24 | std::uint32_t(list[i + 1]) << 16 |
                                  std::uint32_t(list[i + 2]) << 8 | list[i + 3]));
  // The count sent on is that of the new list, so it may differ in length from the viewer's; the
  // padding byte is passed through.
  const std::vector<std::int32_t> kept = narrow_(listed);
  std::vector<std::uint8_t> out = {head[0], std::uint8_t(kept.size() >> 8), std::uint8_t(kept.size())};
  for (const std::int32_t e : kept)
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(std::uint32_t(e) >> shift));
  return WriteAll(server_, out.data(), out.size());
}

void EncodingRelay::Run() {
  const int c = ::accept(listen_, nullptr, nullptr);
  if (c < 0) return;
  client_ = c;
  const int sv = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(std::uint16_t(serverPort_));
  if (::connect(sv, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(sv);
    return;
  }
  // Stored before back_ starts, because that thread reads server_. When the server closes, it
  // shuts the client side down, which also ends the loop below.
  server_ = sv;
  back_ = std::thread([this] {
    std::uint8_t b[65536];
    for (;;) {
      const ssize_t r = ::recv(server_, b, sizeof b, 0);
      if (r <= 0 || !WriteAll(client_, b, std::size_t(r))) break;
    }
    ::shutdown(client_, SHUT_RDWR);
  });
  // Version, challenge response, ClientInit.
  if (!Forward(12) || !Forward(16) || !Forward(1)) return;
  // The type byte goes out first, so each size is the message length less one: a 10-byte update
  // request leaves 9, an 8-byte key event 7.
  for (;;) {
    std::uint8_t type = 0;
    if (!ReadAll(client_, &type, 1) || !WriteAll(server_, &type, 1)) break;
    bool ok = true;
    switch (type) {
      case 0: ok = Forward(19); break;
      case 2:
        if (!ForwardSetEncodings()) return;
        break;
      case 3: ok = Forward(9); break;
      case 4: ok = Forward(7); break;
      case 5: ok = Forward(5); break;
      default: return;  // nothing else is sent in these tests
    }
    if (!ok) break;
  }
}

}  // namespace peers
