// A TLS client connection over a socket stream. One task may read while another writes: every
// call into the TLS engine is serialised, and the waits for the socket happen outside that lock.
#pragma once

#include <memory>
#include <mutex>

#include "gateway/internal/wire/socket_stream.h"
#include "gateway/internal/wire/tls_config.h"

struct ssl_st;

namespace wire {

// Room for the sixteen records of a 256 KiB write with their headers and tags.
constexpr std::size_t kTlsGather = 16 * (16384 + 256);

class TlsStream : public Stream {
public:
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Runs the handshake within the raw stream's deadlines; the pin check happens inside it.
  Error Handshake();

  IoResult Read(std::span<std::uint8_t> buf) override;
  IoResult Write(std::span<const std::uint8_t> data) override;
  // Sends close_notify when it can without waiting, then closes the socket.
  Error Close() override;
  bool CanCloseWrite() const override { return true; }
  // Sends close_notify; reading goes on until the peer's own end.
  Error CloseWrite() override;
  Error SetReadDeadline(Deadline d) override { return raw_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return raw_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }

  // What the socket layer last reported to the TLS engine, and whether it saw the end. The records
  // of one Write gather in out and go to the socket in one send; while any wait there, every later
  // record queues behind them, so the bytes keep the engine's order.
  struct BioState {
    SocketStream* raw = nullptr;
    bool eof = false;
    Error err;
    bool gather = false;
    std::unique_ptr<std::uint8_t[]> out;  // kTlsGather bytes, made at the first gathered record
    std::size_t outStart = 0, outEnd = 0;  // bytes not yet sent: out[outStart, outEnd)
  };

private:
  friend Result<std::unique_ptr<TlsStream>> TlsClient(std::unique_ptr<SocketStream> raw, const TlsConfig& config);
  explicit TlsStream(std::unique_ptr<SocketStream> raw);

  // Runs op (an engine call giving 1 on success) under the lock until it succeeds, waiting
  // for the socket in between as the engine asks.
  template <class Op>
  Error Drive(Op op);
  // Sends the gathered records, waiting for the socket outside the lock.
  Error FlushGathered();
  Error EngineError(int code);

  std::unique_ptr<SocketStream> raw_;
  ssl_st* ssl_ = nullptr;
  BioState bio_;
  PinCheck pin_;
  std::mutex mu_;
  bool fatal_ = false;         // the engine failed; no further TLS records may be sent
  Error readError_;            // met behind records a read already gave; the next read gives it
  bool handshakeDone_ = false;
  bool sentClose_ = false;
};

// A client connection that has not yet shaken hands.
Result<std::unique_ptr<TlsStream>> TlsClient(std::unique_ptr<SocketStream> raw, const TlsConfig& config);

}  // namespace wire
