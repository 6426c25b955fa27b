// Raw, CopyRect, RRE, CoRRE and Hextile: reading each rectangle's data and drawing it into the
// local framebuffer under the framebuffer lock. Counts and sizes are checked before any read.
#include "vncviewer/decoders/BasicDecoders.h"

#include <algorithm>
#include <cstring>

#include "morvex/encoders/HextileTile.h"
#include "morvex/vncLog.h"
#include "rdr/FdInStream.h"
#include "rfb/ByteOrder.h"
#include "rfb/encodingConstants.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/Exception.h"
#include "vncviewer/LocalFramebuffer.h"
#include "vncviewer/decoders/PixelRows.h"

using decoders::FbPixel;
using decoders::ReadBuffered;
using decoders::ReadPixel;

namespace {

using rfb::U16;
using rfb::U32;

constexpr std::size_t kRREHeaderWords = 4;  // the u32 count before the background pixel
constexpr std::size_t kRRERecordGeometry = 8;
constexpr std::size_t kCoRRERecordGeometry = 4;
constexpr std::uint32_t kSubrectsPerChunk = 4096;
// Reads below the input stream's bypass size come from its buffer, one receive filling it for
// many of them; larger ones receive straight into the destination. Small rectangles and tiles are
// read in such pieces rather than each with a receive of its own.
constexpr std::size_t kBufferedPiece = rdr::FdInStream::kBypassSize - 1;

}  // namespace

void decoders::ReadBuffered(ClientConnection& conn, std::uint8_t* out, std::size_t n) {
  if (n >= rdr::FdInStream::kBufferSize) {
    conn.ReadExact(out, n);
    return;
  }
  for (std::size_t at = 0; at < n; at += kBufferedPiece) conn.ReadExact(out + at, std::min(kBufferedPiece, n - at));
}

void ClientConnection::DecodeRaw(int x, int y, int width, int height) {
  const int bpp = decoders::WireBytesPerPixel(m_usedFormat.bitsPerPixel);
  if (bpp == 0) {
    // Nothing the decoders can draw is ever requested; a server that sends it anyway is out of step.
    vnclog.Print(0, "Invalid number of bits per pixel: %d\n", m_usedFormat.bitsPerPixel);
    ProtocolViolation("Invalid number of bits per pixel");
  }
  const std::size_t rowBytes = std::size_t(width) * std::size_t(bpp);
  if (rowBytes == 0 || height == 0) return;
  const std::size_t rowsPerChunk = std::max<std::size_t>(1, decoders::kMaxReadChunk / rowBytes);
  CheckBufferSize(std::min<std::size_t>(rowsPerChunk, std::size_t(height)) * rowBytes);
  const decoders::PixelConverter& converter = decoders::ConverterFor(m_usedFormat);
  std::lock_guard nb(m_netbufLock);
  for (int row = 0; row < height;) {
    const int rows = static_cast<int>(std::min<std::size_t>(rowsPerChunk, std::size_t(height - row)));
    // Read with no lock held, so a stalled server never holds up the window's painting.
    ReadBuffered(*this, m_netbuf.get(), std::size_t(rows) * rowBytes);
    std::lock_guard g(m_bitmapdcMutex);
    LocalFramebuffer* const fb = m_localImage.get();
    if (fb != nullptr && converter.Form() == decoders::PixelConverter::Kind::kSame &&
        fb->Contains(x, y + row, width, rows)) {
      // The framebuffer's own format: rows copied whole, then only the fourth byte cleared while
      // the chunk is in the cache.
      FbPixel* const first = fb->Row(y + row) + x;
      const std::size_t stride = fb->RowPixels();
      for (int r = 0; r < rows; ++r)
        std::memcpy(first + std::size_t(r) * stride, m_netbuf.get() + std::size_t(r) * rowBytes, rowBytes);
      decoders::ClearUnusedBytes(first, stride, std::size_t(width), std::size_t(rows));
    } else if (fb != nullptr) {
      fb->PutRows(x, y + row, width, rows, m_netbuf.get(), rowBytes, converter);
    }
    row += rows;
  }
}

