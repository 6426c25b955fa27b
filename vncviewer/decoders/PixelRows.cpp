// The pixel converter: which conversion a format takes, and its row loops.
#include "vncviewer/decoders/PixelRows.h"

#include <cstring>
#include <memory>

#include "vncviewer/decoders/BasicDecoders.h"

namespace decoders {
namespace {

std::uint32_t Load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;  // the decoders' pixels are little-endian, as is every machine this runs on
}

bool SameFormats(const rfb::PixelFormat& a, const rfb::PixelFormat& b) {
  return a.bitsPerPixel == b.bitsPerPixel && a.redMax == b.redMax && a.greenMax == b.greenMax &&
         a.blueMax == b.blueMax && a.redShift == b.redShift && a.greenShift == b.greenShift &&
         a.blueShift == b.blueShift;
}

}  // namespace

PixelConverter::PixelConverter(const rfb::PixelFormat& pf) : m_format(pf), m_bpp(WireBytesPerPixel(pf.bitsPerPixel)) {
  const unsigned shifts[3] = {pf.redShift, pf.greenShift, pf.blueShift};
  const std::uint32_t maxima[3] = {pf.redMax, pf.greenMax, pf.blueMax};
  const bool bytes = m_bpp == 4 && maxima[0] == 255 && maxima[1] == 255 && maxima[2] == 255 && shifts[0] <= 31 &&
                     shifts[1] <= 31 && shifts[2] <= 31;
  if (bytes) {
    m_kind = shifts[0] == 16 && shifts[1] == 8 && shifts[2] == 0 ? Kind::kSame : Kind::kByteShifts;
    for (int c = 0; c < 3; ++c) m_shift[c] = shifts[c];
    return;
  }
  // Each channel's value as Channel gives it, already at its place in the framebuffer pixel: red
  // in bits 16-23, green 8-15, blue 0-7. A channel of maximum 0 or beyond the pixel gives 0.
  m_kind = Kind::kTables;
  for (int c = 0; c < 3; ++c) {
    const unsigned place = 16 - 8 * unsigned(c);
    if (maxima[c] == 0 || shifts[c] > 31) {
      m_shift[c] = 0;
      m_mask[c] = 0;
      m_table[c].assign(1, 0);
      continue;
    }
    m_shift[c] = shifts[c];
    m_mask[c] = maxima[c];
    m_table[c].resize(std::size_t(maxima[c]) + 1);
    for (std::uint32_t v = 0; v <= maxima[c]; ++v) m_table[c][v] = (v * 255 / maxima[c] & 0xFF) << place;
  }
}

template <int Bpp>
void PixelConverter::RowTables(const std::uint8_t* in, FbPixel* out, std::size_t n) const {
  const FbPixel* r = m_table[0].data();
  const FbPixel* g = m_table[1].data();
  const FbPixel* b = m_table[2].data();
  const unsigned rs = m_shift[0], gs = m_shift[1], bs = m_shift[2];
  const std::uint32_t rm = m_mask[0], gm = m_mask[1], bm = m_mask[2];
  for (std::size_t i = 0; i < n; ++i, in += Bpp) {
    std::uint32_t v;
    if constexpr (Bpp == 1) {
      v = in[0];
    } else if constexpr (Bpp == 2) {
      v = std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8;
    } else {
      v = Load32(in);
    }
    out[i] = r[v >> rs & rm] | g[v >> gs & gm] | b[v >> bs & bm];
  }
}

void PixelConverter::Rows(const std::uint8_t* in, std::size_t inStride, FbPixel* out, std::size_t outStride,
                          std::size_t n, std::size_t rows) const {
  switch (m_kind) {
    case Kind::kSame:
      for (std::size_t r = 0; r < rows; ++r, in += inStride, out += outStride)
        for (std::size_t i = 0; i < n; ++i) out[i] = Load32(in + 4 * i) & 0xFFFFFF;
      return;
    case Kind::kByteShifts: {
      const unsigned rs = m_shift[0], gs = m_shift[1], bs = m_shift[2];
      for (std::size_t r = 0; r < rows; ++r, in += inStride, out += outStride)
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint32_t v = Load32(in + 4 * i);
          out[i] = (v >> rs & 0xFF) << 16 | (v >> gs & 0xFF) << 8 | (v >> bs & 0xFF);
        }
      return;
    }
    case Kind::kTables:
      for (std::size_t r = 0; r < rows; ++r, in += inStride, out += outStride) {
        if (m_bpp == 1) RowTables<1>(in, out, n);
        if (m_bpp == 2) RowTables<2>(in, out, n);
        if (m_bpp == 4) RowTables<4>(in, out, n);
      }
      return;
  }
}

namespace {

// The loop is vectorised; the AVX2 copy is chosen at run time where the processor has it. (A chosen
// function rather than an ifunc: a resolver runs before the sanitizers' run-times are up.)
inline void ClearLoop(FbPixel* out, std::size_t stride, std::size_t n, std::size_t rows) {
  for (std::size_t r = 0; r < rows; ++r, out += stride)
    for (std::size_t i = 0; i < n; ++i) out[i] &= 0xFFFFFF;
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void ClearLoopAvx2(FbPixel* out, std::size_t stride, std::size_t n, std::size_t rows) {
  for (std::size_t r = 0; r < rows; ++r, out += stride)
    for (std::size_t i = 0; i < n; ++i) out[i] &= 0xFFFFFF;
}
#endif

}  // namespace

void ClearUnusedBytes(FbPixel* out, std::size_t stride, std::size_t n, std::size_t rows) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return ClearLoopAvx2(out, stride, n, rows);
#endif
  ClearLoop(out, stride, n, rows);
}

const PixelConverter& ConverterFor(const rfb::PixelFormat& pf) {
  thread_local std::unique_ptr<PixelConverter> converter;
  if (!converter || !SameFormats(converter->Format(), pf)) converter = std::make_unique<PixelConverter>(pf);
  return *converter;
}

}  // namespace decoders
