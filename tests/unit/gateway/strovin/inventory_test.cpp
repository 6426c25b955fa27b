// The machine inventory: the record read on this machine against what the system's own tools
// show, and the reading rules on prepared files (os-release, cpuinfo, mounts, sysfs, the console).
#include "gateway/cmd/strovin/Inventory.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "tests/unit/gateway/strovin/strovin_test_support.h"

namespace {

using strovintest::WriteFile;
namespace fs = std::filesystem;

// The standard output of a shell command, at most 1 MiB.
std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while (out.size() < (1u << 20) && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::int64_t Num(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

TEST(Inventory, FieldsOfThisMachine) {
  const wire::Inventory inv = strovin::CollectInventory();

  // os-release read by the shell, the kernel and the host as the tools print them.
  EXPECT_EQ(inv.OS, Shell(". /etc/os-release; printf '%s' \"${NAME:-Linux}${VERSION:+ $VERSION}\"").substr(0, 80));
  EXPECT_EQ(inv.Build, Shell("uname -r"));
  EXPECT_EQ(inv.Arch, Shell("uname -m"));
  EXPECT_EQ(inv.Hostname, Shell("hostname"));
  EXPECT_EQ(inv.Cores, Num(Shell("env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc")));
  EXPECT_EQ(inv.CPU, Shell("grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | tr -s ' \\t' ' ' | sed 's/^ //'"));
  EXPECT_EQ(inv.RAMMB, Num(Shell("awk '/^MemTotal:/ {print int($2 / 1024)}' /proc/meminfo")));
  const std::int64_t uptime = Num(Shell("awk '{print int($1 / 60)}' /proc/uptime"));
  EXPECT_TRUE(inv.UptimeMin == uptime || inv.UptimeMin + 1 == uptime) << inv.UptimeMin << " vs " << uptime;
  EXPECT_EQ(inv.Manufacturer, Shell("cat /sys/class/dmi/id/sys_vendor 2>/dev/null"));
  EXPECT_EQ(inv.Model, Shell("cat /sys/class/dmi/id/product_name 2>/dev/null"));

  // Adapters as `ip` lists them: not loopback, a 6-byte MAC, kept when up or addressed,
  // link-local addresses dropped, most addresses first (stable).
  std::vector<wire::NIC> nics;
  for (const auto& link : nlohmann::json::parse(Shell("ip -j addr show"))) {
    if (link.value("link_type", "") == "loopback" || link.value("address", "").size() != 17) continue;
    wire::NIC nic;
    nic.Name = link.value("ifname", "");
    for (char c : link.value("address", "")) nic.MAC.push_back(static_cast<char>(std::toupper(c)));
    for (const auto& a : link.value("addr_info", nlohmann::json::array())) {
      const std::string ip = a.value("local", "");
      if (a.value("family", "") == "inet" && !ip.starts_with("169.254.")) nic.IPs.push_back(ip);
    }
    const auto flags = link.value("flags", std::vector<std::string>{});
    if (std::find(flags.begin(), flags.end(), "UP") != flags.end() || !nic.IPs.empty()) nics.push_back(nic);
  }
  std::stable_sort(nics.begin(), nics.end(), [](const auto& a, const auto& b) { return a.IPs.size() > b.IPs.size(); });
  if (nics.size() > wire::kInvMaxNICs) nics.resize(wire::kInvMaxNICs);
  EXPECT_EQ(inv.NICs, nics);

  // Disks as lsblk shows them: fixed, mounted block devices, each once under its first mount
  // point in sorted order; sizes as `stat -f` gives them (free blocks, not available ones).
  std::map<std::string, int> expected;  // first mount point of each fixed device, sorted
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& devs) {
    for (const auto& d : devs) {
      const std::string type = d.value("type", "");
      std::vector<std::string> points;
      for (const auto& m : d.value("mountpoints", nlohmann::json::array())) {
        if (m.is_string()) points.push_back(m.get<std::string>());
      }
      std::sort(points.begin(), points.end());
      if (!d.value("rm", true) && type != "rom" && type != "loop" && !points.empty()) expected[points[0]] = 0;
      if (d.contains("children")) walk(d["children"]);
    }
  };
  walk(nlohmann::json::parse(Shell("lsblk -J -o NAME,RM,TYPE,MOUNTPOINTS"))["blockdevices"]);
  ASSERT_EQ(inv.Disks.size(), std::min<std::size_t>(expected.size(), wire::kInvMaxDisks));
  auto point = expected.begin();
  for (const wire::Disk& d : inv.Disks) {
    EXPECT_EQ(d.Drive, point->first.substr(0, wire::kInvMaxDrive));
    long long blocks = 0, size = 0, freeBlocks = 0;
    std::sscanf(Shell("stat -f -c '%b %S %f' '" + point->first + "'").c_str(), "%lld %lld %lld", &blocks, &size,
                &freeBlocks);
    EXPECT_EQ(d.TotalMB, blocks * size / 1048576) << point->first;
    EXPECT_NEAR(static_cast<double>(d.FreeMB), static_cast<double>(freeBlocks * size / 1048576), 64.0) << point->first;
    ++point;
  }

  // The console user: logind's active user of seat0, else the one on the active terminal.
  const std::string user =
      fs::exists("/run/systemd/seats/seat0")
          ? Shell("s=$(loginctl show-seat seat0 -p ActiveSession --value 2>/dev/null); "
                  "[ -n \"$s\" ] && loginctl show-session \"$s\" -p Name --value 2>/dev/null")
          : Shell("t=$(cat /sys/class/tty/tty0/active 2>/dev/null); who | awk -v t=\"$t\" '$2 == t {u = $1} END {print u}'");
  EXPECT_EQ(inv.User, user);
}

// Prepared files under a temporary folder in place of the machine's.
class InventoryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halvek-inv-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    src_.osRelease = {(dir_ / "missing-os-release").string(), (dir_ / "os-release").string()};
    src_.proc = (dir_ / "proc").string();
    src_.sys = (dir_ / "sys").string();
    src_.mounts = (dir_ / "mounts").string();
    src_.seat = (dir_ / "seat0").string();
    src_.utmp = (dir_ / "utmp").string();
    fs::create_directories(dir_ / "proc");
    fs::create_directories(dir_ / "sys/class/block");
    fs::create_directories(dir_ / "sys/class/tty/tty0");
    fs::create_directories(dir_ / "sys/class/dmi/id");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    WriteFile(dir_ / rel, text);
  }
  // A block device in the fake sysfs: class/block/<name> links to its device folder; a partition
  // lives inside its disk's folder.
  void Block(const std::string& disk, bool removable, const std::string& part = "") {
    Write("sys/devices/" + disk + "/removable", removable ? "1\n" : "0\n");
    std::error_code ec;
    fs::create_directory_symlink(dir_ / "sys/devices" / disk, dir_ / "sys/class/block" / disk, ec);
    if (part.empty()) return;
    Write("sys/devices/" + disk + "/" + part + "/partition", "1\n");
    fs::create_directory_symlink(dir_ / "sys/devices" / disk / part, dir_ / "sys/class/block" / part, ec);
  }
  std::string Mount(const std::string& name) {
    fs::create_directories(dir_ / "mnt" / name);
    return (dir_ / "mnt" / name).string();
  }

