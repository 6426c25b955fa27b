// The viewer against Orvane's own served side on a virtual desktop: the format each colour
// mode asks for and the picture it shows, checked against the served screen translated into that
// format and back by an independent model of both rules; and the served cursor shape.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rfb/encodingConstants.h"
#include "tests/peers/support/Image.h"
#include "tests/peers/viewer_orvane.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/decoders/CursorDecoder.h"
#include "win/ui/MessageBox.h"
#include "tests/support/HeadlessUi.h"

namespace {

using viewertest::OrvaneFixture;
using viewertest::ServedPicture;
using viewertest::Through;
using Millis = std::chrono::milliseconds;
constexpr long kW = 256, kH = 160;
constexpr long kCursorCorner = 32;  // the served side draws its cursor there; taken from the viewer

// Starts the reading thread as the windows do, and records the end of the session.
class ThreadUi : public testsupport::HeadlessUi {
 public:
  explicit ThreadUi(std::string password) : password_(std::move(password)) {}
  std::optional<std::string> AskPassword() override { return password_; }
  bool StartSession(ClientConnection& conn) override {
    conn.StartReadingThread();
    return true;
  }
  void PostFrameMessage(unsigned message, unsigned long wParam) override {
    if (message == 1128) ended = long(wParam);
  }
  std::atomic<long> ended{0};

 private:
  std::string password_;
};

// The eight grey levels the served side sends for modes 4 to 6.
std::uint32_t Grey(std::uint32_t rgb) {
  const std::uint32_t a = 11 * (rgb >> 16 & 0xFF) + 16 * (rgb >> 8 & 0xFF) + 5 * (rgb & 0xFF);
  for (std::uint32_t i = 0; i < 7; ++i)
    if (a < 1056 + 1024 * i) return 0x101010 * (2 * i + 1);
  return 0xF0F0F0;
}

struct ModeCase {
  int mode;
  std::uint32_t redMax, greenMax, blueMax;
  bool grey;
};

class ViewerColourModes : public OrvaneFixture<> {
 protected:
  void Serve(int bitsPerPixel) { ServeDesktop(kW, kH, bitsPerPixel, true, 47700); }
  // The screen as 0x00RRGGBB at 8 bits a channel.
  std::uint32_t ServedRgb(long x, long y) {
    const win::DWORD p = screen_->PixelAt(x, y);
    if (bits_ == 16) {
      const std::uint32_t r = (p >> 11 & 31) * 255 / 31, g = (p >> 5 & 63) * 255 / 63, b = (p & 31) * 255 / 31;
      return r << 16 | g << 8 | b;
    }
    return p & 0xFFFFFF;
  }
  // Empty once the viewer shows `expected(rgb)` of every served pixel outside the cursor corner.
  std::string WaitForPicture(ClientConnection& conn, ThreadUi& ui,
                             const std::function<std::uint32_t(std::uint32_t)>& f) {
    std::string diff = "nothing compared";
    for (int i = 0; i < 400 && ui.ended == 0; ++i) {
      peers::RgbImage got;
      got.rgb = conn.FramebufferRgb(&got.width, &got.height);
      const peers::RgbImage want =
          ServedPicture(kW, kH, kCursorCorner, got, [&](long x, long y) { return f(ServedRgb(x, y)); });
      diff = peers::CompareImages(want, got);
      if (diff.empty()) return "";
      std::this_thread::sleep_for(Millis(25));
    }
    return ui.ended != 0 ? diff + " (the session ended)" : diff;
  }
  void CheckMode(const ModeCase& c) {
    VNCOptions options;
    options.preferredEncoding = rfb::HextileEncoding;
    options.preset = 3;  // a chosen encoding: no autodetect
    options.colourMode = c.mode;
    ThreadUi ui(server_.SessionPassword());
    ClientConnection conn(options, 0, "127.0.0.1", server_.ListeningPort(), ui);
    ASSERT_EQ(conn.Run(), 1);
    const rfb::PixelFormat& f = conn.RequestedFormat();
    if (c.mode != 0) {
      EXPECT_EQ(f.bitsPerPixel, 8);
      EXPECT_EQ(f.redMax, c.redMax);
      EXPECT_EQ(f.greenMax, c.greenMax);
      EXPECT_EQ(f.blueMax, c.blueMax);
    }
    EXPECT_EQ(conn.GreyLevelsRequested(), c.grey);
    const auto model = [&](std::uint32_t rgb) {
      if (c.mode == 0) return rgb;
      if (c.grey) rgb = Grey(rgb);
      return std::uint32_t(Through(rgb >> 16 & 0xFF, c.redMax)) << 16 |
             std::uint32_t(Through(rgb >> 8 & 0xFF, c.greenMax)) << 8 | Through(rgb & 0xFF, c.blueMax);
    };
    EXPECT_EQ(WaitForPicture(conn, ui, model), "") << "mode " << c.mode;
    conn.StopReadingThread();
  }
  int bits_ = 32;
};

TEST_F(ViewerColourModes, EveryModeShowsTheServedScreenInItsFormat) {
  ASSERT_NO_FATAL_FAILURE(Serve(32));
  win::MessageBoxScript script;
  const ModeCase cases[] = {{0, 255, 255, 255, false}, {1, 7, 7, 3, false}, {2, 3, 3, 3, false},
                            {3, 1, 1, 1, false},       {4, 7, 7, 3, true},  {5, 3, 3, 3, true},
                            {6, 1, 1, 1, true}};
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.mode);
    CheckMode(c);
  }
}

