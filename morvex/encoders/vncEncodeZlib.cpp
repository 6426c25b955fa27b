// The Zlib encoder: strips, the per-session deflate stream, the XOR-against-cache forms and
// the queue of small rectangles sent as one one-shot compressed block.
#include "morvex/encoders/vncEncodeZlib.h"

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

// Socket failure leaves by exception, so callers need no result to check. Zero bytes count as
// success without touching the socket.
void Send(VSocket& socket, const std::uint8_t* data, std::size_t n) {
  if (n != 0 && !socket.QueueSend(data, n)) throw rdr::Exception("Zlib encoder: sending to the viewer failed");
}

}  // namespace

vncEncodeZlib::vncEncodeZlib() {
  try {
    // Sized once here: QueueRect copies into it without growing it and relies on its own check
    // against kQueueCapacity.
    queue_.resize(kQueueCapacity + 1);
    queueOut_.resize(kQueueCapacity + kQueueCapacity / 100 + 8);
  } catch (const std::bad_alloc&) {
    vnclog.Print(LL_ERROR, VNCLOG("Memory error"));
    throw;
  }
}

vncEncodeZlib::~vncEncodeZlib() { LogStats("Zlib Xor"); }

// Aims at about 8192 pixels a strip but gives at least two rows: width 100 gives 8192 / 100 = 81
// rows, width 5000 gives 10000 / 5000 = 2. A width of zero or less gives 0, so callers must rule
// that out before dividing by the result.
int vncEncodeZlib::StripHeight(int width) { return width > 0 ? std::max(8192, 2 * width) / width : 0; }

// Besides the counters this restarts the wait for the XOR forms, since rawSeen_ must pass
// xorThreshold_ again, and it discards queued rectangles, reporting each through dropped_ if that
// is set.
void vncEncodeZlib::ResetStats() {
  vncEncoder::ResetStats();
  rawSeen_ = 0;
  DropQueue();
}

// Has a side effect: the XOR threshold becomes twice the raw size of this area, so the XOR forms
// stay off until more than that many raw bytes have been encoded. The 64-bit operands keep the
// product from overflowing int.
std::size_t vncEncodeZlib::BufferSizeFor(int width, int height) {
  const std::uint64_t w = width > 0 ? std::uint64_t(width) : 0, h = height > 0 ? std::uint64_t(height) : 0;
  const std::uint64_t c = w * h * RemoteFormat().bitsPerPixel / 8 + kHeader;
  xorThreshold_ = 2 * c;
  return std::size_t(c + c / 100 + 12);
}

// Also decides queueAllowed_ for the EncodeRect that follows, so it has to run first for the same
// rectangle. Queueing merges strips, which makes the count unknowable in advance; it is therefore
// allowed only when the viewer accepts a last-rectangle marker, and 0 stands for an open count.
// Width 100 and height 200 give strips of 81 rows, so 199 / 81 + 1 = 3 strips.
int vncEncodeZlib::RectCountForByValue(rfb::UpdateRect rect) {
  const int width = rect.x2 - rect.x1, height = rect.y2 - rect.y1;
  const int strips = width > 0 ? (height - 1) / StripHeight(width) + 1 : 1;
  queueAllowed_ = false;
  if (LastRectEnabled() && strips > 1) {
    queueAllowed_ = true;
    return 0;
  }
  return strips;
}

std::size_t vncEncodeZlib::EncodeRect(std::span<const std::uint8_t> source, std::span<const std::uint8_t> xorSource,
                                      VSocket& socket, std::span<std::uint8_t> dest, const rfb::UpdateRect& rect) {
  if (rect.IsEmpty()) return 0;
  const int stripHeight = StripHeight(rect.x2 - rect.x1);
  // PrefetchNextStrip reads this to avoid asking for rows below the rectangle.
  rectBottom_ = rect.y2;
  const auto send = [&](const std::uint8_t* data, std::size_t n) { Send(socket, data, n); };
  // Queued forms write to the socket themselves.
  const auto queued = [&](std::size_t raw) {
    // With an XOR source a strip of any size may turn out solid or two-coloured and be queued;
    // without one, size alone decides, matching the default case in EncodeStrip.
    return queueAllowed_ && (!xorSource.empty() || raw < kQueueSmallBytes);
  };
  return strips::EncodePacked(socket, dest, rect, stripHeight, RemoteBytesPerPixel(), transmittedSize_, send, queued,
                              &StripRoom, [&](const rfb::UpdateRect& strip, std::span<std::uint8_t> out) {
                                return EncodeStrip(source, xorSource, out, strip, socket);
                              });
}

