// Inventory collection. Every file is read with a size limit; a missing or odd source leaves its
// fields empty.
#include "gateway/cmd/strovin/Inventory.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

namespace strovin {
namespace {

namespace fs = std::filesystem;

// Builds the machine's inventory record from kernel files, system calls and login records.
// CollectInventory drives it: it fills the simple fields itself, takes disks from the mount table
// through Disks, the user from ConsoleUser and adapters from SystemInterfaceInfo filtered by
// AdaptersOf, then sanitises the whole. Text sources pass through ReadBounded and are cut up by
// small helpers that return empty text when a key or file is absent, so one failed source does not
// stop the others. Paths come from InventorySources, but system calls such as uname, statvfs and
// getifaddrs ask the running machine whatever those paths say.
constexpr std::size_t kSmallFile = 64 * 1024;     // os-release, sysfs values, seat record
constexpr std::size_t kLargeFile = 1024 * 1024;   // /proc/cpuinfo, the mount table
// Bounds the walk through the login records, however long that file has grown.
constexpr std::size_t kMaxUtmpRecords = 4096;
constexpr std::int64_t kMiB = 1048576;

// At most limit bytes of a file; nothing when it cannot be opened.
std::optional<std::string> ReadBounded(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The buffer is made at the full limit and then cut to what was read, because files under /proc
  // commonly report a size of 0 and cannot be sized beforehand.
  std::string out(limit, '\0');
  in.read(out.data(), static_cast<std::streamsize>(limit));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

std::string Trim(std::string_view s) {
  const auto* b = s.begin();
  const auto* e = s.end();
  while (b != e && std::isspace(static_cast<unsigned char>(*b))) ++b;
  while (e != b && std::isspace(static_cast<unsigned char>(e[-1]))) --e;
  return std::string(b, e);
}

// A run of blanks is only noted, and written as one space when the next visible character comes:
// "A   B" becomes "A B".
std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : Trim(s)) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = true;
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// The lines are views into text, which must outlive them. A final newline adds no empty line:
// "a\nb\n" gives "a" and "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// An os-release value: unquoted, or in single or double quotes with backslash escapes.
std::string OsReleaseValue(std::string_view v) {
  std::string s = Trim(v);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    const char q = s.front();
    std::string out;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
      // Backslash escapes count only inside double quotes; in single quotes the backslash is kept.
      // The bound stops the closing quote from being taken as the escaped character.
      if (q == '"' && s[i] == '\\' && i + 2 < s.size()) ++i;
      out.push_back(s[i]);
    }
    return out;
  }
  return s;
}

std::map<std::string, std::string> OsRelease(const std::vector<std::string>& paths) {
  std::map<std::string, std::string> out;
  for (const std::string& p : paths) {
    auto text = ReadBounded(p, kSmallFile);
    // An absent file moves on to the next path; one that opens ends the search even if it holds no
    // usable line.
    if (!text) continue;
    for (std::string_view line : Lines(*text)) {
      const auto eq = line.find('=');
      if (eq == std::string_view::npos || line.starts_with('#')) continue;
      out.emplace(Trim(line.substr(0, eq)), OsReleaseValue(line.substr(eq + 1)));
    }
    break;  // the first file present is the machine's
  }
  return out;
}

// "key<blanks>: value" lines (cpuinfo, meminfo): the first value of key.
std::string Field(std::string_view text, std::string_view key) {
  for (std::string_view line : Lines(text)) {
    const auto colon = line.find(':');
    // The key is trimmed before comparing because cpuinfo pads it with tabs. The first match is
    // enough there, as the file repeats its block for each processor.
    if (colon == std::string_view::npos || Trim(line.substr(0, colon)) != key) continue;
    return Trim(line.substr(colon + 1));
  }
  return {};
}

std::string SysValue(const std::string& path) {
  auto text = ReadBounded(path, kSmallFile);
  return text ? Trim(*text) : std::string();
}

