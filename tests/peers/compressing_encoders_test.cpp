// libvncclient (rfbgrab) as the independent decoder of the Zlib and Ultra encoders (it answers
// ZlibHex with "Unknown rect encoding 8", so the unit tests' inflate is ZlibHex's only decoder):
// a scripted server serves full and incremental updates, and the viewer's picture must equal
// the served screen exactly in every viewer format.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "morvex/encoders/vncEncodeUltra.h"
#include "morvex/encoders/vncEncodeZlib.h"
#include "rfb/encodingConstants.h"
#include "tests/peers/support/Image.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/ScriptedRfbServer.h"
#include "tests/peers/support/TempDir.h"
#include "tests/unit/morvex/encoders/encoder_session.h"
#include "tests/unit/morvex/encoders/screen_content.h"

namespace {

using peers::Millis;
using wire::Bytes;

constexpr int kW = 320, kH = 240;
constexpr int kHalfW = kW / 2, kHalfH = kH / 2;

// Four quadrants: noise, gradient, text, photo.
content::Kind KindAt(int x, int y) { return content::kAllKinds[(y >= kHalfH ? 2 : 0) + (x >= kHalfW ? 1 : 0)]; }

void PaintScreen(Bytes& screen, const rfb::UpdateRect& area, std::uint32_t seed) {
  for (int qy = 0; qy < 2; ++qy)
    for (int qx = 0; qx < 2; ++qx) {
      const rfb::UpdateRect q(qx * kHalfW, qy * kHalfH, (qx + 1) * kHalfW, (qy + 1) * kHalfH);
      const rfb::UpdateRect r = q.Intersect(area);
      if (r.IsEmpty()) continue;
      content::Repaint(screen, KindAt(q.x1, q.y1), kW, kH, r.x1, r.y1, r.x2 - r.x1, r.y2 - r.y1, seed);
    }
}

// One encoder as the update sender drives it: the rectangle count (0: open), then each
// rectangle written to the socket, by the encoder itself and from the client buffer.
struct Encoder {
  std::unique_ptr<vncEncoder> object;
  std::function<std::size_t(std::span<const std::uint8_t>, VSocket&, std::span<std::uint8_t>,
                            const rfb::UpdateRect&)>
      encode;
};

Encoder MakeEncoder(std::int32_t encoding) {
  Encoder e;
  if (encoding == rfb::ZlibEncoding) {
    auto z = std::make_unique<vncEncodeZlib>();
    vncEncodeZlib* p = z.get();
    e.encode = [p](auto src, VSocket& s, auto dest, const rfb::UpdateRect& r) {
      return p->EncodeRect(src, {}, s, dest, r);
    };
    e.object = std::move(z);
  } else if (encoding == rfb::UltraEncoding) {
    auto u = std::make_unique<vncEncodeUltra>();
    vncEncodeUltra* p = u.get();
    e.encode = [p](auto src, VSocket& s, auto dest, const rfb::UpdateRect& r) {
      return p->EncodeRect(src, s, dest, r);
    };
    e.object = std::move(u);
  } else {
    e.object = std::make_unique<vncEncoder>();
    vncEncoder* p = e.object.get();
    e.encode = [p](auto src, VSocket&, auto dest, const rfb::UpdateRect& r) { return p->EncodeRect(src, dest, r); };
  }
  return e;
}

// A FramebufferUpdate of the rectangles, as the viewer receives it.
Bytes Update(Encoder& e, std::span<const std::uint8_t> screen,
             const std::vector<rfb::UpdateRect>& rects) {
  int count = 0;
  bool open = false;
  for (const auto& r : rects) {
    const int n = e.object->RectCountForByValue(r);
    open = open || n == 0;
    count += n;
  }
  std::vector<std::uint8_t> dest(e.object->BufferSizeFor(kW, kH));
  wire::Capture capture;
  for (const auto& r : rects) {
    const std::size_t rest = e.encode(screen, capture.Socket(), dest, r);
    if (rest != 0) capture.Socket().QueueSend(dest.data(), rest);
  }
  e.object->FlushQueue(capture.Socket());
  Bytes message = peers::ScriptedRfbServer::FramebufferUpdateHeader(open ? 0xFFFF : std::uint16_t(count));
  const Bytes& body = capture.Finish();
  message.insert(message.end(), body.begin(), body.end());
  if (open) message.insert(message.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x20});  // LastRect
  return message;
}

struct Script {
  std::vector<std::int32_t> encodings;  // one per update; the first answers the full request
  std::vector<std::vector<rfb::UpdateRect>> changes;  // what each later update repaints
};

struct Kept {
  std::int32_t encoding;
  Encoder e;
};

