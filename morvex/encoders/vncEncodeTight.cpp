// Tight: the search for solid areas, the cutting into pieces and the choice of each piece's form.
// The forms themselves and the compression are in vncEncodeTightForms.cpp.
#include "morvex/encoders/vncEncodeTight.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "rfb/TightConstants.h"
#include "morvex/encoders/vncEncodeTightParams.h"
#include "morvex/encoders/vncEncodeTightPixels.h"
#include "morvex/vncLog.h"
#include "morvex/vsocket.h"
#include "rdr/Exception.h"
#include "rfb/encodingConstants.h"
#include "rfb/messageConstants.h"

using tight::Params;

namespace {

// Cuts a rectangle into Tight pieces and sends them as they are made. EncodeRectByValue checks the
// rectangle, decides where pixels are read from and calls Encode, which with LastRect on looks for
// large solid areas, sends them as fills and recurses on what surrounds them. The rest reaches
// SendSubrect, which loads a piece, counts its colours and picks a form. Sizes returned are bytes
// of the latest piece still waiting to be sent, and they must go out before another piece is made.
// Context holds the data of one rectangle; pixels_, palette_ and header_ belong to the current
// piece.
constexpr std::uint64_t kMinSplitRectSize = 4096;  // LastRect rectangles searched for solid areas
constexpr int kMinSolidSubrectSize = 2048;
constexpr int kSolidTile = 16;
constexpr int kTranslateRows = 32;  // translated ahead of the search at a time

}  // namespace

std::size_t vncEncodeTight::BufferSizeFor(int, int) {
  // Sized for the largest pieces of any level: the viewer may raise the level after the client
  // buffer was made for this encoder.
  const std::uint64_t b = std::uint64_t(RemoteBytesPerPixel()) * tight::kLargestPiece;
  // Slightly more than the raw pixels: 262144 bytes become 264781. The 16 spare bytes have room
  // for the header SendRaw puts before its pixels.
  return std::size_t(b + b / 100 + 16);
}

int vncEncodeTight::RectCountFor(const rfb::UpdateRect& rect) {
  // Zero because the solid areas decide the number of pieces, and they are found only while
  // encoding.
  if (LastRectEnabled() && rect.Area() >= kMinSplitRectSize) return 0;
  const Params& p = tight::ParamsFor(CompressLevel());
  const std::int64_t w = std::max(0, rect.x2 - rect.x1), h = std::max(0, rect.y2 - rect.y1);
  if (w <= p.maxRectWidth && w * h <= p.maxRectSize) return 1;
  const std::int64_t subW = std::min<std::int64_t>(w, p.maxRectWidth);
  const std::int64_t subH = p.maxRectSize / subW;
  // Must agree with the cutting in SendRectSimple, as the viewer is told this number. Both
  // divisions round up: with limits of 2048 in width and 65536 in pixels, 3000 × 100 gives subW
  // 2048, subH 32 and 2 × 4 = 8 pieces.
  return int(((w + subW - 1) / subW) * ((h + subH - 1) / subH));
}

int vncEncodeTight::PieceRows(const Params& p, int width) const {
  // width must be above zero. With a limit of 65536 pixels and a width of 600 this is 109 rows,
  // cut to 96 when whole bands are wanted.
  const int rows = p.maxRectSize / width;
  // Pieces that may go JPEG are cut in whole bands of 16 rows, which libjpeg codes at once (2 x 2
  // subsampled): a piece of 17 rows would cost it two bands. So from a rectangle's top while a
  // quality level is set, and after each JPEG piece; after other pieces as many rows as fit. Only
  // where the update's rectangles are not counted ahead (LastRect).
  return jpegBands_ && LastRectEnabled() && rows > 16 ? rows - rows % 16 : rows;
}

