// The machine inventory sent to the central server, read from this machine: os-release, the
// kernel, /proc, /sys, the mounted disks, the network interfaces and the user at the console.
#pragma once

#include <string>
#include <vector>

#include "gateway/internal/wire/inventory.h"

namespace strovin {

// Where the collector reads; the defaults are the machine's own files.
struct InventorySources {
  std::vector<std::string> osRelease = {"/etc/os-release", "/usr/lib/os-release"};
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string mounts = "/proc/self/mounts";
  std::string seat = "/run/systemd/seats/seat0";  // logind's record of the console seat
  std::string utmp = "/var/run/utmp";
};

// A network interface as the adapter list sees it: the MAC text from /sys (any length) and the
// IPv4 addresses in dotted form, link-local ones included.
struct InterfaceInfo {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::string hwaddr;
  std::vector<std::string> ipv4;
};

// A new, sanitised record.
wire::Inventory CollectInventory(const InventorySources& src = {});

// The adapters of these interfaces: loopback and non-6-byte hardware addresses left out,
// link-local addresses dropped, kept when up or addressed, most addresses first.
std::vector<wire::NIC> AdaptersOf(const std::vector<InterfaceInfo>& ifaces);

// The machine's interfaces, in the system's order, hardware addresses from <sys>/class/net.
std::vector<InterfaceInfo> SystemInterfaceInfo(const std::string& sys = "/sys");

}  // namespace strovin
