// The served X display changing size under a session (xrandr on Xvfb): the viewer is told the new
// size with NewFBSize and then holds the served screen byte for byte, for a larger and then a
// smaller size; the project's viewer (continuous updates) and libvncclient (rfbgrab through the
// greeting shim, one update request after another) alike.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvex/vncClient.h"
#include "morvex/vncDesktop.h"
#include "morvex/vncServer.h"
#include "tests/peers/served_side.h"
#include "tests/peers/support/Image.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/peers/viewer_session.h"
#include "tests/support/TempRoot.h"
#include "win/display/Screen.h"

namespace {

using peers::Millis;
using viewertest::Session;
using viewertest::WaitFor;

constexpr int kBasePort = 48110;
// Xvfb's screen can be no larger than it started; the session starts at a smaller mode.
constexpr int kMaxWidth = 1024, kMaxHeight = 768;

struct Size {
  int width, height;
  std::string Name() const { return std::to_string(width) + "x" + std::to_string(height); }
};
constexpr Size kStart{640, 400}, kLarger{kMaxWidth, kMaxHeight}, kSmaller{800, 480};

class OrvaneDisplayChange : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(testsupport::tempRoot[0], '\0');
    if (peers::FindProgram("Xvfb").empty() || peers::FindProgram("xrandr").empty())
      GTEST_SKIP() << "Xvfb or xrandr missing";
    display_ = std::make_unique<peers::XvfbServer>(kMaxWidth, kMaxHeight);
    for (const Size& s : {kStart, kSmaller}) {
      // Timings make a mode of any size; Xvfb only needs it to be listed on its output.
      const std::string w = std::to_string(s.width), h = std::to_string(s.height);
      auto plus = [](int v, int d) { return std::to_string(v + d); };
      ASSERT_EQ(XRandr({"--newmode", s.Name(), "60", w, plus(s.width, 16), plus(s.width, 32), plus(s.width, 64), h,
                        plus(s.height, 3), plus(s.height, 6), plus(s.height, 10)}),
                "");
      ASSERT_EQ(XRandr({"--addmode", "screen", s.Name()}), "");
    }
    ASSERT_EQ(SwitchTo(kStart), "");
    // A photo as the root's background, drawn again over any size; the painter hides the cursor.
    ASSERT_EQ(peers::Run({peers::PaintProgram(), "-photo"}, display_->Env()).exitCode, 0);
    ASSERT_TRUE(win::UseX11Display(display_->display()));
    ASSERT_TRUE(peers::StartServing(server_, kBasePort));
  }
  void TearDown() override { peers::StopServing(server_); }

  // Empty on success, else what xrandr said.
  std::string XRandr(std::vector<std::string> args) {
    args.insert(args.begin(), "xrandr");
    const peers::RunResult r = peers::Run(args, display_->Env());
    return r.exitCode == 0 ? "" : "xrandr failed: " + r.err;
  }
  // Xvfb's own mode has the name of its size, as the ones added here.
  std::string SwitchTo(const Size& s) { return XRandr({"--output", "screen", "--mode", s.Name()}); }
  peers::RgbImage Served() { return peers::GrabDisplay(display_->display()); }

  // The desktop has taken the display's new size.
  bool DesktopIs(const Size& s) {
    return WaitFor([&] {
      vncDesktop* d = server_.GetDesktopPointer();
      if (d == nullptr) return false;
      vncLockGuard g(d->UpdateLock());  // the desktop thread changes the format under it
      return d->Width() == s.width && d->Height() == s.height;
    });
  }

  // rfbgrab connected at the current size: after its first whole picture the display is switched
  // to `to`; it then asks updates until the picture is whole at the new size. Its picture, or none.
  std::optional<peers::RgbImage> GrabAcross(const Size& to) {
    peers::Process shim({peers::GreetingShimProgram(), std::to_string(server_.ListeningPort())});
    const std::optional<std::string> port = shim.ReadLine(Millis(5000));
    if (!port) {
      ADD_FAILURE() << "the shim printed no port: " << shim.Output(peers::Stream::kErr);
      return std::nullopt;
    }
    const std::string out = dir_.File("grab.ppm");
    std::filesystem::remove(out);
    const std::string command = "DISPLAY=" + display_->display() + " xrandr --output screen --mode " + to.Name();
    // After the whole screen came at the new size, the repaint the resize brings may still be on
    // its way on a loaded machine: incremental updates for a while longer take it in.
    const peers::RunResult r =
        peers::Run({peers::RfbGrabProgram(), "-t", "40", "-p", server_.SessionPassword(), "-o", out, "-x", command,
                    "-s", to.Name(), "-w", "1500", "127.0.0.1:" + *port, "zrle"},
                   {}, Millis(60000));
    shim.Wait(Millis(10000));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (r.exitCode != 0) return std::nullopt;
    return peers::ReadPpm(out);
  }

  std::unique_ptr<peers::XvfbServer> display_;
  peers::TempDir dir_;
  vncServer server_;
};

