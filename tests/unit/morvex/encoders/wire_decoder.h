// An independent decoder of the rectangles the compressing encoders write (zlib's inflate and
// LZO's bounded decompressor do the work), and a capture of what an encoder sent on its socket.
#pragma once

#include <lzo/lzo1x.h>
#include <zlib.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "morvex/vsocket.h"
#include "rfb/Rect.h"
#include "tests/unit/morvex/socket_test_support.h"

namespace wire {

using Bytes = std::vector<std::uint8_t>;

// Every byte the peer of a VSocket receives until the socket is closed.
class Capture {
 public:
  // behind: the socket's output buffer is on and holds bytes the peer takes only at Finish, so
  // that everything the encoder sends waits behind them (they are not part of what Finish gives).
  explicit Capture(bool behind = false) : pair_(socktest::MakeTcpPair()) {
    // The failures here throw before the reader thread exists. Destroying a running std::thread
    // that was never joined would end the program, and the destructor does not run for a
    // half-built object.
    if (!pair_.socket) throw std::runtime_error("no loopback pair");
    if (behind) {
      // The peer is not reading yet, so these bytes fill the kernel's buffers and the rest stays
      // in the socket's own buffer. If nothing were left there, the case asked for would not
      // exist, hence the check on BufferedBytes.
      const Bytes ahead(kAhead, 0x5A);
      if (!pair_.socket->StartSendBuffer(std::size_t(1) << 28, 0) || !pair_.socket->SendAll(ahead.data(), kAhead) ||
          pair_.socket->BufferedBytes() == 0)
        throw std::runtime_error("no bytes wait in the output buffer");
      ahead_ = kAhead;
    }
    // Started last, when the members it uses are built and ahead_ has its final value.
    reader_ = std::thread([this] {
      {
        std::unique_lock<std::mutex> lock(gateLock_);
        // With nothing ahead the condition holds at once and reading starts immediately; otherwise
        // the thread sleeps until Finish sets open_.
        gateChanged_.wait(lock, [this] { return ahead_ == 0 || open_; });
      }
      std::uint8_t chunk[65536];
      for (;;) {  // ends at the close below; a silent peer cannot hold it beyond the poll limit
        if (!socktest::Readable(pair_.peer.Get(), 30000)) break;
        const ssize_t n = ::recv(pair_.peer.Get(), chunk, sizeof chunk, 0);
        if (n <= 0) break;
        // Needs no lock: the reader alone touches received_ until Finish has joined it.
        received_.insert(received_.end(), chunk, chunk + n);
      }
    });
  }
  ~Capture() { Finish(); }
  VSocket& Socket() { return *pair_.socket; }
  // Flushes and closes the socket; everything it sent.
  const Bytes& Finish() {
    // A joined thread is no longer joinable, so later calls, the destructor's among them, skip the
    // shutdown and return the same bytes.
    if (reader_.joinable()) {
      // Flushed while the gate is still shut, so that what the encoder had queued also waits
      // behind the bytes ahead.
      pair_.socket->FlushQueue();
      {
        std::lock_guard<std::mutex> lock(gateLock_);
        open_ = true;
      }
      gateChanged_.notify_all();
      // Comes after the gate opens: the waiting bytes can drain only once the peer reads.
      if (ahead_ != 0) pair_.socket->StopSendBuffer();
      pair_.socket->Close();
      reader_.join();
      // The min keeps the range valid if the connection ended before the bytes ahead had arrived;
      // the result is then empty.
      received_.erase(received_.begin(), received_.begin() + std::ptrdiff_t(std::min(ahead_, received_.size())));
    }
    return received_;
  }

 private:
  static constexpr std::size_t kAhead = std::size_t(16) << 20;  // more than loopback holds unread
  socktest::TcpPair pair_;
  // Number of leading bytes that Finish cuts off. Zero also means that the reader has no gate to
  // wait for.
  std::size_t ahead_ = 0;
  std::mutex gateLock_;
  std::condition_variable gateChanged_;
  // Guarded by gateLock_, and never set back to false.
  bool open_ = false;
  std::thread reader_;
  Bytes received_;
};

// One entry per header met, in wire order. For a queue block, r holds the header's count and size
// fields and not a place on the screen; its inner rectangles follow as entries of their own.
struct Rect {
  rfb::UpdateRect r;
  std::int32_t encoding;
  bool queued;  // inside a queue block
};

// Holds state across calls to Decode: the inflate streams, the last tile colours and the
// framebuffer. Feed one decoder the output of one encoder, in the order sent, since skipping a
// compressed rectangle would break the ones after it.
class Decoder {
 public:
  Decoder(int width, int height, int bytesPerPixel)
      : fb(std::size_t(width) * height * bytesPerPixel), cache(fb.size()), width_(width), height_(height),
        bpp_(bytesPerPixel) {
    // Three separate streams, because each carries its own history from one piece to the next.
    for (z_stream* s : {&zlib_, &hexRaw_, &hexSub_})
      if (inflateInit(s) != Z_OK) throw std::runtime_error("inflateInit");
    // LZO requires this call before its other functions are used.
    if (lzo_init() != LZO_E_OK) throw std::runtime_error("lzo_init");
  }
  ~Decoder() {
    for (z_stream* s : {&zlib_, &hexRaw_, &hexSub_}) inflateEnd(s);
  }
  // A copied z_stream would share its internal state with the original, and both destructors would
  // then release it.
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes whole rectangles until the bytes are used up; throws std::runtime_error on bad data.
  void Decode(std::span<const std::uint8_t> bytes) {
    // Borrowed, not copied: the bytes must stay alive during the call. A header is 12 bytes, four
    // 16-bit fields and a 32-bit encoding.
    in_ = bytes;
    pos_ = 0;
    while (pos_ < in_.size()) DecodeRect(Take(12), false);
  }

