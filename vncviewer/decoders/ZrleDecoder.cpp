// ZRLE decoding: one inflate stream per connection, rectangles of 64 x 64 tiles (raw, solid,
// packed palette, plain and palette run-length) of compact pixels.
#include "vncviewer/decoders/ZrleDecoder.h"

#include <algorithm>
#include <cstdio>

#include "morvex/vncLog.h"
#include "rdr/Exception.h"
#include "rdr/ZlibInStream.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/Exception.h"
#include "vncviewer/LocalFramebuffer.h"
#include "vncviewer/decoders/BasicDecoders.h"

namespace zrle = decoders::zrle;

struct ZrleState {
  rdr::ZlibInStream zis;
  std::uint8_t raw[zrle::kTileSize * zrle::kTileSize * 4];
};

template <>
void DecoderStateDelete<ZrleState>::operator()(ZrleState* state) const {
  delete state;
}

namespace decoders::zrle {

CPixel CPixelFor(const rfb::PixelFormat& pf) {
  switch (pf.bitsPerPixel) {
    case 8: return CPixel::U8;
    case 16: return CPixel::U16;
    case 32: break;
    default: return CPixel::None;
  }
  if (!pf.trueColour || pf.depth > 24) return CPixel::U32;
  const auto below = [](std::uint32_t max, unsigned shift, int bits) {
    return shift < 32 && (std::uint64_t{max} << shift) < (std::uint64_t{1} << bits);
  };
  const bool low = below(pf.redMax, pf.redShift, 24) && below(pf.greenMax, pf.greenShift, 24) &&
                   below(pf.blueMax, pf.blueShift, 24);
  const bool high = pf.redShift > 7 && pf.greenShift > 7 && pf.blueShift > 7 && below(pf.redMax, pf.redShift, 32) &&
                    below(pf.greenMax, pf.greenShift, 32) && below(pf.blueMax, pf.blueShift, 32);
  if (low) return pf.bigEndian ? CPixel::High24 : CPixel::Low24;
  if (high) return pf.bigEndian ? CPixel::Low24 : CPixel::High24;
  return CPixel::U32;
}

}  // namespace decoders::zrle

namespace {

using zrle::CPixel;

std::uint32_t ReadCPixel(rdr::InStream& is, CPixel form) {
  switch (form) {
    case CPixel::U8: return is.ReadU8();
    case CPixel::U16: return is.ReadU16LE();
    case CPixel::Low24: return is.ReadPixel24Low();
    case CPixel::High24: return is.ReadPixel24High();
    default: return is.ReadU32LE();
  }
}

// 1 + the following bytes, reading on while a byte is 255; more than `left` pixels ends the
// connection (the run would leave its tile).
int ReadRunLength(rdr::InStream& is, int left) {
  int length = 1;
  for (std::uint8_t b = 255; b == 255;) {
    b = is.ReadU8();
    length += b;
    if (length > left) throw WarningException("ZRLE run past the end of its tile");
  }
  return length;
}

[[noreturn]] void Fail(const char* text) {
  vnclog.Print(0, "%s\n", text);
  throw WarningException(text);
}

}  // namespace

void ClientConnection::DecodeZRLE(int x, int y, int width, int height) {
  const CPixel form = zrle::CPixelFor(m_usedFormat);
  if (form == CPixel::None) Fail("Invalid number of bits per pixel");
  if (!m_zrle) m_zrle.reset(new ZrleState);
  ZrleState& st = *m_zrle;
  rdr::ZlibInStream& zis = st.zis;

  std::lock_guard g(m_bitmapdcMutex);
  try {
    std::uint8_t lengthBytes[4];
    ReadExact(lengthBytes, sizeof lengthBytes);
    const std::uint32_t length = std::uint32_t{lengthBytes[0]} << 24 | std::uint32_t{lengthBytes[1]} << 16 |
                                 std::uint32_t{lengthBytes[2]} << 8 | lengthBytes[3];
    if (length > MaxRectDataBytes()) Fail("ZRLE rectangle too long");
    zis.AttachSource(m_is.get(), length);

    const rfb::PixelFormat& pf = m_usedFormat;
    win::COLORREF palette[zrle::kMaxPalette];
    for (int ty = y; ty < y + height; ty += zrle::kTileSize) {
      const int th = std::min(zrle::kTileSize, y + height - ty);
      for (int tx = x; tx < x + width; tx += zrle::kTileSize) {
        const int tw = std::min(zrle::kTileSize, x + width - tx);
        const std::uint8_t sub = zis.ReadU8();
        const bool rle = (sub & 0x80) != 0;
        const int p = sub & 0x7F;
        for (int i = 0; i < p; ++i) palette[i] = decoders::PixelToColour(pf, ReadCPixel(zis, form));
        if (p == 1) {
          FillLocalRect(tx, ty, tw, th, palette[0]);
          continue;
        }
        const int pixels = tw * th;
        if (!rle) {
          if (p == 0) {
            if (form == CPixel::U32) {
              zis.ReadBytes(st.raw, std::size_t(pixels) * 4);
              for (int i = 0; i < pixels; ++i)
                if (m_localImage)
                  m_localImage->SetPixel(tx + i % tw, ty + i / tw,
                                         decoders::PixelToColour(pf, decoders::ReadPixel(st.raw + 4 * i, 4)));
            } else {
              for (int i = 0; i < pixels; ++i) {
                const win::COLORREF c = decoders::PixelToColour(pf, ReadCPixel(zis, form));
                if (m_localImage) m_localImage->SetPixel(tx + i % tw, ty + i / tw, c);
              }
            }
            continue;
          }
          const int bits = zrle::PackedIndexBits(p);
          const std::size_t rowBytes = (std::size_t(tw) * std::size_t(bits) + 7) / 8;
          for (int r = 0; r < th; ++r) {
            zis.ReadBytes(st.raw, rowBytes);
            for (int c = 0; c < tw; ++c) {
              const std::size_t bit = std::size_t(c) * std::size_t(bits);
              const int index = (st.raw[bit / 8] >> (8 - bits - bit % 8)) & ((1 << bits) - 1);
              if (index >= p) Fail("ZRLE palette index beyond the palette");
              if (m_localImage) m_localImage->SetPixel(tx + c, ty + r, palette[index]);
            }
          }
          continue;
        }
        // Runs: the part that ends the current row, the whole rows, then the start of the last.
        for (int done = 0; done < pixels;) {
          win::COLORREF colour;
          int run = 1;
          if (p == 0) {
            colour = decoders::PixelToColour(pf, ReadCPixel(zis, form));
            run = ReadRunLength(zis, pixels - done);
          } else {
            const std::uint8_t index = zis.ReadU8();
            if ((index & 0x7F) >= p) Fail("ZRLE palette index beyond the palette");
            colour = palette[index & 0x7F];
            if (index & 0x80) run = ReadRunLength(zis, pixels - done);
          }
          int row = done / tw, col = done % tw, left = run;
          if (col != 0) {
            const int n = std::min(left, tw - col);
            FillLocalRect(tx + col, ty + row, n, 1, colour);
            left -= n;
            col += n;
            if (col == tw) ++row, col = 0;
          }
          if (left >= tw) {
            FillLocalRect(tx, ty + row, tw, left / tw, colour);
            row += left / tw;
            left %= tw;
          }
          if (left > 0) FillLocalRect(tx, ty + row, left, 1, colour);
          done += run;
        }
      }
    }
    zis.DrainInput();
  } catch (const rdr::Exception& e) {
    std::fprintf(stderr, "ZRLE decoder exception: %s\n", e.what());
    throw;
  }
}
