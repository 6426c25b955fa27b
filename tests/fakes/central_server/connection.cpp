// The per-connection event loop: non-blocking TLS over poll, woken by a pipe when others queue
// bytes or ask it to close, so reads and writes on one SSL object never run concurrently.
#include "connection.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace central {

namespace {

constexpr int kHandshakeMillis = 15000;
constexpr int kIdlePollMillis = 1000;
constexpr int kBackPressureMillis = 20;
// Up to this many bytes of records that already arrived are read before they are handed on, so a
// relay forwards bulk data in a few large pieces rather than one per record.
constexpr std::size_t kReadBatch = 256 * 1024;

}  // namespace

Connection::Connection(int number, int fd, ssl_ctx_st* ctx, ConnectionHandler& handler)
    : name_("c" + std::to_string(number)), fd_(fd), ctx_(ctx), handler_(handler) {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
  }
}

Connection::~Connection() {
  if (record_) std::fclose(record_);
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) close(fd_);
  if (wakeRead_ >= 0) close(wakeRead_);
  if (wakeWrite_ >= 0) close(wakeWrite_);
}

void Connection::Start() {
  std::thread([self = shared_from_this()] { self->Run(); }).detach();
}

bool Connection::Send(std::string bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || closeAfterFlush_ || drop_) return false;
    queued_ += bytes.size();
    out_.push_back(std::move(bytes));
  }
  Wake();
  return true;
}

void Connection::CloseAfterFlush() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closeAfterFlush_ = true;
  }
  Wake();
}

void Connection::Drop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    drop_ = true;
  }
  Wake();
}

void Connection::HoldForRelay() {
  std::lock_guard<std::mutex> lock(mu_);
  holdRequested_ = true;
}

bool Connection::StartRelay(const std::shared_ptr<Connection>& peer) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || drop_ || closeAfterFlush_) return false;
    peer_ = peer;
    relayRequested_ = true;
  }
  Wake();
  return true;
}

void Connection::RecordTo(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!record_) record_ = std::fopen(path.c_str(), "ab");
}

void Connection::Wake() {
  if (wakeWrite_ < 0) return;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = write(wakeWrite_, &byte, 1);  // a full pipe already wakes
}

std::size_t Connection::Queued() {
  std::lock_guard<std::mutex> lock(mu_);
  return queued_;
}

bool Connection::Handshake(std::string& reason) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeMillis);
  for (;;) {
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) return true;
    const int err = SSL_get_error(ssl_, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      reason = "tls handshake failed";
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      reason = "tls handshake timed out";
      return false;
    }
    pollfd p{fd_, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

// Writes queued bytes until done or the socket is full; runs on the own thread.
bool Connection::Flush(bool& wantWrite, std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  wantWrite = false;
  while (!out_.empty()) {
    const std::string& front = out_.front();
    if (outFront_ == front.size()) {
      out_.pop_front();
      outFront_ = 0;
      continue;
    }
    const int r = SSL_write(ssl_, front.data() + outFront_, static_cast<int>(front.size() - outFront_));
    if (r > 0) {
      const bool wasHalfFull = queued_ >= kMaxQueued / 2;
      outFront_ += static_cast<std::size_t>(r);
      queued_ -= static_cast<std::size_t>(r);
      // A relay source paused on this full queue reads again once half of it went out, not at
      // its next poll, and then has room for a long run of reads.
      if (wasHalfFull && queued_ < kMaxQueued / 2) {
        if (auto source = peer_.lock()) source->Wake();
      }
      continue;
    }
    const int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
      wantWrite = true;
      return true;
    }
    reason = "write error";
    return false;
  }
  return true;
}

bool Connection::Forward(Connection& peer, const char* data, std::size_t size) {
  if (!peer.Send(std::string(data, size))) return false;
  relayed_ += size;
  if (record_ && recorded_ < kMaxRecorded) {
    const std::size_t n = std::min(size, kMaxRecorded - recorded_);
    recorded_ += std::fwrite(data, 1, n, record_);
    std::fflush(record_);
  }
  return true;
}

