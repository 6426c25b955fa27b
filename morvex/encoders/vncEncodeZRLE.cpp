// ZRLE: per tile, the cheapest of raw, solid, packed palette, plain and palette run-length coding,
// chosen from estimates made in one walk over the tile's runs.
#include "morvex/encoders/vncEncodeZRLE.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "morvex/vncLog.h"
#include "rdr/Exception.h"
#include "rfb/encodingConstants.h"
#include "rfb/messageConstants.h"

namespace {

constexpr int kMaxPaletteColours = 127;
constexpr int kHashSlots = 4096;

// Colours of one tile in the order first seen; Size() above 127 means too many for a palette.
class ZrleTilePalette {
 public:
  ZrleTilePalette() { index_.fill(-1); }

  void Insert(std::uint32_t pixel) {
    if (size_ >= kMaxPaletteColours) {
      ++size_;
      return;
    }
    // At most 127 colours are stored, so probing from any of the 4096 slots stays in the table.
    for (std::size_t slot = (pixel ^ (pixel >> 17)) & (kHashSlots - 1);; ++slot) {
      if (index_[slot] < 0) {
        index_[slot] = std::int16_t(size_);
        key_[slot] = pixel;
        colour_[std::size_t(size_++)] = pixel;
        return;
      }
      if (key_[slot] == pixel) return;
    }
  }
  int Lookup(std::uint32_t pixel) const {
    for (std::size_t slot = (pixel ^ (pixel >> 17)) & (kHashSlots - 1);; ++slot) {
      if (index_[slot] < 0) return 0;  // not reached for a colour inserted before
      if (key_[slot] == pixel) return index_[slot];
    }
  }
  int Size() const { return size_; }
  std::uint32_t Colour(int i) const { return colour_[std::size_t(i)]; }

