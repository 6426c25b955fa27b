// The process-wide accelerators (Ctrl+Alt+F-keys) of viewer sessions and the low-level keyboard
// hook that forwards system keys to a session's frame while Scroll Lock is on.
#pragma once

#include "win/ui/Messages.h"

class AccelKeys {
 public:
  // The frame of the session that last got the focus receives the accelerators' commands.
  static void SetWindow(win::HWND frame);
  // Called by every message loop that hosts viewer windows before it translates and dispatches a
  // message; true when the message was used up.
  static bool Translate(win::MSG* msg);
};

class LowLevelKeyHook {
 public:
  // Makes frame the target of the forwarded keys; false when the hook cannot be set.
  static bool Install(win::HWND frame);
  // Removes frame as the target (a session removes only its own).
  static void Remove(win::HWND frame);
};