std::size_t vncEncodeTight::EncodeRectByValue(std::span<const std::uint8_t> source, VSocket& socket,
                                              std::span<std::uint8_t> dest, rfb::UpdateRect rect) {
  const rfb::PixelFormat& pf = TranslatedFormat();
  if (pf.bitsPerPixel != 8 && pf.bitsPerPixel != 16 && pf.bitsPerPixel != 32)
    throw rdr::Exception("Tight: no translation for the client's format");
  if (rect.x1 < 0 || rect.y1 < 0 || rect.x2 < rect.x1 || rect.y2 < rect.y1 || rect.x2 > 0xFFFF ||
      rect.y2 > 0xFFFF)
    throw rdr::Exception("Tight: rectangle outside the framebuffer");

  const Params& p = tight::ParamsFor(CompressLevel());
  // One byte more than the largest piece at this level, the same sum SendSubrect tests against.
  const std::size_t beforeSize = std::size_t(pf.bitsPerPixel / 8) * std::size_t(p.maxRectSize) + 1;
  if (before_.size() < beforeSize) before_.resize(beforeSize);
  usePixelFormat24_ = pf.bitsPerPixel == 32 && pf.depth == 24 && pf.redMax == 255 && pf.greenMax == 255 &&
                      pf.blueMax == 255;
  std::size_t viewerOffsets[3];
  // Screens in the host's byte order only, as the translation reads them.
  inPlace_ = inPlaceAllowed_ && usePixelFormat24_ && pf.trueColour && LocalFormat().trueColour &&
             (LocalFormat().bigEndian != 0) == (std::endian::native == std::endian::big) &&
             tight::ByteOffsets(pf, viewerOffsets) && tight::ByteOffsets(LocalFormat(), localOffsets_);
  pixelMask_ = 0xFFFFFFFFu;
  if (inPlace_) {
    // Colours differ as the translated pixels do: a copy keeps the pad bits, a move drops them.
    if (!TranslationCopies()) {
      std::uint8_t m[4] = {};
      // With colours at byte offsets 2, 1 and 0 the fourth byte stays zero, so pixels that differ
      // only in padding compare equal. Building the mask byte by byte keeps it right for either
      // byte order of the host.
      for (const std::size_t o : localOffsets_) m[o] = 0xFF;
      std::memcpy(&pixelMask_, m, 4);
    }
    const std::uint64_t rowBytes = SourceRowBytes();
    // Reading in place goes around TranslatePixels and its checks, so the bounds are tested here:
    // a row must reach the right edge, and the source must reach the end of the rectangle's last
    // row.
    if (rowBytes == 0 || std::uint64_t(rect.x2) * 4 > rowBytes ||
        (!rect.IsEmpty() && std::uint64_t(rect.y2 - 1) * rowBytes + std::uint64_t(rect.x2) * 4 > source.size()))
      throw rdr::Exception("Tight: rectangle outside the framebuffer");
  }

  // The empty screenRect makes TranslatePiece translate each piece by itself, unless a branch
  // below sets it for the search.
  Context c{source, &socket, dest, &p, {}, 0, rect.y1};
  jpegBands_ = QualityLevel() != kNoQualityLevel && LocalFormat().bitsPerPixel != 8 && pf.bitsPerPixel != 8;
  if (inPlace_ && LastRectEnabled() && rect.Area() >= kMinSplitRectSize) {
    c.screenRect = rect;
    // Marks all rows as done, so TranslateScreenRows returns at once when the screen is read in
    // place.
    c.translatedTo = rect.y2;
  } else if (LastRectEnabled() && rect.Area() >= kMinSplitRectSize) {
    // The search compares the pixels as the viewer gets them, so a solid area is one for the viewer.
    // Rows are translated as the search and the pieces reach them, so that they are still in the
    // cache when read; the last row is translated first to check that the whole rectangle can be.
    screen_.resize(std::size_t(rect.Area()) * (pf.bitsPerPixel / 8u));
    c.screenRect = rect;
    const std::size_t rowBytes = std::size_t(rect.x2 - rect.x1) * (pf.bitsPerPixel / 8u);
    if (!TranslatePixels(source, std::span(screen_).subspan(std::size_t(rect.y2 - 1 - rect.y1) * rowBytes),
                         {rect.x1, rect.y2 - 1, rect.x2, rect.y2}))
      throw rdr::Exception("Tight: rectangle outside the framebuffer");
    TranslateScreenRows(c, rect.y1 + 1);
  }
  return Encode(c, rect);
}

