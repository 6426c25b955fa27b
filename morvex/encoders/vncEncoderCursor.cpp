// Cursor-shape rectangles of the encoder base: the desktop's cursor read through its icon
// information, its masks prepared, and sent as XCursor or RichCursor straight to the socket.
#include <algorithm>
#include <vector>

#include "morvex/encoders/vncEncoder.h"
#include "morvex/vncDesktop.h"
#include "morvex/vncLog.h"
#include "morvex/vsocket.h"
#include "rfb/encodingConstants.h"
#include "rfb/messageConstants.h"
#include "win/display/Cursor.h"
#include "win/gdi/Blit.h"
#include "win/gdi/Gdi.h"

namespace {

// XCursor colours: foreground black, background white.
constexpr std::uint8_t kTwoColours[6] = {0, 0, 0, 255, 255, 255};

// The row length the protocol uses, one bit per pixel rounded up to whole bytes: width 32 gives 4,
// width 33 gives 5. A bitmap's own rows can be longer because they carry padding.
std::size_t BitRowBytes(int width) { return (std::size_t(width) + 7) / 8; }

// The shape's header carries the hot spot where a rectangle has its position, so no origin applies.
void PutCursorHeader(std::span<std::uint8_t> out, int hotX, int hotY, int width, int height, std::int32_t encoding) {
  namespace L = rfb::RectHeaderLayout;
  // Writes the high byte first, as the protocol sends numbers. Nothing is bounds-checked, so out
  // must already hold a whole rectangle header.
  const auto put16 = [&](std::size_t at, std::uint32_t v) {
    out[at] = std::uint8_t(v >> 8);
    out[at + 1] = std::uint8_t(v);
  };
  put16(L::x, std::uint32_t(hotX));
  put16(L::y, std::uint32_t(hotY));
  put16(L::width, std::uint32_t(width));
  put16(L::height, std::uint32_t(height));
  // The cast to unsigned comes before the shift so that a negative encoding number keeps its bit
  // pattern: -1 goes out as FF FF FF FF.
  put16(L::encoding, std::uint32_t(encoding) >> 16);
  put16(L::encoding + 2, std::uint32_t(encoding) & 0xFFFF);
}

}  // namespace

