// The ZlibHex encoder: Hextile tiles, raw tiles deflated into one stream and long subrectangle
// parts into another, written to the socket band by band through a buffer of its own.
#include "morvex/encoders/vncEncodeZlibHex.h"

#include <algorithm>
#include <cstring>

#include "morvex/encoders/Subrects.h"
#include "morvex/vncLog.h"
#include "morvex/vsocket.h"
#include "rdr/Exception.h"
#include "rfb/ByteOrder.h"
#include "rfb/encodingConstants.h"
#include "rfb/messageConstants.h"

namespace {

using rfb::PutU16;

constexpr std::size_t kHeader = rfb::sz_RectHeader;
constexpr int kTile = 16;
// A full tile at four bytes a pixel takes 16 x 16 x 4 = 1024 bytes; smaller pixels and edge tiles
// use only the front of such a block.
constexpr std::size_t kMaxTileBytes = kTile * kTile * 4;
// Hextile's subencoding bits.
constexpr std::uint8_t kRaw = 0x01;
constexpr std::uint8_t kBackgroundSpecified = 0x02;
constexpr std::uint8_t kForegroundSpecified = 0x04;
constexpr std::uint8_t kAnySubrects = 0x08;
constexpr std::uint8_t kSubrectsColoured = 0x10;

// Failure becomes an exception because the viewer would otherwise wait inside a half-sent
// rectangle. Zero bytes count as sent without touching the socket.
void Send(VSocket& socket, const std::uint8_t* data, std::size_t n) {
  if (n != 0 && !socket.QueueSend(data, n)) throw rdr::Exception("ZlibHex encoder: sending to the viewer failed");
}

// The walk of the tile's colours: colour 1 the first pixel, colour 2 the first other one; a
// third colour stops it. The background is the colour counted more often so far (a tie: colour 2).
template <typename Pixel>
struct TileColours {
  Pixel background{};
  Pixel foreground{};
  bool solid = true;
  bool mono = true;
};

// With three or more colours the counts cover only the pixels before the third one, so the
// background is just a guess at the commonest; the tile stays correct because coloured
// subrectangles describe the rest. Pixels A A B C stop at C with counts 2 and 1: background A,
// mono false. Pixels A B A B tie at 2, giving background B and foreground A.
template <typename Pixel>
TileColours<Pixel> ClassifyTileColours(const std::uint8_t* block, std::size_t pixels) {
  TileColours<Pixel> t;
  const Pixel c1 = subrects::Load<Pixel>(block);
  Pixel c2{};
  std::size_t n1 = 0, n2 = 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    const Pixel p = subrects::Load<Pixel>(block + i * sizeof(Pixel));
    if (p == c1) {
      ++n1;
    } else if (t.solid) {
      t.solid = false;
      c2 = p;
      ++n2;
    } else if (p == c2) {
      ++n2;
    } else {
      t.mono = false;
      break;
    }
  }
  t.background = n1 > n2 ? c1 : c2;
  t.foreground = n1 > n2 ? c2 : c1;
  if (t.solid) t.background = c1;
  return t;
}

}  // namespace

vncEncodeZlibHex::vncEncodeZlibHex() : buffer_(kBufferCapacity + 1) {}

vncEncodeZlibHex::~vncEncodeZlibHex() = default;

// Header and pixels, one percent more, and an allowance per tile for flags, colours and length.
// For 64 x 64 at 32 bits: 16396 + 163 + 14 x 5 x 5 + 8 = 16917 bytes. Negative sizes count as
// zero.
std::size_t vncEncodeZlibHex::BufferSizeFor(int width, int height) {
  const std::uint64_t w = width > 0 ? std::uint64_t(width) : 0, h = height > 0 ? std::uint64_t(height) : 0;
  const std::uint64_t bits = RemoteFormat().bitsPerPixel;
  const std::uint64_t c = w * h * bits / 8 + kHeader;
  return std::size_t(c + c / 100 + ((3 * bits) / 8 + 2) * (w / 16 + 1) * (h / 16 + 1) + 8);
}

int vncEncodeZlibHex::RectCountFor(const rfb::UpdateRect&) { return 0; }

