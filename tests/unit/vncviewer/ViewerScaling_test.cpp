// A session's frame, view and toolbar host laid out for its scale: sizes, scroll bars, scrolling,
// full screen, the scaling cycle, user sizing and the presets (these on a connected session).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "morvex/vncLog.h"
#include "rfb/messageConstants.h"
#include "tests/support/TempRoot.h"
#include "tests/unit/vncviewer/RecordingUi.h"
#include "tests/unit/vncviewer/ScriptedPeer.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/ViewerGeometry.h"
#include "win/display/VirtualDesktop.h"
#include "win/ui/Attention.h"
#include "win/ui/Controls.h"
#include "win/ui/Paint.h"
#include "win/ui/ScrollBars.h"
#include "win/ui/WindowGeometry.h"

namespace {

using namespace win;
using viewertest::Bytes;
using viewertest::PeerSide;
using viewertest::ScriptedPeer;

constexpr int kBorderWidth = 16, kBorderHeight = 39;
constexpr int kToolbarWidth = 132, kToolbarHeight = 46;

RECT WindowRectOf(HWND hwnd) {
  RECT r{};
  GetLayerWindowRect(hwnd, &r);
  return r;
}

RECT PlaceOf(HWND child) {  // in the parent's client coordinates
  RECT r = WindowRectOf(child);
  POINT origin{0, 0};
  ClientToScreen(GetParent(child), &origin);
  return {r.left - origin.x, r.top - origin.y, r.right - origin.x, r.bottom - origin.y};
}

// A 1600 x 900 monitor with a 1600 x 860 work area; a frame with scroll bars, the view and the
// toolbar host, handed to a session of the given framebuffer size.
class ScalingWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    VirtualDesktop::Config config;
    config.width = 1600;
    config.height = 900;
    config.monitors = {MonitorDesc{"\\\\.\\DISPLAY1", {0, 0, 1600, 900}, {0, 0, 1600, 860}, true}};
    UseScreen(std::make_shared<VirtualDesktop>(config));
    uitest::RegisterHandlerClass();
    frameProc_ = [this](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      LRESULT result = 0;
      if (conn_ && conn_->HandleSizingMessage(m, w, l, result)) return result;
      return DefWindowProc(h, m, w, l);
    };
    frame_ = CreateWindowEx(0, uitest::kHandlerClass, "session",
                            WS_OVERLAPPEDWINDOW | WS_HSCROLL | WS_VSCROLL | WS_VISIBLE, 200, 100, 500, 400, nullptr, 0,
                            &frameProc_);
    view_ = CreateWindowEx(0, uitest::kHandlerClass, "", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, frame_, 1, nullptr);
    toolbar_ = CreateWindowEx(0, uitest::kHandlerClass, "", WS_CHILD, 0, -32, kToolbarWidth, kToolbarHeight, frame_, 2,
                              nullptr);
  }
  void TearDown() override {
    conn_.reset();
    if (IsWindow(frame_)) DestroyWindow(frame_);
    UseScreen(nullptr);
  }

  ClientConnection& Session(int width, int height, VNCOptions opts = {}) {
    conn_ = std::make_unique<ClientConnection>(opts, 0, "127.0.0.1", 1, ui_);
    Attach(*conn_, width, height);
    return *conn_;
  }
  void Attach(ClientConnection& c, int width, int height) {
    c.SetSessionWindows(frame_, view_, toolbar_, nullptr);
    c.SetFrameBorder(kBorderWidth, kBorderHeight);
    c.SetFramebufferSize(width, height);
  }
  static VNCOptions Autoscaling() {
    VNCOptions o;
    o.autoScale = o.clientScaling = true;
    return o;
  }
  static VNCOptions Unscaled() {
    VNCOptions o;
    o.autoScale = o.clientScaling = false;
    return o;
  }
  SCROLLINFO Bar(int bar) {
    SCROLLINFO info;
    info.fMask = SIF_ALL;
    GetScrollInfo(frame_, bar, &info);
    return info;
  }
  RECT ViewUpdate() {
    RECT r{};
    GetUpdateRect(view_, &r, FALSE);
    return r;
  }

  viewertest::RecordingUi ui_;
  uitest::Handler frameProc_;
  HWND frame_ = nullptr, view_ = nullptr, toolbar_ = nullptr;
  std::unique_ptr<ClientConnection> conn_;
};

