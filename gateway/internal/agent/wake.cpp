// Wake-on-LAN packets and their destinations.
#include "gateway/internal/agent/wake.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "gateway/internal/agent/agent.h"
#include "gateway/internal/wire/normalize.h"

namespace agent {
namespace {

// The IPv4 address (network order) of a socket address, IPv4-mapped IPv6 included.
bool IPv4Of(const sockaddr* sa, in_addr& out) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) {
    out = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    // An ordinary IPv6 address has no IPv4 form, so the caller skips that interface entry.
    if (!IN6_IS_ADDR_V4MAPPED(&a6)) return false;
    std::memcpy(&out, a6.s6_addr + 12, 4);
    return true;
  }
  return false;
}

// The mask of a mapped address is the last 4 bytes of its 128-bit mask.
bool MaskOf(const sockaddr* sa, in_addr& out) {
  // getifaddrs may leave the netmask pointer null, and such an entry is refused here before its
  // family is read.
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) {
    out = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    std::memcpy(&out, reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr + 12, 4);
    return true;
  }
  return false;
}

std::string Dotted(in_addr a) {
  // The zeroed buffer makes a failed conversion come back as an empty string.
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

class UdpSocket {
 public:
  UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

MagicPacket magicPacket(const std::string& mac) {
  MagicPacket p{};
  std::array<std::uint8_t, 6> bytes{};
  // Each byte takes three characters, two hex digits and a separator, so byte 5 is read at offset
  // 15 of a 17-character address. A shorter text leaves the remaining bytes zero, while non-hex
  // digits make std::stoul throw, hence the need for normalized input.
  for (std::size_t i = 0; i < 6 && i * 3 + 1 < mac.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(std::stoul(mac.substr(i * 3, 2), nullptr, 16));
  }
  std::memset(p.data(), 0xFF, 6);
  // The last copy starts at 6 + 15 * 6 = 96 and ends at 102, exactly kMagicPacketLen.
  for (std::size_t r = 0; r < 16; ++r) std::memcpy(p.data() + 6 + r * 6, bytes.data(), 6);
  return p;
}

std::vector<std::string> broadcastAddrs() {
  // The general broadcast goes in first, so a failed interface listing still leaves one
  // destination.
  std::vector<std::string> out = {"255.255.255.255"};
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // Only adapters with carrier (running), never loopback.
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_RUNNING) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0)
      continue;
    in_addr addr{}, mask{};
    if (!IPv4Of(i->ifa_addr, addr) || !MaskOf(i->ifa_netmask, mask)) continue;
    if ((ntohl(addr.s_addr) & 0xFFFF0000u) == 0xA9FE0000u) continue;  // 169.254.0.0/16
    in_addr bcast{};
    bcast.s_addr = addr.s_addr | ~mask.s_addr;
    out.push_back(Dotted(bcast));
  }
  ::freeifaddrs(list);
  return out;
}

void sendWake(const std::vector<std::string>& macs, const WakeSettings& settings, const LogFunc& log,
              std::stop_token stop) {
  std::vector<MagicPacket> packets;
  for (const std::string& m : macs) {
    const std::string mac = wire::NormalizeMAC(m);
    // Invalid entries don't count towards the limit; repeated addresses do, and each gets its own
    // packet.
    if (mac.empty()) continue;
    packets.push_back(magicPacket(mac));
    if (packets.size() == kWakeMaxMACs) break;
  }
  if (packets.empty()) return;

  UdpSocket sock;
  const int on = 1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // Without SO_BROADCAST the system refuses sends to broadcast addresses. The zeroed local address
  // binds to any interface and a port the system picks.
  if (sock.fd() < 0 || ::setsockopt(sock.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      ::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    if (log) log(std::string("encendido remoto: ") + std::strerror(errno));
    return;
  }

  const std::vector<int> ports = settings.ports.empty() ? std::vector<int>{9, 7} : settings.ports;
  std::vector<in_addr> dests;
  for (const std::string& t : settings.targets.empty() ? broadcastAddrs() : settings.targets) {
    in_addr a{};
    // Text that isn't a dotted IPv4 address, such as a host name, is dropped silently.
    if (inet_pton(AF_INET, t.c_str(), &a) == 1) dests.push_back(a);
  }

  // The mutex guards no data; it exists because the interruptible wait needs a lock.
  std::mutex mu;
  std::condition_variable_any cv;
  int sent = 0;
  for (int pass = 0; pass < kWakePasses && !stop.stop_requested(); ++pass) {
    for (const MagicPacket& p : packets) {
      for (const in_addr& d : dests) {
        for (int port : ports) {
          // The cast below would wrap a larger number onto another port, 65545 becoming 9.
          if (port <= 0 || port > 65535) continue;
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_addr = d;
          to.sin_port = htons(static_cast<std::uint16_t>(port));
          // A failed send is just not counted, and the remaining destinations are still tried.
          if (::sendto(sock.fd(), p.data(), p.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to) == static_cast<ssize_t>(p.size())) {
            ++sent;
          }
        }
      }
    }
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is never true, so the wait ends by timeout or by a stop, which the loop
    // condition then sees.
    cv.wait_for(lock, stop, settings.passGap, [] { return false; });
  }
  if (log) {
    // The first number counts datagrams over all passes: 2 packets to 2 destinations on 2 ports in
    // 3 passes give 24.
    log("encendido remoto: enviados " + std::to_string(sent) + " paquetes para " + std::to_string(packets.size()) +
        " tarjeta(s) de red");
  }
}

void wakeService(Agent& a, const std::vector<std::string>& macs, std::stop_token stop) {
  WakeSettings s;
  s.ports = a.cfg().WakePorts;
  s.targets = a.cfg().WakeTargets;
  // The lambda holds the agent by reference, which works because sendWake calls it only before
  // returning.
  sendWake(macs, s, [&a](std::string_view line) { a.log(line); }, std::move(stop));
}

}  // namespace agent
