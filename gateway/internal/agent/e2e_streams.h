// Adapters between the gateway's streams and the encrypted channel's: the channel runs over any
// gateway stream (relay connection, direct TCP), and a finished channel is piped as a gateway stream.
#pragma once

#include <memory>

#include "gateway/internal/e2e/channel.h"
#include "gateway/internal/e2e/stream.h"
#include "gateway/internal/wire/stream.h"

namespace agent {

// A gateway stream as the channel's raw stream (owns it).
class RawOverWire final : public e2e::Stream {
 public:
  explicit RawOverWire(std::unique_ptr<wire::Stream> s) : s_(std::move(s)) {}
  e2e::IoResult Read(std::span<std::uint8_t> buffer) override;
  e2e::IoResult Write(std::span<const std::uint8_t> data) override;
  e2e::Error Close() override;
  void SetDeadline(e2e::Deadline d) override;
  // Never: the channel's end record already ends its stream, and a relay server ends both
  // directions of a session once one of its connections is half-closed.
  bool CanCloseWrite() const override { return false; }

 private:
  std::unique_ptr<wire::Stream> s_;
};

// A finished channel as a gateway stream (owns it), for the byte pump.
class ChannelAsWire final : public wire::Stream {
 public:
  explicit ChannelAsWire(std::unique_ptr<e2e::Conn> c) : c_(std::move(c)) {}
  wire::IoResult Read(std::span<std::uint8_t> buf) override;
  wire::IoResult Write(std::span<const std::uint8_t> data) override;
  wire::Error Close() override;
  bool CanCloseWrite() const override { return true; }
  wire::Error CloseWrite() override;

 private:
  std::unique_ptr<e2e::Conn> c_;
};

// The channel's error as a gateway error (end of stream and time-outs keep their kind).
wire::Error FromE2E(const e2e::Error& e);
// A gateway error as the channel's.
e2e::Error ToE2E(const wire::Error& e);

}  // namespace agent
