// The viewer's update reading and its Raw, CopyRect, RRE, CoRRE and Hextile decoders: against
// a scripted server (exact bytes, hostile bytes), x11vnc and Xtigervnc serving Xvfb displays, and
// Orvane's own served side on a virtual desktop.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rfb/encodingConstants.h"
#include "tests/peers/support/EncodingRelay.h"
#include "tests/peers/support/Image.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/ScriptedRfbServer.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/TigerVncServer.h"
#include "tests/peers/support/X11VncServer.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/peers/viewer_displays.h"
#include "tests/peers/viewer_hostile_cases.h"
#include "tests/peers/viewer_orvane.h"
#include "tests/peers/viewer_session.h"
#include "vncviewer/ClientConnection.h"
#include "win/ui/MessageBox.h"

namespace {

using namespace viewertest;

constexpr char kPassword[] = "secret12";

// --- Scripted server: exact bytes --------------------------------------------------------------

constexpr int kW = 64, kH = 48;

// The independent picture: what the viewer must hold, painted pixel by pixel.
struct Model : viewertest::Model {
  Model() : viewertest::Model(kW, kH) {}
};

std::uint32_t Photo(int x, int y) { return std::uint32_t(x * 4) << 16 | std::uint32_t(y * 5) << 8 | ((x ^ y) & 0xFF); }

class ScriptedUpdates : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<peers::ScriptedRfbServer>(kW, kH, True32(), "scripted");
    VNCOptions options;
    options.preferredEncoding = rfb::RawEncoding;
    options.preset = 3;  // a chosen encoding: no autodetect
    session_ = std::make_unique<Session>(server_->Port(), options);
    ASSERT_TRUE(session_->ok());
    const auto request = server_->WaitForUpdateRequest(Millis(10000));
    ASSERT_TRUE(request);
    EXPECT_FALSE(request->incremental);
    EXPECT_EQ(request->width, kW);
    EXPECT_EQ(request->height, kH);
  }
  void TearDown() override {
    session_.reset();
    server_.reset();
  }
  // Sends an update and waits for the viewer's next (incremental) request, which follows its drawing.
  void SendAndWait(const Bytes& update) {
    ASSERT_TRUE(server_->Send(update));
    const auto next = server_->WaitForUpdateRequest(Millis(10000));
    ASSERT_TRUE(next) << "no request after the update; ended " << session_->ui().Ended();
    EXPECT_TRUE(next->incremental);
  }
  std::unique_ptr<peers::ScriptedRfbServer> server_;
  std::unique_ptr<Session> session_;
};