TEST_F(OrvaneDisplayChange, TheProjectsViewerGetsTheWholeScreenAtALargerAndThenASmallerSize) {
  VNCOptions options;
  options.preferredEncoding = rfb::HextileEncoding;
  options.preset = 3;  // a chosen encoding: no autodetect
  Session session(server_.ListeningPort(), options, server_.SessionPassword());
  ASSERT_TRUE(session.ok());
  ASSERT_EQ(session.WaitForPicture([&] { return Served(); }), "") << "at the start";
  {
    vncLockGuard g(server_.ClientListLock());
    const std::vector<std::uint16_t> ids = server_.AuthClientIds();
    ASSERT_EQ(ids.size(), 1u);
    vncClient* c = server_.GetClient(ids[0]);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->ContinuousUpdates()) << "the project's viewer gets continuous updates";
  }
  for (const Size& s : {kLarger, kSmaller}) {
    ASSERT_EQ(SwitchTo(s), "");
    ASSERT_TRUE(DesktopIs(s)) << s.Name();
    EXPECT_EQ(session.WaitForPicture([&] { return Served(); }), "") << s.Name();
    const peers::RgbImage shown = session.Picture();
    EXPECT_EQ(shown.width, s.width);
    EXPECT_EQ(shown.height, s.height);
  }
  EXPECT_EQ(session.ui().Ended(), 0);
}

TEST_F(OrvaneDisplayChange, TheMonitorsAreReadAgainWithTheNewSize) {
  // Xvfb has one output; a second monitor can be declared on it (no notice of its own), and the
  // next change of the display finds it.
  VNCOptions options;
  options.preferredEncoding = rfb::HextileEncoding;
  options.preset = 3;
  Session session(server_.ListeningPort(), options, server_.SessionPassword());
  ASSERT_TRUE(session.ok());
  ASSERT_EQ(session.WaitForPicture([&] { return Served(); }), "");
  auto monitors = [&] {
    vncDesktop* d = server_.GetDesktopPointer();
    if (d == nullptr) return 0;
    vncLockGuard g(d->UpdateLock());
    return d->MonitorCount();
  };
  EXPECT_EQ(monitors(), 1);
  ASSERT_EQ(XRandr({"--setmonitor", "second", "512/135x768/203+512+0", "none"}), "");
  ASSERT_EQ(SwitchTo(kLarger), "");
  ASSERT_TRUE(WaitFor([&] { return monitors() == 2; })) << monitors() << " monitors";
  // The served monitor is one of the two now: the viewer shows it, cut from the display.
  int x = 0, y = 0, w = 0, h = 0;
  {
    vncDesktop* d = server_.GetDesktopPointer();
    ASSERT_NE(d, nullptr);
    vncLockGuard g(d->UpdateLock());
    x = d->CaptureOriginX();
    y = d->CaptureOriginY();
    w = d->Width();
    h = d->Height();
  }
  EXPECT_TRUE((x == 0 && w == kMaxWidth) || (x == 512 && w == 512)) << x << " " << w;
  EXPECT_EQ(h, kMaxHeight);
  EXPECT_EQ(session.WaitForPicture([&] {
    const peers::RgbImage all = Served();
    peers::RgbImage part;
    part.width = w;
    part.height = h;
    for (int row = y; row < y + h && row < all.height; ++row)
      part.rgb.insert(part.rgb.end(), all.At(x, row), all.At(x, row) + std::size_t(w) * 3);
    return part;
  }), "");
  EXPECT_EQ(session.ui().Ended(), 0);
}

TEST_F(OrvaneDisplayChange, LibvncclientGetsTheWholeScreenAtALargerAndThenASmallerSize) {
  const std::optional<peers::RgbImage> larger = GrabAcross(kLarger);
  ASSERT_TRUE(larger);
  EXPECT_EQ(peers::CompareImages(Served(), *larger), "") << "larger";
  peers::EndSessions(server_);
  const std::optional<peers::RgbImage> smaller = GrabAcross(kSmaller);
  ASSERT_TRUE(smaller);
  EXPECT_EQ(peers::CompareImages(Served(), *smaller), "") << "smaller";
}

}  // namespace
