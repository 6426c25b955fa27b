// The viewer's Tight (lossless and JPEG) and ZRLE decoders against Orvane's own served side on a
// virtual desktop: noise, gradients, text and photographs, through paints and moves, at 32 and
// 8 bits per pixel; lossless pictures equal the served screen translated into the viewer's format.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "rfb/encodingConstants.h"
#include "tests/peers/viewer_orvane.h"
#include "tests/peers/viewer_session.h"
#include "tests/unit/morvex/encoders/screen_content.h"
#include "tests/unit/morvex/encoders/smooth_picture.h"

namespace {

using namespace viewertest;

constexpr long kW = 320, kH = 200;
constexpr long kCursorCorner = 32;  // the served side draws its cursor there; taken from the viewer

struct OrvaneCase {
  const char* name;
  int encoding;
  int quality;  // -1: no quality level sent, so no JPEG
  bool eightBit;
};

class ViewerCompressedOrvane : public OrvaneFixture<::testing::TestWithParam<OrvaneCase>> {
 protected:
  void SetUp() override { ServeDesktop(kW, kH, 32, false, 47700); }
  // Four quadrants of the content kinds; seed changes every picture.
  void PaintContent(const win::RECT& area, std::uint32_t seed) {
    for (long y = area.top; y < area.bottom; ++y)
      for (long x = area.left; x < area.right; ++x) {
        const content::Kind kind = content::kAllKinds[(y >= kH / 2 ? 2 : 0) + (x >= kW / 2 ? 1 : 0)];
        screen_->PutPixel(x, y, content::Pixel(kind, int(x), int(y), int(kW), int(kH), seed));
      }
  }
  // The served screen as the viewer must show it.
  peers::RgbImage Served(Session& session, bool eightBit) {
    return ServedPicture(kW, kH, kCursorCorner, session.Picture(), [&](long x, long y) {
      const win::DWORD p = screen_->PixelAt(x, y);  // 0x00RRGGBB
      if (!eightBit) return std::uint32_t(p & 0xFFFFFF);
      return std::uint32_t(Through(p >> 16 & 0xFF, 7)) << 16 | std::uint32_t(Through(p >> 8 & 0xFF, 7)) << 8 |
             Through(p & 0xFF, 3);
    });
  }
  // Lossless: exact; JPEG: within kMinPsnr dB of the served screen.
  std::string WaitForScreen(Session& session, const OrvaneCase& c) {
    if (c.quality < 0) return session.WaitForPicture([&] { return Served(session, c.eightBit); });
    double psnr = 0;
    WaitFor([&] { return (psnr = Psnr(Served(session, false), session.Picture())) >= kMinPsnr || session.ui().Ended(); });
    return psnr >= kMinPsnr ? "" : "PSNR " + std::to_string(psnr) + " dB";
  }
  static constexpr double kMinPsnr = 30.0;
};

TEST_P(ViewerCompressedOrvane, PaintsAndMovesShowTheServedScreen) {
  const OrvaneCase& c = GetParam();
  PaintContent({0, 0, kW, kH}, 1);
  if (c.quality >= 0) {
    // A picture that Tight's smoothness test takes for a photograph, so that JPEG is used.
    const std::vector<std::uint8_t> smooth = smooth::Picture(int(kW), int(kH), 255);
    for (long y = 0; y < kH; ++y)
      for (long x = 0; x < kW; ++x) {
        const std::uint8_t* p = &smooth[(std::size_t(y) * kW + std::size_t(x)) * 4];
        screen_->PutPixel(x, y, win::DWORD(p[0]) | win::DWORD(p[1]) << 8 | win::DWORD(p[2]) << 16);
      }
  }
  VNCOptions options;
  options.preferredEncoding = c.encoding;
  options.preset = 3;  // a chosen encoding: no autodetect
  options.qualityLevel = c.quality;
  Session session(server_.ListeningPort(), options, server_.SessionPassword(), c.eightBit ? Format8() : True32());
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(WaitForScreen(session, c), "") << "full update";
  if (c.quality >= 0) {
    // The photograph went as JPEG: close to the screen, not equal to it.
    EXPECT_NE(peers::CompareImages(Served(session, false), session.Picture()), "");
  }
  // Painted twice: a change made before the desktop's polling took its first reference picture
  // is not seen as a change; the second paint comes well after that.
  PaintContent({100, 60, 220, 140}, 2);
  std::this_thread::sleep_for(Millis(600));
  PaintContent({100, 60, 220, 140}, 3);
  EXPECT_EQ(WaitForScreen(session, c), "") << "after a paint";
  // A window moved: an area copied across the quadrants.
  screen_->CopyArea({20, 20, 180, 120}, {130, 70});
  EXPECT_EQ(WaitForScreen(session, c), "") << "after a move";
  EXPECT_EQ(session.ui().Ended(), 0);
  EXPECT_EQ(session.conn().LastEncoding(), c.encoding);
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, ViewerCompressedOrvane,
    ::testing::Values(OrvaneCase{"TightLossless32", rfb::TightEncoding, -1, false},
                      OrvaneCase{"TightLossless8", rfb::TightEncoding, -1, true},
                      OrvaneCase{"TightJpeg32", rfb::TightEncoding, 8, false},
                      OrvaneCase{"Zrle32", rfb::ZRLEEncoding, -1, false},
                      OrvaneCase{"Zrle8", rfb::ZRLEEncoding, -1, true}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
