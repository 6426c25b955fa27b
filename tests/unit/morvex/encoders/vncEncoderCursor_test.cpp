// Cursor-shape rectangles read off a socket pair: monochrome cursors as XCursor and colour ones
// as RichCursor, with hot spot, masks and pixels checked against per-pixel rules of the shapes.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <vector>

#include "morvex/encoders/vncEncoder.h"
#include "morvex/vncDesktop.h"
#include "morvex/vsocket.h"
#include "rfb/encodingConstants.h"
#include "tests/unit/morvex/encoders/cursor_test_support.h"
#include "tests/unit/morvex/encoders/encoder_test_support.h"
#include "win/display/Cursor.h"

namespace {

using namespace enctest;

// Each test gets a fresh connection and an encoder whose local and viewer formats are both
// kRgb888. The tests set desktop_.cursor, encode into socket_ and compare what Received() returns.
class CursorShapes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair_.ok());
    enc_.UseLocalFormat(kRgb888, 64);
    ASSERT_TRUE(enc_.UseRemoteFormat(kRgb888));
  }
  void TearDown() override {
    // Only handles that came from Make are destroyed here; the system arrow and the null cursor
    // are assigned to the desktop directly and never enter the list.
    for (win::HCURSOR c : made_) win::DestroyCursor(c);
  }

  // Recording the handle before handing it out means TearDown destroys it even when a failed
  // ASSERT leaves the test early.
  win::HCURSOR Make(const win::CursorImage& image) {
    made_.push_back(win::CreateCursorFromImage(image));
    return made_.back();
  }

  Bytes Received() { return pair_.Received(); }

  SocketPair pair_;
  // Refers into pair_, so it has to stay declared after it: members are initialised in declaration
  // order.
  VSocket& socket_ = pair_.socket;
  vncEncoder enc_;
  CursorDesktop desktop_;
  std::vector<win::HCURSOR> made_;
};

// Bit rows, most significant bit leftmost.
Bytes Pack(int width, int height, auto bit) {
  Bytes out;
  // Rows are rounded up to whole bytes: a width of 10 gives 2 bytes per row.
  const int rowBytes = (width + 7) / 8;
  for (int y = 0; y < height; ++y)
    for (int i = 0; i < rowBytes; ++i) {
      std::uint8_t b = 0;
      // The second condition stops at the width, so padding bits stay 0. At width 10 the second
      // byte takes only k = 0 and 1.
      for (int k = 0; k < 8 && i * 8 + k < width; ++k)
        if (bit(i * 8 + k, y)) b |= std::uint8_t(0x80 >> k);
      out.push_back(b);
    }
  return out;
}

// Bits past the width in each row are whatever the platform's bitmap padding held: cleared here
// before comparing.
void ClearPadding(Bytes& b, std::size_t start, int width, int rows) {
  const std::size_t rowBytes = (std::size_t(width) + 7) / 8;
  // A width that fills its last byte has no padding. Going on would shift by 8, give a mask of 0
  // and wipe eight real pixels from each row.
  if (width % 8 == 0) return;
  // For width 10 the shift is 6, and 0xFF << 6 cut to a byte is 0xC0, which keeps the two leftmost
  // bits.
  const auto keep = std::uint8_t(0xFF << (8 - width % 8));
  for (int y = 0; y < rows; ++y) {
    const std::size_t last = start + std::size_t(y) * rowBytes + rowBytes - 1;
    // A message that came out too short is left as it is, so the comparison fails instead of this
    // write running past the end.
    if (last < b.size()) b[last] &= keep;
  }
}

// XCursor of a monochrome shape: AND 1 / XOR 0 is transparent; everything else is visible,
// white where XOR whitens the screen, black where it stays black or would be inverted. Hidden
// pixels have their bitmap bit set (the inverted XOR bit).
Bytes ExpectedXCursor(const win::CursorImage& m) {
  const auto at = [&](const std::vector<win::BYTE>& v, int x, int y) { return v[std::size_t(y) * m.width + x] != 0; };
  // After the header come two colours, black for set bitmap bits and white for clear ones, then
  // bitmap and mask. As AND/XOR to bitmap/mask: black 0/0 gives 1/1, white 0/1 gives 0/1,
  // transparent 1/0 gives 1/0 and inverting 1/1 gives 1/1, the same as black.
  return Cat({Header(m.hotSpot.x, m.hotSpot.y, m.width, m.height, rfb::XCursorPseudoEncoding), {0, 0, 0, 255, 255, 255},
              Pack(m.width, m.height, [&](int x, int y) { return at(m.andMask, x, y) || !at(m.xorMask, x, y); }),
              Pack(m.width, m.height, [&](int x, int y) { return !at(m.andMask, x, y) || at(m.xorMask, x, y); })});
}

