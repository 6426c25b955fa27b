// Viewer-side decoders of Tight and ZRLE written for the tests from the wire format: they paint
// rectangles into a framebuffer of the viewer's pixels and keep their inflate streams across
// updates, as a viewer does. Malformed input throws std::runtime_error.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "rfb/PixelFormat.h"

namespace decode {

using Bytes = std::vector<std::uint8_t>;

// Rows lie without padding in the viewer's own format and byte order, so the bytes can be compared
// directly with an expected image. Pixels start as zero.
struct Framebuffer {
  Framebuffer(int width, int height, const rfb::PixelFormat& format)
      : w(width), h(height), pf(format), pixels(std::size_t(width) * height * (format.bitsPerPixel / 8)) {}
  int w, h;
  rfb::PixelFormat pf;
  Bytes pixels;

  std::size_t Bpp() const { return pf.bitsPerPixel / 8u; }
  void Put(int x, int y, std::uint32_t value) {
    // Decoders paint through Put, so a bad position from the wire throws here before any byte is
    // written.
    if (x < 0 || y < 0 || x >= w || y >= h) throw std::runtime_error("pixel outside the framebuffer");
    std::uint8_t* p = &pixels[(std::size_t(y) * w + x) * Bpp()];
    const unsigned n = unsigned(Bpp());
    // In big-endian formats the top byte goes first: 16-bit 0xF800 is stored as F8 00, and as 00
    // F8 in little-endian ones.
    for (unsigned i = 0; i < n; ++i) p[i] = std::uint8_t(value >> (8 * (pf.bigEndian ? n - 1 - i : i)));
  }
};

// Keeps a reference to the bytes, and Take returns pointers into them, so the vector must outlive
// the reader and stay unchanged while either is in use.
class Reader {
 public:
  explicit Reader(const Bytes& bytes) : b_(bytes) {}
  std::size_t Left() const { return b_.size() - pos_; }
  std::size_t Pos() const { return pos_; }
  const std::uint8_t* Take(std::size_t n) {
    // Comparing with what is left, not with pos_ + n, cannot overflow for a huge n, and pos_ never
    // passes the end.
    if (n > Left()) throw std::runtime_error("input ends early at " + std::to_string(pos_));
    const std::uint8_t* p = b_.data() + pos_;
    pos_ += n;
    return p;
  }
  std::uint8_t U8() { return *Take(1); }
  std::uint16_t U16() {
    const std::uint8_t* p = Take(2);
    return std::uint16_t(p[0] << 8 | p[1]);
  }
  std::uint32_t U32() {
    const std::uint8_t* p = Take(4);
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
  }

