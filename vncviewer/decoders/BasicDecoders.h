// The pixel-to-colour rule every drawing decoder shares, and the bounds of the uncompressed
// decoders (Raw, CopyRect, RRE, CoRRE, Hextile), whose bodies are ClientConnection members.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rfb/PixelFormat.h"
#include "win/gdi/GdiTypes.h"

class ClientConnection;

namespace decoders {

// Rectangle data read through the network buffer in pieces of at most this many bytes.
constexpr std::size_t kMaxReadChunk = 256 * 1024;
constexpr int kHextileTile = 16;
constexpr win::COLORREF kPaletteRelative = 0x02000000;

// Reads n bytes of a rectangle: below the input stream's buffer size in pieces taken from its
// buffer (one receive for several small reads), else straight into out.
void ReadBuffered(ClientConnection& conn, std::uint8_t* out, std::size_t n);

// 1 byte, or a little-endian 16- or 32-bit value (24 bits per pixel count as 32).
inline std::uint32_t ReadPixel(const std::uint8_t* p, int bytesPerPixel) {
  if (bytesPerPixel == 1) return p[0];
  if (bytesPerPixel == 2) return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8;
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// A channel of maximum 0 contributes 0 rather than dividing by zero.
inline std::uint32_t Channel(std::uint32_t pixel, int shift, std::uint32_t max) {
  if (max == 0 || shift > 31) return 0;
  return ((pixel >> shift) & max) * 255 / max & 0xFF;
}

inline win::COLORREF PixelToColour(const rfb::PixelFormat& pf, std::uint32_t pixel) {
  const std::uint32_t r = Channel(pixel, pf.redShift, pf.redMax);
  const std::uint32_t g = Channel(pixel, pf.greenShift, pf.greenMax);
  const std::uint32_t b = Channel(pixel, pf.blueShift, pf.blueMax);
  return kPaletteRelative | b << 16 | g << 8 | r;
}

// Bytes a pixel takes on the wire: 1, 2 or 4; 0 for a size the decoders do not handle.
inline int WireBytesPerPixel(int bitsPerPixel) {
  switch (bitsPerPixel) {
    case 8: return 1;
    case 16: return 2;
    case 24:
    case 32: return 4;
    default: return 0;
  }
}

}  // namespace decoders
