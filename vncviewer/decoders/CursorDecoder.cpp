// Cursor shapes (XCursor and RichCursor pseudo-rectangles): read whole, bounded before anything
// is allocated, and kept as the soft cursor's image and mask.
#include "vncviewer/decoders/CursorDecoder.h"

#include <algorithm>

#include "morvex/vncLog.h"
#include "rfb/encodingConstants.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/Exception.h"
#include "vncviewer/LocalFramebuffer.h"
#include "vncviewer/decoders/BasicDecoders.h"
#include "win/gdi/Blit.h"

template <>
void DecoderStateDelete<CursorState>::operator()(CursorState* state) const {
  delete state;
}

namespace {

// Two colours of three bytes each, red, green, blue: the first for set bits, the second for clear
// ones.
constexpr std::size_t kXCursorColours = 6;

// Bit i of a row of bits, most significant bit first.
bool Bit(const std::uint8_t* row, int i) { return (row[i / 8] >> (7 - i % 8)) & 1; }

}  // namespace

// x and y carry the hot spot. The data is the image followed by a one-bit mask whose rows are
// padded to whole bytes. A 10 by 16 shape has 2-byte rows and a 32-byte mask: 640 + 32 bytes as a
// RichCursor with 4-byte pixels, 6 + 32 + 32 as an XCursor.
void ClientConnection::DecodeCursorShape(int x, int y, int width, int height, std::int32_t encoding) {
  const std::uint64_t rowBytes = (std::uint64_t(width) + 7) / 8;
  const std::uint64_t maskBytes = std::uint64_t(height) * rowBytes;
  // Comes before the empty check, so a shape without pixels still drops the previous one; it has
  // no data to read.
  DropCursorShape();
  const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
  if (pixels == 0) return;
  if (pixels > kMaxCursorPixels) ProtocolViolation("Cursor shape too large");
  const bool rich = encoding == rfb::RichCursorPseudoEncoding;
  const int bpp = decoders::WireBytesPerPixel(m_usedFormat.bitsPerPixel);
  if (rich && bpp == 0) ProtocolViolation("Invalid number of bits per pixel");
  const std::uint64_t dataBytes = rich ? pixels * std::uint64_t(bpp) : kXCursorColours + maskBytes;
  const std::uint64_t total = dataBytes + maskBytes;

  // An ignored shape must still be taken off the stream, or the next header would be read from its
  // pixels.
  if (m_opts.ignoreCursorShapes) {
    DiscardBytes(std::uint32_t(total));
    return;
  }

  std::vector<std::uint8_t> data;
  ReadArriving(data, static_cast<std::size_t>(total));
  auto state = DecoderState<CursorState>(new CursorState);
  state->width = width;
  state->height = height;
  state->image.resize(static_cast<std::size_t>(pixels));
  state->mask.resize(static_cast<std::size_t>(pixels));
  const std::uint8_t* mask = data.data() + dataBytes;
  if (rich) {
    for (std::size_t i = 0; i < state->image.size(); ++i)
      state->image[i] = decoders::PixelToColour(m_usedFormat, decoders::ReadPixel(&data[i * std::size_t(bpp)], bpp));
  } else {
    const win::COLORREF primary = win::RGB(data[0], data[1], data[2]);
    const win::COLORREF secondary = win::RGB(data[3], data[4], data[5]);
    const std::uint8_t* bits = data.data() + kXCursorColours;
    // Bits are counted afresh in each row because of the padding: pixel 9 is in the row's second
    // byte, shifted right by 6.
    for (int j = 0; j < height; ++j)
      for (int i = 0; i < width; ++i)
        state->image[std::size_t(j) * width + i] = Bit(bits + std::size_t(j) * rowBytes, i) ? primary : secondary;
  }
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i)
      state->mask[std::size_t(j) * width + i] = Bit(mask + std::size_t(j) * rowBytes, i) ? 1 : 0;

  std::lock_guard cursor(m_cursorLock);
  // Keeps the hot spot inside the shape: x = 20 with width 16 gives 15. The empty check above
  // guarantees that width - 1 and height - 1 are not negative.
  state->hotX = std::min(x, width - 1);
  state->hotY = std::min(y, height - 1);
  // The new shape takes over the old one's position, so it appears where the cursor already was.
  if (m_cursor) {
    state->x = m_cursor->x;
    state->y = m_cursor->y;
  }
  {
    // Taken inside m_cursorLock and released before the save and draw calls below; code needing
    // both locks should keep this order.
    std::lock_guard g(m_bitmapdcMutex);
    win::HDC fb = m_localImage ? m_localImage->DC() : nullptr;
    state->saveDC.reset(win::CreateCompatibleDC(fb));
    state->saveBitmap.reset(win::CreateCompatibleBitmap(fb, width, height));
    if (state->saveDC && state->saveBitmap) win::SelectObject(state->saveDC.get(), state->saveBitmap.get());
  }
  m_cursor = std::move(state);
  m_cursor->on = true;
  // The pixels are saved before the cursor is drawn, otherwise the saved copy would contain the
  // cursor itself. Both calls come after the move because they take no shape as an argument.
  SaveUnderCursor();
  DrawLocalCursor();
  m_cursor->hidden = false;
  m_cursor->lockValid = false;
}