  fs::path dir_;
  strovin::InventorySources src_;
};

TEST_F(InventoryFiles, TextsCpuMemoryUptimeAndTheConsoleUser) {
  Write("os-release", "# comment\nNAME=\"Debian \\\"GNU\\\"/Linux\"\nVERSION='12 (bookworm)'\nID=debian\n");
  Write("proc/cpuinfo", "processor\t: 0\nmodel name\t:   Intel(R)   Core(TM)\t i7   CPU  \nprocessor\t: 1\nmodel name\t: other\n");
  Write("proc/meminfo", "MemFree:  1 kB\nMemTotal:       2098175 kB\n");
  Write("proc/uptime", "3599.99 100.00\n");
  Write("sys/class/dmi/id/sys_vendor", "  QEMU \n");
  Write("sys/class/dmi/id/product_name", std::string(100, 'm') + "\n");
  Write("seat0", "# logind\nACTIVE=c1\nACTIVE_UID=0\n");
  wire::Inventory inv = strovin::CollectInventory(src_);
  EXPECT_EQ(inv.OS, "Debian \"GNU\"/Linux 12 (bookworm)");
  EXPECT_EQ(inv.CPU, "Intel(R) Core(TM) i7 CPU");
  EXPECT_EQ(inv.RAMMB, 2048);  // 2098175 KiB is 2048.99 MiB
  EXPECT_EQ(inv.UptimeMin, 59);
  EXPECT_EQ(inv.Manufacturer, "QEMU");
  EXPECT_EQ(inv.Model, std::string(80, 'm'));
  EXPECT_EQ(inv.User, "root");

  // Without VERSION the name stands alone; without any os-release, "Linux".
  Write("os-release", "NAME=Arch Linux\n");
  EXPECT_EQ(strovin::CollectInventory(src_).OS, "Arch Linux");
  fs::remove(dir_ / "os-release");
  EXPECT_EQ(strovin::CollectInventory(src_).OS, "Linux");

  // A seat nobody is logged on to: no "user" member at all.
  Write("seat0", "ACTIVE=\n");
  inv = strovin::CollectInventory(src_);
  EXPECT_EQ(inv.User, "");
  std::string json;
  wire::AppendInventoryJson(json, inv);
  EXPECT_EQ(json.find("\"user\""), std::string::npos) << json;

  // Without logind: the user logged in on the active virtual terminal.
  fs::remove(dir_ / "seat0");
  Write("sys/class/tty/tty0/active", "tty2\n");
  {
    std::ofstream u(dir_ / "utmp", std::ios::binary);
    auto record = [&](short type, const char* line, const char* user) {
      utmpx r{};
      r.ut_type = type;
      std::strncpy(r.ut_line, line, sizeof r.ut_line);
      std::strncpy(r.ut_user, user, sizeof r.ut_user);
      u.write(reinterpret_cast<const char*>(&r), sizeof r);
    };
    record(USER_PROCESS, "tty1", "luis");
    record(LOGIN_PROCESS, "tty2", "LOGIN");
    record(USER_PROCESS, "tty2", "ana");
    record(USER_PROCESS, "pts/0", "remoto");
  }
  EXPECT_EQ(strovin::CollectInventory(src_).User, "ana");
}

