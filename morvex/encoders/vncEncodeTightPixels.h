// The Tight encoder's pixel loops, one instance per pixel size (and byte order where channels are
// read), chosen once per piece: solid areas, runs, two-colour bitmaps, 3-byte packing and the
// smoothness sampling. The byte-offset variants serve 8-bit channels on byte boundaries.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define HALVEK_TIGHT_AVX2 1
#endif

#include "morvex/encoders/vncEncodeTightParams.h"
#include "rfb/PixelFormat.h"

namespace tight {

// Whether every pixel of N bytes in w × h, rows stride bytes apart, has the value colour (as
// LoadRaw gives it) in the bits of mask. The rows are compared without an early exit inside so
// the loop vectorises; rows of 16 pixels of 4 bytes (whole tiles of the solid-area search) are
// four loads each.
template <unsigned N>
inline bool AreaIs(const std::uint8_t* p, std::size_t stride, int w, int h, std::uint32_t colour,
                   std::uint32_t mask = 0xFFFFFFFFu) {
#if defined(__SSE2__)
  if (N == 4 && w == 16) {
    const __m128i want = _mm_set1_epi32(int(colour)), bits = _mm_set1_epi32(int(mask));
    const auto differs = [want](const std::uint8_t* at) {
      return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), want);
    };
    for (int y = 0; y < h; ++y, p += stride) {
      const __m128i d = _mm_or_si128(_mm_or_si128(differs(p), differs(p + 16)), _mm_or_si128(differs(p + 32), differs(p + 48)));
      if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(d, bits), _mm_setzero_si128())) != 0xFFFF) return false;
    }
    return true;
  }
#endif
  for (int y = 0; y < h; ++y, p += stride) {
    std::uint32_t diff = 0;
    for (int x = 0; x < w; ++x) diff |= LoadRaw(p + std::size_t(x) * N, N) ^ colour;
    if ((diff & mask) != 0) return false;
  }
  return true;
}

// The end of the run of pixels equal to c (in the bits of mask, which c has alone) from k on:
// 16 bytes compared at a time, the first unequal pixel found from the comparison's mask.
template <unsigned N>
inline std::size_t RunEnd(const std::uint8_t* px, std::size_t k, std::size_t n, std::uint32_t c,
                          std::uint32_t mask = 0xFFFFFFFFu) {
#if defined(__SSE2__)
  if constexpr (N == 4 || N == 2) {
    constexpr std::size_t kPer = 16 / N;
    const __m128i want = N == 4 ? _mm_set1_epi32(int(c)) : _mm_set1_epi16(short(c));
    const __m128i bits = N == 4 ? _mm_set1_epi32(int(mask)) : _mm_set1_epi16(short(mask));
    while (n - k >= kPer) {
      const __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(px + k * N)), bits);
      const unsigned equal =
          unsigned(_mm_movemask_epi8(N == 4 ? _mm_cmpeq_epi32(v, want) : _mm_cmpeq_epi16(v, want)));
      if (equal != 0xFFFF) return k + std::size_t(__builtin_ctz(~equal)) / N;
      k += kPer;
    }
  }
#endif
  while (k < n && (LoadRaw(px + k * N, N) & mask) == c) ++k;
  return k;
}