TEST_F(ScriptedUpdates, EveryBasicEncodingDrawsExactlyWhatItCarries) {
  Model m;
  Bytes u = Update(11);  // one more than sent: LastRect ends it
  // Raw over the whole screen.
  Rect(u, 0, 0, kW, kH, rfb::RawEncoding);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      Pixel(u, Photo(x, y));
      m.Set(x, y, Photo(x, y));
    }
  // CopyRect overlapping its own source.
  Rect(u, 4, 2, 20, 10, rfb::CopyRectEncoding);
  U16(u, 0);
  U16(u, 0);
  {
    Model before = m;
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 20; ++x) m.Set(4 + x, 2 + y, before.Get(x, y));
  }
  // A CopyRect whose source reaches one pixel past the right edge changes nothing.
  Rect(u, 0, 0, 8, 8, rfb::CopyRectEncoding);
  U16(u, kW - 8 + 1);
  U16(u, 0);
  // RRE without subrectangles: its background.
  Rect(u, 30, 30, 10, 6, rfb::RREEncoding);
  U32(u, 0);
  Pixel(u, 0x00FF00);
  m.Fill(30, 30, 10, 6, 0x00FF00);
  // RRE with two subrectangles, the second reaching past the rectangle (drawn inside it only).
  Rect(u, 40, 0, 20, 10, rfb::RREEncoding);
  U32(u, 2);
  Pixel(u, 0x102030);
  m.Fill(40, 0, 20, 10, 0x102030);
  Pixel(u, 0xFF0000);
  U16(u, 2), U16(u, 3), U16(u, 5), U16(u, 4);
  m.Fill(42, 3, 5, 4, 0xFF0000);
  Pixel(u, 0x0000FF);
  U16(u, 15), U16(u, 8), U16(u, 30), U16(u, 30);
  m.Fill(55, 8, 5, 2, 0x0000FF);
  // CoRRE with one subrectangle.
  Rect(u, 0, 40, 16, 8, rfb::CoRREEncoding);
  U32(u, 1);
  Pixel(u, 0xAABBCC);
  m.Fill(0, 40, 16, 8, 0xAABBCC);
  Pixel(u, 0x112233);
  u.insert(u.end(), {3, 1, 4, 2});
  m.Fill(3, 41, 4, 2, 0x112233);
  // Zero-size rectangles draw nothing and read only their fixed part.
  Rect(u, 0, 0, 0, 0, rfb::RawEncoding);
  Rect(u, kW, kH, 0, 0, rfb::RREEncoding);
  U32(u, 0);
  Pixel(u, 0xFFFFFF);
  // Hextile 40 x 20: two rows of three tiles, 16/16/8 wide and 16/4 high.
  Rect(u, 20, 12, 40, 20, rfb::HextileEncoding);
  // Tile (0,0): no flags at the start of a rectangle paints black.
  u.push_back(0);
  m.Fill(20, 12, 16, 16, 0x000000);
  // Tile (1,0): background and foreground given, two plain subrectangles.
  u.push_back(0x02 | 0x04 | 0x08);
  Pixel(u, 0x808080);
  Pixel(u, 0xFFFF00);
  u.push_back(2);
  u.insert(u.end(), {0x12, 0x31, 0xE0, 0x0F});  // (1,2) 4x2; (14,0) 1x16
  m.Fill(36, 12, 16, 16, 0x808080);
  m.Fill(37, 14, 4, 2, 0xFFFF00);
  m.Fill(50, 12, 1, 16, 0xFFFF00);
  // Tile (2,0), 8 wide: coloured subrectangles, one reaching past the tile.
  u.push_back(0x08 | 0x10);
  u.push_back(2);
  Pixel(u, 0x00FFFF);
  u.insert(u.end(), {0x00, 0x00});  // (0,0) 1x1
  Pixel(u, 0xFF00FF);
  u.insert(u.end(), {0x64, 0xF0});  // (6,4) 16x1, drawn 2x1
  m.Fill(52, 12, 8, 16, 0x808080);  // the previous tile's background
  m.Set(52, 12, 0x00FFFF);
  m.Fill(58, 16, 2, 1, 0xFF00FF);
  // Tile (0,1), 16x4: raw.
  u.push_back(0x01);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 16; ++x) {
      Pixel(u, Photo(x + 7, y + 9));
      m.Set(20 + x, 28 + y, Photo(x + 7, y + 9));
    }
  // Tile (1,1): the background carries over from the tile before the raw one; the foreground is
  // the last colour read.
  u.push_back(0x08);
  u.push_back(1);
  u.insert(u.end(), {0x11, 0x11});
  m.Fill(36, 28, 16, 4, 0x808080);
  m.Fill(37, 29, 2, 2, 0xFF00FF);
  // Tile (2,1): new background only.
  u.push_back(0x02);
  Pixel(u, 0x0A0B0C);
  m.Fill(52, 28, 8, 4, 0x0A0B0C);
  // LastRect ends the message although the count promised one more.
  Rect(u, 0, 0, 0, 0, rfb::LastRectPseudoEncoding);
  ASSERT_NO_FATAL_FAILURE(SendAndWait(u));
  EXPECT_EQ(peers::CompareImages(m.image, session_->Picture()), "");
  EXPECT_EQ(session_->conn().LastEncoding(), rfb::HextileEncoding);

  // An update without rectangles is still answered with the next request; the stream stays in step.
  ASSERT_NO_FATAL_FAILURE(SendAndWait(Update(0)));
  Bytes small = Update(1);
  Rect(small, 1, 1, 1, 1, rfb::RawEncoding);
  Pixel(small, 0x123456);
  m.Set(1, 1, 0x123456);
  ASSERT_NO_FATAL_FAILURE(SendAndWait(small));
  EXPECT_EQ(peers::CompareImages(m.image, session_->Picture()), "");
  EXPECT_EQ(session_->conn().LastEncoding(), rfb::RawEncoding);
  EXPECT_EQ(session_->ui().Ended(), 0);
}

TEST_F(ScriptedUpdates, NewFramebufferSizeRebuildsTheFramebufferAndAsksForAllOfIt) {
  Bytes u = Update(2);
  Rect(u, 0, 0, 32, 16, rfb::NewFBSizePseudoEncoding);
  Rect(u, 0, 0, 1, 1, rfb::RawEncoding);  // never read: the resize ends the message
  ASSERT_TRUE(server_->Send(u));
  const auto next = server_->WaitForUpdateRequest(Millis(10000));
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->incremental);
  EXPECT_EQ(next->width, 32);
  EXPECT_EQ(next->height, 16);
  EXPECT_TRUE(WaitFor([&] {
    const peers::RgbImage p = session_->Picture();
    return p.width == 32 && p.height == 16;
  }));
  EXPECT_EQ(session_->ui().Ended(), 0);
}

