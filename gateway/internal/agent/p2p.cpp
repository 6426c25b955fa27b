// Direct connections: the hand-over slot, the candidate list, the viewer's dial race, and the
// agent's side (start with its fallback port, stop, registration, external candidate).
#include "gateway/internal/agent/p2p.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "gateway/internal/agent/agent.h"
#include "gateway/internal/agent/dial.h"
#include "gateway/internal/agent/p2p_listener.h"
#include "win/core/Clock.h"

namespace agent {
namespace {

// An IPv4 address (also mapped into IPv6) fit to advertise: neither loopback nor link-local.
bool AdvertisableIPv4(const std::string& text, std::string& v4) {
  // Tries the text as dotted IPv4 first, then as an IPv6 address with an IPv4 one mapped inside;
  // v4 is set only on success.
  in_addr a{};
  in6_addr a6{};
  const bool v4Text = inet_pton(AF_INET, text.c_str(), &a) == 1;
  if (!v4Text) {
    if (inet_pton(AF_INET6, text.c_str(), &a6) != 1 || !IN6_IS_ADDR_V4MAPPED(&a6)) return false;
    // A mapped address carries the IPv4 one in its last four bytes, already in network order, so
    // they are copied unchanged.
    std::memcpy(&a, &a6.s6_addr[12], 4);
  }
  const std::uint32_t h = ntohl(a.s_addr);
  if ((h >> 24) == 127 || (h >> 16) == 0xA9FE) return false;
  char buf[INET_ADDRSTRLEN] = {};
  // Formatting from the binary value turns a mapped address into plain dotted text, ready for a
  // port to be appended.
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  v4 = buf;
  return true;
}

bool Unspecified(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

// "host:port" with a port, and a host that is bracketed when it holds ':'.
bool SplitsHostPort(const std::string& cand) {
  // The last colon marks the port: "[::1]:5000" splits into "[::1]" and "5000". A bare "::1"
  // leaves ":" as its host, which is not bracketed and is refused.
  const auto colon = cand.rfind(':');
  if (colon == std::string::npos || colon + 1 == cand.size()) return false;
  const std::string host = cand.substr(0, colon);
  if (host.find(':') != std::string::npos) return host.size() >= 2 && host.front() == '[' && host.back() == ']';
  return true;
}

// The race's results: the first connection goes to the caller, every later one is closed.
struct Race {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<wire::Stream>> ready;
  std::size_t dialers = 0;  // still running
  // Set under mu once p2pDial stops waiting, with or without a winner; from then on a dialer
  // closes what it reached.
  bool taken = false;
};

// Connects, sends the hello and reads one answer byte, all within the race's deadline. Only
// kP2PAnswer counts as success, so a port that merely accepts connections does not win.
void DialOne(const std::shared_ptr<Race>& race, const std::string& cand, const std::array<std::uint8_t, kP2PHelloLen>& hello,
             wire::Deadline deadline, std::stop_token stop) {
  std::unique_ptr<wire::Stream> won;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - wire::Clock::now());
  // The thread may start late; with no time left it skips the dial but must still count itself out
  // below.
  if (left.count() > 0) {
    if (auto dialed = DialTCP(cand, left, stop)) {
      std::unique_ptr<wire::SocketStream> c = std::move(dialed).value();
      c->SetDeadline(deadline);
      std::uint8_t answer = 0;
      const bool ok = !c->Write(hello).err && !c->Read(std::span<std::uint8_t>(&answer, 1)).err && answer == kP2PAnswer;
      if (ok) {
        // The deadline was meant for the hello alone; left in place, it would cut off the session
        // later.
        c->SetDeadline(wire::kNoDeadline);
        won = std::move(c);
      } else {
        c->Close();
      }
    }
  }
  // Handing over the stream and lowering the count happen under one lock, so p2pDial cannot see
  // zero dialers and an empty queue while a winner is on its way.
  std::lock_guard<std::mutex> lock(race->mu);
  if (won) {
    if (race->taken) {
      won->Close();  // the race already has its connection
    } else {
      race->ready.push_back(std::move(won));
    }
  }
  --race->dialers;
  race->cv.notify_all();
}

std::vector<std::string> CandsOf(const Config& cfg, p2pState& s) {
  const std::string bound = s.listener().Addr();
  const std::string host = ListenHost(bound);
  std::vector<NetInterface> ifaces;
  // Interfaces are looked up only when listening on all addresses; a specific address is its own
  // candidate.
  if (host == "[::]" || host == "0.0.0.0") ifaces = cfg.P2PInterfaces ? cfg.P2PInterfaces() : SystemInterfaces();
  return p2pCandsFor(s.getExt(), bound, ifaces);
}

std::string JoinCands(const std::vector<std::string>& cands) {
  std::string s = "[";
  for (std::size_t i = 0; i < cands.size(); ++i) s += (i ? " " : "") + cands[i];
  return s + "]";
}

}  // namespace

// The first offer is kept. Ownership moves only when this returns true; on false c is untouched
// and still the caller's to close.
bool p2pSlot::offer(std::unique_ptr<wire::Stream>& c) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || conn_) return false;
    conn_ = std::move(c);
  }
  cv_.NotifyAll();
  return true;
}

