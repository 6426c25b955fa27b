// Cursor shapes end to end: a cursor set on an Xvfb display reaches a standard viewer that takes
// cursor shapes (libvncclient's rfbgrab) with its hot spot, mask and pixels, a monochrome one and
// a colour one.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/XvfbServer.h"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrender.h>

namespace {

using peers::Millis;

// The bitmap code below counts on 16: a row is 16 / 8 = 2 bytes, which is the 2 in its y * 2, and
// a whole bitmap is 32 bytes.
constexpr int kSide = 16;

// Both tables are indexed row first, [y][x]. ReadShape returns only shapes whose tables have
// exactly height rows of width entries.
struct ShapeFile {
  int width = 0, height = 0, xhot = 0, yhot = 0, bytesPerPixel = 0;
  std::vector<std::string> mask;                  // rows of '0'/'1'
  std::vector<std::vector<std::string>> pixels;   // hex per pixel, as sent in the viewer's format
  // Points right of or below the shape count as unmasked, and the bounds are tested before the
  // string is indexed. Negative coordinates are not caught.
  bool Masked(int x, int y) const { return y < height && x < width && mask[std::size_t(y)][std::size_t(x)] == '1'; }
};

// Reads whitespace-separated words in a fixed order: five numbers, one mask word per row, then
// width times height pixel words. A file that is absent or ends early gives nullopt, because the
// first extraction without data fails.
std::optional<ShapeFile> ReadShape(const std::string& path) {
  std::ifstream in(path);
  ShapeFile s;
  if (!(in >> s.width >> s.height >> s.xhot >> s.yhot >> s.bytesPerPixel)) return std::nullopt;
  // Keeps the size within 1 to 256 each way before it drives the loops and the row allocation.
  if (s.width <= 0 || s.height <= 0 || s.width > 256 || s.height > 256) return std::nullopt;
  for (int y = 0; y < s.height; ++y) {
    std::string row;
    // A row of another length would put Masked out of bounds.
    if (!(in >> row) || int(row.size()) != s.width) return std::nullopt;
    s.mask.push_back(row);
  }
  for (int y = 0; y < s.height; ++y) {
    std::vector<std::string> row(std::size_t(s.width));
    for (std::string& p : row)
      if (!(in >> p)) return std::nullopt;
    s.pixels.push_back(row);
  }
  return s;
}

// The served program, reached by rfbgrab through the greeting relay with cursor shapes asked.
class OrvaneCursor : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(display_, nullptr);
  }
  // Closing the connection also frees the pixmaps and cursors the test created on it, which is why
  // the tests do not free them. It runs before xvfb_ is destroyed, so the server is still there.
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
  }

  // Starts a program of its own for each call, reads its port and password, puts the relay in
  // front of that port and lets rfbgrab write the shape to a file. The cursor has to be set on the
  // display before the call.
  std::optional<ShapeFile> GrabShape() {
    peers::Process orvane({HALVEK_ORVANE},
                          {"HALVEK_PRINT_PASSWORD=1", "HALVEK_ROOT=" + dir_.File("root"), "DISPLAY=" + xvfb_.display(),
                           "HALVEK_PORT_BASE=" + std::to_string(peers::FreeLoopbackPort())});
    std::string port, password;
    // The port and password lines may come in either order. "port 5901" gives "5901", the prefix
    // being 5 characters long; "password " has 9.
    for (int i = 0; i < 2; ++i) {
      const std::optional<std::string> line = orvane.ReadLine(Millis(15000));
      if (!line) break;
      if (line->rfind("port ", 0) == 0) port = line->substr(5);
      if (line->rfind("password ", 0) == 0) password = line->substr(9);
    }
    if (port.empty() || password.empty()) {
      // The ASSERT macros return void and cannot be used in this function, so it records the
      // failure and returns nullopt for the caller's ASSERT_TRUE to stop on.
      ADD_FAILURE() << orvane.Output(peers::Stream::kErr);
      return std::nullopt;
    }
    peers::Process shim({peers::GreetingShimProgram(), port});
    const std::optional<std::string> relay = shim.ReadLine(Millis(5000));
    if (!relay) return std::nullopt;
    const std::string file = dir_.File("cursor.txt");
    const peers::RunResult r = peers::Run({peers::RfbGrabProgram(), "-C", "-k", file, "-w", "1500", "-t", "30", "-p",
                                           password, "127.0.0.1:" + *relay, "raw"},
                                          {"ASAN_OPTIONS=detect_leaks=0"}, Millis(40000));  // libvncclient leaks replaced shapes
    // The relay gets its time to finish before the program behind it is stopped.
    shim.Wait(Millis(10000));
    orvane.Stop();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find("cursorshapes=0"), std::string::npos) << "no cursor shape arrived";
    return ReadShape(file);
  }

  peers::TempDir dir_;
  peers::XvfbServer xvfb_{320, 200, 24};
  Display* display_ = nullptr;
};

