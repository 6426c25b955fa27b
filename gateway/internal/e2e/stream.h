// The raw byte stream the channel runs over (a socket, later a TLS connection), and reading in full.
// One task reads and one writes; Close and CloseWrite may come from any task and wake blocked calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "gateway/internal/e2e/errors.h"

namespace e2e {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

struct IoResult {
  std::size_t count = 0;
  Error error;
};

class Stream {
 public:
  virtual ~Stream() = default;

  // At least one byte, or an error (EndOfStream at the end); an empty buffer gives 0 and no error.
  virtual IoResult Read(std::span<std::uint8_t> buffer) = 0;
  // All of the data, or an error with the count that went out.
  virtual IoResult Write(std::span<const std::uint8_t> data) = 0;
  virtual Error Close() = 0;

  // Reads and writes started after this fail with TimedOut once the deadline has passed; no value
  // clears it. A stream without deadlines ignores it.
  virtual void SetDeadline(Deadline) {}

  // Half-close: the peer reads the end of the stream, this side can still read.
  virtual bool CanCloseWrite() const { return false; }
  virtual Error CloseWrite() { return {}; }
};

// Fills the whole buffer: EndOfStream when the stream ended before the first byte, UnexpectedEnd when it
// ended later; other errors unchanged. The count says how much arrived.
IoResult ReadFull(Stream& stream, std::span<std::uint8_t> buffer);

}  // namespace e2e