  Bytes fb;     // the viewer's framebuffer, rows of width pixels
  // The decoder only reads this, so the caller must fill it with the cached pixels before decoding
  // a rectangle that refers to them.
  Bytes cache;  // what the viewer's cache holds
  std::vector<Rect> rects;
  bool lastRect = false;

 private:
  // Fields are big-endian on the wire: bytes 0x12 0x34 give 0x1234.
  static std::uint32_t U16(const std::uint8_t* p) { return std::uint32_t(p[0]) << 8 | p[1]; }
  static std::uint32_t U32(const std::uint8_t* p) { return U16(p) << 16 | U16(p + 2); }

  // Reads go through here or Peek, which keep pos_ at or below the size, so the subtraction cannot
  // wrap. The result is a view into the current input, not a copy.
  std::span<const std::uint8_t> Take(std::size_t n) {
    if (in_.size() - pos_ < n) throw std::runtime_error("truncated at " + std::to_string(pos_));
    const auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  // A sync-flushed piece inflated completely; at most `room` bytes.
  static Bytes Inflate(z_stream& s, std::span<const std::uint8_t> piece, std::size_t room) {
    // One byte more than allowed, so that output which is too long can be told from output that
    // just fits.
    Bytes out(room + 1);
    s.next_in = const_cast<Bytef*>(piece.data());
    s.avail_in = uInt(piece.size());
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    const int r = inflate(&s, Z_SYNC_FLUSH);
    // Z_STREAM_END is refused too, since the stream must go on into the next piece. Input left
    // over means that the output filled up or the piece held too much.
    if ((r != Z_OK && r != Z_BUF_ERROR) || s.avail_in != 0) throw std::runtime_error("inflate failed");
    out.resize(out.size() - s.avail_out);
    if (out.size() > room) throw std::runtime_error("inflated beyond the rectangle");
    return out;
  }

  // Does no bounds check; DecodeRect and the tile code check or clip their rectangles first. With
  // width 100 and 4 bytes per pixel, x 5, y 2 is byte (200 + 5) * 4 = 820.
  std::uint8_t* At(int x, int y) { return fb.data() + (std::size_t(y) * width_ + x) * bpp_; }

  void Fill(const rfb::UpdateRect& r, const std::uint8_t* pixel) {
    for (int y = r.y1; y < r.y2; ++y)
      for (int x = r.x1; x < r.x2; ++x) std::memcpy(At(x, y), pixel, bpp_);
  }
  void Put(const rfb::UpdateRect& r, std::span<const std::uint8_t> pixels) {
    // The exact size is demanded, so inflated data that came out short fails here instead of
    // leaving old pixels behind.
    if (pixels.size() != r.Area() * bpp_) throw std::runtime_error("pixel count");
    std::size_t i = 0;
    for (int y = r.y1; y < r.y2; ++y, i += std::size_t(r.x2 - r.x1) * bpp_)
      std::memcpy(At(r.x1, y), pixels.data() + i, std::size_t(r.x2 - r.x1) * bpp_);
  }
  // mask bit set: the next of pixels (or colour 2); clear: the cache pixel (or colour 1).
  void Masked(const rfb::UpdateRect& r, std::span<const std::uint8_t> data, bool twoColour) {
    // Mask bits run on from row to row without padding: a 3 by 3 rectangle has 9 bits in 2 bytes,
    // and its last pixel is the lowest bit of the second byte.
    const std::size_t n = r.Area(), maskBytes = (n + 7) / 8;
    if (data.size() < maskBytes) throw std::runtime_error("short mask");
    std::size_t next = maskBytes, i = 0;
    for (int y = r.y1; y < r.y2; ++y)
      for (int x = r.x1; x < r.x2; ++x, ++i) {
        const bool set = (data[i / 8] >> (i % 8)) & 1;
        const std::uint8_t* src;
        if (twoColour) {
          // The two colours follow the mask directly, first the one for clear bits, then the one
          // for set bits.
          src = data.data() + maskBytes + (set ? bpp_ : 0);
          if (data.size() != maskBytes + 2 * bpp_) throw std::runtime_error("two-colour size");
        } else if (set) {
          if (data.size() < next + bpp_) throw std::runtime_error("short xor pixels");
          src = data.data() + next;
          next += bpp_;
        } else {
          // The cache has the framebuffer's layout, so the pixel comes from the same place on the
          // screen.
          src = cache.data() + (std::size_t(y) * width_ + x) * bpp_;
        }
        std::memcpy(At(x, y), src, bpp_);
      }
    if (!twoColour && next != data.size()) throw std::runtime_error("xor pixels left over");
  }

  // Handles one rectangle whose 12-byte header has been taken already. It reads the payload from
  // the current input, which is the caller's bytes or, inside a queue, the unpacked block.
  void DecodeRect(std::span<const std::uint8_t> h, bool queued) {
    const int x = int(U16(&h[0])), y = int(U16(&h[2])), w = int(U16(&h[4])), hh = int(U16(&h[6]));
    const auto enc = std::int32_t(U32(&h[8]));
    const rfb::UpdateRect r(x, y, x + w, y + hh);
    // Queue headers reuse the position and size fields for other numbers, so they must skip the
    // check against the screen below.
    const bool isQueue = enc == std::int32_t(0xFFFF0008) || enc == std::int32_t(0xFFFF0009);
    // A marker without payload; returning here also keeps its fields out of the bounds check.
    if (enc == -224) {
      lastRect = true;
      rects.push_back({r, enc, queued});
      return;
    }
    if (!isQueue && (r.x2 > width_ || r.y2 > height_)) throw std::runtime_error("rectangle outside the screen");
    rects.push_back({r, enc, queued});
    const std::size_t raw = r.Area() * bpp_, maskBytes = (r.Area() + 7) / 8;
    switch (std::uint32_t(enc)) {
      case 0: Put(r, Take(raw)); break;
      case 0xFFFF0005: Fill(r, Take(bpp_).data()); break;
      // A 32-bit length, then that many compressed bytes. The two mask encodings below use the
      // same zlib_ stream when not queued, so the three share one history and depend on their
      // common order.
      case 6: Put(r, Inflate(zlib_, Take(U32(Take(4).data())), raw)); break;
      case 0xFFFF0002:
        // Inside a queue the block as a whole is compressed, so no length is sent and it must be
        // worked out from the mask. With 16 pixels, 3 bits set and 4 bytes per pixel that is 2 + 3
        // * 4 = 14 bytes.
        if (queued) Masked(r, Take(maskBytes + bpp_ * PopCount(Peek(maskBytes), r.Area())), false);
        else Masked(r, Inflate(zlib_, Take(U32(Take(4).data())), maskBytes + raw), false);
        break;
      case 0xFFFF0003:
        if (queued) Masked(r, Take(maskBytes + 2 * bpp_), true);
        else Masked(r, Inflate(zlib_, Take(U32(Take(4).data())), maskBytes + 2 * bpp_), true);
        break;
      case 9: {
        const auto piece = Take(U32(Take(4).data()));
        Bytes out(raw);
        lzo_uint len = out.size();
        // len goes in as the room available and comes out as the bytes written; a block that ends
        // early is refused as well. Unlike the zlib pieces, each LZO block stands alone.
        if (lzo1x_decompress_safe(piece.data(), piece.size(), out.data(), &len, nullptr) != LZO_E_OK ||
            len != raw)
          throw std::runtime_error("lzo block");
        Put(r, out);
        break;
      }
      case 0xFFFF0008:
      case 0xFFFF0009: DecodeQueue(r, enc == std::int32_t(0xFFFF0009)); break;
      case 8: DecodeZlibHex(r); break;
      // An unknown encoding has no known payload length, so the next header could not be found.
      default: throw std::runtime_error("unexpected encoding " + std::to_string(enc));
    }
  }

  // Looks ahead without moving pos_, so that the following Take still includes the mask.
  std::span<const std::uint8_t> Peek(std::size_t n) {
    if (in_.size() - pos_ < n) throw std::runtime_error("truncated mask");
    return in_.subspan(pos_, n);
  }
  static std::size_t PopCount(std::span<const std::uint8_t> mask, std::size_t bits) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < bits; ++i) n += (mask[i / 8] >> (i % 8)) & 1;
    return n;
  }