// False covers a shape nobody wants, a cursor that cannot be read and a failed send alike.
// GetIconInfo hands over bitmaps that the caller must delete, so each exit after it releases what
// it got.
bool vncEncoder::EncodeCursorShape(VSocket& socket, vncDesktop& desktop) {
  if (!CursorShapesWanted()) return false;
  const win::HCURSOR cursor = static_cast<win::HCURSOR>(desktop.CurrentCursor());
  if (cursor == nullptr) {
    vnclog.Print(LL_DETAIL, VNCLOG("cursor handle is NULL."));
    return false;
  }
  win::ICONINFO info;
  if (!win::GetIconInfo(cursor, &info)) {
    vnclog.Print(LL_DETAIL, VNCLOG("GetIconInfo() failed."));
    return false;
  }
  // A missing colour bitmap marks a monochrome cursor, whose mask bitmap stacks the AND rows on
  // top of the XOR rows. The colour bitmap serves just for this test and is deleted at once; the
  // pixels come from GetRichCursorData.
  const bool colourCursor = info.hbmColor != nullptr;
  if (colourCursor) win::DeleteObject(info.hbmColor);
  if (info.hbmMask == nullptr) {
    vnclog.Print(LL_DETAIL, VNCLOG("cursor bitmap handle is NULL."));
    return false;
  }
  win::BITMAP bm;
  if (!win::GetObject(info.hbmMask, bm)) {
    vnclog.Print(LL_DETAIL, VNCLOG("GetObject() for bitmap failed."));
    win::DeleteObject(info.hbmMask);
    return false;
  }
  // The shape's sides go out as u16 and size the buffers: a cursor beyond them is not sent.
  const int maxRows = colourCursor ? kMaxCursorSide : 2 * kMaxCursorSide;
  // The width is tested before BitRowBytes turns it into an unsigned number. The last test
  // guarantees that each bitmap row holds a full packed row, which PrepareCursorMask relies on.
  if (bm.bmPlanes != 1 || bm.bmBitsPixel != 1 || bm.bmWidth <= 0 || bm.bmWidth > kMaxCursorSide ||
      bm.bmHeight <= 0 || bm.bmHeight > maxRows || bm.bmWidthBytes < win::LONG(BitRowBytes(bm.bmWidth))) {
    vnclog.Print(LL_DETAIL, VNCLOG("incorrect data in cursor bitmap."));
    win::DeleteObject(info.hbmMask);
    return false;
  }
  std::vector<std::uint8_t> mask(std::size_t(bm.bmWidthBytes) * std::size_t(bm.bmHeight));
  const win::LONG copied = win::GetBitmapBits(info.hbmMask, win::LONG(mask.size()), mask.data());
  // Deleted before the result is looked at, so the success and failure paths both release it.
  win::DeleteObject(info.hbmMask);
  if (copied != win::LONG(mask.size())) {
    vnclog.Print(LL_DETAIL, VNCLOG("GetBitmapBits() failed."));
    return false;
  }
  const int width = bm.bmWidth;
  // A monochrome bitmap is twice as high as the cursor. An odd last row is dropped: 65 rows give a
  // height of 32, and 64 rows are used.
  const int height = colourCursor ? bm.bmHeight : bm.bmHeight / 2;
  const int hotX = int(std::min<win::DWORD>(info.xHotspot, 0xFFFF)), hotY = int(std::min<win::DWORD>(info.yHotspot, 0xFFFF));

  // XCursor carries two colours, so a colour cursor needs RichCursor. A monochrome cursor also
  // goes that way when XCursor is off; its AND rows come first, so height rows of the mask are
  // enough there.
  if (!colourCursor && XCursorEnabled()) {
    PrepareCursorMask(mask, {}, width, height * 2, bm.bmWidthBytes);
    return WriteTwoColourCursor(socket, std::span<const std::uint8_t>(mask.data(), BitRowBytes(width) * height * 2),
                                hotX, hotY, width, height);
  }
  if (RichCursorEnabled()) {
    // Four bytes per pixel leave room for padded rows at up to 32 bits: width 3 at 16 bits takes 8
    // of the 12 bytes.
    std::vector<std::uint8_t> colour(std::size_t(width) * std::size_t(height) * 4);
    if (!desktop.GetRichCursorData(colour.data(), cursor, width, height)) {
      vnclog.Print(LL_DETAIL, VNCLOG("vncDesktop::GetRichCursorData() failed."));
      return false;
    }
    PrepareCursorMask(mask, colour, width, height, bm.bmWidthBytes);
    return WriteFullColourCursor(socket, colour,
                                 std::span<const std::uint8_t>(mask.data(), BitRowBytes(width) * height), hotX, hotY,
                                 width, height);
  }
  return false;
}

// Unusable sizes return silently with the mask untouched. Afterwards the packed rows lie at the
// front of mask and the bytes behind them are leftovers.
void vncEncoder::PrepareCursorMask(std::span<std::uint8_t> mask, std::span<std::uint8_t> colour, int width,
                                   int rows, int rowBytes) const {
  if (width <= 0 || rows <= 0) return;
  const std::size_t packed = BitRowBytes(width);
  if (std::size_t(rowBytes) < packed || mask.size() < std::size_t(rowBytes) * std::size_t(rows)) return;
  // Packing in place works because packed is at most rowBytes, so a write never lands on a byte
  // still to be read. Inverting is needed because a set AND bit keeps the screen, while a set bit
  // in the protocol's mask shows the cursor.
  for (std::size_t y = 0; y < std::size_t(rows); ++y)
    for (std::size_t i = 0; i < packed; ++i) mask[y * packed + i] = std::uint8_t(~mask[y * std::size_t(rowBytes) + i]);

  if (colour.empty()) {
    // Rows of the AND half and of the XOR half: where both bits are clear the screen would be
    // inverted; show black there.
    const std::size_t half = packed * std::size_t(rows / 2);
    // With 0xF0 in the AND half and 0x3C in the XOR half, fill is 0x03 and the bytes become 0xF3
    // and 0x3F: visible, in the black foreground.
    for (std::size_t i = 0; i < half; ++i) {
      const std::uint8_t fill = std::uint8_t(~(mask[i] | mask[half + i]));
      mask[i] |= fill;
      mask[half + i] |= fill;
    }
    return;
  }
  const std::size_t bpp = LocalBytesPerPixel();
  const std::size_t stride = (std::size_t(width) * bpp + 3) & ~std::size_t(3);
  if (bpp == 0 || colour.size() < stride * std::size_t(rows)) return;
  for (std::size_t y = 0; y < std::size_t(rows); ++y)
    for (std::size_t x = 0; x < std::size_t(width); ++x) {
      // The leftmost pixel is the highest bit: x = 10 is bit 0x20 of byte 1.
      std::uint8_t& bits = mask[y * packed + x / 8];
      const std::uint8_t bit = std::uint8_t(0x80 >> (x % 8));
      if (bits & bit) continue;
      std::uint8_t* pixel = &colour[y * stride + x * bpp];
      // A hidden pixel with a colour would be XORed onto the screen, which a shape cannot express.
      // A hidden pixel of zero bytes is truly transparent and stays so.
      if (std::any_of(pixel, pixel + bpp, [](std::uint8_t b) { return b != 0; })) {
        bits |= bit;
        std::fill(pixel, pixel + bpp, std::uint8_t(0));
      }
    }
}