// Makes the rows above bottom ready in screen_, in order and at least 32 at a time, but not past
// the rectangle. For a tall rectangle starting at 0 with 32 rows done, a bottom of 20 does nothing
// and a bottom of 33 translates rows 32 to 63.
void vncEncodeTight::TranslateScreenRows(Context& c, int bottom) {
  if (bottom <= c.translatedTo) return;
  const int to = std::min(c.screenRect.y2, std::max(bottom, c.translatedTo + kTranslateRows));
  const rfb::UpdateRect& r = c.screenRect;
  const std::size_t rowBytes = std::size_t(r.x2 - r.x1) * (TranslatedFormat().bitsPerPixel / 8u);
  const std::size_t at = std::size_t(c.translatedTo - r.y1) * rowBytes;
  if (!TranslatePixels(c.source, std::span(screen_).subspan(at), {r.x1, c.translatedTo, r.x2, to}))
    throw rdr::Exception("Tight: rectangle outside the framebuffer");
  c.translatedTo = to;
}

void vncEncodeTight::SendBytes(Context& c, const std::uint8_t* data, std::size_t n) {
  if (n > 0 && !c.socket->QueueSend(data, n)) throw rdr::Exception("Tight: sending to the viewer failed");
  transmittedSize_ += std::uint32_t(n);
}

// Returns 0 after a split, because the bytes of the parts have been handed over here already.
std::size_t vncEncodeTight::Encode(Context& c, const rfb::UpdateRect& rect) {
  int x = rect.x1, y = rect.y1, w = rect.x2 - rect.x1, h = rect.y2 - rect.y1;
  if (!LastRectEnabled() || rect.Area() < kMinSplitRectSize) return SendRectSimple(c, rect);

  const int maxWidth = std::min(w, c.params->maxRectWidth);
  const int bottom = y + h;
  for (int dy = y; dy < bottom; dy += kSolidTile) {
    // Rows above that hold no solid area go out as they are, so that they are not searched again.
    if (const int maxRows = PieceRows(*c.params, maxWidth); dy - y >= maxRows) {
      SendData(c, SendRectSimple(c, {x, y, x + w, y + maxRows}));
      y += maxRows;
      h -= maxRows;
    }
    const int dh = std::min(kSolidTile, bottom - dy);
    for (int dx = x; dx < x + w; dx += kSolidTile) {
      const int dw = std::min(kSolidTile, x + w - dx);
      std::uint32_t colour = 0;
      if (!CheckSolidTile(c, dx, dy, dw, dh, colour, false)) continue;
      int bestW = 0, bestH = 0;
      FindBestSolidArea(c, dx, dy, w - (dx - x), h - (dy - y), colour, bestW, bestH);
      const std::int64_t area = std::int64_t(bestW) * bestH;
      // A small area is not worth a fill and up to four more parts: 32 × 48 = 1536 is passed over,
      // 32 × 64 = 2048 is taken. If it fills all that is left there are no other parts, and any
      // size will do.
      if (area != std::int64_t(w) * h && area < kMinSolidSubrectSize) continue;

      // Built from the advanced y and h, which keeps the extension out of rows already sent.
      const rfb::UpdateRect bounds{x, y, x + w, y + h};
      rfb::UpdateRect solid{dx, dy, dx + bestW, dy + bestH};
      ExtendSolidArea(c, bounds, colour, solid);
      // Together with the fill these cover the bounds once, without overlap. Above and below take
      // the full width, left and right only the fill's rows; any of them may be empty.
      const rfb::UpdateRect parts[] = {
          {x, y, x + w, solid.y1},                // above
          {x, solid.y1, solid.x1, solid.y2},      // left
          {solid.x2, solid.y1, x + w, solid.y2},  // right
          {x, solid.y2, x + w, y + h},            // below
      };
      // Each part is searched again for solid areas of its own. Its remaining bytes are passed on
      // before the fill, which goes straight to the socket and would otherwise overtake them.
      for (int i = 0; i < 2; ++i)
        if (!parts[i].IsEmpty()) SendData(c, Encode(c, parts[i]));
      SendFill(c, solid, colour);
      for (int i = 2; i < 4; ++i)
        if (!parts[i].IsEmpty()) SendData(c, Encode(c, parts[i]));
      return 0;
    }
  }
  return SendRectSimple(c, {x, y, x + w, y + h});
}

