// The RRE encoding: a rectangle as a background pixel and solid subrectangles with 16-bit
// coordinates, sent raw when that form would not be shorter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "morvex/encoders/vncEncoder.h"

class vncEncodeRRE : public vncEncoder {
 public:
  static constexpr std::size_t kRecordBytes = 8;  // x, y, width, height as u16, after the pixel

  vncEncodeRRE();
  ~vncEncodeRRE() override;

  std::size_t BufferSizeFor(int width, int height) override;
  int RectCountForByValue(rfb::UpdateRect rect) override;
  using vncEncoder::EncodeRect;
  std::size_t EncodeRect(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest,
                         const rfb::UpdateRect& rect) override;

 private:
  std::vector<std::uint8_t> m_buffer;  // translated pixels of the largest rectangle seen, plus one
};
