// Helpers of the socket and session-value tests: raw loopback peers, bounded raw reads, and the
// process log captured in a temporary file.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvex/vncLog.h"
#include "morvex/vsocket.h"

namespace socktest {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  ~UniqueFd() { Reset(); }
  int Get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

inline sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A raw listener on 127.0.0.1 (port 0: one the system picks).
inline UniqueFd RawListen(int port = 0) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = Loopback(port);
  if (fd.Get() < 0 || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.Get(), 8) != 0) {
    return UniqueFd();
  }
  return fd;
}

inline int PortOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

inline UniqueFd RawConnect(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = Loopback(port);
  if (fd.Get() < 0 || ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

// A connected loopback TCP pair: the VSocket under test and the raw peer.
struct TcpPair {
  std::unique_ptr<VSocket> socket;
  UniqueFd peer;
};

inline TcpPair MakeTcpPair() {
  TcpPair pair;
  UniqueFd listener = RawListen();
  if (listener.Get() < 0) return pair;
  pair.peer = RawConnect(PortOf(listener.Get()));
  int accepted = ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (pair.peer.Get() < 0 || accepted < 0) return TcpPair();
  pair.socket = std::make_unique<VSocket>();
  pair.socket->AttachHandle(accepted);
  return pair;
}

inline bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

// Reads exactly n bytes, giving up after limit without data; shorter on time-out or close.
inline std::vector<std::uint8_t> ReadRaw(int fd, std::size_t n,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // Read straight into the result: readers take many small pieces (a rectangle's header at a time).
  std::vector<std::uint8_t> out;
  while (out.size() < n) {
    if (!Readable(fd, static_cast<int>(limit.count()))) break;
    const std::size_t have = out.size();
    out.resize(have + std::min<std::size_t>(65536, n - have));
    ssize_t got = ::recv(fd, out.data() + have, out.size() - have, 0);
    out.resize(have + std::size_t(got > 0 ? got : 0));
    if (got <= 0) break;
  }
  return out;
}

inline bool WriteRaw(int fd, const std::vector<std::uint8_t>& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

inline std::vector<std::uint8_t> Pattern(std::size_t n, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    v[i] = static_cast<std::uint8_t>(seed >> 16);
  }
  return v;
}

// Sends the process log to a temporary file at the highest level while it lives.
class LogCapture {
 public:
  LogCapture() {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "socklog-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
    path_ = dir_ / "log.txt";
    vnclog.SetLogLevel(LL_ALL);
    vnclog.SetLogFile(path_.c_str());
    vnclog.EnableFileOutput();
  }
  ~LogCapture() {
    vnclog.SetLogLevel(INT_MIN);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  bool Contains(const std::string& s) const { return Text().find(s) != std::string::npos; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

}  // namespace socktest
