// Count, background and records of the RRE and CoRRE forms, one search per pixel size.
#include "morvex/encoders/SubrectEncoding.h"

#include "morvex/encoders/Subrects.h"
#include "rfb/ByteOrder.h"

namespace subrects {
namespace {

using rfb::PutU16;

template <typename Pixel>
std::size_t Write(std::span<std::uint8_t> block, int width, int height, std::size_t recordBytes,
                  std::span<std::uint8_t> out) {
  constexpr std::size_t bpp = sizeof(Pixel);
  const std::uint64_t rawBytes = std::uint64_t(width) * std::uint64_t(height) * bpp;
  // The search gives up once the data would pass the raw size less 4 bytes; a rectangle too small
  // for even the background alone goes raw as well.
  if (4 + bpp > rawBytes || out.size() < 4 + bpp) return 0;
  const std::uint64_t limit = rawBytes - 4;
  const Pixel bg = BackgroundColour<Pixel>(block, std::size_t(width) * std::size_t(height));
  Store<Pixel>(out.data() + 4, bg);
  std::uint64_t length = bpp;  // of the data from the background on
  std::uint32_t count = 0;
  const bool ok = Search<Pixel>(block, width, height, bg, [&](Pixel c, int x, int y, int w, int h) {
    const std::uint64_t next = length + bpp + recordBytes;
    if (next > limit || 4 + next > out.size()) return false;
    std::uint8_t* p = out.data() + 4 + length;
    Store<Pixel>(p, c);
    p += bpp;
    if (recordBytes == 8) {
      PutU16(p, unsigned(x));
      PutU16(p + 2, unsigned(y));
      PutU16(p + 4, unsigned(w));
      PutU16(p + 6, unsigned(h));
    } else {
      p[0] = std::uint8_t(x);
      p[1] = std::uint8_t(y);
      p[2] = std::uint8_t(w);
      p[3] = std::uint8_t(h);
    }
    length = next;
    ++count;
    return true;
  });
  if (!ok) return 0;
  PutU16(out.data(), count >> 16);
  PutU16(out.data() + 2, count & 0xFFFF);
  return std::size_t(4 + length);
}

}  // namespace

std::size_t WriteSubrectForm(std::span<std::uint8_t> block, int width, int height, std::size_t bytesPerPixel,
                             std::size_t recordBytes, std::span<std::uint8_t> dest) {
  if (width <= 0 || height <= 0 || dest.size() < 12) return 0;
  const std::span<std::uint8_t> out = dest.subspan(12);
  switch (bytesPerPixel) {
    case 1: return Write<std::uint8_t>(block, width, height, recordBytes, out);
    case 2: return Write<std::uint16_t>(block, width, height, recordBytes, out);
    case 4: return Write<std::uint32_t>(block, width, height, recordBytes, out);
    default: return 0;
  }
}

}  // namespace subrects
