// The ZlibHex encoding: Hextile tiles whose larger pieces are deflated, raw tiles into one
// stream and subrectangle data into another, both kept for the encoder's life.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "morvex/encoders/DeflateStream.h"
#include "morvex/encoders/vncEncoder.h"

class vncEncodeZlibHex : public vncEncoder {
 public:
  static constexpr std::size_t kBufferCapacity = 131072;
  static constexpr std::size_t kRawTileBytes = 64;       // larger raw tiles are compressed
  static constexpr std::size_t kPlainSubrectBytes = 128;  // larger subrectangle parts are compressed
  static constexpr std::size_t kSendThreshold = 1400;    // bytes that send a band at once
  // Subencoding bits beyond Hextile's.
  static constexpr std::uint8_t kZlibRaw = 0x20;
  static constexpr std::uint8_t kZlibHex = 0x40;

  vncEncodeZlibHex();
  ~vncEncodeZlibHex() override;

  std::size_t BufferSizeFor(int width, int height) override;
  int RectCountFor(const rfb::UpdateRect& rect) override;  // 0: always open
  using vncEncoder::EncodeRect;
  // Throws rdr::Exception when the socket fails or a stream has gone out of step with the viewer's.
  std::size_t EncodeRectByValue(std::span<const std::uint8_t> source, VSocket& socket,
                                std::span<std::uint8_t> dest, rfb::UpdateRect rect) override;
  bool FlushQueue(VSocket& socket) override;
  virtual const char* Name() const { return "ZlibHex"; }

  virtual void SendBuffered(std::span<const std::uint8_t> bytes, VSocket& socket);
  virtual void FlushBuffered(VSocket& socket);
  // Deflates input into output (room: at least twice its length); the bytes produced, or 0 when
  // the piece must go out uncompressed (the stream is then still in step).
  virtual std::size_t CompressTileData(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                       DeflateStream& stream);

 protected:
  // Seam for tests that force deflate failures.
  virtual int Deflate(z_stream& stream, int flush) { return DeflateStream::DefaultDeflate(stream, flush); }

 private:
  template <typename Pixel>
  std::size_t EncodeTiles(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest,
                          const rfb::UpdateRect& rect, VSocket& socket);

  DeflateStream rawStream_;
  DeflateStream subrectStream_;
  std::vector<std::uint8_t> buffer_;
  std::size_t buffered_ = 0;
};