// Worst case over the raw and the deflated form. It has to stay in step with the room
// CompressStrip demands, or strips would fall back to Raw for lack of space.
std::size_t vncEncodeZlib::StripRoom(std::size_t raw) {
  return kHeader + std::max(raw, kLengthField + std::max(raw + raw / 100 + 8, DeflateStream::SyncFlushBound(raw)));
}

// Starts again from source rather than buffer_, so it still works after ChooseXorForm has
// overwritten the translated pixels.
std::size_t vncEncodeZlib::SendRaw(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest,
                                   const rfb::UpdateRect& strip) {
  return vncEncoder::EncodeRect(source, dest, strip);
}

// Returns the bytes left in dest for the caller to send, or 0 when the strip went into the queue.
// The header is first written as Zlib and rewritten in place when another form is chosen.
std::size_t vncEncodeZlib::EncodeStrip(std::span<const std::uint8_t> source, std::span<const std::uint8_t> xorSource,
                                       std::span<std::uint8_t> dest, const rfb::UpdateRect& strip, VSocket& socket) {
  const std::size_t bpp = RemoteBytesPerPixel();
  const std::size_t raw = std::size_t(strip.Area()) * bpp;
  // Every form but the compressed ones writes at most the raw rectangle; those check their room.
  if (bpp == 0 || dest.size() < kHeader + raw || !WriteRectHeader(dest, strip, rfb::ZlibEncoding)) {
    vnclog.Print(LL_ERROR, VNCLOG("zlib rectangle %d,%d-%d,%d cannot be encoded"), strip.x1, strip.y1, strip.x2,
                 strip.y2);
    throw rdr::Exception("zlib rectangle larger than the output buffer");
  }
  rectangleOverhead_ += kHeader;
  dataSize_ += std::uint32_t(raw);
  rawSeen_ += raw;

  // Both buffers grow together, so testing one is enough.
  if (buffer_.size() < raw + 1) {
    buffer_.assign(raw + 1, 0);
    xorBuffer_.assign(raw + 1, 0);
  }
  // Without the XOR forms, untranslated full-width rows are compressed where they lie.
  std::span<const std::uint8_t> pixels;
  // The XOR forms are built in place over the pixels, so they need the writable copy in buffer_
  // and cannot use the source rows directly.
  if (xorSource.empty()) pixels = UntranslatedRows(source, strip);
  if (pixels.empty()) {
    if (!TranslatePixels(source, buffer_, strip)) return SendRaw(source, dest, strip);  // throws
    pixels = std::span<const std::uint8_t>(buffer_).first(raw);
  }
  inputLength_ = raw;

  // rawSeen_ already includes this strip, so the strip that crosses the threshold can itself use
  // the XOR forms.
  const bool xorAllowed = !xorSource.empty() && rawSeen_ > xorThreshold_;
  std::uint8_t* const data = dest.data() + kHeader;
  if (raw <= kRawOnlyBytes) {
    if (queueAllowed_ && xorAllowed) {
      WriteRectHeader(dest, strip, rfb::RawEncoding);
      std::memcpy(data, pixels.data(), raw);
      QueueRect(dest.first(kHeader + raw), socket, false, strip);
      return 0;
    }
    return SendRaw(source, dest, strip);
  }

  form_ = kPlain;
  std::size_t n = raw + raw / 100 + 8;
  if (xorAllowed) {
    if (!TranslatePixels(xorSource, xorBuffer_, strip)) {
      form_ = kPlain;  // a cache that does not cover the strip offers nothing to compare with
    } else {
      // On return buffer_ holds the chosen form's body and n its length. For kPlain the buffer is
      // untouched, so pixels still views the translated strip.
      n = ChooseXorForm(std::span(buffer_).first(raw), std::span<const std::uint8_t>(xorBuffer_).first(raw),
                        strip.x1, strip.y1, strip.x2, strip.y2);
    }
  }

  switch (form_) {
    // The body is one pixel, too short to gain from deflate, so it goes out as it is: 4 bytes
    // after the header at 32 bits per pixel.
    case kSolid:
      WriteRectHeader(dest, strip, rfb::SolidColourEncoding);
      std::memcpy(data, buffer_.data(), n);
      if (queueAllowed_) {
        QueueRect(dest.first(kHeader + n), socket, false, strip);
        return 0;
      }
      return kHeader + n;
    case kTwoColour:
      WriteRectHeader(dest, strip, rfb::TwoColourZlibEncoding);
      // Two-colour bodies are queued whatever their length, unlike the XOR form below, which must
      // be under kQueueSmallBytes.
      if (queueAllowed_) {
        std::memcpy(data, buffer_.data(), n);
        QueueRect(dest.first(kHeader + n), socket, true, strip);
        return 0;
      }
      inputLength_ = n;
      break;
    case kXor:
      WriteRectHeader(dest, strip, rfb::XorZlibEncoding);
      if (queueAllowed_ && n < kQueueSmallBytes) {
        std::memcpy(data, buffer_.data(), n);
        QueueRect(dest.first(kHeader + n), socket, true, strip);
        return 0;
      }
      inputLength_ = n;
      break;
    default:
      // A queued plain strip is labelled Raw because the queue block is compressed as a whole; the
      // session's deflate stream is not involved.
      if (queueAllowed_ && raw < kQueueSmallBytes) {
        WriteRectHeader(dest, strip, rfb::RawEncoding);
        std::memcpy(data, pixels.data(), raw);
        QueueRect(dest.first(kHeader + raw), socket, true, strip);
        return 0;
      }
      inputLength_ = raw;
      break;
  }

  PrefetchNextStrip(source, strip);
  // For the two-colour and XOR forms pixels no longer describes the strip, so the input comes from
  // the rewritten buffer_.
  const std::span<const std::uint8_t> input = form_ == kPlain ? pixels : std::span<const std::uint8_t>(buffer_);
  const std::size_t produced = CompressStrip(input.first(inputLength_), dest, raw);
  return produced != 0 ? produced : SendRaw(source, dest, strip);
}

