// The two inner loops of the ZRLE tile coder: where the tile's runs end, found for 16 pixels at a
// time, and rows of palette indices packed 8 at a time in a word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zrle {

// One bit per pixel of a tile of at most 64 × 64 pixels.
constexpr std::size_t kEndWords = 64;
// Pixels RunEnds may read after the tile's last one (their values do not matter).
constexpr std::size_t kRunEndsSlack = 16;

// Sets bit i % 64 of ends[i / 64] when the run holding pixel i ends there: pixel i + 1 differs
// or i is the last pixel (n - 1); every bit from n on is clear. 0 < n <= 4096; data holds n
// pixels and kRunEndsSlack readable pixels after them. Returns the number of words written.
template <typename Pixel>
std::size_t RunEnds(const Pixel* data, std::size_t n, std::uint64_t* ends) {
  const std::size_t words = (n + 63) / 64;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t word = 0;
    for (std::size_t g = 0; g < 4 && w * 64 + g * 16 < n; ++g) {
      const Pixel* p = data + w * 64 + g * 16;
#if defined(__SSE2__)
      const auto load = [](const Pixel* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
      unsigned equal;
      if constexpr (sizeof(Pixel) == 1) {
        equal = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(load(p), load(p + 1))));
      } else if constexpr (sizeof(Pixel) == 2) {
        const __m128i a = _mm_cmpeq_epi16(load(p), load(p + 1));
        const __m128i b = _mm_cmpeq_epi16(load(p + 8), load(p + 9));
        equal = unsigned(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
      } else {
        const __m128i a = _mm_cmpeq_epi32(load(p), load(p + 1));
        const __m128i b = _mm_cmpeq_epi32(load(p + 4), load(p + 5));
        const __m128i c = _mm_cmpeq_epi32(load(p + 8), load(p + 9));
        const __m128i d = _mm_cmpeq_epi32(load(p + 12), load(p + 13));
        equal = unsigned(_mm_movemask_epi8(_mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d))));
      }
#else
      unsigned equal = 0;
      for (unsigned k = 0; k < 16; ++k) equal |= unsigned(p[k] == p[k + 1]) << k;
#endif
      word |= std::uint64_t(~equal & 0xFFFFu) << (16 * g);
    }
    ends[w] = word;
  }
  const std::size_t last = n - 1;
  if (const std::size_t used = n % 64; used != 0) ends[words - 1] &= (std::uint64_t(1) << used) - 1;
  ends[last / 64] |= std::uint64_t(1) << (last % 64);
  return words;
}

// Eight indices (each below 1 << Bits, the first in the low byte) packed from the most
// significant bit: the Bits bytes they fill, the first in the low byte.
template <int Bits>
inline std::uint64_t PackEight(std::uint64_t x) {
  static_assert(Bits == 1 || Bits == 2 || Bits == 4);
  x = ((x & 0x00FF00FF00FF00FFu) << Bits) | ((x >> 8) & 0x00FF00FF00FF00FFu);
  if constexpr (Bits <= 2) x = ((x & 0x0000FFFF0000FFFFu) << (2 * Bits)) | ((x >> 16) & 0x0000FFFF0000FFFFu);
  if constexpr (Bits == 1) return ((x & 0xFFFFFFFFu) << 4) | (x >> 32);
  if constexpr (Bits == 2) return (x | (x >> 24)) & 0xFFFFu;
  x = (x | (x >> 8)) & 0x0000FFFF0000FFFFu;
  return (x | (x >> 16)) & 0xFFFFFFFFu;
}

inline std::uint64_t LoadIndices(const std::uint8_t* p, std::size_t count) {
  std::uint8_t bytes[8] = {};
  std::memcpy(bytes, p, count);
  std::uint64_t x = 0;
  for (int k = 7; k >= 0; --k) x = (x << 8) | bytes[k];  // one load on a little-endian machine
  return x;
}

inline std::uint8_t* PutLow(std::uint8_t* out, std::uint64_t bytes, int count) {
  for (int k = 0; k < count; ++k) out[k] = std::uint8_t(bytes >> (8 * k));
  return out + count;
}

// One row of w palette indices (each below 1 << Bits) packed from the most significant bit, the
// last byte padded with zero bits. Returns the end of what it wrote.
template <int Bits>
std::uint8_t* PackRow(const std::uint8_t* row, int w, std::uint8_t* out) {
  int x = 0;
  for (; x + 8 <= w; x += 8) out = PutLow(out, PackEight<Bits>(LoadIndices(row + x, 8)), Bits);
  if (x < w) {
    const int rest = w - x;
    out = PutLow(out, PackEight<Bits>(LoadIndices(row + x, std::size_t(rest))), (rest * Bits + 7) / 8);
  }
  return out;
}

}  // namespace zrle
