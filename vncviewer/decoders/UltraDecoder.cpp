// Ultra (9) and the Ultra queue block: LZO1X data bounded by its output buffer, copied without
// conversion into the drawing surface and from there into the local framebuffer, which so keeps
// the whole picture for painting and for later CopyRect sources.
#include <lzo/lzo1x.h>

#include "morvex/vncLog.h"
#include "rfb/ByteOrder.h"
#include "rfb/encodingConstants.h"
#include "rfb/rfbproto.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/DrawingSurface.h"
#include "vncviewer/Exception.h"
#include "vncviewer/LocalFramebuffer.h"
#include "vncviewer/decoders/BasicDecoders.h"
#include "vncviewer/decoders/PixelRows.h"
#include "vncviewer/decoders/ZlibDecoders.h"

namespace {

using rfb::U16;
using rfb::U32;

bool LzoReady() {
  static const bool ready = lzo_init() == LZO_E_OK;
  return ready;
}

// Decompresses n bytes into exactly size bytes of out; false for anything else.
bool Decompress(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t size, int* code) {
  *code = LZO_E_ERROR;
  if (!LzoReady()) return false;
  lzo_uint produced = size;
  *code = lzo1x_decompress_safe(in, lzo_uint(n), out, &produced, nullptr);
  return *code == LZO_E_OK && produced == size;
}

// Writes w x h packed pixels at (x, y), which the caller has checked lie in the framebuffer.
// The drawing surface, made again when the framebuffer's size or the format changed; null when
// it cannot hold the format.
DrawingSurface* MatchingSurface(DecoderState<DrawingSurface>& surface, const rfb::PixelFormat& pf, int fbWidth,
                                int fbHeight) {
  if (!surface || !surface->Matches(fbWidth, fbHeight, pf))
    surface.reset(DrawingSurface::Create(fbWidth, fbHeight, pf).release());
  return surface.get();
}

void DrawDirect(DecoderState<DrawingSurface>& surface, LocalFramebuffer* fb, const rfb::PixelFormat& pf, int fbWidth,
                int fbHeight, int x, int y, int w, int h, int bpp, const std::uint8_t* pixels) {
  if (MatchingSurface(surface, pf, fbWidth, fbHeight)) CopyRectRows(w, h, x, y, bpp, pixels, surface->Bits(), surface->Stride() / std::size_t(bpp));
  // The local framebuffer gets the same pixels, also in a format the surface cannot hold.
  if (fb) fb->PutRows(x, y, w, h, pixels, std::size_t(w) * std::size_t(bpp), decoders::ConverterFor(pf));
}

}  // namespace

