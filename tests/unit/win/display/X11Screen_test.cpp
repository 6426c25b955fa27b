// The X11 backend on Xvfb: capture equal to XGetImage at depths 24, 16 and 8 on both paths, the
// format query, cursors set on the server read back, and XDamage hints posted as messages.
#include "tests/unit/win/display/ScreenCapture.h"
#include "tests/unit/win/display/XvfbFixture.h"
#include "win/display/Cursor.h"
#include "win/display/Hooks.h"
#include "win/display/Monitors.h"
#include "win/display/X11Display.h"
#include "win/display/ScreenWindows.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/RegisteredMessages.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace {

using displaytest::XvfbTest;

// Both helpers go through dpy_ on the root window, so the expected bytes come from the X server
// itself and not from the capture code under test.
class X11Screen : public XvfbTest {
 protected:
  // Rectangles of random pixel values straight onto the root window.
  void Paint(int width, int height, unsigned long maxValue) {
    GC gc = XCreateGC(dpy_, Root(), 0, nullptr);
    // The fixed seed makes the painting repeatable for a given build. The order in which function
    // arguments are evaluated is unspecified, so another compiler may draw other rectangles. The
    // tests allow for that by reading the result back with RootPixels instead of storing expected
    // pixels.
    std::mt19937 random(11);
    for (int i = 0; i < 60; ++i) {
      // The modulus is maxValue + 1 so that maxValue itself can be drawn: 0xFF gives pixel values
      // 0 to 255.
      XSetForeground(dpy_, gc, random() % (maxValue + 1));
      // Rectangles are 1 to 70 wide and 1 to 50 high and may run past the right or bottom edge,
      // where the server clips them.
      XFillRectangle(dpy_, Root(), gc, static_cast<int>(random() % width), static_cast<int>(random() % height),
                     1 + random() % 70, 1 + random() % 50);
    }
    XFreeGC(dpy_, gc);
    // Xlib buffers requests, so without this wait a capture made on another connection could run
    // before the painting is done.
    XSync(dpy_, False);
  }
  // The root window's rows as XGetImage gives them, width × bytes per pixel each.
  std::vector<win::BYTE> RootPixels(int width, int height) {
    XImage* image = XGetImage(dpy_, Root(), 0, 0, width, height, AllPlanes, ZPixmap);
    std::vector<win::BYTE> out;
    // A failed read gives an empty vector, which the size assertions in the callers turn into a
    // test failure before any pixel is indexed.
    if (!image) return out;
    // This is the row without its padding. At 16 bits and width 1283 it is 2566 bytes, while
    // bytes_per_line is 2568 if rows are padded to 32 bits.
    std::size_t row = static_cast<std::size_t>(width) * image->bits_per_pixel / 8;
    for (int y = 0; y < height; ++y)
      out.insert(out.end(), image->data + y * image->bytes_per_line, image->data + y * image->bytes_per_line + row);
    XDestroyImage(image);
    return out;
  }
};

// The shm flag is used twice: it is passed in as the useShm option, and it is the answer expected
// from X11LastCaptureUsedShm afterwards.
struct Depth {
  int depth;
  bool shm;
};

class X11Capture : public X11Screen, public ::testing::WithParamInterface<Depth> {};