// In place the coordinates are the screen's own; in screen_ they count from the searched
// rectangle. With that at (100, 50), 200 wide, and 2 bytes per pixel, pixel (110, 53) lies at (3 ×
// 200 + 10) × 2 = 1220.
const std::uint8_t* vncEncodeTight::ScreenPixel(const Context& c, int x, int y) const {
  if (inPlace_) return c.source.data() + std::size_t(y) * SourceRowBytes() + std::size_t(x) * 4;
  const std::size_t bpp = TranslatedFormat().bitsPerPixel / 8u;
  const std::size_t sw = std::size_t(c.screenRect.x2 - c.screenRect.x1);
  return screen_.data() + (std::size_t(y - c.screenRect.y1) * sw + std::size_t(x - c.screenRect.x1)) * bpp;
}

template <unsigned N>
bool vncEncodeTight::CheckSolidTileOf(Context& c, int x, int y, int w, int h, std::uint32_t& colour,
                                      bool mustMatch) {
  // The rows must be translated before they are compared; screen_ holds nothing useful below
  // translatedTo.
  TranslateScreenRows(c, y + std::max(h, 1));
  const std::uint8_t* row0 = ScreenPixel(c, x, y);
  const std::uint32_t first = tight::LoadRaw(row0, N) & pixelMask_;
  if (mustMatch && first != colour) return false;
  const std::size_t stride = inPlace_ ? SourceRowBytes() : std::size_t(c.screenRect.x2 - c.screenRect.x1) * N;
  if (!tight::AreaIs<N>(row0, stride, std::max(w, 0), h, first, pixelMask_)) return false;
  // Set only on success, so a failed test leaves the caller's colour alone.
  colour = first;
  return true;
}

bool vncEncodeTight::CheckSolidTile(Context& c, int x, int y, int w, int h, std::uint32_t& colour,
                                    bool mustMatch) {
  switch (TranslatedFormat().bitsPerPixel) {
    case 32: return CheckSolidTileOf<4>(c, x, y, w, h, colour, mustMatch);
    case 16: return CheckSolidTileOf<2>(c, x, y, w, h, colour, mustMatch);
    default: return CheckSolidTileOf<1>(c, x, y, w, h, colour, mustMatch);
  }
}

// Walks down in rows of tiles from a tile known to be solid, keeping the largest rectangle so far.
// A row can be no wider than the one above it. If the rows are solid for 64, 32 and 32 pixels, the
// areas are 64 × 16 = 1024, 32 × 32 = 1024, which does not replace the first, and 32 × 48 = 1536,
// which wins.
void vncEncodeTight::FindBestSolidArea(Context& c, int x, int y, int w, int h, std::uint32_t colour,
                                       int& bestW, int& bestH) {
  int prevW = w;
  bestW = bestH = 0;
  for (int dy = y; dy < y + h; dy += kSolidTile) {
    const int dh = std::min(kSolidTile, y + h - dy);
    int dw = std::min(kSolidTile, prevW);
    std::uint32_t c0 = colour;
    if (dy != y && !CheckSolidTile(c, x, dy, dw, dh, c0, true)) break;  // the first the caller found
    int dx = x + dw;
    while (dx < x + prevW) {
      dw = std::min(kSolidTile, x + prevW - dx);
      if (!CheckSolidTile(c, dx, dy, dw, dh, c0, true)) break;
      dx += dw;
    }
    prevW = dx - x;
    if (std::int64_t(prevW) * (dy + dh - y) > std::int64_t(bestW) * bestH) {
      bestW = prevW;
      bestH = dy + dh - y;
    }
  }
}

