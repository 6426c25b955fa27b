// The Zlib encoder decoded by zlib's own inflate: strips, every form and the queue block for
// exact pixels, the stream kept in step with the viewer's through failures, dropped rectangles.
#include "morvex/encoders/vncEncodeZlib.h"

#include <gtest/gtest.h>

#include <cstring>

#include "rdr/Exception.h"
#include "rfb/encodingConstants.h"
#include "tests/unit/morvex/encoders/encoder_session.h"
#include "tests/unit/morvex/encoders/screen_content.h"

namespace {

using session::kScreen;
using wire::Bytes;
using Zlib = session::Session<vncEncodeZlib>;

std::vector<std::int32_t> Encodings(const wire::Decoder& d, bool queued) {
  std::vector<std::int32_t> out;
  for (const auto& r : d.rects)
    if (r.queued == queued) out.push_back(r.encoding);
  return out;
}

template <typename S>
void Encode(S& s, const rfb::UpdateRect& r, std::span<const std::uint8_t> screen,
            std::span<const std::uint8_t> cache = {}) {
  s.Send([&](VSocket& sock, std::span<std::uint8_t> dest) { return s.enc.EncodeRect(screen, cache, sock, dest, r); });
}

TEST(vncEncodeZlib, StripsFollowTheWidth) {
  struct Case {
    int w, h;
    std::vector<int> rows;
  };
  const Case cases[] = {{100, 200, {81, 81, 38}}, {5000, 3, {2, 1}}, {64, 64, {64}}, {4096, 5, {2, 2, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const Bytes screen = content::Picture(content::Kind::kNoise, c.w, c.h);
    Zlib s(c.w, c.h, kScreen);
    const rfb::UpdateRect all(0, 0, c.w, c.h);
    EXPECT_EQ(s.enc.RectCountFor(all), int(c.rows.size()));
    s.enc.EnableLastRect(true);
    EXPECT_EQ(s.enc.RectCountFor(all), c.rows.size() > 1 ? 0 : 1);
    s.enc.EnableLastRect(false);
    EXPECT_EQ(s.enc.RectCountFor(all), int(c.rows.size()));  // and the queue is off again
    Encode(s, all, screen);
    wire::Decoder d(c.w, c.h, 4);
    d.Decode(s.Finish());
    std::vector<int> rows;
    for (const auto& r : d.rects) {
      rows.push_back(r.r.y2 - r.r.y1);
      EXPECT_EQ(r.encoding, rfb::ZlibEncoding);
    }
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(d.fb, screen);
  }
}

// Full and incremental updates of every kind of content in every viewer format, through one
// inflate stream, without the XOR and cache pseudo-encodings: only Zlib and Raw appear.
TEST(vncEncodeZlib, ContentDecodesExactlyInEveryFormat) {
  constexpr int kW = 200, kH = 120;
  for (const auto& f : session::kFormats)
    for (content::Kind kind : content::kAllKinds) {
      SCOPED_TRACE(std::string(f.name) + " " + content::Name(kind));
      Bytes screen = content::Picture(kind, kW, kH);
      Zlib s(kW, kH, f.pf);
      Encode(s, {0, 0, kW, kH}, screen);
      const rfb::UpdateRect changes[] = {{30, 20, 80, 60}, {0, 119, 200, 120}, {199, 0, 200, 1}, {5, 5, 7, 6}};
      std::uint32_t seed = 1;
      for (const auto& c : changes) {
        content::Repaint(screen, kind, kW, kH, c.x1, c.y1, c.x2 - c.x1, c.y2 - c.y1, seed++);
        Encode(s, c, screen);
      }
      wire::Decoder d(kW, kH, f.pf.bitsPerPixel / 8);
      d.Decode(s.Finish());
      EXPECT_EQ(d.fb, session::Expected(screen, f.pf));
      for (std::int32_t e : Encodings(d, false)) EXPECT_TRUE(e == rfb::ZlibEncoding || e == rfb::RawEncoding) << e;
    }
}

TEST(vncEncodeZlib, OnePixelIsRawEvenWithQueueAndXor) {
  const Bytes screen = content::Picture(content::Kind::kPhoto, 16, 16), cache(screen.size(), 0);
  for (bool xorOn : {false, true}) {
    SCOPED_TRACE(xorOn);
    Zlib s(16, 16, kScreen, true);
    if (xorOn) {
      for (int i = 0; i < 3; ++i) Encode(s, {0, 0, 16, 16}, screen, cache);  // past the threshold
      s.enc.RectCountFor({0, 0, 16, 16 * 3000});  // leaves the count open: the queue is allowed
    }
    std::size_t rest = 1;
    s.Send([&](VSocket& sock, std::span<std::uint8_t> dest) {
      rest = s.enc.EncodeRect(screen, xorOn ? std::span<const std::uint8_t>(cache) : std::span<const std::uint8_t>(),
                              sock, dest, rfb::UpdateRect(3, 4, 4, 5));
      return rest;
    });
    EXPECT_EQ(rest, xorOn ? 0u : 16u);
    EXPECT_TRUE(s.enc.FlushQueue(s.capture.Socket()));
    wire::Decoder d(16, 16, 4);
    d.Decode(s.Finish());
    ASSERT_FALSE(d.rects.empty());
    EXPECT_EQ(d.rects.back().encoding, rfb::RawEncoding);  // one queued rectangle goes out as it is
    EXPECT_EQ(d.rects.back().r, rfb::UpdateRect(3, 4, 4, 5));
    Bytes expected = screen;  // the full updates before it, or the pixel alone
    if (!xorOn) {
      expected.assign(screen.size(), 0);
      std::memcpy(&expected[(4 * 16 + 3) * 4], &screen[(4 * 16 + 3) * 4], 4);
    }
    EXPECT_EQ(d.fb, expected);
  }
}

// A screen whose areas suit each form against a cache that holds most of it already.
struct FormScreen {
  static constexpr int kW = 64;
  enum AreaKind { kSolidArea, kTwoColourArea, kCachedArea, kNoiseArea };
  // Short screens: rows of each kind in turn; tall ones: strips of 128 rows of two colours, solid, cached.
  static AreaKind Area(int y, int h) {
    if (h > 256) return y < 128 ? kTwoColourArea : y < 256 ? kSolidArea : kCachedArea;
    return y < 8 ? kSolidArea : y < 24 ? kTwoColourArea : y < 48 ? kCachedArea : kNoiseArea;
  }
  Bytes screen, cache;
  explicit FormScreen(int h) : screen(std::size_t(kW) * h * 4), cache(screen.size()) {
    const Bytes noise = content::Picture(content::Kind::kNoise, kW, h, 7);
    const Bytes text = content::Picture(content::Kind::kText, kW, h, 3);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < kW; ++x) {
        const std::size_t i = (std::size_t(y) * kW + x) * 4;
        std::uint32_t v, c;
        switch (Area(y, h)) {
          case kSolidArea:
            v = 0x00336699;
            c = 0;
            break;
          case kTwoColourArea:
            v = ((x + y) % 3 == 0) ? 0x00FFFFFF : 0x00101010;
            c = 0x00808080;
            break;
          case kCachedArea:  // the cache holds it but for a few pixels
            v = c = oracle::Get(&text[i], 32);
            if ((x * 7 + y * 3) % 97 == 0) v ^= 0x00550000;
            break;
          default:  // nothing in common
            v = oracle::Get(&noise[i], 32);
            c = ~v & 0x00FFFFFF;
            break;
        }
        for (int b = 0; b < 4; ++b) {
          screen[i + b] = std::uint8_t(v >> (8 * b));
          cache[i + b] = std::uint8_t(c >> (8 * b));
        }
      }
  }
};

TEST(vncEncodeZlib, XorFormsStartAfterTwiceTheScreenAndDecodeExactly) {
  for (const auto& f : session::kFormats) {
    SCOPED_TRACE(f.name);
    const FormScreen fs(64);
    Zlib s(64, 64, f.pf);
    // Twice the screen's 16384 bytes is not above the threshold of 2 × (16384 + 12).
    Encode(s, {0, 0, 64, 64}, fs.screen, fs.cache);
    Encode(s, {0, 0, 64, 64}, fs.screen, fs.cache);
    std::size_t solid = 0;
    s.Send([&](VSocket& sock, std::span<std::uint8_t> dest) {
      return solid = s.enc.EncodeRect(fs.screen, fs.cache, sock, dest, {0, 0, 64, 8});
    });
    EXPECT_EQ(solid, 12 + f.pf.bitsPerPixel / 8u);
    EXPECT_EQ(s.enc.LastForm(), vncEncodeZlib::kSolid);
    Encode(s, {0, 8, 64, 24}, fs.screen, fs.cache);
    EXPECT_EQ(s.enc.LastForm(), vncEncodeZlib::kTwoColour);
    Encode(s, {0, 24, 64, 48}, fs.screen, fs.cache);
    EXPECT_EQ(s.enc.LastForm(), vncEncodeZlib::kXor);
    Encode(s, {0, 48, 64, 64}, fs.screen, fs.cache);
    EXPECT_EQ(s.enc.LastForm(), vncEncodeZlib::kPlain);

    wire::Decoder d(64, 64, f.pf.bitsPerPixel / 8);
    d.cache = session::Expected(fs.cache, f.pf);
    d.Decode(s.Finish());
    EXPECT_EQ(Encodings(d, false), (std::vector<std::int32_t>{rfb::ZlibEncoding, rfb::ZlibEncoding,
                                                              rfb::SolidColourEncoding, rfb::TwoColourZlibEncoding,
                                                              rfb::XorZlibEncoding, rfb::ZlibEncoding}));
    EXPECT_EQ(d.fb, session::Expected(fs.screen, f.pf));
  }
}

TEST(vncEncodeZlib, SelectingAgainSwitchesTheXorFormsOff) {
  const FormScreen fs(64);
  Zlib s(64, 64, kScreen);
  for (int i = 0; i < 3; ++i) Encode(s, {0, 0, 64, 8}, fs.screen, fs.cache);
  for (int i = 0; i < 3; ++i) Encode(s, {0, 0, 64, 64}, fs.screen, fs.cache);
  Encode(s, {0, 0, 64, 8}, fs.screen, fs.cache);
  EXPECT_EQ(s.enc.LastForm(), vncEncodeZlib::kSolid);
  s.enc.ResetStats();
  Encode(s, {0, 0, 64, 8}, fs.screen, fs.cache);
  wire::Decoder d(64, 64, 4);
  d.Decode(s.Finish());
  EXPECT_EQ(d.rects.back().encoding, rfb::ZlibEncoding);
}

// With the count open, the solid, two-colour, XOR and small plain strips travel in one block.
TEST(vncEncodeZlib, QueuedFormsDecodeExactly) {
  constexpr int kH = 300;
  for (const auto& f : session::kFormats) {
    SCOPED_TRACE(f.name);
    const FormScreen fs(kH);
    Zlib s(64, kH, f.pf, true);
    Encode(s, {0, 0, 64, kH}, fs.screen, fs.cache);
    Encode(s, {0, 0, 64, kH}, fs.screen, fs.cache);
    const rfb::UpdateRect small(0, 0, 64, 3), all(0, 0, 64, kH);
    EXPECT_EQ(s.enc.RectCountFor(small), 1);
    EXPECT_EQ(s.enc.RectCountFor(all), 0);
    Bytes noisy = fs.screen;
    content::Repaint(noisy, content::Kind::kNoise, 64, kH, 0, 0, 64, 3, 9);
    // Strips of 128, 128 and 44 rows: two colours, solid, XOR; then three noisy rows.
    Encode(s, all, fs.screen, fs.cache);
    Encode(s, small, noisy, fs.cache);
    EXPECT_EQ(s.enc.QueuedRects(), 4);
    EXPECT_TRUE(s.enc.FlushQueue(s.capture.Socket()));
    EXPECT_EQ(s.enc.QueuedRects(), 0);

    wire::Decoder d(64, kH, f.pf.bitsPerPixel / 8);
    d.cache = session::Expected(fs.cache, f.pf);
    d.Decode(s.Finish());
    EXPECT_EQ(Encodings(d, false).back(), rfb::ZlibQueueEncoding);
    EXPECT_EQ(Encodings(d, true), (std::vector<std::int32_t>{rfb::TwoColourZlibEncoding, rfb::SolidColourEncoding,
                                                             rfb::XorZlibEncoding, rfb::RawEncoding}));
    EXPECT_EQ(d.fb, session::Expected(noisy, f.pf));
  }
}

Bytes OnePixelRect(int x, std::uint32_t pixel, std::int32_t encoding) {
  Bytes r = {0, std::uint8_t(x), 0, 0, 0, 1, 0, 1};
  for (int b = 3; b >= 0; --b) r.push_back(std::uint8_t(std::uint32_t(encoding) >> (8 * b)));
  for (int b = 0; b < 4; ++b) r.push_back(std::uint8_t(pixel >> (8 * b)));
  return r;
}

TEST(vncEncodeZlib, QueueGoesOutAtTheFiftyFirstRectangle) {
  Zlib s(64, 1, kScreen);
  Bytes expected(64 * 4, 0);
  for (int i = 0; i < 51; ++i) {
    const std::uint32_t pixel = 0x00010203u * std::uint32_t(i + 1);
    s.enc.QueueRect(OnePixelRect(i, pixel, rfb::RawEncoding), s.capture.Socket(), true, {i, 0, i + 1, 1});
    for (int b = 0; b < 4; ++b) expected[std::size_t(i) * 4 + b] = std::uint8_t(pixel >> (8 * b));
    EXPECT_EQ(s.enc.QueuedRects(), i < 50 ? i + 1 : 0);
  }
  s.enc.FlushQueue(s.capture.Socket());  // nothing left
  wire::Decoder d(64, 1, 4);
  d.Decode(s.Finish());
  EXPECT_EQ(Encodings(d, false), std::vector<std::int32_t>{rfb::ZlibQueueEncoding});
  EXPECT_EQ(d.rects.front().r.x1, 51);  // the block's x is its count
  EXPECT_EQ(Encodings(d, true).size(), 51u);
  EXPECT_EQ(d.fb, expected);
}

TEST(vncEncodeZlib, TwoSolidRectanglesGoOutUncompressed) {
  Zlib s(8, 1, kScreen);
  const Bytes a = OnePixelRect(1, 0x00112233, rfb::SolidColourEncoding);
  const Bytes b = OnePixelRect(5, 0x00445566, rfb::SolidColourEncoding);
  s.enc.QueueRect(a, s.capture.Socket(), false, {1, 0, 2, 1});
  s.enc.QueueRect(b, s.capture.Socket(), false, {5, 0, 6, 1});
  s.enc.SendQueue(s.capture.Socket());
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(s.Finish(), both);
}

// Deflate fails before it takes anything: that strip goes Raw and the stream stays usable.
class RefusingDeflate : public vncEncodeZlib {
 public:
  int calls = 0, failAt = 2;
  bool advanceFirst = false;  // let deflate work and report a failure anyway

 protected:
  int Deflate(z_stream& stream, int flush) override {
    if (++calls != failAt) return vncEncodeZlib::Deflate(stream, flush);
    if (advanceFirst) vncEncodeZlib::Deflate(stream, flush);
    return Z_STREAM_ERROR;
  }
};

TEST(vncEncodeZlib, DeflateFailureWithoutProgressSendsRawAndStaysInStep) {
  socktest::LogCapture log;
  const Bytes screen = content::Picture(content::Kind::kText, 100, 200);
  session::Session<RefusingDeflate> s(100, 200, kScreen);
  Encode(s, {0, 0, 100, 200}, screen);  // three strips, the second fails
  Encode(s, {0, 0, 100, 200}, screen);
  wire::Decoder d(100, 200, 4);
  d.Decode(s.Finish());
  EXPECT_EQ(Encodings(d, false), (std::vector<std::int32_t>{6, 0, 6, 6, 6, 6}));
  EXPECT_EQ(d.fb, screen);
  EXPECT_TRUE(log.Contains("deflate returned error:-2:")) << log.Text();
}

TEST(vncEncodeZlib, DeflateFailureAfterProgressEndsTheSession) {
  const Bytes screen = content::Picture(content::Kind::kPhoto, 100, 200);
  session::Session<RefusingDeflate> s(100, 200, kScreen);
  s.enc.advanceFirst = true;
  EXPECT_THROW(Encode(s, {0, 0, 100, 200}, screen), rdr::Exception);
  // Once out of step, nothing more is compressed for this viewer.
  EXPECT_THROW(Encode(s, {0, 0, 100, 81}, screen), rdr::Exception);
  wire::Decoder d(100, 200, 4);
  d.Decode(s.Finish());  // only the first strip, which the viewer can decode
  ASSERT_EQ(d.rects.size(), 1u);
  EXPECT_EQ(d.rects[0].r, rfb::UpdateRect(0, 0, 100, 81));
  EXPECT_TRUE(std::equal(screen.begin(), screen.begin() + 100 * 81 * 4, d.fb.begin()));
}

class FailingQueue : public vncEncodeZlib {
 protected:
  int CompressQueue(std::uint8_t*, unsigned long*, const std::uint8_t*, unsigned long) override { return Z_MEM_ERROR; }
};

TEST(vncEncodeZlib, DroppedQueueRectanglesAreMarkedChangedAgain) {
  socktest::LogCapture log;
  session::Session<FailingQueue> s(8, 1, kScreen);
  std::vector<rfb::UpdateRect> dropped;
  s.enc.SetDroppedRectHandler([&](const rfb::UpdateRect& r) { dropped.push_back(r); });
  for (int i = 0; i < 3; ++i)
    s.enc.QueueRect(OnePixelRect(i, 1, rfb::RawEncoding), s.capture.Socket(), false, {i + 10, 20, i + 11, 21});
  s.enc.SendQueue(s.capture.Socket());
  const std::vector<rfb::UpdateRect> three = {{10, 20, 11, 21}, {11, 20, 12, 21}, {12, 20, 13, 21}};
  EXPECT_EQ(dropped, three);
  EXPECT_EQ(s.enc.QueuedRects(), 0);
  EXPECT_TRUE(log.Contains("compression error"));
  // A reselection with rectangles still queued drops them too.
  dropped.clear();
  s.enc.QueueRect(OnePixelRect(4, 1, rfb::RawEncoding), s.capture.Socket(), false, {4, 0, 5, 1});
  s.enc.ResetStats();
  const std::vector<rfb::UpdateRect> one = {{4, 0, 5, 1}};
  EXPECT_EQ(dropped, one);
  EXPECT_TRUE(s.Finish().empty());
}

// EncodeRect keeps finished strips in the client buffer and sends them in large pieces: the
// wire must be the one of sending each strip but the last at once, strip by strip, whatever the
// buffer's size (room for one strip only forces a send before every strip), with the queue and
// the XOR forms in play.
TEST(vncEncodeZlib, PackedStripsSendTheSameBytesAsStripByStrip) {
  struct Case {
    const char* name;
    int w, h;
    content::Kind kind;
    int forms;  // 1: FormScreen and its cache (64 wide); 2: solid and text strips in turn; 0: the picture
    bool lastRect;
    int destStrips;  // 0: the whole screen's buffer; n: room for n strips
  };
  const Case cases[] = {
      {"photo 1920", 1920, 40, content::Kind::kPhoto, 0, false, 0},
      {"text 1920 lastRect", 1920, 40, content::Kind::kText, 0, true, 0},
      {"noise 700 one strip", 700, 60, content::Kind::kNoise, 0, false, 1},
      {"gradient 333 three strips", 333, 90, content::Kind::kGradient, 0, true, 3},
      {"forms queued", 64, 300, content::Kind::kText, 1, true, 0},
      {"forms one strip", 64, 300, content::Kind::kText, 1, false, 1},
      // The 51st queued solid strip sends the queue in the middle of the rectangle.
      {"queue full mid-rectangle", 64, 128 * 104, content::Kind::kText, 2, true, 0},
      {"narrow, small last strip queued", 20, 830, content::Kind::kPhoto, 0, true, 0},
  };
  for (const auto& f : session::kFormats) {
    for (const Case& c : cases) {
      // Behind bytes that wait for the viewer, the packed strips go into the socket's room (one format).
      for (const bool behind : {false, true}) {
        if (behind && std::string(f.name) != "565") continue;
        SCOPED_TRACE(std::string(f.name) + " " + c.name + (behind ? " behind buffered bytes" : ""));
        const FormScreen fs(c.forms == 1 ? c.h : 1);
        Bytes picture = c.forms == 1 ? fs.screen : content::Picture(c.kind, c.w, c.h, 5);
        Bytes cache = c.forms == 1 ? fs.cache : Bytes{};
        if (c.forms == 2) {
          cache.assign(picture.size(), 0);
          for (std::size_t i = 0; i < picture.size(); ++i) {
            const bool solid = i / (std::size_t(c.w) * 4 * 128) % 2 == 0;
            if (solid) picture[i] = i % 4 == 3 ? 0 : 0x5A;
            cache[i] = solid || i % 4 == 3 ? 0 : std::uint8_t(~picture[i]);
          }
        }
        Zlib packed(c.w, c.h, f.pf, c.lastRect, behind), single(c.w, c.h, f.pf, c.lastRect);
        if (c.destStrips != 0) {
          const int rows = std::min(vncEncodeZlib::StripHeight(c.w), c.h);
          const std::size_t room = vncEncodeZlib::StripRoom(std::size_t(c.w) * rows * f.pf.bitsPerPixel / 8);
          packed.dest.assign(room * std::size_t(c.destStrips), 0);
          single.dest.assign(packed.dest.size(), 0);
        }
        // The XOR forms start after twice the screen; one update is off the left edge.
        const rfb::UpdateRect rects[] = {{0, 0, c.w, c.h}, {3, 1, c.w - 2, c.h}, {0, 0, c.w, c.h}, {0, 0, c.w, c.h}};
        for (const rfb::UpdateRect& r : rects) {
          for (Zlib* s : {&packed, &single}) s->enc.RectCountFor(r);
          Encode(packed, r, picture, cache);
          single.Send([&](VSocket& sock, std::span<std::uint8_t> dest) {
            const int stripHeight = vncEncodeZlib::StripHeight(r.x2 - r.x1);
            std::size_t last = 0;
            for (int top = r.y1; top < r.y2; top += stripHeight) {
              const rfb::UpdateRect strip(r.x1, top, r.x2, std::min(top + stripHeight, r.y2));
              last = single.enc.EncodeStrip(picture, cache, dest, strip, sock);
              if (strip.y2 < r.y2 && last != 0) {
                sock.QueueSend(dest.data(), last);
                last = 0;
              }
            }
            return last;
          });
          for (Zlib* s : {&packed, &single}) EXPECT_TRUE(s->enc.FlushQueue(s->capture.Socket()));
        }
        const Bytes& wire = packed.Finish();
        EXPECT_EQ(wire, single.Finish());
        wire::Decoder d(c.w, c.h, f.pf.bitsPerPixel / 8);
        if (c.forms != 0) d.cache = session::Expected(cache, f.pf);
        d.Decode(wire);
        EXPECT_EQ(d.fb, session::Expected(picture, f.pf));
      }
    }
  }
}

struct ZlibRows : vncEncodeZlib {
  using vncEncoder::UntranslatedRows;
};

// Full-width rows in the screen's own format are compressed where they lie, not copied first:
// the wire must be the one of the translated path (a format of other depth whose channel moves
// give the same pixels), for whole screens, bands of rows, partial widths and queued strips.
TEST(vncEncodeZlib, UntranslatedRowsSendTheSameBytesAsTranslated) {
  struct Case {
    int w, h;
    content::Kind kind;
    bool lastRect;
  };
  const Case cases[] = {{1920, 30, content::Kind::kPhoto, false},
                        {333, 70, content::Kind::kText, true},
                        {20, 830, content::Kind::kGradient, true}};  // a last strip of 12 rows is queued
  for (const session::MovedFormat& f : session::kMovedFormats) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.name) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
      const Bytes screen = session::Expected(content::Picture(c.kind, c.w, c.h, 2), f.screen);
      session::ExpectInPlaceRowsAsTranslated<ZlibRows>(
          f, c.w, c.h, screen,
          [&](const rfb::PixelFormat& remote) { return session::Session<ZlibRows>(c.w, c.h, remote, c.lastRect); },
          [&](session::Session<ZlibRows>& s, const rfb::UpdateRect& r) {
            s.enc.RectCountFor(r);
            Encode(s, r, screen);
          });
    }
  }
}

TEST(vncEncodeZlib, RectangleLargerThanTheBufferIsRefused) {
  const Bytes screen = content::Picture(content::Kind::kNoise, 32, 32);
  Zlib s(32, 32, kScreen);
  Bytes small(100);
  EXPECT_THROW(s.enc.EncodeRect(screen, {}, s.capture.Socket(), small, {0, 0, 32, 32}), rdr::Exception);
  // A rectangle outside the framebuffer is refused as well.
  EXPECT_THROW(s.enc.EncodeRect(screen, {}, s.capture.Socket(), s.dest, {0, 30, 32, 40}), rdr::Exception);
  EXPECT_TRUE(s.Finish().empty());
}

}  // namespace
