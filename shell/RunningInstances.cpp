/*
 * Finds the tray window of a running instance and posts a message to it, either to close instances
 * round by round or to announce this process's id. Posting does not wait for an answer, so a close
 * counts as done only when no tray window is found any more.
 */
#include "shell/RunningInstances.h"

#include <cstdio>

#include "morvex/globals.h"
#include "morvex/vncLog.h"
#include "win/core/Clock.h"
#include "win/sys/CurrentProcess.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Window.h"

bool KillRunningInstances(int maxRounds, const std::function<void()>& waitRound) {
  for (int round = 0; round < maxRounds; ++round) {
    const win::HWND tray = win::FindWindow(kTrayWindowClass, nullptr);
    if (tray == nullptr) return true;
    win::PostMessage(tray, win::WM_CLOSE, 0, 0);
    if (waitRound) {
      waitRound();
    } else {
      win::Sleep(1000);
    }
  }
  // The last round's wait may have let the window close, so one more look comes before failure is
  // reported.
  if (win::FindWindow(kTrayWindowClass, nullptr) == nullptr) return true;
  vnclog.Print(LL_ERROR, VNCLOG("kill: an instance did not close after %d attempts"), maxRounds);
  std::fprintf(stderr, "Orvane: an instance did not close after %d attempts\n", maxRounds);
  return false;
}

bool PostServiceHelper(const std::function<void(win::DWORD)>& sleep) {
  const auto pause = [&](win::DWORD ms) {
    if (sleep) {
      sleep(ms);
    } else {
      win::Sleep(ms);
    }
  };
  constexpr int kMoreTries = 6;
  bool posted = false;
  for (int attempt = 0; attempt <= kMoreTries; ++attempt) {
    // The first look is immediate; six pauses of 10 seconds follow, so a search without a window
    // takes 60 seconds.
    if (attempt > 0) pause(10000);
    const win::HWND tray = win::FindWindow(kTrayWindowClass, nullptr);
    if (tray != nullptr) {
      posted = win::PostMessage(tray, g_msgServiceHelper, 0, static_cast<win::LPARAM>(win::GetCurrentProcessId())) != 0;
      break;
    }
  }
  if (!posted) vnclog.Print(LL_ERROR, VNCLOG("servicehelper: no tray window to hand the token to"));
  pause(5000);
  return posted;
}
