// Polling: the served area blitted into a 32-bit picture and compared tile by tile with the
// previous one; single-pixel sampling marks whole windows when no picture can be had.
#include "morvex/vncDesktopPoll.h"

#include <algorithm>
#include <cstring>

#include "morvex/vncBuffer.h"
#include "morvex/vncDesktop.h"
#include "morvex/vncLock.h"
#include "morvex/vncLog.h"
#include "win/core/Clock.h"
#include "win/display/ScreenWindows.h"
#include "win/gdi/Blit.h"
#include "win/gdi/Gdi.h"

vncDesktopPoll::~vncDesktopPoll() { FreeTileBuffers(); }

std::uint64_t vncDesktopPoll::Interval(std::uint64_t now, std::uint64_t lastCursorMove) const {
  const std::uint64_t base = now - lastCursorMove > 100 ? 100 : 250;
  return std::max(base, 5 * m_lastBlitMs);
}

void vncDesktopPoll::Poll(rfb::UpdateRegion& pending, std::uint64_t now, std::uint64_t& lastPoll,
                          std::uint64_t lastCursorMove) {
  m_fresh.Clear();
  if (now - lastPoll < Interval(now, lastCursorMove)) return;
  lastPoll = now;
  const rfb::UpdateRect r = m_desktop.GetCaptureRect();
  // The hints tell every drawing on the screen, so between sweeps only the hinted tiles can have
  // changed since the last poll; comparing the rest would read the whole picture to find nothing.
  if (CopyCurrent(now) && CompareHinted(pending)) return;
  m_hinted.Clear();
  if (TileDetectChanges(pending, r.x1, r.y1, r.x2, r.y2)) {
    m_lastSweep = now;
    return;
  }
  if (now - lastCursorMove > 100) {
    lastPoll = now;
    if (now - lastCursorMove > 300) PixelsGrids(pending, r);
  }
}

namespace {

void FreePicture(win::HDC& dc, win::HBITMAP& dib, win::HGDIOBJ& old, std::uint8_t*& bits) {
  if (dc) {
    if (old) win::SelectObject(dc, old);
    win::DeleteDC(dc);
  }
  if (dib) win::DeleteObject(dib);
  dc = nullptr;
  dib = nullptr;
  old = nullptr;
  bits = nullptr;
}

// A 32-bit top-down picture of w x h selected into a DC of its own; false (all freed) on failure.
bool MakePicture(win::HDC root, int w, int h, win::HDC& dc, win::HBITMAP& dib, win::HGDIOBJ& old,
                 std::uint8_t*& bits) {
  dc = win::CreateCompatibleDC(root);
  win::BITMAPINFO info;
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = win::BI_RGB;
  void* raw = nullptr;
  if (dc) dib = win::CreateDIBSection(dc, info, win::DIB_RGB_COLORS, &raw);
  if (dib) old = win::SelectObject(dc, dib);
  bits = static_cast<std::uint8_t*>(raw);
  if (dc && dib && bits && old) return true;
  FreePicture(dc, dib, old, bits);
  return false;
}

}  // namespace

void vncDesktopPoll::FreeTileBuffers() {
  FreePicture(m_tileDC, m_tileDIB, m_tileOld, m_tileBits);
  FreePicture(m_prevDC, m_prevDIB, m_prevOld, m_prevBits);
  m_tileWidth = m_tileHeight = 0;
  m_swept = false;
}

void vncDesktopPoll::UseHints(bool on) {
  // What changed before the hints began was not told: the next poll compares the whole area.
  if (on && !m_hintsOn) m_swept = false;
  m_hintsOn = on;
}

void vncDesktopPoll::NoteHint(const rfb::UpdateRect& rect) {
  if (!rect.IsEmpty()) m_hinted = m_hinted.Union(rfb::UpdateRegion(rect));
}

bool vncDesktopPoll::CopyCurrent(std::uint64_t now) const {
  if (!m_hintsOn || !m_swept || now - m_lastSweep >= kSweepMs) return false;
  const rfb::UpdateRect r = m_desktop.GetCaptureRect();
  return r.x1 == m_tileLeft && r.y1 == m_tileTop && r.x2 - r.x1 == m_tileWidth && r.y2 - r.y1 == m_tileHeight;
}