std::unique_ptr<wire::Stream> p2pSlot::wait(std::chrono::milliseconds limit, std::stop_token stop) {
  const std::uint64_t deadline = win::GetClock().NowMs() + static_cast<std::uint64_t>(limit.count());
  auto wake = [this] {
    // Notifying under the lock closes the gap between the waiter's check and its sleep, where a
    // stop would otherwise go unnoticed.
    std::lock_guard<std::mutex> lock(mu_);
    cv_.NotifyAll();
  };
  // Must come before the lock below: if a stop was already requested, the callback runs right here
  // and takes mu_ itself, which would deadlock the other way round.
  std::stop_callback onStop(stop, wake);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Tested before the stop and the deadline, so a connection that arrives at the last moment is
    // still handed out. The loop repeats the tests after each wake-up, whatever caused it.
    if (conn_) return std::move(conn_);
    if (closed_ || stop.stop_requested() || win::GetClock().NowMs() >= deadline) return nullptr;
    cv_.WaitUntil(lock, deadline);
  }
}

// Refuses later offers and closes a connection nobody took, such as one offered after wait gave
// up. The stream is closed outside the lock, so a slow close does not hold up other callers.
void p2pSlot::close() {
  std::unique_ptr<wire::Stream> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    left = std::move(conn_);
  }
  cv_.NotifyAll();
  if (left) left->Close();
}

std::vector<std::string> p2pCandsFor(const std::string& ext, const std::string& listenAddr,
                                     const std::vector<NetInterface>& ifaces) {
  std::vector<std::string> out;
  if (!ext.empty()) out.push_back(ext);
  const auto colon = listenAddr.rfind(':');
  if (colon == std::string::npos) return out;
  const std::string host = listenAddr.substr(0, colon), port = listenAddr.substr(colon + 1);
  if (!Unspecified(host)) {
    if (out.size() < kP2PMaxCands) out.push_back(listenAddr);
    return out;
  }
  for (const NetInterface& i : ifaces) {
    if (!i.up || i.loopback) continue;
    for (const std::string& a : i.addrs) {
      std::string v4;
      if (!AdvertisableIPv4(a, v4)) continue;
      if (out.size() >= kP2PMaxCands) return out;
      out.push_back(v4 + ":" + port);
    }
  }
  return out;
}