bool vncEncoder::WriteTwoColourCursor(VSocket& socket, std::span<const std::uint8_t> bits, int hotX, int hotY,
                                      int width, int height) {
  const std::size_t half = BitRowBytes(width) * std::size_t(height);
  if (width <= 0 || height <= 0 || bits.size() < 2 * half) return false;
  std::vector<std::uint8_t> out(rfb::sz_RectHeader);
  PutCursorHeader(out, hotX, hotY, width, height, rfb::XCursorPseudoEncoding);
  out.insert(out.end(), kTwoColours, kTwoColours + sizeof kTwoColours);
  // The second half of bits, the XOR rows, goes out first as the bitmap, and the AND rows follow
  // as the mask.
  out.insert(out.end(), bits.begin() + std::ptrdiff_t(half), bits.begin() + std::ptrdiff_t(2 * half));
  out.insert(out.end(), bits.begin(), bits.begin() + std::ptrdiff_t(half));
  return socket.SendAll(out.data(), out.size());
}

bool vncEncoder::WriteFullColourCursor(VSocket& socket, std::span<const std::uint8_t> colour,
                                       std::span<const std::uint8_t> mask, int hotX, int hotY, int width,
                                       int height) {
  const std::size_t maskBytes = BitRowBytes(width) * std::size_t(height);
  if (width <= 0 || height <= 0 || mask.size() < maskBytes) return false;
  const std::size_t pixels = std::size_t(width) * std::size_t(height) * RemoteBytesPerPixel();
  std::vector<std::uint8_t> out(rfb::sz_RectHeader + pixels);
  const std::size_t stride = (std::size_t(width) * LocalBytesPerPixel() + 3) & ~std::size_t(3);
  // Translates directly behind the space kept for the header, so header, pixels and mask leave in
  // one send. A failure returns before anything is sent.
  if (!TranslateBlock(colour, stride, std::span<std::uint8_t>(out).subspan(rfb::sz_RectHeader), width, height)) {
    vnclog.Print(LL_DETAIL, VNCLOG("cursor pixels cannot be translated."));
    return false;
  }
  out.insert(out.end(), mask.begin(), mask.begin() + std::ptrdiff_t(maskBytes));
  PutCursorHeader(out, hotX, hotY, width, height, rfb::RichCursorPseudoEncoding);
  return socket.SendAll(out.data(), out.size());
}

bool vncEncoder::WriteNoCursor(VSocket& socket) {
  std::vector<std::uint8_t> out(rfb::sz_RectHeader);
  // With no size, neither colours, pixels nor mask follow the header. RichCursor is also the
  // choice when neither form is enabled.
  PutCursorHeader(out, 0, 0, 0, 0, XCursorEnabled() ? rfb::XCursorPseudoEncoding : rfb::RichCursorPseudoEncoding);
  return socket.SendAll(out.data(), out.size());
}
