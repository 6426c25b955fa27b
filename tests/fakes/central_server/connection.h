// One TLS connection of the double, served by its own thread that alone touches the SSL object:
// it reads JSON lines (bounded) and hands them on, writes what others queue, and can turn into
// one half of a relay that forwards raw bytes to a peer connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

struct ssl_ctx_st;
struct ssl_st;

namespace central {

constexpr std::size_t kMaxLine = 4096;         // one line including its line feed
constexpr std::size_t kMaxQueued = 1u << 20;   // bytes waiting to be written to one connection
constexpr std::size_t kMaxRecorded = 64u << 20; // relay bytes written to one record file

class Connection;

// Called on the connection's own thread, never under its lock.
class ConnectionHandler {
public:
  virtual ~ConnectionHandler() = default;
  virtual void OnLine(const std::shared_ptr<Connection>& conn, const std::string& line) = 0;
  virtual void OnClosed(const std::shared_ptr<Connection>& conn, const std::string& reason) = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
  Connection(int number, int fd, ssl_ctx_st* ctx, ConnectionHandler& handler);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& Name() const { return name_; }
  void Start();
  // Queues bytes as they are; false once the connection is closed.
  bool Send(std::string bytes);
  void CloseAfterFlush();
  void Drop();
  // From OnLine only: bytes after the current line are relay bytes, held until StartRelay.
  void HoldForRelay();
  // Forwards held and later bytes to the peer; when this side ends, the peer ends after its flush.
  // False when this connection is already closing.
  bool StartRelay(const std::shared_ptr<Connection>& peer);
  // Before StartRelay: forwarded bytes are also appended to that file (at most kMaxRecorded).
  void RecordTo(const std::string& path);
  // From OnClosed only: the bytes held for a relay that never started.
  std::string TakeHeld() {
    std::string held = std::move(held_);
    held_.clear();
    return held;
  }
  // Bytes forwarded to the peer so far.
  std::uint64_t Relayed() const { return relayed_.load(); }

private:
  enum class Mode { Lines, Holding, Relaying };
  void Run();
  bool Handshake(std::string& reason);
  bool Deliver(const char* data, std::size_t size, std::string& reason);
  // Bytes to the relay peer, counted and recorded; false once the peer is closed.
  bool Forward(Connection& peer, const char* data, std::size_t size);
  bool Flush(bool& wantWrite, std::string& reason);
  void Wake();
  std::size_t Queued();

  const std::string name_;
  int fd_;
  ssl_ctx_st* ctx_;
  ConnectionHandler& handler_;
  ssl_st* ssl_ = nullptr;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::string lines_;    // own thread only
  std::string held_;     // own thread only
  std::FILE* record_ = nullptr;  // own thread only once relaying
  std::size_t recorded_ = 0;
  std::atomic<std::uint64_t> relayed_{0};
  Mode mode_ = Mode::Lines;  // own thread only, except through the requests below

  std::mutex mu_;
  std::deque<std::string> out_;
  std::size_t outFront_ = 0;  // bytes of out_.front() already written
  std::size_t queued_ = 0;
  bool closed_ = false;
  bool closeAfterFlush_ = false;
  bool drop_ = false;
  bool holdRequested_ = false;
  std::weak_ptr<Connection> peer_;
  bool relayRequested_ = false;
};

}  // namespace central
