// The served screen as the platform layer sees it: one process-wide backend (an X11 display or an
// in-memory virtual desktop) behind one interface that the screen DC, cursor, input and hints use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "win/display/ScreenTypes.h"

namespace win {

// The X display went away (log-out, the X server ended): Xlib's connections report it, the
// program is told once through this (from whatever thread met it; keep it short, e.g. set a
// flag), and no Xlib call ends the process. Without a handler the loss is only recorded.
void SetDisplayLostHandler(std::function<void()> handler);
bool DisplayLost();

class Screen {
 public:
  virtual ~Screen() = default;

  // Pixels: the native format; Capture copies an area inside the screen (virtual-screen
  // coordinates) as rows of stride bytes in that format. False when the area is outside or the
  // backend fails.
  virtual ScreenFormat Format() = 0;
  virtual std::vector<PALETTEENTRY> Palette() = 0;  // 256 entries for a palette format, else empty
  virtual bool Capture(const RECT& area, BYTE* out, std::size_t stride) = 0;
  // Zero-filled memory of `bytes` that Capture fills without a copy between when a capture's rows
  // lie in it back to back (X11: a shared segment the server writes into); null when there is none.
  virtual std::shared_ptr<BYTE[]> SharedPixels(std::size_t /*bytes*/) { return nullptr; }
  virtual std::vector<MonitorDesc> Monitors() = 0;  // at least one

  // Cursor.
  virtual POINT CursorPos() = 0;
  virtual bool SetCursorPos(POINT pos) = 0;
  virtual CursorImage CurrentCursor() = 0;
  virtual bool CursorVisible() = 0;

  // Input, already in pixels and virtual keys.
  virtual void MovePointer(POINT pos) = 0;
  virtual void Button(int button, bool down) = 0;  // 1 left, 2 middle, 3 right, 4/5 X buttons
  virtual void Wheel(int delta, bool horizontal) = 0;  // multiples of WHEEL_DELTA, positive away from the user
  virtual void Key(WORD vk, bool extended, bool down) = 0;
  virtual bool KeyDown(int vk) = 0;  // physically down now
  virtual bool KeyToggled(int vk) = 0;
  // A key by its X keysym: the layout's key at the level that types it, Shift and the level-3
  // key pressed or released around the press as needed and put back after it; a keysym the
  // layout lacks goes through a spare keycode bound to it. A release lets go of the key its press
  // struck. False where the backend has no keysyms (the virtual desktop types virtual keys).
  virtual bool TypeKeysym(std::uint32_t /*keysym*/, bool /*down*/) { return false; }
  // Lets go of every key TypeKeysym holds down.
  virtual void ReleaseTypedKeys() {}

  // The keyboard layout.
  virtual SHORT VkKeyScan(char c) = 0;
  virtual UINT MapVirtualKey(UINT code, UINT mapType) = 0;
  virtual int ToAscii(UINT vk, UINT scan, const BYTE* keyState, WORD* out) = 0;

  // Top-level windows on the screen, by backend id (0 none; the desktop has DesktopWindowId()).
  virtual std::uint64_t DesktopWindowId() = 0;
  virtual std::uint64_t ForegroundWindowId() = 0;
  virtual std::uint64_t WindowIdAt(POINT pos) = 0;
  virtual bool WindowRectOf(std::uint64_t id, RECT& rect, bool& visible) = 0;
  // Brings another program's top-level window to the front for the person (the window manager
  // asked, as a pager asks); false when that cannot be done.
  virtual bool ActivateWindow(std::uint64_t id) = 0;
  // The top-level windows, topmost first, mapped or not (the desktop itself is not among them).
  virtual std::vector<std::uint64_t> TopLevelWindowIds() { return {}; }
  // The title (UTF-8); false when the window has none or is gone.
  virtual bool WindowTitleOf(std::uint64_t /*id*/, std::string& /*title*/) { return false; }
  // The process that owns the window, 0 when it does not tell.
  virtual std::uint32_t WindowProcessOf(std::uint64_t /*id*/) { return 0; }
  // Minimised: iconic for the window manager, or not mapped at all.
  virtual bool WindowIconic(std::uint64_t /*id*/) { return false; }
  // The top-level window this one is transient for (its owner), 0 when none.
  virtual std::uint64_t WindowOwnerOf(std::uint64_t /*id*/) { return 0; }
  // What the window is to the shell: kWindowTypeDock for a panel such as the taskbar,
  // kWindowTypeDesktop for the shell's desktop window (icons over the wallpaper), else 0.
  static constexpr int kWindowTypeNormal = 0, kWindowTypeDock = 1, kWindowTypeDesktop = 2;
  virtual int WindowTypeOf(std::uint64_t /*id*/) { return kWindowTypeNormal; }

