// The framebuffer copy: plane set-up, capture into the capture plane, block comparison against the
// back plane with the cache plane as a memory of earlier contents, and copy moves.
#include "morvex/vncBuffer.h"

#include <algorithm>
#include <cstring>

#include "morvex/vncLog.h"
#include "win/gdi/Gdi.h"

namespace {

// Keeps pixel planes of one size and row length, and finds what changed between a fresh capture
// and the picture last compared. Setup sizes the planes from the screen format; CaptureRegion and
// GrabRect bring an area up to date, scaling or greying it where asked; CompareRegion and
// CompareRect then hold it against the back plane, sort differing blocks into changed and cached,
// and store the new pixels. An area has to be captured before it is compared, and above scale 1
// the comparison reads the scaled plane instead of the capture plane.
bool SupportedDepth(int bitsPerPixel) {
  return bitsPerPixel == 8 || bitsPerPixel == 16 || bitsPerPixel == 32;
}

rfb::UpdateRect BoundingBox(const rfb::UpdateRect& a, const rfb::UpdateRect& b) {
  // CaptureRegion gets here with a still empty band when its first rectangle starts at row 0;
  // without this test the box would be stretched to the origin.
  if (a.IsEmpty()) return b;
  return {std::min(a.x1, b.x1), std::min(a.y1, b.y1), std::max(a.x2, b.x2), std::max(a.y2, b.y2)};
}

}  // namespace

vncBuffer::vncBuffer() = default;
vncBuffer::~vncBuffer() = default;

std::size_t vncBuffer::PlaneSize() const {
  return std::size_t(Height()) * std::size_t(Width()) * std::size_t(BytesPerPixel());
}

void vncBuffer::SetDesktop(vncDesktop* desktop) {
  m_desktop = desktop;
  Setup();
}

bool vncBuffer::Setup() {
  if (m_desktop == nullptr) return false;
  vncScreenFormat screen = DesktopScreenFormat();
  if (!SupportedDepth(screen.format.bitsPerPixel)) {
    vnclog.Print(LL_ERROR, VNCLOG("unsupported screen depth %d"), screen.format.bitsPerPixel);
    Free();
    return false;
  }
  m_scrinfo = screen;
  m_bytesPerRow = Width() * m_scrinfo.format.bitsPerPixel / 8;
  const std::size_t size = PlaneSize();

  // An owned plane of unchanged size keeps its contents. A borrowed DIB section is fetched again
  // on each call, because the desktop may have replaced it.
  if (size != m_backSize || !m_ownsMain) {
    vnclog.Print(LL_DETAIL, VNCLOG("request local buffer[%d]"), int(size));
    Free();
    std::uint8_t* dib = DesktopDibBits();
    // The DIB section's rows are padded to 32-bit words; it can be the capture plane only when
    // that padding is nil, else its rows would not line up with ours.
    if (dib != nullptr &&
        win::DibStride(Width(), m_scrinfo.format.bitsPerPixel) == std::size_t(m_bytesPerRow)) {
      m_mainbuff = dib;
      m_ownsMain = false;
      vnclog.Print(LL_DETAIL, VNCLOG("fast blits detected - using DIBsection buffer"));
    } else {
      m_ownedMain = std::make_unique<std::uint8_t[]>(size);  // value-initialised: zero
      m_mainbuff = m_ownedMain.get();
      m_ownsMain = true;
    }
    m_backbuff.assign(size, 0);
    m_backSize = size;
    if (m_cacheEnabled) {
      m_cachebuff.assign(size, 0);
      ClearCache();
    }
    m_ScaledBuff.clear();
    m_scaledSize = 0;
  }
  // Kept apart from the reallocation so that a scale change on an owned plane of the same size
  // still gets (or drops) its scaled plane.
  if (m_scale == 1) {
    m_ScaledBuff.clear();
    m_ScaledBuff.shrink_to_fit();
    m_scaledSize = 0;
  } else if (m_ScaledBuff.size() != size) {
    // The scaled plane has the full size and row length at every scale, so the same offsets work
    // in all planes; CompareRect reads only its top left part, 1/scale of each side.
    m_ScaledBuff.assign(m_mainbuff, m_mainbuff + size);
    m_scaledSize = size;
  }
  vnclog.Print(LL_DETAIL, VNCLOG("local buffer=%d"), int(m_backSize));
  return true;
}