// Grows the area one pixel row or column at a time, since the tile search sees only steps of 16.
// Rows come first, at the present width, then columns over the new height, so the result stays a
// solid rectangle. Each loop stops at the first line that fails or lies outside the bounds, and
// the edge is set just before it.
void vncEncodeTight::ExtendSolidArea(Context& c, const rfb::UpdateRect& bounds, std::uint32_t colour,
                                     rfb::UpdateRect& a) {
  std::uint32_t c0 = colour;
  int i;
  for (i = a.y1 - 1; i >= bounds.y1 && CheckSolidTile(c, a.x1, i, a.x2 - a.x1, 1, c0, true); --i) {
  }
  a.y1 = i + 1;
  for (i = a.y2; i < bounds.y2 && CheckSolidTile(c, a.x1, i, a.x2 - a.x1, 1, c0, true); ++i) {
  }
  a.y2 = i;
  for (i = a.x1 - 1; i >= bounds.x1 && CheckSolidTile(c, i, a.y1, 1, a.y2 - a.y1, c0, true); --i) {
  }
  a.x1 = i + 1;
  for (i = a.x2; i < bounds.x2 && CheckSolidTile(c, i, a.y1, 1, a.y2 - a.y1, c0, true); ++i) {
  }
  a.x2 = i;
}

std::size_t vncEncodeTight::SendRectSimple(Context& c, const rfb::UpdateRect& rect) {
  const int x = rect.x1, y = rect.y1, w = rect.x2 - rect.x1, h = rect.y2 - rect.y1;
  const Params& p = *c.params;
  if (w <= p.maxRectWidth && std::int64_t(w) * h <= p.maxRectSize) return SendSubrect(c, x, y, w, h);

  const int subW = std::min(w, p.maxRectWidth);
  // The bytes of the piece made last. They are passed on before the next piece takes over the
  // output buffer, and the final piece's are left to the caller.
  std::size_t pending = 0;
  bool first = true;
  for (int dy = 0; dy < h;) {
    // Asked again for each band, because SendSubrect changes jpegBands_; within a band the pieces
    // share one height.
    const int subH = PieceRows(p, subW);
    for (int dx = 0; dx < w; dx += subW) {
      if (!first) SendData(c, pending);
      first = false;
      pending = SendSubrect(c, x + dx, y + dy, std::min(subW, w - dx), std::min(subH, h - dy));
    }
    dy += subH;
  }
  return pending;
}

// The whole message fits in header_: rectangle header, control byte and one pixel. It is sent at
// once and leaves nothing pending, so bytes of earlier pieces must have gone out before.
void vncEncodeTight::SendFill(Context& c, const rfb::UpdateRect& rect, std::uint32_t colour) {
  headerLen_ = 0;
  WriteRectHeader(header_, rect, rfb::TightEncoding);
  headerLen_ = rfb::sz_RectHeader;
  HeaderByte(rfb::TightFill);
  headerLen_ += PutPixel(header_ + headerLen_, colour);
  rectangleOverhead_ += std::uint32_t(headerLen_);
  dataSize_ += std::uint32_t(rect.Area() * (TranslatedFormat().bitsPerPixel / 8u));
  SendBytes(c, header_, headerLen_);
}

