// Tight's piece forms (fill, two colours, indexed, full colour, gradient, JPEG) and the four
// persistent deflate streams; a deflate that fails after its stream moved on ends the session.
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include "rfb/TightConstants.h"
#include "morvex/encoders/TightJpeg.h"
#include "morvex/encoders/vncEncodeTight.h"
#include "morvex/encoders/vncEncodeTightPixels.h"
#include "morvex/vncLog.h"
#include "rdr/Exception.h"

// One persistent deflate stream. zlib's internal state points back at its z_stream, so the struct
// must stay at one address: copying is deleted, and the class holds it through a unique_ptr.
struct vncEncodeTight::Stream {
  z_stream zs{};
  bool active = false;
  // The level deflate is running at now; CompressData compares it with the level asked for and
  // calls deflateParams only when they differ.
  int level = 0;
  bool headerPending = false;  // the zlib header, ahead of the first piece's data
  std::uint8_t header[2] = {};

  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (active) deflateEnd(&zs);
  }
};

// Constructor and destructor are defined here because destroying the unique_ptr members needs
// Stream and tightjpeg::Compressor to be complete types, and the header only declares them.
vncEncodeTight::vncEncodeTight() = default;
vncEncodeTight::~vncEncodeTight() = default;

namespace {

std::uint8_t ZlibControl(int stream) { return std::uint8_t(stream << rfb::TightStreamShift); }

}  // namespace

std::size_t vncEncodeTight::PixelBytes() const {
  return usePixelFormat24_ ? 3 : TranslatedFormat().bitsPerPixel / 8u;
}

// Rebuilds the number from the pixel's bytes in memory order, so the host's own byte order drops
// out. A 16-bit big-endian pixel stored as 12 34 takes b[1] first, then b[0] shifted by 8, giving
// 0x1234.
std::uint32_t vncEncodeTight::LogicalPixel(std::uint32_t raw) const {
  const rfb::PixelFormat& pf = TranslatedFormat();
  std::uint8_t b[4];
  std::memcpy(b, &raw, 4);
  const unsigned n = pf.bitsPerPixel / 8u;
  std::uint32_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= std::uint32_t(b[pf.bigEndian ? n - 1 - i : i]) << (8 * i);
  return v;
}

void vncEncodeTight::Channels(std::size_t i, int out[3]) const {
  if (inPlace_) {
    for (int k = 0; k < 3; ++k) out[k] = pixels_[i * 4 + localOffsets_[k]];
    return;
  }
  const rfb::PixelFormat& pf = TranslatedFormat();
  const std::uint32_t v = LogicalPixel(BeforePixel(i));
  // A shift of 32 or more would be undefined on a 32-bit value, so such a channel reads as 0.
  const auto channel = [v](unsigned shift, unsigned max) { return shift < 32 ? int((v >> shift) & max) : 0; };
  out[0] = channel(pf.redShift, pf.redMax);
  out[1] = channel(pf.greenShift, pf.greenMax);
  out[2] = channel(pf.blueShift, pf.blueMax);
}

// Returns the number of bytes written, by which callers advance headerLen_ or set dataLen. A pixel
// read in place always comes out as three bytes: red, green, blue.
std::size_t vncEncodeTight::PutPixel(std::uint8_t* out, std::uint32_t raw) const {
  const rfb::PixelFormat& pf = TranslatedFormat();
  if (inPlace_) {  // a pixel of the screen's format, whose channel bytes are the viewer's
    std::uint8_t b[4];
    std::memcpy(b, &raw, 4);
    for (int k = 0; k < 3; ++k) out[k] = b[localOffsets_[k]];
    return 3;
  }
  if (!usePixelFormat24_) {
    std::memcpy(out, &raw, pf.bitsPerPixel / 8u);
    return pf.bitsPerPixel / 8u;
  }
  const std::uint32_t v = LogicalPixel(raw);
  // The cast keeps the low eight bits instead of masking with the channel's maximum, so this form
  // fits only channels 8 bits wide.
  const auto channel = [v](unsigned shift) { return std::uint8_t(shift < 32 ? v >> shift : 0); };
  out[0] = channel(pf.redShift);
  out[1] = channel(pf.greenShift);
  out[2] = channel(pf.blueShift);
  return 3;
}

