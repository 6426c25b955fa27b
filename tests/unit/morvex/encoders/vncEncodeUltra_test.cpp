// The Ultra encoder decoded by LZO's bounded decompressor: strips, the choice between Ultra,
// Raw and queue blocks, and exact pixels for every kind of content and viewer format.
#include "morvex/encoders/vncEncodeUltra.h"

#include <gtest/gtest.h>

#include "rdr/Exception.h"
#include "rfb/encodingConstants.h"
#include "tests/unit/morvex/encoders/encoder_session.h"
#include "tests/unit/morvex/encoders/screen_content.h"

namespace {

using session::kScreen;
using wire::Bytes;
using Ultra = session::Session<vncEncodeUltra>;

void Encode(Ultra& s, const rfb::UpdateRect& r, std::span<const std::uint8_t> screen) {
  s.Send([&](VSocket& sock, std::span<std::uint8_t> dest) { return s.enc.EncodeRect(screen, sock, dest, r); });
}

TEST(vncEncodeUltra, StripsOfAThousandPixelRows) {
  const Bytes screen = content::Picture(content::Kind::kPhoto, 1000, 100);
  Ultra s(1000, 100, kScreen);
  EXPECT_EQ(s.enc.RectCountFor({0, 0, 1000, 100}), 0);  // always open, ends with LastRect
  EXPECT_EQ(s.enc.RectCountFor({0, 0, 1, 1}), 0);
  Encode(s, {0, 0, 1000, 100}, screen);
  wire::Decoder d(1000, 100, 4);
  d.Decode(s.Finish());
  std::vector<int> rows;
  for (const auto& r : d.rects) rows.push_back(r.r.y2 - r.r.y1);
  EXPECT_EQ(rows, (std::vector<int>{16, 16, 16, 16, 16, 16, 4}));
  EXPECT_EQ(d.fb, screen);
}

TEST(vncEncodeUltra, SmallAndIncompressibleStrips) {
  struct Case {
    const char* name;
    content::Kind kind;
    int pixels;
    bool queueOn;
    std::int32_t outer;
    std::vector<std::int32_t> inner;
  };
  const Case cases[] = {
      {"28 bytes", content::Kind::kNoise, 7, true, rfb::RawEncoding, {}},
      {"28 bytes, queue off", content::Kind::kNoise, 7, false, rfb::RawEncoding, {}},
      {"200 bytes of one colour", content::Kind::kGradient, 50, true, rfb::UltraQueueEncoding, {rfb::RawEncoding}},
      {"2000 bytes of noise", content::Kind::kNoise, 500, true, rfb::RawEncoding, {}},
      {"8000 bytes of text", content::Kind::kText, 2000, true, rfb::UltraEncoding, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes screen = content::Picture(c.kind, c.pixels, 1);
    if (c.kind == content::Kind::kGradient) screen = Bytes(screen.size(), 0x5A);
    session::Session<vncEncodeUltra> s(c.pixels, 1, kScreen);
    if (!c.queueOn) {  // a new object is used before its first selection reset
      vncEncodeUltra fresh;
      fresh.UseLocalFormat(kScreen, c.pixels);
      fresh.UseRemoteFormat(kScreen);
      EXPECT_EQ(fresh.EncodeRect(screen, s.capture.Socket(), s.dest, {0, 0, c.pixels, 1}), 12u + 4u * c.pixels);
      s.capture.Socket().QueueSend(s.dest.data(), 12u + 4u * c.pixels);
    } else {
      Encode(s, {0, 0, c.pixels, 1}, screen);
      EXPECT_EQ(s.enc.QueuedRects(), 0);  // every QueueRect sends at once
    }
    wire::Decoder d(c.pixels, 1, 4);
    d.Decode(s.Finish());
    ASSERT_FALSE(d.rects.empty());
    EXPECT_EQ(d.rects.front().encoding, c.outer);
    std::vector<std::int32_t> inner;
    for (const auto& r : d.rects)
      if (r.queued) inner.push_back(r.encoding);
    EXPECT_EQ(inner, c.inner);
    EXPECT_EQ(d.fb, screen);
  }
}

TEST(vncEncodeUltra, ContentDecodesExactlyInEveryFormat) {
  constexpr int kW = 300, kH = 130;
  for (const auto& f : session::kFormats)
    for (content::Kind kind : content::kAllKinds) {
      SCOPED_TRACE(std::string(f.name) + " " + content::Name(kind));
      Bytes screen = content::Picture(kind, kW, kH);
      Ultra s(kW, kH, f.pf);
      Encode(s, {0, 0, kW, kH}, screen);
      const rfb::UpdateRect changes[] = {{30, 20, 80, 60}, {0, 129, 300, 130}, {299, 0, 300, 1}, {5, 5, 20, 9}};
      std::uint32_t seed = 1;
      for (const auto& c : changes) {
        content::Repaint(screen, kind, kW, kH, c.x1, c.y1, c.x2 - c.x1, c.y2 - c.y1, seed++);
        Encode(s, c, screen);
      }
      EXPECT_TRUE(s.enc.FlushQueue(s.capture.Socket()));
      wire::Decoder d(kW, kH, f.pf.bitsPerPixel / 8);
      d.Decode(s.Finish());
      EXPECT_EQ(d.fb, session::Expected(screen, f.pf));
    }
}

TEST(vncEncodeUltra, QueueBlockHeaderCountsItsBytes) {
  Ultra s(8, 8, kScreen);
  Bytes rects;
  for (int i = 0; i < 3; ++i) {
    const Bytes r = {0, std::uint8_t(i), 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 9, 9, 9, 0};
    rects.insert(rects.end(), r.begin(), r.end());
  }
  s.enc.QueueRect(rects, s.capture.Socket(), true);  // one piece of three rectangles
  const Bytes& out = s.Finish();
  ASSERT_GE(out.size(), 16u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), (Bytes{0, 1, 0, 48, 0, 0, 0, 0, 0xFF, 0xFF, 0, 9}));
}

// EncodeRect keeps finished strips in the client buffer and sends them in large pieces: the
// wire must be the one of sending each strip but the last at once, strip by strip, whatever the
// buffer's size (room for one strip only forces a send before every strip), small strips through
// the queue included.
TEST(vncEncodeUltra, PackedStripsSendTheSameBytesAsStripByStrip) {
  struct Case {
    const char* name;
    int w, h;
    content::Kind kind;
    int destStrips;  // 0: the whole screen's buffer; n: room for n strips
  };
  const Case cases[] = {
      {"photo 1920", 1920, 60, content::Kind::kPhoto, 0},
      {"text 1920 one strip", 1920, 60, content::Kind::kText, 1},
      {"noise 700 (incompressible)", 700, 90, content::Kind::kNoise, 0},
      {"gradient 333 three strips", 333, 200, content::Kind::kGradient, 3},
      {"narrow, small last strip queued", 10, 1645, content::Kind::kPhoto, 0},
      {"narrow one strip", 10, 1645, content::Kind::kText, 1},
  };
  for (const auto& f : session::kFormats) {
    for (const Case& c : cases) {
      // Behind bytes that wait for the viewer, the packed strips go into the socket's room (one format).
      for (const bool behind : {false, true}) {
        if (behind && std::string(f.name) != "565") continue;
        SCOPED_TRACE(std::string(f.name) + " " + c.name + (behind ? " behind buffered bytes" : ""));
        const Bytes picture = content::Picture(c.kind, c.w, c.h, 5);
        Ultra packed(c.w, c.h, f.pf, false, behind), single(c.w, c.h, f.pf);
        if (c.destStrips != 0) {
          const int rows = std::min(vncEncodeUltra::StripHeight(c.w), c.h);
          const std::size_t room = vncEncodeUltra::StripRoom(std::size_t(c.w) * rows * f.pf.bitsPerPixel / 8);
          packed.dest.assign(room * std::size_t(c.destStrips), 0);
          single.dest.assign(packed.dest.size(), 0);
        }
        const rfb::UpdateRect rects[] = {{0, 0, c.w, c.h}, {3, 1, c.w - 2, c.h}, {0, 0, c.w, c.h}};
        for (const rfb::UpdateRect& r : rects) {
          Encode(packed, r, picture);
          single.Send([&](VSocket& sock, std::span<std::uint8_t> dest) {
            const int stripHeight = vncEncodeUltra::StripHeight(r.x2 - r.x1);
            std::size_t last = 0;
            for (int top = r.y1; top < r.y2; top += stripHeight) {
              const rfb::UpdateRect strip(r.x1, top, r.x2, std::min(top + stripHeight, r.y2));
              last = single.enc.EncodeStrip(picture, dest, strip, sock);
              if (strip.y2 < r.y2 && last != 0) {
                sock.QueueSend(dest.data(), last);
                last = 0;
              }
            }
            return last;
          });
          for (Ultra* s : {&packed, &single}) EXPECT_TRUE(s->enc.FlushQueue(s->capture.Socket()));
        }
        const Bytes& wire = packed.Finish();
        EXPECT_EQ(wire, single.Finish());
        wire::Decoder d(c.w, c.h, f.pf.bitsPerPixel / 8);
        d.Decode(wire);
        EXPECT_EQ(d.fb, session::Expected(picture, f.pf));
      }
    }
  }
}

struct UltraRows : vncEncodeUltra {
  using vncEncoder::UntranslatedRows;
};

// Full-width rows in the screen's own format are compressed where they lie, not copied first:
// the wire must be the one of the translated path (a format of other depth whose channel moves
// give the same pixels), for whole screens, bands of rows, partial widths, queued and
// incompressible strips.
TEST(vncEncodeUltra, UntranslatedRowsSendTheSameBytesAsTranslated) {
  struct Case {
    int w, h;
    content::Kind kind;
  };
  const Case cases[] = {{1920, 30, content::Kind::kPhoto},
                        {333, 70, content::Kind::kNoise},
                        {10, 1645, content::Kind::kText}};  // a last strip of 7 rows is queued
  for (const session::MovedFormat& f : session::kMovedFormats) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.name) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
      const Bytes screen = session::Expected(content::Picture(c.kind, c.w, c.h, 2), f.screen);
      session::ExpectInPlaceRowsAsTranslated<UltraRows>(
          f, c.w, c.h, screen, [&](const rfb::PixelFormat& remote) { return session::Session<UltraRows>(c.w, c.h, remote); },
          [&](session::Session<UltraRows>& s, const rfb::UpdateRect& r) {
            s.Send([&](VSocket& sock, std::span<std::uint8_t> dest) { return s.enc.EncodeRect(screen, sock, dest, r); });
          });
    }
  }
}

TEST(vncEncodeUltra, RectangleLargerThanTheBufferIsRefused) {
  const Bytes screen = content::Picture(content::Kind::kNoise, 32, 32);
  Ultra s(32, 32, kScreen);
  Bytes small(100);
  EXPECT_THROW(s.enc.EncodeRect(screen, s.capture.Socket(), small, {0, 0, 32, 32}), rdr::Exception);
  EXPECT_THROW(s.enc.EncodeRect(screen, s.capture.Socket(), s.dest, {0, 30, 32, 40}), rdr::Exception);
  EXPECT_EQ(s.enc.EncodeRect(screen, s.capture.Socket(), s.dest, {3, 3, 3, 9}), 0u);
  EXPECT_TRUE(s.Finish().empty());
}

}  // namespace
