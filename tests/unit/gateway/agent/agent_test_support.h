// Shared pieces of the agent tests: a private HALVEK_ROOT, the central-server double as a child
// process on loopback, a log that tests can wait on, and an agent running on a fake clock.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/internal/agent/agent.h"
#include "tests/support/CentralDouble.h"
#include "tests/unit/gateway/wire/child_process.h"
#include "win/core/Clock.h"

namespace agenttest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempRoot {
 public:
  TempRoot() {
    char tmpl[] = "/tmp/halvek-agent-XXXXXX";
    path_ = mkdtemp(tmpl);
    setenv("HALVEK_ROOT", (path_ / "root").c_str(), 1);
    fs::create_directories(path_ / "root");
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    unsetenv("HALVEK_ROOT");
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// Log lines of the agent, with waits bounded in real time.
class LogSink {
 public:
  agent::LogFunc Func() {
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  // The n-th line (1-based) holding text, or nothing within limit.
  std::optional<std::string> WaitFor(const std::string& text, std::size_t n = 1, std::chrono::milliseconds limit = 20s) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos && ++seen == n) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

using halvektest::CentralDouble;

// "recv c3 {...}": the connection's name and the line.
inline std::pair<std::string, std::string> SplitRecv(const std::string& line) {
  const auto a = line.find(' ');
  const auto b = line.find(' ', a + 1);
  return {line.substr(a + 1, b - a - 1), line.substr(b + 1)};
}

inline std::size_t ThreadCount() {
  // A runtime may add a thread of its own with the process's first one (ThreadSanitizer does):
  // one made and joined first puts it in every count.
  static const bool primed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)primed;
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// An agent whose Run goes on its own thread; the destructor stops it and waits (bounded).
class RunningAgent {
 public:
  explicit RunningAgent(std::unique_ptr<agent::Agent> a) : agent_(std::move(a)) {
    ended_ = std::async(std::launch::async, [this] { return agent_->Run(); });
  }
  ~RunningAgent() {
    if (!agent_) return;
    agent_->Stop();
    if (ended_.valid() && ended_.wait_for(30s) != std::future_status::ready) std::abort();  // a hang must not pass
  }
  agent::Agent& operator*() { return *agent_; }
  agent::Agent* operator->() { return agent_.get(); }
  // Stops, waits for Run (bounded) and gives its result.
  std::optional<wire::Error> StopAndWait(std::chrono::milliseconds limit = 20s) {
    agent_->Stop();
    if (!ended_.valid() || ended_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return ended_.get();
  }
  void Destroy() {
    StopAndWait();
    agent_.reset();
  }

 private:
  std::unique_ptr<agent::Agent> agent_;
  std::future<wire::Error> ended_;
};

// Settings against the double: the key in keyDir, the pipe \\.\pipe\<pipe>, direct connections
// and router discovery off.
inline agent::Config DoubleConfig(const CentralDouble& central, const fs::path& keyDir, const std::string& pipe,
                                  agent::LogFunc log) {
  agent::Config c;
  c.Server = central.Address();
  c.Fingerprint = central.Pin();
  c.KeyFile = (keyDir / "device.key").string();
  c.IPCAddr = "\\\\.\\pipe\\" + pipe;
  c.Logger = std::move(log);
  c.DisableP2P = true;
  c.DisableUPnP = true;
  return c;
}

// A new agent already running, or null after a test failure.
inline std::unique_ptr<RunningAgent> StartAgent(agent::Config cfg, agent::Services services = {}) {
  auto a = agent::Agent::New(std::move(cfg), std::move(services));
  if (!a) {
    ADD_FAILURE() << a.error().Message();
    return nullptr;
  }
  return std::make_unique<RunningAgent>(std::move(a).value());
}

}  // namespace agenttest