// The header goes straight to the socket, the tiles through buffer_, and the tail of the tile data
// stays at the front of dest: the return value is its length, for the caller to send. An empty
// rectangle sends nothing, not even a header.
std::size_t vncEncodeZlibHex::EncodeRectByValue(std::span<const std::uint8_t> source, VSocket& socket,
                                                std::span<std::uint8_t> dest, rfb::UpdateRect rect) {
  if (rect.IsEmpty()) return 0;
  const std::size_t bpp = RemoteBytesPerPixel();
  if ((bpp != 1 && bpp != 2 && bpp != 4) || !WriteRectHeader(dest, rect, rfb::ZlibHexEncoding)) {
    vnclog.Print(LL_ERROR, VNCLOG("zlibhex rectangle %d,%d-%d,%d cannot be encoded"), rect.x1, rect.y1, rect.x2,
                 rect.y2);
    throw rdr::Exception("zlibhex rectangle cannot be encoded");
  }
  Send(socket, dest.data(), kHeader);
  rectangleOverhead_ += kHeader;
  transmittedSize_ += kHeader;
  dataSize_ += std::uint32_t(rect.Area() * bpp);
  std::size_t rest = 0;
  switch (bpp) {
    case 1: rest = EncodeTiles<std::uint8_t>(source, dest, rect, socket); break;
    case 2: rest = EncodeTiles<std::uint16_t>(source, dest, rect, socket); break;
    default: rest = EncodeTiles<std::uint32_t>(source, dest, rect, socket); break;
  }
  // Earlier bands may still wait in buffer_. They must reach the socket before the caller sends
  // the tail left in dest, or the viewer would read the tiles out of order.
  FlushBuffered(socket);
  return rest;
}