bool vncEncodeTight::SendSolid(Context& c) {
  // PutPixel can write up to 4 bytes. The test comes before the control byte, so a refusal leaves
  // the header untouched.
  if (c.dest.size() < 4) return false;
  HeaderByte(rfb::TightFill);
  c.dataLen = PutPixel(c.dest.data(), monoBackground_);
  return true;
}

bool vncEncodeTight::SendMono(Context& c, int w, int h) {
  HeaderByte(std::uint8_t(rfb::TightExplicitFilter | ZlibControl(1)));
  HeaderByte(rfb::TightFilterPalette);
  // The palette size is sent less one, so 1 means two colours. The background goes first and is
  // therefore index 0, the foreground index 1.
  HeaderByte(1);
  headerLen_ += PutPixel(header_ + headerLen_, monoBackground_);
  headerLen_ += PutPixel(header_ + headerLen_, monoForeground_);

  // Each row is padded to a whole byte: a piece 10 wide and 3 high takes 2 bytes a row, 6 in all.
  const std::size_t rowBytes = (std::size_t(w) + 7) / 8, size = rowBytes * std::size_t(h);
  prepared_.resize(size);
  switch (TranslatedFormat().bitsPerPixel) {
    case 32: tight::MonoBits<4>(pixels_, w, h, monoBackground_, prepared_.data(), pixelMask_); break;
    case 16: tight::MonoBits<2>(pixels_, w, h, monoBackground_, prepared_.data()); break;
    default: tight::MonoBits<1>(pixels_, w, h, monoBackground_, prepared_.data()); break;
  }
  return CompressData(c, 1, {prepared_.data(), size}, c.params->monoZlibLevel, Z_DEFAULT_STRATEGY);
}

// Needs palette_ and the runs to be those FillPalette left for this very piece. The colours go
// into the header in index order, and the data is one index byte per pixel, through stream 2.
bool vncEncodeTight::SendIndexed(Context& c, int w, int h) {
  const int colours = palette_.Size();
  HeaderByte(std::uint8_t(rfb::TightExplicitFilter | ZlibControl(2)));
  HeaderByte(rfb::TightFilterPalette);
  HeaderByte(std::uint8_t(colours - 1));
  for (int i = 0; i < colours; ++i) headerLen_ += PutPixel(header_ + headerLen_, palette_.Colour(i));

  const std::size_t n = std::size_t(w) * std::size_t(h);
  // The worst case is a last run of 9 pixels: it is stored as 32 bytes, 23 of them past the
  // piece's end. Only the first n bytes are handed on for compression.
  prepared_.resize(n + 32);  // room for a short run's stores of 8 bytes at the end
  // The palette's runs of this piece give every pixel's index without looking at the pixels.
  const Run* runs = runs_.data();
  // The runs are used only when they cover every pixel; otherwise the loop further down looks the
  // pixels up one by one.
  if (runPixels_ == n) {
    std::uint8_t indexOf[TightPalette::kMaxColours];
    // Runs name a palette slot while the viewer needs the colour's index, so the mapping is worked
    // out once per piece rather than once per run.
    for (int s = 0; s < colours && s < TightPalette::kMaxColours; ++s) indexOf[s] = std::uint8_t(palette_.IndexOfSlot(s));
    std::uint8_t* o = prepared_.data();
    for (std::size_t i = 0; i < runCount_; ++i) {
      const std::size_t length = runs[i].length;
      const std::uint8_t index = indexOf[std::uint8_t(runs[i].slot)];
      // The multiplication copies the index into all eight bytes: 5 becomes 0x0505050505050505. As
      // the bytes are equal, the host's byte order does not matter.
      const std::uint64_t bytes = index * 0x0101010101010101ull;
      if (length <= 8) {  // most runs of text: one store, the next run writes over the rest
        std::memcpy(o, &bytes, 8);
      } else if (length <= 32) {
        for (int k = 0; k < 32; k += 8) std::memcpy(o + k, &bytes, 8);
      } else {
        std::memset(o, index, length);
      }
      // Advances by the run's true length, not by what was stored, so the next run overwrites the
      // surplus.
      o += length;
    }
    return CompressData(c, 2, {prepared_.data(), n}, c.params->idxZlibLevel, Z_DEFAULT_STRATEGY);
  }
  // Slow path: the palette is searched only when the colour changes from one pixel to the next.
  // Reading pixel 0 first requires a piece that is not empty.
  std::uint32_t last = BeforePixel(0);
  int index = palette_.IndexOf(last);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t p = BeforePixel(i);
    if (p != last) {
      last = p;
      index = palette_.IndexOf(p);
    }
    if (index < 0) return false;  // not reached: every pixel went into the palette
    prepared_[i] = std::uint8_t(index);
  }
  return CompressData(c, 2, {prepared_.data(), n}, c.params->idxZlibLevel, Z_DEFAULT_STRATEGY);
}