std::int64_t ToMiB(unsigned long long blocks, unsigned long long size) {
  // The product of two 64-bit numbers can pass 64 bits, so it is formed in 128 and clamped at the
  // end. 262144 blocks of 4096 bytes are 1073741824 bytes, which gives 1024.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(blocks) * size;
  const unsigned __int128 mib = bytes / kMiB;
  return mib > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(mib);
}

// Mount-table fields escape blanks and the like as \ooo.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
      // Three octal digits make one byte: "\040" is 0, 4 << 3 and 0, that is 32, a space. The
      // loop's own step passes the backslash, and i += 3 passes the digits.
      out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The sysfs directory of a mounted block device, or empty.
fs::path BlockDir(const std::string& sys, const std::string& source) {
  std::error_code ec;
  // Follows links, so that a mapper name under /dev leads to the kernel's own device name, which
  // is what class/block lists.
  const fs::path real = fs::canonical(source, ec);
  const std::string name = ec ? fs::path(source).filename().string() : real.filename().string();
  fs::path dir = fs::path(sys) / "class" / "block" / name;
  // The class entry is itself a link; resolving it gives the real device directory, in which a
  // partition lies below its disk. FixedDisk relies on that when it takes the parent.
  if (!name.empty() && fs::exists(dir, ec)) return fs::canonical(dir, ec);
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
  // When the name is not listed, the device number still finds the directory: major 8, minor 1 is
  // looked up as dev/block/8:1.
  dir = fs::path(sys) / "dev" / "block" / (std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
  if (!fs::exists(dir, ec)) return {};
  return fs::canonical(dir, ec);
}

// A fixed disk: a block device that is not removable, optical, a loop or a RAM disk.
bool FixedDisk(const fs::path& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  // A partition has no "removable" file of its own, so the question is put to the whole disk: for
  // .../sda/sda1 that is .../sda.
  const fs::path disk = fs::exists(dir / "partition", ec) ? dir.parent_path() : dir;
  const std::string name = disk.filename().string();
  for (const char* p : {"loop", "ram", "zram", "sr", "fd"}) {
    if (name.starts_with(p)) return false;
  }
  // A missing or unreadable value reads as empty and so counts as not fixed.
  return SysValue((disk / "removable").string()) == "0";
}

// A disk's name within the record's few bytes, unlike every other's: its mount point where that fits
// ("/", "/home"), else its device's name ("sdb1"), else "disk" and a number.
std::string DiskName(const std::string& target, const std::string& dir, std::set<std::string>& taken) {
  const std::string device = fs::path(dir).filename().string();
  for (const std::string& name : {target, device}) {
    // The length is tested before the insert, so a name too long to use is not marked as taken.
    if (!name.empty() && name.size() <= wire::kInvMaxDrive && taken.insert(name).second) return name;
  }
  for (std::size_t n = 1;; ++n) {
    std::string name = "disk" + std::to_string(n);
    if (taken.insert(name).second) return name;
  }
}

std::vector<wire::Disk> Disks(const InventorySources& src) {
  std::vector<wire::Disk> out;
  auto table = ReadBounded(src.mounts, kLargeFile);
  if (!table) return out;
  // A table cut at the limit ends in a partial line, whose mount point would be wrong.
  if (table->size() == kLargeFile) table->resize(table->rfind('\n') == std::string::npos ? 0 : table->rfind('\n'));
  std::map<std::string, std::string> byMount;  // mount point -> device directory; sorted
  for (std::string_view line : Lines(*table)) {
    const auto a = line.find(' ');
    if (a == std::string_view::npos) continue;
    const auto b = line.find(' ', a + 1);
    const std::string source = Unescape(line.substr(0, a));
    // The fields are split first and unescaped afterwards: "/mnt/My\040Disk" stays one field,
    // while unescaping first would cut it at the blank.
    const std::string target = Unescape(line.substr(a + 1, b == std::string_view::npos ? b : b - a - 1));
    // Leaves out pseudo file systems such as proc and network mounts, whose source is not a device
    // path.
    if (!source.starts_with("/dev/")) continue;
    const fs::path dir = BlockDir(src.sys, source);
    if (!FixedDisk(dir)) continue;
    // A later line for the same mount point replaces the earlier one, since the mount made last is
    // the one its path reaches.
    byMount[target] = dir.string();
  }
  std::set<std::string> seen;  // a device mounted twice is one disk, under its first mount point
  std::set<std::string> names;
  for (const auto& [target, dir] : byMount) {
    if (!seen.insert(dir).second) continue;
    struct statvfs vfs {};
    if (::statvfs(target.c_str(), &vfs) != 0) continue;
    // Both counts are in units of f_frsize, not f_bsize. The free figure is f_bfree, which
    // includes blocks reserved for the superuser.
    out.push_back(wire::Disk{DiskName(target, dir, names), ToMiB(vfs.f_blocks, vfs.f_frsize),
                             ToMiB(vfs.f_bfree, vfs.f_frsize)});
  }
  return out;
}

std::string UserName(uid_t uid) {
  passwd pw {};
  passwd* found = nullptr;
  // The strings in pw point into this buffer, so the name is copied into the returned string
  // before the buffer goes.
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_name != nullptr ? found->pw_name : std::string();
}

// The user of the console: logind's active user of seat0; without logind, the user logged in
// on the active virtual terminal.
std::string ConsoleUser(const InventorySources& src) {
  // Once the seat record can be opened its answer is final: with no ACTIVE_UID line the user is
  // empty, and utmp is not consulted.
  if (auto seat = ReadBounded(src.seat, kSmallFile)) {
    for (std::string_view line : Lines(*seat)) {
      if (!line.starts_with("ACTIVE_UID=")) continue;
      const std::string digits = Trim(line.substr(11));
      // Ten digits hold the largest 32-bit id, 4294967295, and keep stoull from throwing on
      // overflow.
      if (digits.empty() || digits.size() > 10 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return {};
      return UserName(static_cast<uid_t>(std::stoull(digits)));
    }
    return {};
  }
  const std::string tty = SysValue(src.sys + "/class/tty/tty0/active");
  if (tty.empty()) return {};
  std::ifstream in(src.utmp, std::ios::binary);
  utmpx rec {};
  std::string user;
  // A partial record at the end fails the read and ends the loop.
  for (std::size_t n = 0; n < kMaxUtmpRecords && in.read(reinterpret_cast<char*>(&rec), sizeof rec); ++n) {
    if (rec.ut_type != USER_PROCESS) continue;
    // ut_line and ut_user need not end in a zero when full, so their length is bounded by the
    // array.
    const std::string line(rec.ut_line, strnlen(rec.ut_line, sizeof rec.ut_line));
    // The loop goes on after a match, so the last matching record gives the user.
    if (line == tty) user.assign(rec.ut_user, strnlen(rec.ut_user, sizeof rec.ut_user));
  }
  return user;
}

}  // namespace

std::vector<wire::NIC> AdaptersOf(const std::vector<InterfaceInfo>& ifaces) {
  std::vector<wire::NIC> out;
  for (const InterfaceInfo& i : ifaces) {
    if (i.loopback) continue;
    std::array<unsigned, 6> b{};
    char tail = 0;
    // Six pairs and five colons make 17 characters. The trailing %c must stay unfilled, so a
    // result of 6 means that nothing follows the sixth pair; longer hardware addresses fail on the
    // size.
    if (i.hwaddr.size() != 17 || std::sscanf(i.hwaddr.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3],
                                              &b[4], &b[5], &tail) != 6) {
      continue;
    }
    wire::NIC nic;
    nic.Name = i.name;
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
    nic.MAC = mac;
    for (const std::string& ip : i.ipv4) {
      if (!ip.starts_with("169.254.")) nic.IPs.push_back(ip);
    }
    // An adapter that is down and had only link-local addresses is left out, while one that is up
    // stays even without an address.
    if (i.up || !nic.IPs.empty()) out.push_back(std::move(nic));
  }
  // Stable, so adapters with equally many addresses keep the order in which the system gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const wire::NIC& a, const wire::NIC& b) { return a.IPs.size() > b.IPs.size(); });
  return out;
}