TEST_F(ScalingWindows, AutoscaleLaysOutTheFrameToFitTheWorkArea) {
  ClientConnection& c = Session(1920, 1080, Autoscaling());
  const std::string logPath = testsupport::tempRoot + std::string("/scaling.log");
  vnclog.SetLogFile(logPath.c_str());
  vnclog.EnableFileOutput();
  vnclog.SetLogLevel(2);
  c.ComputeAutoscale();
  vnclog.SetLogLevel(0);
  std::ifstream logFile(logPath);
  std::stringstream logged;
  logged << logFile.rdbuf();
  EXPECT_NE(logged.str().find(": Screen work area is 1600 x 860"), std::string::npos) << logged.str();
  EXPECT_EQ(c.Options().scaleNumerator, 11);
  EXPECT_EQ(c.Options().scaleDenominator, 15);
  c.SizeWindows();
  // 1408 x 792 plus the borders, at the frame's place.
  EXPECT_EQ(WindowRectOf(frame_), (RECT{200, 100, 200 + 1424, 100 + 831}));
  EXPECT_EQ(PlaceOf(view_), (RECT{0, 0, 1408, 792}));
  EXPECT_EQ(PlaceOf(toolbar_), (RECT{(1424 - kToolbarWidth) / 2, 0, (1424 + kToolbarWidth) / 2, kToolbarHeight}));
  EXPECT_TRUE(IsLayerWindowVisible(toolbar_));
  EXPECT_FALSE(ScrollBarShown(frame_, SB_HORZ));
  EXPECT_FALSE(ScrollBarShown(frame_, SB_VERT));
  EXPECT_FALSE(c.UserSizing());

  c.CentreFrame();
  EXPECT_EQ(WindowRectOf(frame_), (RECT{88, 14, 88 + 1424, 14 + 831}));
  EXPECT_EQ(LastForegroundWindow(), frame_);
  EXPECT_EQ(GetWindowLongPtr(frame_, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);

  // A small picture is shown unscaled, the frame shrunk to it; the toolbar hides when it is off.
  Session(800, 600, [] { VNCOptions o = Autoscaling(); o.showToolbar = false; return o; }());
  conn_->ComputeAutoscale();
  EXPECT_EQ(conn_->Options().scaleNumerator, 1);
  EXPECT_EQ(conn_->Options().scaleDenominator, 1);
  conn_->SizeWindows();
  EXPECT_EQ(WindowRectOf(frame_), (RECT{88, 14, 88 + 816, 14 + 639}));
  EXPECT_EQ(PlaceOf(toolbar_).top, -32);
}

TEST_F(ScalingWindows, ScrollBarsAndScrollingOfAPictureLargerThanTheFrame) {
  ClientConnection& c = Session(1920, 1080, Unscaled());
  c.SizeWindows();
  c.CentreFrame();  // the largest frame: the work area
  EXPECT_EQ(WindowRectOf(frame_), (RECT{0, 0, 1600, 860}));
  c.UpdateScrollBars();
  ASSERT_TRUE(ScrollBarShown(frame_, SB_HORZ));
  ASSERT_TRUE(ScrollBarShown(frame_, SB_VERT));
  // The bars take their strips: 1584 x 844 of the picture show.
  EXPECT_EQ(Bar(SB_HORZ).nMax, 1920);
  EXPECT_EQ(Bar(SB_HORZ).nPage, 1584u);
  EXPECT_EQ(Bar(SB_VERT).nMax, 1080);
  EXPECT_EQ(Bar(SB_VERT).nPage, 844u);

  ValidateRect(view_, nullptr);
  EXPECT_TRUE(c.Scroll(10, 0));
  EXPECT_EQ(ViewUpdate(), (RECT{1574, 0, 1584, 844}));  // what scrolled in is painted anew
  EXPECT_EQ(Bar(SB_HORZ).nPos, 10);
  EXPECT_TRUE(c.Scroll(1000, 50));  // clamped to the right end: 1920 - 1584
  EXPECT_EQ(Bar(SB_HORZ).nPos, 336);
  EXPECT_EQ(Bar(SB_VERT).nPos, 50);
  EXPECT_FALSE(c.Scroll(5, 0));     // nothing left to scroll
  EXPECT_FALSE(c.Scroll(0, 0));

  // The frame's scroll-bar messages.
  SendMessage(frame_, WM_HSCROLL, SB_LINELEFT, 0);
  EXPECT_EQ(Bar(SB_HORZ).nPos, 334);
  SendMessage(frame_, WM_HSCROLL, SB_PAGELEFT, 0);
  EXPECT_EQ(Bar(SB_HORZ).nPos, 0);  // 334 - 396, clamped
  SendMessage(frame_, WM_VSCROLL, MAKELPARAM(SB_THUMBTRACK, 120), 0);
  EXPECT_EQ(Bar(SB_VERT).nPos, 120);
  SendMessage(frame_, WM_VSCROLL, SB_PAGEDOWN, 0);
  EXPECT_EQ(Bar(SB_VERT).nPos, 236);  // 120 + 211, clamped to 1080 - 844

  // A larger frame: the offsets come back into range and the bars go.
  SetWindowPos(frame_, nullptr, 0, 0, 1936, 1119, SWP_NOZORDER);
  EXPECT_FALSE(ScrollBarShown(frame_, SB_HORZ));
  EXPECT_FALSE(ScrollBarShown(frame_, SB_VERT));
  EXPECT_EQ(c.HScrollPos(), 0);
  EXPECT_EQ(c.VScrollPos(), 0);
  EXPECT_FALSE(c.Scroll(0, -10));
}

TEST_F(ScalingWindows, ASmallPictureIsCentredInsteadOfMaximisedWithoutAutoscaling) {
  ClientConnection& c = Session(800, 600, Unscaled());
  c.SetFullScreen();
  EXPECT_FALSE(c.IsFullScreen());
  EXPECT_EQ(WindowRectOf(frame_), (RECT{(1600 - 816) / 2, (860 - 639) / 2, (1600 + 816) / 2, (860 - 639) / 2 + 639}));
  EXPECT_EQ(PlaceOf(view_), (RECT{0, 0, 800, 600}));
  EXPECT_FALSE(ScrollBarShown(frame_, SB_HORZ));
}

TEST_F(ScalingWindows, FullScreenCoversTheMonitorAndLeavingRestoresTheFrame) {
  ClientConnection& c = Session(1920, 1080, Unscaled());
  c.SizeWindows();
  const RECT before = WindowRectOf(frame_);
  c.SetFullScreen();  // 1920 x 1080 covers the monitor
  ASSERT_TRUE(c.IsFullScreen());
  EXPECT_EQ(WindowRectOf(frame_), (RECT{-1, -1, 1602, 902}));
  EXPECT_NE(GetWindowLongPtr(frame_, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  EXPECT_EQ(GetWindowLongPtr(frame_, GWL_STYLE) & (WS_THICKFRAME | WS_DLGFRAME), 0);
  EXPECT_TRUE(IsZoomed(frame_));
  EXPECT_FALSE(ScrollBarShown(frame_, SB_HORZ));
  EXPECT_EQ(c.SavedFrameRect(), before);
  EXPECT_EQ(PlaceOf(view_), (RECT{0, 0, 1920, 1080}));
  // Without autoscaling the bottom of the picture shows: 1080 - 903 visible rows.
  EXPECT_EQ(c.HScrollPos(), 0);
  EXPECT_EQ(c.VScrollPos(), 177);

  // Edge scrolling: at x = 3 left by 32, at the right edge right by 32, in the middle nothing.
  EXPECT_FALSE(c.EdgeScroll(3, 400));  // already at the left end
  EXPECT_TRUE(c.EdgeScroll(1598, 400));
  EXPECT_EQ(c.HScrollPos(), 32);
  EXPECT_EQ(c.VScrollPos(), 177);
  EXPECT_TRUE(c.EdgeScroll(3, 400));
  EXPECT_EQ(c.HScrollPos(), 0);
  EXPECT_EQ(c.VScrollPos(), 177);
  EXPECT_TRUE(c.EdgeScroll(800, 2));
  EXPECT_EQ(c.HScrollPos(), 0);
  EXPECT_EQ(c.VScrollPos(), 169);
  EXPECT_FALSE(c.EdgeScroll(800, 400));

  c.SetFullScreen();  // leaves it
  EXPECT_FALSE(c.IsFullScreen());
  EXPECT_EQ(WindowRectOf(frame_), before);
  EXPECT_EQ(GetWindowLongPtr(frame_, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  EXPECT_EQ(GetWindowLongPtr(frame_, GWL_STYLE) & (WS_THICKFRAME | WS_DLGFRAME), WS_THICKFRAME | WS_DLGFRAME);
  EXPECT_FALSE(IsZoomed(frame_));
  EXPECT_EQ(c.SavedFrameRect(), RECT{});  // used once
  EXPECT_FALSE(c.EdgeScroll(3, 400));    // only in full screen
}

TEST_F(ScalingWindows, FullScreenWithAutoscalingFitsAndCentresTheMonitor) {
  ClientConnection& c = Session(800, 600, Autoscaling());
  c.SwitchFullScreen(true);
  ASSERT_TRUE(c.IsFullScreen());
  EXPECT_EQ(WindowRectOf(frame_), (RECT{-1, -1, 1602, 902}));
  // The monitor (1600 x 900) fits 1.5 times the picture: 1200 x 900, centred across.
  EXPECT_EQ(c.Options().scaleNumerator, 3);
  EXPECT_EQ(c.Options().scaleDenominator, 2);
  EXPECT_EQ(PlaceOf(view_), (RECT{201, 0, 201 + 1200, 900}));
  // The layout keeps the frame over the monitor whatever asks for it.
  c.SetClientScale(1, 2);
  EXPECT_EQ(WindowRectOf(frame_), (RECT{-1, -1, 1602, 902}));
  EXPECT_EQ(PlaceOf(view_), (RECT{601, 301, 601 + 400, 301 + 300}));
}

TEST_F(ScalingWindows, TheCycleStepsThroughTheModesAndNamesTheNextOne) {
  ClientConnection& c = Session(1920, 1080, Autoscaling());
  c.ComputeAutoscale();
  c.SizeWindows();
  EXPECT_EQ(c.ScalingTooltipId(), 206);
  c.ScalingCycle();  // to normal scaling: the percentage
  EXPECT_FALSE(c.Options().autoScale);
  EXPECT_EQ(c.Options().scaleNumerator, 1);
  EXPECT_EQ(c.Options().scaleDenominator, 1);
  EXPECT_FALSE(c.IsFullScreen());
  EXPECT_EQ(c.ScalingTooltipId(), 207);
  c.ScalingCycle();  // to full screen
  EXPECT_TRUE(c.IsFullScreen());
  EXPECT_EQ(c.ScalingTooltipId(), 205);
  c.ScalingCycle();  // back to autoscaling, the frame centred on the work area
  EXPECT_FALSE(c.IsFullScreen());
  EXPECT_TRUE(c.Options().autoScale);
  EXPECT_TRUE(c.Options().clientScaling);
  EXPECT_EQ(c.Options().scaleNumerator, 11);
  EXPECT_EQ(c.Options().scaleDenominator, 15);
  EXPECT_EQ(WindowRectOf(frame_), (RECT{88, 14, 88 + 1424, 14 + 831}));
  EXPECT_EQ(GetWindowLongPtr(frame_, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);

  // A percentage of 0 counts as 100 %.
  VNCOptions zero = Autoscaling();
  zero.scalePercent = 0;
  ClientConnection& z = Session(1920, 1080, zero);
  z.ScalingCycle();
  EXPECT_EQ(z.Options().scaleNumerator, 1);
  EXPECT_EQ(z.Options().scaleDenominator, 1);
  // A small picture: autoscaling next, not full screen.
  ClientConnection& s = Session(800, 600, Unscaled());
  EXPECT_EQ(s.ScalingTooltipId(), 205);
  s.ScalingCycle();
  EXPECT_FALSE(s.IsFullScreen());
  EXPECT_TRUE(s.Options().autoScale);
}

TEST_F(ScalingWindows, DraggingTheRightEdgeSnapsAndRescales) {
  ClientConnection& c = Session(1920, 1080, Autoscaling());
  c.ComputeAutoscale();
  c.SizeWindows();
  c.CentreFrame();
  // The right edge dragged to a 700-pixel client width: 11 steps of 64, the bottom follows.
  RECT r{88, 14, 88 + 700 + kBorderWidth, 14 + 831};
  EXPECT_EQ(SendMessage(frame_, WM_SIZING, geom::WMSZ_RIGHT, reinterpret_cast<LPARAM>(&r)), TRUE);
  EXPECT_EQ(r, (RECT{88, 14, 88 + 704 + kBorderWidth, 14 + 396 + kBorderHeight}));
  EXPECT_TRUE(c.UserSizing());
  SetWindowPos(frame_, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER);
  // The scale follows the window and the layout keeps the frame as the user left it.
  EXPECT_EQ(c.Options().scaleNumerator, 11);
  EXPECT_EQ(c.Options().scaleDenominator, 30);
  EXPECT_EQ(WindowRectOf(frame_), r);
  EXPECT_EQ(PlaceOf(view_), (RECT{0, 0, 704, 396}));
  EXPECT_FALSE(c.UserSizing());

  // Without autoscaling the frame may not grow beyond the picture.
  ClientConnection& u = Session(800, 600, Unscaled());
  RECT big{0, 0, 2000, 2000};
  SendMessage(frame_, WM_SIZING, geom::WMSZ_BOTTOMRIGHT, reinterpret_cast<LPARAM>(&big));
  EXPECT_EQ(big, (RECT{0, 0, 816, 639}));
  // A minimised frame clears the flag.
  SendMessage(frame_, WM_SIZE, SIZE_MINIMIZED, 0);
  EXPECT_FALSE(u.UserSizing());
}

TEST_F(ScalingWindows, TheViewSetsTheClientScale) {
  ClientConnection& c = Session(1920, 1080, Unscaled());
  c.SetClientScale(1, 2);
  EXPECT_TRUE(c.Options().clientScaling);
  EXPECT_EQ(PlaceOf(view_), (RECT{0, 0, 960, 540}));
  c.SetClientScale(0, 5);  // refused
  c.SetClientScale(5, 0);
  EXPECT_EQ(c.Options().scaleNumerator, 1);
  EXPECT_EQ(c.Options().scaleDenominator, 2);
  c.SetClientScale(3, 3);
  EXPECT_FALSE(c.Options().clientScaling);
  EXPECT_EQ(PlaceOf(view_), (RECT{0, 0, 1920, 1080}));

  // A scale of 0 from the options is never divided by: the picture is laid out unscaled.
  VNCOptions zero;
  zero.clientScaling = true;
  zero.autoScale = false;
  zero.scaleNumerator = 0;
  zero.scaleDenominator = 0;
  ClientConnection& z = Session(1000, 700, zero);
  z.SizeWindows();
  EXPECT_EQ(PlaceOf(view_), (RECT{0, 0, 1000, 700}));
  EXPECT_FALSE(z.Scroll(0, 10));
}

// A connected session: the presets send the server scale when it changes, and only then.
TEST_F(ScalingWindows, PresetsSendTheServerScaleOnlyWhenItChanges) {
  ScriptedPeer peer([](PeerSide& s) {
    s.Write(viewertest::Version(236));
    s.Read(12);
    s.U32(1);
    s.Read(1);
    s.Read(4);
    s.Write(viewertest::ServerInit(1920, 1080, "presets"));
    s.Read(20);  // SetPixelFormat
  });
  peer.KeepOpenAfterScript();
  conn_ = std::make_unique<ClientConnection>(Autoscaling(), 0, "127.0.0.1", peer.port(), ui_);
  ASSERT_EQ(conn_->Run(), 1);
  peer.Join();
  PeerSide server(peer.fd());
  const Bytes encodings = server.Read(4);
  ASSERT_EQ(encodings.size(), 4u);
  server.Read((std::size_t(encodings[2]) << 8 | encodings[3]) * 4);
  Attach(*conn_, 1920, 1080);
  ClientConnection& c = *conn_;

  c.ApplyScalePreset(2047);
  EXPECT_EQ(server.Read(4), (Bytes{rfb::SetScaleMessage, 2, 0, 0}));
  EXPECT_EQ(c.Options().serverScale, 2);
  EXPECT_TRUE(c.Options().clientScaling);
  EXPECT_EQ(c.Options().scaleNumerator, 100);
  EXPECT_EQ(c.Options().scaleDenominator, 100);

  // Already at 2: laid out again, nothing sent.
  c.ApplyScalePreset(2048);
  EXPECT_EQ(c.Options().scaleNumerator, 200);
  EXPECT_EQ(c.Options().scaleDenominator, 100);
  EXPECT_EQ(PlaceOf(view_), (RECT{0, 0, 3840, 2160}));

  c.ApplyScalePreset(2049);
  EXPECT_EQ(server.Read(4), (Bytes{rfb::SetScaleMessage, 1, 0, 0}));
  EXPECT_EQ(c.Options().serverScale, 1);
  EXPECT_TRUE(c.Options().clientScaling);  // switched on by the fit to the work area
  EXPECT_EQ(c.Options().scaleNumerator, 11);
  EXPECT_EQ(c.Options().scaleDenominator, 15);
  c.ApplyScalePreset(2049);  // already at 1
  c.ApplyScalePreset(1234);  // not a preset
  EXPECT_EQ(c.Options().serverScale, 1);
  // The very next message is this key event: nothing else went out.
  c.SendKeyEvent(0x55AA, true);
  EXPECT_EQ(server.Read(8), (Bytes{4, 1, 0, 0, 0, 0, 0x55, 0xAA}));
}

}  // namespace