template <typename Pixel>
std::size_t vncEncodeZlibHex::EncodeTiles(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest,
                                          const rfb::UpdateRect& rect, VSocket& socket) {
  constexpr std::size_t bpp = sizeof(Pixel);
  std::uint8_t block[kMaxTileBytes];
  // The largest subrectangle part is two 4-byte colours and 1024 bytes of count and records, 1032
  // in all. Twice that, 2064, fits the 2109 bytes left after the three bytes for flag and length.
  std::uint8_t packed[kMaxTileBytes * 2 + 64];  // a compressed piece before it goes into dest
  const auto translate = [&](const rfb::UpdateRect& tile, std::span<std::uint8_t> to) {
    if (!TranslatePixels(source, to, tile)) throw rdr::Exception("zlibhex tile outside the framebuffer");
  };
  // The colours the viewer holds from earlier tiles, so that a tile names only what changed. They
  // start unknown in each rectangle, hence its first tile names a background unless it goes raw.
  Pixel background{}, foreground{};
  bool backgroundValid = false, foregroundValid = false;
  std::size_t at = 0;
  // Hands the finished tiles to the send buffer and starts again at the front of dest; pointers
  // into dest taken before this no longer mark the write position.
  const auto spill = [&] {
    SendBuffered(dest.first(at), socket);
    encodedSize_ += std::uint32_t(at);
    transmittedSize_ += std::uint32_t(at);
    at = 0;
  };
  // A compressed tile built in packed (flag, length, piece) goes where the tile began, or, when
  // it does not fit there, after everything before it through the send buffer.
  const auto emit = [&](std::uint8_t* start, std::size_t length) -> std::uint8_t* {
    PutU16(packed + 1, length);
    const std::size_t n = 3 + length;
    at = std::size_t(start - dest.data());
    if (dest.size() - at >= n) {
      std::memcpy(start, packed, n);
      return start + n;
    }
    // Only the tiles before this one are in the first at bytes, so the uncompressed attempt at
    // start is left behind. Returning the front of dest makes the caller compute at as 0.
    spill();
    SendBuffered(std::span<const std::uint8_t>(packed, n), socket);
    encodedSize_ += std::uint32_t(n);
    transmittedSize_ += std::uint32_t(n);
    return dest.data();
  };

  for (int y = rect.y1; y < rect.y2; y += kTile) {
    for (int x = rect.x1; x < rect.x2; x += kTile) {
      const rfb::UpdateRect tile(x, y, std::min(x + kTile, rect.x2), std::min(y + kTile, rect.y2));
      const int tw = tile.x2 - tile.x1, th = tile.y2 - tile.y1;
      const std::size_t rawBytes = std::size_t(tw) * std::size_t(th) * bpp;
      // The largest a tile written in place can become: flag, two colours and no more than its
      // pixels; a compressed tile that does not fit goes out through the send buffer instead.
      const std::size_t worst = 1 + 2 * bpp + rawBytes;
      // For a full tile at four bytes a pixel the worst case is 1 + 8 + 1024 = 1033 bytes.
      // Checking it here lets the writes below go without bounds checks of their own.
      if (dest.size() - at < worst) spill();
      if (dest.size() < worst) throw rdr::Exception("zlibhex output buffer too small for a tile");

      translate(tile, block);
      std::uint8_t* const start = dest.data() + at;
      std::uint8_t* p = start + 1;
      std::uint8_t flags = 0;
      const TileColours<Pixel> colours = ClassifyTileColours<Pixel>(block, std::size_t(tw) * std::size_t(th));
      if (!backgroundValid || colours.background != background) {
        flags |= kBackgroundSpecified;
        subrects::Store<Pixel>(p, colours.background);
        p += bpp;
        background = colours.background;
        backgroundValid = true;
      }
      // A solid tile is its flag byte and perhaps a background; one that repeats the known
      // background is the single byte 0.
      if (colours.solid) {
        *start = flags;
        at = std::size_t(p - dest.data());
        continue;
      }
      flags |= kAnySubrects;
      if (colours.mono) {
        if (!foregroundValid || colours.foreground != foreground) {
          flags |= kForegroundSpecified;
          subrects::Store<Pixel>(p, colours.foreground);
          p += bpp;
          foreground = colours.foreground;
          foregroundValid = true;
        }
      } else {
        // Coloured subrectangles leave no foreground to carry over, so the next two-colour tile
        // must name its own.
        foregroundValid = false;
        flags |= kSubrectsColoured;
      }

      // Count byte and records, within the raw tile's size.
      std::uint8_t* const countByte = p++;
      std::size_t count = 0;
      const bool coloured = !colours.mono;
      const bool found = subrects::Search<Pixel>(
          std::span(block, rawBytes), tw, th, background, [&](Pixel c, int sx, int sy, int sw, int sh) {
            const std::size_t record = coloured ? bpp + 2 : 2;
            // Refusing a record abandons the search and sends the tile raw. The count must fit one
            // byte, and count and records may not exceed the raw size: a full two-colour tile at
            // one byte a pixel holds at most 127 records (1 + 2 x 127 = 255 of 256), while at four
            // bytes the limit of 255 comes first.
            if (std::size_t(p - countByte) + record > rawBytes || count == 255) return false;
            // After the optional colour come position and size, four bits a number. Sizes are
            // stored less one so that 16 fits: a 16 x 1 piece at 0,2 becomes 0x02 0xF0.
            if (coloured) {
              subrects::Store<Pixel>(p, c);
              p += bpp;
            }
            *p++ = std::uint8_t(sx << 4 | sy);
            *p++ = std::uint8_t((sw - 1) << 4 | (sh - 1));
            ++count;
            return true;
          });

      if (found) {
        *countByte = std::uint8_t(count);
        // The deflated body includes the colours, though the size test below counts only from the
        // count byte: 63 two-colour records (127 bytes) stay plain, 64 (129 bytes) are deflated.
        const std::size_t body = std::size_t(p - (start + 1));
        std::size_t packedLength = 0;
        if (std::size_t(p - countByte) > kPlainSubrectBytes)
          packedLength = CompressTileData(std::span<const std::uint8_t>(start + 1, body), std::span(packed).subspan(3),
                                          subrectStream_);
        // Once deflated, a piece is sent even if it came out longer, because the viewer's inflater
        // must see all of the stream's output.
        if (packedLength != 0) {
          packed[0] = flags | kZlibHex;
          p = emit(start, packedLength);
        } else {
          *start = flags;
        }
      } else {
        // The subrectangles would be longer than the pixels: the tile goes raw, and neither
        // colour is known to the viewer afterwards.
        backgroundValid = foregroundValid = false;
        // Search was given block as writable memory, so the pixels are translated afresh instead
        // of trusting what it left there.
        translate(tile, block);
        std::size_t packedLength = 0;
        if (rawBytes > kRawTileBytes)
          packedLength = CompressTileData(std::span<const std::uint8_t>(block, rawBytes), std::span(packed).subspan(3),
                                          rawStream_);
        if (packedLength != 0) {
          packed[0] = kZlibRaw;
          p = emit(start, packedLength);
        } else {
          *start = kRaw;
          std::memcpy(start + 1, block, rawBytes);
          p = start + 1 + rawBytes;
        }
      }
      at = std::size_t(p - dest.data());
    }
    // The test runs after the last row of tiles too, so the tail returned below is at most 1400
    // bytes.
    if (at > kSendThreshold) spill();
  }
  return at;
}