bool vncBuffer::CheckSetup() {
  if (m_desktop == nullptr) return false;
  std::uint8_t* dib = DesktopDibBits();
  if (dib != nullptr && dib != m_mainbuff && !Setup()) return false;
  return m_mainbuff != nullptr;
}

// Only an owned capture plane is released here; a DIB section belongs to the desktop, so its
// pointer is merely dropped.
void vncBuffer::Free() {
  m_ownedMain.reset();
  m_mainbuff = nullptr;
  m_ownsMain = false;
  m_backbuff = {};
  m_cachebuff = {};
  m_ScaledBuff = {};
  m_backSize = 0;
  m_scaledSize = 0;
}

void vncBuffer::CaptureRegion(const rfb::UpdateRegion& region, bool fromDriver) {
  rfb::UpdateRectList rects;
  region.GetRects(rects, true, true);
  rfb::UpdateRect band;
  for (const rfb::UpdateRect& r : rects) {
    // Rectangles that touch or overlap the band's rows join it and are captured in one go, which
    // may take in pixels outside the region. Rows 0-10 and 10-20 become one band; rows 0-10 and
    // 30-40 are captured separately.
    if (band.y2 < r.y1) {
      if (!band.IsEmpty()) GrabRect(band, fromDriver);
      band = r;
    } else {
      band = BoundingBox(band, r);
    }
  }
  if (!band.IsEmpty()) GrabRect(band, fromDriver);
}

void vncBuffer::GrabRect(const rfb::UpdateRect& rect, bool fromDriver) {
  if (!CheckSetup()) return;
  const rfb::UpdateRect r = rect.Intersect({0, 0, Width(), Height()});
  if (r.IsEmpty()) return;
  // With fromDriver the copy from the desktop is skipped, and what the capture plane already holds
  // is only scaled or greyed.
  if (!fromDriver) DesktopCopyToBuffer(r);
  if (m_scale > 1)
    ScaleRect(r);
  else if (m_greyMode)
    GreyRect(r);
}

void vncBuffer::CompareRegion(rfb::UpdateRegion& changed, rfb::UpdateRegion& cached,
                              const rfb::UpdateRegion& region) {
  rfb::UpdateRectList rects;
  region.GetRects(rects, true, true);
  for (const rfb::UpdateRect& r : rects) CompareRect(changed, cached, r);
}

