// Orvane's screen updates as libvncclient decodes them (rfbgrab through the greeting shim): the
// served virtual screen arrives byte for byte in each encoding and viewer format, and a paint
// made after the first update arrives as an incremental update.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "morvex/vncClientHooks.h"
#include "morvex/vncClientThread.h"
#include "morvex/vncServer.h"
#include "tests/peers/served_side.h"
#include "tests/peers/support/Image.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "win/display/VirtualDesktop.h"

namespace {

using peers::Millis;

constexpr int kBasePort = 47400;
constexpr long kWidth = 320, kHeight = 200;

// rfbgrab's pixel formats: its option, and the channel maxima it asks for.
struct ViewerFormat {
  const char* option;
  unsigned redMax, greenMax, blueMax;
};
constexpr ViewerFormat kTrue32{"32", 255, 255, 255};
constexpr ViewerFormat kRgb565{"565", 31, 63, 31};
constexpr ViewerFormat kBgr233{"233", 7, 7, 3};

// The served 8-bit channel as the viewer shows it: translated to the viewer's maximum by the
// server (rounded to the nearest level) and scaled back to 8 bits by rfbgrab.
std::uint8_t Shown(unsigned value, unsigned max) {
  const unsigned level = (255 / 2 + value * max) / 255;
  return std::uint8_t((level * 255 + max / 2) / max);
}

// The corner where the cursor is parked.
constexpr long kCursorCorner = 32;
bool InCursorCorner(long x, long y) { return x >= kWidth - kCursorCorner && y >= kHeight - kCursorCorner; }

// The screen as the viewer shows it; the cursor corner is taken from what the viewer got.
peers::RgbImage Expected(win::VirtualDesktop& screen, const ViewerFormat& f, const peers::RgbImage& got) {
  peers::RgbImage image;
  image.width = kWidth;
  image.height = kHeight;
  for (long y = 0; y < kHeight; ++y) {
    for (long x = 0; x < kWidth; ++x) {
      if (InCursorCorner(x, y) && got.width == kWidth && got.height == kHeight) {
        image.rgb.insert(image.rgb.end(), got.At(int(x), int(y)), got.At(int(x), int(y)) + 3);
        continue;
      }
      const win::DWORD p = screen.PixelAt(x, y);  // 0x00RRGGBB
      image.rgb.push_back(Shown((p >> 16) & 0xFF, f.redMax));
      image.rgb.push_back(Shown((p >> 8) & 0xFF, f.greenMax));
      image.rgb.push_back(Shown(p & 0xFF, f.blueMax));
    }
  }
  return image;
}

class OrvaneUpdatesPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    win::VirtualDesktop::Config config;
    config.width = kWidth;
    config.height = kHeight;
    config.defaultPicture = true;
    screen_ = std::make_shared<win::VirtualDesktop>(config);
    // The served side draws its cursor into the picture: it is parked in the bottom-right corner,
    // which the comparison leaves out.
    screen_->SetCursorPos({kWidth - 1, kHeight - 1});
    win::UseScreen(screen_);
    ASSERT_TRUE(peers::StartServing(server_, kBasePort));
  }
  void TearDown() override { peers::StopServing(server_); }

  // rfbgrab through a fresh shim; the picture it wrote, or nothing.
  std::optional<peers::RgbImage> Grab(const std::string& encoding, const ViewerFormat& f,
                                      const std::vector<std::string>& extra = {}) {
    peers::Process shim({peers::GreetingShimProgram(), std::to_string(server_.ListeningPort())});
    const std::optional<std::string> port = shim.ReadLine(Millis(5000));
    if (!port) {
      ADD_FAILURE() << "the shim printed no port: " << shim.Output(peers::Stream::kErr);
      return std::nullopt;
    }
    const std::string out = dir_.File("grab.ppm");
    std::filesystem::remove(out);
    std::vector<std::string> argv = {peers::RfbGrabProgram(), "-t", "30", "-p", server_.SessionPassword(),
                                     "-b", f.option, "-o", out};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("127.0.0.1:" + *port);
    argv.push_back(encoding);
    const peers::RunResult r = peers::Run(argv, {}, Millis(60000));
    shim.Wait(Millis(10000));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (r.exitCode != 0) return std::nullopt;
    return peers::ReadPpm(out);
  }

  peers::TempDir dir_;
  std::shared_ptr<win::VirtualDesktop> screen_;
  vncServer server_;
};

