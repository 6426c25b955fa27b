// Synthetic mouse and keyboard input onto the current screen: the platform's event records turned
// into pixels and key strokes, the key state, and the layout's questions.
#include "win/display/Input.h"

#include <algorithm>

#include "win/display/Keys.h"
#include "win/display/Screen.h"
#include "win/display/UsKeyboard.h"
#include "win/display/X11Display.h"

namespace win {
namespace {

// Handles compared by value below: kInputLayout selects the input keyboard's map where there is
// one, while other handles get the US tables.
const HKL kUsLayout = reinterpret_cast<HKL>(std::uintptr_t{0x04090409});
const HKL kInputLayout = reinterpret_cast<HKL>(std::uintptr_t{0xF0010409});  // the presenter's display

// 0..65535 onto 0..span-1, rounding, so that x × 65535 / (span − 1) maps back to x.
LONG Unnormalise(LONG value, LONG span) {
  if (span <= 1) return 0;
  // Adding 32767, half the divisor, rounds to nearest. With span 1920, x = 960 is sent as 32784
  // and comes back as 960, where plain truncation would give 959. The product is taken in 64 bits
  // because it can pass 32 on wide spans.
  std::int64_t v = (std::int64_t{value} * (span - 1) + 32767) / 65535;
  return static_cast<LONG>(v);
}

// Applies one record, movement first, so that a record that both moves and clicks does so at the
// new position.
void Mouse(Screen& screen, const MOUSEINPUT& mi) {
  DWORD f = mi.dwFlags;
  if (f & MOUSEEVENTF_MOVE) {
    POINT to;
    if (f & MOUSEEVENTF_ABSOLUTE) {
      RECT area;
      if (f & MOUSEEVENTF_VIRTUALDESK) {
        ScreenFormat format = screen.Format();
        area = RECT{0, 0, format.width, format.height};
      } else {
        std::vector<MonitorDesc> monitors = screen.Monitors();
        // The first monitor stands in when none is marked primary; the list must not be empty.
        area = monitors.front().rect;
        for (const MonitorDesc& m : monitors)
          if (m.primary) area = m.rect;
      }
      to = POINT{area.left + Unnormalise(mi.dx, area.right - area.left),
                 area.top + Unnormalise(mi.dy, area.bottom - area.top)};
    } else {
      // Relative movement is added to the present position in pixels, with no scaling or
      // acceleration.
      POINT at = screen.CursorPos();
      to = POINT{at.x + mi.dx, at.y + mi.dy};
    }
    screen.MovePointer(to);
  }
  // Down is sent before up, so a record carrying both flags of a button makes a complete click.
  if (f & MOUSEEVENTF_LEFTDOWN) screen.Button(1, true);
  if (f & MOUSEEVENTF_LEFTUP) screen.Button(1, false);
  if (f & MOUSEEVENTF_RIGHTDOWN) screen.Button(3, true);
  if (f & MOUSEEVENTF_RIGHTUP) screen.Button(3, false);
  if (f & MOUSEEVENTF_MIDDLEDOWN) screen.Button(2, true);
  if (f & MOUSEEVENTF_MIDDLEUP) screen.Button(2, false);
  if (f & (MOUSEEVENTF_XDOWN | MOUSEEVENTF_XUP)) {
    bool down = (f & MOUSEEVENTF_XDOWN) != 0;
    if (mi.mouseData & XBUTTON1) screen.Button(4, down);
    if (mi.mouseData & XBUTTON2) screen.Button(5, down);
  }
  // The wheel amount is signed though its field is not: 0xFFFFFF88 is read as -120.
  auto delta = static_cast<std::int32_t>(mi.mouseData);
  if (f & MOUSEEVENTF_WHEEL) screen.Wheel(delta, false);
  if (f & MOUSEEVENTF_HWHEEL) screen.Wheel(delta, true);
}

// With the scan code flag set, wVk is ignored and the key is looked up from wScan. A key that
// comes out as 0 or above 0xFF is dropped, yet SendInput still counts its record.
void Keyboard(Screen& screen, const KEYBDINPUT& ki) {
  constexpr DWORD kScanCode = 0x0008;
  WORD vk = ki.wVk;
  if (ki.dwFlags & kScanCode) vk = static_cast<WORD>(screen.MapVirtualKey(ki.wScan, MAPVK_VSC_TO_VK));
  if (vk == 0 || vk > 0xFF) return;
  screen.Key(vk, (ki.dwFlags & KEYEVENTF_EXTENDEDKEY) != 0, (ki.dwFlags & KEYEVENTF_KEYUP) == 0);
}

}  // namespace

UINT SendInput(UINT count, const INPUT* inputs, int size) {
  // A size other than this INPUT's means the caller's array has another layout, so none of it is
  // read.
  if (!inputs || size != static_cast<int>(sizeof(INPUT))) return 0;
  // One screen is held for the whole batch, so its events cannot be split between two screens.
  std::shared_ptr<Screen> screen = CurrentScreen();
  UINT done = 0;
  // A record of another type ends the batch, and the result tells how many came before it.
  for (UINT i = 0; i < count; ++i) {
    if (inputs[i].type == INPUT_MOUSE) Mouse(*screen, inputs[i].mi);
    else if (inputs[i].type == INPUT_KEYBOARD) Keyboard(*screen, inputs[i].ki);
    else break;
    ++done;
  }
  return done;
}

void mouse_event(DWORD flags, DWORD dx, DWORD dy, DWORD data, ULONG_PTR extra) {
  INPUT input;
  input.type = INPUT_MOUSE;
  // The casts bring back negative relative moves: dx 0xFFFFFFFF becomes -1.
  input.mi = MOUSEINPUT{static_cast<LONG>(dx), static_cast<LONG>(dy), data, flags, 0, extra};
  SendInput(1, &input, sizeof(INPUT));
}

void keybd_event(BYTE vk, BYTE scan, DWORD flags, ULONG_PTR extra) {
  INPUT input;
  input.type = INPUT_KEYBOARD;
  // Only the extended and key-up flags pass, so Keyboard goes by vk here and never by scan.
  input.ki = KEYBDINPUT{vk, scan, flags & (KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP), 0, extra};
  SendInput(1, &input, sizeof(INPUT));
}

bool KeysymInput(UINT keysym, bool down) { return CurrentScreen()->TypeKeysym(keysym, down); }

// Sends the release of keysym 0 as a probe and returns the screen's answer.
bool ScreenTakesKeysyms() { return CurrentScreen()->TypeKeysym(0, false); }

void ReleaseKeysymKeys() { CurrentScreen()->ReleaseTypedKeys(); }

SHORT GetAsyncKeyState(int vk) {
  // Only the high bit is reported, which makes the SHORT negative while the key is down; the low
  // bit stays clear.
  return CurrentScreen()->KeyDown(vk) ? static_cast<SHORT>(0x8000) : 0;
}

SHORT GetKeyState(int vk) {
  std::shared_ptr<Screen> screen = CurrentScreen();
  // Bit 15 is down and bit 0 is toggled, so a lock key held while on gives 0x8001. Both are read
  // from the screen at the time of the call.
  int state = (screen->KeyDown(vk) ? 0x8000 : 0) | (screen->KeyToggled(vk) ? 1 : 0);
  return static_cast<SHORT>(state);
}

SHORT VkKeyScanA(char c) { return CurrentScreen()->VkKeyScan(c); }

UINT MapVirtualKeyA(UINT code, UINT mapType) { return CurrentScreen()->MapVirtualKey(code, mapType); }

int ToAscii(UINT vk, UINT scan, const BYTE* keyState, WORD* out, UINT) {
  if (!keyState || !out) return 0;
  return CurrentScreen()->ToAscii(vk, scan, keyState, out);
}

HKL GetKeyboardLayout(DWORD) {
  // Decided anew on each call, so the handle changes when the input keyboard's map appears or
  // goes.
  return x11::InputKeyboard() ? kInputLayout : kUsLayout;
}

int ToAsciiEx(UINT vk, UINT scan, const BYTE* keyState, WORD* out, UINT, HKL layout) {
  if (!keyState || !out) return 0;
  thread_local int pendingDead = 0;  // the layout's accent waiting for the next key, per thread
  // The map may have gone since the caller got the handle; the US tables then answer instead.
  if (layout == kInputLayout) {
    if (std::shared_ptr<const x11::KeyboardMap> map = x11::InputKeyboard())
      return x11::TranslateKey(*map, vk, scan, keyState, out, &pendingDead);
  }
  BYTE state[256];
  // The caller's state is const, so Alt is cleared in a copy. With Ctrl also held Alt is left in
  // place, and the table sees the combination.
  std::copy(keyState, keyState + 256, state);
  const auto held = [&state](BYTE key) { return (state[key] & 0x80) != 0; };
  if (!held(VK_CONTROL) && !held(VK_LCONTROL) && !held(VK_RCONTROL))  // Alt alone changes no character
    state[VK_MENU] = state[VK_LMENU] = state[VK_RMENU] = 0;
  return us::ToAscii(vk, state, out);
}

UINT KeysymOfKeyEx(UINT vk, UINT scan, const BYTE* keyState, HKL layout) {
  if (layout != kInputLayout) return 0;  // the US layout has no character beyond Latin-1
  std::shared_ptr<const x11::KeyboardMap> map = x11::InputKeyboard();
  return map ? x11::KeysymOfKey(*map, vk, scan, keyState) : 0;
}

// With the input keyboard's map, scan codes are keycodes less 8: keycode 38 is scan code 30, and
// back. Other map types, or a missing map, go to the US tables.
UINT MapVirtualKeyExA(UINT code, UINT mapType, HKL layout) {
  if (layout == kInputLayout) {
    if (std::shared_ptr<const x11::KeyboardMap> map = x11::InputKeyboard()) {
      switch (mapType) {
        case MAPVK_VK_TO_VSC: {
          const int kc = code <= 0xFF ? x11::KeycodeOfVirtualKey(*map, static_cast<WORD>(code), false) : 0;
          // A key not found gives 0, and the test keeps the subtraction from wrapping to a huge
          // UINT.
          return kc > 8 ? static_cast<UINT>(kc - 8) : 0;
        }
        case MAPVK_VSC_TO_VK:
          // The bound keeps the keycode within 255, as 0xF7 + 8 = 255.
          return code < 0xF8 ? x11::VirtualKeyOf(*map, static_cast<int>(code) + 8) : 0;
        default:
          break;
      }
    }
  }
  return us::MapVirtualKey(code, mapType);
}

}  // namespace win
