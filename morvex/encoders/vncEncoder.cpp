// The encoder base: choice of the translate function and its tables, the palette for
// palettised viewers, and the raw encoding.
#include "morvex/encoders/vncEncoder.h"

#include <algorithm>
#include <new>

#include "morvex/vncLog.h"
#include "morvex/vsocket.h"
#include "rdr/Exception.h"
#include "rfb/ByteOrder.h"
#include "rfb/messageConstants.h"
#include "rfb/encodingConstants.h"
#include "win/display/ScreenDC.h"
#include "win/gdi/Blit.h"

namespace {

using rfb::PutU16;

bool SupportedSize(int bits) { return bits == 8 || bits == 16 || bits == 32; }

// A band of translated raw rows: small enough to stay in the cache until the socket copies it.
constexpr std::size_t kRawBandBytes = 256 * 1024;

// The screen's palette entries copied into the viewer's colour map, little-endian 32 bits.
constexpr rfb::PixelFormat kPaletteEntryFormat = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0};

}  // namespace

vncEncoder::~vncEncoder() = default;

void vncEncoder::ResetStats() {
  dataSize_ = 0;
  rectangleOverhead_ = 0;
  encodedSize_ = 0;
  transmittedSize_ = 0;
}

// Pixels in the viewer's format plus the rectangle header, computed in 64 bits: 100 x 10 at 16
// bits gives 2000 + 12 = 2012. Negative sizes count as zero.
std::size_t vncEncoder::BufferSizeFor(int width, int height) {
  const std::uint64_t w = width > 0 ? std::uint64_t(width) : 0, h = height > 0 ? std::uint64_t(height) : 0;
  return std::size_t(w * h * remoteFormat_.bitsPerPixel / 8 + rfb::sz_RectHeader);
}

// Forwarding to the by-value form lets a subclass override just that one and still be heard
// through both.
int vncEncoder::RectCountFor(const rfb::UpdateRect& rect) { return RectCountForByValue(rect); }

int vncEncoder::RectCountForByValue(rfb::UpdateRect) { return 1; }

// Reads the rectangle straight from the framebuffer and reports failure by returning false,
// leaving it to the caller to throw. The coordinate checks come before the test for emptiness, so
// an empty rectangle with bad coordinates fails too, while a valid empty one succeeds and leaves
// dest alone.
bool vncEncoder::TranslatePixels(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest,
                                 const rfb::UpdateRect& rect) {
  const std::size_t bpp = LocalBytesPerPixel();
  if (transfunc_ == nullptr || bpp == 0 || bytesPerRow_ == 0) return false;
  if (rect.x1 < 0 || rect.y1 < 0 || rect.x2 < rect.x1 || rect.y2 < rect.y1) return false;
  // The rectangle must lie within the framebuffer's width; the rows' end is checked by the
  // translate function against the source's size.
  if (std::uint64_t(rect.x2) > bytesPerRow_ / bpp) return false;
  // With 3200-byte rows and four bytes a pixel, a rectangle starting at 10,2 begins at 2 x 3200 +
  // 10 x 4 = 6440.
  const std::uint64_t start = std::uint64_t(rect.y1) * bytesPerRow_ + std::uint64_t(rect.x1) * bpp;
  if (rect.IsEmpty()) return true;
  if (start >= source.size()) return false;
  return transfunc_(transtable_, localFormat_, transFormat_, source.subspan(std::size_t(start)), bytesPerRow_,
                    dest, rect.x2 - rect.x1, rect.y2 - rect.y1);
}

// This and the next two overloads drop the arguments that raw encoding has no use for and end in
// the plain one, which writes the whole rectangle into dest and sends nothing itself.
std::size_t vncEncoder::EncodeRectByValue(std::span<const std::uint8_t> source, VSocket&,
                                          std::span<std::uint8_t> dest, rfb::UpdateRect rect) {
  return EncodeRect(source, dest, rect);
}

std::size_t vncEncoder::EncodeRect(std::span<const std::uint8_t> source, VSocket&, std::span<std::uint8_t> dest,
                                   const rfb::UpdateRect& rect) {
  return EncodeRect(source, dest, rect);
}

std::size_t vncEncoder::EncodeRect(std::span<const std::uint8_t> source, std::span<const std::uint8_t>, VSocket&,
                                   std::span<std::uint8_t> dest, const rfb::UpdateRect& rect) {
  return EncodeRect(source, dest, rect);
}

