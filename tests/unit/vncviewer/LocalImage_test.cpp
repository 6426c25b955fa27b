// The local framebuffer's loading notice until the first update covers it, the drawing surface
// following the session's size and format, and the session's framebuffer bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "rfb/encodingConstants.h"
#include "tests/support/TempRoot.h"
#include "tests/unit/vncviewer/RecordingUi.h"
#include "tests/unit/vncviewer/ScriptedPeer.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/Exception.h"
#include "win/ui/MessageBox.h"

namespace {

using viewertest::Bytes;
using viewertest::PeerSide;
using viewertest::ScriptedPeer;

constexpr std::uint32_t kBackground = 0x000032;
constexpr std::uint32_t kWhite = 0xFFFFFF;

std::uint32_t At(const std::vector<std::uint8_t>& rgb, int width, int x, int y) {
  const std::size_t i = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3;
  return std::uint32_t{rgb[i]} << 16 | std::uint32_t{rgb[i + 1]} << 8 | rgb[i + 2];
}

void Put16(Bytes& b, unsigned v) { b.insert(b.end(), {std::uint8_t(v >> 8), std::uint8_t(v)}); }
void Rect(Bytes& b, unsigned x, unsigned y, unsigned w, unsigned h, std::int32_t encoding) {
  Put16(b, x), Put16(b, y), Put16(b, w), Put16(b, h);
  Put16(b, std::uint32_t(encoding) >> 16), Put16(b, std::uint32_t(encoding) & 0xFFFF);
}

// A session past its handshake whose server messages the test writes and then has the viewer
// read on the test's own thread, one at a time.
class DirectSession {
 public:
  DirectSession(int width, int height, VNCOptions opts = {})
      : peer_([width, height](PeerSide& s) {
          s.Write(viewertest::Version(236));
          s.Read(12);
          s.U32(1);
          s.Read(1);
          s.Read(4);  // the session kind
          s.Write(viewertest::ServerInit(width, height, "fb"));
        }) {
    peer_.KeepOpenAfterScript();
    conn_ = std::make_unique<ClientConnection>(opts, 0, "127.0.0.1", peer_.port(), ui_);
    try {
      ok_ = conn_->Run() == 1;
    } catch (const Exception&) {
      ok_ = false;
    }
    peer_.Join();
    side_ = std::make_unique<PeerSide>(peer_.fd());
  }
  bool ok() const { return ok_; }
  ClientConnection& conn() { return *conn_; }
  // Writes one server message and has the viewer read it; false when reading it ended the session.
  bool Feed(const Bytes& message) {
    side_->Write(message);
    try {
      conn_->ReadServerMessage();
    } catch (const Exception&) {
      return false;
    }
    return true;
  }
  // The same for messages beyond the socket's buffer, written from a thread of their own; with
  // `thenClose` the server's side stops sending after them.
  bool FeedLarge(const Bytes& message, bool thenClose = false) {
    std::thread writer([&] {
      side_->Write(message);
      if (thenClose) ::shutdown(side_->fd(), SHUT_WR);
    });
    bool ok = true;
    try {
      conn_->ReadServerMessage();
    } catch (const Exception&) {
      ok = false;
    }
    writer.join();
    return ok;
  }