TEST_F(OrvaneUpdatesPeer, AFullUpdateEqualsTheServedScreenInEveryEncodingAndFormat) {
  for (const char* encoding : {"raw", "rre", "corre", "hextile"}) {
    for (const ViewerFormat& f : {kTrue32, kRgb565, kBgr233}) {
      SCOPED_TRACE(std::string(encoding) + " " + f.option);
      // The desktop captures the screen before it answers the first request: the full update
      // alone shows it.
      const std::optional<peers::RgbImage> got = Grab(encoding, f);
      ASSERT_TRUE(got);
      EXPECT_GT(peers::CountColours(*got), 8u);  // the built-in picture, not a flat screen
      EXPECT_EQ(peers::CompareImages(Expected(*screen_, f, *got), *got), "");
    }
  }
}

// The compressing encoders through the manager's socket forms, open counts and LastRect.
TEST_F(OrvaneUpdatesPeer, CompressingEncodingsReachTheViewerLosslessly) {
  for (const char* encoding : {"zlib", "tight", "zrle", "ultra"}) {
    SCOPED_TRACE(encoding);
    const std::optional<peers::RgbImage> got = Grab(encoding, kTrue32);
    ASSERT_TRUE(got);
    EXPECT_EQ(peers::CompareImages(Expected(*screen_, kTrue32, *got), *got), "");
  }
}

TEST_F(OrvaneUpdatesPeer, APaintAfterTheFirstUpdateArrivesIncrementally) {
  for (const char* encoding : {"raw", "hextile"}) {
    SCOPED_TRACE(encoding);
    const std::string first = dir_.File(std::string("first-") + encoding);
    const std::string painted = dir_.File(std::string("painted-") + encoding);
    // After its full update rfbgrab reports it and waits (bounded) until the test has painted.
    const std::string command = "touch " + first + "; i=0; while [ ! -e " + painted +
                                " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done";
    std::thread painter([&] {
      for (int i = 0; i < 600 && !std::filesystem::exists(first); ++i) std::this_thread::sleep_for(Millis(50));
      // Painted twice: a change made before the desktop's polling took its first reference
      // picture is not seen as a change, the second paint comes well after that.
      const win::RECT area{40, 30, 200, 110};
      screen_->FillRect(area, screen_->PixelOf(win::RGB(20, 200, 90)));
      std::this_thread::sleep_for(Millis(600));
      screen_->FillRect(area, screen_->PixelOf(win::RGB(200, 30, 90)));
      for (long x = 0; x < 64; ++x) screen_->PutPixel(250 + x, 150, screen_->PixelOf(win::RGB(win::BYTE(x * 4), 255, 0)));
      std::ofstream(painted).put('1');
    });
    const std::optional<peers::RgbImage> got = Grab(encoding, kTrue32, {"-x", command, "-w", "3000"});
    painter.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(peers::CompareImages(Expected(*screen_, kTrue32, *got), *got), "");
  }
}

// An Ultra viewer gets no cursor shapes even when it lists them: the server draws the cursor into
// its picture, and a move after the first update arrives at the new place.
TEST_F(OrvaneUpdatesPeer, AnUltraViewerSeesTheCursorDrawnAndMoved) {
  const long ax = 60, ay = 50, bx = 200, by = 120;
  constexpr long kArea = 12;  // the arrow's outline lies within this square right-below its hot spot
  screen_->SetCursorPos({ax, ay});
  const std::string first = dir_.File("first-ultra");
  const std::string moved = dir_.File("moved-ultra");
  const std::string command = "touch " + first + "; i=0; while [ ! -e " + moved +
                              " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done";
  std::thread mover([&] {
    for (int i = 0; i < 600 && !std::filesystem::exists(first); ++i) std::this_thread::sleep_for(Millis(50));
    screen_->SetCursorPos({bx, by});
    std::this_thread::sleep_for(Millis(600));
    std::ofstream(moved).put('1');
  });
  const std::optional<peers::RgbImage> got = Grab("ultra", kTrue32, {"-C", "-x", command, "-w", "3000"});
  mover.join();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->width, kWidth);
  ASSERT_EQ(got->height, kHeight);
  const peers::RgbImage want = Expected(*screen_, kTrue32, *got);
  auto differing = [&](long x0, long y0) {
    int n = 0;
    for (long y = y0; y < y0 + kArea; ++y)
      for (long x = x0; x < x0 + kArea; ++x) n += !std::equal(got->At(int(x), int(y)), got->At(int(x), int(y)) + 3,
                                                            want.At(int(x), int(y)));
    return n;
  };
  EXPECT_GT(differing(bx, by), 0) << "no cursor where it is now";
}