void vncBuffer::CompareRect(rfb::UpdateRegion& changed, rfb::UpdateRegion& cached,
                            const rfb::UpdateRect& rect) {
  if (!CheckSetup() || m_backbuff.empty()) return;
  const int s = m_scale;
  if (s > 1 && m_ScaledBuff.size() != m_backbuff.size()) return;
  const rfb::UpdateRect r = rect.Intersect({0, 0, Width(), Height()});
  if (r.IsEmpty()) return;
  const int bpp = BytesPerPixel();
  int x1 = r.x1 / s;
  const int y1 = r.y1 / s, x2 = r.x2 / s, y2 = r.y2 / s;
  // The left edge moves down to a 4-byte boundary: column 7 becomes 4 at 8 bits and 6 at 16 bits.
  // At 32 bits every column is on one already.
  if (bpp == 1) x1 &= ~3;
  if (bpp == 2) x1 &= ~1;
  if (x1 >= x2 || y1 >= y2) return;

  const std::uint8_t* fresh = s == 1 ? m_mainbuff : m_ScaledBuff.data();
  std::uint8_t* back = m_backbuff.data();
  std::uint8_t* cache = m_cachebuff.size() == m_backbuff.size() ? m_cachebuff.data() : nullptr;
  const bool useCache = m_cacheEnabled && cache != nullptr && !DesktopUltraClient();
  const int width = x2 - x1;
  const bool exactRows = width < 16;
  // Narrow areas get small blocks: width 10 uses 8, width 20 uses 16, width 100 uses 64. Below 16
  // a block is also reported only from the row where a difference was found, not from its top.
  const int blockSize = width < 16 ? 8 : width < 32 ? 16 : 64;
  const std::size_t bpr = std::size_t(m_bytesPerRow);
  rfb::UpdateRegion changedHere, cachedHere;

  const std::size_t areaBytes = std::size_t(width) * bpp;
  for (int by = y1; by < y2; by += blockSize) {
    const int bh = std::min(blockSize, y2 - by);
    if (m_segments == 1) {
      // Whole rows compared at once: a band whose rows all equal has no changed block.
      int row = 0;
      while (row < bh && std::memcmp(fresh + std::size_t(by + row) * bpr + std::size_t(x1) * bpp,
                                     back + std::size_t(by + row) * bpr + std::size_t(x1) * bpp, areaBytes) == 0)
        ++row;
      if (row == bh) continue;
    }
    for (int bx = x1; bx < x2; bx += blockSize) {
      const int bw = std::min(blockSize, x2 - bx);
      const std::size_t rowBytes = std::size_t(bw) * bpp;
      const std::size_t left = std::size_t(bx) * bpp;
      int changedRow = -1;
      for (int row = 0; row < bh; ++row) {
        const std::size_t off = std::size_t(by + row) * bpr + left;
        // One segment of each row is compared, and the index moves on from row to row. A 256-byte
        // row in 4 segments checks bytes 0-63 in one row and 64-127 in the next, so a small change
        // can go unseen in a single pass.
        std::size_t segLen = rowBytes / std::size_t(m_segments);
        std::size_t segStart = std::size_t(m_segmentIndex) * segLen;
        // A row shorter than the segment count has no segment of its own: compare all of it,
        // or a change at a narrow right edge would never be found.
        if (segLen == 0) {
          segLen = rowBytes;
          segStart = 0;
        }
        if (std::memcmp(fresh + off + segStart, back + off + segStart, segLen) != 0) {
          changedRow = row;
          break;
        }
        if (row < bh - 1 || useCache) m_segmentIndex = (m_segmentIndex + 1) % m_segments;
      }
      if (changedRow < 0) continue;

      const int top = exactRows ? by + changedRow : by;
      const int bottom = by + bh;
      // The order of these steps matters: the new pixels are held against the cache before it is
      // overwritten, and the cache takes the old back pixels before they are replaced. When a
      // block goes from A to B and back to A, the cache holds A by then and the block is reported
      // as cached. One differing row makes the whole block changed, but the copying goes on for
      // every row.
      bool allFromCache = useCache;
      for (int y = top; y < bottom; ++y) {
        const std::size_t off = std::size_t(y) * bpr + left;
        if (useCache) {
          if (allFromCache && std::memcmp(fresh + off, cache + off, rowBytes) != 0) allFromCache = false;
          std::memcpy(cache + off, back + off, rowBytes);
        }
        std::memcpy(back + off, fresh + off, rowBytes);
      }
      // Blocks are found in scaled coordinates and reported in screen coordinates: at scale 2,
      // columns 0-64 become 0-128.
      const rfb::UpdateRect block{bx * s, top * s, (bx + bw) * s, bottom * s};
      rfb::UpdateRegion& out = allFromCache ? cachedHere : changedHere;
      out = out.Union(rfb::UpdateRegion(block));
    }
  }
  if (!changedHere.IsEmpty()) changed = changed.Union(changedHere);
  if (!cachedHere.IsEmpty()) cached = cached.Union(cachedHere);
}