win::CursorImage Mono(int width, int height, win::POINT hot, const char* rows) {
  // '#' black, 'o' white, '.' transparent, '~' inverting.
  win::CursorImage m;
  m.width = width;
  m.height = height;
  m.hotSpot = hot;
  m.monochrome = true;
  // The rows arrive as one string without separators, so it must hold at least width * height
  // characters. Any character other than the four listed would come out black.
  for (int i = 0; i < width * height; ++i) {
    const char c = rows[i];
    m.andMask.push_back(c == '.' || c == '~');
    m.xorMask.push_back(c == 'o' || c == '~');
  }
  return m;
}

TEST_F(CursorShapes, MonochromeGoesAsXCursorWithInvertingPixelsBlack) {
  const win::CursorImage m = Mono(10, 3, {3, 2},
                                  "#o.~##oo.."
                                  "~~~~......"
                                  "##########");
  desktop_.cursor = Make(m);
  enc_.EnableXCursor(true);
  enc_.EnableRichCursor(true);  // a monochrome cursor still goes as XCursor
  ASSERT_TRUE(enc_.EncodeCursorShape(socket_, desktop_));
  Bytes got = Received();
  // Header, six colour bytes, then bitmap and mask of 3 rows by 2 bytes each: 30 bytes.
  ASSERT_EQ(got.size(), 12u + 6 + 2 * 3 * 2);
  // Bitmap and mask lie back to back from byte 18, so one call over 6 rows clears the padding of
  // both.
  ClearPadding(got, 18, 10, 6);
  EXPECT_EQ(got, ExpectedXCursor(m));
  // Spelled out for the first row: bitmap 1011 1100 11, mask 1101 1111 00.
  EXPECT_EQ(Bytes(got.begin() + 18, got.begin() + 20), (Bytes{0xBC, 0xC0}));
  EXPECT_EQ(Bytes(got.begin() + 24, got.begin() + 26), (Bytes{0xDF, 0x00}));
}

TEST_F(CursorShapes, SystemArrowHasHalfTheMaskHeightAndFourByteRows) {
  desktop_.cursor = win::LoadCursor(nullptr, win::IDC_ARROW);
  enc_.EnableXCursor(true);
  ASSERT_TRUE(enc_.EncodeCursorShape(socket_, desktop_));
  const Bytes got = Received();
  // 32 pixels make 4 bytes per row, so bitmap and mask take 128 bytes each. With no padding bits
  // at this width, the bytes are compared without ClearPadding.
  ASSERT_EQ(got.size(), 12u + 6 + 2 * 32 * 4);
  EXPECT_EQ(U16(got, 4), 32u);
  EXPECT_EQ(U16(got, 6), 32u);
  EXPECT_EQ(got, ExpectedXCursor(win::ArrowCursorImage()));
}

// Nine pixels wide, so each mask row spills one bit into a second byte. The pixels cover opaque,
// half transparent, fully transparent with a colour and fully transparent black.
win::CursorImage Colour() {
  win::CursorImage c;
  c.width = 9;
  c.height = 2;
  c.hotSpot = {8, 1};
  c.monochrome = false;
  c.argb = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0x00000000, 0x00123456, 0x80FFFFFF, 0xFF000000, 0, 0,
            0xFF102030, 0, 0, 0, 0, 0, 0, 0, 0xFFABCDEF};
  return c;
}

