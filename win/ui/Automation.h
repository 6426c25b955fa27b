// The automation socket: each process that starts it listens on
// <session folder>/automation/<pid>.sock (owner-only, peer's account checked) for one-line JSON
// requests from tests and scripts: list windows and controls, read and set control text and state,
// click buttons and menu items, answer message boxes, save a window's picture as PNG.
#pragma once

#include <functional>
#include <string>

#include "win/ui/Messages.h"

namespace win {

// Starts the listener once per process (later calls do nothing); FALSE with the last error when
// the socket cannot be made. With HALVEK_AUTOMATION=1 in the environment the first dialog, popup
// menu or tray icon starts it. While it runs, message boxes wait (up to kAutomationBoxWaitMs) for an answer
// from a client unless a MessageBoxScript answers them; a box shown on the display waits there for
// the person or a client's answer.
BOOL StartAutomation();
void StopAutomation();
std::string AutomationSocketPath(DWORD pid);  // where process pid listens
constexpr unsigned kAutomationBoxWaitMs = 60000;

// Requests and replies are single JSON objects on one line each; the reply carries "ok".
// Requests bigger than this are refused.
constexpr std::size_t kMaxAutomationRequest = 65536;

// "picture" saves the window with its children as PNG through the drawing layer
// (SaveWindowPicture) once its pending paints ran; a test may put another writer in its place.
using WindowPictureWriter = std::function<bool(HWND hwnd, const std::string& path)>;
void SetWindowPictureWriter(WindowPictureWriter writer);

}  // namespace win