// Stream 0 with no filter byte. SendJpeg also falls back to this form, so it must be entered with
// no control byte written yet for the piece.
bool vncEncodeTight::SendFullColor(Context& c, int w, int h) {
  HeaderByte(ZlibControl(0));
  const std::size_t n = std::size_t(w) * std::size_t(h);
  // When pixels go out in the viewer's own format they are compressed straight from pixels_,
  // without a copy.
  if (!usePixelFormat24_)
    return CompressData(c, 0, {pixels_, n * (TranslatedFormat().bitsPerPixel / 8u)},
                        c.params->rawZlibLevel, Z_DEFAULT_STRATEGY);
  prepared_.resize(n * 3);
  const rfb::PixelFormat& pf = TranslatedFormat();
  if (inPlace_)
    tight::PackRgb24Bytes(pixels_, n, localOffsets_, prepared_.data());
  else if (std::size_t off[3]; tight::ByteOffsets(pf, off))
    tight::PackRgb24Bytes(pixels_, n, off, prepared_.data());
  else if (pf.bigEndian)
    tight::PackRgb24<true>(pixels_, n, pf, prepared_.data());
  else
    tight::PackRgb24<false>(pixels_, n, pf, prepared_.data());
  return CompressData(c, 0, {prepared_.data(), n * 3}, c.params->rawZlibLevel, Z_DEFAULT_STRATEGY);
}

namespace {

// The gradient filter's differences of w × h pixels of N bytes: each channel less its prediction
// from the left, upper and upper-left neighbours, as 3 bytes (rgb24) or a pixel of the format.
template <unsigned N, bool BIG>
void GradientRows(const std::uint8_t* before, int w, int h, const rfb::PixelFormat& pf, bool rgb24, const int max[3],
                  int* upperRow, std::uint8_t* o) {
  const unsigned shift[3] = {pf.redShift, pf.greenShift, pf.blueShift};
  const std::uint32_t mask[3] = {pf.redMax, pf.greenMax, pf.blueMax};
  for (int y = 0; y < h; ++y) {
    // Neighbours outside the piece count as 0: the left ones through these arrays, the row above
    // through upperRow, which the caller must have zeroed.
    int left[3] = {0, 0, 0}, upperLeft[3] = {0, 0, 0};
    const std::uint8_t* p = before + std::size_t(y) * std::size_t(w) * N;
    for (int x = 0; x < w; ++x, p += N) {
      const std::uint32_t value = tight::ValueAt<N, BIG>(p);
      std::uint32_t diff[3];
      for (int k = 0; k < 3; ++k) {
        const int cur = shift[k] < 32 ? int((value >> shift[k]) & mask[k]) : 0;
        int& upper = upperRow[std::size_t(x) * 3 + std::size_t(k)];
        // With left 100, upper 120 and upper-left 90 the prediction is 130. Sums outside the
        // channel are clamped, so 200 + 200 - 100 becomes 255 for a maximum of 255.
        const int prediction = std::clamp(left[k] + upper - upperLeft[k], 0, max[k]);
        // The difference wraps within the channel's bits, which relies on max being a power of two
        // less one: 128 against a prediction of 130 gives -2, sent as 254.
        diff[k] = std::uint32_t(cur - prediction) & std::uint32_t(max[k]);
        // The order matters: upperRow still holds the row above here, and it must be kept as the
        // next pixel's upper-left before the current value replaces it.
        upperLeft[k] = upper;
        upper = cur;
        left[k] = cur;
      }
      if (rgb24) {
        for (int k = 0; k < 3; ++k) *o++ = std::uint8_t(diff[k]);
      } else {
        std::uint32_t v = 0;
        for (int k = 0; k < 3; ++k)
          if (shift[k] < 32) v |= diff[k] << shift[k];
        for (unsigned b = 0; b < N; ++b) *o++ = std::uint8_t(v >> (8 * (BIG ? N - 1 - b : b)));
      }
    }
  }
}

}  // namespace