TEST_P(X11Capture, EqualsXGetImageAndTheFormatQueryMatchesTheDepth) {
  const Depth d = GetParam();
  START_XVFB(240, 136, d.depth, win::X11Options{.useShm = d.shm});
  Visual* visual = DefaultVisual(dpy_, DefaultScreen(dpy_));
  if (d.depth == 8) {
    // Give the colour map distinctive entries, so the palette path is really checked.
    std::vector<XColor> colours(256);
    for (int i = 0; i < 256; ++i) colours[i].pixel = static_cast<unsigned long>(i);
    XQueryColors(dpy_, DefaultColormap(dpy_, 0), colours.data(), 256);
    // XStoreColor needs a visual with writable colour cells. PseudoColor has them, a static visual
    // does not.
    ASSERT_EQ(visual->c_class, PseudoColor);
    unsigned long cells[16];
    // If no cells can be allocated, the colour map stays as it was. The palette check below still
    // holds, because it reads the colours from the server again.
    if (XAllocColorCells(dpy_, DefaultColormap(dpy_, 0), False, nullptr, 0, cells, 16)) {
      for (int i = 0; i < 16; ++i) {
        // Red rises while blue falls, so swapped channels would show. For i = 1 red is 4000 and
        // blue 57000, which are 15 and 222 as 8-bit values. The largest value is 60000, which fits
        // an unsigned short.
        XColor c{cells[i], static_cast<unsigned short>(i * 4000), 0x1234, static_cast<unsigned short>(60000 - i * 3000),
                 DoRed | DoGreen | DoBlue, 0};
        XStoreColor(dpy_, DefaultColormap(dpy_, 0), &c);
      }
    }
  }
  Paint(240, 136, d.depth == 24 ? 0xFFFFFF : d.depth == 16 ? 0xFFFF : 0xFF);

  displaytest::Captured shot = displaytest::CaptureScreen(240, 136);
  ASSERT_TRUE(shot.ok);
  // Equal pixels alone would not tell which path ran, so the path taken is checked as well.
  EXPECT_EQ(win::X11LastCaptureUsedShm(*screen_), d.shm);
  // Nothing is painted between the capture and this read, so both see the same root window.
  std::vector<win::BYTE> want = RootPixels(240, 136);
  // At width 240 a row takes 960, 480 or 240 bytes. Each is a multiple of 4, so rows padded to 32
  // bits have the same size as the unpadded rows of RootPixels.
  ASSERT_EQ(shot.pixels.size(), want.size());
  EXPECT_TRUE(shot.pixels == want) << "capture differs from XGetImage";

  const win::BITMAPINFOHEADER& h = shot.format.bmiHeader;
  // Depth 24 is expected in 32-bit pixels, while depths 16 and 8 use as many bits as their depth.
  EXPECT_EQ(h.biBitCount, d.depth == 24 ? 32 : d.depth);
  if (d.depth == 8) {
    std::vector<XColor> colours(256);
    for (int i = 0; i < 256; ++i) colours[i].pixel = static_cast<unsigned long>(i);
    // The colours are queried again because the cells stored above have changed the map since the
    // first query.
    XQueryColors(dpy_, DefaultColormap(dpy_, 0), colours.data(), 256);
    for (int i = 0; i < 256; ++i) {
      // X colour channels have 16 bits and palette entries 8, so the high byte is compared.
      EXPECT_EQ(shot.format.bmiColors[i].rgbRed, colours[i].red >> 8) << i;
      EXPECT_EQ(shot.format.bmiColors[i].rgbBlue, colours[i].blue >> 8) << i;
    }
    win::HDC root = win::GetDC(nullptr);
    EXPECT_NE(win::GetDeviceCaps(root, win::RASTERCAPS) & win::RC_PALETTE, 0);
    win::ReleaseDC(nullptr, root);
  } else {
    EXPECT_EQ(h.biCompression, win::BI_BITFIELDS);
    // The outer parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ(shot.format.bmiMasks, (std::array<win::DWORD, 3>{static_cast<win::DWORD>(visual->red_mask),
                                                                static_cast<win::DWORD>(visual->green_mask),
                                                                static_cast<win::DWORD>(visual->blue_mask)}));
  }
  EXPECT_EQ(win::GetSystemMetrics(win::SM_CXSCREEN), 240);
  EXPECT_EQ(win::GetSystemMetrics(win::SM_CMONITORS), 1);
}

INSTANTIATE_TEST_SUITE_P(Depths, X11Capture,
                         ::testing::Values(Depth{24, true}, Depth{24, false}, Depth{16, true}, Depth{16, false},
                                           Depth{8, true}, Depth{8, false}),
                         [](const ::testing::TestParamInfo<Depth>& p) {
                           // The names come out as 24Shm or 16GetImage, for example. They hold
                           // letters and digits only, as GoogleTest requires of parameter names.
                           return std::to_string(p.param.depth) + (p.param.shm ? "Shm" : "GetImage");
                         });

// Large DIB sections take the server's shared memory: whole-row blits are written in place, others
// are copied; both equal XGetImage, and nothing outside the blitted rectangle changes.
struct InPlaceCase {
  int depth;
  int width;  // rows padded to 32 bits at 8 and 16 bits are not back to back: copied
};
class X11InPlace : public X11Screen, public ::testing::WithParamInterface<InPlaceCase> {};

