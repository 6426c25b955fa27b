// Pieces of the end-to-end tests: a Strovin process with its own tree pointed at the central
// double, Orvane's side of its pipe played by the test, and a loopback relay that sends a
// tunnel's token before it joins a viewer to the tunnel.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "gateway/internal/ipc/frame.h"
#include "gateway/internal/ipc/pipe_conn.h"
#include "tests/unit/gateway/agent/agent_test_support.h"
#include "tests/unit/gateway/strovin/strovin_test_support.h"
#include "tests/unit/gateway/wire/socket_pair.h"
#include "win/sys/PipeConnection.h"

namespace gwe2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file's text once it holds `text` (polled, bounded); the text read last otherwise.
inline std::string WaitInFile(const fs::path& file, const std::string& text, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string now;
  while ((now = strovintest::ReadFile(file)).find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  return now;
}

inline bool FileHas(const fs::path& file, const std::string& text, std::chrono::milliseconds limit = 30s) {
  return WaitInFile(file, text, limit).find(text) != std::string::npos;
}

// One Strovin with its own root, home and program folder, connected to the double.
class Gateway {
 public:
  // p2pListen empty: direct connections off.
  Gateway(const agenttest::CentralDouble& central, const std::string& p2pListen = {}) {
    nlohmann::json cfg = {{"server", central.Address()}, {"fingerprint", central.Pin()}, {"upnp", false},
                          {"require_e2e", true}};
    if (p2pListen.empty()) {
      cfg["disable_p2p"] = true;
    } else {
      cfg["p2p_listen"] = p2pListen;
    }
    strovintest::WriteFile(tree_.Bin() / "strovin.json", cfg.dump());
    process_ = std::make_unique<strovintest::StrovinProcess>(tree_, std::vector<std::string>{"-nosave"});
  }
  bool Started() const { return process_->StartResult() == 0; }
  fs::path Log() const { return tree_.Bin() / "strovin.log"; }
  // The ID of the first welcome, once the log shows it.
  std::string WaitForID() {
    const std::string marker = "conectado al servidor, ID=";
    const std::string log = WaitInFile(Log(), marker);
    const auto at = log.find(marker);
    if (at == std::string::npos) return {};
    const auto end = log.find('\n', at);
    return log.substr(at + marker.size(), end - at - marker.size());
  }
  bool HasLine(const std::string& text, std::chrono::milliseconds limit = 30s) { return FileHas(Log(), text, limit); }
  const fs::path& Root() const { return root_; }

 private:
  // A tree of its own: the test tree an earlier gateway of this process made is not taken over.
  struct OwnTree {
    OwnTree() { unsetenv("STROVIN_TEST_TREE"); }
  } own_;
  strovintest::TempTree tree_;
  fs::path root_ = tree_.Root();
  std::unique_ptr<strovintest::StrovinProcess> process_;
};

// Orvane's end of one pipe conversation with a gateway.
class AppPipe {
 public:
  explicit AppPipe(const Gateway& g) {
    // The pipe lives under the gateway's root; the variable is read when the name is resolved.
    setenv("HALVEK_ROOT", g.Root().c_str(), 1);
    for (int i = 0; i < 600; ++i) {  // up to 30 s: a loaded machine starts the gateway slowly
      std::unique_ptr<win::PipeConnection> c;
      if (win::ConnectPipe("\\\\.\\pipe\\Strovin", c) == 0) {
        conn_ = std::make_unique<ipc::PipeConn>(std::move(c), "\\\\.\\pipe\\Strovin");
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (conn_) Send(ipc::IpcHello, std::string(ipc::kHelloPrefix) + "2.43b");
  }
  ~AppPipe() {
    if (conn_) conn_->Close();
  }
  bool Ok() const { return conn_ != nullptr; }
  bool Send(std::int32_t code, std::string_view payload) { return conn_ && !ipc::Write(*conn_, code, payload); }
  // One variable list, bounded: pipes have no deadlines, so a watchdog closes the pipe at the limit.
  std::map<std::string, std::string> ReadVars(std::chrono::milliseconds limit = 60s) {
    std::map<std::string, std::string> vars;
    if (!conn_) return vars;
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      const auto until = std::chrono::steady_clock::now() + limit;
      while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      if (!done) conn_->Close();
    });
    for (int i = 0; i < 16; ++i) {
      auto f = ipc::Read(*conn_);
      if (!f) break;
      if (f->code != ipc::IpcVar) continue;
      if (f->payload.empty()) break;
      const ipc::Var v = ipc::SplitVar(f->payload);
      vars[v.name] = v.value;
    }
    done = true;
    watchdog.join();
    return vars;
  }
  // True when the gateway ends the conversation within the limit.
  bool EndsWithin(std::chrono::milliseconds limit) {
    if (!conn_) return false;
    std::atomic<bool> done{false};
    std::atomic<bool> timedOut{false};
    std::thread watchdog([&] {
      const auto until = std::chrono::steady_clock::now() + limit;
      while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      if (!done) {
        timedOut = true;
        conn_->Close();
      }
    });
    std::uint8_t buf[256];
    while (!conn_->Read(buf).err) {
    }
    done = true;
    watchdog.join();
    return !timedOut;
  }

 private:
  std::unique_ptr<ipc::PipeConn> conn_;
};

using wiretest::ConnectLoopback;

// Listens on a free loopback port; the first viewer that connects is joined to the tunnel after
// the token was written, as Orvane does before it speaks RFB.
class TokenRelay {
 public:
  TokenRelay(int tunnelPort, std::string token) : tunnelPort_(tunnelPort), token_(std::move(token)) {
    listener_ = wiretest::ListenLoopback(1, port_);
    if (listener_ < 0) return;
    thread_ = std::thread([this] { Serve(); });
  }
  ~TokenRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    pollfd p{listener_, POLLIN, 0};
    for (int i = 0; i < 600 && !stop_; ++i) {  // 60 s for the viewer to come
      if (::poll(&p, 1, 100) == 1) break;
    }
    if (stop_ || (p.revents & POLLIN) == 0) return;
    const int viewer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    const int tunnel = ConnectLoopback(tunnelPort_);
    if (viewer >= 0 && tunnel >= 0 && ::send(tunnel, token_.data(), token_.size(), MSG_NOSIGNAL) == ssize_t(token_.size())) {
      Splice(viewer, tunnel);
    }
    if (viewer >= 0) ::close(viewer);
    if (tunnel >= 0) ::close(tunnel);
  }
  // Both ways until either side ends (a viewer's reset counts as its end).
  void Splice(int a, int b) {
    char buf[65536];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      for (int k = 0; k < 2; ++k) {
        if (p[k].revents == 0) continue;
        const ssize_t n = ::recv(p[k].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (::send(p[1 - k].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  int tunnelPort_;
  std::string token_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace gwe2e
