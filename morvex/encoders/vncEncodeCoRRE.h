// The CoRRE encoding: rectangles cut into tiles of at most 255 × 255 sent as RRE with 8-bit
// coordinates; the tile size follows how well the last periods compressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "morvex/encoders/vncEncoder.h"

class vncEncodeCoRRE : public vncEncoder {
 public:
  static constexpr std::size_t kRecordBytes = 4;  // x, y, width, height as u8, after the pixel
  static constexpr int kStartTileSize = 24;
  static constexpr int kMinTileSize = 8;
  static constexpr int kMaxTileSize = 255;
  static constexpr int kMinThreshold = 5;
  static constexpr int kMaxThreshold = 95;

  vncEncodeCoRRE();
  ~vncEncodeCoRRE() override;

  void ResetStats() override;
  // Sized for tiles of the smallest size the encoder can switch to.
  std::size_t BufferSizeFor(int width, int height) override;
  int RectCountForByValue(rfb::UpdateRect rect) override;
  using vncEncoder::EncodeRect;
  std::size_t EncodeRect(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest,
                         const rfb::UpdateRect& rect) override;
  bool FlushQueue(VSocket& socket) override;

  // Each taken modulo 256 and kept within kMinTileSize .. kMaxTileSize.
  virtual void SetMaxTileSize(int width, int height);
  virtual std::size_t SplitAndEncode(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest,
                                     const rfb::UpdateRect& rect);
  virtual std::size_t EncodeTile(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest,
                                 const rfb::UpdateRect& rect);

  int MaxTileWidth() const { return m_maxwidth; }
  int MaxTileHeight() const { return m_maxheight; }
  int Threshold() const { return m_threshold; }
  int Step() const { return m_step; }

 private:
  int CountTiles(const rfb::UpdateRect& rect) const;

  std::vector<std::uint8_t> m_buffer;
  int m_maxwidth = kStartTileSize;
  int m_maxheight = kStartTileSize;
  std::uint32_t m_encodedSize = 0;
  std::uint32_t m_rawSize = 0;
  std::uint32_t m_lastEncodedSize = 0;
  std::uint32_t m_lastRawSize = 0;
  int m_step = 1;
  int m_threshold = 50;
  bool m_statsReady = false;
  std::minstd_rand m_random;
};
