// One machine for a test, as installed: this thread (and what it starts) in a private mount namespace
// with an empty tmpfs over the system folder, a test account made with useradd (its home an empty
// tmpfs too, removed at the end), and a setuid-root pkexec stand-in first in the account's PATH.
// Only root can make it; Ready() is false otherwise, with the reason in Why().
#pragma once

#include <dirent.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "win/core/RootFolder.h"
#include "win/sys/ProcessList.h"
#include "win/sys/Services.h"
#include "tests/system/ServiceSupport.h"

namespace machinetest {

inline int RunQuiet(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The TCP port the process listens on (IPv4 or IPv6), 0 when none.
inline int ListeningPort(win::DWORD pid) {
  std::set<std::string> inodes;
  const std::string fdFolder = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(fdFolder.c_str())) {
    while (dirent* e = readdir(dir)) {
      char target[256] = {};
      const ssize_t n = readlink((fdFolder + "/" + e->d_name).c_str(), target, sizeof target - 1);
      const std::string link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
      if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
    }
    closedir(dir);
  }
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && inodes.count(inode) != 0) return std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16);
    }
  }
  return 0;
}

class Machine {
 public:
  Machine() { SetUp(); }

  ~Machine() {
    StopService();
    if (made_) {
      for (int attempt = 0; attempt < 20; ++attempt) {
        if (RunQuiet("userdel " + name_) != 1) break;  // 1: the account files were busy
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (binMounted_) umount2(Bin().c_str(), MNT_DETACH);
    if (homeMounted_) umount2(Home().c_str(), MNT_DETACH);
    if (systemMounted_) umount2(win::kSystemFolder, MNT_DETACH);
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
    unsetenv("HALVEK_SERVICE_STDERR");
    unsetenv("HALVEK_SERVICE_MANAGER");
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  bool Ready() const { return ready_; }
  const std::string& Why() const { return why_; }
  const std::string& Name() const { return name_; }
  std::uint32_t Uid() const { return uid_; }
  std::uint32_t Gid() const { return gid_; }
  std::string Home() const { return folder_ + "/home"; }
  std::string Bin() const { return folder_ + "/bin"; }
  // A program folder every account may read, and root's own home for what root runs here.
  std::string ProgramFolder() const {
    std::error_code ec;
    std::filesystem::create_directories(folder_ + "/program", ec);
    std::filesystem::permissions(folder_ + "/program", std::filesystem::perms(0755), ec);
    return folder_ + "/program";
  }
  std::string RootHome() const {
    std::error_code ec;
    std::filesystem::create_directories(folder_ + "/roothome", ec);
    return folder_ + "/roothome";
  }
  std::string StartupEntry() const { return Home() + "/.config/autostart/Orvane.desktop"; }

  // What the stand-in answers the next time: "refuse" (the prompt dismissed) or anything else.
  void Answer(const std::string& answer) const { std::ofstream(Bin() + "/answer") << answer << "\n"; }

  // The account's start-up entry of Orvane, as the account's own file.
  bool WriteStartupEntry() const {
    std::error_code ec;
    for (const std::string& f : {Home() + "/.config", Home() + "/.config/autostart"}) {
      std::filesystem::create_directories(f, ec);
      if (chown(f.c_str(), uid_, gid_) != 0) return false;
    }
    std::ofstream(StartupEntry()) << "[Desktop Entry]\nType=Application\nName=Orvane\nExec=\"" << HALVEK_ORVANE
                                  << "\"\n";
    return chown(StartupEntry().c_str(), uid_, gid_) == 0;
  }
  bool StartupEntryPresent() const { return access(StartupEntry().c_str(), F_OK) == 0; }

  // The environment of the account's own processes: its folders, the stand-in first in PATH, no display.
  std::vector<std::string> UserEnv() const {
    return {"HOME=" + Home(), "USER=" + name_, "LOGNAME=" + name_, "PATH=" + Bin() + ":/usr/bin:/bin",
            "XDG_CONFIG_HOME=" + Home() + "/.config", "XDG_STATE_HOME=" + Home() + "/.local/state",
            "XDG_CACHE_HOME=" + Home() + "/.cache", "XDG_RUNTIME_DIR=", "DISPLAY=", "HALVEK_ROOT=",
            "HALVEK_PASSWORD=secret12", "LANG=C", "LANGUAGE=", "LC_ALL=", "LC_MESSAGES="};
  }
  std::vector<std::string> AsUser(const std::vector<std::string>& argv) const {
    std::vector<std::string> out = {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                                    "--init-groups"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  std::string ServiceLog() const {
    std::ifstream in(folder_ + "/service.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void SetUp() {
    if (geteuid() != 0) {
      why_ = "needs root: a test account and a private mount namespace";
      return;
    }
    if (access(PKEXEC_STANDIN, X_OK) != 0) {
      why_ = "the pkexec stand-in is not built";
      return;
    }
    // Only this thread moves; the processes it starts are born in the namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = std::string("no private mount namespace here: ") + std::strerror(errno);
      return;
    }
    inNamespace_ = true;
    char pattern[] = "/tmp/halvek-machine-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return Fail("mkdtemp");
    folder_ = pattern;
    std::filesystem::permissions(folder_, std::filesystem::perms(0755));
    std::error_code ec;
    std::filesystem::create_directories(win::kSystemFolder, ec);
    if (mount("tmpfs", win::kSystemFolder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return Fail("tmpfs");
    systemMounted_ = true;
    name_ = "hvkm" + std::to_string(getpid()) + "x" + std::to_string(std::random_device{}() % 10000);
    for (int attempt = 0; attempt < 20 && !made_; ++attempt) {
      if (RunQuiet("useradd -M -U -s /bin/sh -d " + Home() + " " + name_) == 0) made_ = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    passwd* pw = made_ ? getpwnam(name_.c_str()) : nullptr;
    if (pw == nullptr) return Fail("useradd");
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    std::filesystem::create_directories(Home(), ec);
    const std::string homeOptions = "mode=0700,uid=" + std::to_string(uid_) + ",gid=" + std::to_string(gid_);
    if (mount("tmpfs", Home().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, homeOptions.c_str()) != 0) return Fail("home");
    homeMounted_ = true;
    std::filesystem::create_directories(Bin(), ec);
    if (mount("tmpfs", Bin().c_str(), "tmpfs", MS_NODEV, "mode=0755") != 0) return Fail("bin");
    binMounted_ = true;
    std::filesystem::copy_file(PKEXEC_STANDIN, Bin() + "/pkexec", ec);
    if (ec || chown((Bin() + "/pkexec").c_str(), 0, 0) != 0 || chmod((Bin() + "/pkexec").c_str(), 04755) != 0)
      return Fail("stand-in");
    unsetenv("HALVEK_ROOT");
    unsetenv("HALVEK_SESSION");
    setenv("HALVEK_SERVICE_MANAGER", "supervisor", 1);
    setenv("HALVEK_SERVICE_STDERR", (folder_ + "/service.log").c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/halvek-no-bus", 1);
    if (win::PrepareSystemFolder(win::kSystemFolder) != 0) return Fail("system folder");
    ready_ = true;
  }

  void Fail(const char* step) { why_ = std::string("could not set the machine up (") + step + "): " + std::strerror(errno); }

  // Nothing the service started outlives the test.
  void StopService() {
    if (!ready_) return;
    systest::KillOrvaneService();
  }

  bool ready_ = false, inNamespace_ = false, made_ = false;
  bool systemMounted_ = false, homeMounted_ = false, binMounted_ = false;
  std::string why_, folder_, name_;
  std::uint32_t uid_ = 0, gid_ = 0;
};

}  // namespace machinetest
