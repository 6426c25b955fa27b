// Polling: the served area blitted into a 32-bit picture and compared tile by tile with the
// previous one; single-pixel sampling marks whole windows when no picture can be had.
#include "morvex/vncDesktopPoll.h"

#include <algorithm>
#include <cstring>

#include "morvex/vncDesktop.h"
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
  if (now - lastPoll < Interval(now, lastCursorMove)) return;
  lastPoll = now;
  const rfb::UpdateRect r = m_desktop.GetCaptureRect();
  if (TileDetectChanges(pending, r.x1, r.y1, r.x2, r.y2)) return;
  if (now - lastCursorMove > 100) {
    lastPoll = now;
    if (now - lastCursorMove > 300) PixelsGrids(pending, r);
  }
}

void vncDesktopPoll::FreeTileBuffers() {
  if (m_tileDC) {
    if (m_tileOld) win::SelectObject(m_tileDC, m_tileOld);
    win::DeleteDC(m_tileDC);
  }
  if (m_tileDIB) win::DeleteObject(m_tileDIB);
  m_tileDC = nullptr;
  m_tileDIB = nullptr;
  m_tileOld = nullptr;
  m_tileBits = nullptr;
  m_tilePrev.clear();
  m_tilePrev.shrink_to_fit();
  m_tileWidth = m_tileHeight = 0;
}

bool vncDesktopPoll::TileDetectChanges(rfb::UpdateRegion& pending, int left, int top, int right, int bottom) {
  const int w = right - left, h = bottom - top;
  if (w <= 0 || h <= 0 || m_desktop.m_hrootdc == nullptr) return false;
  bool first = false;
  if (m_tileDIB == nullptr || m_tileWidth != w || m_tileHeight != h) {
    FreeTileBuffers();
    m_tileDC = win::CreateCompatibleDC(m_desktop.m_hrootdc);
    win::BITMAPINFO info;
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = win::BI_RGB;
    void* bits = nullptr;
    if (m_tileDC) m_tileDIB = win::CreateDIBSection(m_tileDC, info, win::DIB_RGB_COLORS, &bits);
    if (m_tileDIB) m_tileOld = win::SelectObject(m_tileDC, m_tileDIB);
    if (m_tileDC == nullptr || m_tileDIB == nullptr || bits == nullptr || m_tileOld == nullptr) {
      vnclog.Print(LL_ERROR, VNCLOG("TileDetectChanges: no se pudo crear el buffer %dx%d"), w, h);
      FreeTileBuffers();
      return false;
    }
    m_tileBits = static_cast<std::uint8_t*>(bits);
    m_tilePrev.assign(std::size_t(w) * std::size_t(h) * 4, 0);
    m_tileWidth = w;
    m_tileHeight = h;
    first = true;
  }
  const std::uint64_t t0 = win::GetTickCount64();
  const bool blitted = win::BitBlt(m_tileDC, 0, 0, w, h, m_desktop.m_hrootdc, left, top, win::SRCCOPY) != 0;
  win::GdiFlush();
  m_lastBlitMs = win::GetTickCount64() - t0;
  if (!blitted) return false;
  const std::size_t stride = std::size_t(w) * 4;
  if (first) {
    std::memcpy(m_tilePrev.data(), m_tileBits, stride * h);
    return true;
  }
  const rfb::UpdateRect clip = m_desktop.GetCaptureRect();
  auto addRun = [&](int x1, int x2, int y1, int y2) {
    const rfb::UpdateRect r = rfb::UpdateRect(x1 + left, y1 + top, x2 + left, y2 + top).Intersect(clip);
    if (!r.IsEmpty()) pending = pending.Union(rfb::UpdateRegion(r));
  };
  // Whole rows are compared first: an unchanged row says every tile of the band is equal there.
  // A differing row marks its differing tiles and is copied whole (its equal parts are equal
  // already), so the reference ends as the rows from each tile's first difference down copied.
  const int tiles = (w + kTile - 1) / kTile;
  std::vector<bool> changed(std::size_t(tiles), false);
  for (int by = 0; by < h; by += kTile) {
    const int bandBottom = std::min(by + kTile, h);
    std::fill(changed.begin(), changed.end(), false);
    bool any = false;
    for (int y = by; y < bandBottom; ++y) {
      const std::uint8_t* now = m_tileBits + std::size_t(y) * stride;
      std::uint8_t* prev = m_tilePrev.data() + std::size_t(y) * stride;
      if (std::memcmp(now, prev, stride) == 0) continue;
      for (int t = 0; t < tiles; ++t) {
        if (changed[std::size_t(t)]) continue;
        const std::size_t offset = std::size_t(t) * kTile * 4;
        const std::size_t bytes = std::size_t(std::min(kTile, w - t * kTile)) * 4;
        if (std::memcmp(now + offset, prev + offset, bytes) != 0) changed[std::size_t(t)] = true;
      }
      std::memcpy(prev, now, stride);
      any = true;
    }
    if (!any) continue;
    int runStart = -1;
    for (int t = 0; t < tiles; ++t) {
      if (changed[std::size_t(t)] && runStart < 0) runStart = t * kTile;
      if (!changed[std::size_t(t)] && runStart >= 0) {
        addRun(runStart, t * kTile, by, bandBottom);
        runStart = -1;
      }
    }
    if (runStart >= 0) addRun(runStart, w, by, bandBottom);
  }
  return true;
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
