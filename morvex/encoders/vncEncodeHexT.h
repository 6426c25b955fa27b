// The Hextile encoding: 16 × 16 tiles sent raw, solid, or as a background with subrectangles,
// background and foreground carried from tile to tile within a rectangle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "morvex/encoders/vncEncoder.h"

class vncEncodeHexT : public vncEncoder {
 public:
  vncEncodeHexT();
  ~vncEncodeHexT() override;

  void ResetStats() override;
  std::size_t BufferSizeFor(int width, int height) override;
  int RectCountForByValue(rfb::UpdateRect rect) override;
  using vncEncoder::EncodeRect;
  std::size_t EncodeRect(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest,
                         const rfb::UpdateRect& rect) override;
  bool FlushQueue(VSocket& socket) override;

  // The tiles of the rectangle (x, y, w, h on the screen) into dest; the bytes written.
  virtual std::size_t EncodeTiles8(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest, int x, int y,
                                   int w, int h);
  virtual std::size_t EncodeTiles16(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest, int x,
                                    int y, int w, int h);
  virtual std::size_t EncodeTiles32(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest, int x,
                                    int y, int w, int h);

 private:
  template <typename Pixel>
  std::size_t EncodeTiles(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest, int x, int y, int w,
                          int h);

  std::vector<std::uint8_t> band_;  // one row of tiles, translated
};