void ClientConnection::DecodeUltra(int x, int y, int width, int height) {
  const int bpp = decoders::WireBytesPerPixel(m_usedFormat.bitsPerPixel);
  if (bpp == 0) {
    vnclog.Print(0, "Invalid number of bits per pixel: %d\n", m_usedFormat.bitsPerPixel);
    ProtocolViolation("Invalid number of bits per pixel");
  }
  std::uint8_t lengthField[4];
  ReadExact(lengthField, sizeof lengthField);
  const std::uint64_t length = U32(lengthField);
  const std::uint64_t size = std::uint64_t(width) * std::uint64_t(height) * std::uint64_t(bpp);
  if (size > MaxRectDataBytes() || length > decoders::CompressedBound(size)) ProtocolViolation("Ultra rectangle too long");
  // The output is made only once the compressed bytes are all there.
  ReadArriving(m_arrived, std::size_t(length));
  if (size == 0 && length == 0) return;
  int code = 0;
  {
    // Whole rows of the surface lie one after the other: the data goes straight there and from
    // there into the local framebuffer.
    std::lock_guard g(m_bitmapdcMutex);
    DrawingSurface* const surface = MatchingSurface(m_drawingSurface, m_usedFormat, m_width, m_height);
    if (surface != nullptr && x == 0 && width == surface->Width() && size != 0 &&
        surface->Stride() == std::size_t(width) * std::size_t(bpp) &&
        std::int64_t{y} + height <= surface->Height()) {
      std::uint8_t* const rows = surface->Bits() + std::size_t(y) * surface->Stride();
      if (!Decompress(m_arrived.data(), m_arrived.size(), rows, std::size_t(size), &code)) {
        vnclog.Print(0, "LZO decompress error: %d\n", code);
        ProtocolViolation("Ultra rectangle does not decompress to its size");
      }
      if (m_localImage)
        m_localImage->PutRows(x, y, width, height, rows, surface->Stride(), decoders::ConverterFor(m_usedFormat));
      return;
    }
  }
  CheckZipBufferSize(std::size_t(size));
  std::lock_guard zb(m_zipbufLock);
  if (!Decompress(m_arrived.data(), m_arrived.size(), m_zipbuf.get(), std::size_t(size), &code)) {
    vnclog.Print(0, "LZO decompress error: %d\n", code);
    ProtocolViolation("Ultra rectangle does not decompress to its size");
  }
  std::lock_guard g(m_bitmapdcMutex);
  DrawDirect(m_drawingSurface, m_localImage.get(), m_usedFormat, m_width, m_height, x, y, width, height, bpp,
             m_zipbuf.get());
}

void ClientConnection::DecodeUltraQueue(int x, int y, int width, int, std::vector<win::RECT>& drawn) {
  const int bpp = decoders::WireBytesPerPixel(m_usedFormat.bitsPerPixel);
  if (bpp == 0) ProtocolViolation("Invalid number of bits per pixel");
  const std::uint32_t records = std::uint32_t(x);
  const std::uint64_t size = std::uint64_t(width) * 65535 + std::uint64_t(y);
  std::uint8_t lengthField[4];
  ReadExact(lengthField, sizeof lengthField);
  const std::uint64_t length = U32(lengthField);
  if (size > decoders::kMaxQueueBytes || length > decoders::CompressedBound(size))
    ProtocolViolation("Ultra queue block too long");
  ReadArriving(m_arrived, std::size_t(length));
  CheckZipBufferSize(std::size_t(size));
  std::lock_guard zb(m_zipbufLock);
  int code = 0;
  if (!Decompress(m_arrived.data(), m_arrived.size(), m_zipbuf.get(), std::size_t(size), &code)) {
    vnclog.Print(0, "LZO decompress error: %d\n", code);
    ProtocolViolation("Ultra queue block does not decompress to its size");
  }
  const std::uint8_t* p = m_zipbuf.get();
  const std::uint8_t* const end = p + size;
  for (std::uint32_t i = 0; i < records; ++i) {
    if (std::size_t(end - p) < rfb::sz_RectHeader) ProtocolViolation("Ultra queue record past its block");
    const int rx = int(U16(p)), ry = int(U16(p + 2)), rw = int(U16(p + 4)), rh = int(U16(p + 6));
    const auto encoding = static_cast<std::int32_t>(U32(p + 8));
    p += rfb::sz_RectHeader;
    if (!IsRectInFramebuffer(rx, ry, rw, rh)) ProtocolViolation("Ultra queue record outside the framebuffer");
    if (encoding != rfb::RawEncoding) continue;  // carries no data in a queue
    const std::size_t need = std::size_t(rw) * std::size_t(rh) * std::size_t(bpp);
    if (need > std::size_t(end - p)) ProtocolViolation("Ultra queue record past its block");
    if (need != 0) {
      std::lock_guard g(m_bitmapdcMutex);
      DrawDirect(m_drawingSurface, m_localImage.get(), m_usedFormat, m_width, m_height, rx, ry, rw, rh, bpp, p);
      drawn.push_back(win::RECT{rx, ry, rx + rw, ry + rh});
    }
    p += need;
  }
}