// Returns the bytes written, header included. The header must be written first: its success proves
// that dest holds at least a header, without which taking the subspan behind it would be invalid.
std::size_t vncEncoder::EncodeRect(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest,
                                   const rfb::UpdateRect& rect) {
  // An announced rectangle that cannot be written would desynchronise the viewer: the session ends.
  if (!WriteRectHeader(dest, rect, rfb::RawEncoding) ||
      !TranslatePixels(source, dest.subspan(rfb::sz_RectHeader), rect)) {
    vnclog.Print(LL_ERROR, VNCLOG("raw rectangle %d,%d-%d,%d cannot be encoded"), rect.x1, rect.y1, rect.x2,
                 rect.y2);
    throw rdr::Exception("raw rectangle outside the framebuffer or the output buffer");
  }
  // The raw size, whatever the subclass's own buffer size: subclasses fall back to raw through here.
  return vncEncoder::BufferSizeFor(rect.x2 - rect.x1, rect.y2 - rect.y1);
}

// The base keeps nothing back, so there is nothing to send and nothing to fail.
bool vncEncoder::FlushQueue(VSocket&) { return true; }

// Sends a whole raw rectangle itself and returns 0, since nothing is left in scratch for the
// caller. Untranslated pixels go directly from the framebuffer; others go through scratch in bands
// or straight into space reserved in the socket. The bounds are checked before the header is
// queued, because after it the viewer expects exactly width x height pixels.
std::size_t vncEncoder::SendRawRect(std::span<const std::uint8_t> source, VSocket& socket,
                                    std::span<std::uint8_t> scratch, const rfb::UpdateRect& rect) {
  const std::size_t inBpp = LocalBytesPerPixel(), outBpp = RemoteBytesPerPixel();
  // Does not return, so the code after each check may rely on what was checked.
  const auto fail = [&](const char* why) {
    vnclog.Print(LL_ERROR, VNCLOG("raw rectangle %d,%d-%d,%d cannot be sent"), rect.x1, rect.y1, rect.x2, rect.y2);
    throw rdr::Exception(why);
  };
  std::uint8_t header[rfb::sz_RectHeader];
  if (!WriteRectHeader(header, rect, rfb::RawEncoding) || transfunc_ == nullptr || inBpp == 0 || outBpp == 0 ||
      bytesPerRow_ == 0)
    fail("raw rectangle without a translation");
  if (rect.x1 < 0 || rect.y1 < 0 || rect.x2 < rect.x1 || rect.y2 < rect.y1 ||
      std::uint64_t(rect.x2) > bytesPerRow_ / inBpp)
    fail("raw rectangle outside the framebuffer");
  const std::size_t width = std::size_t(rect.x2 - rect.x1), height = std::size_t(rect.y2 - rect.y1);
  // The last row need only reach the rectangle's right edge. With 3200-byte rows, four bytes a
  // pixel and a lower right corner at 100,50, the source must hold 49 x 3200 + 400 = 157200 bytes,
  // not 160000.
  if (width > 0 && height > 0 &&
      (std::uint64_t(rect.y2) - 1) * bytesPerRow_ + std::uint64_t(rect.x2) * inBpp > source.size())
    fail("raw rectangle outside the framebuffer");
  const std::size_t rowIn = width * inBpp, rowOut = width * outBpp;
  const bool copy = transfunc_ == TranslateCopy;
  // At least one row, however wide, and no more than the rectangle has. A row of 1920 pixels at
  // four bytes is 7680 bytes, so a band holds 262144 / 7680 = 34 rows. The inner maximum avoids
  // dividing by zero when the width is 0.
  const std::size_t bandRows =
      std::min(std::max<std::size_t>(kRawBandBytes / std::max<std::size_t>(rowOut, 1), 1), height);
  // scratch needs room for one band only, not for the rectangle, and none at all when the pixels
  // are copied.
  if (!copy && scratch.size() < bandRows * rowOut) fail("raw rectangle larger than the output buffer");
  if (!socket.QueueSend(header, sizeof header)) fail("raw rectangle not sent");
  // An empty rectangle is complete with its header. Leaving here also matters because its corner
  // was not checked against the source's size, so the pointer below could lie outside it.
  if (width == 0 || height == 0) return 0;
  const std::uint8_t* first = source.data() + std::size_t(rect.y1) * bytesPerRow_ + std::size_t(rect.x1) * inBpp;

  if (copy) {
    // Whole rows lie one after the other: one send for all of them.
    const bool contiguous = rowIn == bytesPerRow_;
    // Rows are contiguous only when the rectangle spans the full framebuffer width; a narrower one
    // must skip the rest of each row and is sent row by row.
    const std::size_t rows = contiguous ? 1 : height, bytes = contiguous ? rowIn * height : rowIn;
    for (std::size_t y = 0; y < rows; ++y)
      if (!socket.QueueSend(first + y * bytesPerRow_, bytes)) fail("raw rectangle not sent");
    return 0;
  }
  for (std::size_t y = 0; y < height;) {
    const std::size_t offset = std::size_t(first - source.data()) + y * bytesPerRow_;
    // Once the bytes wait for the viewer, the rest is translated straight into the socket's
    // buffer, where it would otherwise be copied.
    if (std::uint8_t* room = socket.ReserveSend((height - y) * rowOut)) {
      // The reservation covers all remaining rows, so this one translation finishes the rectangle,
      // whatever bands went before it.
      const bool ok = transfunc_(transtable_, localFormat_, transFormat_, source.subspan(offset), bytesPerRow_,
                                 std::span<std::uint8_t>(room, (height - y) * rowOut), int(width), int(height - y));
      // The reservation is closed even when the translation failed, then with 0 bytes, so that no
      // half-translated pixels are sent; only afterwards is the failure reported.
      if (!socket.CommitSend(ok ? (height - y) * rowOut : 0) || !ok) fail("raw rectangle not sent");
      return 0;
    }
    const std::size_t rows = std::min(bandRows, height - y);
    if (!transfunc_(transtable_, localFormat_, transFormat_, source.subspan(offset), bytesPerRow_, scratch,
                    int(width), int(rows)))
      fail("raw rectangle outside the framebuffer");
    // The next band overwrites scratch, which relies on the socket having finished with these
    // bytes when the call returns.
    if (!socket.QueueSend(scratch.data(), rows * rowOut)) fail("raw rectangle not sent");
    y += rows;
  }
  return 0;
}

