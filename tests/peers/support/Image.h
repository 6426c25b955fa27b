// 8-bit RGB pictures for pixel comparisons: what an X display holds (XGetImage of the root),
// what a client wrote (PPM), and a readable account of their differences.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace peers {

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // rows top-down, 3 bytes a pixel

  const std::uint8_t* At(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

// The root window of `display` (":N"); throws std::runtime_error when it cannot be read.
RgbImage GrabDisplay(const std::string& display);

// A binary PPM (P6, maxval 255) as rfbgrab writes it; throws std::runtime_error on a bad file.
RgbImage ReadPpm(const std::string& path);

// Empty when both have the same size and every channel differs by at most `tolerance`;
// otherwise the count of differing pixels and the first one.
std::string CompareImages(const RgbImage& expected, const RgbImage& actual, int tolerance = 0);

// The number of distinct colours, to show a picture is not flat.
std::size_t CountColours(const RgbImage& image);

}  // namespace peers
