// ZRLE: per tile, the cheapest of raw, solid, packed palette, plain and palette run-length coding,
// chosen from estimates made in one walk over the tile's runs; one coder per pixel size and
// compact pixel, writing into a plain buffer that deflate takes in large pieces.
#include "morvex/encoders/vncEncodeZRLE.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "morvex/vncLog.h"
#include "rdr/Exception.h"
#include "rfb/encodingConstants.h"
#include "rfb/messageConstants.h"

namespace {

constexpr int kMaxPaletteColours = 127;
constexpr int kHashSlots = 4096;
constexpr std::size_t kTilePixels = std::size_t(vncEncodeZRLE::kTileSize) * vncEncodeZRLE::kTileSize;

// A compact pixel: the bytes [Offset, Offset + Size) of the pixel as it lies in the tile buffer.
template <typename Pixel, std::size_t Size, std::size_t Offset>
inline std::uint8_t* PutCompact(std::uint8_t* out, Pixel pixel) {
  std::uint8_t bytes[sizeof(Pixel)];
  std::memcpy(bytes, &pixel, sizeof(Pixel));
  std::memcpy(out, bytes + Offset, Size);
  return out + Size;
}

inline std::uint8_t* PutRunLength(std::uint8_t* out, std::size_t length) {
  std::size_t rest = length - 1;
  for (; rest >= 255; rest -= 255) *out++ = 255;
  *out++ = std::uint8_t(rest);
  return out;
}

// The end of the run of pix that starts at i: 16 bytes at a time while they lie in the tile,
// then pixel by pixel up to the sentinel after the tile's last pixel (n).
template <typename Pixel>
inline std::size_t RunEnd(const Pixel* data, std::size_t i, std::size_t n, Pixel pix) {
  constexpr std::size_t kStep = 16 / sizeof(Pixel);
#if defined(__SSE2__)
  const __m128i pattern = sizeof(Pixel) == 1   ? _mm_set1_epi8(char(pix))
                          : sizeof(Pixel) == 2 ? _mm_set1_epi16(short(pix))
                                               : _mm_set1_epi32(int(pix));
  for (; i + kStep <= n; i += kStep) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const unsigned equal = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, pattern)));
    if (equal != 0xFFFFu) return i + std::size_t(__builtin_ctz(~equal)) / sizeof(Pixel);
  }
#else
  std::uint64_t pattern = pix;
  for (std::size_t k = 1; k < 8 / sizeof(Pixel); ++k) pattern |= pattern << (8 * sizeof(Pixel));
  for (; i + kStep <= n; i += kStep) {
    std::uint64_t w[2];
    std::memcpy(w, data + i, sizeof w);
    if (((w[0] ^ pattern) | (w[1] ^ pattern)) != 0) break;
  }
#endif
  while (data[i] == pix) ++i;
  return i;
}

}  // namespace

// One tile's runs and palette, kept by the encoder so that nothing is cleared per tile: a hash
// slot belongs to the current tile only when its stamp is the tile's.
class vncEncodeZRLE::TileScratch {
 public:
  void Reset() {
    size_ = 0;
    if (++stamp_ == 0) {
      stamps_.fill(0);
      stamp_ = 1;
    }
  }
  // Colours in the order first seen; above 127 the size grows with every insertion, so a size
  // above 127 means too many for a palette. Returns the colour's index while there is a palette.
  std::uint8_t Insert(std::uint32_t pixel) {
    if (size_ >= kMaxPaletteColours) {
      ++size_;
      return 0;
    }
    // At most 127 colours are stored, so probing from any of the 4096 slots stays in the table.
    for (std::size_t slot = (pixel ^ (pixel >> 17)) & (kHashSlots - 1);; ++slot) {
      if (stamps_[slot] != stamp_) {
        stamps_[slot] = stamp_;
        keys_[slot] = pixel;
        indexes_[slot] = std::uint8_t(size_);
        colours_[std::size_t(size_)] = pixel;
        return std::uint8_t(size_++);
      }
      if (keys_[slot] == pixel) return indexes_[slot];
    }
  }
  int Size() const { return size_; }
  std::uint32_t Colour(int i) const { return colours_[std::size_t(i)]; }