std::vector<InterfaceInfo> SystemInterfaceInfo(const std::string& sys) {
  std::vector<InterfaceInfo> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  std::map<std::string, std::size_t> index;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_name == nullptr) continue;
    // getifaddrs gives an entry per address, so a name can come up several times. The map holds
    // its position in out, taken before the push: with "lo" already stored, "eth0" gets 1. A
    // position stays valid when the vector grows, where a pointer would not.
    auto [it, fresh] = index.emplace(i->ifa_name, out.size());
    if (fresh) {
      InterfaceInfo info;
      info.name = i->ifa_name;
      info.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
      // Up means carrier: the operational state, not only the administrative flag. A driver that
      // reports no state ("unknown") is taken at the kernel's running flag.
      std::string operstate;
      // An interface name never holds '/', so it stays inside class/net.
      if (info.name.find('/') == std::string::npos && info.name != "." && info.name != "..") {
        info.hwaddr = SysValue(sys + "/class/net/" + info.name + "/address");
        operstate = SysValue(sys + "/class/net/" + info.name + "/operstate");
      }
      const bool running = (i->ifa_flags & IFF_UP) != 0 && (i->ifa_flags & IFF_RUNNING) != 0;
      // A definite state such as "down" overrides the running flag.
      info.up = operstate == "up" || ((operstate.empty() || operstate == "unknown") && running);
      out.push_back(std::move(info));
    }
    // The interface is already stored by now, so one without an address is still reported.
    if (i->ifa_addr == nullptr) continue;
    in_addr v4{};
    if (i->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    } else if (i->ifa_addr->sa_family == AF_INET6 &&
               IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr)) {
      std::memcpy(&v4, reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr.s6_addr + 12, 4);
    } else {
      continue;
    }
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
    out[it->second].ipv4.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