 private:
  std::array<std::int16_t, kHashSlots + kMaxPaletteColours> index_;
  std::array<std::uint32_t, kHashSlots + kMaxPaletteColours> key_{};
  std::array<std::uint32_t, kMaxPaletteColours> colour_{};
  int size_ = 0;
};

// How a pixel of the tile buffer becomes a compact pixel: its bytes from offset, count of them.
struct CompactPixel {
  std::size_t offset = 0;
  std::size_t size = 0;
};

void WriteRunLength(rdr::OutStream& os, int length) {
  int rest = length - 1;
  for (; rest >= 255; rest -= 255) os.WriteU8(255);
  os.WriteU8(std::uint8_t(rest));
}

template <typename Pixel>
void WriteCompact(rdr::OutStream& os, Pixel pixel, const CompactPixel& cp) {
  std::uint8_t bytes[sizeof(Pixel)];
  std::memcpy(bytes, &pixel, sizeof(Pixel));
  os.WriteBytes(bytes + cp.offset, cp.size);
}

template <typename Pixel>
void EncodeZrleTile(Pixel* data, int w, int h, const CompactPixel& cp, rdr::OutStream& os) {
  const std::size_t n = std::size_t(w) * std::size_t(h);
  // The sentinel ends the last run without a bounds check in the walk.
  data[n] = Pixel(~data[n - 1]);

  ZrleTilePalette palette;
  std::size_t runs = 0, singles = 0;
  for (std::size_t i = 0; i < n;) {
    const Pixel pix = data[i];
    if (data[i + 1] != pix) {
      ++singles;
      ++i;
    } else {
      ++runs;
      while (data[i] == pix) ++i;
    }
    palette.Insert(pix);
  }

  if (palette.Size() == 1) {
    os.WriteU8(1);
    WriteCompact(os, data[0], cp);
    return;
  }

  const std::size_t raw = n * cp.size;
  const std::size_t plainRle = (cp.size + 1) * (runs + singles);
  bool useRle = plainRle < raw;
  bool usePalette = false;
  std::size_t best = useRle ? plainRle : raw;
  const std::size_t colours = std::size_t(palette.Size());
  int bits = 0;
  if (colours <= std::size_t(kMaxPaletteColours)) {
    const std::size_t paletteRle = cp.size * colours + 2 * runs + singles;
    if (paletteRle < best) {
      useRle = true;
      usePalette = true;
      best = paletteRle;
    }
    if (colours <= 16) {
      bits = colours <= 2 ? 1 : colours <= 4 ? 2 : 4;
      const std::size_t packed = cp.size * colours + n * std::size_t(bits) / 8;
      if (packed < best) {
        useRle = false;
        usePalette = true;
      }
    }
  }

  const int paletteSize = usePalette ? int(colours) : 0;
  os.WriteU8(std::uint8_t((useRle ? 128 : 0) + paletteSize));
  for (int i = 0; i < paletteSize; ++i) WriteCompact(os, Pixel(palette.Colour(i)), cp);

  if (useRle) {
    for (std::size_t i = 0; i < n;) {
      const Pixel pix = data[i];
      const std::size_t start = i;
      while (i < n && data[i] == pix) ++i;
      const int length = int(i - start);
      if (usePalette) {
        const auto index = std::uint8_t(palette.Lookup(pix));
        if (length <= 2) {
          os.WriteU8(index);
          if (length == 2) os.WriteU8(index);
          continue;
        }
        os.WriteU8(std::uint8_t(128 + index));
      } else {
        WriteCompact(os, pix, cp);
      }
      WriteRunLength(os, length);
    }
  } else if (usePalette) {
    for (int y = 0; y < h; ++y) {
      const Pixel* row = data + std::size_t(y) * std::size_t(w);
      unsigned byte = 0;
      int filled = 0;
      for (int x = 0; x < w; ++x) {
        byte = (byte << bits) | unsigned(palette.Lookup(row[x]));
        filled += bits;
        if (filled == 8) {
          os.WriteU8(std::uint8_t(byte));
          byte = 0;
          filled = 0;
        }
      }
      if (filled > 0) os.WriteU8(std::uint8_t(byte << (8 - filled)));
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) WriteCompact(os, data[i], cp);
  }
}

void EncodeTile(std::uint8_t* tile, int bytesPerPixel, int w, int h, const CompactPixel& cp, rdr::OutStream& os) {
  // The tile buffer is aligned for any pixel size (it comes from new[]).
  switch (bytesPerPixel) {
    case 1: EncodeZrleTile(tile, w, h, cp, os); break;
    case 2: EncodeZrleTile(reinterpret_cast<std::uint16_t*>(tile), w, h, cp, os); break;
    default: EncodeZrleTile(reinterpret_cast<std::uint32_t*>(tile), w, h, cp, os); break;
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
    : mos_(std::make_unique<rdr::MemOutStream>()),
      zos_(std::make_unique<rdr::ZlibOutStream>()),
      tile_(std::make_unique<std::uint8_t[]>(kTileBufferSize)) {}

vncEncodeZRLE::~vncEncodeZRLE() {
  // Nothing is left to send: every rectangle ended with a flush.
  zos_->SetUnderlying(nullptr);
}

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

std::size_t vncEncodeZRLE::EncodeRect(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest,
                                      const rfb::UpdateRect& rect) {
  const rfb::PixelFormat& pf = TranslatedFormat();
  const int bpp = pf.bitsPerPixel / 8;
  CompactPixel cp{0, CompactPixelSize(pf)};
  if (cp.size == 0) throw rdr::Exception("ZRLE: pixel format without a compact pixel");
  if (cp.size == 3 && !CompactPixelFirstBytes(pf)) cp.offset = 1;

  mos_->Clear();
  zos_->SetUnderlying(mos_.get());
  for (int ty = rect.y1; ty < rect.y2; ty += kTileSize) {
    const int th = std::min(kTileSize, rect.y2 - ty);
    for (int tx = rect.x1; tx < rect.x2; tx += kTileSize) {
      const int tw = std::min(kTileSize, rect.x2 - tx);
      if (!TranslatePixels(source, {tile_.get(), kTileBufferSize}, {tx, ty, tx + tw, ty + th})) {
        vnclog.Print(LL_ERROR, VNCLOG("ZRLE rectangle %d,%d-%d,%d cannot be encoded"), rect.x1, rect.y1, rect.x2,
                     rect.y2);
        throw rdr::Exception("ZRLE: rectangle outside the framebuffer");
      }
      EncodeTile(tile_.get(), bpp, tw, th, cp, *zos_);
    }
  }
  zos_->Flush();

  const std::size_t length = mos_->Length();
  const std::size_t total = rfb::sz_RectHeader + 4 + length;
  if (length > 0xFFFFFFFFu || dest.size() < total || !WriteRectHeader(dest, rect, rfb::ZRLEEncoding))
    throw rdr::Exception("ZRLE: output larger than the client buffer");
  std::uint8_t* p = dest.data() + rfb::sz_RectHeader;
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(length >> (24 - 8 * i));
  if (length > 0) std::memcpy(p + 4, mos_->Data(), length);

  dataSize_ += std::uint32_t(rect.Area() * std::uint64_t(bpp));
  rectangleOverhead_ += std::uint32_t(rfb::sz_RectHeader + 4);
  encodedSize_ += std::uint32_t(length);
  transmittedSize_ += std::uint32_t(total);
  return total;
}