// Points pixels_ at the piece as one block without gaps between rows. Full-width rows are already
// such a block and are used where they lie; narrower ones are gathered in before_. In the in-place
// case these are untranslated screen pixels, so their readers must use pixelMask_ and
// localOffsets_.
bool vncEncodeTight::TranslatePiece(Context& c, int x, int y, int w, int h) {
  const std::size_t bpp = TranslatedFormat().bitsPerPixel / 8u;
  const rfb::UpdateRect piece{x, y, x + w, y + h};
  pixelsSize_ = std::size_t(w) * std::size_t(h) * bpp;
  if (inPlace_) {
    // Inside the rectangle checked against the source; rows as wide as the screen are read there.
    const std::size_t rowBytes = SourceRowBytes(), pieceRow = std::size_t(w) * 4;
    const std::uint8_t* at = c.source.data() + std::size_t(y) * rowBytes + std::size_t(x) * 4;
    if (pieceRow == rowBytes) {
      pixels_ = at;
      return true;
    }
    for (int row = 0; row < h; ++row)
      std::memcpy(before_.data() + std::size_t(row) * pieceRow, at + std::size_t(row) * rowBytes, pieceRow);
    pixels_ = before_.data();
    return true;
  }
  // True only if the piece lies wholly inside the searched rectangle.
  if (!c.screenRect.IsEmpty() && piece.Intersect(c.screenRect) == piece) {
    // Translated for the solid-area search; rows as wide as that copy are read in place.
    TranslateScreenRows(c, y + h);
    pixels_ = ScreenPixel(c, x, y);
    if (x == c.screenRect.x1 && x + w == c.screenRect.x2) return true;
    for (int row = 0; row < h; ++row)
      std::memcpy(before_.data() + std::size_t(row) * std::size_t(w) * bpp, ScreenPixel(c, x, y + row),
                  std::size_t(w) * bpp);
    pixels_ = before_.data();
    return true;
  }
  pixels_ = before_.data();
  return TranslatePixels(c.source, before_, piece);
}

std::size_t vncEncodeTight::SendSubrect(Context& c, int x, int y, int w, int h) {
  // PieceRows sees this afterwards: whole bands are dropped unless this piece turns out to be
  // JPEG.
  jpegBands_ = false;
  const rfb::UpdateRect piece{x, y, x + w, y + h};
  const std::size_t n = std::size_t(w) * std::size_t(h);
  const std::size_t bpp = TranslatedFormat().bitsPerPixel / 8u;
  // Empty pieces, pieces too large for before_ and pieces that cannot be translated go to the base
  // encoder.
  if (n == 0 || n * bpp + 1 > before_.size() || !TranslatePiece(c, x, y, w, h)) return SendRaw(c, piece);

  headerLen_ = 0;
  WriteRectHeader(header_, piece, rfb::TightEncoding);
  headerLen_ = rfb::sz_RectHeader;
  c.dataLen = 0;

  const Params& p = *c.params;
  // The palette limit grows with the piece: with a divisor of 96, 4096 pixels allow 42 colours. A
  // small piece may come out below 2, and is still allowed two colours if it is large enough for
  // the mono form.
  maxColours_ = int(n / std::size_t(p.idxMaxColorsDivisor));
  if (maxColours_ < 2 && n >= std::size_t(p.monoMinRectSize)) maxColours_ = 2;
  // Gives 0 for too many colours, 1 for solid, 2 for mono, and otherwise the size of the palette.
  const int colours = FillPalette(n);

  const int quality = QualityLevel();
  bool ok = false;
  switch (colours) {
    case 0:
      if (DetectSmoothImage(w, h))
        ok = quality != kNoQualityLevel ? SendJpeg(c, w, h, tight::ParamsFor(quality).jpegQuality)
                                        : SendGradient(c, w, h);
      else
        ok = SendFullColor(c, w, h);
      break;
    case 1:
      ok = SendSolid(c);
      break;
    case 2:
      ok = SendMono(c, w, h);
      break;
    default:
      // At the lowest quality levels even an image that fits a palette goes as JPEG, if it has
      // many colours and is smooth.
      if (colours > 96 && quality != kNoQualityLevel && quality <= 3 && DetectSmoothImage(w, h))
        ok = SendJpeg(c, w, h, tight::ParamsFor(quality).jpegQuality);
      else
        ok = SendIndexed(c, w, h);
      break;
  }
  // Nothing of the piece has been sent yet, as its header is still in header_, so it can be
  // started over as raw.
  if (!ok) return SendRaw(c, piece);

  dataSize_ += std::uint32_t(n * bpp);
  rectangleOverhead_ += std::uint32_t(headerLen_);
  encodedSize_ += std::uint32_t(c.dataLen);
  // The header goes out now; the data follows when the caller sends the returned bytes.
  SendBytes(c, header_, headerLen_);
  return c.dataLen;
}

