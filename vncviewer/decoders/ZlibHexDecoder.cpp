// ZlibHex: Hextile tiles whose raw pixels or subrectangle part may come through one of two
// inflate streams kept for the connection. A tile that does not inflate to exactly what it
// describes, or a subrectangle reaching past its tile, ends the connection.
#include <algorithm>
#include <cstring>

#include "morvex/encoders/HextileTile.h"
#include "morvex/vncLog.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/Exception.h"
#include "vncviewer/LocalFramebuffer.h"
#include "vncviewer/decoders/BasicDecoders.h"
#include "vncviewer/decoders/PixelRows.h"
#include "vncviewer/decoders/ZlibDecoders.h"

using decoders::ReadPixel;

namespace {

constexpr std::uint8_t kZlibRaw = 0x20;
constexpr std::uint8_t kZlibSubrects = 0x40;
constexpr int T = decoders::kHextileTile;
constexpr std::size_t kMaxTileBytes = std::size_t(T) * T * 4;
// Background, foreground, count and 255 coloured records.
constexpr std::size_t kMaxBodyBytes = 4 + 4 + 1 + 255 * (4 + 2);
// Inflate output room: the larger of a raw tile and a tile body, and one byte that shows data
// inflating to more; the decompression buffer holds all of it.
constexpr std::size_t kInflateRoom = std::max(kMaxTileBytes, kMaxBodyBytes) + 1;
constexpr std::size_t kMaxCompressedTile = 0xFFFF;  // its length is a u16

// Bytes of a tile body, either from memory (bounded) or from the connection.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // n bytes (n at most kMaxBodyBytes), or null when they are not there; valid until the next Take.
  virtual const std::uint8_t* Take(std::size_t n) = 0;
};

class MemorySource : public BodySource {
 public:
  MemorySource(const std::uint8_t* data, std::size_t n) : m_p(data), m_left(n) {}
  const std::uint8_t* Take(std::size_t n) override {
    if (n > m_left) return nullptr;
    const std::uint8_t* p = m_p;
    m_p += n;
    m_left -= n;
    return p;
  }
  std::size_t Left() const { return m_left; }

 private:
  const std::uint8_t* m_p;
  std::size_t m_left;
};

}  // namespace

void ClientConnection::DecodeZlibHex(int x, int y, int width, int height) {
  const int bpp = decoders::WireBytesPerPixel(m_usedFormat.bitsPerPixel);
  if (bpp == 0) {
    vnclog.Print(0, "Invalid number of bits per pixel: %d\n", m_usedFormat.bitsPerPixel);
    ProtocolViolation("Invalid number of bits per pixel");
  }
  if (!m_zlib) m_zlib = DecoderState<ZlibState>(new ZlibState);
  ZlibState& z = *m_zlib;
  const decoders::PixelConverter& converter = decoders::ConverterFor(m_usedFormat);
  CheckBufferSize(kMaxCompressedTile);
  CheckZipBufferSize(kInflateRoom);
  std::lock_guard nb(m_netbufLock);
  std::lock_guard zb(m_zipbufLock);

  class ConnectionSource : public BodySource {
   public:
    explicit ConnectionSource(ClientConnection& c) : m_c(c) {}
    const std::uint8_t* Take(std::size_t n) override {
      m_c.ReadExact(m_buffer, n);
      return m_buffer;
    }

   private:
    ClientConnection& m_c;
    std::uint8_t m_buffer[kMaxBodyBytes];
  } connection(*this);

  // Fills the tile with the background and draws its subrectangles; false when a byte is missing.
  const auto body = [&](BodySource& src, std::uint8_t flags, int tx, int ty, int tw, int th) {
    if (flags & hextile::BackgroundSpecified) {
      const std::uint8_t* p = src.Take(std::size_t(bpp));
      if (!p) return false;
      z.hexBackground = converter.One(ReadPixel(p, bpp));
    }
    if (m_localImage) m_localImage->FillPixels(tx, ty, tw, th, z.hexBackground);
    if (flags & hextile::ForegroundSpecified) {
      const std::uint8_t* p = src.Take(std::size_t(bpp));
      if (!p) return false;
      z.hexForeground = converter.One(ReadPixel(p, bpp));
    }
    if (!(flags & hextile::AnySubrects)) return true;
    const std::uint8_t* countByte = src.Take(1);
    if (!countByte) return false;
    const unsigned count = *countByte;  // the next Take may reuse its buffer
    const bool coloured = (flags & hextile::SubrectsColoured) != 0;
    const std::size_t record = (coloured ? std::size_t(bpp) : 0) + 2;
    const std::uint8_t* p = src.Take(count * record);
    if (!p) return false;
    for (unsigned i = 0; i < count; ++i, p += record) {
      if (coloured) z.hexForeground = converter.One(ReadPixel(p, bpp));
      const std::uint8_t* geo = p + (coloured ? bpp : 0);
      const int sx = geo[0] >> 4, sy = geo[0] & 0x0F;
      const int sw = (geo[1] >> 4) + 1, sh = (geo[1] & 0x0F) + 1;
      // Drawn only inside its tile, as in Hextile.
      if (sx >= tw || sy >= th || !m_localImage) continue;
      m_localImage->FillPixels(tx + sx, ty + sy, std::min(sw, tw - sx), std::min(sh, th - sy), z.hexForeground);
    }
    return true;
  };
  const auto inflated = [&](decoders::Inflater& stream, std::size_t room) {
    std::uint8_t lengthField[2];
    ReadExact(lengthField, sizeof lengthField);
    const std::size_t length = std::size_t(lengthField[0]) << 8 | lengthField[1];
    ReadExact(m_netbuf.get(), length);
    std::size_t produced = 0;
    int code = 0;
    const auto result = stream.Inflate(m_netbuf.get(), length, m_zipbuf.get(), room, &produced, &code);
    if (const char* failure = decoders::InflateFailure(result, code)) ProtocolViolation(failure);
    return produced;
  };
  const auto rawPixels = [&](const std::uint8_t* p, int tx, int ty, int tw, int th) {
    if (m_localImage) m_localImage->PutRows(tx, ty, tw, th, p, std::size_t(tw) * std::size_t(bpp), converter);
  };

  std::uint8_t tile[kMaxTileBytes];
  for (int ty = y; ty < y + height; ty += T) {
    const int th = std::min(T, y + height - ty);
    std::lock_guard g(m_bitmapdcMutex);
    for (int tx = x; tx < x + width; tx += T) {
      const int tw = std::min(T, x + width - tx);
      const std::size_t rawBytes = std::size_t(tw) * std::size_t(th) * std::size_t(bpp);
      std::uint8_t flags = 0;
      ReadExact(&flags, 1);
      if (flags & hextile::Raw) {
        ReadExact(tile, rawBytes);
        rawPixels(tile, tx, ty, tw, th);
      } else if (flags & kZlibRaw) {
        // One byte of room beyond the tile shows data that inflates to more.
        if (inflated(z.hexRaw, rawBytes + 1) != rawBytes) ProtocolViolation("ZlibHex raw tile of the wrong size");
        rawPixels(m_zipbuf.get(), tx, ty, tw, th);
      } else if (flags & kZlibSubrects) {
        const std::size_t produced = inflated(z.hexSubrects, kMaxBodyBytes + 1);
        MemorySource src(m_zipbuf.get(), produced);
        if (!body(src, flags, tx, ty, tw, th) || src.Left() != 0)
          ProtocolViolation("ZlibHex subrectangles of the wrong size");
      } else {
        body(connection, flags, tx, ty, tw, th);
      }
    }
  }
}
