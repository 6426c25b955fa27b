// The helper modes that reach the interactive instances through their tray windows.
#pragma once

#include <functional>

#include "win/types.h"

constexpr char kTrayWindowClass[] = "Orvane Tray Icon";

// Mode "kill": one round posts WM_CLOSE to the oldest tray window and waits (one second unless
// waitRound is given). True once no tray window is left; after maxRounds rounds with one still there
// it reports on standard error and in the log that an instance did not close, and gives false.
constexpr int kKillRounds = 30;
bool KillRunningInstances(int maxRounds = kKillRounds, const std::function<void()>& waitRound = {});

// Mode "servicehelper": posts "Morvex.ServiceHelper.Message" (wParam 0, lParam this process's id) to
// the tray window, looking again every 10 seconds at most 6 more times while there is none; then
// waits 5 seconds. sleep (ms) replaces the layer's Sleep in tests. True when the message was posted.
bool PostServiceHelper(const std::function<void(win::DWORD)>& sleep = {});
