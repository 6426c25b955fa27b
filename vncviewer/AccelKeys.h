// The process-wide accelerators (Ctrl+Alt+F-keys) of viewer sessions and the low-level keyboard
// hook that forwards system keys to a session's frame while Scroll Lock is on.
#pragma once

#include "win/ui/KeyboardHook.h"
#include "win/ui/Messages.h"

class AccelKeys {
 public:
  struct Accelerator {
    int virtKey;
    bool control, alt;
    int command;  // a system command of the frame
  };
  static constexpr int kCount = 11;
  static const Accelerator kTable[kCount];

  // The frame of the session that last got the focus receives the accelerators' commands; it is
  // also the frame that the hook forwards to.
  static void SetWindow(win::HWND frame);
  // Called by every message loop that hosts viewer windows before it translates and dispatches a
  // message; true when the message was used up.
  static bool Translate(win::MSG* msg);
  // The F-key number of a command's Ctrl+Alt accelerator (which also takes Shift), 0 when none.
  static int FunctionKeyOf(int command);
};

// One hook for the process with a target per session: Install adds a session's frame (the newest
// or last focused one receives the forwarded keys), Remove takes away only that frame, and the
// hook goes with the last one. While Scroll Lock is on the frames take the keyboard
// (win::CaptureKeyboard), so that keys the desktop keeps for itself reach the hook.
class LowLevelKeyHook {
 public:
  // Makes frame a target of the forwarded keys; false when the window is missing or the hook
  // cannot be set.
  static bool Install(win::HWND frame);
  static void Remove(win::HWND frame);
  // The focused session's frame becomes the target, when it has one.
  static void Focus(win::HWND frame);
  static win::HWND Target();
  static bool ScrollLockMode();

 private:
  static win::LRESULT Proc(int code, win::WPARAM wParam, win::LPARAM lParam);
  static void CaptureAll(bool on);
};
