// ZRLE: per tile, the cheapest of raw, solid, packed palette, plain and palette run-length coding,
// chosen from estimates made in one walk over the tile's runs (their ends found 16 pixels at a
// time first); one coder per pixel size and compact pixel, writing into a plain buffer that
// deflate takes in large pieces.
#include "morvex/encoders/vncEncodeZRLE.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "morvex/encoders/ZrleRuns.h"
#include "morvex/vncLog.h"
#include "rdr/Exception.h"
#include "rfb/encodingConstants.h"
#include "rfb/messageConstants.h"

namespace {

constexpr int kMaxPaletteColours = 127;
constexpr unsigned kHashBits = 10;  // 1024 slots for at most 127 colours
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

}  // namespace

// One tile's runs and palette, kept by the encoder so that nothing is cleared per tile: a hash
// slot belongs to the current tile only when its stamp is the tile's.
class vncEncodeZRLE::TileScratch {
 public:
  void Reset() {
    size_ = 0;
    if (++stamp_ == 1u << 24) {  // the stamp takes a slot's top 24 bits
      slots_.fill({});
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
    // At most 127 colours are stored, so probing from any of the slots stays in the table.
    for (std::size_t slot = (pixel * 0x9E3779B1u) >> (32 - kHashBits);; ++slot) {
      Slot& s = slots_[slot];
      if (s.tag >> 8 != stamp_) {
        s.tag = stamp_ << 8 | std::uint32_t(size_);
        s.key = pixel;
        colours_[std::size_t(size_)] = pixel;
        return std::uint8_t(size_++);
      }
      if (s.key == pixel) return std::uint8_t(s.tag);
    }
  }
  int Size() const { return size_; }
  std::uint32_t Colour(int i) const { return colours_[std::size_t(i)]; }

  // Run r covers the pixels [starts[r], starts[r + 1]); its colour has palette index indexes[r].
  std::array<std::uint16_t, kTilePixels + 1> starts;
  std::array<std::uint8_t, kTilePixels> indexes;
  std::array<std::uint8_t, kTilePixels + 8> pixelIndexes;  // one per pixel, for packing
  std::array<std::uint64_t, zrle::kEndWords> ends;         // where runs end, a bit per pixel

 private:
  struct Slot {
    std::uint32_t key = 0;
    std::uint32_t tag = 0;  // the tile's stamp above the colour's index
  };
  std::array<Slot, (1u << kHashBits) + kMaxPaletteColours> slots_{};
  std::array<std::uint32_t, kMaxPaletteColours> colours_{};
  std::uint32_t stamp_ = 0;
  int size_ = 0;
};

namespace {

using TileScratch = vncEncodeZRLE::TileScratch;

// The rows of palette indices of the tile's runs packed from the most significant bit, Bits per
// pixel, each row starting a new byte. The runs are spread into one index byte per pixel first,
// a word at a time (a run's word may run over into the next run's pixels, which that run
// writes again), then each row is packed 8 pixels at a time.
template <int Bits>
std::uint8_t* PackIndices(TileScratch& t, std::size_t count, int w, int h, std::uint8_t* out) {
  std::uint8_t* const pixels = t.pixelIndexes.data();
  for (std::size_t r = 0; r < count; ++r) {
    const std::uint64_t spread = t.indexes[r] * 0x0101010101010101u;
    for (std::size_t k = t.starts[r], end = t.starts[r + 1]; k < end; k += 8) std::memcpy(pixels + k, &spread, 8);
  }
  for (int y = 0; y < h; ++y) out = zrle::PackRow<Bits>(pixels + std::size_t(y) * std::size_t(w), w, out);
  return out;
}

// Codes one tile of packed pixels into out (room for vncEncodeZRLE::kMaxCodedTile bytes);
// returns the end of what it wrote. data has room for zrle::kRunEndsSlack pixels after the tile.
template <typename Pixel, std::size_t Size, std::size_t Offset>
std::uint8_t* EncodeZrleTile(const Pixel* data, int w, int h, std::uint8_t* out, TileScratch& t) {
  const std::size_t n = std::size_t(w) * std::size_t(h);
  const std::size_t words = zrle::RunEnds(data, n, t.ends.data());

  // Runs of one pixel: ends whose pixel before is an end too (or the tile's first pixel).
  std::size_t count = 0, singles = 0;
  std::uint64_t carry = 1;
  for (std::size_t k = 0; k < words; ++k) {
    const std::uint64_t e = t.ends[k];
    count += std::size_t(__builtin_popcountll(e));
    singles += std::size_t(__builtin_popcountll(e & (e << 1 | carry)));
    carry = e >> 63;
  }
  const std::size_t runs = count - singles;
  const std::size_t raw = n * Size;
  const std::size_t plainRle = (Size + 1) * (runs + singles);

  // Each run's start and its colour's palette index. Neighbouring runs differ in colour, so the
  // colour of the run before the last is the one to check before the hash. When plain RLE does
  // not beat raw, a tile with too many colours for a palette is raw: the walk ends there.
  t.Reset();
  if (count > 1) {
    std::size_t r = 0, start = 0;
    Pixel before = data[0], last = data[0];
    std::uint8_t beforeIndex = t.Insert(data[0]), lastIndex = beforeIndex;
    for (std::size_t k = 0; k < words; ++k) {
      if (t.Size() > kMaxPaletteColours && plainRle >= raw) break;
      for (std::uint64_t bits = t.ends[k]; bits != 0; bits &= bits - 1) {
        const Pixel pix = data[start];
        const std::uint8_t index =
            r == 0 ? lastIndex : pix == before && t.Size() < kMaxPaletteColours ? beforeIndex : t.Insert(pix);
        before = last;
        beforeIndex = lastIndex;
        last = pix;
        lastIndex = index;
        t.starts[r] = std::uint16_t(start);
        t.indexes[r++] = index;
        start = k * 64 + std::size_t(__builtin_ctzll(bits)) + 1;
      }
    }
    t.starts[count] = std::uint16_t(n);  // n is at most 4096
  }

  if (count == 1) {
    *out++ = 1;
    return PutCompact<Pixel, Size, Offset>(out, data[0]);
  }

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
    // lies in the room after the coded tile; the last read may reach past the tile's pixels.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data) + Offset;
    for (std::size_t i = 0; i < n; ++i, out += Size) std::memcpy(out, bytes + i * sizeof(Pixel), sizeof(Pixel));
  }
  return out;
}

using TileCoder = std::uint8_t* (*)(std::uint8_t* tile, int w, int h, std::uint8_t* out, TileScratch& scratch);

template <typename Pixel, std::size_t Size, std::size_t Offset>
std::uint8_t* CodeTile(std::uint8_t* tile, int w, int h, std::uint8_t* out, TileScratch& scratch) {
  // The tile buffer is aligned for any pixel size (it comes from new[]).
  return EncodeZrleTile<Pixel, Size, Offset>(reinterpret_cast<const Pixel*>(tile), w, h, out, scratch);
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

static_assert(vncEncodeZRLE::kTileBufferSize >= kTilePixels * 4 + zrle::kRunEndsSlack * 4);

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

  const auto outside = [&rect] {
    vnclog.Print(LL_ERROR, VNCLOG("ZRLE rectangle %d,%d-%d,%d cannot be encoded"), rect.x1, rect.y1, rect.x2,
                 rect.y2);
    return rdr::Exception("ZRLE: rectangle outside the framebuffer");
  };
  const bool empty = rect.x2 <= rect.x1 || rect.y2 <= rect.y1;
  // The far corner lies in the framebuffer, so the band below is no wider than the framebuffer.
  if (!empty && !TranslatePixels(source, {tile_.get(), kTileBufferSize}, {rect.x2 - 1, rect.y2 - 1, rect.x2, rect.y2}))
    throw outside();

  // A band of tile rows is translated at once, row after row of the source (which the memory
  // reads ahead, where a tile's short rows each start a new page); each tile is copied out of it.
  const std::size_t tileBpp = std::size_t(bpp);
  const std::size_t bandRow = empty ? 0 : std::size_t(rect.x2 - rect.x1) * tileBpp;
  const std::size_t bandBytes = bandRow * kTileSize;
  if (bandBytes > bandSize_) {
    band_ = std::make_unique_for_overwrite<std::uint8_t[]>(bandBytes);
    bandSize_ = bandBytes;
  }

  // Coded tiles gather in plain_ and go to deflate a buffer at a time, straight into dest.
  std::size_t length = 0, plain = 0;
  for (int ty = rect.y1; !empty && ty < rect.y2; ty += kTileSize) {
    const int th = std::min(kTileSize, rect.y2 - ty);
    if (!TranslatePixels(source, {band_.get(), bandSize_}, {rect.x1, ty, rect.x2, ty + th})) throw outside();
    for (int tx = rect.x1; tx < rect.x2; tx += kTileSize) {
      const int tw = std::min(kTileSize, rect.x2 - tx);
      const std::size_t tileRow = std::size_t(tw) * tileBpp;
      const std::uint8_t* from = band_.get() + std::size_t(tx - rect.x1) * tileBpp;
      for (int y = 0; y < th; ++y)
        std::memcpy(tile_.get() + std::size_t(y) * tileRow, from + std::size_t(y) * bandRow, tileRow);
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