 private:
  viewertest::RecordingUi ui_;
  ScriptedPeer peer_;
  std::unique_ptr<ClientConnection> conn_;
  std::unique_ptr<PeerSide> side_;
  bool ok_ = false;
};

struct InkBox {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;  // inclusive
  int whites = 0;
};

TEST(ViewerLocalImage, TheLoadingNoticeIsWhiteOnOneLineCentredInTheTopLeftQuarter) {
  struct Case {
    int width, height;
    int minWhites;  // 0: nothing drawn
  };
  // Wide enough for the whole line; narrower than the line (clipped to its rectangle); no room.
  const Case cases[] = {{640, 160, 20}, {120, 40, 5}, {1, 1, 0}};
  viewertest::RecordingUi ui;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    ClientConnection conn(VNCOptions{}, 0, "127.0.0.1", 1, ui);
    conn.SetFramebufferSize(c.width, c.height);
    conn.CreateLocalImage();
    int w = 0, h = 0;
    const std::vector<std::uint8_t> rgb = conn.FramebufferRgb(&w, &h);
    ASSERT_EQ(w, c.width);
    ASSERT_EQ(h, c.height);
    InkBox ink;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::uint32_t p = At(rgb, w, x, y);
        if (p == kBackground) continue;
        ASSERT_TRUE(x < w / 2 && y < h / 2) << "drawn outside its rectangle at " << x << "," << y;
        ink.left = std::min(ink.left, x), ink.right = std::max(ink.right, x);
        ink.top = std::min(ink.top, y), ink.bottom = std::max(ink.bottom, y);
        if (p == kWhite) ++ink.whites;
      }
    if (c.minWhites == 0) {
      EXPECT_EQ(ink.right, -1);
      continue;
    }
    EXPECT_GE(ink.whites, c.minWhites);
    // The ink's middle is the rectangle's; glyph bearings and descenders move it a few pixels.
    EXPECT_NEAR((ink.left + ink.right) / 2.0, w / 4.0, 4.0);
    EXPECT_NEAR((ink.top + ink.bottom) / 2.0, h / 4.0, 4.0);
    EXPECT_LT(ink.bottom - ink.top, h / 2) << "one line only";
  }
}

TEST(ViewerLocalImage, TheFirstFullUpdateCoversTheNoticeEverywhere) {
  win::MessageBoxScript script;
  constexpr int kW = 160, kH = 60;
  DirectSession s(kW, kH);
  ASSERT_TRUE(s.ok());
  const std::vector<std::uint8_t> before = s.conn().FramebufferRgb();
  const auto bright = std::count_if(before.begin(), before.end(), [](std::uint8_t v) { return v == 0xFF; });
  ASSERT_NE(bright, 0)
      << "the notice is shown before the first update";
  Bytes u = {0, 0, 0, 1};
  Rect(u, 0, 0, kW, kH, 0);
  auto pattern = [](int x, int y) { return std::uint32_t(x * 3 & 0xFF) << 16 | std::uint32_t(y * 4 & 0xFF) << 8 | ((x + y) & 0xFF);
  };
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (int i = 0; i < 4; ++i) u.push_back(std::uint8_t(pattern(x, y) >> (8 * i)));
  ASSERT_TRUE(s.Feed(u));
  const std::vector<std::uint8_t> after = s.conn().FramebufferRgb();
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) ASSERT_EQ(At(after, kW, x, y), pattern(x, y)) << x << "," << y;
}

// Raw rectangles in the framebuffer's own format are read straight into its rows: whole rows in
// one read (over more than one chunk), parts of rows one read each (below and above the stream's
// bypass size), the fourth byte of the wire ignored, neighbours untouched; cut short, the session ends.
TEST(ViewerRawRects, TheFramebuffersOwnFormatIsReadIntoItsRowsAsEachPixelConverts) {
  win::MessageBoxScript script;
  constexpr int kW = 300, kH = 260;  // 78000 pixels: a whole-frame rectangle takes two chunks
  DirectSession s(kW, kH);
  ASSERT_TRUE(s.ok());
  std::vector<std::uint32_t> model(std::size_t(kW) * kH, 0);
  struct Case {
    int x, y, w, h;
  };
  const Case cases[] = {{0, 0, kW, kH}, {7, 5, 200, 30}, {13, 40, 100, 9}, {0, 100, kW, 1},
                        {290, 250, 10, 10}, {3, 3, 1, 1}};
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
    Bytes u = {0, 0, 0, 1};
    Rect(u, unsigned(c.x), unsigned(c.y), unsigned(c.w), unsigned(c.h), rfb::RawEncoding);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        seed = seed * 1103515245u + 12345u;
        const std::uint32_t wire = seed ^ seed >> 13;  // the fourth byte of no meaning, mostly not 0
        for (int i = 0; i < 4; ++i) u.push_back(std::uint8_t(wire >> (8 * i)));
        model[std::size_t(c.y + y) * kW + std::size_t(c.x + x)] = wire & 0xFFFFFF;
      }
    ASSERT_TRUE(s.FeedLarge(u));
    const std::vector<std::uint8_t> rgb = s.conn().FramebufferRgb();
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) ASSERT_EQ(At(rgb, kW, x, y), model[std::size_t(y) * kW + std::size_t(x)]) << x << "," << y;
  }
  Bytes cut = {0, 0, 0, 1};
  Rect(cut, 0, 0, kW, kH, rfb::RawEncoding);
  cut.resize(cut.size() + std::size_t(kW) * kH * 2, 0x11);
  EXPECT_FALSE(s.FeedLarge(cut, true));
}

