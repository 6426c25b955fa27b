// Direct connections between gateways: the listener that hands handshaken connections to the
// incoming sessions waiting for them, the candidate list, and the viewer side's dial race.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/internal/agent/config.h"
#include "gateway/internal/wire/stream.h"
#include "win/core/Clock.h"

namespace agent {

inline constexpr std::string_view kP2PMagic = "QVD1";
inline constexpr std::size_t kP2PSIDLen = 32;                                 // only such ids go direct
inline constexpr std::size_t kP2PHelloLen = kP2PMagic.size() + kP2PSIDLen;    // 36, sent in one write
inline constexpr std::uint8_t kP2PAnswer = 'K';
inline constexpr std::string_view kP2PDefaultListen = ":5940";
inline constexpr std::size_t kP2PMaxCands = 8;  // advertised, the external one included
inline constexpr std::size_t kP2PMaxDials = 9;  // tried by the viewer's race

// One waiting incoming session's hand-over slot: holds at most one connection.
class p2pSlot {
 public:
  // Without waiting: false (and c stays with the caller) when the slot is full or removed.
  bool offer(std::unique_ptr<wire::Stream>& c);
  // The handed-over connection, or null after limit (on the layer's clock) or a stop.
  std::unique_ptr<wire::Stream> wait(std::chrono::milliseconds limit, std::stop_token stop = {});
  // Refuses later offers and closes a connection nobody took.
  void close();

 private:
  std::mutex mu_;
  win::ClockCondition cv_;  // the wait runs on the layer's clock
  std::unique_ptr<wire::Stream> conn_;
  bool closed_ = false;
};

class p2pState;  // p2p.cpp: the listener, its tasks, the slot map and the external candidate

// The candidates for a listener at listenAddr ("host:port"): ext first when set, then, for the
// unspecified address, up and non-loopback interfaces' IPv4 addresses that are neither loopback
// nor link-local; otherwise the listener's own address. At most kP2PMaxCands entries.
std::vector<std::string> p2pCandsFor(const std::string& ext, const std::string& listenAddr,
                                     const std::vector<NetInterface>& ifaces);
// The machine's interfaces (the default source of Config::P2PInterfaces).
std::vector<NetInterface> SystemInterfaces();

// The viewer's race: handshakes with at most kP2PMaxDials candidates at once and gives the first
// connection answered 'K' within limit (null when none); later ones are closed.
std::unique_ptr<wire::Stream> p2pDial(const std::vector<std::string>& cands, const std::string& sid,
                                      std::chrono::milliseconds limit, std::stop_token stop = {});

// The remote address text of a connection, for log lines.
std::string p2pAddrString(const wire::Stream& c);

}  // namespace agent
