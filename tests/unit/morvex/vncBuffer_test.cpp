// The framebuffer copy against a desktop double with known pixels: capture bands, block comparison
// with rotating segments, the cache of earlier contents, copy moves, scaling and grey mode.
#include "morvex/vncBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "morvex/vncDesktop.h"

namespace {

// Runs a vncBuffer against an in-memory screen whose pixels the tests set, then checks its planes
// and reported regions exactly. Most tests bind the desktop double with SetDesktop, change pixels,
// capture, compare, and look at the changed and cached regions. The comparison brings the back
// plane up to date, so a second pass reports only what changed since the first; tests that need a
// settled starting state therefore run one pass before they touch a pixel. Depending on a flag,
// the double's pixels are the capture plane itself or must be copied into a plane the buffer owns,
// which decides whether a changed pixel needs a capture to be seen.
rfb::PixelFormat Format32() {
  rfb::PixelFormat pf;
  pf.bitsPerPixel = 32;
  pf.depth = 24;
  pf.trueColour = 1;
  pf.redMax = pf.greenMax = pf.blueMax = 255;
  pf.redShift = 16;
  pf.greenShift = 8;
  pf.blueShift = 0;
  return pf;
}

// Channels of 5, 6 and 5 bits without gaps: red covers 0xF800, green 0x07E0 and blue 0x001F.
// MeanPixel relies on each maximum being the mask of its channel after the shift.
rfb::PixelFormat Format16() {
  rfb::PixelFormat pf;
  pf.bitsPerPixel = 16;
  pf.depth = 16;
  pf.trueColour = 1;
  pf.redMax = 31;
  pf.greenMax = 63;
  pf.blueMax = 31;
  pf.redShift = 11;
  pf.greenShift = 5;
  pf.blueShift = 0;
  return pf;
}

// A palette format: the byte is an index, so channel maxima and shifts are not set here. Indexes
// have no meaningful average, which is why the scaling test expects a sampled pixel for this
// format.
rfb::PixelFormat Format8() {
  rfb::PixelFormat pf;
  pf.bitsPerPixel = 8;
  pf.depth = 8;
  pf.trueColour = 0;
  return pf;
}

// A screen in memory: either its pixels are the DIB section the buffer captures into, or the
// buffer owns its capture plane and the blit copies rows out of the screen.
class FakeDesktop : public vncDesktop {
 public:
  FakeDesktop(int w, int h, rfb::PixelFormat pf, bool dib)
      : w_(w), h_(h), pf_(pf), dib_(dib), screen(std::size_t(w) * h * (pf.bitsPerPixel / 8), 0) {}

  vncScreenFormat GetScreenFormat() override { return {std::uint16_t(w_), std::uint16_t(h_), pf_}; }
  // Hands out the screen's own storage, so in this mode Put32 and Fill32 write straight into the
  // plane the buffer captures into. A null result makes the buffer own a plane instead.
  std::uint8_t* DIBbits() override { return dib_ ? screen.data() : nullptr; }
  bool CopyToBuffer(const rfb::UpdateRect& r, std::uint8_t* dest) override {
    // Recorded before the early return, so the list holds the requested rectangles in order even
    // when no bytes have to move.
    blits.push_back(r);
    // With a DIB section the source and the destination are the same memory; memcpy must not be
    // called on overlapping ranges.
    if (dest == screen.data()) return true;
    const std::size_t bpr = Bpr(), bpp = pf_.bitsPerPixel / 8;
    // The destination is the start of a whole plane, not of the rectangle, so the same row and
    // column offset applies on both sides. This holds only while the buffer's rows are as long as
    // Bpr() says.
    for (int y = r.y1; y < r.y2; ++y)
      std::memcpy(dest + y * bpr + r.x1 * bpp, screen.data() + y * bpr + r.x1 * bpp, (r.x2 - r.x1) * bpp);
    return true;
  }
  void DrawCursorIntoBuffer(std::uint8_t* dest) override {
    const std::size_t bpr = Bpr(), bpp = pf_.bitsPerPixel / 8;
    // Paints every byte 0xEE, the fourth one included, so a 32-bit cursor pixel reads 0xEEEEEEEE
    // and stands out from a zero-filled plane.
    for (int y = cursor.y1; y < cursor.y2; ++y)
      std::memset(dest + y * bpr + cursor.x1 * bpp, 0xEE, (cursor.x2 - cursor.x1) * bpp);
  }
  rfb::UpdateRect GetCursorRect() override { return cursor; }
  rfb::UpdateRect GetCaptureRect() override { return {0, 0, w_, h_}; }
  bool UltraClient() override { return ultra; }

