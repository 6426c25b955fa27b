// Picking a window by dragging the pointer from the session panel's button: the window under the
// pointer is framed while it could be shared; the release gives the last one framed.
#pragma once

#include "win/gdi/DrawTypes.h"
#include "win/gdi/GdiTypes.h"
#include "win/ui/Messages.h"

class WindowPicker {
 public:
  explicit WindowPicker(win::HWND owner);  // the button bar
  ~WindowPicker();
  WindowPicker(const WindowPicker&) = delete;
  WindowPicker& operator=(const WindowPicker&) = delete;

  void Begin();
  // point: the pointer in screen coordinates.
  void Track(win::POINT point);
  win::HWND End();  // the window framed last, or null
  bool Active() const { return active_; }
  win::HWND Highlighted() const { return highlighted_; }

  // Neither null nor gone, nor the one framed now, the bar, its panel, another window of this
  // program, the taskbar, the shell's desktop window or the desktop itself.
  bool IsPickable(win::HWND hwnd) const;

 private:
  void ShowFrame(win::HWND hwnd);

  win::HWND owner_;
  bool active_ = false;
  win::HWND highlighted_ = nullptr;
  win::HBRUSH brush_;
  win::HWND frame_ = nullptr;  // the highlight: a ring of our own over the window, on the owner's thread
  win::HCURSOR previousCursor_ = nullptr;  // the cursor before the pick
  bool keptCursor_ = false;
};
