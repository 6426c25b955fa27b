// Hextile rectangles: each row of tiles translated at once, each tile copied into the output,
// classified, and written solid, with subrectangles, or raw when those would not be shorter.
#include "morvex/encoders/vncEncodeHexT.h"

#include <algorithm>
#include <cstring>

#include "morvex/encoders/HextileTile.h"
#include "rdr/Exception.h"
#include "rfb/encodingConstants.h"
#include "rfb/messageConstants.h"

// Turns one framebuffer rectangle into a rectangle header followed by tiles in the viewer's pixel
// format. EncodeRect writes the header and picks the pixel width; the three sized methods only
// instantiate the shared template, which does the work. That template translates a band of pixels,
// lays each tile in the output where raw pixels would go, classifies it there, then either leaves
// it or overwrites it with a shorter form. Colours carry over from tile to tile within one call,
// so the tiles must be written in order. band_ is scratch space kept between calls to save
// allocation.
vncEncodeHexT::vncEncodeHexT() = default;
vncEncodeHexT::~vncEncodeHexT() = default;

void vncEncodeHexT::ResetStats() { vncEncoder::ResetStats(); }

std::size_t vncEncodeHexT::BufferSizeFor(int width, int height) {
  // Negative sizes count as zero, and 64 bits keep the products below from overflowing int.
  const std::uint64_t w = width > 0 ? std::uint64_t(width) : 0, h = height > 0 ? std::uint64_t(height) : 0;
  const std::uint64_t bpp = RemoteBytesPerPixel();
  // Raw pixels plus, for each tile, a subencoding byte and two colours, the same sum EncodeTiles
  // checks before a tile. Dividing and adding one covers partial tiles: 100 × 50 at 4 bytes gives
  // 7 × 4 tiles, so 20000 bytes of pixels, 252 of tile overhead and the header.
  return std::size_t(w * h * bpp + rfb::sz_RectHeader + (w / 16 + 1) * (h / 16 + 1) * (1 + 2 * bpp));
}

// However many tiles it holds, a rectangle goes out under one header.
int vncEncodeHexT::RectCountForByValue(rfb::UpdateRect) { return 1; }

bool vncEncodeHexT::FlushQueue(VSocket&) { return true; }

std::size_t vncEncodeHexT::EncodeRect(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest,
                                      const rfb::UpdateRect& rect) {
  if (!WriteRectHeader(dest, rect, rfb::HextileEncoding))
    throw rdr::Exception("Hextile rectangle larger than the output buffer");
  // An empty rectangle is a bare header with no tile after it.
  if (rect.IsEmpty()) return rfb::sz_RectHeader;
  const int x = rect.x1, y = rect.y1, w = rect.x2 - rect.x1, h = rect.y2 - rect.y1;
  const std::span<std::uint8_t> tiles = dest.subspan(rfb::sz_RectHeader);
  switch (RemoteFormat().bitsPerPixel) {
    case 8: return rfb::sz_RectHeader + EncodeTiles8(source, tiles, x, y, w, h);
    case 16: return rfb::sz_RectHeader + EncodeTiles16(source, tiles, x, y, w, h);
    case 32: return rfb::sz_RectHeader + EncodeTiles32(source, tiles, x, y, w, h);
    // There is no tile code for other pixel sizes. The base encoder gets the whole of dest, so it
    // starts again from the header's place.
    default: return vncEncoder::EncodeRect(source, dest, rect);
  }
}

std::size_t vncEncodeHexT::EncodeTiles8(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest, int x,
                                        int y, int w, int h) {
  return EncodeTiles<std::uint8_t>(source, dest, x, y, w, h);
}

std::size_t vncEncodeHexT::EncodeTiles16(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest, int x,
                                         int y, int w, int h) {
  return EncodeTiles<std::uint16_t>(source, dest, x, y, w, h);
}

std::size_t vncEncodeHexT::EncodeTiles32(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest, int x,
                                         int y, int w, int h) {
  return EncodeTiles<std::uint32_t>(source, dest, x, y, w, h);
}

