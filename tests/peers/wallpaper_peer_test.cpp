// The partner's wish to hide the wallpaper, through a real session: Orvane's served side on an
// Xvfb display whose root picture another X client set, and the project's viewer asking with
// session value 9. The picture goes from the served screen and comes back pixel for pixel.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "morvex/HalvekInfo.h"
#include "morvex/vncClientAuth.h"
#include "morvex/vncServer.h"
#include "tests/peers/served_side.h"
#include "tests/peers/support/Image.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/peers/viewer_session.h"
#include "tests/support/TempRoot.h"
#include "win/display/Screen.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 200;
constexpr int kBasePort = 47800;

class ServedWallpaper : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(testsupport::tempRoot[0], '\0');
    if (peers::FindProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb missing";
    display_ = std::make_unique<peers::XvfbServer>(kWidth, kHeight);
    // The painter sets a photo-like root background, frees its pixmap and leaves; it also hides
    // the cursor, so that pictures compare exactly.
    ASSERT_EQ(peers::Run({peers::PaintProgram(), "-photo"}, display_->Env()).exitCode, 0);
    picture_ = peers::GrabDisplay(display_->display());
    ASSERT_GT(peers::CountColours(picture_), 1000u);
    solid_.width = kWidth;
    solid_.height = kHeight;
    solid_.rgb.assign(std::size_t(kWidth) * kHeight * 3, 0);  // black, the desktop colour
    ASSERT_TRUE(win::UseX11Display(display_->display()));
    ASSERT_TRUE(peers::StartServing(server_, kBasePort));
  }
  void TearDown() override {
    if (display_) peers::StopServing(server_);
  }

  VNCOptions Options(bool removeWallpaper) {
    VNCOptions options;
    options.preset = kPresetCustom;
    options.preferredEncoding = rfb::HextileEncoding;
    options.removeWallpaper = removeWallpaper;
    return options;
  }
  static void Ask(viewertest::Session& session, bool hide) {
    session.conn().Info().AppendRecordString(kInfoKeyHideWallpaper, hide ? kInfoTrue : kInfoFalse);
    ASSERT_TRUE(session.conn().Info().Flush());
  }
  // The display itself, read by a client of the test's own.
  bool DisplayShows(const peers::RgbImage& want) {
    return viewertest::WaitFor([&] { return peers::CompareImages(want, peers::GrabDisplay(display_->display())).empty(); });
  }

  std::unique_ptr<peers::XvfbServer> display_;
  peers::RgbImage picture_, solid_;
  vncServer server_;
};

TEST_F(ServedWallpaper, HiddenForTheSessionAndBackPixelForPixel) {
  {
    viewertest::Session session(server_.ListeningPort(), Options(true), server_.SessionPassword());
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(session.WaitForPicture([&] { return solid_; }), "") << "hidden at the session's start";
    EXPECT_TRUE(server_.HideWallpaper());

    Ask(session, true);  // hidden twice, restored once
    Ask(session, false);
    EXPECT_EQ(session.WaitForPicture([&] { return picture_; }), "") << "after FALSE";
    EXPECT_TRUE(DisplayShows(picture_));
    EXPECT_FALSE(server_.HideWallpaper());

    Ask(session, true);
    EXPECT_EQ(session.WaitForPicture([&] { return solid_; }), "") << "after TRUE";
    EXPECT_TRUE(DisplayShows(solid_));
  }
  // The viewer left: the last session's end brings the picture back.
  EXPECT_TRUE(viewertest::WaitFor([&] { return server_.AuthClientCount() == 0; }));
  EXPECT_TRUE(DisplayShows(picture_)) << "after the session ended";
  EXPECT_FALSE(server_.HideWallpaper());

  viewertest::Session next(server_.ListeningPort(), Options(false), server_.SessionPassword());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.WaitForPicture([&] { return picture_; }), "") << "a later session that asks nothing";
}

}  // namespace
