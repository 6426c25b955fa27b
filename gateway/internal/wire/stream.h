// The byte stream every gateway connection offers (TCP, TLS, the line connection, the
// end-to-end channel), so framing, pumping and encryption can be stacked on any of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "gateway/internal/wire/errors.h"

namespace wire {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
constexpr Deadline kNoDeadline = Deadline::max();

// One task may read while another writes; Close may come from a third and wakes both.
class Stream {
public:
  virtual ~Stream() = default;

  // Gives at least one byte, or no bytes and an error (ErrorKind::Eof at a clean end).
  virtual IoResult Read(std::span<std::uint8_t> buf) = 0;
  // Writes all of data, or stops with an error and the count already written.
  virtual IoResult Write(std::span<const std::uint8_t> data) = 0;
  virtual Error Close() = 0;

  // Half-close: the peer reads its end of stream while this side can still read.
  virtual bool CanCloseWrite() const { return false; }
  virtual Error CloseWrite() { return Error::New("half-close not supported"); }

  // A deadline bounds calls that start after it is set; kNoDeadline clears it.
  virtual Error SetReadDeadline(Deadline) { return Error::New("deadlines not supported"); }
  virtual Error SetWriteDeadline(Deadline) { return Error::New("deadlines not supported"); }
  Error SetDeadline(Deadline d) {
    if (Error e = SetReadDeadline(d)) return e;
    return SetWriteDeadline(d);
  }

  // "host:port" ("[v6]:port"), or empty where the stream has no network address.
  virtual std::string LocalAddr() const { return {}; }
  virtual std::string RemoteAddr() const { return {}; }

  IoResult WriteText(std::string_view text) {
    return Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
};

}  // namespace wire
