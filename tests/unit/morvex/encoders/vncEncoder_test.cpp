// The encoder base: format refusals, levels, the raw rectangle byte by byte and the dispatch
// between the EncodeRect and RectCountFor forms that subclasses build on.
#include "morvex/encoders/vncEncoder.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "morvex/vncLog.h"
#include "morvex/vsocket.h"
#include "rdr/Exception.h"
#include "tests/unit/morvex/encoders/pixel_oracle.h"

namespace {

using rfb::PixelFormat;

// Red sits in bits 16 to 23 and blue in bits 0 to 7, so in little-endian memory a pixel reads
// blue, green, red, unused.
constexpr PixelFormat kRgb888 = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0};
// Five bits of red on top, six of green, five of blue, high byte first: pure green is 0x07E0 and
// goes out as 07 E0.
constexpr PixelFormat kRgb565Big = {16, 16, 1, 1, 31, 63, 31, 11, 5, 0};
constexpr PixelFormat kBgr888 = {32, 24, 0, 1, 255, 255, 255, 0, 8, 16};
constexpr PixelFormat kBgr888Big = {32, 24, 1, 1, 255, 255, 255, 0, 8, 16};
constexpr PixelFormat kRgb565 = {16, 16, 0, 1, 31, 63, 31, 11, 5, 0};
constexpr PixelFormat kRgb332 = {8, 8, 0, 1, 7, 7, 3, 5, 2, 0};

TEST(vncEncoderFormats, NewEncoderDefaults) {
  vncEncoder enc;
  EXPECT_EQ(enc.CompressLevel(), 6);
  EXPECT_EQ(enc.QualityLevel(), -1);
  EXPECT_FALSE(enc.LastRectEnabled());
  EXPECT_FALSE(enc.XCursorEnabled());
  EXPECT_FALSE(enc.RichCursorEnabled());
  EXPECT_EQ(enc.RemoteFormat(), PixelFormat{});
  // Without formats there is nothing to translate with.
  std::vector<std::uint8_t> fb(16), out(64);
  // Asking for pixels too early is answered with false, not with an exception.
  EXPECT_FALSE(enc.TranslatePixels(fb, out, {0, 0, 1, 1}));
}

struct Refusal {
  const char* name;
  PixelFormat local;
  PixelFormat remote;
};