bool vncEncodeTight::SendGradient(Context& c, int w, int h) {
  HeaderByte(std::uint8_t(rfb::TightExplicitFilter | ZlibControl(3)));
  HeaderByte(rfb::TightFilterGradient);

  // Pixels read in place have the screen's layout, not the viewer's. The shifts must match what
  // pixels_ holds; the output is red, green, blue either way.
  const rfb::PixelFormat& pf = PixelsFormat();
  const int max[3] = {usePixelFormat24_ ? 255 : pf.redMax, usePixelFormat24_ ? 255 : pf.greenMax,
                      usePixelFormat24_ ? 255 : pf.blueMax};
  const std::size_t out = PixelBytes(), n = std::size_t(w) * std::size_t(h);
  prepared_.resize(n * out);
  if (gradientRow_.size() < std::size_t(w) * 3) gradientRow_.resize(std::size_t(w) * 3);
  // The row still holds the end of the last gradient piece, and it may be wider than this one, so
  // just the part in use is cleared.
  std::fill_n(gradientRow_.begin(), std::size_t(w) * 3, 0);

  if (pixelsSize_ < n * (pf.bitsPerPixel / 8u)) return false;
  const std::uint8_t* before = pixels_;
  int* upper = gradientRow_.data();
  std::uint8_t* o = prepared_.data();
  const bool rgb24 = usePixelFormat24_;
  if (pf.bitsPerPixel == 32)
    pf.bigEndian ? GradientRows<4, true>(before, w, h, pf, rgb24, max, upper, o)
                 : GradientRows<4, false>(before, w, h, pf, rgb24, max, upper, o);
  else if (pf.bitsPerPixel == 16)
    pf.bigEndian ? GradientRows<2, true>(before, w, h, pf, rgb24, max, upper, o)
                 : GradientRows<2, false>(before, w, h, pf, rgb24, max, upper, o);
  else
    GradientRows<1, false>(before, w, h, pf, rgb24, max, upper, o);
  // Every call here passes a given stream the same strategy, Z_FILTERED for stream 3 and the
  // default for the others, so checking for a changed level alone is enough in CompressData.
  return CompressData(c, 3, {prepared_.data(), n * out}, c.params->gradientZlibLevel, Z_FILTERED);
}

void vncEncodeTight::JpegRow(const void* context, int y, std::uint8_t* rgb) {
  const auto* self = static_cast<const vncEncodeTight*>(context);
  const rfb::PixelFormat& pf = self->TranslatedFormat();
  const std::size_t w = std::size_t(self->jpegWidth_), bpp = pf.bitsPerPixel / 8u;
  const std::size_t first = std::size_t(y) * w;
  // A row that would reach past the readable bytes is delivered black instead of being read.
  if ((first + w) * bpp > self->pixelsSize_) {
    std::memset(rgb, 0, w * 3);
    return;
  }
  const unsigned max[3] = {pf.redMax, pf.greenMax, pf.blueMax};
  for (std::size_t x = 0; x < w; ++x) {
    int ch[3];
    self->Channels(first + x, ch);
    // Narrower channels are stretched to 0..255: a 5-bit value of 20 becomes 20 * 255 / 31 = 164.
    // A maximum of 0 skips the division.
    for (int k = 0; k < 3; ++k)
      rgb[x * 3 + std::size_t(k)] =
          self->usePixelFormat24_ || max[k] == 0 ? std::uint8_t(ch[k]) : std::uint8_t(unsigned(ch[k]) * 255 / max[k]);
  }
}