TEST_F(ViewerColourModes, ModeZeroTakesASixteenBitServerFormat) {
  bits_ = 16;
  ASSERT_NO_FATAL_FAILURE(Serve(16));
  win::MessageBoxScript script;
  CheckMode({0, 31, 63, 31, false});
}

// The served side sends the desktop's colour cursor; the viewer keeps it as its soft cursor.
TEST_F(ViewerColourModes, TheServedCursorShapeBecomesTheSoftCursor) {
  ASSERT_NO_FATAL_FAILURE(Serve(32));
  win::MessageBoxScript script;
  constexpr int kSide = 16;
  win::CursorImage image;
  image.width = image.height = kSide;
  image.hotSpot = {2, 3};
  image.monochrome = false;
  image.andMask.assign(kSide * kSide / 8, 0xFF);
  image.xorMask.assign(kSide * kSide * 4, 0);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const bool covered = x < 10 && y < 12;
      const win::DWORD rgb = covered ? win::DWORD(x * 20) << 16 | win::DWORD(y * 20) << 8 | 0x33 : 0;
      image.argb.push_back((covered ? 0xFF000000u : 0u) | rgb);
    }
  screen_->SetCursorShape(image);
  VNCOptions options;
  options.preferredEncoding = rfb::HextileEncoding;
  options.preset = 3;  // a chosen encoding: no autodetect
  options.remoteCursorShapes = true;
  ThreadUi ui(server_.SessionPassword());
  ClientConnection conn(options, 0, "127.0.0.1", server_.ListeningPort(), ui);
  ASSERT_EQ(conn.Run(), 1);
  SoftCursorInfo info;
  bool got = false;
  for (int i = 0; i < 400 && !(got = conn.GetCursorInfo(info) && info.hotX == 2 && info.hotY == 3); ++i)
    std::this_thread::sleep_for(Millis(25));
  ASSERT_TRUE(got) << "no cursor shape arrived; last " << info.width << "x" << info.height << " hot " << info.hotX
                   << "," << info.hotY;
  ASSERT_EQ(info.width, kSide);
  ASSERT_EQ(info.height, kSide);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      SCOPED_TRACE(testing::Message() << "(" << x << "," << y << ")");
      const std::size_t k = std::size_t(y) * kSide + x;
      const bool covered = x < 10 && y < 12;
      ASSERT_EQ(info.mask[k] != 0, covered);
      if (covered) {
        const win::COLORREF c = info.image[k];
        EXPECT_EQ(win::GetRValue(c), x * 20);
        EXPECT_EQ(win::GetGValue(c), y * 20);
        EXPECT_EQ(win::GetBValue(c), 0x33);
      }
    }
  conn.StopReadingThread();
}

}  // namespace
