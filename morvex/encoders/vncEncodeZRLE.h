// The ZRLE encoding: 64 × 64 tiles coded raw, solid, palette-packed or run-length, the tile stream
// deflated through one zlib stream that lives as long as the encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "morvex/encoders/DeflateStream.h"
#include "morvex/encoders/vncEncoder.h"

class vncEncodeZRLE : public vncEncoder {
 public:
  static constexpr int kTileSize = 64;
  static constexpr std::size_t kTileBufferSize = kTileSize * kTileSize * 4 + 64;  // 16 spare pixels
  // A coded tile never takes more than its raw form, its subencoding and the run-length bytes
  // beyond the estimate (one per 255 pixels) or the row padding of a packed palette.
  static constexpr std::size_t kMaxCodedTile = 1 + kTileSize * kTileSize * 4 + 2 * kTileSize;
  // Coded tiles gather here and go to deflate together.
  static constexpr std::size_t kPlainBufferSize = 256 * 1024;

  vncEncodeZRLE();
  ~vncEncodeZRLE() override;

  std::size_t BufferSizeFor(int width, int height) override;
  // The whole rectangle goes into dest: header, u32 length, deflated tiles. Throws rdr::Exception
  // when the stream fails or dest is too small; the viewer's stream is then out of step, so the
  // session must end.
  std::size_t EncodeRect(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest,
                         const rfb::UpdateRect& rect) override;

  // Bytes of a compact pixel in the translated format: 1, 2, 3 or 4 (0 for an unusable format).
  static std::size_t CompactPixelSize(const rfb::PixelFormat& pf);
  // For 3-byte compact pixels: true when they are the first three bytes of the pixel as sent.
  static bool CompactPixelFirstBytes(const rfb::PixelFormat& pf);

  class TileScratch;

 private:
  // Deflates plain_'s first n bytes into dest after `at`; returns the bytes it wrote.
  std::size_t Deflate(std::size_t n, std::span<std::uint8_t> dest, std::size_t at, int flush);

  DeflateStream stream_;  // zlib's default level, memory level 8; spans the session
  std::unique_ptr<std::uint8_t[]> tile_;
  std::unique_ptr<std::uint8_t[]> plain_;
  std::unique_ptr<TileScratch> scratch_;
  std::unique_ptr<std::uint8_t[]> band_;  // one row of tiles, translated; grows with the widest rectangle
  std::size_t bandSize_ = 0;
};