// The next strip of the rectangle is asked into the cache while this one is deflated, so that
// reading it does not wait for memory.
void vncEncodeZlib::PrefetchNextStrip(std::span<const std::uint8_t> source, const rfb::UpdateRect& strip) const {
  const std::size_t rowBytes = SourceRowBytes(), bpp = LocalBytesPerPixel();
  if (rowBytes == 0 || bpp == 0 || strip.x1 < 0 || strip.y2 < 0 || strip.x2 <= strip.x1) return;
  if (strip.y2 >= rectBottom_) return;
  const std::size_t first = std::size_t(strip.x1) * bpp, length = std::size_t(strip.x2 - strip.x1) * bpp;
  const int next = std::min(rectBottom_ - strip.y2, strip.y2 - strip.y1);
  for (std::size_t y = std::size_t(strip.y2), end = y + std::size_t(next); y < end; ++y) {
    const std::size_t at = y * rowBytes + first;
    // The start is tested first so that the subtraction cannot wrap; a row outside the source ends
    // the prefetch.
    if (at >= source.size() || length > source.size() - at) return;
    for (std::size_t i = 0; i < length; i += 64) __builtin_prefetch(source.data() + at + i, 0, 2);
  }
}

// The strip's header is in dest; gives 16 + L, or 0 when the strip must go out Raw instead.
std::size_t vncEncodeZlib::CompressStrip(std::span<const std::uint8_t> input, std::span<std::uint8_t> dest,
                                         std::size_t raw) {
  if (!stream_.Started()) {
    const DeflateStream::Result r = stream_.Start(CompressLevel());
    if (r.outcome == DeflateStream::Outcome::kInitFailed) {
      vnclog.Print(LL_DETAIL, VNCLOG("deflateInit2 returned error:%d:%s"), r.code, r.message);
      return 0;
    }
  }
  if (stream_.OutOfStep()) throw rdr::Exception("Zlib encoder: deflate stream out of step with the viewer");
  const std::size_t room = std::max(raw + raw / 100 + 8, DeflateStream::SyncFlushBound(input.size()));
  // Without room for the whole flushed piece the stream would be left half way: go Raw first.
  if (dest.size() < kHeader + kLengthField + room) return 0;
  const DeflateStream::Result r = stream_.Compress(
      input, dest.subspan(kHeader + kLengthField, room), [this](z_stream& s, int flush) { return Deflate(s, flush); });
  if (r.outcome != DeflateStream::Outcome::kDone) {
    vnclog.Print(LL_DETAIL, VNCLOG("deflate returned error:%d:%s"), r.code, r.message);
    // Bytes the deflater took in or gave out that the viewer never sees would make every later
    // strip undecodable: the session ends instead.
    if (r.outcome == DeflateStream::Outcome::kOutOfStep)
      throw rdr::Exception("Zlib encoder: deflate stream out of step with the viewer");
    return 0;
  }
  // The length on the wire counts the deflated bytes alone, while encodedSize_ also includes the
  // length field.
  PutU32(dest.data() + kHeader, std::uint32_t(r.produced));
  encodedSize_ += std::uint32_t(r.produced + kLengthField);
  return kHeader + kLengthField + r.produced;
}

