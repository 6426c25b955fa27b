// The ZRLE encoding: 64 × 64 tiles coded raw, solid, palette-packed or run-length, the tile stream
// deflated through one zlib stream that lives as long as the encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "morvex/encoders/vncEncoder.h"
#include "rdr/MemOutStream.h"
#include "rdr/ZlibOutStream.h"

class vncEncodeZRLE : public vncEncoder {
 public:
  static constexpr int kTileSize = 64;
  static constexpr std::size_t kTileBufferSize = kTileSize * kTileSize * 4 + 4;  // one spare pixel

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

 private:
  std::unique_ptr<rdr::MemOutStream> mos_;
  std::unique_ptr<rdr::ZlibOutStream> zos_;
  std::unique_ptr<std::uint8_t[]> tile_;
};