TEST_P(X11InPlace, ASectionsBlitsEqualXGetImageInPlaceOrCopied) {
  const int depth = GetParam().depth;
  const int kW = GetParam().width, kH = 1030;
  START_XVFB(kW, kH, depth);
  Paint(kW, kH, depth == 24 ? 0xFFFFFF : depth == 16 ? 0xFFFF : 0xFF);
  // The root is read once and serves all the cases below, since nothing paints on it again.
  const std::vector<win::BYTE> root = RootPixels(kW, kH);
  const std::size_t bpp = depth == 24 ? 4 : std::size_t(depth) / 8;
  const std::size_t row = std::size_t(kW) * bpp;
  // This guards the indexing into root further down, and it also catches the empty vector of a
  // failed read.
  ASSERT_EQ(root.size(), row * kH);

  win::HDC screenDC = win::GetDC(nullptr);
  win::HDC mem = win::CreateCompatibleDC(screenDC);
  // The negative height asks for a top-down bitmap, so row 0 is the top row, as in RootPixels.
  win::BITMAPINFO info = win::ScreenBitmapInfo(*screen_, kW, -kH);
  void* bits = nullptr;
  win::HBITMAP dib = win::CreateDIBSection(mem, info, win::DIB_RGB_COLORS, &bits);
  ASSERT_NE(dib, nullptr);
  // The stride is the padded row. At 16 bits, width 1283 has a row of 2566 bytes and a stride of
  // 2568, so the two differ; width 1284 gives 2568 for both.
  const std::size_t stride = win::DibStride(kW, int(bpp * 8));
  win::HGDIOBJ old = win::SelectObject(mem, dib);
  struct Case {
    const char* name;
    win::RECT r;
    bool inPlace;
  };
  // A blit is expected in place when it covers the full width and the rows have no padding. The
  // last two cases cover part of the width, so they are expected to be copied at every depth.
  const Case cases[] = {
      {"the whole screen", {0, 0, kW, kH}, stride == row},
      {"a band of whole rows", {0, 517, kW, 700}, stride == row},
      {"one whole row at the bottom", {0, kH - 1, kW, kH}, stride == row},
      {"a narrower area", {7, 33, 1000, 400}, false},
      {"one pixel", {kW - 1, 5, kW, 6}, false},
  };
  auto* pixels = static_cast<win::BYTE*>(bits);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fill is renewed for each case, so a byte written outside the rectangle shows up and
    // pixels left by the case before cannot pass as new ones.
    std::memset(pixels, 0xA5, stride * kH);
    // Source and destination use the same coordinates, which lets one x and y index both the
    // section and the root's pixels.
    ASSERT_TRUE(win::BitBlt(mem, c.r.left, c.r.top, c.r.right - c.r.left, c.r.bottom - c.r.top, screenDC, c.r.left,
                            c.r.top, win::SRCCOPY));
    EXPECT_EQ(win::X11LastCaptureInPlace(*screen_), c.inPlace);
    int wrong = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        // The right and bottom edges are exclusive: the one-pixel case covers just x = kW - 1 and
        // y = 5.
        const bool inside = x >= c.r.left && x < c.r.right && y >= c.r.top && y < c.r.bottom;
        const win::BYTE* got = pixels + std::size_t(y) * stride + std::size_t(x) * bpp;
        // Only pixel bytes are compared. Padding between the end of a row and the stride may hold
        // anything.
        for (std::size_t b = 0; b < bpp; ++b) {
          const win::BYTE want = inside ? root[std::size_t(y) * row + std::size_t(x) * bpp + b] : 0xA5;
          // Differences are counted and reported once per case, since a section can hold over five
          // million bytes and a report for each would bury the result.
          if (got[b] != want) ++wrong;
        }
      }
    EXPECT_EQ(wrong, 0) << "bytes that differ from XGetImage inside, or changed outside";
  }
  win::SelectObject(mem, old);
  // A section that goes while its screen lives gives its segment back, and blits still work.
  void* otherBits = nullptr;
  win::HBITMAP other = win::CreateDIBSection(mem, info, win::DIB_RGB_COLORS, &otherBits);
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(win::DeleteObject(other));
  old = win::SelectObject(mem, dib);
  EXPECT_TRUE(win::BitBlt(mem, 0, 0, kW, kH, screenDC, 0, 0, win::SRCCOPY));
  // The row is never longer than the stride, so this compares the first row without its padding.
  EXPECT_EQ(std::memcmp(pixels, root.data(), std::min(stride, row)), 0);
  win::SelectObject(mem, old);
  win::DeleteDC(mem);
  win::ReleaseDC(nullptr, screenDC);
  // The section outlives its screen: its memory stays until the section goes.
  win::UseScreen(nullptr);
  screen_.reset();
  // Writing every byte shows that the memory is still mapped after the screen has gone; an
  // unmapped section would crash here.
  std::memset(pixels, 1, stride * kH);
  EXPECT_TRUE(win::DeleteObject(dib));
}