// Each run of pixels of N bytes equal in the bits of mask, in order, as f(first, length); stops
// with false as soon as f returns false. With SSE2 the starts of the runs among 16 pixels come from
// one comparison of each pixel with its left neighbour, so a run costs a bit scan, not a search.
template <unsigned N, typename F>
inline bool ForEachRun(const std::uint8_t* px, std::size_t n, std::uint32_t mask, F f) {
  if (n == 0) return true;
  std::size_t start = 0, k = 1;
#if defined(__SSE2__)
  if constexpr (N == 4 || N == 2) {
    const __m128i bits = N == 4 ? _mm_set1_epi32(int(mask)) : _mm_set1_epi16(short(mask));
    const auto same = [px, bits](std::size_t at) {  // 16 / N pixels from at, each against its left one
      const __m128i a = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(px + at * N)), bits);
      const __m128i b = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(px + at * N - N)), bits);
      return N == 4 ? _mm_cmpeq_epi32(a, b) : _mm_cmpeq_epi16(a, b);
    };
    for (; n - k >= 16; k += 16) {
      __m128i equal;
      if constexpr (N == 4)
        equal = _mm_packs_epi16(_mm_packs_epi32(same(k), same(k + 4)), _mm_packs_epi32(same(k + 8), same(k + 12)));
      else
        equal = _mm_packs_epi16(same(k), same(k + 8));
      for (unsigned starts = ~unsigned(_mm_movemask_epi8(equal)) & 0xFFFFu; starts != 0; starts &= starts - 1) {
        const std::size_t at = k + std::size_t(__builtin_ctz(starts));
        if (!f(start, at - start)) return false;
        start = at;
      }
    }
  }
#endif
  for (; k < n; ++k)
    if ((LoadRaw(px + k * N, N) & mask) != (LoadRaw(px + (k - 1) * N, N) & mask)) {
      if (!f(start, k - start)) return false;
      start = k;
    }
  return f(start, n - start);
}

// The subrows of 7 that the smoothness sampling takes: diagonal runs from the left (or top) edge
// through each square block of side min(w, h), a subrow a row; f(first pixel's index) for each.
// Histograms do not depend on the order, so a wide piece is walked row by row, through every
// block in each row, rather than down each diagonal: rows in order stay within the reach of the
// hardware's prefetch.
template <typename F>
inline void ForEachSubrow(int w, int h, F f) {
  constexpr int kSubrowWidth = 7;
  if (w > h) {
    for (int y = 0; y < h; ++y)
      for (int x = y; x + kSubrowWidth < w; x += h) f(std::size_t(y) * std::size_t(w) + std::size_t(x));
    return;
  }
  for (int y0 = 0; y0 < h; y0 += w)
    for (int d = 0; d < h - y0 && d < w - kSubrowWidth; ++d) f(std::size_t(y0 + d) * std::size_t(w) + std::size_t(d));
}

// Differences between neighbours along the subrows, counted into stats (per channel with 3-byte
// pixels, else their sum); the number of pixels sampled.
template <unsigned N, bool BIG>
inline std::uint64_t SmoothnessStats(const std::uint8_t* before, int w, int h, const rfb::PixelFormat& pf,
                                     bool rgb24, std::uint64_t stats[256]) {
  const unsigned shift[3] = {pf.redShift, pf.greenShift, pf.blueShift};
  const std::uint32_t max[3] = {pf.redMax, pf.greenMax, pf.blueMax};
  const auto channels = [&](std::size_t i, int out[3]) {
    const std::uint32_t v = ValueAt<N, BIG>(before + i * N);
    for (int k = 0; k < 3; ++k) out[k] = shift[k] < 32 ? int((v >> shift[k]) & max[k]) : 0;
  };
  std::uint64_t pixels = 0;
  ForEachSubrow(w, h, [&](std::size_t row) {
    int left[3], pix[3];
    channels(row, left);
    for (std::size_t dx = 1; dx <= 7; ++dx) {
      channels(row + dx, pix);
      if (rgb24) {
        for (int k = 0; k < 3; ++k) ++stats[std::abs(pix[k] - left[k])];
      } else {
        const int sum = std::abs(pix[0] - left[0]) + std::abs(pix[1] - left[1]) + std::abs(pix[2] - left[2]);
        ++stats[std::min(sum, 255)];
      }
      std::copy(pix, pix + 3, left);
    }
    pixels += 7;
  });
  return pixels;
}

// What the smoothness test reads of the differences counted: how many of each value below 8, the
// sum of all their squares, and the pixels sampled.
struct Smoothness {
  std::uint64_t pixels = 0;
  std::uint64_t low[8] = {};
  std::uint64_t squares = 0;
};

