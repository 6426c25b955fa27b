// Tight (lossless and with JPEG) and ZRLE as libvncclient decodes them: a full update and then an
// incremental one in the same session, in 32, 16 and 8-bit viewer formats, compared with the
// served screen in the viewer's format.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "morvex/encoders/vncEncodeTight.h"
#include "morvex/encoders/vncEncodeZRLE.h"
#include "rfb/encodingConstants.h"
#include "tests/peers/support/Image.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/ScriptedRfbServer.h"
#include "tests/peers/support/TempDir.h"
#include "tests/unit/morvex/encoders/encoder_capture.h"
#include "tests/unit/morvex/encoders/rfb_decoders.h"
#include "tests/unit/morvex/encoders/screen_content.h"
#include "tests/unit/morvex/encoders/smooth_picture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using peers::Millis;

constexpr int kW = 320, kH = 240;  // more than one Tight piece of the largest size
constexpr rfb::PixelFormat kScreen = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0};
// The JPEG pieces at quality 8 (JPEG quality 70) must stay above this over the whole picture.
constexpr double kMinJpegPsnr = 30.0;

enum class Mode { kTight, kTightJpeg, kZrle };

struct Picture {
  std::string name;
  Bytes pixels;
  content::Kind kind;  // for repainting
  bool smooth;         // a picture that Tight's smoothness test takes for a photograph
};

// greenMax: the viewer's green maximum, which the smooth photo's steps are made for.
std::vector<Picture> Pictures(unsigned greenMax) {
  std::vector<Picture> out;
  for (const content::Kind k : content::kAllKinds) out.push_back({content::Name(k), content::Picture(k, kW, kH), k, false});
  out.push_back({"smooth photo", smooth::Picture(kW, kH, greenMax), content::Kind::kPhoto, true});
  return out;
}

void JpegIgnored(void*, const decode::RectHeader&, const std::uint8_t*, std::size_t, decode::Framebuffer&) {}

// Serves one session: the encoder set up from the viewer's messages encodes every update.
class EncodingSession {
 public:
  EncodingSession(Mode mode, peers::ScriptedRfbServer& server, Bytes& screen)
      : mode_(mode), server_(server), screen_(screen) {
    if (mode == Mode::kZrle) {
      enc_ = std::make_unique<vncEncodeZRLE>();
    } else {
      enc_ = std::make_unique<vncEncodeTight>();
    }
    enc_->UseLocalFormat(kScreen, kW);
  }

  bool Configure() {
    if (!enc_->UseRemoteFormat(server_.ClientFormat())) return false;
    for (const std::int32_t e : server_.Encodings()) {
      if (e >= rfb::CompressLevelPseudoEncoding && e <= rfb::CompressLevelPseudoEncoding + rfb::PseudoLevelMax)
        enc_->ChooseCompressLevel(e - rfb::CompressLevelPseudoEncoding);
      if (e >= rfb::QualityLevelPseudoEncoding && e <= rfb::QualityLevelPseudoEncoding + rfb::PseudoLevelMax)
        enc_->ChooseQualityLevel(e - rfb::QualityLevelPseudoEncoding);
      if (e == rfb::LastRectPseudoEncoding) enc_->EnableLastRect(true);
    }
    dest_.resize(enc_->BufferSizeFor(kW, kH));
    check_.jpeg = JpegIgnored;
    checkFb_ = decode::Framebuffer(kW, kH, enc_->TranslatedFormat());
    return true;
  }

  // One FramebufferUpdate of these rectangles, as the update thread would send it.
  bool SendUpdate(const std::vector<rfb::UpdateRect>& rects) {
    int count = 0;
    bool open = false;
    for (const auto& r : rects) {
      const int n = enc_->RectCountFor(r);
      open |= n == 0;
      count += n;
    }
    if (open) count = 0xFFFF;
    Bytes body;
    for (const auto& r : rects) {
      if (mode_ == Mode::kZrle) {
        const std::size_t n = enc_->EncodeRect(screen_, dest_, r);
        body.insert(body.end(), dest_.begin(), dest_.begin() + long(n));
      } else {
        const std::size_t n = enc_->EncodeRectByValue(screen_, sock_.Socket(), dest_, r);
        const Bytes b = sock_.Take({dest_.data(), n});
        body.insert(body.end(), b.begin(), b.end());
      }
    }
    if (open) body.insert(body.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x20});
    if (mode_ != Mode::kZrle) {
      // The same bytes through the test's own decoder, for the forms used.
      decode::Reader r(body);
      check_.DecodeRects(r, count, checkFb_);
    }
    Bytes message = peers::ScriptedRfbServer::FramebufferUpdateHeader(std::uint16_t(count));
    message.insert(message.end(), body.begin(), body.end());
    return server_.Send(message);
  }

  Bytes Translated() {
    Bytes out(std::size_t(kW) * kH * (enc_->TranslatedFormat().bitsPerPixel / 8));
    EXPECT_TRUE(enc_->TranslatePixels(screen_, out, {0, 0, kW, kH}));
    return out;
  }

  const decode::TightStats& TightForms() const { return check_.stats; }

 private:
  Mode mode_;
  peers::ScriptedRfbServer& server_;
  Bytes& screen_;
  std::unique_ptr<vncEncoder> enc_;
  Bytes dest_;
  capture::CaptureSocket sock_;
  decode::TightDecoder check_;
  decode::Framebuffer checkFb_{kW, kH, kScreen};
};

