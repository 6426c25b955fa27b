// ZRLE decoding's parts apart from the connection: the compact pixel's form for a pixel format
// and the bounds of a tile.
#pragma once

#include <cstdint>

#include "rfb/PixelFormat.h"

namespace decoders::zrle {

constexpr int kTileSize = 64;
constexpr int kMaxPalette = 127;

// How one CPIXEL is read: 1, 2 or 4 little-endian bytes, or 3 bytes into bits 0-23 or 8-31.
enum class CPixel { None, U8, U16, U32, Low24, High24 };

// The form for a format: a true-colour 32-bit format of depth 24 or less whose colours fit in
// three bytes sends three; the low three when they fit there (high for a big-endian format, as
// pixels are taken little-endian), else the high three. None for what ZRLE cannot carry.
CPixel CPixelFor(const rfb::PixelFormat& pf);

// Bits of a packed-palette index for a palette of p colours (2..127).
inline int PackedIndexBits(int p) { return p <= 2 ? 1 : p <= 4 ? 2 : p <= 16 ? 4 : 8; }

}  // namespace decoders::zrle