// An encoding the viewer does not know has no length it could skip: everything the server sends
// is dropped until the link has been quiet a while, the rest of that update with it; the update
// then ends as any other (its request for the next one goes out) and the session goes on.
TEST_F(ScriptedUpdates, AnUnknownEncodingIsDrainedAndTheSessionGoesOn) {
  const struct {
    const char* name;
    std::int32_t encoding;
    std::uint32_t colour;
  } cases[] = {{"encoding 3", 3, 0x00FF00}, {"an unknown pseudo-encoding", rfb::CacheEnablePseudoEncoding, 0x0000FF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes u = Update(2);
    Rect(u, 0, 0, 4, 4, c.encoding);
    u.resize(u.size() + 6000, 0xAB);
    Rect(u, 0, 0, 2, 2, rfb::RawEncoding);  // drained with the rest
    for (int i = 0; i < 4; ++i) Pixel(u, 0xFFFFFF);
    ASSERT_NO_FATAL_FAILURE(SendAndWait(u));
    EXPECT_EQ(session_->ui().Ended(), 0);
    Model m;
    Bytes raw = Update(1);
    Rect(raw, 0, 0, kW, kH, rfb::RawEncoding);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const std::uint32_t p = (x + y) % 2 == 0 ? c.colour : Photo(x, y);
        Pixel(raw, p);
        m.Set(x, y, p);
      }
    ASSERT_NO_FATAL_FAILURE(SendAndWait(raw));
    EXPECT_EQ(peers::CompareImages(m.image, session_->Picture()), "") << "in step again";
  }
  EXPECT_EQ(session_->ui().Ended(), 0);
}

// --- Scripted server: hostile bytes ------------------------------------------------------------

TEST(ViewerHostileServer, BrokenUpdatesEndTheConnectionCleanly) {
  for (const HostileCase& c : HostileServerCases(kW)) {
    SCOPED_TRACE(c.name);
    long ended = 0;
    int updates = -1;
    ASSERT_NO_FATAL_FAILURE(RunHostile(kW, kH, rfb::RawEncoding, c.bytes(), false, &ended, &updates));
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(updates, 0);
  }
}

TEST(ViewerHostileServer, ARectangleCutShortByTheServerEndsTheSession) {
  peers::ScriptedRfbServer server(kW, kH, True32(), "short");
  VNCOptions options;
  options.preferredEncoding = rfb::RawEncoding;
  options.preset = 3;  // a chosen encoding: no autodetect
  Session session(server.Port(), options);
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(server.WaitForUpdateRequest(Millis(10000)));
  Bytes u = Update(1);
  Rect(u, 0, 0, 16, 16, rfb::RREEncoding);
  U32(u, 3);
  Pixel(u, 0);
  Pixel(u, 0xFFFFFF);  // the first record, cut short
  ASSERT_TRUE(server.Send(u));
  server.Disconnect();
  EXPECT_TRUE(WaitFor([&] { return session.ui().Ended() != 0; }));
  EXPECT_EQ(session.ui().Ended(), 2);
}

// --- Standard servers on Xvfb ------------------------------------------------------------------

// A full update, a new picture painted while connected, and (where given) a copied area.
void CheckAgainstDisplay(int port, const std::string& display, const std::vector<std::string>& env, int encoding,
                         bool copy) {
  VNCOptions options;
  options.preferredEncoding = encoding;
  options.preset = 3;  // a chosen encoding: no autodetect
  Session session(port, options, kPassword);
  ASSERT_TRUE(session.ok());
  auto screen = [&] { return peers::GrabDisplay(display); };
  EXPECT_EQ(session.WaitForPicture(screen), "") << "full update";
  ASSERT_NO_FATAL_FAILURE(Paint(env, "-photo"));
  EXPECT_EQ(session.WaitForPicture(screen), "") << "after a paint";
  if (copy) {
    ASSERT_NO_FATAL_FAILURE(CopyArea(display, 0, 0, 200, 150, 60, 40));
    EXPECT_EQ(session.WaitForPicture(screen), "") << "after a copy";
  }
  EXPECT_EQ(session.ui().Ended(), 0);
}