// Depth 24 has 4-byte pixels, so even the odd width leaves no padding. At 16 and 8 bits, width
// 1284 has none and 1283 has some, which gives both the in-place and the copied path.
INSTANTIATE_TEST_SUITE_P(Depths, X11InPlace,
                         ::testing::Values(InPlaceCase{24, 1283}, InPlaceCase{16, 1284}, InPlaceCase{16, 1283},
                                           InPlaceCase{8, 1284}, InPlaceCase{8, 1283}),
                         [](const ::testing::TestParamInfo<InPlaceCase>& p) {
                           return "Depth" + std::to_string(p.param.depth) + "Width" + std::to_string(p.param.width);
                         });

TEST_F(X11Screen, AMonochromeCursorReadsBackAsMasksWithItsHotSpot) {
  START_XVFB(200, 100, 24);
  // 16 × 16: left half black, right half white, the bottom four rows transparent.
  const int w = 16, h = 16;
  // Each row of 16 pixels takes 2 bytes. Rows 12 to 15 stay zero in the mask, which makes them
  // transparent.
  std::vector<char> source(2 * h, 0), mask(2 * h, 0);
  for (int y = 0; y < 12; ++y) {
    source[y * 2 + 1] = static_cast<char>(0xFF);  // bitmaps are LSB first: the second byte is x 8..15
    mask[y * 2] = mask[y * 2 + 1] = static_cast<char>(0xFF);
  }
  Pixmap src = XCreateBitmapFromData(dpy_, Root(), source.data(), w, h);
  Pixmap msk = XCreateBitmapFromData(dpy_, Root(), mask.data(), w, h);
  XColor white{0, 0xFFFF, 0xFFFF, 0xFFFF, DoRed | DoGreen | DoBlue, 0}, black{};
  // White is the foreground and black the background, so set source bits show white where the mask
  // is set.
  Cursor cursor = XCreatePixmapCursor(dpy_, src, msk, &white, &black, 5, 9);
  XDefineCursor(dpy_, Root(), cursor);
  XSync(dpy_, False);

  win::CURSORINFO info;
  info.cbSize = sizeof(info);
  ASSERT_TRUE(win::GetCursorInfo(&info));
  win::ICONINFO icon;
  ASSERT_TRUE(win::GetIconInfo(info.hCursor, &icon));
  // The caller owns the bitmaps that GetIconInfo returns. The wrapper frees this one even when an
  // assertion leaves the test early.
  win::UniqueBitmap maskBitmap(icon.hbmMask);
  EXPECT_EQ(icon.hbmColor, nullptr);
  EXPECT_EQ(icon.xHotspot, 5u);
  EXPECT_EQ(icon.yHotspot, 9u);
  win::BITMAP bm;
  ASSERT_TRUE(win::GetObject(maskBitmap.get(), bm));
  EXPECT_EQ(bm.bmBitsPixel, 1);
  // With no colour bitmap, the mask bitmap holds two masks of equal size, the AND mask above the
  // XOR mask, so one mask has half the height.
  const int rows = bm.bmHeight / 2, stride = bm.bmWidthBytes;
  // The bitmap may be larger than the X cursor; the loops below look at just its 16 × 16 corner.
  ASSERT_GE(bm.bmWidth, w);
  ASSERT_GE(rows, h);
  std::vector<win::BYTE> bits(static_cast<std::size_t>(stride) * bm.bmHeight);
  ASSERT_GT(win::GetBitmapBits(maskBitmap.get(), static_cast<win::LONG>(bits.size()), bits.data()), 0);
  // Here the leftmost pixel is the highest bit, the reverse of the X bitmaps above: x = 8 is bit 7
  // of the second byte.
  auto bit = [&](int x, int y) { return (bits[y * stride + x / 8] >> (7 - x % 8)) & 1; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      bool opaque = y < 12, whitePixel = opaque && x >= 8;
      // The pairs of AND and XOR bits are 0 and 0 for black, 0 and 1 for white, and 1 and 0 for
      // transparent.
      ASSERT_EQ(bit(x, y), opaque ? 0 : 1) << "AND " << x << "," << y;
      ASSERT_EQ(bit(x, rows + y), whitePixel ? 1 : 0) << "XOR " << x << "," << y;
    }
  XFreeCursor(dpy_, cursor);
  XFreePixmap(dpy_, src);
  XFreePixmap(dpy_, msk);
}