void vncDesktopPoll::TakeCapturedReference(const rfb::UpdateRegion& region) {
  if (m_tileDIB == nullptr || region.IsEmpty() || m_desktop.m_hmemdc == nullptr) return;
  const rfb::UpdateRect area(m_tileLeft, m_tileTop, m_tileLeft + m_tileWidth, m_tileTop + m_tileHeight);
  rfb::UpdateRectList rects;
  region.Intersect(rfb::UpdateRegion(area)).GetRects(rects, true, true);
  if (rects.empty()) return;
  for (const rfb::UpdateRect& r : rects)
    if (!win::BitBlt(m_prevDC, r.x1 - m_tileLeft, r.y1 - m_tileTop, r.x2 - r.x1, r.y2 - r.y1, m_desktop.m_hmemdc,
                     r.x1, r.y1, win::SRCCOPY)) {
      // No reference to trust: the next poll takes a new one and compares the whole area.
      FreeTileBuffers();
      return;
    }
  win::GdiFlush();
}

bool vncDesktopPoll::CompareHinted(rfb::UpdateRegion& pending) {
  const rfb::UpdateRect area(m_tileLeft, m_tileTop, m_tileLeft + m_tileWidth, m_tileTop + m_tileHeight);
  rfb::UpdateRectList hinted;
  m_hinted.Intersect(rfb::UpdateRegion(area)).GetRects(hinted, true, true);
  m_hinted.Clear();
  if (hinted.empty()) return true;
  // The hinted rectangles widened to whole tiles, in picture coordinates; their union's boxes keep
  // tile edges, so each band of a box is a band of the whole picture's grid.
  rfb::UpdateRegion tiles;
  for (const rfb::UpdateRect& r : hinted) {
    const int x1 = (r.x1 - m_tileLeft) / kTile * kTile, y1 = (r.y1 - m_tileTop) / kTile * kTile;
    const int x2 = std::min(m_tileWidth, (r.x2 - m_tileLeft + kTile - 1) / kTile * kTile);
    const int y2 = std::min(m_tileHeight, (r.y2 - m_tileTop + kTile - 1) / kTile * kTile);
    tiles = tiles.Union(rfb::UpdateRegion(rfb::UpdateRect(x1, y1, x2, y2)));
  }
  rfb::UpdateRectList boxes;
  tiles.GetRects(boxes, true, true);
  for (const rfb::UpdateRect& b : boxes)
    if (!win::BitBlt(m_tileDC, b.x1, b.y1, b.x2 - b.x1, b.y2 - b.y1, m_desktop.m_hrootdc, b.x1 + m_tileLeft,
                     b.y1 + m_tileTop, win::SRCCOPY))
      return false;
  win::GdiFlush();
  for (const rfb::UpdateRect& b : boxes) {
    GreyFresh(b.x1, b.y1, b.x2, b.y2);
    CompareTiles(pending, b.x1, b.y1, b.x2, b.y2);
    m_fresh = m_fresh.Union(rfb::UpdateRegion(
        rfb::UpdateRect(b.x1 + m_tileLeft, b.y1 + m_tileTop, b.x2 + m_tileLeft, b.y2 + m_tileTop)));
  }
  return true;
}

bool vncDesktopPoll::CopyFresh(const rfb::UpdateRect& rect, win::HDC dest) {
  if (m_fresh.IsEmpty() || rect.IsEmpty() || m_tileDC == nullptr || dest == nullptr) return false;
  if (!rfb::UpdateRegion(rect).Subtract(m_fresh).IsEmpty()) return false;
  {
    // A grey copy greys what is captured: the poll's picture is grey already.
    vncLockGuard g(m_desktop.UpdateLock());
    if (m_desktop.m_buffer == nullptr || m_desktop.m_buffer->GreysCopy()) return false;
  }
  return win::BitBlt(dest, rect.x1, rect.y1, rect.x2 - rect.x1, rect.y2 - rect.y1, m_tileDC, rect.x1 - m_tileLeft,
                     rect.y1 - m_tileTop, win::SRCCOPY) != 0;
}

