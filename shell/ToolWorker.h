// The technician tools of each served session: one tool at a time on a worker thread of the
// session's, its result queued for the session's update thread. A request while one runs is
// answered at once with status 170 (busy).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/TechTools.h"
#include "win/core/Clock.h"

class vncClient;

class ToolWorker {
 public:
  // Runs one tool (RunTool with a service manager, in tests anything with its contract).
  using Runner = std::function<std::string(std::uint16_t kind, const std::string& argument, win::DWORD& status,
                                           const std::atomic<bool>& cancel)>;
  // Starts a thread with the body; false when it could not be started.
  using Starter = std::function<bool(std::thread& thread, std::function<void()> body)>;
  // The served user's panel is told of acting requests (kill, service, command): string 3047 with
  // the request's description.
  using PanelNotice = std::function<void(vncClient&, const std::string& text)>;

  explicit ToolWorker(Runner runner, Starter starter = {});
  ~ToolWorker();  // ends every session's tool
  ToolWorker(const ToolWorker&) = delete;
  ToolWorker& operator=(const ToolWorker&) = delete;

  void SetPanelNotice(PanelNotice notice) { panelNotice_ = std::move(notice); }

  // The protocol thread's request. Refused with status 5 unless the served user allows the
  // session's input (keyboard allowed, not view-only, not a presentation).
  void HandleRequest(vncClient& client, std::uint16_t kind, const std::string& argument);
  // The session's end: a running tool is cancelled (a command's process group is killed) and its
  // worker waited for up to kEndWaitMs on the layer's clock; one that has not ended by then is left
  // to end on its own (joined when the object goes). No result of it is queued afterwards.
  void EndSession(vncClient& client);
  static constexpr std::uint64_t kEndWaitMs = 10000;
  // Whether the session's tool is still running (for tests).
  bool Busy(vncClient& client);

  // The served user's allowance for tools on this session.
  static bool ToolsAllowed(vncClient& client);

 private:
  struct Session {
    std::atomic<int> busy{0};
    std::atomic<bool> cancel{false};
    std::atomic<bool> ended{false};
    std::thread worker;
    std::uint16_t kind = 0;
    std::string argument;
    std::mutex doneLock;  // taken before the client's region lock (the result is queued under it)
    win::ClockCondition doneChanged;
    bool running = false;  // under doneLock: the worker's body has not returned
  };
  std::shared_ptr<Session> SessionOf(vncClient& client);
  void Work(vncClient& client, Session& session);
  // Cancels the session's tool and waits up to limitMs; a worker still running is kept in
  // abandoned_ (with its session) until the object goes.
  void Finish(std::shared_ptr<Session> s, std::uint64_t limitMs);

  Runner runner_;
  Starter starter_;
  PanelNotice panelNotice_;
  std::mutex lock_;  // leaf: the session table and the abandoned workers only
  std::map<vncClient*, std::shared_ptr<Session>> sessions_;
  std::vector<std::shared_ptr<Session>> abandoned_;
};

// The application's: tools run by RunTool with the layer's service manager.
ToolWorker& TheToolWorker();