// A raw viewer that lists no cursor shapes has the cursor drawn into its picture. Moves after the
// first update clear the old places. The second move comes while the viewer has no request
// outstanding (one left from the first update is answered by the first move).
TEST_F(OrvaneUpdatesPeer, ADrawnCursorLeavesNothingWhereItWas) {
  const long ax = 60, ay = 50, cx = 140, cy = 60, bx = 200, by = 120;
  constexpr long kArea = 12;  // the arrow's outline lies within this square right-below its hot spot
  screen_->SetCursorPos({ax, ay});
  const std::string first = dir_.File("first-drawn");
  const std::string moved = dir_.File("moved-drawn");
  const std::string command = "touch " + first + "; i=0; while [ ! -e " + moved +
                              " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done";
  std::thread mover([&] {
    for (int i = 0; i < 600 && !std::filesystem::exists(first); ++i) std::this_thread::sleep_for(Millis(50));
    screen_->SetCursorPos({cx, cy});
    std::this_thread::sleep_for(Millis(600));
    screen_->SetCursorPos({bx, by});
    std::this_thread::sleep_for(Millis(600));
    std::ofstream(moved).put('1');
  });
  const std::optional<peers::RgbImage> got = Grab("raw", kTrue32, {"-x", command, "-w", "3000"});
  mover.join();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->width, kWidth);
  ASSERT_EQ(got->height, kHeight);
  const peers::RgbImage want = Expected(*screen_, kTrue32, *got);
  auto differing = [&](long x0, long y0) {
    int n = 0;
    for (long y = y0; y < y0 + kArea; ++y)
      for (long x = x0; x < x0 + kArea; ++x) n += !std::equal(got->At(int(x), int(y)), got->At(int(x), int(y)) + 3,
                                                            want.At(int(x), int(y)));
    return n;
  };
  EXPECT_GT(differing(bx, by), 0) << "no cursor where it is now";
  EXPECT_EQ(differing(ax, ay), 0) << "the cursor is left where it was first";
  EXPECT_EQ(differing(cx, cy), 0) << "the cursor is left where it was before its last move";
}

// A paint under a cursor that stays still is captured over the drawn cursor: the viewer still sees
// the cursor there, on the new paint, and the paint around it.
TEST_F(OrvaneUpdatesPeer, APaintUnderTheStillCursorKeepsItDrawn) {
  const long ax = 100, ay = 80;
  constexpr long kArea = 32;  // the cursor's square right-below its hot spot
  screen_->SetCursorPos({ax, ay});
  const std::string first = dir_.File("first-still");
  const std::string painted = dir_.File("painted-still");
  const std::string command = "touch " + first + "; i=0; while [ ! -e " + painted +
                              " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done";
  const win::RECT area{ax - 40, ay - 30, ax + 60, ay + 50};
  std::thread painter([&] {
    for (int i = 0; i < 600 && !std::filesystem::exists(first); ++i) std::this_thread::sleep_for(Millis(50));
    // Twice, as above: the second paint comes well after the polling's first reference picture.
    screen_->FillRect(area, screen_->PixelOf(win::RGB(20, 200, 90)));
    std::this_thread::sleep_for(Millis(600));
    screen_->FillRect(area, screen_->PixelOf(win::RGB(200, 30, 90)));
    std::this_thread::sleep_for(Millis(600));
    std::ofstream(painted).put('1');
  });
  const std::optional<peers::RgbImage> got = Grab("raw", kTrue32, {"-x", command, "-w", "3000"});
  painter.join();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->width, kWidth);
  ASSERT_EQ(got->height, kHeight);
  const peers::RgbImage want = Expected(*screen_, kTrue32, *got);
  int cursorPixels = 0, elsewhere = 0;
  for (long y = 0; y < kHeight; ++y)
    for (long x = 0; x < kWidth; ++x) {
      const bool differs = !std::equal(got->At(int(x), int(y)), got->At(int(x), int(y)) + 3, want.At(int(x), int(y)));
      if (x >= ax && x < ax + kArea && y >= ay && y < ay + kArea)
        cursorPixels += differs;
      else
        elsewhere += differs;
    }
  EXPECT_GT(cursorPixels, 0) << "the cursor is gone from under the paint";
  EXPECT_EQ(elsewhere, 0) << "the paint or the screen around the cursor differs";
}

}  // namespace