bool Connection::Deliver(const char* data, std::size_t size, std::string& reason) {
  if (mode_ == Mode::Relaying) {
    auto peer = peer_.lock();
    if (!peer || !Forward(*peer, data, size)) {
      reason = "relay peer closed";
      return false;
    }
    return true;
  }
  if (mode_ == Mode::Holding) {
    held_.append(data, size);
    return true;
  }
  lines_.append(data, size);
  for (;;) {
    const std::size_t end = lines_.find('\n');
    if (end == std::string::npos) {
      if (lines_.size() >= kMaxLine) {
        reason = "line too long";
        return false;
      }
      return true;
    }
    if (end + 1 > kMaxLine) {
      reason = "line too long";
      return false;
    }
    const std::string line = lines_.substr(0, end);
    lines_.erase(0, end + 1);
    handler_.OnLine(shared_from_this(), line);
    std::lock_guard<std::mutex> lock(mu_);
    if (drop_ || closeAfterFlush_) return true;  // lines behind a refusal go unanswered
    if (holdRequested_) {
      mode_ = Mode::Holding;
      held_ = std::move(lines_);
      lines_.clear();
      return true;
    }
  }
}

void Connection::Run() {
  std::string reason = "closed by peer";
  ssl_ = SSL_new(ctx_);
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  if (!ssl_ || wakeRead_ < 0 || SSL_set_fd(ssl_, fd_) != 1) {
    reason = "setup failed";
  } else {
    SSL_set_accept_state(ssl_);
    if (Handshake(reason)) {
      std::vector<char> buf(kReadBatch);
      for (;;) {
        bool closeNow = false;
        bool relayNow = false;
        bool finishing = false;
        {
          std::lock_guard<std::mutex> lock(mu_);
          closeNow = drop_;
          relayNow = relayRequested_;
          relayRequested_ = false;
          finishing = closeAfterFlush_;
        }
        if (closeNow) {
          reason = "dropped";
          break;
        }
        if (relayNow && mode_ != Mode::Relaying) {
          mode_ = Mode::Relaying;
          if (!held_.empty()) {
            std::string held = std::move(held_);
            held_.clear();
            if (!Deliver(held.data(), held.size(), reason)) break;
          }
        }
        bool wantWrite = false;
        if (!Flush(wantWrite, reason)) break;
        if (finishing && !wantWrite) {
          SSL_shutdown(ssl_);
          reason = "closed";
          break;
        }
        // Back-pressure: a full peer queue or a full hold buffer pauses reading.
        bool canRead = !finishing;
        if (mode_ == Mode::Holding && held_.size() >= kMaxQueued) canRead = false;
        if (mode_ == Mode::Relaying) {
          auto peer = peer_.lock();
          if (peer && peer->Queued() >= kMaxQueued) canRead = false;
        }
        if (canRead) {
          std::size_t got = 0;
          int r = 0;
          do {
            r = SSL_read(ssl_, buf.data() + got, static_cast<int>(buf.size() - got));
            if (r > 0) got += static_cast<std::size_t>(r);
          } while (r > 0 && got < buf.size() && SSL_has_pending(ssl_));
          if (got > 0) {
            // A failure behind the batch comes again at the next read.
            if (!Deliver(buf.data(), got, reason)) break;
            continue;
          }
          const int err = SSL_get_error(ssl_, r);
          if (err == SSL_ERROR_WANT_WRITE) {
            wantWrite = true;
          } else if (err != SSL_ERROR_WANT_READ) {
            reason = err == SSL_ERROR_ZERO_RETURN ? "closed by peer" : "read error or end of stream";
            break;
          }
        }
        pollfd p[2] = {{fd_, static_cast<short>((canRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0},
                       {wakeRead_, POLLIN, 0}};
        poll(p, 2, canRead ? kIdlePollMillis : kBackPressureMillis);
        char drain[64];
        while (read(wakeRead_, drain, sizeof drain) > 0) {
        }
      }
    }
  }
  std::shared_ptr<Connection> peer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    out_.clear();
    queued_ = 0;
    peer = peer_.lock();
    peer_.reset();
  }
  shutdown(fd_, SHUT_RDWR);
  // A peer set means a relay was asked for, even if this thread never got to forward a byte: what
  // it held goes to the peer first.
  if (peer && !held_.empty()) {
    Forward(*peer, held_.data(), held_.size());
    held_.clear();
  }
  if (peer) peer->CloseAfterFlush();
  handler_.OnClosed(shared_from_this(), reason);
}

}  // namespace central
