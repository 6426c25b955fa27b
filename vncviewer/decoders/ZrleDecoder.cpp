// ZRLE decoding: one inflate stream per connection, rectangles of 64 x 64 tiles (raw, solid,
// packed palette, plain and palette run-length) of compact pixels.
#include "vncviewer/decoders/ZrleDecoder.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "morvex/vncLog.h"
#include "rdr/Exception.h"
#include "rdr/ZlibInStream.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/Exception.h"
#include "vncviewer/LocalFramebuffer.h"
#include "vncviewer/decoders/BasicDecoders.h"
#include "vncviewer/decoders/PixelRows.h"

namespace zrle = decoders::zrle;
using decoders::FbPixel;

// A rectangle's compressed bytes, held whole, as the inflate stream's source: zlib then takes
// all of them at once instead of a socket buffer's worth a call.
class HeldBytes : public rdr::InStream {
 public:
  // Keeps only pointers, so the bytes must stay where they are until the inflate stream is done
  // with them. start_ remembers the beginning so that Position counts from zero again for each
  // rectangle.
  void Hold(const std::uint8_t* data, std::size_t n) {
    start_ = ptr_ = data;
    end_ = data + n;
  }
  std::size_t Position() const override { return std::size_t(ptr_ - start_); }

 protected:
  // The whole rectangle is already in the buffer, so a request for more can't be met by waiting.
  // It becomes an error, which DecodeZRLE reports and passes on.
  std::size_t Overrun(std::size_t, std::size_t) override { throw rdr::Exception("ZRLE rectangle data ends early"); }

 private:
  const std::uint8_t* start_ = nullptr;
};

// Kept from one rectangle to the next, because the compressed data is one continuous zlib stream
// and later rectangles may refer back to earlier bytes. Recreating it in mid-connection would
// break inflating.
struct ZrleState {
  rdr::ZlibInStream zis;
  HeldBytes held;
  // Sized for the largest raw tile, 64 x 64 pixels of 4 bytes, or 16384 bytes. Packed palette
  // tiles use only its start, one row at a time.
  std::uint8_t raw[zrle::kTileSize * zrle::kTileSize * 4];
  FbPixel tile[zrle::kTileSize * zrle::kTileSize];  // a tile's pixels, rows of its width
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
  // Tells whether a colour's highest value, once shifted, stays below 2^bits. Maximum 255 at shift
  // 16 gives 0xFF0000 and fits in 24 bits; at shift 24 it does not. The 64-bit arithmetic keeps
  // the shifted value from wrapping round.
  const auto below = [](std::uint32_t max, unsigned shift, int bits) {
    return shift < 32 && (std::uint64_t{max} << shift) < (std::uint64_t{1} << bits);
  };
  const bool low = below(pf.redMax, pf.redShift, 24) && below(pf.greenMax, pf.greenShift, 24) &&
                   below(pf.blueMax, pf.blueShift, 24);
  // Shifts above 7 leave the lowest byte empty, as with shifts 8, 16 and 24, so the three upper
  // bytes carry the whole colour.
  const bool high = pf.redShift > 7 && pf.greenShift > 7 && pf.blueShift > 7 && below(pf.redMax, pf.redShift, 32) &&
                    below(pf.greenMax, pf.greenShift, 32) && below(pf.blueMax, pf.blueShift, 32);
  // The low form wins when both would fit. A big-endian format swaps the two because its bytes are
  // reversed when the pixel is read little-endian.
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
  // The bytes 255, 10 give 1 + 255 + 10 = 266. Checking inside the loop stops an endless row of
  // 255s at once and keeps length from overflowing.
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

// Must agree with the number of bytes ReadCPixel takes for the same form, or a raw tile would
// leave the stream out of step.
std::size_t CPixelBytes(CPixel form) {
  switch (form) {
    case CPixel::U8: return 1;
    case CPixel::U16: return 2;
    case CPixel::Low24:
    case CPixel::High24: return 3;
    default: return 4;
  }
}

// n compact pixels of three bytes, first lowest, as framebuffer pixels.
template <bool High>
void Convert24(const std::uint8_t* in, FbPixel* out, std::size_t n, const decoders::PixelConverter& converter) {
  // Low-form pixels already have the framebuffer's layout when the converter has nothing to
  // change, so the bytes are only joined. High-form pixels still need their shift and go through
  // the loop below.
  if (!High && converter.Form() == decoders::PixelConverter::Kind::kSame) {
    for (std::size_t i = 0; i < n; ++i, in += 3) out[i] = std::uint32_t{in[2]} << 16 | std::uint32_t{in[1]} << 8 | in[0];
    return;
  }
  // Bytes 0x11, 0x22, 0x33 join to 0x332211; the high form moves that to 0x33221100 before
  // conversion, matching the shifts of the pixel format.
  for (std::size_t i = 0; i < n; ++i, in += 3) {
    const std::uint32_t v = std::uint32_t{in[2]} << 16 | std::uint32_t{in[1]} << 8 | in[0];
    out[i] = converter.One(High ? v << 8 : v);
  }
}

}  // namespace