// The local format is set without a result to check, so a bad one shows up only when
// UseRemoteFormat returns false. After that, neither pixels nor a palette may be produced.
TEST(vncEncoderFormats, UntranslatableFormatsAreRefused) {
  const Refusal cases[] = {
      {"remote 24 bits", kRgb888, {24, 24, 0, 1, 255, 255, 255, 16, 8, 0}},
      {"local 24 bits", {24, 24, 0, 1, 255, 255, 255, 16, 8, 0}, kRgb888},
      {"remote palette of 16 bits", kRgb888, {16, 16, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"local palette of 16 bits", {16, 16, 0, 0, 0, 0, 0, 0, 0, 0}, kRgb888},
      {"remote 0 bits", kRgb888, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vncEncoder enc;
    enc.UseLocalFormat(c.local, 4);
    EXPECT_FALSE(enc.UseRemoteFormat(c.remote));
    std::vector<std::uint8_t> fb(64), out(64);
    EXPECT_FALSE(enc.TranslatePixels(fb, out, {0, 0, 1, 1}));
    std::array<std::uint8_t, vncEncoder::kPaletteBytes> pal{};
    EXPECT_FALSE(enc.BuildRemotePalette(pal));  // no colour map for a failed translation
  }
}

TEST(vncEncoderFormats, RemoteOf24BitsIsLogged) {
  // The process id keeps test processes running side by side from sharing one log file.
  const std::string path = testing::TempDir() + "encoder_log_" + std::to_string(::getpid()) + ".log";
  std::remove(path.c_str());
  vnclog.SetLogFile(path.c_str());
  vnclog.EnableFileOutput();
  vnclog.SetLogLevel(LL_ERROR);
  vncEncoder enc;
  enc.UseLocalFormat(kRgb888, 4);
  EXPECT_FALSE(enc.UseRemoteFormat({24, 24, 0, 1, 255, 255, 255, 16, 8, 0}));
  // vnclog outlives this test, so its level goes back to 0 before the file is read and deleted.
  vnclog.SetLogLevel(0);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("only 8, 16 or 32 bits supported remotely - 24 requested"), std::string::npos)
      << text.str();
  std::remove(path.c_str());
}

TEST(vncEncoderLevels, OutOfRangeLevelsFallBack) {
  // 0 to 9 are kept. Anything outside, on either side, gives compression 6 and quality -1.
  struct Case {
    int n, compress, quality;
  } cases[] = {{0, 0, 0}, {9, 9, 9}, {10, 6, -1}, {12, 6, -1}, {-1, 6, -1}};
  for (const auto& c : cases) {
    vncEncoder enc;
    // Starting from quality 3 shows that a bad level resets the setting to -1; from a new encoder,
    // ignoring the call would look the same.
    enc.ChooseQualityLevel(3);
    enc.ChooseCompressLevel(c.n);
    enc.ChooseQualityLevel(c.n);
    EXPECT_EQ(enc.CompressLevel(), c.compress) << c.n;
    EXPECT_EQ(enc.QualityLevel(), c.quality) << c.n;
  }
}

// Screen 5 × 4 at 32 bits; viewer 565 big-endian. Pixel values worked out by hand.
class RawTest : public testing::Test {
 protected:
  void SetUp() override {
    // UseLocalFormat alone is refused: there is no viewer format to translate to yet.
    enc_.UseLocalFormat(kRgb888, 5);
    ASSERT_TRUE(enc_.UseRemoteFormat(kRgb565Big));
    // The filler marks rows 0 and 1, so reading from the wrong row would show up in the expected
    // bytes.
    fb_.assign(5 * 4 * 4, 0x77);
    const std::uint32_t row2[] = {0, 0xFFFFFF, 0xFF0000, 0x00FF00, 0};
    const std::uint32_t row3[] = {0, 0x0000FF, 0x000000, 0x808080, 0};
    for (int x = 0; x < 5; ++x) {
      Put(2, x, row2[x]);
      Put(3, x, row3[x]);
    }
  }
  void Put(int y, int x, std::uint32_t v) {
    // Stores the pixel low byte first, as kRgb888 demands. Row 2, column 1 starts at byte (2 * 5 +
    // 1) * 4 = 44.
    for (int b = 0; b < 4; ++b) fb_[(y * 5 + x) * 4 + b] = std::uint8_t(v >> (8 * b));
  }

  vncEncoder enc_;
  std::vector<std::uint8_t> fb_;
};

TEST_F(RawTest, RectangleBytes) {
  // The origin is subtracted from the rectangle's corner: x becomes 1 - 1 = 0 and y becomes 2 -
  // (-1) = 3.
  enc_.SetRectOrigin(1, -1);
  std::vector<std::uint8_t> out(enc_.BufferSizeFor(5, 4), 0xEE);
  // The right and bottom edges are exclusive, so this is 3 by 2 pixels: 12 header bytes plus 6
  // pixels of 2 bytes. The byte after them must keep its 0xEE.
  ASSERT_EQ(enc_.EncodeRect(fb_, out, {1, 2, 4, 4}), 24u);
  const std::vector<std::uint8_t> want = {
      0x00, 0x00, 0x00, 0x03, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,  // x 0, y 3, 3 × 2, raw
      0xFF, 0xFF, 0xF8, 0x00, 0x07, 0xE0,                                      // white, red, green
      0x00, 0x1F, 0x00, 0x00, 0x84, 0x10};                                     // blue, black, grey
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 24), want);
  EXPECT_EQ(out[24], 0xEE);
  EXPECT_EQ(enc_.RectCountFor({1, 2, 4, 4}), 1);
}

