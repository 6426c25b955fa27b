// The session's frame on an X display through the presenter: the picture in the frame's X window
// equals the screen that x11vnc and Orvane's own served side serve, unscaled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "res/Cursors.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/X11VncServer.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/peers/viewer_displays.h"
#include "tests/peers/viewer_frame_session.h"
#include "tests/peers/viewer_orvane.h"
#include "tests/peers/viewer_session.h"
#include "tests/support/TempRoot.h"
#include "win/display/X11Presenter.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

namespace {

using Millis = std::chrono::milliseconds;
constexpr char kPassword[] = "secret12";

// 0xRRGGBB of a 24-bit X image.
std::uint32_t At(XImage* image, int x, int y) { return std::uint32_t(XGetPixel(image, x, y) & 0xFFFFFF); }

using viewertest::FrameSession;

// The viewer's own X display with the presenter on it.
class ViewerFrame : public viewertest::OrvaneFixture<> {
 protected:
  void SetUp() override {
    if (!viewertest::HavePrograms({"Xvfb"})) GTEST_SKIP() << "Xvfb is not installed";
    viewerDisplay_ = std::make_unique<peers::XvfbServer>(800, 600);
    unsetenv("HALVEK_HEADLESS");
    ASSERT_TRUE(win::StartPresenter(viewerDisplay_->display()));
    dpy_ = XOpenDisplay(viewerDisplay_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    win::StopPresenter();
    win::UseScreen(nullptr);
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    viewertest::OrvaneFixture<>::TearDown();
  }

  // Empty once the frame's X window shows `served` (0xRRGGBB) at every pixel outside the toolbar
  // and outside `skip` (a corner left out, from the right and bottom), else the last difference.
  std::string WaitForFrame(FrameSession& s, const std::function<std::uint32_t(int, int)>& served, int skip = 0) {
    std::string diff = "no X window";
    for (int i = 0; i < 400; ++i) {
      std::this_thread::sleep_for(Millis(25));
      const unsigned long w = win::PresenterXWindow(s.frame());
      if (w == 0) continue;
      XImage* image = XGetImage(dpy_, w, 0, 0, unsigned(s.width()), unsigned(s.height()), AllPlanes, ZPixmap);
      if (image == nullptr) {
        diff = "no picture";
        continue;
      }
      const win::RECT bar = s.ToolbarArea();
      diff.clear();
      for (int y = 0; y < s.height() && diff.empty(); ++y)
        for (int x = 0; x < s.width(); ++x) {
          if (x >= bar.left && x < bar.right && y >= bar.top && y < bar.bottom) continue;
          if (x >= s.width() - skip && y >= s.height() - skip) continue;
          if (At(image, x, y) != served(x, y)) {
            char text[96];
            std::snprintf(text, sizeof text, "at (%d, %d): %06x, served %06x", x, y, At(image, x, y), served(x, y));
            diff = text;
            break;
          }
        }
      XDestroyImage(image);
      if (diff.empty()) return "";
    }
    return diff;
  }

  // The peak signal-to-noise ratio (dB) of the frame's X window against `want`, outside the
  // toolbar; the best seen within the time.
  double BestPsnr(FrameSession& s, const std::function<std::uint32_t(int, int)>& want) {
    double best = 0;
    for (int i = 0; i < 200 && best < 99; ++i) {
      std::this_thread::sleep_for(Millis(25));
      const unsigned long w = win::PresenterXWindow(s.frame());
      if (w == 0) continue;
      XImage* image = XGetImage(dpy_, w, 0, 0, unsigned(s.width()), unsigned(s.height()), AllPlanes, ZPixmap);
      if (image == nullptr) continue;
      const win::RECT bar = s.ToolbarArea();
      double sum = 0;
      long n = 0;
      for (int y = 0; y < s.height(); ++y)
        for (int x = 0; x < s.width(); ++x) {
          if (x >= bar.left && x < bar.right && y >= bar.top && y < bar.bottom) continue;
          const std::uint32_t a = At(image, x, y), b = want(x, y);
          for (int shift : {0, 8, 16}) {
            const double d = double(int(a >> shift & 0xFF) - int(b >> shift & 0xFF));
            sum += d * d;
            ++n;
          }
        }
      XDestroyImage(image);
      const double mse = n > 0 ? sum / double(n) : 1e9;
      best = std::max(best, mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse));
    }
    return best;
  }