std::vector<NetInterface> SystemInterfaces() {
  std::vector<NetInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  std::map<std::string, std::size_t> index;  // keeps the system's order of interfaces
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_name == nullptr) continue;
    // The system gives one entry per address, so a name can repeat. For a known name emplace keeps
    // the old index, and the address joins that interface.
    auto [it, fresh] = index.emplace(i->ifa_name, out.size());
    if (fresh) {
      out.push_back(NetInterface{i->ifa_name, (i->ifa_flags & IFF_UP) != 0, (i->ifa_flags & IFF_LOOPBACK) != 0, {}});
    }
    // An entry may have no address; its interface is listed all the same.
    if (i->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out[it->second].addrs.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

std::unique_ptr<wire::Stream> p2pDial(const std::vector<std::string>& cands, const std::string& sid,
                                      std::chrono::milliseconds limit, std::stop_token stop) {
  // The hello has room for exactly kP2PSIDLen bytes of sid, and the copy below reads that many, so
  // another length must not get past here.
  if (cands.empty() || sid.size() != kP2PSIDLen) return nullptr;
  const wire::Deadline deadline = wire::Clock::now() + limit;
  std::array<std::uint8_t, kP2PHelloLen> hello{};
  std::memcpy(hello.data(), kP2PMagic.data(), kP2PMagic.size());
  std::memcpy(hello.data() + kP2PMagic.size(), sid.data(), kP2PSIDLen);

  auto race = std::make_shared<Race>();
  // Malformed candidates count towards this limit too, although they are skipped without a dial.
  const std::size_t n = std::min(cands.size(), kP2PMaxDials);
  for (std::size_t i = 0; i < n; ++i) {
    if (!SplitsHostPort(cands[i])) continue;
    {
      std::lock_guard<std::mutex> lock(race->mu);
      // Counted before the thread starts; if the thread did it, the wait below could find zero
      // dialers and give up at once.
      ++race->dialers;
    }
    // Each dialer ends by the deadline at the latest; it owns its share of the race.
    std::thread(DialOne, race, cands[i], hello, deadline, stop).detach();
  }
  // The whole race ends by the deadline: a dialer still resolving a name is left behind, and what it
  // reaches later is closed.
  std::unique_lock<std::mutex> lock(race->mu);
  // Ends with the first winner, when the last dialer has failed, or at the deadline. With no
  // usable candidate the count is still zero and it returns immediately.
  race->cv.wait_until(lock, deadline, [&] { return !race->ready.empty() || race->dialers == 0; });
  race->taken = true;
  if (race->ready.empty()) return nullptr;
  std::unique_ptr<wire::Stream> first = std::move(race->ready.front());
  race->ready.pop_front();
  // Several dialers may have succeeded before this thread woke; the first in the queue is kept and
  // the others are closed.
  for (auto& late : race->ready) late->Close();
  race->ready.clear();
  return first;
}

std::string p2pAddrString(const wire::Stream& c) { return c.RemoteAddr(); }

void Agent::startP2P() {
  if (cfg_.DisableP2P) return;
  const std::string addr = cfg_.P2PListen.empty() ? std::string(kP2PDefaultListen) : cfg_.P2PListen;
  auto ln = TcpListener::Listen(addr);
  if (!ln) ln = TcpListener::Listen(ListenHost(addr) + ":0");  // the port is taken: any free one
  if (!ln) {
    log("conexión directa desactivada: no se pudo abrir un puerto: " + ln.error().Message());
    return;
  }
  p2pState::Limits limits;
  limits.handshake = cfg_.Timing.p2pHandshake;
  limits.maxHandshakes = cfg_.P2PMaxHandshakes;
  p2p_ = std::make_shared<p2pState>(std::move(ln).value(), limits);
  log("conexión directa: escuchando en " + p2p_->listener().Addr() + " (" + JoinCands(CandsOf(cfg_, *p2p_)) + ")");
  p2p_->startAccept();
}

void Agent::stopP2P() {
  if (p2p_) p2p_->stop();
}

// The copied pointer keeps the state alive for the caller after the lock is released.
std::shared_ptr<p2pState> Agent::p2pShared() {
  std::lock_guard<std::mutex> lock(mu_);
  return p2p_;
}

bool Agent::p2pUp() { return p2pShared() != nullptr; }

int Agent::p2pPort() {
  const std::shared_ptr<p2pState> s = p2pShared();
  return s ? s->listener().Port() : 0;
}

std::vector<std::string> Agent::p2pCands() {
  const std::shared_ptr<p2pState> s = p2pShared();
  return s ? CandsOf(cfg_, *s) : std::vector<std::string>();
}

// Gives null when direct connections are off or the sid has the wrong length; handleIncoming then
// ends the session if the viewer still chooses the direct route.
std::shared_ptr<p2pSlot> Agent::p2pRegister(const std::string& sid) {
  const std::shared_ptr<p2pState> s = p2pShared();
  if (!s || sid.size() != kP2PSIDLen) return nullptr;
  return s->reg(sid);
}

void Agent::p2pUnregister(const std::string& sid, const std::shared_ptr<p2pSlot>& slot) {
  const std::shared_ptr<p2pState> s = p2pShared();
  if (s) {
    s->unreg(sid, slot);
  } else if (slot) {
    // With no state to remove it from, the slot is closed directly, so a connection already
    // offered does not stay open.
    slot->close();
  }
}

void Agent::setExt(const std::string& cand) {
  const std::shared_ptr<p2pState> s = p2pShared();
  if (s) s->setExt(cand);
}

// Stores the address before calling sendCands, so the list built from the state can already
// include it.
void Agent::setExtCand(const std::string& cand) {
  setExt(cand);
  sendCands();
}

std::string Agent::getExt() {
  const std::shared_ptr<p2pState> s = p2pShared();
  return s ? s->getExt() : std::string();
}

}  // namespace agent
