// Input from a connected socket through an 8192-byte buffer, with byte count and rate timing.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "rdr/InStream.h"

namespace rdr {

class FdInStream : public InStream {
 public:
  // The socket stays open when the stream goes.
  explicit FdInStream(int socket);
  ~FdInStream() override;

  // From kBypassSize bytes on, receives past the buffer straight into data.
  void ReadBytes(void* data, std::size_t length) override;
  std::size_t Position() const override;

  // Drops every buffered byte and waits up to 500 ms for the socket to become readable:
  // 1 readable, 0 time-out, negative on error.
  int DiscardAndWaitReadable();

  void StartRateTiming();
  // Returns the kilobits received while timing.
  std::uint64_t StopRateTiming();
  std::uint64_t RateKbitPerSecond() const;

  // Every byte taken from the socket.
  std::uint64_t BytesReceived() const { return bytesReceived_.load(std::memory_order_relaxed); }  // any thread

  // Microseconds of a monotonic clock; tests replace it to drive the rate timing.
  using Clock = std::function<std::uint64_t()>;
  void SetClockForTesting(Clock clock) { clock_ = std::move(clock); }

  static constexpr std::size_t kBufferSize = 8192;
  static constexpr std::size_t kBypassSize = 1024;

 protected:
  std::size_t Overrun(std::size_t itemSize, std::size_t nItems) override;

 private:
  // Receives 1..n bytes (blocking) into dest; throws on failure or end of stream.
  std::size_t Receive(std::uint8_t* dest, std::size_t n);

  int socket_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t offset_ = 0;
  std::atomic<std::uint64_t> bytesReceived_{0};
  bool timing_ = false;
  std::uint64_t timeWaited_ = 5;  // units of 100 us
  std::uint64_t kbitsTimed_ = 0;
  Clock clock_;
};

}  // namespace rdr
