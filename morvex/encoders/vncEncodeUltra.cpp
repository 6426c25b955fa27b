// The Ultra encoder: LZO1X-1 per strip, small strips as Raw rectangles in queue blocks.
#include "morvex/encoders/vncEncodeUltra.h"

#include <lzo/lzo1x.h>

#include <algorithm>
#include <cstring>

#include "morvex/encoders/StripPacking.h"
#include "morvex/vncLog.h"
#include "morvex/vsocket.h"
#include "rdr/Exception.h"
#include "rfb/ByteOrder.h"
#include "rfb/encodingConstants.h"
#include "rfb/messageConstants.h"

namespace {

using rfb::PutU16;
using rfb::PutU32;

constexpr std::size_t kHeader = rfb::sz_RectHeader;
constexpr std::size_t kLengthField = 4;

// Zero bytes are skipped without touching the socket, and a refused send becomes an exception, so
// callers have no result to check.
void Send(VSocket& socket, const std::uint8_t* data, std::size_t n) {
  if (n != 0 && !socket.QueueSend(data, n)) throw rdr::Exception("Ultra encoder: sending to the viewer failed");
}

// The one work memory of LZO1X-1 in the process: every encoder uses it under the update lock.
alignas(16) unsigned char lzoWorkMemory[LZO1X_1_MEM_COMPRESS];

// The library is initialised on the first call only and the result is kept: after a failure
// Compress returns false each time, and pixels go out Raw.
bool LzoReady() {
  static const bool ready = lzo_init() == LZO_E_OK;
  return ready;
}

}  // namespace

vncEncodeUltra::vncEncodeUltra() {
  try {
    // queueOut_ holds the header, the length field and the worst-case output of a full queue, so
    // SendQueue can compress any length up to kQueueCapacity.
    queue_.resize(kQueueCapacity + 1);
    queueOut_.resize(kHeader + kLengthField + CompressBound(kQueueCapacity));
  } catch (const std::bad_alloc&) {
    vnclog.Print(LL_ERROR, VNCLOG("Memory error"));
    throw;
  }
}

vncEncodeUltra::~vncEncodeUltra() { LogStats("Ultra "); }

// A strip covers about 16384 pixels but at least two rows: width 100 gives 16384 / 100 = 163 rows,
// width 10000 gives 20000 / 10000 = 2. A width of zero or less gives 0 rather than a division by
// zero.
int vncEncodeUltra::StripHeight(int width) { return width > 0 ? std::max(16384, 2 * width) / width : 0; }

void vncEncodeUltra::ResetStats() {
  vncEncoder::ResetStats();
  // Every queued rectangle has been sent by its QueueRect, so nothing is lost here.
  queueLength_ = 0;
  // Count and length are cleared together, because SendQueue takes a count of zero to mean that
  // nothing is queued.
  queuedRects_ = 0;
  queueCompress_ = false;
  queueOn_ = true;
}

// Takes the larger of two needs: the whole rectangle with a margin of 1/64 plus 35 bytes, and one
// strip at its worst compressed size. Negative sizes count as zero, and the 64-bit arithmetic
// keeps the products from overflowing int.
std::size_t vncEncodeUltra::BufferSizeFor(int width, int height) {
  const std::uint64_t w = width > 0 ? std::uint64_t(width) : 0, h = height > 0 ? std::uint64_t(height) : 0;
  const std::uint64_t bpp = RemoteFormat().bitsPerPixel / 8u;
  const std::uint64_t c = w * h * bpp + kHeader;
  const std::uint64_t rows = std::min<std::uint64_t>(h, std::uint64_t(std::max(StripHeight(width), 0)));
  const std::uint64_t strip = w * rows * bpp;
  return std::size_t(std::max(c + c / 64 + 35, kHeader + kLengthField + CompressBound(std::size_t(strip))));
}

int vncEncodeUltra::RectCountForByValue(rfb::UpdateRect) { return 0; }