// Gives a view into source, without copying, when the viewer takes the framebuffer's bytes as they
// are and the rectangle covers whole rows. An empty result means the caller has to translate
// instead. The view lives no longer than the source's memory.
std::span<const std::uint8_t> vncEncoder::UntranslatedRows(std::span<const std::uint8_t> source,
                                                           const rfb::UpdateRect& rect) const {
  const std::size_t bpp = LocalBytesPerPixel();
  if (transfunc_ != TranslateCopy || bpp == 0 || bytesPerRow_ == 0 || rect.IsEmpty()) return {};
  if (rect.x1 != 0 || rect.y1 < 0 || rect.y2 < rect.y1 || std::uint64_t(rect.x2) * bpp != bytesPerRow_) return {};
  const std::uint64_t start = std::uint64_t(rect.y1) * bytesPerRow_;
  const std::uint64_t length = std::uint64_t(rect.y2 - rect.y1) * bytesPerRow_;
  // Comparing with what remains after start, once start is known to be within the source, avoids a
  // sum that could wrap.
  if (start > source.size() || length > source.size() - start) return {};
  return source.subspan(std::size_t(start), std::size_t(length));
}

// For pixels that do not lie in the framebuffer: the caller gives the row length, and source
// begins at the block's first pixel. The translation is the one chosen for the framebuffer, so the
// block must be in the local format.
bool vncEncoder::TranslateBlock(std::span<const std::uint8_t> source, std::size_t sourceRowBytes,
                                std::span<std::uint8_t> dest, int width, int height) const {
  if (transfunc_ == nullptr || width < 0 || height < 0) return false;
  return transfunc_(transtable_, localFormat_, transFormat_, source, sourceRowBytes, dest, width, height);
}

