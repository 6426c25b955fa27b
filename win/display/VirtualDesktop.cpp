// The virtual desktop: pixel memory of the configured format, the built-in picture, the cursor,
// recorded input with the key state it implies, and the US layout.
#include "win/display/VirtualDesktop.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "win/display/Cursor.h"
#include "win/display/Keys.h"
#include "win/display/UsKeyboard.h"

namespace win {
namespace {

// Keeps a whole screen in memory: pixels, palette, cursor, monitors, key state and a log of input.
// The constructor fixes the format and row stride, and painting and capture then reach single
// pixels through At. One non-recursive mutex guards this state; At, Record and the helpers ending
// in Locked expect it to be held, so code that holds it must not call a public method that locks.
// Key, button and move events are logged and applied together, and TakeInput empties the log
// without releasing keys.
constexpr LONG kMaxSide = 16384;

// The side limit bounds the buffer: at 32 bits the largest screen takes 16384 × 16384 × 4 bytes, 1
// GiB. Sides of at least 1 also keep the pointer's range, 0 to width - 1, valid.
bool ValidConfig(const VirtualDesktop::Config& c) {
  return c.width >= 1 && c.height >= 1 && c.width <= kMaxSide && c.height <= kMaxSide &&
         (c.bitsPerPixel == 32 || c.bitsPerPixel == 16 || c.bitsPerPixel == 8);
}

// The default 8-bit colour table: a 6 × 6 × 6 cube, then a grey ramp.
std::vector<PALETTEENTRY> DefaultPalette() {
  // Entries 0 to 215 count in base 6 with red slowest, in steps of 51: entry 100 has the digits 2,
  // 4, 4, so it is (102, 204, 204). Entries 216 to 255 are 40 greys from 0 to 255.
  std::vector<PALETTEENTRY> palette(256);
  for (int i = 0; i < 216; ++i)
    palette[i] = PALETTEENTRY{static_cast<BYTE>(i / 36 * 51), static_cast<BYTE>(i / 6 % 6 * 51),
                              static_cast<BYTE>(i % 6 * 51), 0};
  for (int i = 216; i < 256; ++i) {
    BYTE v = static_cast<BYTE>((i - 216) * 255 / 39);
    palette[i] = PALETTEENTRY{v, v, v, 0};
  }
  return palette;
}

// Virtual keys that stand for either side of a modifier, and the side they press.
BYTE Sided(WORD vk, bool extended) {
  // Shift becomes the left key whatever extended says; VK_RSHIFT itself passes through unchanged.
  // Callers keep vk within a byte, since the default case cuts it down to one.
  switch (vk) {
    case VK_SHIFT: return VK_LSHIFT;
    case VK_CONTROL: return extended ? VK_RCONTROL : VK_LCONTROL;
    case VK_MENU: return extended ? VK_RMENU : VK_LMENU;
    default: return static_cast<BYTE>(vk);
  }
}

}  // namespace

VirtualDesktop::VirtualDesktop() : VirtualDesktop(Config{}) {}

VirtualDesktop::VirtualDesktop(LONG width, LONG height, WORD bitsPerPixel, bool defaultPicture)
    : VirtualDesktop([&] {
        Config c;
        c.width = width;
        c.height = height;
        c.bitsPerPixel = bitsPerPixel;
        c.defaultPicture = defaultPicture;
        return c;
      }()) {}

VirtualDesktop::VirtualDesktop(Config config) {
  // One bad value replaces the whole configuration, monitors and picture flag included: 800 × 600
  // at 24 bits becomes 1024 × 768 at 32 bits with the built-in picture.
  if (!ValidConfig(config)) config = Config{};
  format_.width = config.width;
  format_.height = config.height;
  format_.bitsPerPixel = config.bitsPerPixel;
  switch (config.bitsPerPixel) {
    case 32:
      format_.depth = 24;
      format_.masks = {0xFF0000, 0x00FF00, 0x0000FF};
      break;
    case 16:
      format_.depth = 16;
      format_.masks = {0xF800, 0x07E0, 0x001F};
      break;
    default:
      format_.depth = 8;
      format_.palette = true;
      palette_ = DefaultPalette();
  }
  // Rows are packed without padding: 1024 pixels at 16 bits make a stride of 2048.
  stride_ = static_cast<std::size_t>(config.width) * (config.bitsPerPixel / 8);
  pixels_.assign(stride_ * static_cast<std::size_t>(config.height), 0);
  monitors_ = std::move(config.monitors);
  cursor_ = ArrowCursorImage();
  cursorPos_ = POINT{config.width / 2, config.height / 2};
  // This comes last because painting needs the format, palette, stride and buffer set above.
  if (config.defaultPicture) PaintDefaultPicture();
}

// Checks no bounds, so the caller must have clipped x and y already.
BYTE* VirtualDesktop::At(LONG x, LONG y) {
  return pixels_.data() + static_cast<std::size_t>(y) * stride_ + static_cast<std::size_t>(x) * (format_.bitsPerPixel / 8);
}

// A COLORREF holds red in its low byte, while NativeLocked wants red on top, so the channels are
// reordered first: RGB(1, 2, 3) is 0x030201 and goes in as 0x010203.
DWORD VirtualDesktop::PixelOf(COLORREF colour) {
  std::lock_guard<std::mutex> lock(mutex_);
  return NativeLocked(DWORD{GetRValue(colour)} << 16 | DWORD{GetGValue(colour)} << 8 | GetBValue(colour));
}

// An area wholly off the screen ends up with right at or below left, or bottom at or below top,
// and the loops do nothing. Pixels are stored low byte first, the order PixelAt reads back: 0xF800
// becomes the bytes 00 F8.
void VirtualDesktop::FillRect(const RECT& area, DWORD pixel) {
  std::lock_guard<std::mutex> lock(mutex_);
  LONG left = std::max<LONG>(area.left, 0), top = std::max<LONG>(area.top, 0);
  LONG right = std::min(area.right, format_.width), bottom = std::min(area.bottom, format_.height);
  int bytes = format_.bitsPerPixel / 8;
  for (LONG y = top; y < bottom; ++y)
    for (LONG x = left; x < right; ++x)
      for (int i = 0; i < bytes; ++i) At(x, y)[i] = static_cast<BYTE>(pixel >> (8 * i));
}

void VirtualDesktop::PutPixel(LONG x, LONG y, DWORD pixel) { FillRect(RECT{x, y, x + 1, y + 1}, pixel); }

// The callback runs while mutex_ is held, so it must not call a locking method of this desktop, or
// it deadlocks. It gets screen coordinates, and just those that survive the clipping.
void VirtualDesktop::PaintArea(const RECT& area, const std::function<DWORD(LONG x, LONG y)>& pixel) {
  std::lock_guard<std::mutex> lock(mutex_);
  LONG left = std::max<LONG>(area.left, 0), top = std::max<LONG>(area.top, 0);
  LONG right = std::min(area.right, format_.width), bottom = std::min(area.bottom, format_.height);
  int bytes = format_.bitsPerPixel / 8;
  for (LONG y = top; y < bottom; ++y)
    for (LONG x = left; x < right; ++x) {
      const DWORD v = pixel(x, y);
      for (int i = 0; i < bytes; ++i) At(x, y)[i] = static_cast<BYTE>(v >> (8 * i));
    }
}

DWORD VirtualDesktop::PixelAt(LONG x, LONG y) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (x < 0 || y < 0 || x >= format_.width || y >= format_.height) return 0;
  DWORD v = 0;
  for (int i = 0; i < format_.bitsPerPixel / 8; ++i) v |= DWORD{At(x, y)[i]} << (8 * i);
  return v;
}

