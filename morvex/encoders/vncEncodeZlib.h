// The Zlib encoding: rectangles cut into strips deflated into one stream that lives with the
// encoder, the XOR, solid and two-colour forms against the viewer's cache, and the queue block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "morvex/encoders/DeflateStream.h"
#include "morvex/encoders/vncEncoder.h"

class vncEncodeZlib : public vncEncoder {
 public:
  static constexpr std::size_t kQueueCapacity = 131072;
  static constexpr int kQueueMaxRects = 50;      // one more sends the queue at once
  static constexpr std::size_t kRawOnlyBytes = 16;    // strips up to this size are never compressed
  static constexpr std::size_t kQueueSmallBytes = 1000;  // plain and XOR strips below this are queued
  enum Form { kSolid = 0, kTwoColour = 1, kPlain = 3, kXor = 4 };
  // Told the screen rectangle of every queued rectangle that could not be sent, so that its
  // owner marks it changed again.
  using DroppedRectHandler = std::function<void(const rfb::UpdateRect&)>;

  vncEncodeZlib();
  ~vncEncodeZlib() override;

  void ResetStats() override;
  std::size_t BufferSizeFor(int width, int height) override;
  int RectCountForByValue(rfb::UpdateRect rect) override;
  using vncEncoder::EncodeRect;
  // An empty xorSource switches the XOR forms off. Throws rdr::Exception when the socket fails
  // or the deflate stream has gone out of step with the viewer's.
  std::size_t EncodeRect(std::span<const std::uint8_t> source, std::span<const std::uint8_t> xorSource,
                         VSocket& socket, std::span<std::uint8_t> dest, const rfb::UpdateRect& rect) override;
  bool FlushQueue(VSocket& socket) override;
  virtual const char* Name() const { return "Zlib"; }

  virtual std::size_t EncodeStrip(std::span<const std::uint8_t> source, std::span<const std::uint8_t> xorSource,
                                  std::span<std::uint8_t> dest, const rfb::UpdateRect& strip, VSocket& socket);
  // Decides the form of the strip whose translated pixels are data (xorData: the cache's) and
  // writes its data over data; returns the data's length (0 for the plain form).
  virtual std::size_t ChooseXorForm(std::span<std::uint8_t> data, std::span<const std::uint8_t> xorData, int x1,
                                    int y1, int x2, int y2);
  // bytes is one complete rectangle; screenRect is where it lies on the screen.
  virtual void QueueRect(std::span<const std::uint8_t> bytes, VSocket& socket, bool compress,
                         const rfb::UpdateRect& screenRect);
  virtual void SendQueue(VSocket& socket);

  void SetDroppedRectHandler(DroppedRectHandler handler) { dropped_ = std::move(handler); }
  int LastForm() const { return form_; }
  std::size_t QueuedBytes() const { return queueLength_; }
  int QueuedRects() const { return int(queuedRects_.size()); }
  static int StripHeight(int width);
  // The most a strip of raw bytes can write into the output buffer.
  static std::size_t StripRoom(std::size_t raw);

 protected:
  // Seams for tests that force the failures of the two compressors.
  virtual int Deflate(z_stream& stream, int flush) { return DeflateStream::DefaultDeflate(stream, flush); }
  virtual int CompressQueue(std::uint8_t* dest, unsigned long* destLen, const std::uint8_t* src,
                            unsigned long srcLen);

 private:
  std::size_t CompressStrip(std::span<const std::uint8_t> input, std::span<std::uint8_t> dest, std::size_t raw);
  std::size_t SendRaw(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest,
                      const rfb::UpdateRect& strip);
  void DropQueue();
  void PrefetchNextStrip(std::span<const std::uint8_t> source, const rfb::UpdateRect& strip) const;

  std::vector<std::uint8_t> buffer_;     // translated strip, then the form's data
  std::vector<std::uint8_t> xorBuffer_;  // the cache's strip, translated
  std::size_t inputLength_ = 0;
  int rectBottom_ = 0;  // of the rectangle being encoded: no strip is prefetched below it
  DeflateStream stream_;
  int form_ = kPlain;
  std::vector<std::uint8_t> mask_;
  std::vector<std::uint8_t> diff_;  // the pixels that differ from the cache, in order
  std::vector<std::uint8_t> queue_;
  std::vector<std::uint8_t> queueOut_;
  std::size_t queueLength_ = 0;
  std::vector<rfb::UpdateRect> queuedRects_;
  bool queueCompress_ = false;
  bool queueAllowed_ = false;
  std::uint64_t xorThreshold_ = 0;
  std::uint64_t rawSeen_ = 0;  // the raw-data counter without its 32-bit wrap
  DroppedRectHandler dropped_;
};