  void DecodeQueue(const rfb::UpdateRect& h, bool lzo) {
    // The x field is the number of rectangles, and the unpacked size is split over two fields:
    // width 1 and y 10 mean 65535 + 10 = 65545 bytes.
    const std::size_t count = std::size_t(h.x1), size = std::size_t(h.x2 - h.x1) * 65535 + std::size_t(h.y1);
    const auto piece = Take(U32(Take(4).data()));
    Bytes out(size);
    if (lzo) {
      lzo_uint len = size;
      if (lzo1x_decompress_safe(piece.data(), piece.size(), out.data(), &len, nullptr) != LZO_E_OK || len != size)
        throw std::runtime_error("lzo queue block");
    } else {
      uLongf len = size;
      // A complete zlib stream of its own, so zlib_ and its history are left untouched.
      if (uncompress(out.data(), &len, piece.data(), piece.size()) != Z_OK || len != size)
        throw std::runtime_error("zlib queue block");
    }
    // The inner rectangles are read by the same functions, so the input is switched to the
    // unpacked block and then back. out must outlive the loop because in_ points into it.
    const auto outer = in_;
    const std::size_t outerPos = pos_;
    in_ = out;
    pos_ = 0;
    for (std::size_t i = 0; i < count; ++i) DecodeRect(Take(12), true);
    if (pos_ != out.size()) throw std::runtime_error("queue block bytes left over");
    in_ = outer;
    pos_ = outerPos;
  }