void VirtualDesktop::CopyArea(const RECT& source, POINT destination) {
  std::lock_guard<std::mutex> lock(mutex_);
  LONG sx = source.left, sy = source.top, w = source.right - source.left, h = source.bottom - source.top;
  LONG dx = destination.x, dy = destination.y;
  // Cuts a negative start from source and destination alike, so that they stay aligned: s = -5, d
  // = 10, n = 20 become 0, 15 and 15. The length then ends where the first of the two reaches the
  // screen's edge.
  auto clip = [](LONG& s, LONG& d, LONG& n, LONG limit) {
    LONG cut = std::max<LONG>({0, -s, -d});
    s += cut, d += cut, n -= cut;
    n = std::min<LONG>(n, std::min(limit - s, limit - d));
  };
  clip(sx, dx, w, format_.width);
  clip(sy, dy, h, format_.height);
  if (w <= 0 || h <= 0) return;
  std::size_t bytes = static_cast<std::size_t>(w) * (format_.bitsPerPixel / 8);
  for (LONG i = 0; i < h; ++i) {
    LONG row = dy > sy ? h - 1 - i : i;  // rows in the order that keeps an overlapping source intact
    // memmove copes with overlap within a row; the row order above copes with overlap between
    // rows.
    std::memmove(At(dx, dy + row), At(sx, sy + row), bytes);
  }
}