TEST_F(InventoryFiles, OnlyFixedDisksEachOnceAtMostTwentySix) {
  Block("sda", false, "sda1");
  Block("sdb", true, "sdb1");  // a USB stick
  Block("sr0", true);
  Block("loop0", false);
  const std::string root = Mount("a"), again = Mount("b"), usb = Mount("c"), cd = Mount("d"), loop = Mount("e"),
                    net = Mount("f"), spaced = Mount("g h");
  Block("nvme0n1", false, "nvme0n1p2");
  std::string table = "/dev/sda1 " + again + " ext4 rw 0 0\n/dev/sda1 " + root + " ext4 rw 0 0\n/dev/sdb1 " + usb +
                      " vfat rw 0 0\n/dev/sr0 " + cd + " iso9660 ro 0 0\n/dev/loop0 " + loop +
                      " squashfs ro 0 0\nserver:/x " + net + " nfs rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n" +
                      "/dev/nvme0n1p2 " + (dir_ / "mnt/g\\040h").string() + " ext4 rw 0 0\n";
  Write("mounts", table);
  const auto disks = strovin::CollectInventory(src_).Disks;
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(root.c_str(), &vfs), 0);
  ASSERT_EQ(disks.size(), 2u);
  // Mount points longer than the record's 8 bytes (these share their first 8) are named by their
  // device, or by number where that is longer too: no two disks share a name.
  EXPECT_EQ(disks[0].Drive, "sda1");
  EXPECT_EQ(disks[0].TotalMB, static_cast<std::int64_t>(vfs.f_blocks * vfs.f_frsize / 1048576));
  EXPECT_EQ(disks[1].Drive, "disk1");

  // 30 fixed disks: the first 26 by mount point.
  table.clear();
  for (int i = 0; i < 30; ++i) {
    const std::string n = "vd" + std::string(1, static_cast<char>('a' + i / 10)) + std::to_string(i % 10);
    Block(n, false);
    table += "/dev/" + n + " " + Mount("m" + std::to_string(100 + 29 - i)) + " ext4 rw 0 0\n";
  }
  Write("mounts", table);
  EXPECT_EQ(strovin::CollectInventory(src_).Disks.size(), 26u);
}

TEST(Inventory, AnAdapterIsUpOnlyWithCarrier) {
  // The loopback interface is always there and administratively up; its operational state is
  // played by a sysfs tree of the test's own.
  const fs::path sys = fs::path(::testing::TempDir()) / ("inv-sys-" + std::to_string(::getpid()));
  struct Case {
    const char* operstate;
    bool up;
  };
  for (const Case& c : {Case{"down", false}, Case{"up", true}, Case{"dormant", false}, Case{"lowerlayerdown", false},
                        Case{"unknown", true}}) {
    fs::create_directories(sys / "class/net/lo");
    WriteFile(sys / "class/net/lo/operstate", std::string(c.operstate) + "\n");
    bool found = false;
    for (const strovin::InterfaceInfo& i : strovin::SystemInterfaceInfo(sys.string())) {
      if (i.name != "lo") continue;
      found = true;
      EXPECT_EQ(i.up, c.up) << c.operstate;
    }
    EXPECT_TRUE(found);
  }
  fs::remove_all(sys);
}

TEST(Inventory, AdapterRules) {
  using I = strovin::InterfaceInfo;
  const std::vector<I> ifaces = {
      {"lo", true, true, "00:00:00:00:00:00", {"127.0.0.1"}},
      {"eth0", true, false, "02:fc:00:00:00:01", {"10.0.0.5"}},
      {"unplugged", false, false, "aa:bb:cc:dd:ee:ff", {}},       // down, no address: left out
      {"autoconf", true, false, "aa:bb:cc:dd:ee:01", {"169.254.3.4"}},  // up: kept without ips
      {"ib0", true, false, "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:8b:71", {"10.9.0.1"}},
      {"tun0", true, false, "", {"10.8.0.1"}},                    // no hardware address
      {"down-addressed", false, false, "aa:bb:cc:dd:ee:02", {"192.168.1.2", "169.254.1.1", "192.168.2.2"}},
  };
  const std::vector<wire::NIC> want = {
      {"down-addressed", "AA:BB:CC:DD:EE:02", {"192.168.1.2", "192.168.2.2"}},
      {"eth0", "02:FC:00:00:00:01", {"10.0.0.5"}},
      {"autoconf", "AA:BB:CC:DD:EE:01", {}},
  };
  EXPECT_EQ(strovin::AdaptersOf(ifaces), want);
}

}  // namespace