// Positions are sent relative to the origin set by SetRectOrigin: x1 = 1930 with an origin of 1920
// goes out as 10. Only the room in dest is checked; whether the rectangle lies on the screen is
// for the callers to test.
bool vncEncoder::WriteRectHeader(std::span<std::uint8_t> dest, const rfb::UpdateRect& rect,
                                 std::int32_t encoding) const {
  namespace L = rfb::RectHeaderLayout;
  if (dest.size() < rfb::sz_RectHeader) return false;
  std::uint8_t* p = dest.data();
  PutU16(p + L::x, std::uint32_t(rect.x1 - originX_));
  PutU16(p + L::y, std::uint32_t(rect.y1 - originY_));
  PutU16(p + L::width, std::uint32_t(rect.x2 - rect.x1));
  PutU16(p + L::height, std::uint32_t(rect.y2 - rect.y1));
  const auto e = std::uint32_t(encoding);
  // The signed 32-bit encoding number goes out as two halves, the high one first; converting it to
  // unsigned makes the shift well defined for negative numbers.
  PutU16(p + L::encoding, e >> 16);
  PutU16(p + L::encoding + 2, e);
  return true;
}

bool vncEncoder::UseLocalFormat(const rfb::PixelFormat& format, int framebufferWidth) {
  localFormat_ = format;
  // Rows are taken as packed, without padding: 800 pixels at 16 bits make 1600 bytes. A width of 0
  // or less gives 0, which TranslatePixels and SendRawRect refuse.
  bytesPerRow_ = framebufferWidth > 0 ? std::size_t(framebufferWidth) * format.bitsPerPixel / 8 : 0;
  return settranslatefunction();
}

// Either format changing invalidates the translation, so both setters choose it anew; the result
// tells whether the current pair can be served.
bool vncEncoder::UseRemoteFormat(const rfb::PixelFormat& format) {
  remoteFormat_ = format;
  return settranslatefunction();
}

void vncEncoder::ChooseCompressLevel(int n) {
  // The cast turns negative numbers into huge ones, so a single comparison rejects both ends: -1
  // becomes 4294967295 and selects the default.
  compressLevel_ = unsigned(n) < 10 ? n : kDefaultCompressLevel;
}

void vncEncoder::ChooseQualityLevel(int n) { qualityLevel_ = unsigned(n) < 10 ? n : kNoQualityLevel; }

void vncEncoder::SetRectOrigin(std::int32_t x, std::int32_t y) {
  originX_ = x;
  originY_ = y;
}

namespace {

// The served screen's own palette (an X PseudoColor screen: its root visual's colormap).
std::vector<win::PALETTEENTRY> ScreenPalette() {
  std::vector<win::PALETTEENTRY> palette(256);
  win::HDC dc = win::GetDC(nullptr);
  vnclog.Print(LL_ALL, VNCLOG("Using video Palette"));
  const win::UINT n = dc != nullptr ? win::GetSystemPaletteEntries(dc, 0, 256, palette.data()) : 0;
  vnclog.Print(LL_DETAIL, VNCLOG("got %u palette entries"), n);
  if (dc != nullptr) win::ReleaseDC(nullptr, dc);
  // Cut to the entries really read, so a missing device context gives an empty palette and not 256
  // black entries.
  palette.resize(n);
  return palette;
}

}  // namespace

// A palette source set in systemPalette_ takes the place of the screen's. Allocation failures pass
// through, and both callers catch them.
TranslationTable vncEncoder::ColourMapTable(const rfb::PixelFormat& out) {
  const std::vector<win::PALETTEENTRY> palette = systemPalette_ ? systemPalette_() : ScreenPalette();
  return rfbInitColourMapSingleTable(palette, localFormat_, out);
}

// Builds from the local to the translation format, which may differ from the viewer's own. An
// empty table, whether from a failed allocation or from the builder itself, counts as failure.
bool vncEncoder::BuildTable(TranslationTable (*build)(const rfb::PixelFormat&, const rfb::PixelFormat&)) {
  transtable_.clear();
  try {
    transtable_ = build(localFormat_, transFormat_);
  } catch (const std::bad_alloc&) {
    vnclog.Print(LL_ERROR, VNCLOG("malloc == NULL"));
    transtable_.clear();
  }
  return !transtable_.empty();
}

