// A connection to the central server: JSON lines first, then possibly raw bytes (relay stream,
// installer) read through the same buffer, so nothing that arrived behind the last line is lost.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "gateway/internal/wire/msg.h"
#include "gateway/internal/wire/stream.h"

namespace wire {

constexpr std::size_t kMaxLine = 4096;        // one line, its line feed included
constexpr std::size_t kReadBufferSize = 32768;

class Conn : public Stream {
public:
  explicit Conn(std::unique_ptr<Stream> stream);

  // The message's JSON text and a line feed, in one write under the write lock.
  Error Send(const Msg& m);
  // The next line's message; a positive limit bounds the wait (the read deadline is cleared
  // again before returning), 0 waits without one. Only one task may receive.
  Result<Msg> Recv(std::chrono::milliseconds limit);

  IoResult Read(std::span<std::uint8_t> buf) override;  // through the line buffer
  IoResult Write(std::span<const std::uint8_t> data) override { return stream_->Write(data); }
  Error Close() override { return stream_->Close(); }
  bool CanCloseWrite() const override { return stream_->CanCloseWrite(); }
  Error CloseWrite() override { return stream_->CloseWrite(); }
  Error SetReadDeadline(Deadline d) override { return stream_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return stream_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return stream_->LocalAddr(); }
  std::string RemoteAddr() const override { return stream_->RemoteAddr(); }

  Stream& Underlying() { return *stream_; }

private:
  Result<std::string> ReadLine();
  Error Fill();

  std::unique_ptr<Stream> stream_;
  std::mutex writeMu_;
  // kReadBufferSize bytes, left uninitialised: only bytes a read filled are ever looked at.
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t start_ = 0, end_ = 0;  // unread bytes are buf_[start_, end_)
};

inline std::unique_ptr<Conn> NewConn(std::unique_ptr<Stream> stream) {
  return std::make_unique<Conn>(std::move(stream));
}

}  // namespace wire