  void DecodeZlibHex(const rfb::UpdateRect& r) {
    for (int ty = r.y1; ty < r.y2; ty += 16)
      for (int tx = r.x1; tx < r.x2; tx += 16) {
        // Tiles at the right and bottom edges are cut to the rectangle: a width of 40 gives tiles
        // of 16, 16 and 8.
        const rfb::UpdateRect t(tx, ty, std::min(tx + 16, r.x2), std::min(ty + 16, r.y2));
        const std::size_t raw = t.Area() * bpp_;
        // The order of the tests matters: raw wins over the two compressed forms, and a tile with
        // none of these three bits has its body directly in the input.
        const std::uint8_t flags = Take(1)[0];
        if (flags & 0x01) {
          Put(t, Take(raw));
        } else if (flags & 0x20) {
          Put(t, Inflate(hexRaw_, Take(U16(Take(2).data())), raw));
        } else if (flags & 0x40) {
          // The inflated body is read as the current input, so TileBody need not know whether it
          // was compressed. Bytes left over afterwards count as an error.
          const Bytes body = Inflate(hexSub_, Take(U16(Take(2).data())), raw + 28);
          const auto outer = in_;
          const std::size_t outerPos = pos_;
          in_ = body;
          pos_ = 0;
          TileBody(t, flags);
          if (pos_ != body.size()) throw std::runtime_error("tile body bytes left over");
          in_ = outer;
          pos_ = outerPos;
        } else {
          TileBody(t, flags);
        }
      }
  }

  // Paints the background first and the subrectangles over it in order, so later ones cover
  // earlier ones. Colours that the flags leave out are taken from an earlier tile.
  void TileBody(const rfb::UpdateRect& t, std::uint8_t flags) {
    if (flags & 0x02) {
      const auto b = Take(bpp_);
      bg_.assign(b.begin(), b.end());
    }
    // Empty until a first background arrives, so a tile that relies on an earlier one is refused
    // when there was none.
    if (bg_.size() != bpp_) throw std::runtime_error("no background");
    Fill(t, bg_.data());
    if (flags & 0x04) {
      const auto f = Take(bpp_);
      fg_.assign(f.begin(), f.end());
    }
    if (!(flags & 0x08)) return;
    const int n = Take(1)[0];
    for (int i = 0; i < n; ++i) {
      // Each subrectangle brings its own colour here, and the last one stays in fg_ for tiles that
      // follow.
      if (flags & 0x10) {
        const auto f = Take(bpp_);
        fg_.assign(f.begin(), f.end());
      }
      if (fg_.size() != bpp_) throw std::runtime_error("no foreground");
      const auto xy = Take(2);
      // Each byte packs two 4-bit values, and sizes are stored less one: bytes 0x35 0x21 mean x 3,
      // y 5, width 3 and height 2 within the tile.
      const int sx = t.x1 + (xy[0] >> 4), sy = t.y1 + (xy[0] & 15);
      const rfb::UpdateRect s(sx, sy, sx + (xy[1] >> 4) + 1, sy + (xy[1] & 15) + 1);
      if (s.x2 > t.x2 || s.y2 > t.y2) throw std::runtime_error("subrectangle outside its tile");
      Fill(s, fg_.data());
    }
  }

  int width_, height_;
  std::size_t bpp_;
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  // One stream for whole rectangles, one for raw tiles and one for tile bodies; mixing them up
  // would make inflate fail or give wrong bytes.
  z_stream zlib_{}, hexRaw_{}, hexSub_{};
  // Kept between tiles and between rectangles, never cleared by the decoder.
  Bytes bg_, fg_;
};

}  // namespace wire