void vncBuffer::CopyRect(const rfb::UpdateRect& dest, int dx, int dy) {
  if (m_backbuff.empty()) return;
  const std::int64_t s = m_scale;
  // 64-bit so that no offset a caller passes can overflow the source's edges.
  const std::int64_t dx1 = dest.x1 / s, dy1 = dest.y1 / s, dx2 = dest.x2 / s, dy2 = dest.y2 / s;
  // The source is scaled by itself and the move taken as the difference, so that both ends fall on
  // whole scaled pixels. At scale 2, dest.x1 = 10 and dx = 3 give 5 and 3, a move of 2.
  const std::int64_t sx1 = (std::int64_t(dest.x1) - dx) / s, sy1 = (std::int64_t(dest.y1) - dy) / s;
  const std::int64_t ox = dx1 - sx1, oy = dy1 - sy1;  // the move in the compared picture
  const std::int64_t w = Width(), h = Height();
  // Keep both ends of the move inside the plane.
  const std::int64_t cx1 = std::max({dx1, std::int64_t(0), ox}), cy1 = std::max({dy1, std::int64_t(0), oy});
  const std::int64_t cx2 = std::min({dx2, w, w + ox}), cy2 = std::min({dy2, h, h + oy});
  if (cx1 >= cx2 || cy1 >= cy2) return;
  const rfb::UpdateRect to{int(cx1), int(cy1), int(cx2), int(cy2)};
  const rfb::UpdateRect from{int(cx1 - ox), int(cy1 - oy), int(cx2 - ox), int(cy2 - oy)};
  // The move replaces back pixels without handing the old ones to the cache, as CompareRect would,
  // so both areas of the cache are reset.
  ClearCacheRect(from);
  ClearCacheRect(to);

  const std::size_t bpr = std::size_t(m_bytesPerRow), bpp = std::size_t(BytesPerPixel());
  const std::size_t rowBytes = std::size_t(to.x2 - to.x1) * bpp;
  std::uint8_t* back = m_backbuff.data();
  const int rows = to.y2 - to.y1;
  for (int i = 0; i < rows; ++i) {
    // Moving rows 0-9 down to 5-14 has to start with the last row, or row 5 would be overwritten
    // before it was read. Overlap within a row is left to memmove.
    const int k = to.y1 < from.y1 ? i : rows - 1 - i;  // overlap-safe order
    std::memmove(back + std::size_t(to.y1 + k) * bpr + std::size_t(to.x1) * bpp,
                 back + std::size_t(from.y1 + k) * bpr + std::size_t(from.x1) * bpp, rowBytes);
  }
}

void vncBuffer::GrabMouse() {
  if (!CheckSetup()) return;
  DesktopDrawCursor();
  // The comparison reads the scaled plane here, so the cursor's area has to be scaled again after
  // drawing.
  if (m_scale > 1) {
    const rfb::UpdateRect r = DesktopCursorRect().Intersect({0, 0, Width(), Height()});
    if (!r.IsEmpty()) ScaleRect(r);
  }
}

rfb::UpdateRect vncBuffer::GetCursorRect() { return DesktopCursorRect(); }

void vncBuffer::SetSegments(int n) {
  // CompareRect divides by this count, so it must not fall below 1. The index restarts to stay
  // below the new count.
  m_segments = std::max(1, n);
  m_segmentIndex = 0;
}

void vncBuffer::SetScale(int n) {
  if (n < 1 || n > kMaxScale) return;
  m_scale = n;
  if (!Setup()) return;
  // At scale 1 the back plane takes over the capture, so only later changes are found. Above it
  // both planes start at zero, and the next comparison finds whatever is not zero once scaled.
  if (m_scale == 1) {
    if (m_mainbuff != nullptr && !m_backbuff.empty()) std::memcpy(m_backbuff.data(), m_mainbuff, m_backSize);
  } else {
    std::fill(m_ScaledBuff.begin(), m_ScaledBuff.end(), 0);
    std::fill(m_backbuff.begin(), m_backbuff.end(), 0);
  }
}

rfb::UpdateRect vncBuffer::GetScaledSize() {
  rfb::UpdateRect r;
  if (!DesktopCaptureRect(r)) return {};
  // Only the size is divided, not the origin: (100, 50, 1380, 1074) at scale 2 gives (100, 50,
  // 740, 562).
  return {r.x1, r.y1, r.x1 + (r.x2 - r.x1) / m_scale, r.y1 + (r.y2 - r.y1) / m_scale};
}

rfb::UpdateRect vncBuffer::GetServerRect() {
  rfb::UpdateRect r;
  if (!DesktopCaptureRect(r)) return {};
  return r;
}

