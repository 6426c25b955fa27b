// The machine inventory record carried by "inv", with the size limits that keep it well within
// one control line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wire {

struct Disk {
  std::string Drive;  // "C:"
  std::int64_t TotalMB = 0;
  std::int64_t FreeMB = 0;
  bool operator==(const Disk&) const = default;
};

struct NIC {
  std::string Name;
  std::string MAC;               // upper-case hex pairs joined by ':'
  std::vector<std::string> IPs;  // dotted IPv4
  bool operator==(const NIC&) const = default;
};

struct Inventory {
  std::string OS;
  std::string Build;
  std::string Arch;
  std::string Hostname;
  std::string User;
  std::string Manufacturer;
  std::string Model;
  std::string CPU;
  std::int32_t Cores = 0;
  std::int64_t RAMMB = 0;
  std::int64_t UptimeMin = 0;
  std::vector<Disk> Disks;
  std::vector<NIC> NICs;
  bool operator==(const Inventory&) const = default;
};

// Limits applied before sending: texts keep their first bytes (never splitting a UTF-8
// character), lists their first entries.
constexpr std::size_t kInvMaxOS = 80, kInvMaxBuild = 40, kInvMaxArch = 16, kInvMaxHost = 64,
                      kInvMaxUser = 128, kInvMaxManufacturer = 80, kInvMaxModel = 80,
                      kInvMaxCPU = 120, kInvMaxDisks = 26, kInvMaxNICs = 16, kInvMaxDrive = 8,
                      kInvMaxNICName = 80, kInvMaxMAC = 17, kInvMaxIPs = 8, kInvMaxIP = 45;

// The record's JSON text at most: a control line of 4096 bytes less the message around it
// ({"t":"inv","inv": ... } and the line feed) and room to spare.
constexpr std::size_t kInvMaxJson = 4096 - 64;

// Cuts each field to its limit, then drops adapters, disks and texts until the record fits.
void Sanitize(Inventory& inv);

// JSON object text of the record, members in their fixed order, empty ones left out.
void AppendInventoryJson(std::string& out, const Inventory& inv);

}  // namespace wire