  // Row length without padding. For 10 pixels at 8 bits this is 10 bytes, where a DIB section
  // would use 12.
  std::size_t Bpr() const { return std::size_t(w_) * (pf_.bitsPerPixel / 8); }
  // Stores the lowest byte first, the order Get32 reads back. The fixed step of 4 bytes makes it
  // usable on 32-bit screens only.
  void Put32(int x, int y, std::uint32_t v) {
    std::uint8_t* p = screen.data() + y * Bpr() + x * 4;
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
  }
  void Fill32(const rfb::UpdateRect& r, std::uint32_t v) {
    for (int y = r.y1; y < r.y2; ++y)
      for (int x = r.x1; x < r.x2; ++x) Put32(x, y, v);
  }
  // The fixed seed gives the same picture on every run, so a failing pixel can be reproduced.
  void Randomise(unsigned seed) {
    std::mt19937 gen(seed);
    for (auto& b : screen) b = std::uint8_t(gen());
  }
  void SwapScreen() {  // a restarted desktop: a new DIB section with the same pixels
    // Both vectors exist at once, so the new storage is sure to have another address. The old
    // storage is freed on return, and a plane pointer taken before the call then dangles until the
    // buffer binds again.
    std::vector<std::uint8_t> copy = screen;
    screen.swap(copy);
  }

  std::vector<rfb::UpdateRect> blits;
  rfb::UpdateRect cursor;
  bool ultra = false;

 private:
  int w_, h_;
  rfb::PixelFormat pf_;
  bool dib_;