inline Smoothness FromHistogram(const std::uint64_t stats[256], std::uint64_t pixels) {
  Smoothness s;
  s.pixels = pixels;
  for (int i = 0; i < 256; ++i) {
    if (i < 8) s.low[i] = stats[i];
    s.squares += stats[i] * std::uint64_t(i) * std::uint64_t(i);
  }
  return s;
}

// The same as SmoothnessStats with 3-byte pixels (rgb24), for channels at the byte offsets
// ByteOffsets gives, straight into what the test reads: the 21 differences of a subrow (7 pairs
// of neighbours, 3 channels) are taken 16 bytes at a time and counted in byte lanes.
inline Smoothness SmoothnessOfBytes16(const std::uint8_t* before, int w, int h, const std::size_t off[3]) {
  Smoothness s;
#if defined(__SSE2__) && defined(__x86_64__)
  // Lanes that hold a channel's difference: not the fourth byte of a pixel, and in the second
  // half not the pair (3, 4) that the first half has already.
  const std::size_t unused = 6 - off[0] - off[1] - off[2];
  alignas(16) std::uint8_t keep1[16], keep2[16];
  for (int j = 0; j < 16; ++j) {
    keep1[j] = std::size_t(j % 4) == unused ? 0 : 0xFF;
    keep2[j] = j < 4 ? 0 : keep1[j];
  }
  const __m128i m1 = _mm_load_si128(reinterpret_cast<const __m128i*>(keep1));
  const __m128i m2 = _mm_load_si128(reinterpret_cast<const __m128i*>(keep2));
  const __m128i zero = _mm_setzero_si128();
  __m128i count[8], squares = zero;
  for (__m128i& c : count) c = zero;
  int pending = 0;  // subrows in the byte lanes, each adding at most 2
  const auto flush = [&] {
    for (int k = 0; k < 8; ++k) {
      const __m128i sums = _mm_sad_epu8(count[k], zero);
      s.low[k] += std::uint64_t(_mm_cvtsi128_si64(sums)) + std::uint64_t(_mm_cvtsi128_si64(_mm_srli_si128(sums, 8)));
      count[k] = zero;
    }
    alignas(16) std::uint32_t sq[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(sq), squares);
    s.squares += std::uint64_t(sq[0]) + sq[1] + sq[2] + sq[3];
    squares = zero;
    pending = 0;
  };
  const auto absDiff = [](__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); };
  const auto square = [&](__m128i d) {
    const __m128i lo = _mm_unpacklo_epi8(d, zero), hi = _mm_unpackhi_epi8(d, zero);
    return _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi));
  };
  // The subrows of the next row (of the eighth next on a diagonal) lie just below and right of
  // this one: fetched while this one is counted.
  const std::size_t ahead = (w > h ? std::size_t(w) + 1 : 8 * (std::size_t(w) + 1)) * 4;
  ForEachSubrow(w, h, [&](std::size_t row) {
    const std::uint8_t* p = before + row * 4;  // 8 pixels, 32 bytes
    _mm_prefetch(reinterpret_cast<const char*>(p + ahead), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(p + ahead + 31), _MM_HINT_T0);
    const auto load = [p](int at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)); };
    const __m128i d1 = _mm_and_si128(absDiff(load(0), load(4)), m1);     // pairs 0-1 .. 3-4
    const __m128i d2 = _mm_and_si128(absDiff(load(12), load(16)), m2);   // pairs 3-4 .. 6-7
    squares = _mm_add_epi32(squares, _mm_add_epi32(square(d1), square(d2)));
    // Lanes left out count as 255, which is never below 8.
    const __m128i c1 = _mm_or_si128(d1, _mm_andnot_si128(m1, _mm_set1_epi8(-1)));
    const __m128i c2 = _mm_or_si128(d2, _mm_andnot_si128(m2, _mm_set1_epi8(-1)));
    for (int k = 0; k < 8; ++k) {
      const __m128i v = _mm_set1_epi8(char(k));
      count[k] = _mm_sub_epi8(count[k], _mm_add_epi8(_mm_cmpeq_epi8(c1, v), _mm_cmpeq_epi8(c2, v)));
    }
    s.pixels += 7;
    if (++pending == 127) flush();
  });
  flush();