  // Change hints; false when the backend has none (the desktop then polls). The sink is called on
  // a thread of the backend until StopHints returns.
  virtual bool StartHints(HintSink sink) = 0;
  virtual void StopHints() = 0;

  // The screen's own clipboard text, where the backend has one (X11: its display's CLIPBOARD);
  // false without, and the layer's clipboard is the screen's then. copied gets another program's
  // text (UTF-8, lines ended by LF) on a backend thread until StopClipboard returns.
  virtual bool StartClipboard(std::function<void(std::string text)> /*copied*/) { return false; }
  virtual void StopClipboard() {}
  // Puts text on the screen's clipboard, ours from then on; only queued, never waits on another program.
  virtual void SetClipboardText(const std::string& /*text*/) {}
  // File lists on the same clipboard (text/uri-list on X): filesCopied gets another program's
  // absolute names, like copied; SetClipboardFiles offers ours, also only queued.
  virtual void WatchClipboardFiles(std::function<void(std::vector<std::string> files)> /*filesCopied*/) {}
  virtual void SetClipboardFiles(const std::vector<std::string>& /*files*/) {}

  // The local person's keyboard and pointer: off while on is true, back on otherwise; injected input
  // passes either way. False when the backend cannot or the display refused; nothing is left half off.
  virtual bool BlockPhysicalInput(bool /*on*/) { return false; }
  // The block is in force: false after BlockPhysicalInput(false), and once the person at the
  // machine ended it with Ctrl+Alt+Del.
  virtual bool PhysicalInputBlocked() { return false; }
  // The monitors dark for the person at the machine while Capture still reads the picture (X: every
  // CRTC's gamma ramp at zero); off puts back exactly what was there. False where the display cannot.
  virtual bool BlankOutputs(bool /*on*/) { return false; }
  // Ctrl+Alt+Del typed on a local keyboard since BlankOutputs(true): the monitors are lit again
  // already (the person's way back); BlankOutputs(false) still ends the blanking.
  virtual bool BlankEndedLocally() { return false; }
  // A compositor of the backend's own that shows a window of the layer above the screen's pixels:
  // places (or replaces) window id's picture, rows of 0x00RRGGBB values, at rect; outOfCapture keeps
  // it out of Capture, so only the monitors show it. False where the backend has no such compositor
  // or cannot keep the window out (a plain X server draws every window into the root it captures).
  virtual bool ComposeWindow(std::uint64_t /*id*/, const RECT& /*rect*/, std::vector<DWORD> /*rgb*/,
                             bool /*outOfCapture*/) {
    return false;
  }
  virtual void RemoveComposedWindow(std::uint64_t /*id*/) {}
};

// A description of the screen's native format at the given size (a negative height: top down): 32 and 16 bits as
// BI_BITFIELDS with the screen's masks, 8 bits with its colour table.
BITMAPINFO ScreenBitmapInfo(Screen& screen, LONG width, LONG height);

// The current screen; on first use the default: the X11 display named by DISPLAY when it can be
// opened, else a virtual desktop of 1024 × 768 at 32 bits with the built-in picture.
std::shared_ptr<Screen> CurrentScreen();
// Makes screen current (null: the default is chosen again at the next use).
void UseScreen(std::shared_ptr<Screen> screen);
// Opens the X11 display and makes it current; false (nothing changed) when it cannot be opened.
bool UseX11Display(const std::string& name);

}  // namespace win