TEST_F(X11Screen, AColourCursorReadsBackWithItsPixelsAndAlpha) {
  START_XVFB(200, 100, 24);
  const int w = 8, h = 8;
  std::vector<std::uint32_t> argb(w * h, 0);
  // The largest values are 210 for red and 180 for green, so no channel spills into the next. The
  // pixel at x = 3, y = 1 is 0xFF5A3C40.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < w; ++x) argb[y * w + x] = 0xFF000000u | (x * 30) << 16 | (y * 60) << 8 | 0x40;
  argb[5 * w + 2] = 0x80400000;  // half transparent red, premultiplied as X keeps it
  Pixmap pixmap = XCreatePixmap(dpy_, Root(), w, h, 32);
  XImage* image = XCreateImage(dpy_, nullptr, 32, ZPixmap, 0, reinterpret_cast<char*>(argb.data()), w, h, 32, 0);
  GC gc = XCreateGC(dpy_, pixmap, 0, nullptr);
  XPutImage(dpy_, pixmap, gc, image, 0, 0, 0, 0, w, h);
  // XDestroyImage would free the data, but it belongs to the argb vector, so the pointer is
  // cleared first.
  image->data = nullptr;
  XDestroyImage(image);
  XFreeGC(dpy_, gc);
  Picture picture = XRenderCreatePicture(dpy_, pixmap, XRenderFindStandardFormat(dpy_, PictStandardARGB32), 0, nullptr);
  Cursor cursor = XRenderCreateCursor(dpy_, picture, 2, 3);
  XDefineCursor(dpy_, Root(), cursor);
  XSync(dpy_, False);

  win::HCURSOR handle = win::GetCursor();
  win::ICONINFO icon;
  ASSERT_TRUE(win::GetIconInfo(handle, &icon));
  win::UniqueBitmap mask(icon.hbmMask), colour(icon.hbmColor);
  ASSERT_TRUE(colour) << "a colour cursor has a colour bitmap";
  EXPECT_EQ(icon.xHotspot, 2u);
  EXPECT_EQ(icon.yHotspot, 3u);
  win::BITMAPINFO bi;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biBitCount = 32;
  std::vector<win::DWORD> read(w * h);
  win::UniqueDC dc(win::CreateCompatibleDC(nullptr));
  ASSERT_EQ(win::GetDIBits(dc.get(), colour.get(), 0, h, read.data(), &bi, win::DIB_RGB_COLORS), h);
  // These 32 pixels are the four opaque rows. At full alpha, premultiplied and plain colour are
  // the same, so they must come back unchanged.
  for (int i = 0; i < w * 4; ++i) EXPECT_EQ(read[i], argb[i]) << i;
  // Red 0x40 at alpha 0x80 is 64 × 255 / 128 = 127.5, which is expected rounded up to 0x80.
  EXPECT_EQ(read[5 * w + 2], 0x80800000u) << "alpha kept, colour no longer premultiplied";
  // For a fully transparent pixel just the alpha is checked, as its colour has no visible meaning.
  EXPECT_EQ(read[7 * w + 7] >> 24, 0u);
  EXPECT_EQ(win::GetCursor(), handle) << "same shape, same handle";
  XFreeCursor(dpy_, cursor);
  XRenderFreePicture(dpy_, picture);
  XFreePixmap(dpy_, pixmap);
}

