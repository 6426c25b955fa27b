// The local soft cursor: the server's cursor shape drawn into the framebuffer at the local
// pointer, with the screen under it saved, and kept out of the areas decoders draw into.
// Lock order: the cursor lock, then the framebuffer lock inside it.
#include <algorithm>

#include "morvex/vncLog.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/LocalFramebuffer.h"
#include "vncviewer/decoders/CursorDecoder.h"
#include "win/gdi/Blit.h"

namespace {

// Each starts before the other ends, horizontally and vertically.
bool Overlap(int x1, int y1, int w1, int h1, int x2, int y2, int w2, int h2) {
  // Edges that only touch do not count: an area at 0 of width 10 and one at 10 fail the test 10 <
  // 10.
  return x1 < x2 + w2 && x2 < x1 + w1 && y1 < y2 + h2 && y2 < y1 + h1;
}

}  // namespace

// Caller holds the cursor lock; takes the framebuffer lock.
void ClientConnection::SaveUnderCursor() {
  CursorState& c = *m_cursor;
  // Clips the cursor's rectangle to the framebuffer: with x 2, hotX 5 and width 32 it spans 0 to
  // 29, so 29 columns are saved.
  const int left = std::max(0, c.x - c.hotX), top = std::max(0, c.y - c.hotY);
  const int right = std::min(m_width, c.x - c.hotX + c.width), bottom = std::min(m_height, c.y - c.hotY + c.height);
  // The max calls turn a cursor wholly outside into an empty rectangle instead of a negative one.
  // It is stored before the early return because restoring and invalidating both rely on it.
  c.saved = win::RECT{left, top, std::max(left, right), std::max(top, bottom)};
  std::lock_guard g(m_bitmapdcMutex);
  if (!m_localImage || !c.saveDC || c.saved.right == c.saved.left || c.saved.bottom == c.saved.top) return;
  if (!win::BitBlt(c.saveDC.get(), 0, 0, c.saved.right - c.saved.left, c.saved.bottom - c.saved.top,
                   m_localImage->DC(), left, top, win::SRCCOPY))
    vnclog.Print(0, "Error saving screen under cursor\n");
}

// The caller holds the cursor lock. Writes back to the place recorded in c.saved, not to the
// current pointer position, so it still works after the pointer has moved.
void ClientConnection::RestoreUnderCursor() {
  CursorState& c = *m_cursor;
  const int w = c.saved.right - c.saved.left, h = c.saved.bottom - c.saved.top;
  {
    std::lock_guard g(m_bitmapdcMutex);
    if (!m_localImage || !c.saveDC || w <= 0 || h <= 0) return;
    if (!win::BitBlt(m_localImage->DC(), c.saved.left, c.saved.top, w, h, c.saveDC.get(), 0, 0, win::SRCCOPY))
      vnclog.Print(0, "Error restoring screen under cursor\n");
  }
  InvalidateFramebufferRect(c.saved.left, c.saved.top, w, h);
}

// Call with the cursor lock held and after SaveUnderCursor: this overwrites the pixels that were
// to be saved, and it invalidates the rectangle stored there.
void ClientConnection::DrawLocalCursor() {
  CursorState& c = *m_cursor;
  {
    std::lock_guard g(m_bitmapdcMutex);
    if (!m_localImage) return;
    for (int j = 0; j < c.height; ++j)
      for (int i = 0; i < c.width; ++i) {
        const std::size_t k = std::size_t(j) * c.width + i;
        const int fx = c.x - c.hotX + i, fy = c.y - c.hotY + j;
        // Pixels with a zero mask leave the screen showing through; those beyond the framebuffer
        // are skipped.
        if (c.mask[k] && fx >= 0 && fy >= 0 && fx < m_width && fy < m_height)
          m_localImage->SetPixel(fx, fy, c.image[k]);
      }
  }
  InvalidateFramebufferRect(c.saved.left, c.saved.top, c.saved.right - c.saved.left, c.saved.bottom - c.saved.top);
}

void ClientConnection::MoveLocalCursor(int x, int y) {
  std::lock_guard cursor(m_cursorLock);
  // The state is made even before a shape arrives, so the pointer's position is already known when
  // one does.
  if (!m_cursor) m_cursor = DecoderState<CursorState>(new CursorState);
  CursorState& c = *m_cursor;
  // Must precede SaveUnderCursor below, which replaces the saved pixels and their rectangle; the
  // old image would otherwise stay on the screen.
  if (c.on && !c.hidden) {
    RestoreUnderCursor();
    c.hidden = true;
  }
  c.x = x;
  c.y = y;
  // While the new position touches the area decoders are drawing into, the cursor stays hidden and
  // RestoreCursor draws it later.
  const bool clear = !c.lockValid || !Overlap(c.lockX, c.lockY, c.lockW, c.lockH, x - c.hotX, y - c.hotY, c.width,
                                              c.height);
  if (c.on && clear) {
    SaveUnderCursor();
    DrawLocalCursor();
    c.hidden = false;
  }
}

// Call before drawing into the area. Successive calls widen one bounding rectangle until
// RestoreCursor ends it: 0 to 10 joined with 20 to 30 becomes 0 to 30, gap included.
void ClientConnection::HideCursorInArea(int x, int y, int width, int height) {
  std::lock_guard cursor(m_cursorLock);
  if (!m_cursor || !m_cursor->on) return;
  CursorState& c = *m_cursor;
  if (!c.lockValid) {
    c.lockX = x, c.lockY = y, c.lockW = width, c.lockH = height;
    c.lockValid = true;
  } else {
    const int left = std::min(c.lockX, x), top = std::min(c.lockY, y);
    const int right = std::max(c.lockX + c.lockW, x + width), bottom = std::max(c.lockY + c.lockH, y + height);
    c.lockX = left, c.lockY = top, c.lockW = right - left, c.lockH = bottom - top;
  }
  // The hidden flag prevents a second restore, which would put old pixels over what the decoders
  // have drawn since.
  if (!c.hidden && Overlap(c.lockX, c.lockY, c.lockW, c.lockH, c.x - c.hotX, c.y - c.hotY, c.width, c.height)) {
    RestoreUnderCursor();
    c.hidden = true;
  }
}

void ClientConnection::RestoreCursor() {
  std::lock_guard cursor(m_cursorLock);
  if (!m_cursor || !m_cursor->on) return;
  CursorState& c = *m_cursor;
  if (c.hidden) {
    // Saved afresh, because the pixels under the cursor may have changed while it was hidden.
    SaveUnderCursor();
    DrawLocalCursor();
    c.hidden = false;
  }
  // Cleared even if the cursor was never hidden, so the next HideCursorInArea starts a new area.
  c.lockValid = false;
}

void ClientConnection::DropCursorShape() {
  std::lock_guard cursor(m_cursorLock);
  if (!m_cursor || !m_cursor->on) return;
  CursorState& c = *m_cursor;
  // Has to come before the resets, as it reads the saved pixels from saveDC. A hidden cursor has
  // already been taken off the screen.
  if (!c.hidden) RestoreUnderCursor();
  c.saveDC.reset();
  c.saveBitmap.reset();
  c.image.clear();
  c.mask.clear();
  c.on = false;
}

// Returns false and leaves info untouched while no shape is on.
bool ClientConnection::GetCursorInfo(SoftCursorInfo& info) {
  std::lock_guard cursor(m_cursorLock);
  if (!m_cursor || !m_cursor->on) return false;
  const CursorState& c = *m_cursor;
  info = SoftCursorInfo{c.width, c.height, c.hotX, c.hotY, c.x, c.y, c.hidden, c.image, c.mask};
  return true;
}