std::size_t vncEncodeUltra::EncodeRect(std::span<const std::uint8_t> source, VSocket& socket,
                                       std::span<std::uint8_t> dest, const rfb::UpdateRect& rect) {
  if (rect.IsEmpty()) return 0;
  const int stripHeight = StripHeight(rect.x2 - rect.x1);
  const auto send = [&](const std::uint8_t* data, std::size_t n) { Send(socket, data, n); };
  // Small strips go through the queue, which writes to the socket itself.
  const auto queued = [](std::size_t raw) { return raw < kQueueSmallBytes; };
  // The predicate uses the same kQueueSmallBytes limit as EncodeStrip; the two must change
  // together, since a queued strip returns no bytes to send.
  return strips::EncodePacked(socket, dest, rect, stripHeight, RemoteBytesPerPixel(), transmittedSize_, send, queued,
                              &StripRoom, [&](const rfb::UpdateRect& strip, std::span<std::uint8_t> out) {
                                return EncodeStrip(source, out, strip, socket);
                              });
}

// A strip may leave either as Raw or as a length field with compressed data, so the room covers
// whichever is larger.
std::size_t vncEncodeUltra::StripRoom(std::size_t raw) {
  return kHeader + std::max(raw, kLengthField + CompressBound(raw));
}

// LZO1X-1 does not check the output's size itself, so the worst case must fit before it is called.
// On failure produced stays 0, unless the library itself succeeded. The shared work memory means
// that two calls must never overlap.
bool vncEncodeUltra::Compress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t& produced) {
  produced = 0;
  if (!LzoReady() || out.size() < CompressBound(in.size())) return false;
  lzo_uint len = 0;
  if (lzo1x_1_compress(in.data(), lzo_uint(in.size()), out.data(), &len, lzoWorkMemory) != LZO_E_OK) return false;
  produced = std::size_t(len);
  lastOutput_ = produced;
  return produced <= out.size();
}

// Returns the bytes left in dest for the caller to send, or 0 when the strip has already gone out
// through the queue.
std::size_t vncEncodeUltra::EncodeStrip(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest,
                                        const rfb::UpdateRect& strip, VSocket& socket) {
  const std::size_t bpp = RemoteBytesPerPixel();
  const std::size_t raw = std::size_t(strip.Area()) * bpp;
  if (bpp == 0 || dest.size() < kHeader + raw || !WriteRectHeader(dest, strip, rfb::UltraEncoding)) {
    vnclog.Print(LL_ERROR, VNCLOG("ultra rectangle %d,%d-%d,%d cannot be encoded"), strip.x1, strip.y1, strip.x2,
                 strip.y2);
    throw rdr::Exception("ultra rectangle larger than the output buffer");
  }
  rectangleOverhead_ += kHeader;
  dataSize_ += std::uint32_t(raw);
  // The buffer only grows, so later strips of the same size or smaller reuse it.
  if (buffer_.size() < raw + 1) buffer_.assign(raw + 1, 0);
  // Untranslated full-width rows are compressed where they lie.
  std::span<const std::uint8_t> pixels = UntranslatedRows(source, strip);
  if (pixels.empty()) {
    if (!TranslatePixels(source, buffer_, strip)) return vncEncoder::EncodeRect(source, dest, strip);  // throws
    pixels = std::span<const std::uint8_t>(buffer_).first(raw);
  }

  if (raw <= kRawOnlyBytes && !queueOn_) return vncEncoder::EncodeRect(source, dest, strip);
  if (queueOn_ && raw < kQueueSmallBytes) {
    // Replaces the Ultra header written by the check above, making dest a complete Raw rectangle
    // that can be sent alone or inside a queue block.
    WriteRectHeader(dest, strip, rfb::RawEncoding);
    std::memcpy(dest.data() + kHeader, pixels.data(), raw);
    QueueRect(dest.first(kHeader + raw), socket, raw > kRawOnlyBytes);
    return 0;
  }

  std::size_t produced = 0;
  if (dest.size() >= kHeader + kLengthField + CompressBound(raw) &&
      Compress(pixels, dest.subspan(kHeader + kLengthField), produced) &&
      produced <= raw) {
    // The length goes in last, into the gap left before the data, because it is known only after
    // compression.
    PutU32(dest.data() + kHeader, std::uint32_t(produced));
    encodedSize_ += std::uint32_t(produced + kLengthField);
    rectangleOverhead_ += kHeader;
    return kHeader + kLengthField + produced;
  }
  // Incompressible: the pixels already translated go out Raw, as the base encoder would send them.
  WriteRectHeader(dest, strip, rfb::RawEncoding);
  // pixels still points into source or buffer_, so it is intact even if a compression attempt has
  // written over dest.
  std::memcpy(dest.data() + kHeader, pixels.data(), raw);
  return kHeader + raw;
}