TEST_F(RawTest, SizesFollowTheViewerFormat) {
  // 12 header bytes plus 3 * 2 pixels of 2 bytes. An empty rectangle still needs its header.
  EXPECT_EQ(enc_.BufferSizeFor(3, 2), 24u);
  EXPECT_EQ(enc_.BufferSizeFor(0, 0), 12u);
  ASSERT_TRUE(enc_.UseRemoteFormat(kRgb888));
  EXPECT_EQ(enc_.BufferSizeFor(1024, 768), 3145740u);
  // About 17 billion bytes, more than 32 bits can hold, so the size has to be computed in
  // std::size_t from the first multiplication on.
  EXPECT_EQ(enc_.BufferSizeFor(65535, 65535), std::size_t(65535) * 65535 * 4 + 12);
}

TEST_F(RawTest, SocketFormsWriteTheSameBytes) {
  VSocket sock;  // not connected: the raw encoder leaves all sending to the caller
  std::vector<std::uint8_t> a(64), b(64), c(64), d(64);
  const rfb::UpdateRect r{0, 2, 5, 3};
  // One row of five 16-bit pixels behind the header: 12 + 10 = 22 bytes.
  ASSERT_EQ(enc_.EncodeRect(fb_, a, r), 22u);
  EXPECT_EQ(enc_.EncodeRect(fb_, sock, b, r), 22u);
  EXPECT_EQ(enc_.EncodeRect(fb_, {}, sock, c, r), 22u);
  EXPECT_EQ(enc_.EncodeRectByValue(fb_, sock, d, r), 22u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_EQ(a, d);
  // Flushing succeeds on a socket that was never connected because nothing was queued, which the
  // zero byte count confirms.
  EXPECT_TRUE(enc_.FlushQueue(sock));
  EXPECT_EQ(sock.BytesSent(), 0u);
}

// The encoder is told the width but no height, so the source length limits the rows: 80 bytes are
// four rows of 20. The destination cases are one byte short each, 21 where 22 are needed and 11
// where the header takes 12.
TEST_F(RawTest, RectanglesThatDoNotFitEndTheSession) {
  struct Case {
    const char* what;
    rfb::UpdateRect r;
    std::size_t dest;
    std::size_t source;
  } cases[] = {
      {"right of the framebuffer", {3, 0, 6, 1}, 64, 80},
      {"below the framebuffer", {0, 3, 1, 5}, 64, 80},
      {"negative left", {-1, 0, 1, 1}, 64, 80},
      {"inverted", {3, 0, 2, 1}, 64, 80},
      {"destination too small", {0, 0, 5, 1}, 12 + 9, 80},
      {"no room for the header", {0, 0, 1, 1}, 11, 80},
      {"source shorter than the framebuffer", {0, 3, 5, 4}, 64, 79},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> out(c.dest, 0xEE);
    EXPECT_THROW(enc_.EncodeRect(std::span(fb_.data(), c.source), out, c.r), rdr::Exception);
  }
}

// A VSocket on one end of a socket pair; the other end is read on a thread of its own so that
// sends larger than the socket buffers complete.
class SocketPair {
 public:
  SocketPair() {
    int fds[2];
    // A constructor cannot use the ASSERT macros, so failing to get a pair ends the process.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    // This end is handed to the VSocket; the destructor closes the peer end only.
    socket_.AttachHandle(fds[0]);
    peer_ = fds[1];
  }
  ~SocketPair() { ::close(peer_); }
  VSocket& Socket() { return socket_; }
  std::future<std::vector<std::uint8_t>> Read(std::size_t n) {
    // The async policy forces a thread at once; a deferred one would not read until get(). The
    // lambda uses this object, so the pair must outlive the future. Declaring the future after the
    // pair ensures that, since its destructor waits for the thread.
    return std::async(std::launch::async, [this, n] {
      std::vector<std::uint8_t> got(n);
      std::size_t at = 0;
      while (at < n) {
        const ssize_t k = ::recv(peer_, got.data() + at, n - at, 0);
        // End of stream and errors both stop the loop. The result is then cut to what arrived, so
        // a short transfer shows as a mismatch.
        if (k <= 0) break;
        at += std::size_t(k);
      }
      got.resize(at);
      return got;
    });
  }

 private:
  VSocket socket_;
  int peer_ = -1;
};

// The raw form sent through the socket (straight copies, translation in bands, or into the output
// buffer's room behind bytes the peer has not taken yet) against the rectangle EncodeRect writes,
// for every kind of translation and rectangles crossing bands.
TEST(RawSocketForm, SendsWhatEncodeRectWrites) {
  struct Case {
    const char* name;
    PixelFormat screen, viewer;
  } cases[] = {
      {"copy32", kRgb888, kRgb888},          {"copy16", kRgb565, kRgb565},
      {"copy8", kRgb332, kRgb332},           {"move32", kRgb888, kBgr888},
      {"move32 swapped", kRgb888, kBgr888Big}, {"move16 swapped", kRgb565, kRgb565Big},
      {"pixel table 16 to 32", kRgb565, kBgr888Big}, {"channel tables 32 to 16", kRgb888, kRgb565Big},
  };
  // 1000 rows of 300 pixels: more than one band of translated rows at every pixel size.
  constexpr int kW = 300, kH = 1000;
  // The whole screen, an inset that starts and ends off the edges, one full row, the last column,
  // an empty rectangle that is only a header, and a small one.
  const rfb::UpdateRect rects[] = {
      {0, 0, kW, kH}, {3, 5, kW - 1, kH - 1}, {0, 7, kW, 8}, {kW - 1, 0, kW, kH}, {5, 5, 5, 9}, {1, 2, 9, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> fb = oracle::Framebuffer(c.screen, kW, kH, 11);
    vncEncoder enc;
    enc.UseLocalFormat(c.screen, kW);
    ASSERT_TRUE(enc.UseRemoteFormat(c.viewer));
    enc.SetRectOrigin(1, 2);
    // Both buffers are sized for the full screen, so they serve every rectangle in the list.
    std::vector<std::uint8_t> want(enc.BufferSizeFor(kW, kH)), scratch(enc.BufferSizeFor(kW, kH));
    for (const rfb::UpdateRect& r : rects) {
      SCOPED_TRACE(testing::Message() << r.x1 << "," << r.y1 << "-" << r.x2 << "," << r.y2);
      const std::size_t n = enc.EncodeRect(fb, want, r);
      for (const bool behind : {false, true}) {
        SCOPED_TRACE(behind ? "behind buffered bytes" : "straight");
        // A new pair for each variant starts BytesSent at zero and leaves no bytes over from the
        // previous one.
        SocketPair pair;
        // More than the socket pair holds, sent before anyone reads: the rest waits in the buffer.
        const std::vector<std::uint8_t> ahead(behind ? std::size_t(1) << 20 : 0, 0x5A);
        if (behind) {
          ASSERT_TRUE(pair.Socket().StartSendBuffer(std::size_t(1) << 28, 0));
          ASSERT_TRUE(pair.Socket().SendAll(ahead.data(), ahead.size()));
          // If the peer had already taken everything, the variant would silently repeat the
          // straight one.
          ASSERT_GT(pair.Socket().BufferedBytes(), 0u);
        }
        // Reading has to start before the send: a full screen at 32 bits is 1,200,012 bytes, and
        // without a reader a blocking send of that size could not finish.
        auto got = pair.Read(ahead.size() + n);
        // Zero means no bytes are left in scratch for the caller to send, unlike EncodeRect, which
        // returns the length it wrote.
        EXPECT_EQ(enc.SendRawRect(fb, pair.Socket(), scratch, r), 0u);
        ASSERT_TRUE(pair.Socket().FlushQueue());
        ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        std::vector<std::uint8_t> expected = ahead;
        // want still holds bytes of earlier, larger rectangles beyond n, so only the first n
        // count.
        expected.insert(expected.end(), want.begin(), want.begin() + std::ptrdiff_t(n));
        EXPECT_EQ(got.get(), expected);
        EXPECT_EQ(pair.Socket().BytesSent(), ahead.size() + n);
        EXPECT_TRUE(pair.Socket().StopSendBuffer());
      }
    }
  }
}

// A rectangle that cannot be sent whole is refused before anything is queued.
TEST(RawSocketForm, RectanglesOutsideTheSourceSendNothing) {
  vncEncoder enc;
  enc.UseLocalFormat(kRgb888, 5);
  ASSERT_TRUE(enc.UseRemoteFormat(kBgr888));
  std::vector<std::uint8_t> fb(5 * 4 * 4), scratch(1024);
  const struct {
    const char* what;
    rfb::UpdateRect r;
    std::size_t source;
  } cases[] = {
      {"right of the framebuffer", {3, 0, 6, 1}, 80},
      {"below the framebuffer", {0, 3, 1, 5}, 80},
      {"negative top", {0, -1, 1, 1}, 80},
      {"inverted", {3, 0, 2, 1}, 80},
      {"source shorter than the framebuffer", {0, 3, 5, 4}, 79},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VSocket sock;
    EXPECT_THROW(enc.SendRawRect(std::span(fb.data(), c.source), sock, scratch, c.r), rdr::Exception);
    // The check must come before the header is sent. A viewer that got a header without its pixels
    // would take whatever follows as pixel data.
    EXPECT_EQ(sock.BytesSent(), 0u);
  }
  VSocket sock;
  // The two formats differ, so rows are translated in scratch. A row of five 4-byte pixels needs
  // 20 bytes, and 19 is one too few.
  EXPECT_THROW(enc.SendRawRect(fb, sock, std::span(scratch.data(), 19), {0, 0, 5, 4}), rdr::Exception)
      << "scratch shorter than a row";
  EXPECT_EQ(sock.BytesSent(), 0u);
}

// Subclasses override the value forms; the base's other forms must reach them.
class CountingEncoder : public vncEncoder {
 public:
  using vncEncoder::EncodeRect;
  // Returning the width lets the test see that the rectangle arrived intact, not just that the
  // override was called.
  int RectCountForByValue(rfb::UpdateRect r) override { return r.x2 - r.x1; }
  // Declaring this override would hide the base's socket overloads of EncodeRect, hence the
  // using-declaration above; without it, the calls in the test below would not compile.
  std::size_t EncodeRect(std::span<const std::uint8_t>, std::span<std::uint8_t> dest,
                         const rfb::UpdateRect& r) override {
    // The encoding number fills the last four header bytes, high byte first, so 77 ends up in byte
    // 11.
    WriteRectHeader(dest, r, 77);
    ++calls;
    return 12;
  }
  int calls = 0;
};

TEST(vncEncoderDispatch, BaseFormsReachTheOverrides) {
  CountingEncoder enc;
  VSocket sock;
  std::vector<std::uint8_t> out(12), fb(4);
  // RectCountFor passes through RectCountForByValue: 9 - 2 = 7, where the raw encoder would answer
  // 1.
  EXPECT_EQ(enc.RectCountFor({2, 0, 9, 1}), 7);
  enc.EncodeRect(fb, sock, out, {0, 0, 1, 1});
  enc.EncodeRect(fb, {}, sock, out, {0, 0, 1, 1});
  enc.EncodeRectByValue(fb, sock, out, {0, 0, 1, 1});
  // One call for each of the three socket forms above; the counter is never reset.
  EXPECT_EQ(enc.calls, 3);
  EXPECT_EQ(out[11], 77);
}

}  // namespace