void ClientConnection::CopyRect(int x, int y, int width, int height) {
  std::uint8_t data[rfb::sz_CopyRectData];
  ReadExact(data, sizeof data);
  const int srcX = static_cast<int>(U16(data + rfb::CopyRectLayout::srcX));
  const int srcY = static_cast<int>(U16(data + rfb::CopyRectLayout::srcY));
  if (!IsRectInFramebuffer(x, y, width, height) || !IsRectInFramebuffer(srcX, srcY, width, height)) return;
  // The soft cursor leaves the source area together with the cursor decoder.
  std::lock_guard g(m_bitmapdcMutex);
  if (m_localImage && !m_localImage->CopyWithin(x, y, width, height, srcX, srcY))
    vnclog.Print(0, "Error in blit in ClientConnection::CopyRect\n");
}

// Reads count subrectangle records of the RRE (compact: CoRRE) layout in pieces and fills each,
// clipped to the rectangle. The caller has checked count against the rectangle's pixels.
void ClientConnection::FillSubrects(int x, int y, int width, int height, std::uint32_t count, bool compact) {
  const int bpp = decoders::WireBytesPerPixel(m_usedFormat.bitsPerPixel);
  const decoders::PixelConverter& converter = decoders::ConverterFor(m_usedFormat);
  const std::size_t record = std::size_t(bpp) + (compact ? kCoRRERecordGeometry : kRRERecordGeometry);
  CheckBufferSize(std::size_t(std::min(count, kSubrectsPerChunk)) * record);
  std::lock_guard nb(m_netbufLock);
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t n = std::min(count - done, kSubrectsPerChunk);
    ReadExact(m_netbuf.get(), std::size_t(n) * record);
    std::lock_guard g(m_bitmapdcMutex);
    if (!m_localImage) {
      done += n;
      continue;
    }
    // Straight into the rows when the rectangle lies inside the framebuffer, else clipped by it.
    const bool inside = m_localImage->Contains(x, y, width, height);
    FbPixel* const origin = inside ? m_localImage->Row(y) + x : nullptr;
    const std::size_t stride = m_localImage->RowPixels();
    const std::uint8_t* p = m_netbuf.get();
    for (std::uint32_t i = 0; i < n; ++i, p += record) {
      const FbPixel colour = converter.One(ReadPixel(p, bpp));
      const std::uint8_t* geo = p + bpp;
      std::uint32_t sx, sy, sw, sh;
      if (compact) {
        sx = geo[0], sy = geo[1], sw = geo[2], sh = geo[3];
      } else {
        sx = U16(geo), sy = U16(geo + 2), sw = U16(geo + 4), sh = U16(geo + 6);
      }
      // A subrectangle reaching past its rectangle is drawn only inside it.
      if (sx >= std::uint32_t(width) || sy >= std::uint32_t(height)) continue;
      sw = std::min(sw, std::uint32_t(width) - sx);
      sh = std::min(sh, std::uint32_t(height) - sy);
      if (!inside) {
        m_localImage->FillPixels(x + int(sx), y + int(sy), int(sw), int(sh), colour);
        continue;
      }
      FbPixel* q = origin + std::size_t(sy) * stride + sx;
      for (std::uint32_t r = 0; r < sh; ++r, q += stride) std::fill_n(q, sw, colour);
    }
    done += n;
  }
}

void ClientConnection::DecodeRRE(int x, int y, int width, int height) { DecodeSubrects(x, y, width, height, false); }

void ClientConnection::DecodeCoRRE(int x, int y, int width, int height) { DecodeSubrects(x, y, width, height, true); }

// RRE and CoRRE: a count and a background pixel, then the subrectangle records (CoRRE's with
// one-byte geometry).
void ClientConnection::DecodeSubrects(int x, int y, int width, int height, bool compact) {
  const int bpp = decoders::WireBytesPerPixel(m_usedFormat.bitsPerPixel);
  if (bpp == 0) ProtocolViolation("Invalid number of bits per pixel");
  std::uint8_t head[kRREHeaderWords + 4];
  ReadExact(head, kRREHeaderWords + std::size_t(bpp));
  const std::uint32_t count = U32(head);
  // Every subrectangle covers at least one pixel, so more records than pixels cannot be valid.
  const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
  const std::uint64_t record = std::uint64_t(bpp) + (compact ? kCoRRERecordGeometry : kRRERecordGeometry);
  if (count > pixels || std::uint64_t(count) * record > MaxRectDataBytes())
    ProtocolViolation(compact ? "CoRRE rectangle with too many subrectangles" : "RRE rectangle with too many subrectangles");
  {
    std::lock_guard g(m_bitmapdcMutex);
    if (m_localImage)
      m_localImage->FillPixels(x, y, width, height,
                         decoders::ConverterFor(m_usedFormat).One(ReadPixel(head + kRREHeaderWords, bpp)));
  }
  if (count != 0) FillSubrects(x, y, width, height, count, compact);
}