TEST_F(OrvaneCursor, AMonochromeCursorArrivesWithItsHotSpotMaskAndColours) {
  // Source: a diagonal and the top row; mask: a 12x14 block.
  std::vector<unsigned char> source(kSide * kSide / 8, 0), mask(kSide * kSide / 8, 0);
  // X bitmap layout: two bytes a row, the lowest bit leftmost. For (10, 3) that is byte 3 * 2 + 1
  // = 7, bit 2.
  auto set = [](std::vector<unsigned char>& bits, int x, int y) { bits[std::size_t(y * 2 + x / 8)] |= 1u << (x % 8); };
  auto bit = [](const std::vector<unsigned char>& bits, int x, int y) { return (bits[std::size_t(y * 2 + x / 8)] >> (x % 8)) & 1; };
  for (int i = 0; i < kSide; ++i) set(source, i, i);
  for (int x = 0; x < kSide; ++x) set(source, x, 0);
  // The block is smaller than the source drawing on purpose: (15, 0) is set in the source but lies
  // outside the mask, so it must arrive as transparent.
  for (int y = 0; y < 14; ++y)
    for (int x = 0; x < 12; ++x) set(mask, x, y);
  const Window root = DefaultRootWindow(display_);
  Pixmap src = XCreateBitmapFromData(display_, root, reinterpret_cast<const char*>(source.data()), kSide, kSide);
  Pixmap msk = XCreateBitmapFromData(display_, root, reinterpret_cast<const char*>(mask.data()), kSide, kSide);
  XColor white{}, black{};
  white.red = white.green = white.blue = 0xFFFF;
  white.flags = black.flags = DoRed | DoGreen | DoBlue;
  // Source bits that are 1 take the first colour, white, and those that are 0 the second, black.
  // The hot spot is (3, 5).
  const Cursor cursor = XCreatePixmapCursor(display_, src, msk, &white, &black, 3, 5);
  XDefineCursor(display_, root, cursor);
  // Moves the pointer onto the bare root window, whose cursor is then the one shown.
  XWarpPointer(display_, None, root, 0, 0, 0, 0, 100, 80);
  // Waits until the server has handled the requests; otherwise they could still sit in Xlib's
  // buffer when the program looks at the display.
  XSync(display_, False);

  const std::optional<ShapeFile> shape = GrabShape();
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->xhot, 3);
  EXPECT_EQ(shape->yhot, 5);
  ASSERT_GE(shape->width, kSide);
  ASSERT_GE(shape->height, kSide);
  ASSERT_EQ(shape->bytesPerPixel, 4);
  for (int y = 0; y < shape->height; ++y) {
    for (int x = 0; x < shape->width; ++x) {
      SCOPED_TRACE(testing::Message() << "(" << x << "," << y << ")");
      // The shape may be larger than 16x16. The bounds come first so that bit never reads past the
      // bitmap, and everything outside must be unmasked.
      const bool inMask = x < kSide && y < kSide && bit(mask, x, y);
      ASSERT_EQ(shape->Masked(x, y), inMask);
      // rfbgrab's 32-bit format puts red, green, blue in the low three bytes.
      if (inMask) {
        EXPECT_EQ(shape->pixels[std::size_t(y)][std::size_t(x)].substr(0, 6), bit(source, x, y) ? "ffffff" : "000000");
      }
    }
  }
}

TEST_F(OrvaneCursor, AColourCursorArrivesWithItsPixels) {
  constexpr int kW = 8, kH = 8;
  // Left half opaque red, right half transparent, one opaque blue pixel at (1, 6).
  std::vector<std::uint32_t> argb(kW * kH, 0);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW / 2; ++x) argb[std::size_t(y * kW + x)] = 0xFFFF0000u;
  // Index 6 * 8 + 1 = 49, replacing one of the red pixels. Alpha is only 0 or 255 here, so
  // premultiplied and plain colour values are the same.
  argb[6 * kW + 1] = 0xFF0000FFu;
  const Window root = DefaultRootWindow(display_);
  // The image points at the vector's memory and makes no copy.
  XImage* image = XCreateImage(display_, nullptr, 32, ZPixmap, 0, reinterpret_cast<char*>(argb.data()), kW, kH, 32, kW * 4);
  ASSERT_NE(image, nullptr);
  Pixmap pixmap = XCreatePixmap(display_, root, kW, kH, 32);
  // A GC works only with drawables of its own depth, so it is made from the 32-bit pixmap and not
  // from the 24-bit root.
  GC gc = XCreateGC(display_, pixmap, 0, nullptr);
  XPutImage(display_, pixmap, gc, image, 0, 0, 0, 0, kW, kH);
  // XDestroyImage frees the data it points to, which would release the vector's memory a second
  // time.
  image->data = nullptr;  // owned by the vector
  XDestroyImage(image);
  XFreeGC(display_, gc);
  XRenderPictFormat* format = XRenderFindStandardFormat(display_, PictStandardARGB32);
  ASSERT_NE(format, nullptr);
  const Picture picture = XRenderCreatePicture(display_, pixmap, format, 0, nullptr);
  const Cursor cursor = XRenderCreateCursor(display_, picture, 2, 1);
  XDefineCursor(display_, root, cursor);
  XWarpPointer(display_, None, root, 0, 0, 0, 0, 60, 60);
  XSync(display_, False);

  const std::optional<ShapeFile> shape = GrabShape();
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->xhot, 2);
  EXPECT_EQ(shape->yhot, 1);
  ASSERT_GE(shape->width, kW);
  ASSERT_GE(shape->height, kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      SCOPED_TRACE(testing::Message() << "(" << x << "," << y << ")");
      const std::uint32_t p = argb[std::size_t(y * kW + x)];
      // Alpha alone decides the mask: 0xFFFF0000 >> 24 is 255, so masked; 0 is not. The colours of
      // transparent pixels are not compared.
      ASSERT_EQ(shape->Masked(x, y), (p >> 24) != 0);
      const std::string got = shape->pixels[std::size_t(y)][std::size_t(x)].substr(0, 6);
      if (p == 0xFFFF0000u) {
        EXPECT_EQ(got, "ff0000");  // red first in rfbgrab's format
      }
      if (p == 0xFF0000FFu) {
        EXPECT_EQ(got, "0000ff");
      }
    }
  }
}

}  // namespace
