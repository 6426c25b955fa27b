// The Tight parameter table (one row per compression or quality level) and the pixel loads that
// the Tight encoder's two source files share.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tight {

struct Params {
  int maxRectSize;       // pixels of a piece; columns 1-11 are read with the compression level
  int maxRectWidth;
  int monoMinRectSize;   // a piece this large always gets at least two colours
  int gradientMinRectSize;
  int idxZlibLevel;
  int monoZlibLevel;
  int rawZlibLevel;
  int gradientZlibLevel;
  int gradientThreshold;
  int gradientThreshold24;
  int idxMaxColorsDivisor;
  int jpegQuality;       // columns 12-14 are read with the quality level
  int jpegThreshold;
  int jpegThreshold24;
};

inline constexpr Params TightParameterTable[10] = {
    {16384, 16384, 6, 65536, 1, 1, 0, 0, 0, 0, 8, 14, 10000, 23000},
    {16384, 16384, 6, 65536, 1, 1, 1, 0, 0, 0, 8, 20, 8000, 18000},
    {16384, 16384, 8, 65536, 3, 3, 2, 0, 0, 0, 24, 25, 6500, 15000},
    {32768, 32768, 12, 65536, 5, 5, 3, 0, 0, 0, 32, 30, 5000, 12000},
    {32768, 32768, 12, 65536, 6, 6, 4, 0, 0, 0, 32, 35, 4000, 10000},
    {32768, 32768, 12, 4096, 7, 7, 5, 4, 150, 380, 32, 40, 3000, 8000},
    {65536, 65536, 16, 4096, 7, 7, 6, 4, 170, 420, 48, 50, 2000, 5000},
    {65536, 65536, 16, 4096, 8, 8, 7, 5, 180, 450, 64, 60, 1000, 2500},
    {65536, 65536, 32, 8192, 9, 9, 8, 6, 190, 475, 64, 70, 500, 1200},
    {65536, 65536, 32, 8192, 9, 9, 9, 6, 200, 500, 96, 80, 200, 500},
};

// The largest piece of any level, which the client buffer is sized for.
inline constexpr std::uint64_t kLargestPiece = 65536;

inline const Params& ParamsFor(int level) {
  return TightParameterTable[level >= 0 && level <= 9 ? level : 6];
}

// A pixel's bytes as one value, for comparing and copying (not for its channels).
inline std::uint32_t LoadRaw(const std::uint8_t* p, std::size_t bytes) {
  // Fixed-size copies for the pixel sizes, so the load is inlined rather than a call per pixel.
  if (bytes == 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  if (bytes == 1) return *p;
  if (bytes == 2 && std::endian::native == std::endian::little) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  std::uint32_t v = 0;
  std::memcpy(&v, p, bytes);
  return v;
}

// The pixel at p of N bytes as a value, in a viewer's byte order (for its channels).
template <unsigned N, bool BIG>
inline std::uint32_t ValueAt(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < N; ++i) v |= std::uint32_t(p[BIG ? N - 1 - i : i]) << (8 * i);
  return v;
}

}  // namespace tight

namespace tight {

// The compact length: 7 bits per byte with bit 7 telling that another follows, the third byte
// taking 8 bits; n must be below 2^22. Returns the bytes written (1 to 3).
inline std::size_t PutCompactLength(std::uint8_t* out, std::size_t n) {
  out[0] = std::uint8_t(n & 0x7F);
  if (n <= 0x7F) return 1;
  out[0] |= 0x80;
  out[1] = std::uint8_t((n >> 7) & 0x7F);
  if (n <= 0x3FFF) return 2;
  out[1] |= 0x80;
  out[2] = std::uint8_t(n >> 14);
  return 3;
}

}  // namespace tight
