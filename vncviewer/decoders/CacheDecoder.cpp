// Cache and CacheZip rectangles: an area of the framebuffer swapped with the same area of the
// cache bitmap beside it. Only content this viewer stored there comes back: a first swap over an
// area the cache never held stores the framebuffer's pixels and leaves them shown; an area the
// cache holds only in part is refused, which ends the connection.
#include <zlib.h>

#include <algorithm>
#include <memory>

#include "morvex/vncLog.h"
#include "rfb/ByteOrder.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/Exception.h"
#include "vncviewer/LocalFramebuffer.h"
#include "vncviewer/decoders/ZlibDecoders.h"
#include "win/gdi/Blit.h"

namespace {

using rfb::U16;
using rfb::U32;

// Four 16-bit fields, x, y, width and height, which DecodeCacheZip reads at offsets 0, 2, 4 and 6.
constexpr std::size_t kCacheZipRecord = 8;

// Swaps the area (inside the framebuffer) with the cache; false when the cache holds it in part.
bool RestoreCacheRect(ZlibState& z, LocalFramebuffer& fb, int x, int y, int w, int h) {
  // Framebuffer and cache are addressed with the same coordinates, so their sizes must match. On
  // first use, or after a size change, a new bitmap is made and every mark in stored goes back to
  // 0. When Create fails, stored is left empty, so the return below has to come before it is
  // indexed.
  if (!z.cache || z.cache->Width() != fb.Width() || z.cache->Height() != fb.Height()) {
    z.cache = LocalFramebuffer::Create(fb.Width(), fb.Height());
    z.stored.assign(z.cache ? std::size_t(fb.Width()) * std::size_t(fb.Height()) : 0, 0);
  }
  if (!z.cache) {
    vnclog.Print(0, "CreateCompatibleDC == NULL\n");
    return true;
  }
  // stored has one byte per framebuffer pixel, row after row, 1 where the cache has content. For a
  // 4 by 2 area, held is 0 on a first store, 8 for a swap, and anything between is refused.
  std::size_t held = 0;
  for (int r = 0; r < h; ++r) {
    const std::uint8_t* row = z.stored.data() + std::size_t(y + r) * std::size_t(fb.Width()) + std::size_t(x);
    held += std::size_t(std::count(row, row + w, std::uint8_t{1}));
  }
  const std::size_t area = std::size_t(w) * std::size_t(h);
  // Decided before any blit, so a refused area leaves both bitmaps and the marks unchanged.
  if (held != 0 && held != area) return false;
  if (held == 0) {
    if (!win::BitBlt(z.cache->DC(), x, y, w, h, fb.DC(), x, y, win::SRCCOPY)) vnclog.Print(0, "Error saving temp bitmap\n");
  } else {
    // The swap goes through a third bitmap in a fixed order: screen to temp, cache to screen, temp
    // to cache. Without the first copy, the second would destroy the pixels the cache is to
    // receive.
    const std::unique_ptr<LocalFramebuffer> temp = LocalFramebuffer::Create(w, h);
    if (!temp) {
      vnclog.Print(0, "CreateCompatibleDC == NULL\n");
      return true;
    }
    if (!win::BitBlt(temp->DC(), 0, 0, w, h, fb.DC(), x, y, win::SRCCOPY)) vnclog.Print(0, "Error saving temp bitmap\n");
    if (!win::BitBlt(fb.DC(), x, y, w, h, z.cache->DC(), x, y, win::SRCCOPY)) vnclog.Print(0, "Error restoring screen\n");
    if (!win::BitBlt(z.cache->DC(), x, y, w, h, temp->DC(), 0, 0, win::SRCCOPY))
      vnclog.Print(0, "Error restoring screen under cursor\n");
  }
  for (int r = 0; r < h; ++r) {
    std::uint8_t* row = z.stored.data() + std::size_t(y + r) * std::size_t(fb.Width()) + std::size_t(x);
    std::fill(row, row + w, std::uint8_t{1});
  }
  return true;
}

}  // namespace

void ClientConnection::DecodeCache(int x, int y, int width, int height) {
  std::uint8_t ignored[2];
  // Consumed before the empty check, so that an empty rectangle also leaves the stream at the next
  // header.
  ReadExact(ignored, sizeof ignored);
  if (width == 0 || height == 0) return;
  if (!m_zlib) m_zlib = DecoderState<ZlibState>(new ZlibState);
  std::lock_guard g(m_bitmapdcMutex);
  if (m_localImage && !RestoreCacheRect(*m_zlib, *m_localImage, x, y, width, height))
    ProtocolViolation("Cache rectangle over an area the cache holds only in part");
}

// The rectangle's x is the number of records, not a position: x = 3 means 24 bytes once
// uncompressed. The areas come from the records themselves and are handed back in drawn.
void ClientConnection::DecodeCacheZip(int x, int, int, int, std::vector<win::RECT>& drawn) {
  const std::uint64_t records = std::uint64_t(x);
  const std::uint64_t size = records * kCacheZipRecord;
  std::uint8_t lengthField[4];
  ReadExact(lengthField, sizeof lengthField);
  const std::uint64_t length = U32(lengthField);
  if (length > decoders::CompressedBound(size)) ProtocolViolation("CacheZip rectangle too long");
  ReadArriving(m_arrived, std::size_t(length));
  CheckZlibTightBufferSize(std::size_t(size));
  std::lock_guard zb(m_zlibbufLock);
  uLongf produced = uLongf(size);
  const int code = uncompress(m_zlibbuf.get(), &produced, m_arrived.data(), uLong(length));
  // produced goes in as the buffer's capacity and comes back as the bytes written. A shorter
  // result would have the loop read records from bytes this rectangle never filled.
  if (code != Z_OK || produced != size) {
    vnclog.Print(0, "zlib uncompress error: %d\n", code);
    ProtocolViolation("CacheZip rectangle does not uncompress to its size");
  }
  if (!m_zlib) m_zlib = DecoderState<ZlibState>(new ZlibState);
  const std::uint8_t* p = m_zlibbuf.get();
  for (std::uint64_t i = 0; i < records; ++i, p += kCacheZipRecord) {
    const int rx = int(U16(p)), ry = int(U16(p + 2)), rw = int(U16(p + 4)), rh = int(U16(p + 6));
    // RestoreCacheRect indexes stored without a range check of its own, so each record is checked
    // here first.
    if (!IsRectInFramebuffer(rx, ry, rw, rh)) ProtocolViolation("CacheZip rectangle outside the framebuffer");
    if (rw == 0 || rh == 0) continue;
    std::lock_guard g(m_bitmapdcMutex);
    if (!m_localImage) continue;
    if (!RestoreCacheRect(*m_zlib, *m_localImage, rx, ry, rw, rh))
      ProtocolViolation("Cache rectangle over an area the cache holds only in part");
    // Right and bottom are exclusive: a record of 10, 20, 30, 40 becomes 10, 20, 40, 60.
    drawn.push_back(win::RECT{rx, ry, rx + rw, ry + rh});
  }
}
