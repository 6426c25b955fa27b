// The direct listener: the accept task and the per-connection handshakes,
// run with bounded concurrency and a time-out each so half-open connections cannot pile up.
#include "gateway/internal/agent/p2p_listener.h"

#include <array>
#include <cstring>

#include "gateway/internal/wire/shared_stream.h"

namespace agent {
namespace {

constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

}  // namespace

std::string ListenHost(const std::string& address) {
  const auto colon = address.rfind(':');
  return colon == std::string::npos ? std::string() : address.substr(0, colon);
}

namespace {
p2pState::Limits Defaulted(p2pState::Limits l) {
  if (l.maxHandshakes == 0) l.maxHandshakes = kDefaultP2PHandshakes;
  return l;
}
}  // namespace

p2pState::p2pState(std::unique_ptr<TcpListener> ln, Limits limits) : ln_(std::move(ln)), limits_(Defaulted(limits)) {}

p2pState::~p2pState() { stop(); }

void p2pState::startAccept() {
  tasks_.Spawn([this](std::stop_token stop) { acceptLoop(stop); });
}

void p2pState::stop() {
  stop_.request_stop();
  ln_->Close();
  {
    std::lock_guard<std::mutex> lock(hsMu_);
    for (const auto& c : inflight_) c->Close();
  }
  tasks_.JoinAll();
}

void p2pState::acceptLoop(std::stop_token stop) {
  for (;;) {
    auto accepted = ln_->Accept();
    if (!accepted) {
      if (accepted.error().Is(wire::ErrorKind::Closed) || stop.stop_requested()) return;
      std::unique_lock<std::mutex> lock(hsMu_);
      hsFreed_.wait_for(lock, stop, kAcceptRetry, [] { return false; });
      continue;
    }
    std::shared_ptr<wire::SocketStream> c = std::move(accepted).value();
    {
      std::unique_lock<std::mutex> lock(hsMu_);
      // Full: the oldest handshake goes. A real dialer sends its 36 bytes with the connect, so
      // the connections that stay longest are the idle ones.
      if (inflight_.size() >= limits_.maxHandshakes) inflight_.front()->Close();
      if (!hsFreed_.wait(lock, stop, [&] { return inflight_.size() < limits_.maxHandshakes; })) {
        c->Close();
        return;
      }
      inflight_.push_back(c);
    }
    if (!tasks_.Spawn([this, c](std::stop_token) { handshake(c); })) {
      c->Close();
      std::lock_guard<std::mutex> lock(hsMu_);
      inflight_.remove(c);
      return;
    }
  }
}

void p2pState::handshake(const std::shared_ptr<wire::SocketStream>& c) {
  std::array<std::uint8_t, kP2PHelloLen> hello{};
  bool complete = false;
  {
    // Leaves the in-progress list (where eviction and stop may close it) once the bytes are in.
    struct Reading {
      p2pState& s;
      const std::shared_ptr<wire::SocketStream>& c;
      ~Reading() {
        std::lock_guard<std::mutex> lock(s.hsMu_);
        s.inflight_.remove(c);
        s.hsFreed_.notify_all();
      }
    } reading{*this, c};
    c->SetDeadline(wire::Clock::now() + limits_.handshake);
    std::size_t got = 0;
    while (got < hello.size()) {
      const wire::IoResult r = c->Read(std::span<std::uint8_t>(hello).subspan(got));
      if (r.err) break;
      got += r.n;
    }
    complete = got == hello.size() && !c->Closed();
  }
  if (!complete) {
    c->Close();
    return;
  }
  if (std::memcmp(hello.data(), kP2PMagic.data(), kP2PMagic.size()) != 0) {
    c->Close();
    return;
  }
  const std::string sid(reinterpret_cast<const char*>(hello.data() + kP2PMagic.size()), kP2PSIDLen);
  std::shared_ptr<p2pSlot> slot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = slots_.find(sid);
    if (it != slots_.end()) slot = it->second;
  }
  // Deadlines go before the hand-over: from then on the session owns them.
  c->SetDeadline(wire::kNoDeadline);
  std::unique_ptr<wire::Stream> handed = std::make_unique<wire::SharedStream>(c);
  if (!slot || !slot->offer(handed)) {
    c->Close();
    return;
  }
  const std::uint8_t answer = kP2PAnswer;
  if (c->Write(std::span<const std::uint8_t>(&answer, 1)).err) c->Close();  // the session finds it closed
}

std::shared_ptr<p2pSlot> p2pState::reg(const std::string& sid) {
  auto slot = std::make_shared<p2pSlot>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    slots_[sid] = slot;  // an earlier slot stays with its session, which removes it
  }
  return slot;
}

void p2pState::unreg(const std::string& sid, const std::shared_ptr<p2pSlot>& slot) {
  if (!slot) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A later registration of the same id keeps its own slot.
    auto it = slots_.find(sid);
    if (it != slots_.end() && it->second == slot) slots_.erase(it);
  }
  slot->close();
}

void p2pState::setExt(const std::string& cand) {
  std::lock_guard<std::mutex> lock(mu_);
  ext_ = cand;
}

std::string p2pState::getExt() {
  std::lock_guard<std::mutex> lock(mu_);
  return ext_;
}

}  // namespace agent
