// Wire values of the Tight encoding, shared by encoder and decoder: the control byte of a piece,
// its filters and its limits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rfb {

// Control byte: high nibble the form; for the zlib forms bits 4-5 the stream, bit 6 an explicit
// filter byte following; the low nibble asks the viewer to reset streams (never set here).
constexpr std::uint8_t TightFill = 0x80;
constexpr std::uint8_t TightJpeg = 0x90;
constexpr std::uint8_t TightExplicitFilter = 0x40;
constexpr int TightStreamShift = 4;

constexpr std::uint8_t TightFilterCopy = 0;
constexpr std::uint8_t TightFilterPalette = 1;
constexpr std::uint8_t TightFilterGradient = 2;

// Data shorter than this goes uncompressed and without a length.
constexpr std::size_t TightMinToCompress = 12;
// A compact length takes at most three bytes: 7, 7 and 8 bits.
constexpr std::size_t TightMaxCompactLength = (std::size_t(1) << 22) - 1;

}  // namespace rfb
