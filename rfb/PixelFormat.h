// The 16-byte RFB pixel format record (ServerInit and SetPixelFormat): wire layout and a value
// type held in host order, read and written field by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace rfb {

constexpr std::size_t sz_PixelFormat = 16;
namespace PixelFormatLayout {
constexpr std::size_t bitsPerPixel = 0;
constexpr std::size_t depth = 1;
constexpr std::size_t bigEndian = 2;   // non-zero: most significant byte first
constexpr std::size_t trueColour = 3;
constexpr std::size_t redMax = 4;      // u16
constexpr std::size_t greenMax = 6;    // u16
constexpr std::size_t blueMax = 8;     // u16
constexpr std::size_t redShift = 10;
constexpr std::size_t greenShift = 11;
constexpr std::size_t blueShift = 12;
constexpr std::size_t greyLevels = 13;  // first padding byte; meaningful in SetPixelFormat only
}  // namespace PixelFormatLayout

// Value of the greyLevels byte in SetPixelFormat that asks for a picture in eight grey levels.
constexpr std::uint8_t GreyLevelsRequest = 1;

struct PixelFormat {
  std::uint8_t bitsPerPixel = 0;
  std::uint8_t depth = 0;
  std::uint8_t bigEndian = 0;
  std::uint8_t trueColour = 0;
  std::uint16_t redMax = 0;
  std::uint16_t greenMax = 0;
  std::uint16_t blueMax = 0;
  std::uint8_t redShift = 0;
  std::uint8_t greenShift = 0;
  std::uint8_t blueShift = 0;

  // The padding bytes are ignored on reading and written as zero.
  static constexpr PixelFormat ReadFrom(std::span<const std::uint8_t, sz_PixelFormat> b) {
    namespace L = PixelFormatLayout;
    PixelFormat pf;
    pf.bitsPerPixel = b[L::bitsPerPixel];
    pf.depth = b[L::depth];
    pf.bigEndian = b[L::bigEndian];
    pf.trueColour = b[L::trueColour];
    pf.redMax = std::uint16_t(b[L::redMax] << 8 | b[L::redMax + 1]);
    pf.greenMax = std::uint16_t(b[L::greenMax] << 8 | b[L::greenMax + 1]);
    pf.blueMax = std::uint16_t(b[L::blueMax] << 8 | b[L::blueMax + 1]);
    pf.redShift = b[L::redShift];
    pf.greenShift = b[L::greenShift];
    pf.blueShift = b[L::blueShift];
    return pf;
  }

  constexpr void WriteTo(std::span<std::uint8_t, sz_PixelFormat> b) const {
    namespace L = PixelFormatLayout;
    for (auto& byte : b) byte = 0;
    b[L::bitsPerPixel] = bitsPerPixel;
    b[L::depth] = depth;
    b[L::bigEndian] = bigEndian;
    b[L::trueColour] = trueColour;
    b[L::redMax] = std::uint8_t(redMax >> 8);
    b[L::redMax + 1] = std::uint8_t(redMax);
    b[L::greenMax] = std::uint8_t(greenMax >> 8);
    b[L::greenMax + 1] = std::uint8_t(greenMax);
    b[L::blueMax] = std::uint8_t(blueMax >> 8);
    b[L::blueMax + 1] = std::uint8_t(blueMax);
    b[L::redShift] = redShift;
    b[L::greenShift] = greenShift;
    b[L::blueShift] = blueShift;
  }

  friend constexpr bool operator==(const PixelFormat&, const PixelFormat&) = default;
};

}  // namespace rfb