  // Run r covers the pixels [starts[r], starts[r + 1]); its colour has palette index indexes[r].
  std::array<std::uint16_t, kTilePixels + 1> starts;
  std::array<std::uint8_t, kTilePixels> indexes;
  std::array<std::uint8_t, kTilePixels + 8> pixelIndexes;  // one per pixel, for packing

 private:
  std::array<std::uint32_t, kHashSlots + kMaxPaletteColours> stamps_{};
  std::array<std::uint32_t, kHashSlots + kMaxPaletteColours> keys_{};
  std::array<std::uint8_t, kHashSlots + kMaxPaletteColours> indexes_{};
  std::array<std::uint32_t, kMaxPaletteColours> colours_{};
  std::uint32_t stamp_ = 0;
  int size_ = 0;
};

namespace {

using TileScratch = vncEncodeZRLE::TileScratch;

// The rows of palette indices of the tile's runs packed from the most significant bit, Bits per
// pixel, each row starting a new byte. The runs are spread into one index byte per pixel first,
// a word at a time (a run's word may run over into the next run's pixels, which that run
// writes again), then each row is packed a byte at a time.
template <int Bits>
std::uint8_t* PackIndices(TileScratch& t, std::size_t count, int w, int h, std::uint8_t* out) {
  std::uint8_t* const pixels = t.pixelIndexes.data();
  for (std::size_t r = 0; r < count; ++r) {
    const std::uint64_t spread = t.indexes[r] * 0x0101010101010101u;
    for (std::size_t k = t.starts[r], end = t.starts[r + 1]; k < end; k += 8) std::memcpy(pixels + k, &spread, 8);
  }
  constexpr int kPerByte = 8 / Bits;
  const auto pack = [](const std::uint8_t* p, int m) {
    unsigned byte = 0;
    for (int k = 0; k < kPerByte; ++k) byte = (byte << Bits) | (k < m ? p[k] : 0u);
    return std::uint8_t(byte);
  };
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = pixels + std::size_t(y) * std::size_t(w);
    int x = 0;
    for (; x + kPerByte <= w; x += kPerByte) *out++ = pack(row + x, kPerByte);
    if (x < w) *out++ = pack(row + x, w - x);
  }
  return out;
}

// Codes one tile of packed pixels into out (room for vncEncodeZRLE::kMaxCodedTile bytes);
// returns the end of what it wrote. data has room for one pixel after the tile.
template <typename Pixel, std::size_t Size, std::size_t Offset>
std::uint8_t* EncodeZrleTile(Pixel* data, int w, int h, std::uint8_t* out, TileScratch& t) {
  const std::size_t n = std::size_t(w) * std::size_t(h);
  // The sentinel ends the last run without a bounds check in the walk.
  data[n] = Pixel(~data[n - 1]);

  // One walk: each run (a single pixel is a run of 1) and its colour's palette index.
  t.Reset();
  std::size_t runs = 0, singles = 0, count = 0;
  for (std::size_t i = 0; i < n;) {
    const Pixel pix = data[i];
    t.starts[count] = std::uint16_t(i);
    if (data[i + 1] != pix) {
      ++singles;
      ++i;
    } else {
      ++runs;
      i = RunEnd(data, i + 2, n, pix);
    }
    t.indexes[count++] = t.Insert(pix);
  }
  t.starts[count] = std::uint16_t(n);  // n is at most 4096

  if (t.Size() == 1) {
    *out++ = 1;
    return PutCompact<Pixel, Size, Offset>(out, data[0]);
  }

  const std::size_t raw = n * Size;
  const std::size_t plainRle = (Size + 1) * (runs + singles);
  bool useRle = plainRle < raw;
  bool usePalette = false;
  std::size_t best = useRle ? plainRle : raw;
  const std::size_t colours = std::size_t(t.Size());
  int bits = 0;
  if (colours <= std::size_t(kMaxPaletteColours)) {
    const std::size_t paletteRle = Size * colours + 2 * runs + singles;
    if (paletteRle < best) {
      useRle = true;
      usePalette = true;
      best = paletteRle;
    }
    if (colours <= 16) {
      bits = colours <= 2 ? 1 : colours <= 4 ? 2 : 4;
      const std::size_t packed = Size * colours + n * std::size_t(bits) / 8;
      if (packed < best) {
        useRle = false;
        usePalette = true;
      }
    }
  }

  const int paletteSize = usePalette ? int(colours) : 0;
  *out++ = std::uint8_t((useRle ? 128 : 0) + paletteSize);
  for (int i = 0; i < paletteSize; ++i) out = PutCompact<Pixel, Size, Offset>(out, Pixel(t.Colour(i)));

  if (useRle && usePalette) {
    for (std::size_t r = 0; r < count; ++r) {
      const std::size_t length = std::size_t(t.starts[r + 1] - t.starts[r]);
      const std::uint8_t index = t.indexes[r];
      if (length <= 2) {
        *out++ = index;
        if (length == 2) *out++ = index;
        continue;
      }
      *out++ = std::uint8_t(128 + index);
      out = PutRunLength(out, length);
    }
  } else if (useRle) {
    for (std::size_t r = 0; r < count; ++r) {
      out = PutCompact<Pixel, Size, Offset>(out, data[t.starts[r]]);
      out = PutRunLength(out, std::size_t(t.starts[r + 1] - t.starts[r]));
    }
  } else if (usePalette) {
    out = bits == 1   ? PackIndices<1>(t, count, w, h, out)
          : bits == 2 ? PackIndices<2>(t, count, w, h, out)
                      : PackIndices<4>(t, count, w, h, out);
  } else if constexpr (Size == sizeof(Pixel)) {
    std::memcpy(out, data, raw);
    out += raw;
  } else {
    // Four bytes stored for each three kept: the spare byte is overwritten by the next pixel or
    // lies in the room after the coded tile; the last read may reach into the sentinel.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data) + Offset;
    for (std::size_t i = 0; i < n; ++i, out += Size) std::memcpy(out, bytes + i * sizeof(Pixel), sizeof(Pixel));
  }
  return out;
}

