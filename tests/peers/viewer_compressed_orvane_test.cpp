// The viewer's Tight (lossless and JPEG) and ZRLE decoders against Orvane's own served side on a
// virtual desktop: noise, gradients, text and photographs, through paints and moves, at 32 and
// 8 bits per pixel; lossless pictures equal the served screen translated into the viewer's format.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include "morvex/vncClientHooks.h"
#include "morvex/vncClientThread.h"
#include "morvex/vncServer.h"
#include "rfb/encodingConstants.h"
#include "tests/peers/viewer_session.h"
#include "tests/support/TempRoot.h"
#include "tests/unit/morvex/encoders/screen_content.h"
#include "tests/unit/morvex/encoders/smooth_picture.h"
#include "win/display/Screen.h"
#include "win/display/VirtualDesktop.h"

namespace {

using namespace viewertest;

class NoHooks : public vncClientHooks {};
NoHooks& Hooks() {
  static NoHooks* hooks = new NoHooks;  // detached protocol threads may outlive a test
  return *hooks;
}

constexpr long kW = 320, kH = 200;
constexpr long kCursorCorner = 32;  // the served side draws its cursor there; taken from the viewer

struct OrvaneCase {
  const char* name;
  int encoding;
  int quality;  // -1: no quality level sent, so no JPEG
  bool eightBit;
};

// Component c (0..255) as the served side translates it (rounded to nearest) and the viewer shows it.
std::uint32_t Through(std::uint32_t c, std::uint32_t max) {
  const std::uint32_t v = (c * max + 127) / 255;
  return v * 255 / max;
}

double Psnr(const peers::RgbImage& a, const peers::RgbImage& b) {
  if (a.width != b.width || a.height != b.height || a.rgb.size() != b.rgb.size()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) {
    const double d = double(a.rgb[i]) - double(b.rgb[i]);
    sum += d * d;
  }
  const double mse = sum / double(a.rgb.size());
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

class ViewerCompressedOrvane : public ::testing::TestWithParam<OrvaneCase> {
 protected:
  void SetUp() override {
    ASSERT_NE(testsupport::tempRoot[0], '\0');
    screen_ = std::make_shared<win::VirtualDesktop>(kW, kH, 32, false);
    screen_->SetCursorPos({kW - 1, kH - 1});
    win::UseScreen(screen_);
    SetClientHooks(&Hooks());
    vncClientThread::Install(server_);
    server_.SetLoopbackOnly(true);
    server_.SetAutoPortBase(47700);
    ASSERT_TRUE(server_.SetListening(true));
  }
  void TearDown() override {
    server_.SetListening(false);
    server_.KillAuthClients();
    server_.KillUnauthClients();
    server_.WaitUntilAuthEmpty();
    server_.WaitUntilUnauthEmpty();
    SetClientHooks(nullptr);
    win::UseScreen(nullptr);
  }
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
    const peers::RgbImage got = session.Picture();
    peers::RgbImage image;
    image.width = int(kW);
    image.height = int(kH);
    for (long y = 0; y < kH; ++y)
      for (long x = 0; x < kW; ++x) {
        if (x >= kW - kCursorCorner && y >= kH - kCursorCorner && got.width == image.width &&
            got.height == image.height) {
          image.rgb.insert(image.rgb.end(), got.At(int(x), int(y)), got.At(int(x), int(y)) + 3);
          continue;
        }
        const win::DWORD p = screen_->PixelAt(x, y);  // 0x00RRGGBB
        const std::uint32_t r = p >> 16 & 0xFF, g = p >> 8 & 0xFF, b = p & 0xFF;
        image.rgb.push_back(std::uint8_t(eightBit ? Through(r, 7) : r));
        image.rgb.push_back(std::uint8_t(eightBit ? Through(g, 7) : g));
        image.rgb.push_back(std::uint8_t(eightBit ? Through(b, 3) : b));
      }
    return image;
  }
  // Lossless: exact; JPEG: within kMinPsnr dB of the served screen.
  std::string WaitForScreen(Session& session, const OrvaneCase& c) {
    if (c.quality < 0) return session.WaitForPicture([&] { return Served(session, c.eightBit); });
    double psnr = 0;
    WaitFor([&] { return (psnr = Psnr(Served(session, false), session.Picture())) >= kMinPsnr || session.ui().Ended(); });
    return psnr >= kMinPsnr ? "" : "PSNR " + std::to_string(psnr) + " dB";
  }
  static constexpr double kMinPsnr = 30.0;
  std::shared_ptr<win::VirtualDesktop> screen_;
  vncServer server_;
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
  SessionOptions options;
  options.preferredEncoding = c.encoding;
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