template <typename Pixel>
std::size_t vncEncodeHexT::EncodeTiles(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest, int x,
                                       int y, int w, int h) {
  constexpr std::size_t bpp = sizeof(Pixel);
  constexpr int T = hextile::kTileSize;
  std::uint8_t tile[T * T * bpp];
  std::uint8_t records[T * T * bpp];
  std::size_t pos = 0;
  Pixel bg{}, fg{};
  // Whether the viewer still holds bg and fg from an earlier tile. Nothing carries over from the
  // previous rectangle, so the first tile that is not raw has to state its background.
  bool bgValid = false, fgValid = false;
  const std::int64_t right = std::int64_t(x) + w, bottom = std::int64_t(y) + h;
  // A row of tiles is translated at once, in long rows, then each tile taken from it.
  const std::size_t bandRow = std::size_t(w) * bpp;
  // Only grows; a narrower rectangle uses the front of it.
  if (band_.size() < bandRow * T) band_.resize(bandRow * T);
  for (std::int64_t ty = y; ty < bottom; ty += T) {
    const int th = int(std::min<std::int64_t>(T, bottom - ty));
    const rfb::UpdateRect rows{x, std::int32_t(ty), std::int32_t(right), std::int32_t(ty + th)};
    if (!TranslatePixels(source, band_, rows)) throw rdr::Exception("Hextile tile outside the framebuffer");
    for (std::int64_t tx = x; tx < right; tx += T) {
      const int tw = int(std::min<std::int64_t>(T, right - tx));
      const std::size_t raw = std::size_t(tw) * std::size_t(th) * bpp;
      // The largest tile: subencoding, two pixels and a subrectangle part no longer than raw.
      if (pos > dest.size() || dest.size() - pos < 1 + 2 * bpp + raw)
        throw rdr::Exception("Hextile tile outside the output buffer");
      // Translated where a raw tile's pixels go, so a raw tile needs no second copy.
      const std::size_t start = pos++;
      const std::span<std::uint8_t> pixels = dest.subspan(pos, raw);
      const std::uint8_t* from = band_.data() + std::size_t(tx - x) * bpp;
      if (tw == T) {
        for (int row = 0; row < th; ++row)  // a constant size: the copy is inlined
          std::memcpy(&pixels[std::size_t(row) * T * bpp], from + row * bandRow, T * bpp);
      } else {
        const std::size_t rowBytes = std::size_t(tw) * bpp;
        for (int row = 0; row < th; ++row) std::memcpy(&pixels[row * rowBytes], from + row * bandRow, rowBytes);
      }
      // The colours are held by value, as the writes below go over these same pixels.
      const hextile::TileColours<Pixel> colours = hextile::ClassifyTileColours<Pixel>(pixels, tw, th);
      std::size_t part = 0;
      if (!colours.solid) {
        std::memcpy(tile, pixels.data(), raw);  // the search paints over its block
        part = hextile::EncodeTileSubrects<Pixel>(std::span<std::uint8_t>(tile, raw), tw, th, colours.bg,
                                                  !colours.mono, std::span<std::uint8_t>(records, raw));
        // Zero means the subrectangles did not fit in the raw size. The pixels are already in
        // place, so only the flag and the position are left to set. A viewer keeps no colours
        // across a raw tile, so the next tile must state them again.
        if (part == 0) {
          dest[start] = hextile::Raw;
          pos += raw;
          bgValid = fgValid = false;
          continue;
        }
      }
      std::uint8_t flags = 0;
      // Solid tiles of one colour in a row, at 4 bytes per pixel, cost 5 bytes for the first and 1
      // for each one after it.
      if (!bgValid || colours.bg != bg) {
        flags |= hextile::BackgroundSpecified;
        subrects::Store<Pixel>(&dest[pos], colours.bg);
        pos += bpp;
        bg = colours.bg;
        bgValid = true;
      }
      if (!colours.solid) {
        flags |= hextile::AnySubrects;
        if (colours.mono) {
          if (!fgValid || colours.fg != fg) {
            flags |= hextile::ForegroundSpecified;
            subrects::Store<Pixel>(&dest[pos], colours.fg);
            pos += bpp;
            fg = colours.fg;
            fgValid = true;
          }
        } else {
          // Coloured subrectangles bring their own pixels, and the viewer's foreground does not
          // outlast such a tile.
          fgValid = false;
          flags |= hextile::SubrectsColoured;
        }
        std::memcpy(&dest[pos], records, part);
        pos += part;
      }
      // Fills the byte set aside at start, now that the flags are known.
      dest[start] = flags;
    }
  }
  return pos;
}
