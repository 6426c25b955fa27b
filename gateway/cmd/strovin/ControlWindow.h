// The hidden control window "StrovinControl" through which Orvane asks for the status box or tells
// Strovin to quit; its message loop is the main thread's work for the life of the program.
#pragma once

#include <condition_variable>
#include <mutex>

#include "gateway/cmd/strovin/AgentRunner.h"
#include "gateway/cmd/strovin/Registration.h"
#include "win/types.h"
#include "win/ui/Messages.h"

namespace strovin {

inline constexpr const char* kControlWindow = "StrovinControl";
constexpr win::WORD CmdGateOptions = 4027;
constexpr win::WORD CmdGateStatus = 4038;
constexpr win::WORD CmdGateQuit = 4030;

// Ends the control loop from any thread, before, during or after it runs: the window is closed as
// by WM_CLOSE, and a loop without a window stops waiting.
class LoopEnd {
 public:
  void End();
  bool Ended() const;

 private:
  friend void RunControlWindow(AgentRunner&, ShowFn, LoopEnd*);
  void Attach(win::HWND hwnd);
  void WaitForEnd();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  win::HWND hwnd_ = nullptr;
  bool ended_ = false;
};

// Creates the window and runs the loop until WM_QUIT (the window was destroyed) or end. Status boxes
// go through show, each from a task of its own. When the window cannot be created the calling thread
// waits until end (for ever without one: nothing else could tell it to quit).
void RunControlWindow(AgentRunner& agent, ShowFn show = ShowMessage, LoopEnd* end = nullptr);

}  // namespace strovin
