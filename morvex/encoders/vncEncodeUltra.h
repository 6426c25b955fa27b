// The Ultra encoding: rectangles cut into strips, each compressed on its own with LZO1X-1, and
// small strips gathered into queue blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "morvex/encoders/vncEncoder.h"

class vncEncodeUltra : public vncEncoder {
 public:
  static constexpr std::size_t kQueueCapacity = 131072;
  static constexpr std::size_t kRawOnlyBytes = 31;      // strips up to this size are never compressed
  static constexpr std::size_t kQueueSmallBytes = 1000;  // strips below this go through the queue

  vncEncodeUltra();
  ~vncEncodeUltra() override;

  void ResetStats() override;  // also switches the queue on
  std::size_t BufferSizeFor(int width, int height) override;
  int RectCountForByValue(rfb::UpdateRect rect) override;  // 0: always open
  using vncEncoder::EncodeRect;
  // Throws rdr::Exception when the socket fails.
  std::size_t EncodeRect(std::span<const std::uint8_t> source, VSocket& socket, std::span<std::uint8_t> dest,
                         const rfb::UpdateRect& rect) override;
  bool FlushQueue(VSocket& socket) override;
  virtual const char* Name() const { return "Ultra"; }

  virtual std::size_t EncodeStrip(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest,
                                  const rfb::UpdateRect& strip, VSocket& socket);
  // bytes is one complete Raw rectangle.
  virtual void QueueRect(std::span<const std::uint8_t> bytes, VSocket& socket, bool compress);
  virtual void SendQueue(VSocket& socket);

  std::size_t QueuedBytes() const { return queueLength_; }
  int QueuedRects() const { return queuedRects_; }
  static int StripHeight(int width);
  // The most a strip of raw bytes can write into the output buffer.
  static std::size_t StripRoom(std::size_t raw);
  // LZO1X's worst-case output for n input bytes.
  static std::size_t CompressBound(std::size_t n) { return n + n / 16 + 64 + 3; }

 private:
  // LZO1X-1 into out (which must hold CompressBound(in) bytes); false on failure.
  bool Compress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t& produced);

  std::vector<std::uint8_t> buffer_;  // translated strip
  std::vector<std::uint8_t> queue_;
  std::vector<std::uint8_t> queueOut_;
  std::size_t queueLength_ = 0;
  int queuedRects_ = 0;
  bool queueCompress_ = false;
  std::size_t lastOutput_ = 0;
  bool queueOn_ = false;
};