// The base encoder writes its own rectangle header into dest along with the pixels, so header_ is
// left empty and the header is taken off the data count.
std::size_t vncEncodeTight::SendRaw(Context& c, const rfb::UpdateRect& piece) {
  headerLen_ = 0;
  c.dataLen = vncEncoder::EncodeRect(c.source, c.dest, piece);
  dataSize_ += std::uint32_t(c.dataLen - rfb::sz_RectHeader);
  rectangleOverhead_ += std::uint32_t(rfb::sz_RectHeader);
  return c.dataLen;
}

int vncEncodeTight::FillPalette(std::size_t n) {
  switch (TranslatedFormat().bitsPerPixel) {
    case 32: return FillPaletteOf<4>(n);
    case 16: return FillPaletteOf<2>(n);
    default: return FillPaletteOf<1>(n);
  }
}

template <unsigned N>
int vncEncodeTight::FillPaletteOf(std::size_t n) {
  // Cleared first, so that a return before the end leaves no runs from an earlier piece.
  runCount_ = runPixels_ = 0;
  const std::uint8_t* px = pixels_;
  const std::uint32_t mask = pixelMask_;
  const auto at = [px, mask](std::size_t i) { return tight::LoadRaw(px + i * N, N) & mask; };
  const std::uint32_t c0 = at(0);
  // Finds the first pixel unlike pixel 0. The piece must not be empty, which SendSubrect has made
  // sure of.
  std::size_t i = tight::RunEnd<N>(px, 1, n, c0, mask);
  if (i >= n) {
    monoBackground_ = c0;
    return 1;
  }
  if (maxColours_ < 2) return 0;

  std::size_t n0 = i, n1 = 0;
  const std::uint32_t c1 = at(i);
  // Goes on for as long as only two colours turn up. A third one ends the loop, and the palette
  // pass below starts again from the first pixel.
  for (++i; i < n; ++i) {
    const std::uint32_t ci = at(i);
    if (ci == c0)
      ++n0;
    else if (ci == c1)
      ++n1;
    else
      break;
  }
  if (i >= n) {
    monoBackground_ = n0 > n1 ? c0 : c1;
    monoForeground_ = n0 > n1 ? c1 : c0;
    return 2;
  }
  // An index takes a byte, as much as an 8-bit pixel, so a palette would save nothing.
  if (N == 1) return 0;

  palette_.Reset(maxColours_, int(N * 8));
  if (runs_.size() < n) runs_.resize(n);
  Run* runs = runs_.data();
  runCount_ = 0;
  // The colour of the run before the previous one comes back often (text on a background), so its
  // slot is kept rather than searched for again.
  std::uint32_t before = 0, last = 0;
  int beforeSlot = -1, lastSlot = -1;
  std::size_t count = 0;
  const bool fits = tight::ForEachRun<N>(px, n, mask, [&](std::size_t j, std::size_t length) {
    const std::uint32_t ci = at(j);
    // For runs A, B, A, the third finds A in before and adds its length to A's slot without a
    // search. The slots start at -1, so the first two runs are always inserted.
    int slot = beforeSlot;
    if (slot >= 0 && ci == before) {
      palette_.InsertAt(slot, int(length));
    } else {
      // Zero means the palette is full, which stops the walk and makes the result 0.
      if (palette_.Insert(ci, int(length)) == 0) return false;
      slot = palette_.LastSlot();
    }
    runs[count++] = {std::uint32_t(length), std::uint16_t(slot)};
    before = last;
    beforeSlot = lastSlot;
    last = ci;
    lastSlot = slot;
    return true;
  });
  if (!fits) return 0;
  // Set only once the runs cover the whole piece.
  runCount_ = count;
  runPixels_ = n;
  return palette_.Size();
}

