// The one-time loopback tunnel: a TCP listener on 127.0.0.1 with a random port, a random token the
// first connection must send, and one deadline that bounds the accepts and the token reads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/internal/wire/errors.h"
#include "gateway/internal/wire/stream.h"

namespace agent {

inline constexpr std::size_t kTunnelTokenBytes = 16;
inline constexpr std::size_t kTunnelTokenHex = 2 * kTunnelTokenBytes;
inline constexpr int kTunnelTries = 5;

// 16 bytes of the system's secure random generator as 32 lower-case hex digits.
wire::Result<std::string> NewTunnelToken();
// Equal over all bytes, in a time that does not depend on where they differ.
bool TokenEqual(std::string_view a, std::string_view b);

// A listening TCP socket on 127.0.0.1; Close (any task) wakes a blocked Accept.
class TunnelListener {
 public:
  static wire::Result<std::unique_ptr<TunnelListener>> Listen();
  ~TunnelListener();
  TunnelListener(const TunnelListener&) = delete;
  TunnelListener& operator=(const TunnelListener&) = delete;

  int Port() const { return port_; }
  // One connection, or the deadline's time-out, or ErrorKind::Closed after Close.
  wire::Result<std::unique_ptr<wire::Stream>> Accept(wire::Deadline deadline);
  void Close();

 private:
  TunnelListener(int fd, int port) : fd_(fd), port_(port) {}
  const int fd_;
  const int port_;
  int wakeRead_ = -1, wakeWrite_ = -1;  // a self-pipe: Close writes, Accept's poll wakes
};

// Accepts up to kTunnelTries connections until the deadline and gives the first that sends the
// token; each rejected one is closed and reported through onReject.
wire::Result<std::unique_ptr<wire::Stream>> AcceptWithToken(TunnelListener& ln, std::string_view token,
                                                            wire::Deadline deadline,
                                                            const std::function<void()>& onReject);

}  // namespace agent