TEST_F(X11Screen, DamagePostsDrawRectsCoveringThePaintAndPointerMovesPostMouse) {
  START_XVFB(320, 200, 24);
  const win::UINT drawRect = win::RegisterWindowMessage("Orvane.Update.DrawRect");
  const win::UINT copyRect = win::RegisterWindowMessage("Orvane.Update.CopyRect");
  const win::UINT mouse = win::RegisterWindowMessage("Orvane.Update.Mouse");
  const win::UINT keys = win::RegisterWindowMessage("Orvane.Keypressed");
  win::MSG msg;
  win::PeekMessage(&msg, nullptr, 0, 0, win::PM_NOREMOVE);  // the thread's queue exists
  ASSERT_TRUE(win::SetHooks(win::GetCurrentThreadId(), drawRect, copyRect, mouse, keys, 0));
  // A new damage record reports the whole screen once; take that report before painting.
  bool initial = false;
  // The wait lasts for up to 300 rounds of 10 ms. The inner loop empties the queue even after the
  // report is found, so fewer old messages reach the check of the painting.
  for (int i = 0; i < 300 && !initial; ++i) {
    while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE))
      initial = initial || (msg.message == drawRect && msg.wParam == 0 && msg.lParam == (200 << 16 | 320));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(initial);

  GC gc = XCreateGC(dpy_, Root(), 0, nullptr);
  XSetForeground(dpy_, gc, 0xFF8800);
  // The fill covers x from 50 up to 90 and y from 40 up to 70, the edges tested in the loop below.
  XFillRectangle(dpy_, Root(), gc, 50, 40, 40, 30);
  XFreeGC(dpy_, gc);
  // With no source window the pointer moves wherever it was. Its target lies outside the painted
  // rectangle.
  XWarpPointer(dpy_, None, Root(), 0, 0, 0, 0, 200, 150);
  XSync(dpy_, False);

  // The rectangle starts inside out, so the first message replaces all four edges through min and
  // max.
  win::RECT seen{10000, 10000, -1, -1};
  win::WPARAM cursor = 0;
  bool covered = false;
  for (int i = 0; i < 500 && !(covered && cursor); ++i) {
    while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) {
      if (msg.message == drawRect) {
        // Decoded as the desktop thread does: signed 16-bit halves.
        auto lo = [](std::uintptr_t v) { return static_cast<std::int16_t>(v & 0xFFFF); };
        auto hi = [](std::uintptr_t v) { return static_cast<std::int16_t>((v >> 16) & 0xFFFF); };
        seen.left = std::min<win::LONG>(seen.left, lo(msg.wParam));
        seen.top = std::min<win::LONG>(seen.top, hi(msg.wParam));
        seen.right = std::max<win::LONG>(seen.right, lo(static_cast<std::uintptr_t>(msg.lParam)));
        seen.bottom = std::max<win::LONG>(seen.bottom, hi(static_cast<std::uintptr_t>(msg.lParam)));
      } else if (msg.message == mouse) {
        cursor = msg.wParam;
      }
    }
    // Damage may arrive in several rectangles, so their union is tested rather than a single
    // message.
    covered = seen.left <= 50 && seen.top <= 40 && seen.right >= 90 && seen.bottom >= 70;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(covered) << seen.left << "," << seen.top << " " << seen.right << "," << seen.bottom;
  // The limit is 16000 pixels, while the painted area has 1200. This leaves room for larger hints
  // but rejects one that covers the screen.
  EXPECT_LT((seen.right - seen.left) * (seen.bottom - seen.top), 320 * 200 / 4) << "not the whole screen";
  EXPECT_EQ(cursor, reinterpret_cast<win::WPARAM>(win::GetCursor()));
  EXPECT_TRUE(win::UnSetHooks(win::GetCurrentThreadId()));
  // The first call removed this thread's hooks, so a second one has nothing to remove and must
  // fail.
  EXPECT_FALSE(win::UnSetHooks(win::GetCurrentThreadId()));
}