wire::Inventory CollectInventory(const InventorySources& src) {
  wire::Inventory inv;
  utsname u {};
  if (::uname(&u) == 0) {
    inv.Build = u.release;
    inv.Arch = u.machine;
    std::transform(inv.Arch.begin(), inv.Arch.end(), inv.Arch.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  char host[256] = {};
  // One byte is held back so that the zeroed array still ends the text if the name is cut.
  if (::gethostname(host, sizeof host - 1) == 0) inv.Hostname = host;

  const auto osr = OsRelease(src.osRelease);
  const auto name = osr.find("NAME");
  const auto version = osr.find("VERSION");
  inv.OS = name != osr.end() ? name->second : "Linux";
  if (version != osr.end() && !version->second.empty()) inv.OS += " " + version->second;

  inv.Manufacturer = SysValue(src.sys + "/class/dmi/id/sys_vendor");
  inv.Model = SysValue(src.sys + "/class/dmi/id/product_name");
  if (auto cpuinfo = ReadBounded(src.proc + "/cpuinfo", kLargeFile)) inv.CPU = CollapseSpace(Field(*cpuinfo, "model name"));

  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors this process may run on, which can be fewer than the machine has.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) inv.Cores = CPU_COUNT(&set);

  if (auto meminfo = ReadBounded(src.proc + "/meminfo", kSmallFile)) {
    const std::string total = Field(*meminfo, "MemTotal");  // "16314252 kB"
    unsigned long long kb = 0;
    // Rounded down: 16314252 kB / 1024 gives 15931.
    if (std::sscanf(total.c_str(), "%llu kB", &kb) == 1) inv.RAMMB = static_cast<std::int64_t>(kb / 1024);
  }
  if (auto uptime = ReadBounded(src.proc + "/uptime", kSmallFile)) {
    unsigned long long seconds = 0;
    // Reading stops at the decimal point: "35231.52" gives 35231 seconds, hence 587 minutes.
    if (std::sscanf(uptime->c_str(), "%llu", &seconds) == 1) inv.UptimeMin = static_cast<std::int64_t>(seconds / 60);
  }
  inv.Disks = Disks(src);
  inv.User = ConsoleUser(src);
  inv.NICs = AdaptersOf(SystemInterfaceInfo(src.sys));
  // Must come last, so that it covers every field filled above.
  wire::Sanitize(inv);
  return inv;
}

}  // namespace strovin
