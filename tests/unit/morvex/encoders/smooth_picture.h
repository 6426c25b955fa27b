// A picture that Tight's smoothness test takes for a photograph, for the JPEG and gradient tests:
// 32-bit little-endian pixels of red shift 16, green 8, blue 0.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/unit/morvex/encoders/screen_content.h"

namespace smooth {

// A picture that the smoothness test accepts: across each row the green channel takes small steps
// (0 to 7 levels of the viewer's green, each step size half as frequent as the one before), the
// same in every row; red changes from row to row.
inline std::vector<std::uint8_t> Picture(int w, int h, unsigned greenMax) {
  static constexpr unsigned kWeights[8] = {1000, 500, 250, 125, 62, 31, 16, 8};
  std::vector<int> green(static_cast<std::size_t>(w));
  int g = int(greenMax / 2);
  for (int x = 0; x < w; ++x) {
    const std::uint32_t r = content::Hash(std::uint32_t(x) * 7919u + 17);
    unsigned pick = r % 1992, step = 0;
    while (step < 7 && pick >= kWeights[step]) pick -= kWeights[step++];
    // Towards the middle when near an end, so that clamping does not flatten the steps.
    const bool up = g < int(greenMax / 4) || (g <= int(greenMax * 3 / 4) && ((r >> 16) & 1));
    g = std::clamp(g + (up ? int(step) : -int(step)), 0, int(greenMax));
    green[std::size_t(x)] = g;
  }
  std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const unsigned g8 = (unsigned(green[std::size_t(x)]) * 255 + greenMax / 2) / greenMax;
      const std::uint32_t v = content::Rgb(unsigned(y * 255 / h), g8, 128);
      for (int b = 0; b < 4; ++b) out[(std::size_t(y) * w + x) * 4 + b] = std::uint8_t(v >> (8 * b));
    }
  return out;
}

}  // namespace smooth