// Serves the script to rfbgrab asking `asked` in the viewer format `bits` and compares its picture.
void Serve(const char* asked, const char* bits, const Script& script) {
  peers::TempDir dir;
  peers::ScriptedRfbServer server(kW, kH, session::kScreen, "compressing");
  const std::string out = dir.File("out.ppm");
  peers::Process grab(
      {peers::RfbGrabProgram(), "-t", "30", "-w", "2500", "-b", bits, "-o", out, server.Address(), asked});
  Bytes screen(std::size_t(kW) * kH * 4);
  PaintScreen(screen, {0, 0, kW, kH}, 0);

  // One object per encoding for the whole session, as the encoder manager keeps them.
  std::vector<std::unique_ptr<Kept>> kept;
  const auto encoderFor = [&](std::int32_t encoding, const rfb::PixelFormat& pf) -> Encoder& {
    for (auto& k : kept)
      if (k->encoding == encoding) return k->e;
    kept.push_back(std::make_unique<Kept>(Kept{encoding, MakeEncoder(encoding)}));
    Encoder& e = kept.back()->e;
    e.object->UseLocalFormat(session::kScreen, kW);
    EXPECT_TRUE(e.object->UseRemoteFormat(pf));
    return e;
  };

  rfb::PixelFormat pf{};
  for (std::size_t u = 0; u < script.encodings.size(); ++u) {
    SCOPED_TRACE("update " + std::to_string(u));
    const auto request = server.WaitForUpdateRequest(Millis(20000));
    ASSERT_TRUE(request.has_value()) << server.Error() << grab.Output(peers::Stream::kErr);
    if (u == 0) {
      EXPECT_FALSE(request->incremental);
    }
    // libvncclient asks again by itself after each update, besides rfbgrab's own request; two
    // updates that reach it in one read leave the second unseen in its buffer, so the next one
    // goes out only once the viewer has gone quiet.
    for (int extra = 0; extra < 8 && server.WaitForUpdateRequest(Millis(150)).has_value(); ++extra) {
    }
    pf = server.ClientFormat();
    Encoder& e = encoderFor(script.encodings[u], pf);
    e.object->ResetStats();  // selected for this update
    std::vector<rfb::UpdateRect> rects = {{0, 0, kW, kH}};
    if (u > 0) {
      rects = script.changes[(u - 1) % script.changes.size()];
      for (const auto& r : rects) PaintScreen(screen, r, std::uint32_t(u));
    }
    ASSERT_TRUE(server.Send(Update(e, screen, rects)));
  }
  ASSERT_EQ(grab.Wait(Millis(40000)), 0) << grab.Output(peers::Stream::kErr);
  EXPECT_EQ(peers::CompareImages(peers::ViewerPicture(session::Expected(screen, pf), pf, kW, kH), peers::ReadPpm(out)),
            "");
  EXPECT_EQ(server.Error(), "");
}

const std::vector<std::vector<rfb::UpdateRect>> kChanges = {
    {{10, 10, 100, 60}, {170, 20, 300, 110}, {0, 130, 320, 140}, {200, 200, 203, 201}, {319, 239, 320, 240}},
    {{50, 50, 250, 200}},
    {{0, 0, 320, 2}, {158, 0, 162, 240}},
};

struct PeerCase {
  const char* name;
  std::int32_t encoding;
  const char* bits;
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name << " at " << c.bits; }

class CompressingEncoderPeer : public testing::TestWithParam<PeerCase> {};

TEST_P(CompressingEncoderPeer, FullAndIncrementalUpdatesDecodeExactly) {
  const PeerCase& c = GetParam();
  Serve(c.name, c.bits, Script{std::vector<std::int32_t>(4, c.encoding), kChanges});
}

INSTANTIATE_TEST_SUITE_P(
    Formats, CompressingEncoderPeer,
    testing::Values(PeerCase{"zlib", rfb::ZlibEncoding, "32"}, PeerCase{"zlib", rfb::ZlibEncoding, "565"},
                    PeerCase{"zlib", rfb::ZlibEncoding, "233"}, PeerCase{"ultra", rfb::UltraEncoding, "32"},
                    PeerCase{"ultra", rfb::UltraEncoding, "565"}, PeerCase{"ultra", rfb::UltraEncoding, "233"}),
    [](const testing::TestParamInfo<PeerCase>& p) { return std::string(p.param.name) + "_" + p.param.bits; });

// The viewer keeps one inflate stream for the connection: the encoder's stream must go on
// across switches to other encodings and back.
TEST(CompressingEncoderPeerSwitch, ZlibStreamLivesAcrossSwitches) {
  Serve("zlib ultra raw", "32",
        Script{{rfb::ZlibEncoding, rfb::RawEncoding, rfb::ZlibEncoding, rfb::UltraEncoding, rfb::ZlibEncoding},
               kChanges});
}

}  // namespace