// Tries the cheapest translation first: a plain copy, then moving channels, then tables. The
// function pointer is cleared at the start, so a pair of formats rejected by the checks below
// leaves none behind and later translations are refused.
bool vncEncoder::settranslatefunction() {
  vnclog.Print(LL_DETAIL, VNCLOG("settranslatefunction called"));
  transFormat_ = remoteFormat_;
  transfunc_ = nullptr;
  transtable_.clear();

  if (!SupportedSize(transFormat_.bitsPerPixel)) {
    vnclog.Print(LL_ERROR, VNCLOG("only 8, 16 or 32 bits supported remotely - %d requested"),
                 int(transFormat_.bitsPerPixel));
    return false;
  }
  if (!SupportedSize(localFormat_.bitsPerPixel)) {
    vnclog.Print(LL_ERROR, VNCLOG("only 8, 16 or 32 bits supported locally - %d in use"),
                 int(localFormat_.bitsPerPixel));
    return false;
  }
  if (!remoteFormat_.trueColour && remoteFormat_.bitsPerPixel != 8) {
    vnclog.Print(LL_ERROR, VNCLOG("only 8-bit palette format supported remotely"));
    return false;
  }
  if (!localFormat_.trueColour && localFormat_.bitsPerPixel != 8) {
    vnclog.Print(LL_ERROR, VNCLOG("only 8-bit palette format supported locally"));
    return false;
  }

  if (!remoteFormat_.trueColour) {
    if (!localFormat_.trueColour) {
      if (localFormat_.bitsPerPixel == 8 && remoteFormat_.bitsPerPixel == 8) {
        vnclog.Print(LL_DETAIL, VNCLOG("no encoding required - both 8-bit palettized"));
        // Pixels are palette indexes on both sides and pass unchanged; the colours come right only
        // once the viewer has the map from BuildRemotePalette.
        transfunc_ = TranslateCopy;
        return true;
      }
      vnclog.Print(LL_ERROR, VNCLOG("unknown local pixel format in use!"));
      return false;
    }
    vnclog.Print(LL_DETAIL, VNCLOG("local truecolour, remote palettized.  using BGR233 palette"));
    // Pixels are made as 8-bit true colour, and BuildRemotePalette supplies a colour map that
    // shows each value as its colour. remoteFormat_ stays palettised, which is how that method
    // knows a map is due.
    transFormat_ = BGR233;
  }

  if (!localFormat_.trueColour) {
    vnclog.Print(LL_DETAIL, VNCLOG("using 8-bit colourmap to truecolour translation"));
    transfunc_ = PixelTableFunction(localFormat_.bitsPerPixel, transFormat_.bitsPerPixel);
    try {
      // The table is a snapshot of the palette; after a palette change it must be built again by
      // another call of this method.
      transtable_ = ColourMapTable(transFormat_);
    } catch (const std::bad_alloc&) {
      vnclog.Print(LL_ERROR, VNCLOG("failed to allocate translation table"));
      transtable_.clear();
    }
    return !transtable_.empty();
  }

  const rfb::PixelFormat& l = localFormat_;
  const rfb::PixelFormat& t = transFormat_;
  // Byte order has no meaning for one-byte pixels, so a differing flag must not prevent the copy
  // there.
  const bool sameOrder = l.bitsPerPixel == 8 || (l.bigEndian != 0) == (t.bigEndian != 0);
  if (l.bitsPerPixel == t.bitsPerPixel && l.depth == t.depth && (l.trueColour != 0) == (t.trueColour != 0) &&
      sameOrder && l.redMax == t.redMax && l.greenMax == t.greenMax && l.blueMax == t.blueMax &&
      l.redShift == t.redShift && l.greenShift == t.greenShift && l.blueShift == t.blueShift) {
    vnclog.Print(LL_DETAIL, VNCLOG("no translation required"));
    // TranslateCopy also serves as a mark: SendRawRect and UntranslatedRows compare against it to
    // use the framebuffer's bytes directly.
    transfunc_ = TranslateCopy;
    return true;
  }

  if (ChannelMovesServe(l, t)) {
    vnclog.Print(LL_DETAIL, VNCLOG("channels moved, no LUT"));
    transfunc_ = ChannelMoveFunction(l.bitsPerPixel, t.bitsPerPixel);
    return transfunc_ != nullptr;
  }
  // A 16-bit pixel has only 65536 values, few enough for one table indexed by the whole pixel. The
  // remaining cases, 32-bit screens and 8-bit true-colour ones, look up each channel separately.
  if (l.bitsPerPixel == 16) {
    vnclog.Print(LL_DETAIL, VNCLOG("single LUT used"));
    transfunc_ = PixelTableFunction(l.bitsPerPixel, t.bitsPerPixel);
    return BuildTable(BuildTrueColourPixelTable);
  }
  vnclog.Print(LL_DETAIL, VNCLOG("triple LUT used"));
  transfunc_ = ChannelTableFunction(l.bitsPerPixel, t.bitsPerPixel);
  return BuildTable(BuildTrueColourChannelTables);
}