// Tries solid, then two colours, then the difference from the cache, and sets form_ to the first
// that applies. The result overwrites the start of data and its length is returned; 0 with form_
// at kPlain means data is unchanged. 1024 pixels of 4 bytes in two colours take a 128-byte mask
// and 8 bytes of colours instead of 4096.
std::size_t vncEncodeZlib::ChooseXorForm(std::span<std::uint8_t> data, std::span<const std::uint8_t> xorData, int x1,
                                         int y1, int x2, int y2) {
  const std::size_t bpp = RemoteBytesPerPixel();
  const std::size_t pixels = std::size_t(rfb::UpdateRect(x1, y1, x2, y2).Area());
  const std::size_t raw = pixels * bpp;
  form_ = kPlain;
  if (bpp == 0 || pixels == 0 || data.size() < raw || xorData.size() < raw) return 0;
  const std::size_t maskBytes = (pixels + 7) / 8;
  mask_.assign(maskBytes, 0);
  const auto pixel = [&](std::span<const std::uint8_t> from, std::size_t i) { return from.data() + i * bpp; };
  // Bits fill each byte from the least significant end: pixel 10 sets bit 2 of byte 1.
  const auto setBit = [&](std::size_t i) { mask_[i / 8] |= std::uint8_t(1u << (i % 8)); };

  // Colour 1 is the first pixel, colour 2 the first other one; a third colour ends the walk.
  std::size_t second = 0;  // index of colour 2's first pixel; 0 while there is none
  bool twoColours = true;
  for (std::size_t i = 1; i < pixels; ++i) {
    if (std::memcmp(pixel(data, i), pixel(data, 0), bpp) == 0) continue;
    // Index 0 can mean none because pixel 0 is colour 1 by definition and the walk starts at 1.
    if (second == 0) second = i;
    if (std::memcmp(pixel(data, i), pixel(data, second), bpp) != 0) {
      twoColours = false;
      break;
    }
    setBit(i);
  }
  if (twoColours && second == 0) {
    form_ = kSolid;
    return bpp;  // the pixel is already at the start
  }
  if (twoColours) {
    // Both colours are saved before the mask is copied, since the mask may overwrite the pixels
    // they come from. Eight bytes hold two pixels of up to 4 bytes.
    std::uint8_t colours[8];
    std::memcpy(colours, pixel(data, 0), bpp);
    std::memcpy(colours + bpp, pixel(data, second), bpp);
    std::memcpy(data.data(), mask_.data(), maskBytes);
    std::memcpy(data.data() + maskBytes, colours, 2 * bpp);
    form_ = kTwoColour;
    return maskBytes + 2 * bpp;
  }

  // Against the cache: a mask of the pixels that differ, then those pixels.
  mask_.assign(maskBytes, 0);
  diff_.clear();
  for (std::size_t i = 0; i < pixels; ++i) {
    if (std::memcmp(pixel(data, i), pixel(xorData, i), bpp) == 0) continue;
    setBit(i);
    diff_.insert(diff_.end(), pixel(data, i), pixel(data, i) + bpp);
    // Gives up as soon as the form cannot win. With 1000 pixels of 4 bytes the mask takes 125
    // bytes, so the 969th differing pixel reaches 125 + 3876 = 4001 against 4000 raw.
    if (maskBytes + diff_.size() >= raw) return 0;  // no better than plain
  }
  std::memcpy(data.data(), mask_.data(), maskBytes);
  if (!diff_.empty()) std::memcpy(data.data() + maskBytes, diff_.data(), diff_.size());
  form_ = kXor;
  return maskBytes + diff_.size();
}

