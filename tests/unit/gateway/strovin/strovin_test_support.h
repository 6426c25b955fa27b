// Shared helpers of the Strovin tests: a private HALVEK_ROOT, home and program folder per test,
// and the built program started from a copy in that folder, every wait bounded.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "win/sys/Process.h"
#include "win/ui/Window.h"

namespace strovintest {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline const std::string kLoopbackConfig =
    "{\"server\": \"127.0.0.1:1\", \"fingerprint\": \"" + std::string(64, '0') +
    "\", \"disable_p2p\": true, \"upnp\": false}";

// A temporary tree: root/ (HALVEK_ROOT), home/ (HOME of the program), bin/ (the program's folder, with
// a strovin.json naming a loopback server).
class TempTree {
 public:
  TempTree() {
    // A death test's child runs the test again from the start: it takes over its parent's tree,
    // which the parent removes, as the child ends without running destructors.
    if (const char* inherited = std::getenv("STROVIN_TEST_TREE")) {
      base_ = inherited;
    } else {
      char tmpl[] = "/tmp/halvek-strovin-XXXXXX";
      base_ = mkdtemp(tmpl);
      owner_ = true;
      setenv("STROVIN_TEST_TREE", base_.c_str(), 1);
    }
    fs::create_directories(Root());
    fs::create_directories(Home());
    fs::create_directories(Bin());
    // The program needs a server: one on loopback where nothing listens, nothing else on the network.
    if (owner_) WriteFile(Bin() / "strovin.json", kLoopbackConfig);
    setenv("HALVEK_ROOT", Root().c_str(), 1);
    unsetenv("HALVEK_SESSION");
  }
  ~TempTree() {
    if (!owner_) return;
    std::error_code ec;
    fs::remove_all(base_, ec);
    unsetenv("HALVEK_ROOT");
    unsetenv("STROVIN_TEST_TREE");
  }
  // Lets another account reach the tree (it still writes only where the layer allows).
  void OpenToOthers() const {
    for (const fs::path& p : {base_, Root(), Bin(), Home()}) fs::permissions(p, fs::perms(0755));
  }
  fs::path Root() const { return base_ / "root"; }
  fs::path Home() const { return base_ / "home"; }
  fs::path Bin() const { return base_ / "bin"; }
  fs::path ConfigData() const { return Home() / ".config" / "Strovin"; }
  fs::path CacheData() const { return Home() / ".cache" / "HalvekVoradur"; }

 private:
  fs::path base_;
  bool owner_ = false;
};

struct Ended {
  bool ended = false;
  win::DWORD code = 0;
  std::string err;  // what it wrote to the error stream
};

// The built program, copied into the tree's bin/ so strovin.json and cuenta.txt can sit beside it.
class StrovinProcess {
 public:
  // uid: run as that account (root only); extraEnv: more variables (a display).
  StrovinProcess(const TempTree& tree, std::vector<std::string> args, std::optional<std::uint32_t> uid = std::nullopt,
                 std::optional<win::DWORD> session = std::nullopt, const std::vector<std::string>& extraEnv = {}) {
    exe_ = tree.Bin() / "Strovin";
    std::error_code ec;
    if (!fs::exists(exe_)) {
      fs::create_hard_link(STROVIN_EXE, exe_, ec);
      if (ec) fs::copy_file(STROVIN_EXE, exe_, ec);
    }
    errPath_ = tree.Bin().parent_path() / ("stderr-" + std::to_string(++Counter()));
    errFile_ = std::fopen(errPath_.c_str(), "w");
    win::ProcessStart start;
    start.program = exe_.string();
    start.args = std::move(args);
    std::vector<std::string> env = {"HALVEK_ROOT=" + tree.Root().string(), "HOME=" + tree.Home().string(),
                                    "PATH=/usr/bin:/bin"};
    for (const char* sanitizer : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* options = std::getenv(sanitizer)) env.push_back(std::string(sanitizer) + "=" + options);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    start.environment = env;
    start.stderrFd = fileno(errFile_);
    start.uid = uid;
    start.session = session;
    if (uid) start.gid = *uid;
    startResult_ = process_.Start(start);
  }
  ~StrovinProcess() {
    if (process_.IsOpen() && process_.Wait(0) == win::WAIT_TIMEOUT) {
      process_.Terminate(9);
      process_.Wait(10000);
    }
    if (errFile_ != nullptr) std::fclose(errFile_);
  }
  win::DWORD StartResult() const { return startResult_; }
  const fs::path& Exe() const { return exe_; }
  win::DWORD Pid() const { return process_.Id(); }

  // Waits at most limit for the end.
  Ended Wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    Ended e;
    if (process_.Wait(static_cast<win::DWORD>(limit.count())) != win::WAIT_OBJECT_0) return e;
    e.ended = true;
    win::GetExitCodeProcess(process_, &e.code);
    std::fflush(errFile_);
    e.err = ReadFile(errPath_);
    return e;
  }
  bool Running() { return process_.Wait(0) == win::WAIT_TIMEOUT; }

 private:
  static int& Counter() {
    static int n = 0;
    return n;
  }
  fs::path exe_;
  fs::path errPath_;
  std::FILE* errFile_ = nullptr;
  win::Process process_;
  win::DWORD startResult_ = 0;
};

// The control window of the session, polled for at most limit while the program still runs.
inline win::HWND WaitForControlWindow(StrovinProcess& p, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end && p.Running()) {
    if (win::HWND h = win::FindWindow("StrovinControl", "StrovinControl")) return h;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

}  // namespace strovintest
