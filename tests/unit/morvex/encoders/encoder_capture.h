// Test helpers for encoders that write to the viewer's socket themselves: a VSocket over one end
// of a socket pair whose other end is drained into memory, and a framebuffer encoder set up for
// a screen and a viewer format.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "morvex/vsocket.h"

namespace capture {

using Bytes = std::vector<std::uint8_t>;

class CaptureSocket {
 public:
  CaptureSocket() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    peer_ = fds[1];
    socket_.AttachHandle(fds[0]);
    reader_ = std::thread([this] { Drain(); });
  }
  ~CaptureSocket() {
    socket_.Close();
    if (reader_.joinable()) reader_.join();
    if (peer_ >= 0) ::close(peer_);
  }
  CaptureSocket(const CaptureSocket&) = delete;
  CaptureSocket& operator=(const CaptureSocket&) = delete;

  VSocket& Socket() { return socket_; }

  // Flushes the queue, adds the caller's bytes after what the encoder sent, and returns
  // everything received since the last Take.
  Bytes Take(std::span<const std::uint8_t> tail = {}) {
    if (!tail.empty()) socket_.QueueSend(tail.data(), tail.size());
    socket_.FlushQueue();
    const std::uint64_t want = socket_.BytesSent();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        std::lock_guard<std::mutex> g(lock_);
        if (received_ >= want || std::chrono::steady_clock::now() > deadline) {
          Bytes out;
          out.swap(data_);
          return out;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  void Drain() {
    std::uint8_t buf[65536];
    for (;;) {
      pollfd p{peer_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return;
      const ssize_t n = ::read(peer_, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard<std::mutex> g(lock_);
      data_.insert(data_.end(), buf, buf + n);
      received_ += std::uint64_t(n);
    }
  }

  VSocket socket_;
  int peer_ = -1;
  std::thread reader_;
  std::mutex lock_;
  Bytes data_;
  std::uint64_t received_ = 0;
};

}  // namespace capture