TEST(ViewerDrawingSurface, FollowsTheSessionsSizeAndFormat) {
  win::MessageBoxScript script;
  DirectSession s(40, 30);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.conn().DrawingSurfaceStride(), 40u * 4) << "made at the start in the chosen format";
  EXPECT_NE(s.conn().DrawingSurfaceBits(), nullptr);

  Bytes resize = {0, 0, 0, 1};
  Rect(resize, 0, 0, 20, 10, rfb::NewFBSizePseudoEncoding);
  ASSERT_TRUE(s.Feed(resize));
  EXPECT_EQ(s.conn().Width(), 20);
  EXPECT_EQ(s.conn().DrawingSurfaceStride(), 20u * 4);

  ASSERT_TRUE(s.Feed({4, 0, 0, 24, 0, 12}));  // the served side's own resize message
  EXPECT_EQ(s.conn().DrawingSurfaceStride(), 24u * 4);

  // A format change taken with the next request: 8 bits, rows padded to whole 32-bit words.
  rfb::PixelFormat eight;
  eight.bitsPerPixel = 8, eight.depth = 8, eight.trueColour = 1;
  eight.redMax = 7, eight.greenMax = 7, eight.blueMax = 3;
  eight.redShift = 0, eight.greenShift = 3, eight.blueShift = 6;
  s.conn().SetClientFormat(eight);
  s.conn().SetFormatChangePending(true);
  ASSERT_TRUE(s.Feed({0, 0, 0, 0}));  // an update without rectangles
  EXPECT_EQ(s.conn().DrawingSurfaceStride(), 24u);
  ASSERT_TRUE(s.Feed({4, 0, 0, 25, 0, 12}));
  EXPECT_EQ(s.conn().DrawingSurfaceStride(), 28u);
}

TEST(ViewerLimits, TheSessionsFramebufferBoundEndsLargerResizes) {
  win::MessageBoxScript script;
  VNCOptions opts;
  EXPECT_EQ(opts.maxFramebufferBytes, std::uint64_t{1} << 30);
  opts.maxFramebufferBytes = 100 * 50 * 4;
  {
    DirectSession s(100, 50, opts);  // exactly the bound
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.Feed({4, 0, 0, 50, 0, 100}));
    EXPECT_EQ(s.conn().Width(), 50);
    EXPECT_FALSE(s.Feed({4, 0, 0, 101, 0, 50}));
    Bytes resize = {0, 0, 0, 1};
    Rect(resize, 0, 0, 50, 101, rfb::NewFBSizePseudoEncoding);
    EXPECT_FALSE(s.Feed(resize));
    EXPECT_EQ(s.conn().Width(), 50) << "the size in use is kept";
  }
  // A rectangle's announced data is bounded by the same setting: RRE records of 12 bytes, as
  // many as fit the bound and one more, each sent whole.
  for (const std::uint32_t count : {100u * 50 * 4 / 12, 100u * 50 * 4 / 12 + 1}) {
    SCOPED_TRACE(count);
    DirectSession s(100, 50, opts);
    ASSERT_TRUE(s.ok());
    Bytes rre = {0, 0, 0, 1};
    Rect(rre, 0, 0, 100, 50, rfb::RREEncoding);
    Put16(rre, count >> 16), Put16(rre, count & 0xFFFF);
    rre.insert(rre.end(), {0, 0, 0, 0});  // the background
    for (std::uint32_t i = 0; i < count; ++i) rre.insert(rre.end(), {1, 2, 3, 0, 0, 0, 0, 0, 0, 1, 0, 1});
    EXPECT_EQ(s.Feed(rre), count * 12 <= opts.maxFramebufferBytes);
  }
  opts.maxFramebufferBytes = 100 * 50 * 4 - 1;
  DirectSession refused(100, 50, opts);
  EXPECT_FALSE(refused.ok());
}

}  // namespace
