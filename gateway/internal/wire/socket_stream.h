// A connected socket (TCP or a local socket pair) as a Stream: non-blocking underneath, with
// deadlines done by poll, so that Close from another task wakes blocked reads and writes.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "gateway/internal/wire/stream.h"

struct sockaddr_storage;

namespace wire {

// "1.2.3.4:5", "[::1]:5" (an IPv4-mapped address as IPv4), "" for other families.
std::string FormatAddr(const sockaddr_storage& ss);

class SocketStream : public Stream {
public:
  // Takes ownership of a connected socket; the descriptor is closed by the destructor.
  static Result<std::unique_ptr<SocketStream>> Adopt(int fd);
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  IoResult Read(std::span<std::uint8_t> buf) override;
  IoResult Write(std::span<const std::uint8_t> data) override;
  // Shuts the socket down both ways (the peer reads its end, blocked calls here wake).
  Error Close() override;
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override;
  Error SetReadDeadline(Deadline d) override;
  Error SetWriteDeadline(Deadline d) override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

  // Single non-blocking attempts, for layers that drive the socket themselves (TLS):
  // n > 0 bytes, or n == 0 with an error, or n == 0 without one when the call would block.
  IoResult TryRead(std::span<std::uint8_t> buf);
  IoResult TryWrite(std::span<const std::uint8_t> data);
  // Waits until the socket can be read (or written), the deadline passes or Close is called.
  Error Wait(bool forWrite, Deadline deadline);

  Deadline ReadDeadline() const { return Deadline(Deadline::duration(readDeadline_.load())); }
  Deadline WriteDeadline() const { return Deadline(Deadline::duration(writeDeadline_.load())); }
  bool Closed() const { return closed_.load(); }

private:
  explicit SocketStream(int fd) : fd_(fd) {}

  const int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<Deadline::rep> readDeadline_{kNoDeadline.time_since_epoch().count()};
  std::atomic<Deadline::rep> writeDeadline_{kNoDeadline.time_since_epoch().count()};
};

}  // namespace wire
