// Shows the layer's visible top-level windows as real X windows and turns X input into window
// messages posted to the windows' own threads. Only the presenter's thread touches Xlib.
#pragma once

#include <string>

#include "win/ui/Messages.h"

namespace win {

// Starts the presenter on the display named (empty: $DISPLAY) unless HALVEK_HEADLESS is set to a
// non-empty value other than "0". False when it is off or the display cannot be opened; the
// layer then stays headless. Starting twice keeps the first.
bool StartPresenter(const std::string& display = {});
// Closes the X windows and the connection; the layer's windows live on, headless.
void StopPresenter();
bool PresenterRunning();
// While on, X keyboard input goes to top's X window whenever that window has the X focus (an active
// keyboard grab), so keys that the window manager takes for itself reach it too. False when no
// presenter runs (headless: all keys reach the windows anyway).
bool CaptureKeyboard(HWND top, bool on);
// The X window showing a top-level window of the layer (0 when none), for tests.
unsigned long PresenterXWindow(HWND hwnd);

}  // namespace win