void ClientConnection::DecodeZRLE(int x, int y, int width, int height) {
  const CPixel form = zrle::CPixelFor(m_usedFormat);
  if (form == CPixel::None) Fail("Invalid number of bits per pixel");
  if (!m_zrle) m_zrle.reset(new ZrleState);
  ZrleState& st = *m_zrle;
  rdr::ZlibInStream& zis = st.zis;

  std::unique_lock g(m_bitmapdcMutex, std::defer_lock);
  try {
    std::uint8_t lengthBytes[4];
    ReadExact(lengthBytes, sizeof lengthBytes);
    // The length is sent highest byte first: 0, 0, 1, 44 means 300. It is checked against the
    // limit before any of the data is read.
    const std::uint32_t length = std::uint32_t{lengthBytes[0]} << 24 | std::uint32_t{lengthBytes[1]} << 16 |
                                 std::uint32_t{lengthBytes[2]} << 8 | lengthBytes[3];
    if (length > MaxRectDataBytes()) Fail("ZRLE rectangle too long");
    // Held as it arrives, so what is held grows only with what came; the framebuffer lock is
    // taken once it is all there.
    try {
      ReadArriving(m_arrived, length);
    } catch (const QuietException& e) {
      throw rdr::Exception(e.Message());  // data cut short inside the rectangle: a fault of its stream
    }
    // Taken only after the read has finished, since m_arrived can move its storage while it grows.
    st.held.Hold(m_arrived.data(), m_arrived.size());
    zis.AttachSource(&st.held, length);
    g.lock();

    const decoders::PixelConverter& converter = decoders::ConverterFor(m_usedFormat);
    const std::size_t cpixel = CPixelBytes(form);
    FbPixel palette[zrle::kMaxPalette];
    // Each tile is decoded into st.tile and then put into the framebuffer, clipped to it.
    for (int ty = y; ty < y + height; ty += zrle::kTileSize) {
      // Tiles at the right and bottom edges are smaller: a width of 100 gives tiles of 64 and 36.
      const int th = std::min(zrle::kTileSize, y + height - ty);
      for (int tx = x; tx < x + width; tx += zrle::kTileSize) {
        const int tw = std::min(zrle::kTileSize, x + width - tx);
        // The top bit selects run-length coding and the low seven give the palette size: 0x00 is
        // raw, 0x05 packed with 5 colours, 0x80 plain runs, 0x85 runs with 5 colours. Seven bits
        // can't exceed kMaxPalette, so the palette array can't overflow.
        const std::uint8_t sub = zis.ReadU8();
        const bool rle = (sub & 0x80) != 0;
        const int p = sub & 0x7F;
        for (int i = 0; i < p; ++i) palette[i] = converter.One(ReadCPixel(zis, form));
        // One colour fills the tile whatever the top bit says, and no pixel data is read for it.
        if (p == 1) {
          if (m_localImage) m_localImage->FillPixels(tx, ty, tw, th, palette[0]);
          continue;
        }
        const int pixels = tw * th;
        FbPixel* const tile = st.tile;
        if (!rle && p == 0) {
          zis.ReadBytes(st.raw, std::size_t(pixels) * cpixel);
          if (form == CPixel::Low24) {
            Convert24<false>(st.raw, tile, std::size_t(pixels), converter);
          } else if (form == CPixel::High24) {
            Convert24<true>(st.raw, tile, std::size_t(pixels), converter);
          } else {
            converter.Row(st.raw, tile, std::size_t(pixels));
          }
        } else if (!rle) {
          const int bits = zrle::PackedIndexBits(p);
          // Each row starts on a fresh byte, so its size is rounded up: 5 pixels of 4 bits are 20
          // bits, sent as 3 bytes.
          const std::size_t rowBytes = (std::size_t(tw) * std::size_t(bits) + 7) / 8;
          const unsigned mask = (1u << bits) - 1;
          for (int r = 0; r < th; ++r) {
            zis.ReadBytes(st.raw, rowBytes);
            FbPixel* row = tile + std::size_t(r) * std::size_t(tw);
            for (int c = 0; c < tw; ++c) {
              const std::size_t bit = std::size_t(c) * std::size_t(bits);
              // The leftmost pixel sits in the highest bits. With 2-bit indexes, pixel 1 starts at
              // bit 2 and is shifted down by 8 - 2 - 2 = 4. Index widths divide 8, so an index
              // never spans two bytes.
              const unsigned index = (st.raw[bit / 8] >> (8 - bits - bit % 8)) & mask;
              // Five colours need 4-bit indexes, so values 5 to 15 can arrive although no colour
              // was sent for them. Those entries hold nothing meaningful for this tile.
              if (index >= unsigned(p)) Fail("ZRLE palette index beyond the palette");
              row[c] = palette[index];
            }
          }
        } else {
          for (int done = 0; done < pixels;) {
            FbPixel colour;
            int run = 1;
            if (p == 0) {
              colour = converter.One(ReadCPixel(zis, form));
              run = ReadRunLength(zis, pixels - done);
            } else {
              // The low seven bits choose the colour; the top bit says that a run length follows.
              // Without it the byte stands for a single pixel.
              const std::uint8_t index = zis.ReadU8();
              if ((index & 0x7F) >= p) Fail("ZRLE palette index beyond the palette");
              colour = palette[index & 0x7F];
              if (index & 0x80) run = ReadRunLength(zis, pixels - done);
            }
            // ReadRunLength has limited run to the pixels left, so this can't write past the tile.
            std::fill_n(tile + done, run, colour);
            done += run;
          }
        }
        // Decoding goes on without a local image, because the stream has to be consumed either
        // way.
        if (m_localImage) m_localImage->PutPixels(tx, ty, tw, th, tile, std::size_t(tw));
      }
    }
    zis.DrainInput();
  } catch (const rdr::Exception& e) {
    std::fprintf(stderr, "ZRLE decoder exception: %s\n", e.what());
    throw;
  }
}