#else
  const std::size_t r = off[0], g = off[1], b = off[2];
  ForEachSubrow(w, h, [&](std::size_t row) {
    const std::uint8_t* p = before + row * 4;
    for (int dx = 0; dx < 7; ++dx, p += 4)
      for (const std::size_t c : {r, g, b}) {
        const unsigned d = unsigned(std::abs(int(p[4 + c]) - int(p[c])));
        if (d < 8) ++s.low[d];
        s.squares += d * d;
      }
    s.pixels += 7;
  });
#endif
  return s;
}

#if HALVEK_TIGHT_AVX2
// The byte lanes' counts and the squares' 32-bit lanes added into s, and cleared.
__attribute__((target("avx2"))) inline void AddLanes(__m256i count[8], __m256i& squares, Smoothness& s) {
  const __m256i zero = _mm256_setzero_si256();
  for (int k = 0; k < 8; ++k) {
    alignas(32) std::uint64_t q[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(q), _mm256_sad_epu8(count[k], zero));
    s.low[k] += q[0] + q[1] + q[2] + q[3];
    count[k] = zero;
  }
  alignas(32) std::uint32_t sq[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(sq), squares);
  for (const std::uint32_t v : sq) s.squares += v;
  squares = zero;
}

// The same with a subrow's 8 pixels in one 32-byte register, each pixel beside its right
// neighbour moved one lane over: one difference and one count per value for the 21 channels.
// The subrows are those of ForEachSubrow, written out here (a lambda would not get the target).
__attribute__((target("avx2"))) inline Smoothness SmoothnessOfBytes32(const std::uint8_t* before, int w, int h,
                                                                      const std::size_t off[3]) {
  Smoothness s;
  const std::size_t unused = 6 - off[0] - off[1] - off[2];
  alignas(32) std::uint8_t keep[32];
  for (int j = 0; j < 32; ++j) keep[j] = j < 28 && std::size_t(j % 4) != unused ? 0xFF : 0;
  const __m256i m = _mm256_load_si256(reinterpret_cast<const __m256i*>(keep));
  const __m256i dropped = _mm256_andnot_si256(m, _mm256_set1_epi8(-1));
  const __m256i next = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7);
  const __m256i zero = _mm256_setzero_si256();
  __m256i count[8], squares = zero;
  for (__m256i& c : count) c = zero;
  int pending = 0;  // subrows in the byte lanes, each adding at most 1
  const std::size_t W = std::size_t(w), ahead = (w > h ? W + 1 : 8 * (W + 1)) * 4;
  // Wide: row y's subrows start at x = y, y + h, ...; else down each block's diagonal.
  const bool wide = w > h;
  const int outer = wide ? h : (h + w - 1) / w;
  for (int o = 0; o < outer; ++o) {
    std::size_t at, step;
    int n;
    if (wide) {
      at = std::size_t(o) * W + std::size_t(o);
      step = std::size_t(h);
      n = o + 7 < w ? (w - 8 - o) / h + 1 : 0;
    } else {
      at = std::size_t(o) * std::size_t(w) * W;
      step = W + 1;
      n = std::max(0, std::min(h - o * w, w - 7));
    }
    for (int i = 0; i < n; ++i, at += step) {
      const std::uint8_t* p = before + at * 4;  // 8 pixels, 32 bytes
      _mm_prefetch(reinterpret_cast<const char*>(p + ahead), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(p + ahead + 31), _MM_HINT_T0);
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i b = _mm256_permutevar8x32_epi32(a, next);
      const __m256i d = _mm256_and_si256(_mm256_or_si256(_mm256_subs_epu8(a, b), _mm256_subs_epu8(b, a)), m);
      const __m256i lo = _mm256_unpacklo_epi8(d, zero), hi = _mm256_unpackhi_epi8(d, zero);
      squares = _mm256_add_epi32(squares, _mm256_add_epi32(_mm256_madd_epi16(lo, lo), _mm256_madd_epi16(hi, hi)));
      // Lanes left out count as 255, which is never below 8.
      const __m256i c = _mm256_or_si256(d, dropped);
      for (int k = 0; k < 8; ++k)
        count[k] = _mm256_sub_epi8(count[k], _mm256_cmpeq_epi8(c, _mm256_set1_epi8(char(k))));
      s.pixels += 7;
      if (++pending == 255) {
        AddLanes(count, squares, s);
        pending = 0;
      }
    }
  }
  AddLanes(count, squares, s);
  return s;
}
#endif