// The stream starts with its first piece and takes the compression level then; a level chosen
// later does not reach a stream already started. A failed start returns 0 and the piece goes out
// plain.
std::size_t vncEncodeZlibHex::CompressTileData(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                               DeflateStream& stream) {
  if (!stream.Started()) {
    vnclog.Print(LL_DETAIL, VNCLOG("calling deflateInit2 with zlib level:%d"), CompressLevel());
    const DeflateStream::Result r = stream.Start(CompressLevel());
    if (r.outcome == DeflateStream::Outcome::kInitFailed) {
      vnclog.Print(LL_DETAIL, VNCLOG("deflateInit2 returned error:%d:%s"), r.code, r.message);
      return 0;
    }
  }
  if (stream.OutOfStep()) throw rdr::Exception("ZlibHex encoder: deflate stream out of step with the viewer");
  const std::size_t room = std::max(2 * input.size(), DeflateStream::SyncFlushBound(input.size()));
  // This must be refused before Compress runs: afterwards the stream has moved on and its output
  // has to be sent.
  if (output.size() < room) return 0;
  const DeflateStream::Result r =
      stream.Compress(input, output.first(room), [this](z_stream& s, int flush) { return Deflate(s, flush); });
  // The length field has 16 bits, so longer output cannot be sent although the stream has
  // advanced; it ends in the exception below, like lost output.
  if (r.outcome != DeflateStream::Outcome::kDone || r.produced > 0xFFFF) {
    vnclog.Print(LL_DETAIL, VNCLOG("deflate returned error:%d:%s"), r.code, r.message);
    // Output the viewer never receives would leave its stream behind ours for good.
    if (r.outcome != DeflateStream::Outcome::kFailedInStep && r.outcome != DeflateStream::Outcome::kInitFailed)
      throw rdr::Exception("ZlibHex encoder: deflate stream out of step with the viewer");
    return 0;
  }
  return r.produced;
}

void vncEncodeZlibHex::SendBuffered(std::span<const std::uint8_t> bytes, VSocket& socket) {
  // Flushing first keeps the byte order. A piece larger than the whole buffer always triggers this
  // flush, so sending it directly below cannot overtake anything.
  if (buffered_ + bytes.size() > kBufferCapacity) FlushBuffered(socket);
  if (bytes.size() > kBufferCapacity) {
    Send(socket, bytes.data(), bytes.size());
    return;
  }
  std::memcpy(buffer_.data() + buffered_, bytes.data(), bytes.size());
  buffered_ += bytes.size();
}

void vncEncodeZlibHex::FlushBuffered(VSocket& socket) {
  const std::size_t n = buffered_;
  // Cleared before sending, so that an exception does not leave the same bytes queued for a second
  // try.
  buffered_ = 0;
  Send(socket, buffer_.data(), n);
}

// Reports true whenever it returns; a socket failure leaves as an exception from the flush.
bool vncEncodeZlibHex::FlushQueue(VSocket& socket) {
  FlushBuffered(socket);
  return true;
}
