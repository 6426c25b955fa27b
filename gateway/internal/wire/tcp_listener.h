// A listening TCP socket whose accepts Close (from any task) wakes, optionally bounded by a
// deadline; the direct-connection listener and the loopback tunnel both use it.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "gateway/internal/wire/socket_stream.h"

namespace wire {

class TcpListener {
 public:
  struct Options {
    int backlog = 128;
    bool noDelay = false;  // TCP_NODELAY on every accepted connection
  };
  // "host:port", "[v6]:port" or ":port" (every address, IPv6 and IPv4).
  static Result<std::unique_ptr<TcpListener>> Listen(const std::string& address, Options options);
  static Result<std::unique_ptr<TcpListener>> Listen(const std::string& address) { return Listen(address, Options{}); }
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The next connection; the deadline's time-out, or an error of kind Closed once Close was called.
  Result<std::unique_ptr<SocketStream>> Accept(Deadline deadline = kNoDeadline);
  void Close();
  std::string Addr() const;  // the bound address, "127.0.0.1:5940", "[::]:5940"
  int Port() const;

 private:
  TcpListener(int fd, int wake, bool noDelay) : fd_(fd), wake_(wake), noDelay_(noDelay) {}
  const int fd_, wake_;
  const bool noDelay_;
  std::atomic<bool> closed_{false};
};

}  // namespace wire