TEST_F(X11Screen, TheForegroundWindowIsTheFocusedTopLevelWindow) {
  START_XVFB(300, 200, 24);
  Window outer = XCreateSimpleWindow(dpy_, Root(), 30, 20, 120, 80, 0, 0, 0);
  Window inner = XCreateSimpleWindow(dpy_, outer, 5, 5, 20, 20, 0, 0, 0);
  XSetWindowAttributes override;
  // A window manager, if one runs, leaves override-redirect windows alone, so the position and
  // size stay as created.
  override.override_redirect = True;
  XChangeWindowAttributes(dpy_, outer, CWOverrideRedirect, &override);
  XMapWindow(dpy_, inner);
  XMapWindow(dpy_, outer);
  // The server refuses focus to a window that is not viewable, and the inner one becomes viewable
  // when its parent is mapped, so both requests are finished first.
  XSync(dpy_, False);
  // The focus goes to the child on purpose: the lookup must climb from it to the top-level window.
  XSetInputFocus(dpy_, inner, RevertToParent, CurrentTime);
  XSync(dpy_, False);

  win::HWND fg = win::GetForegroundWindow();
  ASSERT_TRUE(win::IsScreenWindow(fg));
  win::RECT r;
  ASSERT_TRUE(win::GetWindowRect(fg, &r));
  EXPECT_EQ(r, (win::RECT{30, 20, 150, 100}));
  EXPECT_TRUE(win::IsWindowVisible(fg));
  // The inner window covers 35 to 55 by 25 to 45 on the screen, so this point lies on the child,
  // yet the outer window is expected.
  EXPECT_EQ(win::WindowFromPoint(win::POINT{40, 30}), fg);
  EXPECT_EQ(win::WindowFromPoint(win::POINT{250, 150}), win::GetDesktopWindow());
  XUnmapWindow(dpy_, outer);
  XSync(dpy_, False);
  EXPECT_FALSE(win::IsWindowVisible(fg));
  XDestroyWindow(dpy_, outer);
  XSync(dpy_, False);
  EXPECT_FALSE(win::GetWindowRect(fg, &r)) << "a destroyed window has no rectangle, and no crash";
}

// The trap tells an error of any request made since it was set, whether a reply came after that
// request or not, and nothing of the requests before it.
TEST_F(X11Screen, AnErrorTrapSeesTheErrorsOfItsRequestsWithOrWithoutAReplyAfterThem) {
  START_XVFB(64, 48, 24);
  Display* dpy = win::x11::OpenDisplay(xvfb_->display());
  ASSERT_NE(dpy, nullptr);
  // Once destroyed, the window leaves an id that names nothing, so requests on it fail with an
  // error from the server.
  const Window gone = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 8, 8, 0, 0, 0);
  XDestroyWindow(dpy, gone);
  XSync(dpy, False);
  const auto answered = [&] {  // a request with a reply
    XWindowAttributes a;
    XGetWindowAttributes(dpy, DefaultRootWindow(dpy), &a);
  };
  const auto failsAnswered = [&] {
    XWindowAttributes a;
    XGetWindowAttributes(dpy, gone, &a);
  };
  const auto failsUnanswered = [&] { XMapWindow(dpy, gone); };  // no reply
  struct Case {
    const char* what;
    std::vector<std::function<void()>> requests;
    bool failed;
  };
  const Case cases[] = {
      {"nothing fails", {answered, [&] { XMapWindow(dpy, DefaultRootWindow(dpy)); }}, false},
      {"a failed request without a reply, last", {answered, failsUnanswered}, true},
      {"a failed request without a reply, then one answered", {failsUnanswered, answered}, true},
      {"a failed request with a reply", {failsAnswered}, true},
  };
  // Each case gets a trap of its own, so a failure in one cannot carry over into the next.
  for (const Case& c : cases) {
    win::x11::ErrorTrap trap(dpy);
    for (const auto& request : c.requests) request();
    // In the case where the unanswered request comes last, no later reply has brought its error
    // in, so the trap has to find it by itself.
    EXPECT_EQ(trap.Failed(), c.failed) << c.what;
  }
  failsUnanswered();
  // The sync makes the error arrive before the trap is set. Without it the error could come in
  // during the trap, and the case would test something else.
  XSync(dpy, False);
  win::x11::ErrorTrap later(dpy);
  answered();
  EXPECT_FALSE(later.Failed()) << "an error from before the trap";
  win::x11::ForgetErrors(dpy);
  XCloseDisplay(dpy);
}

}  // namespace