void vncEncodeUltra::QueueRect(std::span<const std::uint8_t> bytes, VSocket& socket, bool compress) {
  // What is queued goes out first, so a rectangle too large for the queue cannot overtake it.
  if (queueLength_ + bytes.size() > kQueueCapacity) SendQueue(socket);
  if (bytes.size() > kQueueCapacity) {  // a complete rectangle of its own
    Send(socket, bytes.data(), bytes.size());
    transmittedSize_ += std::uint32_t(bytes.size());
    return;
  }
  std::memcpy(queue_.data() + queueLength_, bytes.data(), bytes.size());
  queueLength_ += bytes.size();
  ++queuedRects_;
  if (compress) queueCompress_ = true;
  // Sending at once leaves the queue empty on return and keeps this rectangle ahead of the strips
  // that follow.
  SendQueue(socket);
}

void vncEncodeUltra::SendQueue(VSocket& socket) {
  if (queuedRects_ == 0) return;
  const std::size_t length = queueLength_;
  const int count = queuedRects_;
  const bool compress = count > 2 || queueCompress_;
  // The state is cleared before sending, so an exception from Send does not leave the block queued
  // for a second try. The bytes in queue_ stay valid, and length and count were saved above.
  queueLength_ = 0;
  queuedRects_ = 0;
  queueCompress_ = false;
  std::size_t produced = 0;
  if (compress &&
      Compress(std::span<const std::uint8_t>(queue_).first(length),
               std::span(queueOut_).subspan(kHeader + kLengthField), produced) &&
      produced <= length) {
    std::uint8_t* h = queueOut_.data();
    // The rectangle's position and size fields carry the block's figures instead: the number of
    // rectangles, then the uncompressed length split by 65535, not 65536. A length of 70000 is
    // written as 4465 and 1, read back as 1 * 65535 + 4465.
    PutU16(h + 0, std::uint32_t(count));
    PutU16(h + 2, std::uint32_t(length % 65535));
    PutU16(h + 4, std::uint32_t(length / 65535));
    PutU16(h + 6, 0);
    PutU32(h + 8, std::uint32_t(rfb::UltraQueueEncoding));
    PutU32(h + kHeader, std::uint32_t(produced));
    vnclog.Print(LL_DETAIL, VNCLOG("********QUEUEQUEUE********** %d %d %d\r"), int(produced), int(length), count);
    rectangleOverhead_ += kHeader;
    encodedSize_ += std::uint32_t(produced + kLengthField);
    transmittedSize_ += std::uint32_t(produced + kHeader + kLengthField);
    Send(socket, queueOut_.data(), kHeader + kLengthField + produced);
    return;
  }
  Send(socket, queue_.data(), length);  // each is a complete Raw rectangle
  // Counted here because EncodeStrip reports 0 bytes for a queued strip.
  transmittedSize_ += std::uint32_t(length);
}

// Does nothing on an empty queue. The result is always true; a failed send arrives as an exception
// from Send.
bool vncEncodeUltra::FlushQueue(VSocket& socket) {
  SendQueue(socket);
  return true;
}
