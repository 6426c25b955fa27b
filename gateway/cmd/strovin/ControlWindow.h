// The hidden control window "StrovinControl" through which Orvane asks for the status box or tells
// Strovin to quit; its message loop is the main thread's work for the life of the program.
#pragma once

#include "gateway/cmd/strovin/AgentRunner.h"
#include "gateway/cmd/strovin/Registration.h"
#include "win/types.h"

namespace strovin {

inline constexpr const char* kControlWindow = "StrovinControl";
constexpr win::WORD CmdGateOptions = 4027;
constexpr win::WORD CmdGateStatus = 4038;
constexpr win::WORD CmdGateQuit = 4030;

// Creates the window and runs the loop until WM_QUIT (the window was destroyed). Status boxes go
// through show, each from a task of its own. When the window cannot be created the calling thread
// waits for ever, as nothing could then tell it to quit.
void RunControlWindow(AgentRunner& agent, ShowFn show = ShowMessage);

}  // namespace strovin