namespace {

// The layout libjpeg takes directly for 32-bit pixels of 8-bit channels on byte boundaries.
std::optional<tightjpeg::Layout> JpegLayout(const rfb::PixelFormat& pf) {
  if (pf.bitsPerPixel != 32 || !pf.trueColour || pf.redMax != 255 || pf.greenMax != 255 || pf.blueMax != 255)
    return std::nullopt;
  const auto byteOf = [&pf](unsigned shift) {
    // The -1 matches none of the layouts below, so a channel off a byte boundary ends in nullopt.
    if (shift % 8 != 0 || shift > 24) return -1;
    return pf.bigEndian ? 3 - int(shift / 8) : int(shift / 8);
  };
  // Little-endian pixels with red at shift 16, green at 8 and blue at 0 give bytes 2, 1, 0, which
  // is kBgrx.
  const int r = byteOf(pf.redShift), g = byteOf(pf.greenShift), b = byteOf(pf.blueShift);
  if (r == 0 && g == 1 && b == 2) return tightjpeg::Layout::kRgbx;
  if (r == 2 && g == 1 && b == 0) return tightjpeg::Layout::kBgrx;
  if (r == 1 && g == 2 && b == 3) return tightjpeg::Layout::kXrgb;
  if (r == 3 && g == 2 && b == 1) return tightjpeg::Layout::kXbgr;
  return std::nullopt;
}

}  // namespace

std::size_t vncEncodeTight::CompressJpeg(int w, int h, int quality, std::span<std::uint8_t> out) {
  // JpegRow receives only a row number, so the width must be stored before the compressor starts
  // asking for rows.
  jpegWidth_ = w;
  if (!jpeg_) jpeg_ = std::make_unique<tightjpeg::Compressor>();
  const std::size_t stride = std::size_t(w) * 4;
  if (const std::optional<tightjpeg::Layout> layout = JpegLayout(PixelsFormat());
      layout && w > 0 && h > 0 && stride * std::size_t(h) <= pixelsSize_)
    return jpeg_->CompressPixels(w, h, quality, *layout, {pixels_, pixelsSize_}, stride, out);
  return jpeg_->Compress(w, h, quality, JpegRow, this, out);
}

bool vncEncodeTight::SendJpeg(Context& c, int w, int h, int quality) {
  if (LocalFormat().bitsPerPixel == 8) return SendFullColor(c, w, h);
  // A JPEG that would need more bytes than the raw pixels does not fit the limit, and the piece
  // goes out as full colour.
  const std::size_t limit = std::min(c.dest.size(), std::size_t(w) * std::size_t(h) * RemoteBytesPerPixel());
  // Compression runs before any header byte is written, so the fallback to SendFullColor can start
  // the header itself.
  const std::size_t len = CompressJpeg(w, h, quality, c.dest.first(limit));
  if (len == 0 || len > rfb::TightMaxCompactLength) return SendFullColor(c, w, h);
  HeaderByte(rfb::TightJpeg);
  headerLen_ += tight::PutCompactLength(header_ + headerLen_, len);
  c.dataLen = len;
  jpegBands_ = true;
  return true;
}