// Fills dest with 256 entries of four bytes: blue, green, red and zero. It is written only on
// success, and a true-colour viewer gets false, as it has no palette.
bool vncEncoder::BuildRemotePalette(std::span<std::uint8_t, kPaletteBytes> dest) {
  vnclog.Print(LL_DETAIL, VNCLOG("remote palette data requested"));
  // A palettised screen may have changed its colours, so the pixel table is rebuilt together with
  // the map sent to the viewer.
  if (!localFormat_.trueColour && !settranslatefunction()) return false;
  if (remoteFormat_.trueColour) return false;

  localPalette_.clear();
  if (localFormat_.trueColour) {
    vnclog.Print(LL_DETAIL, VNCLOG("generating BGR233 palette data"));
    const rfb::PixelFormat& t = transFormat_;
    // Only an 8-bit true-colour translation has a colour map; anything else would overrun it.
    if (t.bitsPerPixel == 8 && t.trueColour && t.redMax != 0 && t.greenMax != 0 && t.blueMax != 0) {
      localPalette_.assign(kPaletteBytes, 0);
      const auto channel = [](unsigned i, unsigned shift, unsigned max) {
        // Stretches a channel to 0..255: with a maximum of 7, the value 5 becomes 5 x 255 / 7 =
        // 182, and 7 becomes 255. Shifts of 32 or more are undefined in C++, hence the test.
        return std::uint8_t((shift >= 32 ? 0 : (i >> shift) & max) * 255 / max);
      };
      for (unsigned i = 0; i < 256; ++i) {
        localPalette_[i * 4 + 0] = channel(i, t.blueShift, t.blueMax);
        localPalette_[i * 4 + 1] = channel(i, t.greenShift, t.greenMax);
        localPalette_[i * 4 + 2] = channel(i, t.redShift, t.redMax);
      }
    }
  } else {
    vnclog.Print(LL_DETAIL, VNCLOG("generating 8-bit palette data"));
    TranslationTable entries;
    try {
      entries = ColourMapTable(kPaletteEntryFormat);
    } catch (const std::bad_alloc&) {
      vnclog.Print(LL_ERROR, VNCLOG("failed to allocate translation table"));
    }
    // A table of another size is ignored, which leaves localPalette_ empty and lets the size check
    // below report the failure.
    if (entries.size() == 256) {
      localPalette_.resize(kPaletteBytes);
      // Taking the low byte first gives the same layout as the branch above on a host of either
      // byte order: 0x00112233 becomes 33 22 11 00.
      for (std::size_t i = 0; i < entries.size(); ++i)
        for (std::size_t b = 0; b < 4; ++b) localPalette_[i * 4 + b] = std::uint8_t(entries[i] >> (8 * b));
    }
  }
  // Both branches signal failure by leaving the palette empty, so this one test covers them.
  if (localPalette_.size() != kPaletteBytes) {
    vnclog.Print(LL_ERROR, VNCLOG("failed to obtain colour map data!"));
    return false;
  }
  std::copy(localPalette_.begin(), localPalette_.end(), dest.begin());
  return true;
}

void vncEncoder::LogStats(const char* name) const {
  vnclog.Print(LL_DETAIL, VNCLOG("%s encoder stats: rawdata=%d  protocol=%d compressed=%d transmitted=%d"), name,
               int(dataSize_), int(rectangleOverhead_), int(encodedSize_), int(transmittedSize_));
  // Efficiency is the share of the raw size that was saved: 1000 raw bytes sent as 250 give 75%,
  // and sending more than the raw size makes it negative. Without raw data there is nothing to
  // divide by.
  if (dataSize_ != 0) {
    vnclog.Print(LL_DETAIL, VNCLOG("%s encoder efficiency: %.3f%%"), name,
                 (double(dataSize_) - double(transmittedSize_)) * 100.0 / double(dataSize_));
  }
}
