// A loopback server for viewer tests: accepts one connection and runs the test's script on it in
// a thread of its own; every read is bounded by a receive time-out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace viewertest {

using Bytes = std::vector<std::uint8_t>;

class PeerSide {
 public:
  explicit PeerSide(int fd) : fd_(fd) {}
  // Exactly n bytes, or fewer when the viewer closed or the time-out passed.
  Bytes Read(std::size_t n) {
    Bytes b(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, b.data() + got, n - got, 0);
      if (r <= 0) break;
      got += std::size_t(r);
    }
    b.resize(got);
    return b;
  }
  void Write(const Bytes& b) { (void)!::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  void Write(const std::string& s) { Write(Bytes(s.begin(), s.end())); }
  void U32(std::uint32_t v) { Write(Bytes{std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}); }
  // True when the viewer closed its side (no byte within the time-out also counts as false).
  bool Closed() {
    std::uint8_t c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

class ScriptedPeer {
 public:
  using Script = std::function<void(PeerSide&)>;

  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      fd_ = fd;
      PeerSide side(fd);
      script_(side);
      if (closeAfterScript_) ::shutdown(fd, SHUT_RDWR);
    });
  }
  ~ScriptedPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    ::close(listener_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return port_; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  void KeepOpenAfterScript() { closeAfterScript_ = false; }
  // The server's end, once the script has ended (after Join).
  int fd() const { return fd_; }

 private:
  Script script_;
  int listener_ = -1;
  int port_ = 0;
  int fd_ = -1;
  bool closeAfterScript_ = true;
  std::thread thread_;
};

inline std::string Version(int minor) {
  char b[16];
  std::snprintf(b, sizeof b, "RFB 003.%03d\n", minor);
  return b;
}

// A ServerInit: 32-bit true colour, little-endian, depth 24, shifts 16/8/0.
inline Bytes ServerInit(int width, int height, const std::string& name, std::uint8_t bpp = 32,
                        std::uint32_t nameLength = 0xFFFFFFFFu) {
  Bytes b = {std::uint8_t(width >> 8), std::uint8_t(width), std::uint8_t(height >> 8), std::uint8_t(height),
             bpp, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
  const std::uint32_t n = nameLength == 0xFFFFFFFFu ? std::uint32_t(name.size()) : nameLength;
  b.insert(b.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

}  // namespace viewertest