double Psnr(const peers::RgbImage& a, const peers::RgbImage& b) {
  if (a.rgb.size() != b.rgb.size() || a.rgb.empty()) return 0;
  double se = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) {
    const double d = double(a.rgb[i]) - double(b.rgb[i]);
    se += d * d;
  }
  const double mse = se / double(a.rgb.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

void RunSessions(Mode mode, const char* bits) {
  for (Picture& pic : Pictures(std::string(bits) == "565" ? 63 : 255)) {
    SCOPED_TRACE(pic.name);
    peers::TempDir dir;
    peers::ScriptedRfbServer server(kW, kH, kScreen, "encodings");
    const std::string out = dir.File("out.ppm");
    // It ends once the incremental update below arrived whole.
    std::vector<std::string> args = {peers::RfbGrabProgram(), "-t", "40", "-b", bits, "-u", "1", "-o", out};
    if (mode == Mode::kTightJpeg) args.insert(args.end(), {"-q", "8"});
    args.push_back(server.Address());
    args.push_back(mode == Mode::kZrle ? "zrle" : "tight");
    // libvncclient's JPEG decoder keeps memory until exit; that is the peer's, not ours.
    peers::Process grab(args, {"ASAN_OPTIONS=detect_leaks=0"});

    const auto first = server.WaitForUpdateRequest(Millis(30000));
    ASSERT_TRUE(first.has_value()) << server.Error() << grab.Output(peers::Stream::kErr);
    ASSERT_TRUE(server.HasEncoding(mode == Mode::kZrle ? rfb::ZRLEEncoding : rfb::TightEncoding));
    EncodingSession session(mode, server, pic.pixels);
    ASSERT_TRUE(session.Configure());
    ASSERT_TRUE(session.SendUpdate({{0, 0, kW, kH}}));

    // The viewer's next incremental request gets two changed areas; its streams must carry on.
    bool sent = false;
    for (int i = 0; i < 20 && !sent; ++i) {
      const auto req = server.WaitForUpdateRequest(Millis(20000));
      ASSERT_TRUE(req.has_value()) << server.Error() << grab.Output(peers::Stream::kErr);
      if (!req->incremental) continue;
      content::Repaint(pic.pixels, pic.kind, kW, kH, 20, 30, 100, 60, 7);
      content::Repaint(pic.pixels, pic.kind, kW, kH, 150, 100, 120, 90, 9);
      ASSERT_TRUE(session.SendUpdate({{20, 30, 120, 90}, {150, 100, 270, 190}}));
      sent = true;
    }
    ASSERT_TRUE(sent);
    ASSERT_EQ(grab.Wait(Millis(60000)), 0) << grab.Output(peers::Stream::kErr);
    EXPECT_EQ(server.Error(), "");

    const rfb::PixelFormat pf = server.ClientFormat();
    const peers::RgbImage expected = peers::ViewerPicture(session.Translated(), pf, kW, kH);
    const peers::RgbImage got = peers::ReadPpm(out);
    const bool lossy = mode == Mode::kTightJpeg && pf.bitsPerPixel != 8;
    if (lossy) {
      EXPECT_GT(Psnr(expected, got), kMinJpegPsnr);
      if (pic.smooth) {
        EXPECT_GT(session.TightForms().jpeg, 0);
      }
    } else {
      EXPECT_EQ(peers::CompareImages(expected, got), "");
      EXPECT_EQ(session.TightForms().jpeg, 0);
    }
  }
}

TEST(TightPeer, Lossless32) { RunSessions(Mode::kTight, "32"); }
TEST(TightPeer, Lossless16) { RunSessions(Mode::kTight, "565"); }
TEST(TightPeer, Lossless8) { RunSessions(Mode::kTight, "233"); }
TEST(TightPeer, Jpeg32) { RunSessions(Mode::kTightJpeg, "32"); }
TEST(TightPeer, Jpeg16) { RunSessions(Mode::kTightJpeg, "565"); }
TEST(TightPeer, JpegAsked8BitsStaysLossless) { RunSessions(Mode::kTightJpeg, "233"); }
TEST(ZrlePeer, Bits32) { RunSessions(Mode::kZrle, "32"); }
TEST(ZrlePeer, Bits16) { RunSessions(Mode::kZrle, "565"); }
TEST(ZrlePeer, Bits8) { RunSessions(Mode::kZrle, "233"); }

}  // namespace
