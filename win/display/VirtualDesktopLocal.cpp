// The virtual desktop's local side: the person at the machine (physical keyboard and pointer, which
// a block drops) and the compositor that shows the layer's windows on the monitors above the pixels.
#include <algorithm>
#include <cstring>

#include "win/display/VirtualDesktop.h"
#include "win/display/Keys.h"

namespace win {

// The screen's size bounds every composed picture, so a window covers at most the whole screen.
bool VirtualDesktop::ComposeWindow(std::uint64_t id, const RECT& rect, std::vector<DWORD> rgb, bool outOfCapture) {
  // The sides are 64-bit so that subtracting extreme coordinates cannot overflow.
  const std::int64_t w = std::int64_t{rect.right} - rect.left, h = std::int64_t{rect.bottom} - rect.top;
  std::lock_guard<std::mutex> lock(mutex_);
  // Each side may be up to twice the screen's. The sides are tested before the product, so w * h
  // is positive and bounded when it is compared with the pixel count. A refused call leaves an
  // earlier window of the same id in place.
  if (w <= 0 || h <= 0 || w > format_.width * 2 || h > format_.height * 2 ||
      rgb.size() != static_cast<std::size_t>(w * h))
    return false;
  auto it = std::find_if(composed_.begin(), composed_.end(), [&](const Composed& c) { return c.id == id; });
  // A window composed again under its id moves to the end of the list, which is the top, even if
  // just its picture changed.
  if (it != composed_.end()) composed_.erase(it);
  composed_.push_back(Composed{id, rect, std::move(rgb), outOfCapture});
  return true;
}

void VirtualDesktop::RemoveComposedWindow(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(composed_, [&](const Composed& c) { return c.id == id; });
}

std::size_t VirtualDesktop::ComposedWindowCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return composed_.size();
}

// Takes 0x00RRGGBB. At 16 bits the low bits of each channel are dropped: 0xFF8040 gives 31, 32 and
// 8, packed as 0xFC08. At 8 bits the palette entry with the smallest squared distance wins, the
// lowest index on a tie.
DWORD VirtualDesktop::NativeLocked(DWORD rgb) {
  const BYTE r = BYTE(rgb >> 16), g = BYTE(rgb >> 8), b = BYTE(rgb);
  switch (format_.bitsPerPixel) {
    case 32: return rgb & 0xFFFFFF;
    case 16: return DWORD(r >> 3) << 11 | DWORD(g >> 2) << 5 | DWORD(b >> 3);
    default: {
      DWORD best = 0;
      int bestDistance = 1 << 30;
      for (DWORD i = 0; i < palette_.size(); ++i) {
        const int dr = r - palette_[i].peRed, dg = g - palette_[i].peGreen, db = b - palette_[i].peBlue;
        const int d = dr * dr + dg * dg + db * db;
        if (d < bestDistance) bestDistance = d, best = i;
      }
      return best;
    }
  }
}

// out points to the area's top left pixel, with stride bytes from row to row. Later windows
// overwrite earlier ones, and a window that misses the area gives empty loops.
void VirtualDesktop::ComposeLocked(const RECT& area, BYTE* out, std::size_t stride, bool local) {
  const int bytes = format_.bitsPerPixel / 8;
  for (const Composed& c : composed_) {
    if (c.outOfCapture && !local) continue;
    const LONG left = std::max(area.left, c.rect.left), right = std::min(area.right, c.rect.right);
    const LONG top = std::max(area.top, c.rect.top), bottom = std::min(area.bottom, c.rect.bottom);
    const std::size_t w = static_cast<std::size_t>(c.rect.right - c.rect.left);
    for (LONG y = top; y < bottom; ++y)
      for (LONG x = left; x < right; ++x) {
        // The source index counts from the window's own corner, so clipping does not shift its
        // picture: screen pixel (12, 21) in a window 30 wide at (10, 20) is element 1 * 30 + 2 =
        // 32.
        const DWORD v = NativeLocked(c.rgb[static_cast<std::size_t>(y - c.rect.top) * w + (x - c.rect.left)]);
        BYTE* p = out + static_cast<std::size_t>(y - area.top) * stride + static_cast<std::size_t>(x - area.left) * bytes;
        for (int i = 0; i < bytes; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
      }
  }
}

std::vector<BYTE> VirtualDesktop::LocalPixels() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Drawing goes onto a copy, so composed windows do not get into pixels_.
  std::vector<BYTE> picture = pixels_;
  ComposeLocked(RECT{0, 0, format_.width, format_.height}, picture.data(), stride_, true);
  return picture;
}

bool VirtualDesktop::BlockPhysicalInput(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  physicalBlocked_ = on;
  // Each call forgets the held keys, so a Ctrl or Alt pressed before the block does not count
  // towards Ctrl+Alt+Del.
  blockedKeys_ = {};
  blockRequests_.push_back(on);
  return true;
}

bool VirtualDesktop::PhysicalInputBlocked() {
  std::lock_guard<std::mutex> lock(mutex_);
  return physicalBlocked_;
}

std::vector<bool> VirtualDesktop::BlockRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return blockRequests_;
}

std::size_t VirtualDesktop::DroppedPhysicalEvents() {
  std::lock_guard<std::mutex> lock(mutex_);
  return droppedPhysical_;
}

void VirtualDesktop::PhysicalKey(WORD vk, bool extended, bool down) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (physicalBlocked_) {
    ++droppedPhysical_;
    if (vk > 0xFF) return;
    const BYTE key = static_cast<BYTE>(vk);
    const bool control = blockedKeys_[VK_CONTROL] || blockedKeys_[VK_LCONTROL] || blockedKeys_[VK_RCONTROL];
    const bool alt = blockedKeys_[VK_MENU] || blockedKeys_[VK_LMENU] || blockedKeys_[VK_RMENU];
    // Delete must come last, with Ctrl and Alt already noted as held. This press is counted as
    // dropped and is not recorded. Injected keys do not reach blockedKeys_, so they cannot end the
    // block.
    if (down && key == VK_DELETE && control && alt) {
      physicalBlocked_ = false;
      blockedKeys_ = {};
      return;
    }
    // Noted apart from keys_, so KeyDown does not report keys pressed during a block.
    blockedKeys_[key] = down;
    return;
  }
  KeyLocked(vk, extended, down, true);
}

// A dropped move leaves the pointer where it was and adds no event.
void VirtualDesktop::PhysicalMove(POINT pos) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (physicalBlocked_) {
    ++droppedPhysical_;
    return;
  }
  MoveLocked(pos, true);
}

void VirtualDesktop::PhysicalButton(int button, bool down) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (physicalBlocked_) {
    ++droppedPhysical_;
    return;
  }
  ButtonLocked(button, down, true);
}

}  // namespace win