bool vncDesktopPoll::TileDetectChanges(rfb::UpdateRegion& pending, int left, int top, int right, int bottom) {
  const int w = right - left, h = bottom - top;
  if (w <= 0 || h <= 0 || m_desktop.m_hrootdc == nullptr) return false;
  bool first = false;
  m_tileLeft = left;
  m_tileTop = top;
  if (m_tileDIB == nullptr || m_tileWidth != w || m_tileHeight != h) {
    FreeTileBuffers();
    if (!MakePicture(m_desktop.m_hrootdc, w, h, m_tileDC, m_tileDIB, m_tileOld, m_tileBits) ||
        !MakePicture(m_desktop.m_hrootdc, w, h, m_prevDC, m_prevDIB, m_prevOld, m_prevBits)) {
      vnclog.Print(LL_ERROR, VNCLOG("TileDetectChanges: no se pudo crear el buffer %dx%d"), w, h);
      FreeTileBuffers();
      return false;
    }
    m_tileWidth = w;
    m_tileHeight = h;
    first = true;
  }
  const std::uint64_t t0 = win::GetTickCount64();
  const bool blitted = win::BitBlt(m_tileDC, 0, 0, w, h, m_desktop.m_hrootdc, left, top, win::SRCCOPY) != 0;
  win::GdiFlush();
  m_lastBlitMs = win::GetTickCount64() - t0;
  if (!blitted) return false;
  GreyFresh(0, 0, w, h);
  m_swept = true;
  m_fresh = rfb::UpdateRegion(rfb::UpdateRect(left, top, right, bottom));
  if (first) {
    // What changed between the copy's last capture and this picture is unknown: the whole area is
    // captured and compared with the copy once, or a change made in between would never be sent.
    std::memcpy(m_prevBits, m_tileBits, std::size_t(w) * 4 * std::size_t(h));
    const rfb::UpdateRect area = rfb::UpdateRect(left, top, right, bottom).Intersect(m_desktop.GetCaptureRect());
    if (!area.IsEmpty()) pending = pending.Union(rfb::UpdateRegion(area));
    return true;
  }
  CompareTiles(pending, 0, 0, w, h);
  return true;
}

void vncDesktopPoll::GreyFresh(int x1, int y1, int x2, int y2) {
  {
    vncLockGuard g(m_desktop.UpdateLock());  // grey mode is switched by the viewers' requests
    if (m_desktop.m_buffer == nullptr || !m_desktop.m_buffer->GreysCopy()) return;
  }
  const std::size_t stride = std::size_t(m_tileWidth) * 4;
  for (int y = y1; y < y2; ++y) {
    std::uint8_t* row = m_tileBits + std::size_t(y) * stride;
    for (int x = x1; x < x2; ++x) {
      std::uint8_t* p = row + std::size_t(x) * 4;
      const std::uint32_t v = vncBuffer::GreyOfRgb(std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0]);
      p[0] = std::uint8_t(v);
      p[1] = std::uint8_t(v >> 8);
      p[2] = std::uint8_t(v >> 16);
    }
  }
}