// Leaves the piece's data at the start of dest and its size in dataLen. False means the viewer's
// stream is unaffected and the piece may go out as Raw; once the deflate stream has moved, a
// failure throws instead.
bool vncEncodeTight::CompressData(Context& c, int stream, std::span<const std::uint8_t> data, int zlibLevel,
                                  int strategy) {
  // Data this short is sent as it is, with no length before it and without touching the stream;
  // the viewer can work out the size from the piece and its filter.
  if (data.size() < rfb::TightMinToCompress) {
    if (c.dest.size() < data.size()) return false;
    std::copy(data.begin(), data.end(), c.dest.begin());
    c.dataLen = data.size();
    return true;
  }

  if (!streams_[stream]) streams_[stream] = std::make_unique<Stream>();
  Stream& s = *streams_[stream];
  z_stream& zs = s.zs;
  if (!s.active) {
    vnclog.Print(LL_DETAIL, VNCLOG("calling deflateInit2 with zlib level:%d"), zlibLevel);
    zs = z_stream{};
    // A raw stream behind the header zlib would write: no piece ends the stream, so the zlib
    // trailer's checksum would be computed for nothing.
    const int rc = deflateInit2(&zs, zlibLevel, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL, strategy);
    if (rc != Z_OK) {
      vnclog.Print(LL_ERROR, VNCLOG("deflateInit2 returned error:%d:%s"), rc, zs.msg ? zs.msg : "");
      return false;
    }
    s.active = true;
    s.level = zlibLevel;
    s.headerPending = true;
  }
  if (s.headerPending) {  // as zlib writes it, for the level of the stream's first data
    const int level = zlibLevel == Z_DEFAULT_COMPRESSION ? 6 : zlibLevel;
    const unsigned flags = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    // For level 6 this is 0x7880. The remainder by 31 is 3, so 28 is added to make a multiple of
    // 31, and the header becomes 78 9C.
    const unsigned header = (Z_DEFLATED + ((MAX_WBITS - 8) << 4)) << 8 | flags << 6;
    s.header[0] = std::uint8_t(header >> 8);
    s.header[1] = std::uint8_t(header + 31 - header % 31);
  }

  // The whole destination is offered: running out of room after the stream took the data would
  // leave the viewer's stream behind ours.
  const std::size_t head = s.headerPending ? sizeof s.header : 0;
  if (c.dest.size() <= head) return false;
  std::memcpy(c.dest.data(), s.header, head);
  const std::size_t room = std::min<std::size_t>(c.dest.size() - head, UINT_MAX);
  zs.next_out = c.dest.data() + head;
  zs.avail_out = uInt(room);
  // Taken before deflateParams, which may itself emit output: those bytes then count both in
  // moved() and in the produced length.
  const uLong in0 = zs.total_in, out0 = zs.total_out;
  const auto moved = [&] { return zs.total_in != in0 || zs.total_out != out0; };
  const auto outOfStep = [] {
    throw rdr::Exception("Tight: deflate failed after its stream moved on; the viewer cannot follow");
  };

  if (zlibLevel != s.level) {
    vnclog.Print(LL_DETAIL, VNCLOG("calling deflateParams with zlib level:%d"), zlibLevel);
    const int rc = deflateParams(&zs, zlibLevel, strategy);
    if (rc != Z_OK) {
      vnclog.Print(LL_ERROR, VNCLOG("deflateParams returned error:%d:%s"), rc, zs.msg ? zs.msg : "");
      if (moved()) outOfStep();
      return false;
    }
    s.level = zlibLevel;
  }

  zs.next_in = data.data();
  zs.avail_in = uInt(data.size());
  // The sync flush brings out everything the viewer needs for this piece, up to a byte boundary,
  // yet keeps the window so later pieces can refer back to it.
  const int rc = deflate(&zs, Z_SYNC_FLUSH);
  const std::size_t produced = std::size_t(zs.total_out - out0) + head;
  // A completely filled output counts as failure even with Z_OK, because the flush may then have
  // more to deliver.
  if (rc != Z_OK || zs.avail_in != 0 || zs.avail_out == 0 || produced > rfb::TightMaxCompactLength) {
    vnclog.Print(LL_ERROR, VNCLOG("deflate() call failed."));
    // The input belongs to the caller and will not outlive the call, so the stream must not keep
    // pointing at it.
    zs.next_in = nullptr;
    zs.avail_in = 0;
    if (moved()) outOfStep();
    return false;
  }
  // Cleared only on success: after a failure that did not move the stream, the next piece must
  // still carry the zlib header.
  s.headerPending = false;
  headerLen_ += tight::PutCompactLength(header_ + headerLen_, produced);
  c.dataLen = produced;
  return true;
}