using TileCoder = std::uint8_t* (*)(std::uint8_t* tile, int w, int h, std::uint8_t* out, TileScratch& scratch);

template <typename Pixel, std::size_t Size, std::size_t Offset>
std::uint8_t* CodeTile(std::uint8_t* tile, int w, int h, std::uint8_t* out, TileScratch& scratch) {
  // The tile buffer is aligned for any pixel size (it comes from new[]).
  return EncodeZrleTile<Pixel, Size, Offset>(reinterpret_cast<Pixel*>(tile), w, h, out, scratch);
}

// The coder for the pixel size and compact pixel (size, first byte in the pixel), chosen once per
// rectangle.
TileCoder ChooseTileCoder(int bytesPerPixel, std::size_t compactSize, std::size_t compactOffset) {
  switch (bytesPerPixel) {
    case 1: return CodeTile<std::uint8_t, 1, 0>;
    case 2: return CodeTile<std::uint16_t, 2, 0>;
    default:
      if (compactSize == 4) return CodeTile<std::uint32_t, 4, 0>;
      return compactOffset == 0 ? CodeTile<std::uint32_t, 3, 0> : CodeTile<std::uint32_t, 3, 1>;
  }
}

bool FitsLow3Bytes(const rfb::PixelFormat& pf) {
  const auto fits = [](unsigned max, unsigned shift) { return shift < 32 && (std::uint64_t(max) << shift) < (1u << 24); };
  return fits(pf.redMax, pf.redShift) && fits(pf.greenMax, pf.greenShift) && fits(pf.blueMax, pf.blueShift);
}

bool FitsHigh3Bytes(const rfb::PixelFormat& pf) {
  return pf.redShift > 7 && pf.greenShift > 7 && pf.blueShift > 7;
}

}  // namespace

vncEncodeZRLE::vncEncodeZRLE()
    : tile_(std::make_unique<std::uint8_t[]>(kTileBufferSize)),
      plain_(std::make_unique_for_overwrite<std::uint8_t[]>(kPlainBufferSize)),
      scratch_(std::make_unique<TileScratch>()) {}

vncEncodeZRLE::~vncEncodeZRLE() = default;

std::size_t vncEncodeZRLE::BufferSizeFor(int width, int height) {
  const std::uint64_t w = width > 0 ? std::uint64_t(width) : 0, h = height > 0 ? std::uint64_t(height) : 0;
  return std::size_t(w * RemoteBytesPerPixel() * h * 3 / 2 + 28);
}

std::size_t vncEncodeZRLE::CompactPixelSize(const rfb::PixelFormat& pf) {
  switch (pf.bitsPerPixel) {
    case 8: return 1;
    case 16: return 2;
    case 32: return pf.trueColour && pf.depth <= 24 && (FitsLow3Bytes(pf) || FitsHigh3Bytes(pf)) ? 3 : 4;
    default: return 0;
  }
}