void vncDesktopPoll::CompareTiles(rfb::UpdateRegion& pending, int x1, int y1, int x2, int y2) {
  const rfb::UpdateRect clip = m_desktop.GetCaptureRect();
  auto addRun = [&](int rx1, int rx2, int ry1, int ry2) {
    const rfb::UpdateRect r =
        rfb::UpdateRect(rx1 + m_tileLeft, ry1 + m_tileTop, rx2 + m_tileLeft, ry2 + m_tileTop).Intersect(clip);
    if (!r.IsEmpty()) pending = pending.Union(rfb::UpdateRegion(r));
  };
  // Whole rows are compared first: an unchanged row says every tile of the band is equal there.
  // A differing row marks its differing tiles and is copied whole (its equal parts are equal
  // already), so the reference ends as the rows from each tile's first difference down copied.
  const std::size_t stride = std::size_t(m_tileWidth) * 4;
  const std::size_t rowOffset = std::size_t(x1) * 4, rowBytes = std::size_t(x2 - x1) * 4;
  const int tiles = (x2 - x1 + kTile - 1) / kTile;
  std::vector<bool> changed(std::size_t(tiles), false);
  for (int by = y1; by < y2; by += kTile) {
    const int bandBottom = std::min(by + kTile, y2);
    std::fill(changed.begin(), changed.end(), false);
    bool any = false;
    for (int y = by; y < bandBottom; ++y) {
      const std::uint8_t* now = m_tileBits + std::size_t(y) * stride + rowOffset;
      std::uint8_t* prev = m_prevBits + std::size_t(y) * stride + rowOffset;
      if (std::memcmp(now, prev, rowBytes) == 0) continue;
      for (int t = 0; t < tiles; ++t) {
        if (changed[std::size_t(t)]) continue;
        const std::size_t offset = std::size_t(t) * kTile * 4;
        const std::size_t bytes = std::size_t(std::min(kTile, x2 - x1 - t * kTile)) * 4;
        if (std::memcmp(now + offset, prev + offset, bytes) != 0) changed[std::size_t(t)] = true;
      }
      std::memcpy(prev, now, rowBytes);
      any = true;
    }
    if (!any) continue;
    int runStart = -1;
    for (int t = 0; t < tiles; ++t) {
      if (changed[std::size_t(t)] && runStart < 0) runStart = x1 + t * kTile;
      if (!changed[std::size_t(t)] && runStart >= 0) {
        addRun(runStart, x1 + t * kTile, by, bandBottom);
        runStart = -1;
      }
    }
    if (runStart >= 0) addRun(runStart, x2, by, bandBottom);
  }
}

void vncDesktopPoll::PixelsGrids(rfb::UpdateRegion& pending, const rfb::UpdateRect& rect) {
  if (m_lGridsList.empty()) {
    m_lGridsList.resize(kGrids);
    vnclog.Print(LL_DETAIL, VNCLOG("%d PixelsGrids created"), kGrids);
  }
  m_polledWindows.clear();
  const int g = m_gridIndex;
  auto grid = m_lGridsList.begin();
  std::advance(grid, std::min<int>(g, int(m_lGridsList.size())));
  if (grid == m_lGridsList.end()) {
    vnclog.Print(LL_ERROR, VNCLOG("m_lGridsList.end()"));
    return;
  }
  win::HDC root = m_desktop.m_hrootdc;
  if (root == nullptr || rect.x2 <= 0 || rect.y2 <= 0) return;
  win::HDC dc = win::CreateCompatibleDC(root);
  win::HBITMAP bitmap = win::CreateCompatibleBitmap(root, rect.x2, rect.y2);
  win::HGDIOBJ old = (dc && bitmap) ? win::SelectObject(dc, bitmap) : nullptr;
  if (old != nullptr && win::BitBlt(dc, 0, 0, rect.x2, rect.y2, root, 0, 0, win::SRCCOPY)) {
    const rfb::UpdateRect clip = m_desktop.GetCaptureRect();
    const int ox = m_desktop.CaptureOriginX(), oy = m_desktop.CaptureOriginY();
    const bool filling = grid->empty();
    std::size_t index = 0;
    for (int y = rect.y1 + 4 * g; y < rect.y2; y += kTile) {
      for (int x = rect.x1 + 4 * g; x < rect.x2; x += kTile) {
        const std::uint32_t colour = win::GetPixel(dc, x, y);
        if (filling || index >= grid->size()) {
          grid->push_back(colour);
          ++index;
          continue;
        }
        std::uint32_t& stored = (*grid)[index++];
        if (stored == colour) continue;
        stored = colour;
        win::HWND window = win::WindowFromPoint(win::POINT{x + ox, y + oy});
        if (window == nullptr || window == win::GetDesktopWindow() || m_polledWindows.count(window)) continue;
        win::RECT wr;
        if (win::GetWindowRect(window, &wr)) {
          const rfb::UpdateRect r =
              rfb::UpdateRect(wr.left - ox, wr.top - oy, wr.right - ox, wr.bottom - oy).Intersect(clip);
          if (!r.IsEmpty()) pending = pending.Union(rfb::UpdateRegion(r));
        }
        m_polledWindows.insert(window);
      }
    }
  }
  if (old) win::SelectObject(dc, old);
  if (dc) win::DeleteDC(dc);
  if (bitmap) win::DeleteObject(bitmap);
  m_gridIndex = (g + 1) % kGridsUsed;
}