 public:
  std::vector<std::uint8_t> screen;
};

// Each byte is widened to unsigned before its shift; a plain int would overflow into the sign bit
// when the top byte is moved up by 24.
std::uint32_t Get32(const std::uint8_t* plane, std::size_t bpr, int x, int y) {
  const std::uint8_t* p = plane + y * bpr + x * 4;
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Compares the covered pixels, not the rectangle lists: two regions are equal when neither has
// anything left after the other is taken away. A block split into bands thus still equals the
// single rectangle a test names.
bool SameRegion(const rfb::UpdateRegion& a, const rfb::UpdateRegion& b) {
  return a.Subtract(b).IsEmpty() && b.Subtract(a).IsEmpty();
}

struct Compared {
  rfb::UpdateRegion changed, cached;
};

// One update pass over a rectangle. The capture must come first, since the comparison reads the
// captured plane; the regions start empty, so the result belongs to this pass alone.
Compared Cycle(vncBuffer& buf, const rfb::UpdateRect& r) {
  Compared c;
  buf.CaptureRegion(rfb::UpdateRegion(r));
  buf.CompareRegion(c.changed, c.cached, rfb::UpdateRegion(r));
  return c;
}

TEST(vncBufferSetup, PlanesFollowTheScreenAndTheDibSection) {
  FakeDesktop dib(40, 20, Format32(), true);
  vncBuffer a;
  a.SetDesktop(&dib);
  EXPECT_EQ(a.GetMainBuffer(), dib.screen.data());
  EXPECT_EQ(a.BytesPerRow(), 160);
  ASSERT_EQ(a.GetBackSize(), 40u * 20 * 4);
  EXPECT_EQ(a.GetCacheBuffer(), nullptr);
  for (std::size_t i = 0; i < a.GetBackSize(); ++i) ASSERT_EQ(a.GetBackBuffer()[i], 0);
  EXPECT_EQ(a.GetPixelFormat(), Format32());

  // A restarted desktop brings a new DIB section: the next capture re-binds to it.
  dib.SwapScreen();
  // One pixel is enough: the binding concerns the whole plane, not the grabbed area.
  a.GrabRect({0, 0, 1, 1});
  EXPECT_EQ(a.GetMainBuffer(), dib.screen.data());

  FakeDesktop owned(40, 20, Format32(), false);
  vncBuffer b;
  b.SetDesktop(&owned);
  EXPECT_NE(b.GetMainBuffer(), nullptr);
  // The owned plane must be separate memory, or the blit would have nothing to copy.
  EXPECT_NE(b.GetMainBuffer(), owned.screen.data());
  b.Free();
  EXPECT_EQ(b.GetMainBuffer(), nullptr);
  EXPECT_EQ(b.GetBackBuffer(), nullptr);
  EXPECT_EQ(b.GetBackSize(), 0u);

  // Rows of an 8-bit DIB section 10 pixels wide are padded to 12 bytes: they cannot be the plane.
  FakeDesktop padded(10, 4, Format8(), true);
  vncBuffer c;
  c.SetDesktop(&padded);
  EXPECT_NE(c.GetMainBuffer(), padded.screen.data());
}

// The expected blit is the bounding box of the bands it joins, so it may cover pixels outside the
// region: two 10 by 10 squares touching at y = 10 give 30 by 20. One free row keeps them apart. In
// the last case rows 3 to 4 and 4 to 6 join into {0, 3, 6, 6}, while the band ending at row 1
// stays alone.
TEST(vncBufferCapture, VerticallyTouchingRectanglesAreOneBlit) {
  struct Case {
    const char* name;
    std::vector<rfb::UpdateRect> rects;
    std::vector<rfb::UpdateRect> blits;
  } cases[] = {
      {"touching", {{0, 0, 10, 10}, {20, 10, 30, 20}}, {{0, 0, 30, 20}}},
      {"gap", {{0, 0, 10, 10}, {20, 11, 30, 20}}, {{0, 0, 10, 10}, {20, 11, 30, 20}}},
      {"one band", {{0, 5, 4, 9}, {8, 5, 12, 9}}, {{0, 5, 12, 9}}},
      {"three bands", {{5, 0, 6, 1}, {5, 3, 6, 4}, {0, 4, 2, 6}}, {{5, 0, 6, 1}, {0, 3, 6, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop d(64, 32, Format32(), false);
    vncBuffer buf;
    buf.SetDesktop(&d);
    rfb::UpdateRegion region;
    for (const auto& r : c.rects) region = region.Union(rfb::UpdateRegion(r));
    buf.CaptureRegion(region);
    // Vector equality also fixes the order of the blits, from top to bottom.
    EXPECT_EQ(d.blits, c.blits);
  }
}

TEST(vncBufferCompare, CapturedAndChangedBlocksAreByteExact) {
  FakeDesktop d(200, 100, Format32(), false);
  vncBuffer buf;
  buf.SetDesktop(&d);
  // With one segment a pass looks at whole rows, so a change cannot wait for a later pass.
  buf.SetSegments(1);
  d.Randomise(7);
  const rfb::UpdateRect area{10, 20, 150, 90};
  Compared c = Cycle(buf, area);
  // Only the area is captured; the whole area changed from the zero-filled back plane.
  const std::size_t bpr = d.Bpr();
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 200; ++x) {
      const bool inside = x >= area.x1 && x < area.x2 && y >= area.y1 && y < area.y2;
      ASSERT_EQ(Get32(buf.GetMainBuffer(), bpr, x, y), inside ? Get32(d.screen.data(), bpr, x, y) : 0u);
      ASSERT_EQ(Get32(buf.GetBackBuffer(), bpr, x, y), inside ? Get32(d.screen.data(), bpr, x, y) : 0u);
    }
  EXPECT_TRUE(SameRegion(c.changed, rfb::UpdateRegion(area)));
  EXPECT_TRUE(c.cached.IsEmpty());

  // Nothing changed: nothing reported.
  c = Cycle(buf, area);
  EXPECT_TRUE(c.changed.IsEmpty());

  // One pixel: its 64-pixel block, from the block's top to its bottom.
  d.Put32(100, 50, 0x123456);
  c = Cycle(buf, area);
  // Blocks are counted from the area's corner, not the screen's: columns start at 10 and 74, so x
  // = 100 falls into 74 to 138, and y = 50 into the first row of blocks, 20 to 84.
  EXPECT_TRUE(SameRegion(c.changed, rfb::UpdateRegion({74, 20, 138, 84})));
  EXPECT_EQ(Get32(buf.GetBackBuffer(), bpr, 100, 50), 0x123456u);
}

// The comparison of whole rows against a model of the block comparison: each block whose rows
// differ anywhere, from its top (or, narrower than 16 pixels, from its first differing row), on
// pictures of 8, 16 and 32 bits, odd sizes and single changed pixels.
TEST(vncBufferCompare, WholeRowComparisonFindsTheBlocksTheBlockModelFinds) {
  struct Case {
    const char* name;
    rfb::PixelFormat pf;
    rfb::UpdateRect area;
    int changes;  // single pixels changed between the two pictures
  };
  const Case cases[] = {
      {"32 bits, odd width", Format32(), {0, 0, 203, 77}, 9},
      {"32 bits, an inner area", Format32(), {5, 3, 190, 70}, 4},
      {"16 bits", Format16(), {0, 0, 203, 77}, 7},
      {"8 bits, an area off a multiple of 4", Format8(), {6, 1, 201, 76}, 6},
      {"narrow: exact rows", Format32(), {40, 0, 53, 77}, 3},
      {"16 to 31 pixels wide", Format16(), {10, 10, 37, 60}, 3},
      {"one pixel", Format32(), {100, 40, 101, 41}, 1},
      {"nothing changed", Format8(), {0, 0, 203, 77}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop d(203, 77, c.pf, false);
    vncBuffer buf;
    buf.SetDesktop(&d);
    buf.SetSegments(1);
    d.Randomise(3);
    // Brings the back plane in line with the first picture, so that the next pass sees just the
    // pixels flipped below.
    Cycle(buf, c.area);
    const std::vector<std::uint8_t> before = d.screen;
    std::mt19937 gen(17);
    const int bpp = c.pf.bitsPerPixel / 8;
    for (int i = 0; i < c.changes; ++i) {
      const int x = c.area.x1 + int(gen() % unsigned(c.area.x2 - c.area.x1));
      const int y = c.area.y1 + int(gen() % unsigned(c.area.y2 - c.area.y1));
      // XOR with a nonzero value is sure to alter the byte. If the same pixel is drawn twice, the
      // second flip restores it; the model still agrees because it compares the pictures, not the
      // list of flips.
      d.screen[std::size_t(y) * d.Bpr() + std::size_t(x) * bpp] ^= 0x5A;
    }
    const Compared got = Cycle(buf, c.area);

    // The model: the same block walk over the two pictures, a byte at a time.
    int x1 = c.area.x1;
    // The left edge moves down to a 4-byte boundary: at 8 bits x = 6 becomes 4, at 16 bits an odd
    // x drops by one. The width, and with it the block size, is taken after this step, so the
    // reported region may begin left of the requested area.
    if (bpp == 1) x1 &= ~3;
    if (bpp == 2) x1 &= ~1;
    const int width = c.area.x2 - x1;
    // The 13-pixel area gets blocks of 8, the 27-pixel one blocks of 16, and from 32 pixels on
    // blocks are 64.
    const int block = width < 16 ? 8 : width < 32 ? 16 : 64;
    rfb::UpdateRegion want;
    for (int by = c.area.y1; by < c.area.y2; by += block)
      for (int bx = x1; bx < c.area.x2; bx += block) {
        // Blocks at the right and bottom edges are cut to the area; otherwise the model would
        // report pixels beyond it.
        const int bw = std::min(block, c.area.x2 - bx), bh = std::min(block, c.area.y2 - by);
        // Stays -1 while the block is equal. The outer loop ends at the first differing row, so
        // later rows cannot move the value down.
        int first = -1;
        for (int y = by; y < by + bh && first < 0; ++y)
          for (std::size_t k = std::size_t(bx) * bpp; k < std::size_t(bx + bw) * bpp; ++k)
            if (d.screen[std::size_t(y) * d.Bpr() + k] != before[std::size_t(y) * d.Bpr() + k]) first = y;
        if (first >= 0) want = want.Union(rfb::UpdateRegion({bx, width < 16 ? first : by, bx + bw, by + bh}));
      }
    EXPECT_TRUE(SameRegion(got.changed, want));
    EXPECT_TRUE(got.cached.IsEmpty());
    // The back plane holds the captured picture over the compared area.
    for (int y = c.area.y1; y < c.area.y2; ++y)
      ASSERT_EQ(std::memcmp(buf.GetBackBuffer() + std::size_t(y) * d.Bpr() + std::size_t(x1) * bpp,
                            buf.GetMainBuffer() + std::size_t(y) * d.Bpr() + std::size_t(x1) * bpp,
                            std::size_t(c.area.x2 - x1) * bpp),
                0)
          << "row " << y;
  }
}

// In the narrow case pixel (3, 13) lies in the block of rows 8 to 16, but the report begins at row
// 13. At 20 pixels wide, x = 17 falls into the second block, cut to 16 to 20, and the report keeps
// the block's top at 0. Pixel (70, 70) lands in the last block both ways, cut to 100 by 80.
TEST(vncBufferCompare, BlockSizeFollowsTheRectangleWidth) {
  struct Case {
    rfb::UpdateRect rect;
    int px, py;
    rfb::UpdateRect changed;
  } cases[] = {
      {{0, 0, 12, 40}, 3, 13, {0, 13, 8, 16}},     // narrow: 8-pixel blocks, from the changed row
      {{0, 0, 20, 40}, 17, 13, {16, 0, 20, 16}},   // 16-pixel blocks, from the block's top
      {{0, 0, 100, 80}, 70, 70, {64, 64, 100, 80}}, // 64-pixel blocks cut at the edges
  };
  for (const Case& c : cases) {
    FakeDesktop d(128, 96, Format32(), true);
    vncBuffer buf;
    buf.SetDesktop(&d);
    buf.SetSegments(1);
    Cycle(buf, c.rect);
    d.Put32(c.px, c.py, 0xFFFFFF);
    Compared got = Cycle(buf, c.rect);
    EXPECT_TRUE(SameRegion(got.changed, rfb::UpdateRegion(c.changed))) << c.px << "," << c.py;
  }
}

TEST(vncBufferCompare, RotatingSegmentsFindEveryChangeWithinFourCycles) {
  // 64 × 64 at 32 bits: 4 segments of 16 pixels per row.
  int slowest = 0;
  for (int x : {0, 16, 32, 48, 63}) {
    FakeDesktop d(64, 64, Format32(), true);
    vncBuffer buf;
    buf.SetDesktop(&d);
    buf.SetSegments(1);
    const rfb::UpdateRect all{0, 0, 64, 64};
    Cycle(buf, all);
    // Switched on only after a full pass, so the sole difference left to find is the pixel set
    // next. Each segment is 64 bytes of a 256-byte row, and the tested x values reach all four.
    buf.SetSegments(4);
    d.Put32(x, 10, 0xABCDEF);
    int found = 0;
    // Stops at the first pass that reports something; a value still at 0 afterwards means four
    // passes missed the change.
    for (int cycle = 1; cycle <= 4 && found == 0; ++cycle)
      if (!Cycle(buf, all).changed.IsEmpty()) found = cycle;
    EXPECT_GE(found, 1) << "x=" << x;
    slowest = std::max(slowest, found);
  }
  EXPECT_GT(slowest, 1);  // some segment is not compared in the first cycle
}

TEST(vncBufferCompare, NarrowEdgeBlocksAreComparedWithManySegments) {
  FakeDesktop d(65, 8, Format32(), true);
  vncBuffer buf;
  buf.SetDesktop(&d);
  // Eight segments are more than the 4 bytes of the last block, so it cannot give each segment
  // even one byte. The change must nevertheless show in the very next pass.
  buf.SetSegments(8);
  const rfb::UpdateRect all{0, 0, 65, 8};
  Cycle(buf, all);
  d.Put32(64, 3, 0x010203);  // the last block is one pixel (4 bytes) wide
  EXPECT_TRUE(SameRegion(Cycle(buf, all).changed, rfb::UpdateRegion({64, 0, 65, 8})));
}

TEST(vncBufferCache, RestoredContentComesBackAsCached) {
  for (bool ultra : {false, true}) {
    SCOPED_TRACE(ultra ? "ultra client" : "cache client");
    FakeDesktop d(128, 64, Format32(), true);
    d.ultra = ultra;
    vncBuffer buf;
    buf.SetDesktop(&d);
    // Must precede the first passes, because the cache can only give back contents it was kept
    // for.
    buf.SetCacheEnabled(true);
    buf.SetSegments(1);
    d.Randomise(3);
    const rfb::UpdateRect all{0, 0, 128, 64};
    Compared c = Cycle(buf, all);
    EXPECT_TRUE(SameRegion(c.changed, rfb::UpdateRegion(all)));
    std::vector<std::uint8_t> before = d.screen;

    const rfb::UpdateRect menu{70, 10, 100, 40};
    d.Fill32(menu, 0xC0C0C0);  // a menu opens
    c = Cycle(buf, all);
    // The menu spans x 70 to 100, inside the second 64-pixel block, so that whole block is
    // reported and the first one stays out.
    EXPECT_TRUE(SameRegion(c.changed, rfb::UpdateRegion({64, 0, 128, 64})));
    EXPECT_TRUE(c.cached.IsEmpty());

    d.screen = before;  // and closes
    c = Cycle(buf, all);
    // For an ultra client the returning content is reported as changed and never as cached;
    // otherwise it moves entirely from the changed region to the cached one.
    if (ultra) {
      EXPECT_TRUE(SameRegion(c.changed, rfb::UpdateRegion({64, 0, 128, 64})));
      EXPECT_TRUE(c.cached.IsEmpty());
    } else {
      EXPECT_TRUE(c.changed.IsEmpty());
      EXPECT_TRUE(SameRegion(c.cached, rfb::UpdateRegion({64, 0, 128, 64})));
    }
    // However the block was reported, the back plane must again match the screen, or the next pass
    // would start from a wrong picture.
    EXPECT_EQ(std::memcmp(buf.GetBackBuffer(), before.data(), before.size()), 0);
  }
}

TEST(vncBufferCache, ClearingFillsRowsWithTheirNumber) {
  FakeDesktop d(3, 300, Format8(), false);
  vncBuffer buf;
  buf.SetDesktop(&d);
  buf.ClearCache();  // cache off: only the reset mark
  // Taking the mark also clears it, so the second call finds nothing until another reset;
  // switching the cache on sets it again.
  EXPECT_TRUE(buf.TakeCacheReset());
  EXPECT_FALSE(buf.TakeCacheReset());
  buf.SetCacheEnabled(true);
  EXPECT_TRUE(buf.TakeCacheReset());
  const std::uint8_t* cache = buf.GetCacheBuffer();
  ASSERT_NE(cache, nullptr);
  // The rows lie around the wrap of the count: 254 holds 254, 255 starts again at 0, 256 holds 1
  // and 299 holds 44.
  for (int y : {0, 1, 254, 255, 256, 299})
    for (int x = 0; x < 3; ++x) EXPECT_EQ(cache[y * 3 + x], y % 255) << y;

  std::vector<std::uint8_t> snapshot(cache, cache + 900);
  // The count restarts at the rectangle's top: rows 100, 101 and 102 get 0, 1 and 2 in column 1,
  // while its neighbours keep 100, 101 and 102.
  buf.ClearCacheRect({1, 100, 2, 103});
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 3; ++x) {
      const bool inside = x == 1 && y >= 100 && y < 103;
      ASSERT_EQ(cache[y * 3 + x], inside ? y - 100 : snapshot[y * 3 + x]);
    }
}

// All ones means bytes of value 1, not all bits set. A screen of such bytes equals the cleared
// back plane and compares unchanged; 0 and 0x80 differ from it in every block.
TEST(vncBufferCompare, ClearBackMarksEverythingChangedUnlessTheScreenIsAllOnes) {
  for (std::uint8_t fill : {std::uint8_t(0), std::uint8_t(1), std::uint8_t(0x80)}) {
    FakeDesktop d(100, 70, Format32(), true);
    std::fill(d.screen.begin(), d.screen.end(), fill);
    vncBuffer buf;
    buf.SetDesktop(&d);
    buf.SetSegments(1);
    const rfb::UpdateRect all{0, 0, 100, 70};
    Cycle(buf, all);
    buf.ClearBack();
    Compared c = Cycle(buf, all);
    if (fill == 1)
      EXPECT_TRUE(c.changed.IsEmpty());
    else
      EXPECT_TRUE(SameRegion(c.changed, rfb::UpdateRegion(all))) << int(fill);
  }
}

TEST(vncBufferCopyRect, MovesBackPlaneRowsAndClearsTheCacheThere) {
  struct Case {
    rfb::UpdateRect dest;
    int dx, dy;
  } cases[] = {
      {{10, 10, 30, 30}, 5, 5}, {{10, 10, 30, 30}, -5, -5}, {{0, 4, 40, 20}, 7, 0},
      {{3, 0, 13, 10}, 0, -3},  {{30, 30, 60, 60}, 10, 10},  // runs past the plane's edge
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
    FakeDesktop d(40, 40, Format32(), true);
    d.Randomise(11);
    vncBuffer buf;
    buf.SetDesktop(&d);
    buf.SetCacheEnabled(true);
    buf.RefreshBack();
    // Taken before the move, because source and destination overlap in several cases. A copy in
    // the wrong row or column order would read pixels it had already replaced, and this snapshot
    // exposes that.
    const std::vector<std::uint8_t> old(buf.GetBackBuffer(), buf.GetBackBuffer() + buf.GetBackSize());
    buf.CopyRect(c.dest, c.dx, c.dy);
    // Both ends of the move stay inside the plane.
    const rfb::UpdateRect to = c.dest.Intersect({0, 0, 40, 40}).Intersect({c.dx, c.dy, 40 + c.dx, 40 + c.dy});
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) {
        const bool inside = x >= to.x1 && x < to.x2 && y >= to.y1 && y < to.y2;
        const std::uint32_t want = inside ? Get32(old.data(), 160, x - c.dx, y - c.dy) : Get32(old.data(), 160, x, y);
        ASSERT_EQ(Get32(buf.GetBackBuffer(), 160, x, y), want) << x << "," << y;
      }
    // The destination's cache rows restart their count at its top.
    EXPECT_EQ(buf.GetCacheBuffer()[to.y1 * 160 + to.x1 * 4], 0);
    EXPECT_EQ(buf.GetCacheBuffer()[(to.y1 + 1) * 160 + to.x1 * 4], 1);
    EXPECT_EQ(Get32(d.screen.data(), 160, 0, 0), Get32(old.data(), 160, 0, 0));  // capture untouched
  }
}

// The mean of each channel over an n × n block, put back at its shift.
std::uint32_t MeanPixel(const FakeDesktop& d, const rfb::PixelFormat& pf, int n, int col, int row) {
  const int bpp = pf.bitsPerPixel / 8;
  std::uint64_t r = 0, g = 0, b = 0;
  for (int y = row * n; y < row * n + n; ++y)
    for (int x = col * n; x < col * n + n; ++x) {
      std::uint32_t v = 0;
      for (int i = 0; i < bpp; ++i) v |= std::uint32_t(d.screen[y * d.Bpr() + x * bpp + i]) << (8 * i);
      r += (v >> pf.redShift) & pf.redMax;
      g += (v >> pf.greenShift) & pf.greenMax;
      b += (v >> pf.blueShift) & pf.blueMax;
    }
  const std::uint64_t nn = std::uint64_t(n) * n;
  return std::uint32_t((r / nn) << pf.redShift | (g / nn) << pf.greenShift | (b / nn) << pf.blueShift);
}

TEST(vncBufferScale, BlocksAreAveragedOverTheRectangleOnly) {
  for (const rfb::PixelFormat& pf : {Format32(), Format16(), Format8()}) {
    SCOPED_TRACE(int(pf.bitsPerPixel));
    FakeDesktop d(16, 16, pf, true);
    d.Randomise(5);
    vncBuffer buf;
    buf.SetDesktop(&d);
    buf.SetSegments(1);
    buf.SetScale(2);
    EXPECT_EQ(buf.GetScaledSize(), rfb::UpdateRect(0, 0, 8, 8));
    EXPECT_EQ(buf.GetServerRect(), rfb::UpdateRect(0, 0, 16, 16));
    // Deliberately off the block grid. Blocks 1 to 3 each way, covering pixels 2 to 7, are
    // expected to be filled; block 4, which holds pixel 8, stays zero.
    buf.GrabRect({3, 3, 9, 9});
    rfb::UpdateRegion changed, cached;
    buf.CompareRect(changed, cached, {0, 0, 16, 16});
    const int bpp = pf.bitsPerPixel / 8;
    const std::size_t bpr = d.Bpr();
    for (int row = 0; row < 8; ++row)
      for (int col = 0; col < 8; ++col) {
        std::uint32_t got = 0;
        // The scaled picture sits in the top left corner of the plane, but its rows keep the full
        // screen's length, so the offset uses the unscaled row size.
        for (int i = 0; i < bpp; ++i) got |= std::uint32_t(buf.GetBackBuffer()[row * bpr + col * bpp + i]) << (8 * i);
        std::uint32_t want = 0;
        // A palette screen takes the block's top left pixel, as its indexes cannot be averaged.
        if (row >= 1 && row <= 3 && col >= 1 && col <= 3)
          want = pf.trueColour ? MeanPixel(d, pf, 2, col, row) : d.screen[row * 2 * bpr + col * 2];
        ASSERT_EQ(got, want) << col << "," << row;
      }
    // The changed region is in screen coordinates. The scaled picture is 8 pixels wide, so one
    // narrow block is reported from its first differing row, 1, as {0, 1, 8, 8}; times 2 this
    // gives {0, 2, 16, 16}.
    EXPECT_TRUE(SameRegion(changed, rfb::UpdateRegion({0, 2, 16, 16})));
  }
}

TEST(vncBufferScale, BackToScaleOneRefreshesTheBackPlane) {
  FakeDesktop d(16, 16, Format32(), false);
  d.Randomise(9);
  vncBuffer buf;
  buf.SetDesktop(&d);
  buf.GrabRect({0, 0, 16, 16});
  buf.SetScale(3);
  EXPECT_EQ(buf.GetScale(), 3);
  // 16 / 3 is 5: the leftover pixel column and row make no block of their own.
  EXPECT_EQ(buf.GetScaledSize(), rfb::UpdateRect(0, 0, 5, 5));
  buf.SetScale(1);
  EXPECT_EQ(std::memcmp(buf.GetBackBuffer(), d.screen.data(), d.screen.size()), 0);
  // Both values are refused and leave the scale at 1.
  buf.SetScale(0);
  buf.SetScale(12);
  EXPECT_EQ(buf.GetScale(), 1);
}

TEST(vncBufferScale, RefreshingTheBackPlaneAboveScaleOneTakesTheScaledPicture) {
  // What the viewers were sent at scale 2 is the scaled plane: after a refresh nothing compares
  // changed, and the back plane holds the averaged blocks, not the screen's own pixels.
  FakeDesktop d(16, 16, Format32(), false);
  d.Randomise(11);
  vncBuffer buf;
  buf.SetDesktop(&d);
  buf.SetSegments(1);
  buf.SetScale(2);
  // The refresh takes its picture from the capture, so the grab has to come first.
  buf.GrabRect({0, 0, 16, 16});
  buf.RefreshBack();
  const std::size_t bpr = d.Bpr();
  for (int row = 0; row < 8; ++row)
    for (int col = 0; col < 8; ++col)
      ASSERT_EQ(Get32(buf.GetBackBuffer(), bpr, col, row), MeanPixel(d, Format32(), 2, col, row)) << col << "," << row;
  rfb::UpdateRegion changed, cached;
  buf.CompareRect(changed, cached, {0, 0, 16, 16});
  EXPECT_TRUE(changed.IsEmpty());
}

// The eight levels run from 0x10 to 0xF0 in steps of 0x20, so black becomes 0x101010 and white
// 0xF0F0F0. Green weighs more than red and red more than blue: full intensity alone gives 0x70,
// 0x50 and 0x30.
TEST(vncBufferGrey, EightGreyLevelsFromEightBitChannels) {
  struct Case {
    std::uint8_t r, g, b;
    std::uint32_t grey;
  } cases[] = {
      {0, 0, 0, 0x101010},       {0, 65, 0, 0x101010},      {96, 0, 0, 0x303030},
      {0, 0, 255, 0x303030},     {255, 0, 0, 0x505050},     {0, 255, 0, 0x707070},
      {100, 200, 50, 0x909090},  {200, 200, 100, 0xB0B0B0}, {255, 220, 0, 0xD0D0D0},
      {255, 255, 100, 0xF0F0F0}, {255, 255, 255, 0xF0F0F0},
  };
  FakeDesktop d(16, 1, Format32(), true);
  for (int i = 0; i < int(std::size(cases)); ++i)
    d.Put32(i, 0, std::uint32_t(cases[i].r) << 16 | std::uint32_t(cases[i].g) << 8 | cases[i].b);
  vncBuffer buf;
  buf.SetDesktop(&d);
  buf.SetGreyMode(true);
  buf.GrabRect({0, 0, 16, 1});
  // The plane is the DIB section, so the conversion happens in place and is read from the screen
  // itself.
  for (int i = 0; i < int(std::size(cases)); ++i) EXPECT_EQ(Get32(d.screen.data(), 64, i, 0), cases[i].grey) << i;

  // Scaled: the block's mean becomes grey.
  FakeDesktop s(4, 4, Format32(), false);
  s.Fill32({0, 0, 2, 2}, 0xFFFFFF);
  s.Put32(0, 0, 0x000000);  // mean 191 per channel: a = 6112
  vncBuffer sb;
  sb.SetDesktop(&s);
  sb.SetGreyMode(true);
  sb.SetScale(2);
  sb.SetSegments(1);
  sb.GrabRect({0, 0, 4, 4});
  rfb::UpdateRegion changed, cached;
  sb.CompareRect(changed, cached, {0, 0, 4, 4});
  // Shows that averaging comes before the grey step: the mean of 191 gives 0xB0, while averaging
  // the greys 0x10 and three times 0xF0 would give 0xB8.
  EXPECT_EQ(Get32(sb.GetBackBuffer(), 16, 0, 0), 0xB0B0B0u);
  EXPECT_EQ(Get32(sb.GetBackBuffer(), 16, 1, 0), 0x101010u);
}

// Uses a DIB section so that a conversion, which works in place, would alter the screen's bytes.
TEST(vncBufferGrey, SixteenBitScreenIsLeftAlone) {
  FakeDesktop d(8, 8, Format16(), true);
  d.Randomise(1);
  const std::vector<std::uint8_t> before = d.screen;
  vncBuffer buf;
  buf.SetDesktop(&d);
  buf.SetGreyMode(true);
  buf.GrabRect({0, 0, 8, 8});
  EXPECT_EQ(d.screen, before);
}

TEST(vncBufferCursor, GrabMouseDrawsAndScalesTheCursor) {
  FakeDesktop d(16, 16, Format32(), false);
  d.cursor = {4, 4, 8, 8};
  vncBuffer buf;
  buf.SetDesktop(&d);
  buf.SetScale(2);
  buf.SetSegments(1);
  // Nothing was grabbed before, so the cursor is the only content that is not zero in the capture
  // plane.
  buf.GrabMouse();
  EXPECT_EQ(buf.GetCursorRect(), d.cursor);
  EXPECT_EQ(Get32(buf.GetMainBuffer(), 64, 5, 5), 0xEEEEEEEEu);
  rfb::UpdateRegion changed, cached;
  buf.CompareRect(changed, cached, {0, 0, 16, 16});
  // The cursor at 4 to 8 scales to 2 to 4, so (2, 2) is inside and (1, 1) still zero.
  EXPECT_EQ(Get32(buf.GetBackBuffer(), 64, 2, 2), 0x00EEEEEEu);  // the scaled image, alpha byte dropped
  EXPECT_EQ(Get32(buf.GetBackBuffer(), 64, 1, 1), 0u);
}

// A positive number switches a flag on, its negative switches it off, and the mode adds 1 and 2
// for the flags that are on. Both are on at the start.
TEST(vncBufferMonitors, ModeFromTheTwoFlags) {
  vncBuffer buf;
  EXPECT_EQ(buf.GetMonitorMode(), 3);
  buf.SetMonitorFlag(-2);
  EXPECT_EQ(buf.GetMonitorMode(), 1);
  buf.SetMonitorFlag(-1);
  // Now neither flag is on, and the mode falls back to 1. That the first flag really is off shows
  // in the next step, where switching on the second gives 2 and not 3.
  EXPECT_EQ(buf.GetMonitorMode(), 1);
  buf.SetMonitorFlag(2);
  EXPECT_EQ(buf.GetMonitorMode(), 2);
  buf.SetMonitorFlag(1);
  EXPECT_EQ(buf.GetMonitorMode(), 3);
  buf.SetMonitorFlag(7);
  EXPECT_EQ(buf.GetMonitorMode(), 3);
}

TEST(vncBufferClip, ClipRectCutsToTheClip) {
  struct Case {
    int x, y, w, h;
    int cx, cy, cw, ch;
    int ex, ey, ew, eh;
    bool notEmpty;
  } cases[] = {
      {5, 5, 10, 10, 0, 0, 100, 100, 5, 5, 10, 10, true},
      {-5, -3, 10, 10, 0, 0, 100, 100, 0, 0, 5, 7, true},
      {95, 98, 10, 10, 0, 0, 100, 100, 95, 98, 5, 2, true},
      {200, 5, 10, 10, 0, 0, 100, 100, 200, 5, 0, 10, false},
      {5, 5, 10, 10, 10, 12, 20, 20, 10, 12, 5, 3, true},
  };
  for (const Case& c : cases) {
    // ClipRect changes its arguments in place, so it gets copies and the table stays intact.
    int x = c.x, y = c.y, w = c.w, h = c.h;
    EXPECT_EQ(vncBuffer::ClipRect(x, y, w, h, c.cx, c.cy, c.cw, c.ch), c.notEmpty);
    // An empty result promises nothing about the coordinates here, so they are checked only when
    // something remains. In the second case x = -5 with width 10 ends at 5, leaving 0 and 5; in
    // the last, 15 - 10 and 15 - 12 leave 5 by 3.
    if (c.notEmpty) {
      EXPECT_EQ(x, c.ex);
      EXPECT_EQ(y, c.ey);
      EXPECT_EQ(w, c.ew);
      EXPECT_EQ(h, c.eh);
    }
  }
}

}  // namespace
