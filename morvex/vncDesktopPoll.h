// Polling of the served area: tiles of 32 × 32 pixels compared with the previous poll's copy, and
// a sampling of single pixels on a 32-pixel lattice when the tiles cannot be had. While the screen
// gives change hints, a poll compares only the hinted tiles, and the whole area once a sweep period.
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
  // With hints, the whole area is compared at least this often, for changes no hint told.
  static constexpr std::uint64_t kSweepMs = 2000;

  explicit vncDesktopPoll(vncDesktop& desktop) : m_desktop(desktop) {}
  ~vncDesktopPoll();
  vncDesktopPoll(const vncDesktopPoll&) = delete;
  vncDesktopPoll& operator=(const vncDesktopPoll&) = delete;

  // One cycle's decision: polls when the interval since lastPoll has passed (see Interval).
  void Poll(rfb::UpdateRegion& pending, std::uint64_t now, std::uint64_t& lastPoll, std::uint64_t lastCursorMove);
  // 100 ms, 250 ms while the pointer moved in the last 100 ms, and at least five blits' time.
  std::uint64_t Interval(std::uint64_t now, std::uint64_t lastCursorMove) const;

  bool TileDetectChanges(rfb::UpdateRegion& pending, int left, int top, int right, int bottom);
  // Whether the screen's change hints are on; an area they reported (framebuffer coordinates) is
  // compared at the next poll.
  void UseHints(bool on);
  void NoteHint(const rfb::UpdateRect& rect);
  // Whether the copy of the screen can differ from it only where a hint is pending or by what the
  // next sweep finds: the hints are on, and the area was swept, unchanged, within the sweep period.
  bool CopyCurrent(std::uint64_t now) const;
  // Called right after the region (framebuffer coordinates) was captured into the copy, before the
  // cursor is drawn there: the reference takes the captured picture, so it always shows what the
  // copy shows. A reference taken from the screen at another moment could hold a picture the copy
  // never got, and a change back to it would go unseen.
  void TakeCapturedReference(const rfb::UpdateRegion& region);
  // The area this cycle's poll took from the screen (framebuffer coordinates) stays until the
  // cycle's capture is done: a capture inside it copies the poll's picture into `dest` (a DC
  // addressed like the screen DC) instead of asking the screen again. False where it does not.
  bool CopyFresh(const rfb::UpdateRect& rect, win::HDC dest);
  void ForgetFresh() { m_fresh.Clear(); }
  void PixelsGrids(rfb::UpdateRegion& pending, const rfb::UpdateRect& rect);
  void FreeTileBuffers();
  std::uint64_t LastBlitMs() const { return m_lastBlitMs; }
  std::uint64_t LastSweep() const { return m_lastSweep; }
  void SetLastBlitMs(std::uint64_t ms) { m_lastBlitMs = ms; }  // tests

 private:
  vncDesktop& m_desktop;
  win::HDC m_tileDC = nullptr;
  win::HBITMAP m_tileDIB = nullptr;
  win::HGDIOBJ m_tileOld = nullptr;
  // The hinted tiles of the polled area, blitted and compared; false when the blit fails.
  bool CompareHinted(rfb::UpdateRegion& pending);
  // Compares the box (picture coordinates, tile-aligned but at the right and bottom edges) of the
  // current picture with the previous one, adds its changed tiles and brings the copy up to date.
  void CompareTiles(rfb::UpdateRegion& pending, int x1, int y1, int x2, int y2);
  // The copy holds grey levels (grey mode): the fresh picture's box is turned grey the same way,
  // so that the reference taken from the copy compares equal where the screen did not change.
  void GreyFresh(int x1, int y1, int x2, int y2);

  std::uint8_t* m_tileBits = nullptr;
  // The reference the fresh picture is compared with: a picture of its own, so that a capture
  // is blitted into it in one step.
  win::HDC m_prevDC = nullptr;
  win::HBITMAP m_prevDIB = nullptr;
  win::HGDIOBJ m_prevOld = nullptr;
  std::uint8_t* m_prevBits = nullptr;
  int m_tileLeft = 0;
  int m_tileTop = 0;
  int m_tileWidth = 0;
  int m_tileHeight = 0;
  std::uint64_t m_lastBlitMs = 0;
  std::uint64_t m_lastSweep = 0;
  bool m_hintsOn = false;
  bool m_swept = false;  // the tile copy holds a whole picture of the area at m_tileLeft, m_tileTop
  rfb::UpdateRegion m_hinted;  // framebuffer coordinates, since the last poll
  rfb::UpdateRegion m_fresh;   // see CopyFresh
  std::list<std::vector<std::uint32_t>> m_lGridsList;
  int m_gridIndex = 0;
  std::set<win::HWND> m_polledWindows;
};