TEST(ViewerDecodersPeer, X11VncInEveryBasicEncoding) {
  if (!HavePrograms({"Xvfb", "x11vnc"})) GTEST_SKIP() << "Xvfb or x11vnc is not installed";
  peers::TempDir dir;
  const std::string passwd = dir.path() + "/passwd";
  peers::MakePasswordFile(passwd, kPassword);
  // One display and one x11vnc (it serves one session after another) for every encoding.
  peers::XvfbServer display(320, 240);
  peers::X11VncServer server(display, passwd);
  for (const int encoding : {rfb::RawEncoding, rfb::CopyRectEncoding, rfb::RREEncoding, rfb::CoRREEncoding,
                             rfb::HextileEncoding}) {
    SCOPED_TRACE(encoding);
    ASSERT_NO_FATAL_FAILURE(Paint(display.Env(), "-pattern"));
    // x11vnc answers a CopyRect preference with the next encoding it knows; RawEncoding follows in our list.
    CheckAgainstDisplay(server.port(), display.display(), display.Env(),
                        encoding == rfb::CopyRectEncoding ? rfb::RawEncoding : encoding, false);
  }
}

TEST(ViewerDecodersPeer, TigerVncInEveryBasicEncodingItOffers) {
  if (!HavePrograms({"Xtigervnc"})) GTEST_SKIP() << "Xtigervnc is not installed";
  peers::TempDir dir;
  const std::string passwd = dir.path() + "/passwd";
  peers::MakePasswordFile(passwd, kPassword);
  // Xvnc has no CoRRE; CopyRect comes with the list for copied areas. It chooses among the listed
  // encodings by its own order, so the relay lists only the one under test besides those two.
  for (const int encoding : {rfb::RawEncoding, rfb::RREEncoding, rfb::HextileEncoding}) {
    SCOPED_TRACE(encoding);
    peers::TigerVncServer server(320, 240, passwd);
    ASSERT_NO_FATAL_FAILURE(Paint(server.Env(), "-pattern"));
    peers::EncodingRelay relay(server.port(), [](const std::vector<std::int32_t>& listed) {
      return std::vector<std::int32_t>{listed[0], rfb::CopyRectEncoding, rfb::RawEncoding};
    });
    CheckAgainstDisplay(relay.port(), server.display(), server.Env(), encoding, true);
  }
}

// --- Orvane's served side on a virtual desktop -------------------------------------------------

constexpr long kOrvaneW = 320, kOrvaneH = 200;
constexpr long kCursorCorner = 32;

// The served side draws its cursor into the picture: it is parked in the bottom-right corner,
// which the comparison takes from the viewer.
class ViewerOrvaneUpdates : public OrvaneFixture<> {
 protected:
  void SetUp() override { ServeDesktop(kOrvaneW, kOrvaneH, 32, true, 47600); }
  peers::RgbImage Served(Session& session) {
    return ServedPicture(kOrvaneW, kOrvaneH, kCursorCorner, session.Picture(),
                         [&](long x, long y) { return std::uint32_t(screen_->PixelAt(x, y) & 0xFFFFFF); });
  }
};

TEST_F(ViewerOrvaneUpdates, EveryBasicEncodingShowsTheServedScreen) {
  int paints = 0;
  for (const int encoding : {rfb::RawEncoding, rfb::RREEncoding, rfb::CoRREEncoding, rfb::HextileEncoding}) {
    SCOPED_TRACE(encoding);
    screen_->PaintDefaultPicture();
    VNCOptions options;
    options.preferredEncoding = encoding;
    options.preset = 3;  // a chosen encoding: no autodetect
    Session session(server_.ListeningPort(), options, server_.SessionPassword());
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(session.WaitForPicture([&] { return Served(session); }), "") << "full update";
    // A flat area and a column of single pixels, in colours new for each encoding. Painted twice:
    // a change made before the desktop's polling took its first reference picture is not seen as
    // a change; the second paint comes well after that.
    ++paints;
    screen_->FillRect(win::RECT{40, 30, 200, 120}, screen_->PixelOf(win::RGB(1, 2, 3)));
    std::this_thread::sleep_for(Millis(600));
    screen_->FillRect(win::RECT{40, 30, 200, 120}, screen_->PixelOf(win::RGB(20 * paints, 200, 90)));
    for (long y = 0; y < kOrvaneH; y += 3) screen_->PutPixel(250, y, screen_->PixelOf(win::RGB(255, 10 * paints, 0)));
    EXPECT_EQ(session.WaitForPicture([&] { return Served(session); }), "") << "after a paint";
    EXPECT_EQ(session.ui().Ended(), 0);
  }
}

}  // namespace