// Decides whether a piece looks like a photograph or gradient rather than text or flat drawing. It
// gathers the differences between neighbouring pixels, rejects pieces that are mostly flat or
// whose small differences are unevenly spread, then compares the mean squared error with a limit
// for the level.
bool vncEncodeTight::DetectSmoothImage(int w, int h) const {
  const rfb::PixelFormat& pf = TranslatedFormat();
  if (LocalFormat().bitsPerPixel == 8 || pf.bitsPerPixel == 8 || w < 8 || h < 8) return false;
  const std::int64_t area = std::int64_t(w) * h;
  const int quality = QualityLevel();
  // With a quality level the outcome would be JPEG, tried from 4096 pixels; without one it is the
  // gradient form, whose smallest size depends on the compression level.
  if (quality != kNoQualityLevel) {
    if (area < 4096) return false;
  } else if (area < tight::ParamsFor(CompressLevel()).gradientMinRectSize) {
    return false;
  }

  const std::uint8_t* before = pixels_;
  const bool rgb24 = usePixelFormat24_;
  tight::Smoothness s;
  if (pixelsSize_ >= std::size_t(area) * (pf.bitsPerPixel / 8u)) {
    std::uint64_t stats[256] = {};
    // These pixels are still in the screen's layout, so its byte offsets apply, not those of the
    // client's format.
    if (inPlace_)
      s = tight::SmoothnessOfBytes(before, w, h, localOffsets_);
    else if (std::size_t off[3]; rgb24 && tight::ByteOffsets(pf, off))
      s = tight::SmoothnessOfBytes(before, w, h, off);
    else if (pf.bitsPerPixel == 32)
      s = tight::FromHistogram(stats, pf.bigEndian ? tight::SmoothnessStats<4, true>(before, w, h, pf, rgb24, stats)
                                                   : tight::SmoothnessStats<4, false>(before, w, h, pf, rgb24, stats));
    else
      s = tight::FromHistogram(stats, pf.bigEndian ? tight::SmoothnessStats<2, true>(before, w, h, pf, rgb24, stats)
                                                   : tight::SmoothnessStats<2, false>(before, w, h, pf, rgb24, stats));
  }
  const std::uint64_t pixels = s.pixels;
  // No samples, no verdict; this also protects the divisions below.
  if (pixels == 0) return false;
  // Mostly flat pieces compress better in other forms. Three samples per pixel make a factor of 33
  // an approximate percentage: 1000 pixels with 2900 unchanged samples give 95 and are rejected.
  if (rgb24 ? s.low[0] * 33 / pixels >= 95 : (s.low[0] + s.low[1]) * 100 / pixels >= 90) return false;
  // In a smooth image the counts for differences 1 to 7 are all present and none is more than
  // twice the one before: 100 followed by 201 fails.
  for (int i = 1; i < 8; ++i)
    if (s.low[i] == 0 || s.low[i] > s.low[i - 1] * 2) return false;
  const std::uint64_t samples = rgb24 ? 3 * pixels : pixels;
  if (samples <= s.low[0]) return false;
  // The mean over the samples that do differ, so flat stretches do not hide sharp edges. A sum of
  // 90000 over 3000 samples, 2000 of them unchanged, gives 90. The test above keeps the divisor
  // from being zero.
  const std::uint64_t error = s.squares / (samples - s.low[0]);

  int threshold;
  if (quality != kNoQualityLevel) {
    const Params& q = tight::ParamsFor(quality);
    threshold = usePixelFormat24_ ? q.jpegThreshold24 : q.jpegThreshold;
  } else {
    const Params& l = tight::ParamsFor(CompressLevel());
    threshold = usePixelFormat24_ ? l.gradientThreshold24 : l.gradientThreshold;
  }
  return error < std::uint64_t(threshold);
}