// Each PixelOf, PutPixel and FillRect takes the lock anew, so this must be called without mutex_
// held.
void VirtualDesktop::PaintDefaultPicture() {
  LONG w = format_.width, h = format_.height;
  // Diagonal gradient bands, a grid every 32 pixels, and rows of stroke "glyphs".
  for (LONG y = 0; y < h; ++y)
    for (LONG x = 0; x < w; ++x) {
      // The divisor is at least 1, so a screen one pixel wide does not divide by zero.
      BYTE r = static_cast<BYTE>(x * 255 / std::max<LONG>(w - 1, 1));
      BYTE g = static_cast<BYTE>(y * 255 / std::max<LONG>(h - 1, 1));
      BYTE b = static_cast<BYTE>((x + y) % 256);
      COLORREF c = RGB(r, g, b);
      if (x % 32 == 0 || y % 32 == 0) c = RGB(40, 40, 40);
      PutPixel(x, y, PixelOf(c));
    }
  for (LONG line = 0; line * 24 + 40 < h && line < 8; ++line)
    for (LONG glyph = 0; glyph * 12 + 40 < w && glyph < 60; ++glyph) {
      LONG gx = 40 + glyph * 12, gy = 40 + line * 24;
      unsigned pattern = static_cast<unsigned>(glyph * 7 + line * 13) * 2654435761u;
      DWORD ink = PixelOf(RGB(250, 250, 250));
      if (pattern & 1) FillRect(RECT{gx, gy, gx + 2, gy + 14}, ink);
      if (pattern & 2) FillRect(RECT{gx, gy, gx + 8, gy + 2}, ink);
      if (pattern & 4) FillRect(RECT{gx, gy + 6, gx + 8, gy + 8}, ink);
      if (pattern & 8) FillRect(RECT{gx + 6, gy, gx + 8, gy + 14}, ink);
      if (pattern & 16) FillRect(RECT{gx, gy + 12, gx + 8, gy + 14}, ink);
    }
}

// Entries past the table's end are dropped. Stored pixels are indexes and do not change, so they
// take on the colours of the new entries.
void VirtualDesktop::SetPaletteEntries(UINT start, const std::vector<PALETTEENTRY>& entries) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!format_.palette) return;
  for (std::size_t i = 0; i < entries.size() && start + i < palette_.size(); ++i) palette_[start + i] = entries[i];
}

std::vector<BYTE> VirtualDesktop::Pixels() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pixels_;
}

void VirtualDesktop::SetCursorShape(CursorImage image) {
  std::lock_guard<std::mutex> lock(mutex_);
  cursor_ = std::move(image);
  // Replaces whatever serial the caller's image carries.
  cursor_.serial = nextSerial_++;
}

void VirtualDesktop::SetCursorVisible(bool visible) {
  std::lock_guard<std::mutex> lock(mutex_);
  cursorVisible_ = visible;
}

std::vector<VirtualDesktop::InputEvent> VirtualDesktop::TakeInput() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(input_, {});
}

void VirtualDesktop::SetMonitors(std::vector<MonitorDesc> monitors) {
  std::lock_guard<std::mutex> lock(mutex_);
  monitors_ = std::move(monitors);
}

ScreenFormat VirtualDesktop::Format() {
  std::lock_guard<std::mutex> lock(mutex_);
  return format_;
}

std::vector<PALETTEENTRY> VirtualDesktop::Palette() {
  std::lock_guard<std::mutex> lock(mutex_);
  return palette_;
}

bool VirtualDesktop::Capture(const RECT& area, BYTE* out, std::size_t stride) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Unlike the painting methods, this refuses an area that reaches outside the screen instead of
  // clipping it, and refuses an empty one too.
  if (!out || area.left < 0 || area.top < 0 || area.right > format_.width || area.bottom > format_.height ||
      area.left >= area.right || area.top >= area.bottom)
    return false;
  std::size_t bytes = static_cast<std::size_t>(area.right - area.left) * (format_.bitsPerPixel / 8);
  if (stride < bytes) return false;
  for (LONG y = area.top; y < area.bottom; ++y)
    std::memcpy(out + static_cast<std::size_t>(y - area.top) * stride, At(area.left, y), bytes);
  // Passing false leaves out the windows marked outOfCapture. The lock is still the one the copy
  // was made under, so pixels and windows belong to the same moment.
  ComposeLocked(area, out, stride, false);
  return true;
}

std::vector<MonitorDesc> VirtualDesktop::Monitors() {
  std::lock_guard<std::mutex> lock(mutex_);
  // With no monitors set, one is made up from the screen's size; setting an empty list brings that
  // answer back.
  if (!monitors_.empty()) return monitors_;
  RECT all{0, 0, format_.width, format_.height};
  return {MonitorDesc{"\\\\.\\DISPLAY1", all, all, true}};
}

POINT VirtualDesktop::CursorPos() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cursorPos_;
}