TEST_F(CursorShapes, ColourGoesAsRichCursorInTheViewerFormat) {
  desktop_.cursor = Make(Colour());
  // Replaces the viewer format chosen in SetUp, so the pixels must be translated to 16 bits, high
  // byte first.
  ASSERT_TRUE(enc_.UseRemoteFormat(kRgb565Big));
  enc_.EnableXCursor(true);
  enc_.EnableRichCursor(true);
  ASSERT_TRUE(enc_.EncodeCursorShape(socket_, desktop_));
  // Transparent with colour (0x123456) turns black and visible; transparent black stays hidden.
  Bytes pixels;
  const win::CursorImage c = Colour();
  for (std::size_t i = 0; i < c.argb.size(); ++i) {
    // Only an alpha of 0 blanks the colour. Partial alpha is ignored rather than blended:
    // 0x80FFFFFF is sent as plain white.
    const std::uint32_t rgb = (c.argb[i] >> 24) == 0 ? 0 : c.argb[i] & 0xFFFFFF;
    oracle::Put(pixels, oracle::Convert(rgb, kRgb888, kRgb565Big), kRgb565Big);
  }
  const Bytes mask = {0xEE, 0x00, 0x80, 0x80};  // 1110 1110 0 / 1000 0000 1
  Bytes got = Received();
  // The mask follows the header and 18 pixels of 2 bytes, so it starts at byte 48.
  ClearPadding(got, 12 + pixels.size(), 9, 2);
  EXPECT_EQ(got, Cat({Header(8, 1, 9, 2, rfb::RichCursorPseudoEncoding), pixels, mask}));
}

TEST_F(CursorShapes, WhatIsNotSentLeavesTheEmptyShape) {
  const win::HCURSOR colour = Make(Colour());
  const win::HCURSOR mono = Make(Mono(2, 1, {0, 0}, "#o"));
  struct Case {
    const char* name;
    bool xcursor, rich;
    win::HCURSOR cursor;
    bool richFails;
    std::int32_t empty;  // the encoding of the empty shape
  };
  // The empty shape goes out as XCursor whenever that kind is enabled, and as RichCursor
  // otherwise, even if neither kind is wanted.
  for (const Case& c : {Case{"colour, XCursor only", true, false, colour, false, rfb::XCursorPseudoEncoding},
                        Case{"no cursor", true, true, nullptr, false, rfb::XCursorPseudoEncoding},
                        Case{"desktop cannot draw it", false, true, colour, true, rfb::RichCursorPseudoEncoding},
                        Case{"neither kind wanted", false, false, mono, false, rfb::RichCursorPseudoEncoding}}) {
    SCOPED_TRACE(c.name);
    enc_.EnableXCursor(c.xcursor);
    enc_.EnableRichCursor(c.rich);
    EXPECT_EQ(enc_.CursorShapesWanted(), c.xcursor || c.rich);
    desktop_.cursor = c.cursor;
    desktop_.richFails = c.richFails;
    // A refusal must write nothing: the Received() below has to hold the empty header alone, with
    // no leftovers of an abandoned shape before it.
    EXPECT_FALSE(enc_.EncodeCursorShape(socket_, desktop_));
    ASSERT_TRUE(enc_.WriteNoCursor(socket_));
    EXPECT_EQ(Received(), Header(0, 0, 0, 0, c.empty));
  }
}

TEST_F(CursorShapes, MonochromeThroughRichCursorWhenXCursorIsOff) {
  const win::CursorImage m = Mono(3, 1, {1, 0}, "#o.");
  desktop_.cursor = Make(m);
  enc_.EnableRichCursor(true);
  ASSERT_TRUE(enc_.EncodeCursorShape(socket_, desktop_));
  Bytes got = Received();
  // Three pixels of 4 bytes put the single mask byte at 24. It is 0xC0 because the black and the
  // white pixel are visible and the third is not.
  ClearPadding(got, 24, 3, 1);
  EXPECT_EQ(got, Cat({Header(1, 0, 3, 1, rfb::RichCursorPseudoEncoding), {0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0},
                             {0, 0, 0, 0}, {0xC0}}));
}

TEST_F(CursorShapes, ClosedSocketIsAFailedSend) {
  desktop_.cursor = Make(Mono(2, 1, {0, 0}, "#o"));
  enc_.EnableXCursor(true);
  ::shutdown(pair_.peer, SHUT_RDWR);
  // With both ends shut down, the shape and the empty shape must each report the failure through
  // their return value.
  socket_.Shutdown();
  EXPECT_FALSE(enc_.EncodeCursorShape(socket_, desktop_));
  EXPECT_FALSE(enc_.WriteNoCursor(socket_));
}

}  // namespace