// Tiles are drawn straight into the framebuffer's rows when the rectangle lies inside it (the
// update reader has checked that it lies in the framebuffer's size), else clipped piece by piece.
void ClientConnection::DecodeHextile(int x, int y, int width, int height) {
  const int bpp = decoders::WireBytesPerPixel(m_usedFormat.bitsPerPixel);
  if (bpp == 0) ProtocolViolation("Invalid number of bits per pixel");
  const decoders::PixelConverter& converter = decoders::ConverterFor(m_usedFormat);
  constexpr int T = decoders::kHextileTile;
  std::uint8_t tile[T * T * 4];
  std::uint8_t subrects[255 * (4 + 2)];
  FbPixel bg = converter.One(0), fg = bg;
  for (int ty = y; ty < y + height; ty += T) {
    const int th = std::min(T, y + height - ty);
    std::lock_guard g(m_bitmapdcMutex);
    LocalFramebuffer* const fb = m_localImage.get();
    const bool inside = fb != nullptr && fb->Contains(x, ty, width, th);
    const std::size_t stride = fb != nullptr ? fb->RowPixels() : 0;
    for (int tx = x; tx < x + width; tx += T) {
      const int tw = std::min(T, x + width - tx);
      std::uint8_t flags = 0;
      ReadExact(&flags, 1);
      if (flags & hextile::Raw) {
        const std::size_t rowBytes = std::size_t(tw) * std::size_t(bpp);
        ReadBuffered(*this, tile, rowBytes * std::size_t(th));
        if (fb) fb->PutRows(tx, ty, tw, th, tile, rowBytes, converter);
        continue;
      }
      std::uint8_t pixel[4];
      if (flags & hextile::BackgroundSpecified) {
        ReadExact(pixel, std::size_t(bpp));
        bg = converter.One(ReadPixel(pixel, bpp));
      }
      FbPixel* const origin = inside ? fb->Row(ty) + tx : nullptr;
      if (inside) {
        for (int r = 0; r < th; ++r) std::fill_n(origin + std::size_t(r) * stride, tw, bg);
      } else if (fb) {
        fb->FillPixels(tx, ty, tw, th, bg);
      }
      if (flags & hextile::ForegroundSpecified) {
        ReadExact(pixel, std::size_t(bpp));
        fg = converter.One(ReadPixel(pixel, bpp));
      }
      if (!(flags & hextile::AnySubrects)) continue;
      std::uint8_t n = 0;
      ReadExact(&n, 1);
      const bool coloured = (flags & hextile::SubrectsColoured) != 0;
      const std::size_t record = (coloured ? std::size_t(bpp) : 0) + 2;
      ReadExact(subrects, n * record);
      if (!inside) {
        const std::uint8_t* p = subrects;
        for (unsigned i = 0; i < n; ++i, p += record) {
          if (coloured) fg = converter.One(ReadPixel(p, bpp));
          const std::uint8_t* geo = p + (coloured ? bpp : 0);
          const int sx = geo[0] >> 4, sy = geo[0] & 0x0F;
          const int sw = (geo[1] >> 4) + 1, sh = (geo[1] & 0x0F) + 1;
          // Drawn only inside its tile.
          if (sx >= tw || sy >= th || !fb) continue;
          fb->FillPixels(tx + sx, ty + sy, std::min(sw, tw - sx), std::min(sh, th - sy), fg);
        }
        continue;
      }
      const std::uint8_t* p = subrects;
      for (unsigned i = 0; i < n; ++i, p += record) {
        if (coloured) fg = converter.One(ReadPixel(p, bpp));
        const std::uint8_t* geo = p + (coloured ? bpp : 0);
        const int sx = geo[0] >> 4, sy = geo[0] & 0x0F;
        // Drawn only inside its tile.
        if (sx >= tw || sy >= th) continue;
        const int sw = std::min((geo[1] >> 4) + 1, tw - sx), sh = std::min((geo[1] & 0x0F) + 1, th - sy);
        FbPixel* q = origin + std::size_t(sy) * stride + std::size_t(sx);
        for (int r = 0; r < sh; ++r, q += stride) std::fill_n(q, sw, fg);
      }
    }
  }
}
