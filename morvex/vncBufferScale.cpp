// The framebuffer copy's pixel arithmetic: down-scaling by block means and the eight grey levels.
#include <cstddef>
#include <cstdint>

#include "morvex/vncBuffer.h"

namespace {

// Assembles the pixel byte by byte, so the result is the same on any host byte order; bytes must
// not exceed 4, the width of the result.
std::uint32_t ReadLE(const std::uint8_t* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint32_t(p[i]) << (8 * i);
  return v;
}

void WriteLE(std::uint8_t* p, int bytes, std::uint32_t v) {
  for (int i = 0; i < bytes; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

}  // namespace

// The grey path masks channels with 0xFF, so both callers check this before they use GreyValue.
bool vncBuffer::EightBitChannels() const {
  const rfb::PixelFormat& pf = m_scrinfo.format;
  return pf.redMax == 255 && pf.greenMax == 255 && pf.blueMax == 255;
}

namespace {

// The weights add up to 32, so a is 32 times the brightness and needs no division. Mid grey 128
// gives 4096, first below 4128 at i = 3, hence 0x707070; white gives 8160, passes every bound and
// falls through to 0xF0F0F0.
std::uint32_t GreyLevel(std::uint32_t red, std::uint32_t green, std::uint32_t blue) {
  const std::uint32_t a = 11 * red + 16 * green + 5 * blue;
  static constexpr std::uint32_t kLevels[] = {0x101010, 0x303030, 0x505050, 0x707070,
                                              0x909090, 0xB0B0B0, 0xD0D0D0};
  for (std::uint32_t i = 0; i < 7; ++i)
    if (a < 1056 + 1024 * i) return kLevels[i];
  return 0xF0F0F0;
}

}  // namespace

std::uint32_t vncBuffer::GreyValue(std::uint32_t pixel) const {
  const rfb::PixelFormat& pf = m_scrinfo.format;
  return GreyLevel((pixel >> pf.redShift) & 0xFF, (pixel >> pf.greenShift) & 0xFF, (pixel >> pf.blueShift) & 0xFF);
}

std::uint32_t vncBuffer::GreyOfRgb(std::uint32_t rgb) {
  return GreyLevel((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

void vncBuffer::ScaleRect(const rfb::UpdateRect& rect) {
  const int n = m_scale;
  if (n < 2 || m_mainbuff == nullptr || m_ScaledBuff.size() != PlaneSize()) return;
  const rfb::UpdateRect r = rect.Intersect({0, 0, Width(), Height()});
  if (r.IsEmpty()) return;
  const rfb::PixelFormat& pf = m_scrinfo.format;
  const int bpp = BytesPerPixel();
  const std::size_t bpr = std::size_t(m_bytesPerRow);
  const bool grey = m_greyMode && EightBitChannels();
  const std::uint32_t nn = std::uint32_t(n) * std::uint32_t(n);
  // Start on a block boundary: with n = 3 and y1 = 7, top is 6, so block row 2 is averaged from
  // all its lines.
  const int top = r.y1 - r.y1 % n, left = r.x1 - r.x1 % n;

  for (int row = top / n; row < r.y2 / n; ++row) {
    for (int col = left / n; col < r.x2 / n; ++col) {
      const std::uint8_t* block = m_mainbuff + std::size_t(row) * n * bpr + std::size_t(col) * n * bpp;
      // The scaled plane keeps the full-size row stride, so the smaller picture fills its top left
      // corner.
      std::uint8_t* out = m_ScaledBuff.data() + std::size_t(row) * bpr + std::size_t(col) * bpp;
      // Without true colour a pixel value is no sum of channels and can't be averaged; the block's
      // top left pixel stands for it.
      if (!pf.trueColour) {
        WriteLE(out, bpp, ReadLE(block, bpp));
        continue;
      }
      std::uint32_t red = 0, green = 0, blue = 0;
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
          const std::uint32_t v = ReadLE(block + std::size_t(y) * bpr + std::size_t(x) * bpp, bpp);
          red += (v >> pf.redShift) & pf.redMax;
          green += (v >> pf.greenShift) & pf.greenMax;
          blue += (v >> pf.blueShift) & pf.blueMax;
        }
      // Each mean is rounded down and stays within its channel's maximum, so no field spills into
      // the next: reds 10, 20, 30 and 41 give 101 / 4 = 25.
      std::uint32_t v = (red / nn) << pf.redShift | (green / nn) << pf.greenShift | (blue / nn) << pf.blueShift;
      if (grey) v = GreyValue(v);
      WriteLE(out, bpp, v);
    }
  }
}

// Works in place on the main buffer. Each grey level maps to itself, so running over the same
// pixels again changes nothing.
void vncBuffer::GreyRect(const rfb::UpdateRect& rect) {
  if (!m_greyMode || !EightBitChannels() || m_mainbuff == nullptr) return;
  const rfb::UpdateRect r = rect.Intersect({0, 0, Width(), Height()});
  const int bpp = BytesPerPixel();
  const std::size_t bpr = std::size_t(m_bytesPerRow);
  for (int y = r.y1; y < r.y2; ++y)
    for (int x = r.x1; x < r.x2; ++x) {
      std::uint8_t* p = m_mainbuff + std::size_t(y) * bpr + std::size_t(x) * bpp;
      WriteLE(p, bpp, GreyValue(ReadLE(p, bpp)));
    }
}
