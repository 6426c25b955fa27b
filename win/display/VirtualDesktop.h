// The in-memory screen: any size, 32-bit (depth 24), 16-bit 5-6-5 or 8-bit palette pixels, painted
// by tests or the built-in picture; it has a cursor, records injected input and models a US keyboard.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "win/display/Screen.h"

namespace win {

class VirtualDesktop : public Screen {
 public:
  struct Config {
    LONG width = 1024;
    LONG height = 768;
    WORD bitsPerPixel = 32;     // 32, 16 or 8
    bool defaultPicture = true;  // else all pixels 0
    std::vector<MonitorDesc> monitors;  // empty: one primary monitor over the whole screen
  };
  struct InputEvent {
    enum class Kind { Key, Move, Button, Wheel };
    Kind kind = Kind::Key;
    WORD vk = 0;           // Key
    bool extended = false;  // Key
    bool down = false;      // Key, Button
    POINT pos;              // Move: the new position
    int button = 0;         // Button: 1 left, 2 middle, 3 right, 4/5 X
    int wheel = 0;          // Wheel: the delta
    bool horizontal = false;
    bool physical = false;  // from the local person's devices, not injected
    friend bool operator==(const InputEvent&, const InputEvent&) = default;
  };

  VirtualDesktop();  // the default configuration
  explicit VirtualDesktop(Config config);  // an invalid size or depth falls back to the default's
  VirtualDesktop(LONG width, LONG height, WORD bitsPerPixel = 32, bool defaultPicture = true);

  // Painting, in native pixel values (32: 0x00RRGGBB; 16: 5-6-5; 8: an index); areas are clipped.
  DWORD PixelOf(COLORREF colour);  // the nearest native value
  void FillRect(const RECT& area, DWORD pixel);
  void PutPixel(LONG x, LONG y, DWORD pixel);
  // Every pixel of the area at once: a capture sees all of the change or none of it.
  void PaintArea(const RECT& area, const std::function<DWORD(LONG x, LONG y)>& pixel);
  DWORD PixelAt(LONG x, LONG y);  // 0 outside
  void CopyArea(const RECT& source, POINT destination);  // overlapping allowed
  void PaintDefaultPicture();
  void SetPaletteEntries(UINT start, const std::vector<PALETTEENTRY>& entries);  // 8 bits only
  std::vector<BYTE> Pixels();  // the whole screen, rows of width × bytes per pixel, top down

  // Cursor: the default is the system arrow; a changed shape gets a new serial.
  void SetCursorShape(CursorImage image);
  void SetCursorVisible(bool visible);

  // Input recorded since the last TakeInput.
  std::vector<InputEvent> TakeInput();
  // The local person's keyboard and pointer: applied and recorded (physical) like injected input,
  // but dropped while the physical input is blocked; Ctrl+Alt+Del typed then ends the block.
  void PhysicalKey(WORD vk, bool extended, bool down);
  void PhysicalMove(POINT pos);
  void PhysicalButton(int button, bool down);
  bool PhysicalInputBlocked() override;
  // Every BlockPhysicalInput call so far, in order, and the physical events dropped.
  std::vector<bool> BlockRequests();
  std::size_t DroppedPhysicalEvents();
  // What the monitors show: the pixels (as Pixels()) with every composed window drawn on top.
  std::vector<BYTE> LocalPixels();
  std::size_t ComposedWindowCount();
  void SetMonitors(std::vector<MonitorDesc> monitors);

  ScreenFormat Format() override;
  std::vector<PALETTEENTRY> Palette() override;
  bool Capture(const RECT& area, BYTE* out, std::size_t stride) override;
  std::vector<MonitorDesc> Monitors() override;
  POINT CursorPos() override;
  bool SetCursorPos(POINT pos) override;
  CursorImage CurrentCursor() override;
  bool CursorVisible() override;
  void MovePointer(POINT pos) override;
  void Button(int button, bool down) override;
  void Wheel(int delta, bool horizontal) override;
  void Key(WORD vk, bool extended, bool down) override;
  bool KeyDown(int vk) override;
  bool KeyToggled(int vk) override;
  SHORT VkKeyScan(char c) override;
  UINT MapVirtualKey(UINT code, UINT mapType) override;
  int ToAscii(UINT vk, UINT scan, const BYTE* keyState, WORD* out) override;
  std::uint64_t DesktopWindowId() override { return 1; }
  std::uint64_t ForegroundWindowId() override { return 1; }
  // Its one window is the desktop: there is no other program's window to bring forward.
  bool ActivateWindow(std::uint64_t) override { return false; }
  std::uint64_t WindowIdAt(POINT) override { return 1; }
  bool WindowRectOf(std::uint64_t id, RECT& rect, bool& visible) override;
  bool StartHints(HintSink) override { return false; }
  void StopHints() override {}
  bool BlockPhysicalInput(bool on) override;
  bool ComposeWindow(std::uint64_t id, const RECT& rect, std::vector<DWORD> rgb, bool outOfCapture) override;
  void RemoveComposedWindow(std::uint64_t id) override;

 private:
  BYTE* At(LONG x, LONG y);
  void Record(const InputEvent& event);
  void MoveLocked(POINT pos, bool physical);
  void ButtonLocked(int button, bool down, bool physical);
  void KeyLocked(WORD vk, bool extended, bool down, bool physical);
  // Draws the composed windows (those kept out of capture too when local) over rows of the area.
  void ComposeLocked(const RECT& area, BYTE* out, std::size_t stride, bool local);
  DWORD NativeLocked(DWORD rgb);

  std::mutex mutex_;
  ScreenFormat format_;
  std::size_t stride_ = 0;
  std::vector<BYTE> pixels_;
  std::vector<PALETTEENTRY> palette_;
  std::vector<MonitorDesc> monitors_;
  POINT cursorPos_;
  CursorImage cursor_;
  bool cursorVisible_ = true;
  std::uint64_t nextSerial_ = 2;
  std::vector<InputEvent> input_;
  std::array<bool, 256> keys_{};
  std::array<bool, 256> toggled_{};
  bool physicalBlocked_ = false;
  std::array<bool, 256> blockedKeys_{};  // physical keys held while blocked, by virtual key
  std::vector<bool> blockRequests_;
  std::size_t droppedPhysical_ = 0;
  struct Composed {
    std::uint64_t id = 0;
    RECT rect;
    std::vector<DWORD> rgb;
    bool outOfCapture = false;
  };
  std::vector<Composed> composed_;  // bottom first
};

}  // namespace win
