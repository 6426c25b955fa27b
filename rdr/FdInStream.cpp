// Socket input: refill by poll/recv, large reads past the buffer, and per-read rate accounting.
#include "rdr/FdInStream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "rdr/Exception.h"

namespace rdr {

namespace {

// Feeds the InStream window from a socket. Small reads drain the buffer, and Overrun compacts and
// refills it when an item is missing; large reads empty the buffer first and then receive straight
// into the caller's memory. Both paths go through Receive, which counts bytes and, between
// StartRateTiming and StopRateTiming, adds up the waiting time behind RateKbitPerSecond. Position
// is offset_ plus the consumed part of the buffer, so a step that moves the window or bypasses it
// must adjust offset_.
std::uint64_t SteadyMicros() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

constexpr int kDiscardWaitMs = 500;

}  // namespace

FdInStream::FdInStream(int socket)
    : socket_(socket),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize)),
      clock_(SteadyMicros) {
  ptr_ = end_ = buffer_.get();
}

FdInStream::~FdInStream() = default;

std::size_t FdInStream::Position() const {
  return offset_ + static_cast<std::size_t>(ptr_ - buffer_.get());
}

std::size_t FdInStream::Overrun(std::size_t itemSize, std::size_t nItems) {
  if (itemSize > kBufferSize) throw Exception("FdInStream overrun: max itemSize exceeded");

  std::uint8_t* start = buffer_.get();
  std::size_t unread = static_cast<std::size_t>(end_ - ptr_);
  if (ptr_ != start) {
    std::memmove(start, ptr_, unread);
    // The consumed bytes leave the buffer here, so their count moves into offset_ and Position
    // stays the same.
    offset_ += static_cast<std::size_t>(ptr_ - start);
    ptr_ = start;
    end_ = start + unread;
  }

  std::size_t filled = unread;
  while (filled < itemSize) {
    filled += Receive(start + filled, kBufferSize - filled);
    // Updated after each receive, so bytes already stored stay readable if the next Receive
    // throws.
    end_ = start + filled;
  }

  // With 10 bytes filled and 4-byte items, at most 2 items are granted; the last 2 bytes stay in
  // the window.
  if (nItems > filled / itemSize) nItems = filled / itemSize;
  return nItems;
}

void FdInStream::ReadBytes(void* data, std::size_t length) {
  if (length < kBypassSize) {
    InStream::ReadBytes(data, length);
    return;
  }
  auto* out = static_cast<std::uint8_t*>(data);
  std::size_t buffered = static_cast<std::size_t>(end_ - ptr_);
  if (buffered > length) buffered = length;
  std::memcpy(out, ptr_, buffered);
  ptr_ += buffered;
  out += buffered;
  length -= buffered;
  while (length > 0) {
    std::size_t n = Receive(out, length);
    offset_ += n;
    out += n;
    length -= n;
  }
}

std::size_t FdInStream::Receive(std::uint8_t* dest, std::size_t n) {
  std::uint64_t before = timing_ ? clock_() : 0;

  // A zero-wait readiness check, kept for its error report on a dead descriptor.
  pollfd pfd{socket_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&pfd, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) throw SystemException("select", errno);
  if (ready > 0 && (pfd.revents & POLLNVAL)) throw SystemException("select", EBADF);

  ssize_t got;
  do {
    got = ::recv(socket_, dest, n, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) throw SystemException("read", errno);
  if (got == 0) throw EndOfStream();

  std::size_t bytes = static_cast<std::size_t>(got);
  bytesReceived_.fetch_add(bytes, std::memory_order_relaxed);

  if (timing_) {
    std::uint64_t after = clock_();
    std::uint64_t wait = after > before ? (after - before) / 100 : 0;
    std::uint64_t kbits = std::uint64_t{bytes} * 8 / 1000;
    // Bounds one read's contribution to between 10 kbit/s and 40 Mbit/s.
    if (wait > kbits * 1000) wait = kbits * 1000;
    // For 1500 bytes, which is 12 kilobits, the wait is held between 3 and 12000 ticks of 100 us.
    if (wait < kbits / 4) wait = kbits / 4;
    timeWaited_ += wait;
    kbitsTimed_ += kbits;
  }
  return bytes;
}

int FdInStream::DiscardAndWaitReadable() {
  // Counts up to end_, not ptr_, so the dropped unread bytes still advance Position.
  offset_ += static_cast<std::size_t>(end_ - buffer_.get());
  ptr_ = end_ = buffer_.get();

  pollfd pfd{socket_, POLLIN, 0};
  // A fixed deadline keeps an interrupted poll from starting the full wait again.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDiscardWaitMs);
  int ready;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without limit, so a passed deadline becomes 0.
    int waitMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    ready = ::poll(&pfd, 1, waitMs);
    if (ready >= 0 || errno != EINTR) break;
  }
  if (ready > 0 && (pfd.revents & POLLNVAL)) return -1;
  return ready;
}

void FdInStream::StartRateTiming() {
  timeWaited_ = 0;
  kbitsTimed_ = 0;
  timing_ = true;
}

std::uint64_t FdInStream::StopRateTiming() {
  timing_ = false;
  return kbitsTimed_;
}

std::uint64_t FdInStream::RateKbitPerSecond() const {
  // Reads of under 4 kilobits may add no wait at all; never divide by zero.
  std::uint64_t waited = timeWaited_ > 0 ? timeWaited_ : 1;
  // A second has 10000 ticks: 12 kilobits over 30 ticks give 4000 kbit/s.
  return kbitsTimed_ * 10000 / waited;
}

}  // namespace rdr
