// A large cursor (HiDPI and accessibility sizes, here 300 x 300) on the served X display reaches
// the viewers whole as a cursor shape: libvncclient (rfbgrab through the greeting shim) and the
// project's viewer.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrender.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "morvex/vncServer.h"
#include "tests/peers/served_side.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/peers/viewer_session.h"
#include "tests/support/TempRoot.h"
#include "vncviewer/decoders/CursorDecoder.h"
#include "win/display/Screen.h"

namespace {

using peers::Millis;
using viewertest::Session;
using viewertest::WaitFor;

constexpr int kBasePort = 48140;
// The two hot spot coordinates differ, so a shape that arrives with x and y swapped fails the
// checks.
constexpr int kSide = 300, kHotX = 150, kHotY = 140;

// The root's cursor as long as the object lives: an opaque ARGB picture of kSide x kSide whose
// colour follows the pixel's place, so a cut shape shows.
class RootCursor {
 public:
  // Both early returns leave cursor_ at 0, which is how ok() learns that the display or the ARGB
  // format was not to be had.
  explicit RootCursor(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) return;
    const Window root = DefaultRootWindow(dpy_);
    XRenderPictFormat* argb = XRenderFindStandardFormat(dpy_, PictStandardARGB32);
    if (argb == nullptr) return;
    const Pixmap pixmap = XCreatePixmap(dpy_, root, kSide, kSide, 32);
    std::vector<std::uint32_t> pixels(std::size_t(kSide) * kSide);
    // Coordinates past 255 spill into the next byte: x = 299 is 0x12B, whose top bit lands in
    // alpha, already all ones, and that of y lands in green. Pixel (299, 299) is thus 0xFF2B012B,
    // still opaque.
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x)
        pixels[std::size_t(y) * kSide + x] = 0xFF000000u | std::uint32_t(x) << 16 | std::uint32_t(y);
    // The image borrows the vector's memory. The last 0 lets Xlib work out the row length, here
    // 300 * 4 = 1200 bytes.
    XImage* image =
        XCreateImage(dpy_, nullptr, 32, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()), kSide, kSide, 32, 0);
    // Made on the pixmap and not on the root, because a GC only draws on drawables of the depth it
    // was created for, here 32.
    const GC gc = XCreateGC(dpy_, pixmap, 0, nullptr);
    XPutImage(dpy_, pixmap, gc, image, 0, 0, 0, 0, kSide, kSide);
    // XDestroyImage frees the data along with the image, so the pointer has to be cleared before
    // it.
    image->data = nullptr;  // the vector's
    XDestroyImage(image);
    XFreeGC(dpy_, gc);
    const Picture picture = XRenderCreatePicture(dpy_, pixmap, argb, 0, nullptr);
    cursor_ = XRenderCreateCursor(dpy_, picture, kHotX, kHotY);
    XRenderFreePicture(dpy_, picture);
    XFreePixmap(dpy_, pixmap);
    XDefineCursor(dpy_, root, cursor_);
    // With no source window the move is absolute: the pointer lands on the root at (200, 200),
    // where the root's cursor applies.
    XWarpPointer(dpy_, None, root, 0, 0, 0, 0, 200, 200);
    XSync(dpy_, False);
  }
  ~RootCursor() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr && cursor_ != 0; }

 private:
  Display* dpy_;
  Cursor cursor_ = 0;
};

class OrvaneLargeCursor : public ::testing::Test {
 protected:
  // The cursor is in place before serving starts. TearDown also runs after a skip or a failed
  // assertion here, so StopServing can get a server that was never started.
  void SetUp() override {
    ASSERT_NE(testsupport::tempRoot[0], '\0');
    if (peers::FindProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb missing";
    display_ = std::make_unique<peers::XvfbServer>(640, 480);
    cursor_ = std::make_unique<RootCursor>(display_->display());
    ASSERT_TRUE(cursor_->ok());
    ASSERT_TRUE(win::UseX11Display(display_->display()));
    ASSERT_TRUE(peers::StartServing(server_, kBasePort));
  }
  void TearDown() override { peers::StopServing(server_); }

  // Members are destroyed in reverse order: the server goes first, and the cursor's X connection
  // closes while Xvfb is still up.
  std::unique_ptr<peers::XvfbServer> display_;
  std::unique_ptr<RootCursor> cursor_;
  peers::TempDir dir_;
  vncServer server_;
};

TEST_F(OrvaneLargeCursor, LibvncclientGetsTheWholeShape) {
  peers::Process shim({peers::GreetingShimProgram(), std::to_string(server_.ListeningPort())});
  const std::optional<std::string> port = shim.ReadLine(Millis(5000));
  ASSERT_TRUE(port) << shim.Output(peers::Stream::kErr);
  const std::string shape = dir_.File("shape.txt");
  const peers::RunResult r =
      peers::Run({peers::RfbGrabProgram(), "-t", "30", "-p", server_.SessionPassword(), "-C", "-k", shape, "-w",
                  "3000", "-o", dir_.File("out.ppm"), "127.0.0.1:" + *port, "raw"},
                 {}, Millis(60000));
  shim.Wait(Millis(10000));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::ifstream in(shape);
  // The zeros stay if the shape file is missing, so the comparison below fails on known values.
  int width = 0, height = 0, xhot = 0, yhot = 0, bytesPerPixel = 0;
  in >> width >> height >> xhot >> yhot >> bytesPerPixel;
  EXPECT_EQ((std::vector<int>{width, height, xhot, yhot}), (std::vector<int>{kSide, kSide, kHotX, kHotY}));
  std::string line;
  // The numbers were read with >>, which leaves the end of their line; this takes it so that the
  // loop starts at the first row.
  std::getline(in, line);
  int opaqueRows = 0;
  // A row counts only if it is exactly 300 characters of '1', so a cut or partly transparent row
  // leaves the total below kSide.
  for (int y = 0; y < height && std::getline(in, line); ++y)
    if (line == std::string(std::size_t(kSide), '1')) ++opaqueRows;
  EXPECT_EQ(opaqueRows, kSide) << "every pixel of the shape is shown";
}

TEST_F(OrvaneLargeCursor, TheProjectsViewerGetsTheWholeShape) {
  VNCOptions options;
  options.preferredEncoding = rfb::RawEncoding;
  options.preset = 3;  // a chosen encoding: no autodetect
  options.remoteCursorShapes = true;
  Session session(server_.ListeningPort(), options, server_.SessionPassword());
  ASSERT_TRUE(session.ok());
  SoftCursorInfo info;
  // Another shape may come first, so the wait goes on until the width fits; info lives outside the
  // lambda so that a timeout can print the last shape seen.
  ASSERT_TRUE(WaitFor([&] { return session.conn().GetCursorInfo(info) && info.width == kSide; }))
      << "the shape that arrived is " << info.width << " x " << info.height;
  EXPECT_EQ(info.height, kSide);
  EXPECT_EQ(info.hotX, kHotX);
  EXPECT_EQ(info.hotY, kHotY);
  EXPECT_EQ(session.ui().Ended(), 0);
}

}  // namespace