bool vncEncodeZRLE::CompactPixelFirstBytes(const rfb::PixelFormat& pf) {
  return FitsLow3Bytes(pf) ? pf.bigEndian == 0 : pf.bigEndian != 0;
}

std::size_t vncEncodeZRLE::Deflate(std::size_t n, std::span<std::uint8_t> dest, std::size_t at, int flush) {
  if (!stream_.Started()) {
    const DeflateStream::Result r = stream_.Start(Z_DEFAULT_COMPRESSION, 8);
    if (r.outcome != DeflateStream::Outcome::kDone) {
      vnclog.Print(LL_ERROR, VNCLOG("ZRLE: deflateInit2 returned error:%d:%s"), r.code, r.message);
      throw rdr::Exception("ZRLE: the zlib stream cannot be started");
    }
  }
  if (at >= dest.size()) throw rdr::Exception("ZRLE: output larger than the client buffer");
  const DeflateStream::Result r = stream_.Compress({plain_.get(), n}, dest.subspan(at), {}, flush);
  if (r.outcome != DeflateStream::Outcome::kDone) {
    // Short room or a failure leave the stream ahead of the viewer's: the session must end.
    vnclog.Print(LL_ERROR, VNCLOG("ZRLE: deflate returned error:%d:%s"), r.code, r.message);
    throw rdr::Exception("ZRLE: output larger than the client buffer or deflate failed");
  }
  return r.produced;
}

std::size_t vncEncodeZRLE::EncodeRect(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest,
                                      const rfb::UpdateRect& rect) {
  const rfb::PixelFormat& pf = TranslatedFormat();
  const int bpp = pf.bitsPerPixel / 8;
  const std::size_t compactSize = CompactPixelSize(pf);
  if (compactSize == 0) throw rdr::Exception("ZRLE: pixel format without a compact pixel");
  const std::size_t compactOffset = compactSize == 3 && !CompactPixelFirstBytes(pf) ? 1 : 0;
  const TileCoder code = ChooseTileCoder(bpp, compactSize, compactOffset);
  constexpr std::size_t kData = rfb::sz_RectHeader + 4;
  if (dest.size() < kData || !WriteRectHeader(dest, rect, rfb::ZRLEEncoding))
    throw rdr::Exception("ZRLE: output larger than the client buffer");

  // Coded tiles gather in plain_ and go to deflate a buffer at a time, straight into dest.
  std::size_t length = 0, plain = 0;
  for (int ty = rect.y1; ty < rect.y2; ty += kTileSize) {
    const int th = std::min(kTileSize, rect.y2 - ty);
    for (int tx = rect.x1; tx < rect.x2; tx += kTileSize) {
      const int tw = std::min(kTileSize, rect.x2 - tx);
      if (!TranslatePixels(source, {tile_.get(), kTileBufferSize}, {tx, ty, tx + tw, ty + th})) {
        vnclog.Print(LL_ERROR, VNCLOG("ZRLE rectangle %d,%d-%d,%d cannot be encoded"), rect.x1, rect.y1, rect.x2,
                     rect.y2);
        throw rdr::Exception("ZRLE: rectangle outside the framebuffer");
      }
      if (kPlainBufferSize - plain < kMaxCodedTile) {
        length += Deflate(plain, dest, kData + length, Z_NO_FLUSH);
        plain = 0;
      }
      plain = std::size_t(code(tile_.get(), tw, th, plain_.get() + plain, *scratch_) - plain_.get());
    }
  }
  if (plain > 0) length += Deflate(plain, dest, kData + length, Z_SYNC_FLUSH);

  const std::size_t total = kData + length;
  if (length > 0xFFFFFFFFu) throw rdr::Exception("ZRLE: output larger than the client buffer");
  std::uint8_t* p = dest.data() + rfb::sz_RectHeader;
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(length >> (24 - 8 * i));

  dataSize_ += std::uint32_t(rect.Area() * std::uint64_t(bpp));
  rectangleOverhead_ += std::uint32_t(rfb::sz_RectHeader + 4);
  encodedSize_ += std::uint32_t(length);
  transmittedSize_ += std::uint32_t(total);
  return total;
}