inline Smoothness SmoothnessOfBytes(const std::uint8_t* before, int w, int h, const std::size_t off[3]) {
#if HALVEK_TIGHT_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return SmoothnessOfBytes32(before, w, h, off);
#endif
  return SmoothnessOfBytes16(before, w, h, off);
}

// The two-colour bitmap of w × h pixels of N bytes: a set bit, first pixel in the high bit, for
// each pixel other than the background (compared in the bits of mask); rows padded to whole bytes.
template <unsigned N>
inline void MonoBits(const std::uint8_t* px, int w, int h, std::uint32_t background, std::uint8_t* out,
                     std::uint32_t mask = 0xFFFFFFFFu) {
  const auto other = [background, mask](const std::uint8_t* p) { return unsigned((LoadRaw(p, N) & mask) != background); };
  for (int y = 0; y < h; ++y) {
    int x = 0;
    for (; x + 8 <= w; x += 8, px += 8 * N) {
      unsigned bits = 0;
      for (unsigned b = 0; b < 8; ++b) bits |= other(px + b * N) << (7 - b);
      *out++ = std::uint8_t(bits);
    }
    if (x < w) {
      unsigned bits = 0;
      for (unsigned b = 0; x < w; ++x, ++b, px += N) bits |= other(px) << (7 - b);
      *out++ = std::uint8_t(bits);
    }
  }
}

// The bytes of red, green and blue in a 32-bit pixel of 8-bit channels on byte boundaries;
// false for any other format.
inline bool ByteOffsets(const rfb::PixelFormat& pf, std::size_t off[3]) {
  if (pf.bitsPerPixel != 32 || pf.redMax != 255 || pf.greenMax != 255 || pf.blueMax != 255) return false;
  const unsigned shift[3] = {pf.redShift, pf.greenShift, pf.blueShift};
  for (int k = 0; k < 3; ++k) {
    if (shift[k] % 8 != 0 || shift[k] > 24) return false;
    off[k] = pf.bigEndian ? 3 - shift[k] / 8 : shift[k] / 8;
  }
  return true;
}

// 32-bit pixels as 3 bytes each (red, green, blue): each channel's low 8 bits from its place in
// the pixel's value read in the format's byte order.
template <bool BIG>
inline void PackRgb24(const std::uint8_t* px, std::size_t n, const rfb::PixelFormat& pf, std::uint8_t* out) {
  const unsigned shift[3] = {pf.redShift, pf.greenShift, pf.blueShift};
  const auto channel = [](std::uint32_t v, unsigned s) { return std::uint8_t(s < 32 ? v >> s : 0); };
  for (std::size_t i = 0; i < n; ++i, px += 4, out += 3) {
    const std::uint32_t v = ValueAt<4, BIG>(px);
    out[0] = channel(v, shift[0]);
    out[1] = channel(v, shift[1]);
    out[2] = channel(v, shift[2]);
  }
}

// The same for channels at the byte offsets ByteOffsets gives.
inline void PackRgb24Bytes(const std::uint8_t* px, std::size_t n, const std::size_t off[3], std::uint8_t* out) {
  const std::size_t r = off[0], g = off[1], b = off[2];
  for (std::size_t i = 0; i < n; ++i, px += 4, out += 3) {
    out[0] = px[r];
    out[1] = px[g];
    out[2] = px[b];
  }
}

}  // namespace tight