// Moves the pointer without recording an event, unlike MovePointer. Positions outside land on the
// nearest edge.
bool VirtualDesktop::SetCursorPos(POINT pos) {
  std::lock_guard<std::mutex> lock(mutex_);
  cursorPos_ = POINT{std::clamp<LONG>(pos.x, 0, format_.width - 1), std::clamp<LONG>(pos.y, 0, format_.height - 1)};
  return true;
}

CursorImage VirtualDesktop::CurrentCursor() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cursor_;
}

bool VirtualDesktop::CursorVisible() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cursorVisible_;
}

void VirtualDesktop::Record(const InputEvent& event) { input_.push_back(event); }

void VirtualDesktop::MovePointer(POINT pos) {
  std::lock_guard<std::mutex> lock(mutex_);
  MoveLocked(pos, false);
}

void VirtualDesktop::MoveLocked(POINT pos, bool physical) {
  cursorPos_ = POINT{std::clamp<LONG>(pos.x, 0, format_.width - 1), std::clamp<LONG>(pos.y, 0, format_.height - 1)};
  InputEvent e;
  e.kind = InputEvent::Kind::Move;
  e.pos = cursorPos_;
  e.physical = physical;
  Record(e);
}

void VirtualDesktop::Button(int button, bool down) {
  std::lock_guard<std::mutex> lock(mutex_);
  ButtonLocked(button, down, false);
}

void VirtualDesktop::ButtonLocked(int button, bool down, bool physical) {
  InputEvent e;
  e.kind = InputEvent::Kind::Button;
  e.button = button;
  e.down = down;
  e.pos = cursorPos_;
  e.physical = physical;
  Record(e);
  static constexpr BYTE kButtonKeys[] = {0, VK_LBUTTON, VK_MBUTTON, VK_RBUTTON, 0x05, 0x06};
  // Buttons share the key array through their virtual keys, so KeyDown answers for them too. Other
  // button numbers are recorded but change no state.
  if (button >= 1 && button <= 5) keys_[kButtonKeys[button]] = down;
}

void VirtualDesktop::Wheel(int delta, bool horizontal) {
  std::lock_guard<std::mutex> lock(mutex_);
  InputEvent e;
  e.kind = InputEvent::Kind::Wheel;
  e.wheel = delta;
  e.horizontal = horizontal;
  e.pos = cursorPos_;
  Record(e);
}

void VirtualDesktop::Key(WORD vk, bool extended, bool down) {
  std::lock_guard<std::mutex> lock(mutex_);
  KeyLocked(vk, extended, down, false);
}

void VirtualDesktop::KeyLocked(WORD vk, bool extended, bool down, bool physical) {
  InputEvent e;
  e.kind = InputEvent::Kind::Key;
  e.vk = vk;
  e.extended = extended;
  e.down = down;
  e.physical = physical;
  Record(e);
  if (vk > 0xFF) return;
  BYTE key = Sided(vk, extended);
  // Flips only when the key goes from up to down, so auto-repeat has no effect: down, down, up
  // flips once. It must run before keys_ is updated, because it reads the old state.
  if (down && !keys_[key] && (key == VK_CAPITAL || key == VK_NUMLOCK || key == VK_SCROLL)) toggled_[key] = !toggled_[key];
  keys_[key] = down;
}

bool VirtualDesktop::KeyDown(int vk) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (vk < 0 || vk > 0xFF) return false;
  // KeyLocked never sets the generic modifier slots, so these are answered from their two sides.
  switch (vk) {
    case VK_SHIFT: return keys_[VK_LSHIFT] || keys_[VK_RSHIFT];
    case VK_CONTROL: return keys_[VK_LCONTROL] || keys_[VK_RCONTROL];
    case VK_MENU: return keys_[VK_LMENU] || keys_[VK_RMENU];
    default: return keys_[vk];
  }
}

bool VirtualDesktop::KeyToggled(int vk) {
  std::lock_guard<std::mutex> lock(mutex_);
  return vk >= 0 && vk <= 0xFF && toggled_[vk];
}

SHORT VirtualDesktop::VkKeyScan(char c) { return us::VkKeyScan(c); }
UINT VirtualDesktop::MapVirtualKey(UINT code, UINT mapType) { return us::MapVirtualKey(code, mapType); }
int VirtualDesktop::ToAscii(UINT vk, UINT, const BYTE* keyState, WORD* out) { return us::ToAscii(vk, keyState, out); }

bool VirtualDesktop::WindowRectOf(std::uint64_t id, RECT& rect, bool& visible) {
  // 1 is the id that DesktopWindowId gives; for others rect and visible are left untouched.
  if (id != 1) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  rect = RECT{0, 0, format_.width, format_.height};
  visible = true;
  return true;
}

}  // namespace win
