// Wake-on-LAN: magic packets for the MAC addresses of one "wake", sent as UDP broadcasts.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "gateway/internal/agent/config.h"

namespace agent {

class Agent;

inline constexpr std::size_t kWakeMaxMACs = 8;
inline constexpr std::size_t kMagicPacketLen = 102;
inline constexpr int kWakePasses = 3;
inline constexpr std::chrono::milliseconds kWakePassGap{300};

using MagicPacket = std::array<std::uint8_t, kMagicPacketLen>;

// 6 bytes 0xFF, then the MAC 16 times; mac is in NormalizeMAC's form.
MagicPacket magicPacket(const std::string& mac);

// 255.255.255.255, then the directed broadcast address of every IPv4 subnet of the machine's
// interfaces that are up and not loopback (link-local ones left out), in the system's order.
std::vector<std::string> broadcastAddrs();

struct WakeSettings {
  std::vector<int> ports;            // empty: 9 and 7
  std::vector<std::string> targets;  // IPv4 addresses; empty: broadcastAddrs()
  std::chrono::milliseconds passGap = kWakePassGap;
};

// Sends the packets for the first 8 valid entries of macs and logs the count; nothing (and no
// log line) when none is valid. A stop ends the pass waits early.
void sendWake(const std::vector<std::string>& macs, const WakeSettings& settings, const LogFunc& log,
              std::stop_token stop);

// Services::wake of the program: sendWake with the agent's ports, targets and log.
void wakeService(Agent& a, const std::vector<std::string>& macs, std::stop_token stop);

}  // namespace agent