 private:
  const Bytes& b_;
  std::size_t pos_ = 0;
};

struct RectHeader {
  int x, y, w, h;
  std::int32_t encoding;
};

inline RectHeader ReadRectHeader(Reader& r) {
  RectHeader h;
  h.x = r.U16();
  h.y = r.U16();
  h.w = r.U16();
  h.h = r.U16();
  // The signed cast gives pseudo-encodings their negative numbers: 0xFFFFFF20 becomes -224.
  h.encoding = std::int32_t(r.U32());
  return h;
}

// A pixel value from bytes in the format's order.
inline std::uint32_t ReadPixel(const std::uint8_t* p, const rfb::PixelFormat& pf) {
  // The inverse of Framebuffer::Put's byte order; p must have all bitsPerPixel / 8 bytes.
  const unsigned n = pf.bitsPerPixel / 8u;
  std::uint32_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= std::uint32_t(p[i]) << (8 * (pf.bigEndian ? n - 1 - i : i));
  return v;
}

inline void DecodeRaw(Reader& r, const RectHeader& h, Framebuffer& fb) {
  for (int y = 0; y < h.h; ++y)
    for (int x = 0; x < h.w; ++x) fb.Put(h.x + x, h.y + y, ReadPixel(r.Take(fb.Bpp()), fb.pf));
}

// Inflates exactly n bytes (or, with n = 0, all that the input gives) from a stream kept open.
class Inflater {
 public:
  Inflater() {
    if (inflateInit(&zs_) != Z_OK) throw std::runtime_error("inflateInit");
  }
  ~Inflater() { inflateEnd(&zs_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Each call continues the same zlib stream, whose history later pieces may refer back to. Pieces
  // must therefore arrive in the order they were compressed, with none left out.
  Bytes Inflate(const std::uint8_t* in, std::size_t len, std::size_t expected) {
    // With no expected size this is only a first guess, doubled below when it fills: 100 input
    // bytes start with 1424.
    Bytes out(expected ? expected : len * 4 + 1024);
    zs_.next_in = const_cast<std::uint8_t*>(in);
    zs_.avail_in = unsigned(len);
    std::size_t got = 0;
    for (;;) {
      // Set anew each round because the resize below may move the storage.
      zs_.next_out = out.data() + got;
      zs_.avail_out = unsigned(out.size() - got);
      const int rc = inflate(&zs_, Z_SYNC_FLUSH);
      got = out.size() - zs_.avail_out;
      // Z_BUF_ERROR only means no progress, as when the last round filled the buffer exactly and
      // nothing was pending. Z_STREAM_END is refused too, since the stream has to stay open for
      // later pieces.
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("inflate failed: " + std::to_string(rc));
      // Input used up is not enough to stop: a full output buffer may mean that zlib still holds
      // bytes to give. Room left over shows that it has none.
      if (zs_.avail_in == 0 && zs_.avail_out > 0) break;
      if (expected) {
        if (zs_.avail_out == 0 && zs_.avail_in != 0) throw std::runtime_error("more compressed data than expected");
        if (zs_.avail_out == 0) break;
      } else if (zs_.avail_out == 0) {
        out.resize(out.size() * 2);
      }
      if (rc == Z_BUF_ERROR) break;
    }
    // Catches the short case; too much data was caught in the loop.
    if (expected && got != expected) throw std::runtime_error("inflated " + std::to_string(got) + " of " + std::to_string(expected));
    out.resize(got);
    return out;
  }

 private:
  z_stream zs_{};
};

// Counts by sub-form, raised before the pixel data is read, so a piece that then throws is still
// counted.
struct TightStats {
  int fills = 0, mono = 0, indexed = 0, full = 0, gradient = 0, jpeg = 0, raw = 0;
  std::vector<int> compactLengthBytes;  // bytes of each compact length read
  std::vector<RectHeader> rects;
};

class TightDecoder {
 public:
  // JPEG pieces are handed to this, with the piece and its data; the default refuses them.
  using JpegSink = void (*)(void* ctx, const RectHeader& h, const std::uint8_t* data, std::size_t n, Framebuffer& fb);
  JpegSink jpeg = nullptr;
  void* jpegContext = nullptr;
  TightStats stats;

  // One update's rectangles; count 0xFFFF means up to LastRect.
  void DecodeRects(Reader& r, int count, Framebuffer& fb) {
    // With 0xFFFF the loop has no limit of its own and ends at LastRect or when the reader throws
    // at the end of input.
    for (int i = 0; count == 0xFFFF || i < count; ++i) {
      const RectHeader h = ReadRectHeader(r);
      // Tested before the rectangle is recorded, so LastRect never appears in stats.rects. It also
      // ends an update with an ordinary count early.
      if (h.encoding == -224) return;  // LastRect
      stats.rects.push_back(h);
      // The fields come from unsigned 16-bit values, so they are not negative and the sums cannot
      // overflow int.
      if (h.x + h.w > fb.w || h.y + h.h > fb.h) throw std::runtime_error("rectangle outside the framebuffer");
      if (h.encoding == 0) {
        ++stats.raw;
        DecodeRaw(r, h, fb);
      } else if (h.encoding == 7) {
        DecodeTight(r, h, fb);
      } else {
        throw std::runtime_error("unexpected encoding " + std::to_string(h.encoding));
      }
    }
  }

  // Seven bits per byte, lowest first, with the top bit meaning that more follows. A third byte
  // has no such flag and gives all eight bits, for 22 in total. Bytes 90 4E give 16 + 78 * 128 =
  // 10000.
  std::size_t CompactLength(Reader& r) {
    std::size_t n = 0;
    int bytes = 0;
    for (int shift = 0; shift <= 14; shift += 7) {
      const std::uint8_t b = r.U8();
      ++bytes;
      n |= std::size_t(shift == 14 ? b : b & 0x7F) << shift;
      if (shift == 14 || !(b & 0x80)) break;
    }
    stats.compactLengthBytes.push_back(bytes);
    return n;
  }

 private:
  bool Packed(const rfb::PixelFormat& pf) const {
    return pf.bitsPerPixel == 32 && pf.depth == 24 && pf.redMax == 255 && pf.greenMax == 255 && pf.blueMax == 255;
  }
  std::size_t PixelBytes(const Framebuffer& fb) const { return Packed(fb.pf) ? 3 : fb.Bpp(); }
  // Packed pixels are always red, green, blue on the wire, whatever the format's shifts or byte
  // order, so they are placed by shift and not read with ReadPixel.
  std::uint32_t TPixel(const std::uint8_t* p, const Framebuffer& fb) const {
    if (!Packed(fb.pf)) return ReadPixel(p, fb.pf);
    return std::uint32_t(p[0]) << fb.pf.redShift | std::uint32_t(p[1]) << fb.pf.greenShift |
           std::uint32_t(p[2]) << fb.pf.blueShift;
  }

  void DecodeTight(Reader& r, const RectHeader& h, Framebuffer& fb) {
    const std::uint8_t control = r.U8();
    // The low four bits ask for resets of the four zlib streams. They are refused here, as the
    // streams are expected to run on for the decoder's whole life.
    if (control & 0x0F) throw std::runtime_error("a stream reset was asked");
    const int kind = control >> 4;
    const std::size_t pb = PixelBytes(fb), n = std::size_t(h.w) * h.h;
    if (kind == 8) {
      ++stats.fills;
      const std::uint32_t v = TPixel(r.Take(pb), fb);
      for (int y = 0; y < h.h; ++y)
        for (int x = 0; x < h.w; ++x) fb.Put(h.x + x, h.y + y, v);
      return;
    }
    if (kind == 9) {
      ++stats.jpeg;
      const std::size_t len = CompactLength(r);
      const std::uint8_t* data = r.Take(len);
      if (!jpeg) throw std::runtime_error("JPEG piece not expected");
      jpeg(jpegContext, h, data, len, fb);
      return;
    }
    if (kind & 8) throw std::runtime_error("bad control byte");
    // For the remaining kinds the low two bits choose the zlib stream, and bit 0x40 of the control
    // byte says that a filter byte follows. Without it the pixels come unfiltered.
    const int stream = kind & 3;
    int filter = 0;
    if (control & 0x40) filter = r.U8();
    std::vector<std::uint32_t> palette;
    std::size_t size = n * pb;
    if (filter == 1) {
      // The byte holds the count less one, so 1 to 256 colours are possible.
      const int colours = r.U8() + 1;
      for (int i = 0; i < colours; ++i) palette.push_back(TPixel(r.Take(pb), fb));
      // Two colours take one bit per pixel with each row padded to a whole byte: 10 by 3 pixels
      // make 2 * 3 = 6 bytes. Other palettes take a byte per pixel.
      size = colours == 2 ? (std::size_t(h.w) + 7) / 8 * h.h : n;
      if (colours == 2) ++stats.mono; else ++stats.indexed;
    } else if (filter == 2) {
      ++stats.gradient;
    } else if (filter == 0) {
      ++stats.full;
    } else {
      throw std::runtime_error("bad filter");
    }
    Bytes data;
    // Data under 12 bytes is sent uncompressed and without a length. The test is on the size after
    // filtering, so the 6 bytes of a 10 by 3 two-colour piece come as they are.
    if (size < 12) {
      const std::uint8_t* p = r.Take(size);
      data.assign(p, p + size);
    } else {
      const std::size_t len = CompactLength(r);
      data = streams_[stream].Inflate(r.Take(len), len, size);
    }
    if (filter == 1 && palette.size() == 2) {
      const std::size_t rowBytes = (std::size_t(h.w) + 7) / 8;
      // The leftmost pixel is the top bit: x = 9 reads bit 6 of the row's second byte.
      for (int y = 0; y < h.h; ++y)
        for (int x = 0; x < h.w; ++x)
          fb.Put(h.x + x, h.y + y, palette[(data[y * rowBytes + x / 8] >> (7 - x % 8)) & 1]);
    } else if (filter == 1) {
      for (std::size_t i = 0; i < n; ++i) {
        if (data[i] >= palette.size()) throw std::runtime_error("index outside the palette");
        fb.Put(h.x + int(i % h.w), h.y + int(i / h.w), palette[data[i]]);
      }
    } else if (filter == 2) {
      Ungradient(h, data, fb);
    } else {
      for (std::size_t i = 0; i < n; ++i) fb.Put(h.x + int(i % h.w), h.y + int(i / h.w), TPixel(&data[i * pb], fb));
    }
  }

  // Undoes the gradient filter: each channel was sent as its difference from left + up - upLeft,
  // clamped to the channel's range. Neighbours outside the rectangle count as zero, so a rectangle
  // decodes without looking at the framebuffer around it.
  void Ungradient(const RectHeader& h, const Bytes& data, Framebuffer& fb) {
    const rfb::PixelFormat& pf = fb.pf;
    const bool packed = Packed(pf);
    const int max[3] = {packed ? 255 : pf.redMax, packed ? 255 : pf.greenMax, packed ? 255 : pf.blueMax};
    const int shift[3] = {pf.redShift, pf.greenShift, pf.blueShift};
    const std::size_t pb = PixelBytes(fb);
    std::vector<int> prev(std::size_t(h.w) * 3, 0), cur(std::size_t(h.w) * 3, 0);
    for (int y = 0; y < h.h; ++y) {
      for (int x = 0; x < h.w; ++x) {
        const std::uint8_t* p = &data[(std::size_t(y) * h.w + x) * pb];
        int d[3];
        if (packed) {
          for (int k = 0; k < 3; ++k) d[k] = p[k];
        } else {
          const std::uint32_t v = ReadPixel(p, pf);
          for (int k = 0; k < 3; ++k) d[k] = int((v >> shift[k]) & unsigned(max[k]));
        }
        std::uint32_t value = 0;
        for (int k = 0; k < 3; ++k) {
          const int left = x > 0 ? cur[(x - 1) * 3 + k] : 0, up = prev[x * 3 + k];
          const int upLeft = x > 0 ? prev[(x - 1) * 3 + k] : 0;
          const int pred = std::clamp(left + up - upLeft, 0, max[k]);
          // The mask makes the sum wrap, as the maxima are of the form 2^n - 1. With left 200, up
          // 100 and upLeft 20 the prediction is 280, clamped to 255; a difference of 3 gives 258 &
          // 255 = 2.
          const int c = (d[k] + pred) & max[k];
          cur[x * 3 + k] = c;
          value |= std::uint32_t(c) << shift[k];
        }
        fb.Put(h.x + x, h.y + y, value);
      }
      // The old row left in cur needs no clearing: only entries already rewritten for the new row
      // are read from it.
      std::swap(prev, cur);
    }
  }

  Inflater streams_[4];
};

struct ZrleStats {
  int raw = 0, solid = 0, packed = 0, plainRle = 0, paletteRle = 0;
  std::vector<int> subencodings;
};

class ZrleDecoder {
 public:
  ZrleStats stats;
  Bytes lastInflated;  // the tile data of the last rectangle

  void DecodeRects(Reader& r, int count, Framebuffer& fb) {
    for (int i = 0; i < count; ++i) {
      const RectHeader h = ReadRectHeader(r);
      if (h.encoding != 16) throw std::runtime_error("unexpected encoding " + std::to_string(h.encoding));
      if (h.x + h.w > fb.w || h.y + h.h > fb.h) throw std::runtime_error("rectangle outside the framebuffer");
      const std::uint32_t len = r.U32();
      // The size of the tile data is not sent, so 0 asks for all that the input gives.
      lastInflated = zs_.Inflate(r.Take(len), len, 0);
      Bytes copy = lastInflated;
      Reader t(copy);
      // Tiles run left to right, then down, and shrink at the right and bottom edges: 100 by 70
      // gives widths 64 and 36, heights 64 and 6.
      for (int ty = 0; ty < h.h; ty += 64)
        for (int tx = 0; tx < h.w; tx += 64) Tile(t, h.x + tx, h.y + ty, std::min(64, h.w - tx), std::min(64, h.h - ty), fb);
      // Leftover bytes mean that a tile was read with the wrong length, even if the pixels happen
      // to look right.
      if (t.Left() != 0) throw std::runtime_error("tile data left over");
    }
  }

  // Compact pixel size and whether its bytes are the first ones of the pixel.
  static std::size_t CompactSize(const rfb::PixelFormat& pf, bool& first) {
    first = true;
    if (pf.bitsPerPixel != 32) return pf.bitsPerPixel / 8u;
    // Widened to 64 bits so that a shifted maximum cannot lose its top bits and seem to fit.
    const auto low = [](unsigned max, unsigned shift) { return (std::uint64_t(max) << shift) <= 0xFFFFFF; };
    const bool fitsLow = low(pf.redMax, pf.redShift) && low(pf.greenMax, pf.greenShift) && low(pf.blueMax, pf.blueShift);
    const bool fitsHigh = pf.redShift >= 8 && pf.greenShift >= 8 && pf.blueShift >= 8;
    if (!pf.trueColour || pf.depth > 24 || !(fitsLow || fitsHigh)) return 4;
    // Channels in the low 24 bits are the first three bytes in little-endian order and the last
    // three in big-endian; channels in the high 24 bits are the other way round. Shifts 16, 8, 0
    // with maxima 255 fit low.
    first = fitsLow ? !pf.bigEndian : pf.bigEndian;
    return 3;
  }

 private:
  std::uint32_t CPixel(Reader& t, const Framebuffer& fb) {
    bool first;
    const std::size_t n = CompactSize(fb.pf, first);
    std::uint8_t b[4] = {0, 0, 0, 0};
    // The dropped byte stays zero and the others return to their place in the full pixel, so
    // ReadPixel can apply the byte order.
    std::memcpy(b + (n == 3 && !first ? 1 : 0), t.Take(n), n);
    return ReadPixel(b, fb.pf);
  }
  // One plus the sum of the bytes, where 255 means that another follows: FF FF 0A is 1 + 255 + 255
  // + 10 = 521, and a run of 256 needs FF 00.
  static int RunLength(Reader& t) {
    int len = 1;
    for (;;) {
      const std::uint8_t b = t.U8();
      len += b;
      if (b != 255) return len;
    }
  }

  void Tile(Reader& t, int x0, int y0, int w, int h, Framebuffer& fb) {
    const int sub = t.U8();
    stats.subencodings.push_back(sub);
    const int n = w * h;
    // Takes an index counted across the tile's rows, which lets a run continue from one row into
    // the next.
    const auto put = [&](int i, std::uint32_t v) { fb.Put(x0 + i % w, y0 + i / w, v); };
    if (sub == 0) {
      ++stats.raw;
      for (int i = 0; i < n; ++i) put(i, CPixel(t, fb));
    } else if (sub == 1) {
      ++stats.solid;
      const std::uint32_t v = CPixel(t, fb);
      for (int i = 0; i < n; ++i) put(i, v);
    } else if (sub <= 16) {
      ++stats.packed;
      std::vector<std::uint32_t> pal;
      for (int i = 0; i < sub; ++i) pal.push_back(CPixel(t, fb));
      // Two colours or fewer use 1 bit, three or four use 2, and up to sixteen use 4.
      const int bits = sub <= 2 ? 1 : sub <= 4 ? 2 : 4;
      for (int y = 0; y < h; ++y) {
        // Starting each row with no bits held drops the padding of the row before: 5 pixels of 2
        // bits use 10 bits of two bytes.
        int have = 0;
        unsigned byte = 0;
        for (int x = 0; x < w; ++x) {
          if (have == 0) {
            byte = t.U8();
            have = 8;
          }
          have -= bits;
          const unsigned idx = (byte >> have) & ((1u << bits) - 1);
          if (idx >= pal.size()) throw std::runtime_error("packed index outside the palette");
          put(y * w + x, pal[idx]);
        }
      }
    } else if (sub == 128) {
      ++stats.plainRle;
      for (int i = 0; i < n;) {
        const std::uint32_t v = CPixel(t, fb);
        const int len = RunLength(t);
        // Checked before painting, so the runs have to end exactly at the tile's last pixel.
        if (i + len > n) throw std::runtime_error("run beyond the tile");
        for (int k = 0; k < len; ++k) put(i++, v);
      }
    } else if (sub >= 130) {
      ++stats.paletteRle;
      std::vector<std::uint32_t> pal;
      // Subencodings 130 to 255 carry 2 to 127 colours.
      for (int i = 0; i < sub - 128; ++i) pal.push_back(CPixel(t, fb));
      for (int i = 0; i < n;) {
        const std::uint8_t b = t.U8();
        const unsigned idx = b & 0x7F;
        if (idx >= pal.size()) throw std::runtime_error("run index outside the palette");
        // The top bit announces a run length; without it the byte is a single pixel. 83 04 is five
        // pixels of colour 3.
        const int len = b & 0x80 ? RunLength(t) : 1;
        if (i + len > n) throw std::runtime_error("run beyond the tile");
        for (int k = 0; k < len; ++k) put(i++, pal[idx]);
      }
    } else {
      // Reached for 17 to 127 and for 129.
      throw std::runtime_error("bad subencoding " + std::to_string(sub));
    }
  }

  // One stream serves all rectangles, so they must be decoded in the order sent, by the same
  // decoder.
  Inflater zs_;
};

}  // namespace decode