void vncEncodeZlib::QueueRect(std::span<const std::uint8_t> bytes, VSocket& socket, bool compress,
                              const rfb::UpdateRect& screenRect) {
  // The queue is sent before anything is added, so an oversized rectangle sent directly below
  // still follows those queued earlier.
  if (queueLength_ + bytes.size() > kQueueCapacity) SendQueue(socket);
  if (bytes.size() > kQueueCapacity) {  // a complete rectangle of its own
    Send(socket, bytes.data(), bytes.size());
    transmittedSize_ += std::uint32_t(bytes.size());
    return;
  }
  std::memcpy(queue_.data() + queueLength_, bytes.data(), bytes.size());
  queueLength_ += bytes.size();
  queuedRects_.push_back(screenRect);
  // One rectangle worth compressing marks the whole block; the mark stays until the queue is sent
  // compressed or dropped.
  if (compress) queueCompress_ = true;
  // The test comes after the insertion, so a block can hold kQueueMaxRects + 1 rectangles.
  if (int(queuedRects_.size()) > kQueueMaxRects) SendQueue(socket);
}

void vncEncodeZlib::DropQueue() {
  // The list is moved out and the state cleared before the callbacks run, so a callback that
  // reaches this encoder finds an empty queue.
  const std::vector<rfb::UpdateRect> dropped = std::move(queuedRects_);
  queuedRects_.clear();
  queueLength_ = 0;
  queueCompress_ = false;
  if (dropped_)
    for (const rfb::UpdateRect& r : dropped) dropped_(r);
}

// A one-shot zlib block, independent of stream_, so a failure here does not disturb the session's
// stream. destLen carries the room in and the produced size out.
int vncEncodeZlib::CompressQueue(std::uint8_t* dest, unsigned long* destLen, const std::uint8_t* src,
                                 unsigned long srcLen) {
  uLongf len = *destLen;
  const int result = compress(dest, &len, src, srcLen);
  *destLen = len;
  return result;
}

void vncEncodeZlib::SendQueue(VSocket& socket) {
  if (queuedRects_.empty()) return;
  const std::size_t length = queueLength_;
  const std::size_t count = queuedRects_.size();
  // One or two rectangles with nothing marked for compression go out as they are, without the
  // extra queue header.
  if (count <= 2 && !queueCompress_) {
    // Emptied before Send, which may throw, so the same bytes cannot be sent a second time.
    queuedRects_.clear();
    queueLength_ = 0;
    Send(socket, queue_.data(), length);  // each is a complete rectangle
    transmittedSize_ += std::uint32_t(length);
    return;
  }
  const std::size_t bound = compressBound(uLong(length));
  if (queueOut_.size() < kHeader + kLengthField + bound) queueOut_.resize(kHeader + kLengthField + bound);
  unsigned long produced = bound;
  if (CompressQueue(queueOut_.data() + kHeader + kLengthField, &produced, queue_.data(), length) != Z_OK ||
      produced > bound) {
    vnclog.Print(LL_DETAIL, VNCLOG("compression error"));
    DropQueue();  // their areas are marked changed again
    return;
  }
  queuedRects_.clear();
  queueLength_ = 0;
  queueCompress_ = false;

  std::uint8_t* h = queueOut_.data();
  // The rectangle header's position and size fields carry the block's figures: x is the rectangle
  // count, and y and width hold the uncompressed length as remainder and quotient by 65535, as it
  // may not fit 16 bits. A length of 131072 gives y = 2 and width = 2, since 2 * 65535 + 2 =
  // 131072.
  PutU16(h + 0, std::uint32_t(count));
  PutU16(h + 2, std::uint32_t(length % 65535));
  PutU16(h + 4, std::uint32_t(length / 65535));
  PutU16(h + 6, 0);
  PutU32(h + 8, std::uint32_t(rfb::ZlibQueueEncoding));
  PutU32(h + kHeader, std::uint32_t(produced));
  vnclog.Print(LL_DETAIL, VNCLOG("********QUEUEQUEUE********** %d %d %d\r"), int(produced), int(length), int(count));
  rectangleOverhead_ += kHeader;
  encodedSize_ += std::uint32_t(produced + kLengthField);
  transmittedSize_ += std::uint32_t(produced + kHeader + kLengthField);
  Send(socket, queueOut_.data(), kHeader + kLengthField + produced);
}

// The result is true whenever it returns; a socket failure arrives as an exception from Send.
bool vncEncodeZlib::FlushQueue(VSocket& socket) {
  SendQueue(socket);
  return true;
}
