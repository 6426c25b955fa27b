// The service's watcher of the console session: it keeps one copy of the program ("-servicechild")
// in the active session, replaces it when the session changes, and restarts it with a growing delay
// when it keeps ending quickly. Time is the layer's clock, so tests drive it with a fake one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "win/core/Clock.h"
#include "win/sys/Process.h"
#include "win/types.h"

struct SessionWatcherHooks {
  std::function<win::DWORD()> activeSession;                           // kNoConsoleSession: none
  std::function<bool(win::DWORD session, win::Process& child)> launch;  // false: not started
  std::function<void(win::DWORD session)> endGateway;                 // ends Strovin there
  std::function<win::DWORD()> removalBy;  // the process removing the service now, or 0
};
// GetActiveConsoleSession, LaunchSessionChild, KillGatewayInSession, ServiceRemovalBy.
SessionWatcherHooks DefaultSessionWatcherHooks();

class SessionWatcher {
 public:
  static constexpr std::uint64_t kPassMs = 1000;
  static constexpr std::uint64_t kFirstDelayMs = 2000;
  static constexpr std::uint64_t kMaxDelayMs = 60000;
  static constexpr std::uint64_t kLongLifeMs = 15000;   // a child that lived this long was fine
  static constexpr std::uint64_t kLaunchRetryMs = 10000;
  static constexpr win::DWORD kEndWaitMs = 5000;         // real time for a terminated child to go
  static constexpr std::uint64_t kRemovalWaitMs = 30000;  // at most, for a child removing the service

  explicit SessionWatcher(SessionWatcherHooks hooks = DefaultSessionWatcherHooks());
  SessionWatcher(const SessionWatcher&) = delete;
  SessionWatcher& operator=(const SessionWatcher&) = delete;

  // Until Stop (also when Stop came first); ends the child on the way out.
  void Run();
  // Any thread.
  void Stop();
  // Passes done so far (and rounds of waiting for a child that removes the service), for tests
  // that step the clock pass by pass.
  std::uint64_t Passes() const { return passes_; }

 private:
  void Pass();
  void EndChild();
  // Waits on the layer's clock until deadline or (unless ignoreStop) Stop.
  void WaitUntil(std::uint64_t deadline, bool ignoreStop);

  SessionWatcherHooks hooks_;
  win::Process child_;
  win::DWORD childSession_ = 0xFFFFFFFF;
  std::uint64_t childStart_ = 0;
  std::uint64_t nextStart_ = 0;
  std::uint64_t delay_ = kFirstDelayMs;
  std::atomic<std::uint64_t> passes_{0};

  std::mutex lock_;
  win::ClockCondition wake_;
  bool stopping_ = false;  // guarded by lock_
};

win::DWORD GetActiveConsoleSession();
// Starts the program itself with "-servicechild" in the session, under this process's account, with
// the session's display and its user's environment. False (logged) when it cannot.
bool LaunchSessionChild(win::DWORD session, win::Process& child);
// The same with another program in the program's place (tests).
bool LaunchSessionProgram(const std::string& program, win::DWORD session, win::Process& child);
// Ends every Strovin of the session but this process, waiting up to 3000 ms for each.
void KillGatewayInSession(win::DWORD session);