  std::unique_ptr<peers::XvfbServer> viewerDisplay_;
  Display* dpy_ = nullptr;
};

TEST_F(ViewerFrame, ShowsTheScreenThatX11VncServes) {
  if (!viewertest::HavePrograms({"x11vnc"})) GTEST_SKIP() << "x11vnc is not installed";
  peers::TempDir dir;
  peers::XvfbServer served(200, 150);
  viewertest::Paint(served.Env(), "-pattern");
  const std::string passwd = dir.path() + "/passwd";
  peers::MakePasswordFile(passwd, kPassword);
  peers::X11VncServer server(served, passwd);
  VNCOptions opts;
  opts.password = kPassword;
  opts.showToolbar = false;
  opts.preferredEncoding = rfb::HextileEncoding;
  FrameSession s(opts, server.port());
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s.width(), 200);
  Display* sd = XOpenDisplay(served.display().c_str());
  ASSERT_NE(sd, nullptr);
  XImage* root = XGetImage(sd, DefaultRootWindow(sd), 0, 0, 200, 150, AllPlanes, ZPixmap);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(WaitForFrame(s, [&](int x, int y) { return At(root, x, y); }), "");
  XDestroyImage(root);
  XCloseDisplay(sd);
}

TEST_F(ViewerFrame, ShowsTheScreenThatOrvaneServes) {
  constexpr long kW = 192, kH = 128, kCursorCorner = 32;
  ServeDesktop(kW, kH, 32, true, 47800);
  VNCOptions opts;
  opts.password = server_.SessionPassword();
  opts.showToolbar = false;
  opts.preferredEncoding = rfb::ZRLEEncoding;
  FrameSession s(opts, server_.ListeningPort());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(WaitForFrame(
                s, [&](int x, int y) { return std::uint32_t(screen_->PixelAt(x, y) & 0xFFFFFF); }, int(kCursorCorner)),
            "");
}

// At half size the frame shows the served screen averaged over 2 x 2 pixels (half-tone), within
// a tolerance; a plain pixel drop would stay far below it on the served pattern.
TEST_F(ViewerFrame, ScaledToHalfShowsTheHalfTonePicture) {
  constexpr long kW = 192, kH = 128;
  ServeDesktop(kW, kH, 32, true, 47900);
  VNCOptions opts;
  opts.password = server_.SessionPassword();
  opts.showToolbar = false;
  opts.preferredEncoding = rfb::ZRLEEncoding;
  opts.preset = 3;
  opts.autoScale = false;  // a fixed scale: the session would otherwise fit the picture to the screen
  opts.clientScaling = true;
  opts.scaleNumerator = 1;
  opts.scaleDenominator = 2;
  FrameSession s(opts, server_.ListeningPort());
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s.width(), kW / 2);
  const auto averaged = [&](int x, int y) {
    std::uint32_t out = 0;
    for (int shift : {0, 8, 16}) {
      std::uint32_t sum = 0;
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) sum += screen_->PixelAt(2 * x + dx, 2 * y + dy) >> shift & 0xFF;
      out |= ((sum + 2) / 4) << shift;
    }
    return out;
  };
  const double psnr = BestPsnr(s, averaged);
  EXPECT_GE(psnr, 30.0);
  const double dropped = BestPsnr(s, [&](int x, int y) { return std::uint32_t(screen_->PixelAt(2 * x, 2 * y) & 0xFFFFFF); });
  EXPECT_GT(psnr, dropped + 3) << psnr << " " << dropped;
}