void vncBuffer::SetCacheEnabled(bool on) {
  m_cacheEnabled = on;
  if (on) {
    m_cachebuff.assign(PlaneSize(), 0);
    ClearCache();
  } else {
    std::vector<std::uint8_t>().swap(m_cachebuff);  // no longer kept up to date: nobody may read it
  }
}

void vncBuffer::FillCacheRows(int top, int bottom, int left, int right) {
  const std::size_t bpr = std::size_t(m_bytesPerRow), bpp = std::size_t(BytesPerPixel());
  // Each row gets one byte value, counted from the top of the filled area: 0 to 254, then 0 again.
  // Neighbouring rows therefore differ, and the old picture is gone from the cache.
  for (int y = top; y < bottom; ++y)
    std::memset(m_cachebuff.data() + std::size_t(y) * bpr + std::size_t(left) * bpp, (y - top) % 255,
                std::size_t(right - left) * bpp);
}

void vncBuffer::ClearCache() {
  // The flag is raised even when the cache is off or not allocated.
  m_cacheReset = true;
  if (m_cacheEnabled && !m_cachebuff.empty() && m_cachebuff.size() >= PlaneSize())
    FillCacheRows(0, Height(), 0, Width());
}

void vncBuffer::ClearCacheRect(const rfb::UpdateRect& rect) {
  if (!m_cacheEnabled || m_cachebuff.empty() || m_cachebuff.size() < PlaneSize()) return;
  const rfb::UpdateRect r = rect.Intersect({0, 0, Width(), Height()});
  if (r.IsEmpty()) return;
  FillCacheRows(r.y1, r.y2, r.x1, r.x2);
}

// The next comparison then finds a difference wherever the compared bytes are not 1.
void vncBuffer::ClearBack() { std::fill(m_backbuff.begin(), m_backbuff.end(), 1); }

void vncBuffer::RefreshBack() {
  if (!CheckSetup() || m_backbuff.empty()) return;
  // Above scale 1 the viewers are sent the scaled plane: that is what the back plane mirrors.
  const std::uint8_t* fresh = m_scale == 1 ? m_mainbuff : m_ScaledBuff.data();
  if (m_scale > 1 && m_ScaledBuff.size() < m_backSize) return;
  std::memcpy(m_backbuff.data(), fresh, m_backSize);
}

// Reading clears the flag, so one reset is reported to a single caller.
bool vncBuffer::TakeCacheReset() {
  const bool was = m_cacheReset;
  m_cacheReset = false;
  return was;
}

int vncBuffer::GetMonitorMode() const {
  if (m_monitorPrimary && m_monitorSecond) return 3;
  if (m_monitorSecond) return 2;
  // Both flags off gives 1, the same as the primary alone.
  return 1;
}

void vncBuffer::SetMonitorFlag(int code) {
  switch (code) {
    case 1: m_monitorPrimary = true; break;
    case -1: m_monitorPrimary = false; break;
    case 2: m_monitorSecond = true; break;
    case -2: m_monitorSecond = false; break;
    default: break;
  }
}

// The arguments are overwritten even when false is returned. x = -10, w = 50 against a clip of 0
// to 30 gives x = 0, w = 30; without overlap the size becomes 0, never negative.
bool vncBuffer::ClipRect(int& x, int& y, int& w, int& h, int cx, int cy, int cw, int ch) {
  // 64-bit so that edges near the int range cannot overflow.
  std::int64_t x1 = x, y1 = y, x2 = std::int64_t(x) + w, y2 = std::int64_t(y) + h;
  x1 = std::max<std::int64_t>(x1, cx);
  y1 = std::max<std::int64_t>(y1, cy);
  x2 = std::min<std::int64_t>(x2, std::int64_t(cx) + cw);
  y2 = std::min<std::int64_t>(y2, std::int64_t(cy) + ch);
  x = int(x1);
  y = int(y1);
  w = int(std::max<std::int64_t>(0, x2 - x1));
  h = int(std::max<std::int64_t>(0, y2 - y1));
  return w > 0 && h > 0;
}
