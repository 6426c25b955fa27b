// A connected stream socket as a raw stream: deadlines by poll, half-close by shutdown. Close wakes a
// blocked read or write in another task; the descriptor itself is released when the object goes.
#pragma once

#include <atomic>
#include <cstdint>

#include "gateway/internal/e2e/stream.h"

namespace e2e {

class SocketStream final : public Stream {
 public:
  // Takes ownership of fd.
  explicit SocketStream(int fd);
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  IoResult Read(std::span<std::uint8_t> buffer) override;
  IoResult Write(std::span<const std::uint8_t> data) override;
  Error Close() override;
  // Takes effect for calls that start after it; a call already blocked without a deadline stays so.
  void SetDeadline(Deadline deadline) override;
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override;

  int fd() const { return fd_; }

 private:
  // Waits until the socket is ready for events or the deadline (kNoDeadline: none) passes.
  Error Await(short events, Clock::rep deadline);

  int fd_;
  std::atomic<bool> closed_{false};
  // Steady-clock ticks since its epoch; kNoDeadline when none is set.
  std::atomic<Clock::rep> deadline_;
};

}  // namespace e2e