// A partner larger than the viewer's screen opens autoscaled to the work area and centred on it,
// the picture whole and in its proportions.
TEST_F(ViewerFrame, ALargerPartnerOpensAutoscaledAndCentred) {
  if (!viewertest::HavePrograms({"x11vnc"})) GTEST_SKIP() << "x11vnc is not installed";
  constexpr long kW = 1600, kH = 1000;
  peers::TempDir dir;
  peers::XvfbServer served(kW, kH);
  const std::string passwd = dir.path() + "/passwd";
  peers::MakePasswordFile(passwd, kPassword);
  peers::X11VncServer server(served, passwd);
  // The viewer's monitors are its own display's.
  ASSERT_TRUE(win::UseX11Display(viewerDisplay_->display()));
  VNCOptions opts;
  opts.password = kPassword;
  opts.preferredEncoding = rfb::HextileEncoding;
  FrameSession s(opts, server.port(), false);
  ASSERT_TRUE(s.ok());
  win::RECT frame{}, view{};
  const bool laidOut = viewertest::WaitFor([&] {
    if (!win::GetLayerWindowRect(s.frame(), &frame) || !win::GetLayerWindowRect(s.view(), &view)) return false;
    return view.right - view.left <= 800 && view.right - view.left < kW &&
           std::abs((frame.left + frame.right) / 2 - 400) <= 1 &&
           std::abs((frame.top + frame.bottom) / 2 - 300) <= 1;
  });
  EXPECT_TRUE(laidOut) << "frame " << frame.left << "," << frame.top << " " << frame.right << "," << frame.bottom
                       << " view " << view.right - view.left << "x" << view.bottom - view.top;
  const int w = view.right - view.left, h = view.bottom - view.top;
  EXPECT_LE(frame.right - frame.left, 800);
  EXPECT_LE(frame.bottom - frame.top, 600);
  EXPECT_NEAR(double(w) / h, double(kW) / kH, 0.02) << w << "x" << h;
  // Without a window manager the frame has no border: the width limits, 800 * 30 / 1600 = 15/30.
  EXPECT_EQ(w, 800);
  EXPECT_EQ(h, 500);
  // The whole picture is in the frame: no scroll bar is needed.
  win::RECT client{};
  win::GetClientRect(s.frame(), &client);
  EXPECT_GE(client.right, w);
  EXPECT_GE(client.bottom, h);
}

// The frame's X window carries the program's icon; over the view the pointer takes the view's
// cursor of the local cursor style (1: the dot, cursor 111).
TEST_F(ViewerFrame, TheFrameShowsTheIconAndTheViewItsCursor) {
  if (!viewertest::HavePrograms({"xdotool"})) GTEST_SKIP() << "xdotool is not installed";
  ServeDesktop(192, 128, 32, true, 47820);
  VNCOptions opts;
  opts.password = server_.SessionPassword();
  opts.showToolbar = false;
  opts.localCursorStyle = 1;
  FrameSession s(opts, server_.ListeningPort());
  ASSERT_TRUE(s.ok());
  const res::CursorArt& icon = res::CursorPixels(res::kAppIcon);
  std::vector<long> want{icon.width, icon.height};
  want.insert(want.end(), icon.argb.begin(), icon.argb.end());
  const Atom netWmIcon = XInternAtom(dpy_, "_NET_WM_ICON", False);
  std::vector<long> got;
  EXPECT_TRUE(viewertest::WaitFor([&] {
    got.clear();
    const unsigned long w = win::PresenterXWindow(s.frame());
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (w != 0 && XGetWindowProperty(dpy_, w, netWmIcon, 0, 1 << 16, False, XA_CARDINAL, &type, &format, &count,
                                     &after, &data) == Success && format == 32)
      for (unsigned long i = 0; i < count; ++i)  // Xlib widens each 32 bits with their sign
        got.push_back(long(std::uint32_t(reinterpret_cast<long*>(data)[i])));
    if (data != nullptr) XFree(data);
    return got == want;
  })) << got.size() << " values";
  win::RECT view{};
  ASSERT_TRUE(win::GetLayerWindowRect(s.view(), &view));
  const peers::RunResult moved =
      peers::Run({"xdotool", "mousemove", std::to_string((view.left + view.right) / 2),
                  std::to_string((view.top + view.bottom) / 2)},
                 viewerDisplay_->Env(), Millis(10000));
  ASSERT_EQ(moved.exitCode, 0) << moved.err;
  const res::CursorArt& dot = res::CursorPixels(res::kDotCursor);
  EXPECT_TRUE(viewertest::WaitFor([&] {
    XFixesCursorImage* image = XFixesGetCursorImage(dpy_);
    if (image == nullptr) return false;
    bool same = image->width == dot.width && image->height == dot.height && image->xhot == dot.hotSpot.x &&
                image->yhot == dot.hotSpot.y;
    for (int i = 0; same && i < dot.width * dot.height; ++i) same = std::uint32_t(image->pixels[i]) == dot.argb[i];
    XFree(image);
    return same;
  }));
}

}  // namespace
