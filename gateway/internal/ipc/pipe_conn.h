// One accepted pipe conversation as a gateway stream: reads and writes without time limit, Close
// from another task wakes both with the closed-connection error.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "gateway/internal/wire/stream.h"
#include "win/sys/PipeConnection.h"

namespace ipc {

class PipeConn : public wire::Stream {
public:
  PipeConn(std::unique_ptr<win::PipeConnection> connection, std::string name);
  ~PipeConn() override;
  PipeConn(const PipeConn&) = delete;
  PipeConn& operator=(const PipeConn&) = delete;

  // A vanished peer reads as ErrorKind::Eof; after Close, ErrorKind::Closed.
  wire::IoResult Read(std::span<std::uint8_t> buf) override;
  // A vanished peer gives the closed-pipe error, with the count written so far.
  wire::IoResult Write(std::span<const std::uint8_t> data) override;
  wire::Error Close() override;  // idempotent

  // Pipes have no time limits: callers that need one close the connection from another task.
  wire::Error SetReadDeadline(wire::Deadline) override { return {}; }
  wire::Error SetWriteDeadline(wire::Deadline) override { return {}; }

  std::string LocalAddr() const override { return name_; }
  std::string RemoteAddr() const override { return name_; }

  // The client as the kernel saw it when it connected.
  const win::PipeCredentials& Peer() const { return connection_->Peer(); }

private:
  std::unique_ptr<win::PipeConnection> connection_;
  const std::string name_;
  std::atomic<bool> closed_{false};
};

// "io: read/write on closed pipe": the peer went away during a write.
wire::Error ClosedPipeError();
// A Windows code as an error value: the system's text, or "error N" without one.
wire::Error WinError(win::DWORD code);

}  // namespace ipc
