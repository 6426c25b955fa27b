// Polling of the served area: tiles of 32 × 32 pixels compared with the previous poll's copy, and
// a sampling of single pixels on a 32-pixel lattice when the tiles cannot be had.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <vector>

#include "rfb/Rect.h"
#include "rfb/UpdateRegion.h"
#include "win/gdi/GdiTypes.h"
#include "win/ui/Messages.h"

class vncDesktop;

class vncDesktopPoll {
 public:
  static constexpr int kTile = 32;
  static constexpr int kGrids = 40;
  static constexpr int kGridsUsed = 8;

  explicit vncDesktopPoll(vncDesktop& desktop) : m_desktop(desktop) {}
  ~vncDesktopPoll();
  vncDesktopPoll(const vncDesktopPoll&) = delete;
  vncDesktopPoll& operator=(const vncDesktopPoll&) = delete;

  // One cycle's decision: polls when the interval since lastPoll has passed (see Interval).
  void Poll(rfb::UpdateRegion& pending, std::uint64_t now, std::uint64_t& lastPoll, std::uint64_t lastCursorMove);
  // 100 ms, 250 ms while the pointer moved in the last 100 ms, and at least five blits' time.
  std::uint64_t Interval(std::uint64_t now, std::uint64_t lastCursorMove) const;

  bool TileDetectChanges(rfb::UpdateRegion& pending, int left, int top, int right, int bottom);
  void PixelsGrids(rfb::UpdateRegion& pending, const rfb::UpdateRect& rect);
  void FreeTileBuffers();
  std::uint64_t LastBlitMs() const { return m_lastBlitMs; }
  void SetLastBlitMs(std::uint64_t ms) { m_lastBlitMs = ms; }  // tests

 private:
  vncDesktop& m_desktop;
  win::HDC m_tileDC = nullptr;
  win::HBITMAP m_tileDIB = nullptr;
  win::HGDIOBJ m_tileOld = nullptr;
  std::uint8_t* m_tileBits = nullptr;
  std::vector<std::uint8_t> m_tilePrev;
  int m_tileWidth = 0;
  int m_tileHeight = 0;
  std::uint64_t m_lastBlitMs = 0;
  std::list<std::vector<std::uint32_t>> m_lGridsList;
  int m_gridIndex = 0;
  std::set<win::HWND> m_polledWindows;
};
