// The viewer's Tight decoder against a scripted server: every form (fill, copy, palette, gradient,
// JPEG) with bytes built here by an independent encoder, stream resets, the compressed/uncompressed
// threshold, 8-bit pixels, and hostile rectangles that must end the connection cleanly.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "morvex/encoders/TightJpeg.h"
#include "rfb/TightConstants.h"
#include "rfb/encodingConstants.h"
#include "tests/peers/viewer_session.h"
#include "tests/support/TempRoot.h"
#include "tests/unit/morvex/encoders/screen_content.h"
#include "vncviewer/decoders/TightJpegDecoder.h"

namespace {

using namespace viewertest;

// Each test writes Tight rectangles byte by byte into one update message and paints the same
// content into a Model, then has the scripted server send the message and compares the viewer's
// picture with the model. Zlib state persists across rectangles, so the streams used for encoding
// must advance in the order in which the rectangles are appended. Start has to run first, because
// it uses up the viewer's opening request; the next request then marks the end of the update just
// sent. Lossy JPEG is checked by signal-to-noise ratio or against a direct decode, and malformed
// rectangles by how the session ended.
constexpr int kW = 96, kH = 64;

// Each component wraps at 256 and mixes x and y differently, so a shifted row or swapped channels
// change the picture. Photo(1, 2) is 0x093207: 7 + 2, 10 + 40 and 1 ^ 6.
std::uint32_t Photo(int x, int y) {
  return std::uint32_t((x * 7 + y) & 0xFF) << 16 | std::uint32_t((y * 5 + 40) & 0xFF) << 8 | ((x ^ (y * 3)) & 0xFF);
}

// Seven bits per byte, lowest first, with the top bit saying that another byte follows. 300
// becomes 0xAC 0x02: 300 & 0x7F is 0x2C plus the flag, and 300 >> 7 is 2. The third byte holds
// eight bits and no flag, so n must stay below 1 << 22.
void Compact(Bytes& b, std::size_t n) {
  b.push_back(std::uint8_t((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
  if (n > 0x7F) b.push_back(std::uint8_t((n >> 7 & 0x7F) | (n > 0x3FFF ? 0x80 : 0)));
  if (n > 0x3FFF) b.push_back(std::uint8_t(n >> 14));
}

// Filtered data as the encoder sends it: raw below 12 bytes, else a compact length and zlib data.
void Data(Bytes& b, std::shared_ptr<void>& z, const Bytes& filtered) {
  // The short form has no length prefix and leaves z untouched; the decoder works out the size
  // from the rectangle and filter, and its own stream must not advance either.
  if (filtered.size() < rfb::TightMinToCompress) {
    b.insert(b.end(), filtered.begin(), filtered.end());
    return;
  }
  // z carries the deflate state from one rectangle to the next, so later data may refer back to
  // earlier data of the same stream. An empty pointer begins a new stream.
  const Bytes packed = Deflate(z, filtered);
  Compact(b, packed.size());
  b.insert(b.end(), packed.begin(), packed.end());
}

// Tight sends a 32-bit client's pixels as three bytes, red first, without the padding byte. The
// 8-bit test pushes single bytes instead.
void Rgb(Bytes& b, std::uint32_t rgb) {
  b.push_back(std::uint8_t(rgb >> 16));
  b.push_back(std::uint8_t(rgb >> 8));
  b.push_back(std::uint8_t(rgb));
}

// 3-3-2 with red at bit 0: a pixel and the colour the viewer shows for it.
std::uint8_t Pixel8(std::uint32_t rgb) {
  // Integer division rounds down: 0xFF8000 gives red 7, green 128 * 7 / 255 = 3 and blue 0, packed
  // as 7 | 3 << 3 = 0x1F.
  return std::uint8_t((rgb >> 16 & 0xFF) * 7 / 255 | ((rgb >> 8 & 0xFF) * 7 / 255) << 3 | ((rgb & 0xFF) * 3 / 255) << 6);
}
// Scales each component back to 0..255, also rounding down. 0x1F shows as 0xFF6D00, since green 3
// * 255 / 7 is 109; the models must therefore hold this colour and not the original one.
std::uint32_t Shown8(unsigned p) {
  return (p & 7) * 255 / 7 << 16 | (p >> 3 & 7) * 255 / 7 << 8 | (p >> 6 & 3) * 255 / 3;
}

// Fixture for one scripted server and one viewer session. Its helpers use ASSERT macros, which
// only return from the helper itself, so tests wrap the calls in ASSERT_NO_FATAL_FAILURE to stop
// as well.
class TightScripted : public ::testing::Test {
 protected:
  // The format is the one the viewer asks pixels in, so it decides how many bytes per pixel a test
  // must write. Waiting here consumes the first update request, otherwise SendAndWait would take
  // it for the answer to its own update.
  void Start(rfb::PixelFormat clientFormat = {}) {
    server_ = std::make_unique<peers::ScriptedRfbServer>(kW, kH, True32(), "tight");
    VNCOptions options;
    options.preferredEncoding = rfb::TightEncoding;
    options.preset = 3;  // a chosen encoding: no autodetect
    session_ = std::make_unique<Session>(server_->Port(), options, "", clientFormat);
    ASSERT_TRUE(session_->ok());
    ASSERT_TRUE(server_->WaitForUpdateRequest(Millis(10000)));
  }
  // The session goes before the server it is connected to. Resetting empty pointers does nothing,
  // so a test may call this itself between sessions.
  void TearDown() override {
    session_.reset();
    server_.reset();
  }
  // The viewer asks again once it has dealt with the whole update, so a request means that every
  // rectangle was consumed. If decoding ended the connection no request comes, and the failure
  // text shows the end code.
  void SendAndWait(const Bytes& update) {
    ASSERT_TRUE(server_->Send(update));
    ASSERT_TRUE(server_->WaitForUpdateRequest(Millis(10000))) << "ended " << session_->ui().Ended();
  }
  std::unique_ptr<peers::ScriptedRfbServer> server_;
  std::unique_ptr<Session> session_;
  // The sending halves of the viewer's four zlib streams, indexed by the stream number in the
  // control byte. Resetting one here must go with the matching reset bit on the wire, or the two
  // sides fall out of step.
  std::shared_ptr<void> z_[4];
};

TEST_F(TightScripted, EveryBasicFormAndFillDrawExactlyWhatTheyCarry) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Model m(kW, kH);
  // The count must match the rectangles appended below: a fill, two copies, two palettes, a
  // gradient and the two threshold cases. Later rectangles paint over the fill, in the model as in
  // the viewer.
  Bytes u = Update(8);
  // Fill.
  Rect(u, 0, 0, kW, kH, rfb::TightEncoding);
  u.push_back(rfb::TightFill);
  Rgb(u, 0x336699);
  m.Fill(0, 0, kW, kH, 0x336699);
  // Copy, 9 bytes: below the threshold, sent as they are.
  Rect(u, 2, 2, 3, 1, rfb::TightEncoding);
  // A zero control byte means stream 0, no stream resets and no filter byte, which selects the
  // plain copy filter.
  u.push_back(0x00);
  for (int x = 0; x < 3; ++x) Rgb(u, Photo(x, 99)), m.Set(2 + x, 2, Photo(x, 99));
  // Copy through stream 0.
  {
    Rect(u, 10, 4, 30, 20, rfb::TightEncoding);
    u.push_back(0x00);
    Bytes f;
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 30; ++x) Rgb(f, Photo(x, y)), m.Set(10 + x, 4 + y, Photo(x, y));
    Data(u, z_[0], f);
  }
  // Two-colour palette of width 10 through stream 1: rows of 2 bytes, bits 10-15 set and ignored.
  {
    Rect(u, 50, 0, 10, 8, rfb::TightEncoding);
    u.push_back(std::uint8_t(rfb::TightExplicitFilter | 1 << rfb::TightStreamShift));
    u.push_back(rfb::TightFilterPalette);
    // The palette size is sent less one, so 1 announces two colours; the five-colour palette below
    // sends 4.
    u.push_back(1);
    Rgb(u, 0x000000);
    Rgb(u, 0xFFEEDD);
    Bytes f;
    for (int y = 0; y < 8; ++y) {
      // The leftmost pixel is the highest bit. In row 0 pixels 0, 3, 6 and 9 are on, giving
      // 0x9240, and with the six padding bits set the row is sent as 0x92 0x7F.
      std::uint16_t bits = 0x003F;
      for (int x = 0; x < 10; ++x) {
        const bool on = (x + y) % 3 == 0;
        if (on) bits |= std::uint16_t(0x8000 >> x);
        m.Set(50 + x, y, on ? 0xFFEEDD : 0x000000);
      }
      f.push_back(std::uint8_t(bits >> 8));
      f.push_back(std::uint8_t(bits));
    }
    Data(u, z_[1], f);
  }
  // Five-colour palette through stream 2: a byte per pixel.
  {
    const std::uint32_t colours[5] = {0x102030, 0xA0B0C0, 0xFF0000, 0x00FF00, 0x0000FF};
    Rect(u, 62, 10, 7, 9, rfb::TightEncoding);
    u.push_back(std::uint8_t(rfb::TightExplicitFilter | 2 << rfb::TightStreamShift));
    u.push_back(rfb::TightFilterPalette);
    u.push_back(4);
    for (const std::uint32_t c : colours) Rgb(u, c);
    Bytes f;
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 7; ++x) {
        // From three colours on the indexes are whole bytes. Here they run over 0..4, so each
        // palette entry is used, and the 63 bytes are enough to be compressed.
        const int i = (x * 3 + y) % 5;
        f.push_back(std::uint8_t(i));
        m.Set(62 + x, 10 + y, colours[i]);
      }
    Data(u, z_[2], f);
  }
  // Gradient through stream 3: each component as its difference from the clamped prediction.
  {
    constexpr int w = 24, h = 16;
    Rect(u, 70, 40, w, h, rfb::TightEncoding);
    u.push_back(std::uint8_t(rfb::TightExplicitFilter | 3 << rfb::TightStreamShift));
    u.push_back(rfb::TightFilterGradient);
    Bytes f;
    // Neighbours outside the rectangle count as 0. Inverting every fifth diagonal makes sharp
    // jumps that exercise the clamp: at (1, 1) red is predicted as 1 + 7 - 255, which clamps to 0,
    // so the value 8 is sent as 8.
    auto at = [](int x, int y, int k) {
      if (x < 0 || y < 0) return 0;
      const std::uint32_t p = (x + y) % 5 == 0 ? 0xFFFFFF - Photo(x, y) : Photo(x, y);
      return int(p >> (16 - 8 * k) & 0xFF);
    };
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        std::uint32_t rgb = 0;
        for (int k = 0; k < 3; ++k) {
          const int predicted = std::clamp(at(x - 1, y, k) + at(x, y - 1, k) - at(x - 1, y - 1, k), 0, 255);
          // The difference wraps to a byte and the decoder's addition wraps back. At (1, 0) red is
          // 7 and predicted 255: -248 is sent as 8, and 255 + 8 is 7 modulo 256.
          f.push_back(std::uint8_t(at(x, y, k) - predicted));
          rgb = rgb << 8 | std::uint32_t(at(x, y, k));
        }
        m.Set(70 + x, 40 + y, rgb);
      }
    Data(u, z_[3], f);
  }
  // A two-colour palette of width 8: 11 rows are 11 bytes (raw), 12 rows are 12 (compressed).
  for (const int rows : {11, 12}) {
    const int x0 = rows == 11 ? 0 : 8;
    Rect(u, x0, 40, 8, rows, rfb::TightEncoding);
    // These rectangles name stream 0 again. The 11-row one is raw and does not touch it, so the
    // 12-row one continues from the copy rectangle above.
    u.push_back(std::uint8_t(rfb::TightExplicitFilter));
    u.push_back(rfb::TightFilterPalette);
    u.push_back(1);
    Rgb(u, 0x0000FF);
    Rgb(u, 0xFFFF00);
    Bytes f;
    for (int y = 0; y < rows; ++y) {
      f.push_back(std::uint8_t(0xA5 ^ y));
      for (int x = 0; x < 8; ++x) m.Set(x0 + x, 40 + y, ((0xA5 ^ y) >> (7 - x) & 1) ? 0xFFFF00 : 0x0000FF);
    }
    const std::size_t before = u.size();
    Data(u, z_[0], f);
    // Checks the test's own encoder: only the raw form adds exactly the filtered bytes, so this
    // shows that the two cases really fall on either side of the threshold.
    EXPECT_EQ(u.size() - before == f.size(), rows == 11) << rows << " rows";
  }
  ASSERT_NO_FATAL_FAILURE(SendAndWait(u));
  EXPECT_EQ(session_->WaitForPicture([&] { return m.image; }), "");

  // Bits 0 and 2 end streams 0 and 2: fresh zlib streams follow in the same update.
  Bytes v = Update(2);
  z_[0].reset();
  z_[2].reset();
  for (const int stream : {0, 2}) {
    Rect(v, 0, 30 + stream, 40, 1, rfb::TightEncoding);
    // Both reset bits travel in the first rectangle's control byte, though it uses stream 0 only.
    // Stream 2's rectangle carries none, so it decodes only if a reset also reaches streams the
    // rectangle itself does not use.
    v.push_back(std::uint8_t(stream << rfb::TightStreamShift | (stream == 0 ? 0x05 : 0)));
    Bytes f;
    for (int x = 0; x < 40; ++x) Rgb(f, Photo(x, stream + 7)), m.Set(x, 30 + stream, Photo(x, stream + 7));
    Data(v, z_[stream], f);
  }
  ASSERT_NO_FATAL_FAILURE(SendAndWait(v));
  EXPECT_EQ(session_->WaitForPicture([&] { return m.image; }), "");
  EXPECT_EQ(session_->ui().Ended(), 0);
}

TEST_F(TightScripted, EightBitPixelsCarryFillCopyPaletteAndClampedGradient) {
  ASSERT_NO_FATAL_FAILURE(Start(Format8()));
  // The bytes below are one per pixel, so a viewer that had asked for another format would misread
  // the whole update.
  ASSERT_EQ(server_->ClientFormat().bitsPerPixel, 8);
  Model m(kW, kH);
  Bytes u = Update(3);
  Rect(u, 0, 0, kW, kH, rfb::TightEncoding);
  u.push_back(rfb::TightFill);
  u.push_back(Pixel8(0xFF8000));
  // The expected colour is what survives the 3-3-2 round trip, here 0xFF6D00 for 0xFF8000.
  m.Fill(0, 0, kW, kH, Shown8(Pixel8(0xFF8000)));
  {
    Rect(u, 0, 0, 40, 10, rfb::TightEncoding);
    u.push_back(0x00);
    Bytes f;
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 40; ++x) f.push_back(Pixel8(Photo(x, y))), m.Set(x, y, Shown8(Pixel8(Photo(x, y))));
    Data(u, z_[0], f);
  }
  {
    // Components of 3, 3 and 2 bits: predictions past a component's maximum are clamped to it.
    constexpr int w = 20, h = 12;
    Rect(u, 40, 20, w, h, rfb::TightEncoding);
    u.push_back(std::uint8_t(rfb::TightExplicitFilter | 1 << rfb::TightStreamShift));
    u.push_back(rfb::TightFilterGradient);
    const int max[3] = {7, 7, 3}, shift[3] = {0, 3, 6};
    // Works on packed components, not on 0..255 values. The scattered 0xFF pixels put all three
    // components at their maximum, so that neighbour sums can overshoot.
    auto at = [&](int x, int y, int k) {
      if (x < 0 || y < 0) return 0;
      return int(((x * 5 + y * 3) % 9 == 0 ? 0xFF : Pixel8(Photo(x * 9, y * 11))) >> shift[k] & max[k]);
    };
    Bytes f;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        unsigned stored = 0, pixel = 0;
        for (int k = 0; k < 3; ++k) {
          const int predicted = std::clamp(at(x - 1, y, k) + at(x, y - 1, k) - at(x - 1, y - 1, k), 0, max[k]);
          // Differences wrap within the component's own width and must not spill into its
          // neighbour: value 1 with prediction 7 stores -6 & 7 = 2, and 7 + 2 wraps back to 1.
          stored |= unsigned((at(x, y, k) - predicted) & max[k]) << shift[k];
          pixel |= unsigned(at(x, y, k)) << shift[k];
        }
        f.push_back(std::uint8_t(stored));
        m.Set(40 + x, 20 + y, Shown8(pixel));
      }
    Data(u, z_[1], f);
  }
  ASSERT_NO_FATAL_FAILURE(SendAndWait(u));
  EXPECT_EQ(session_->WaitForPicture([&] { return m.image; }), "");
  EXPECT_EQ(session_->ui().Ended(), 0);
}

// Peak signal-to-noise ratio of `got` against `want` over the area, in dB.
double Psnr(const peers::RgbImage& want, const peers::RgbImage& got, int x0, int y0, int w, int h) {
  // The squared error is averaged over all three channels. A mean of about 65, or some 8 levels
  // per sample, gives 30 dB; identical areas return 99 to avoid dividing by zero.
  double sum = 0;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x)
      for (int k = 0; k < 3; ++k) {
        const double d = double(want.At(x, y)[k]) - double(got.At(x, y)[k]);
        sum += d * d;
      }
  const double mse = sum / (3.0 * w * h);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Photograph-like content, what JPEG is sent for.
std::uint32_t Smooth(int x, int y) { return content::Pixel(content::Kind::kPhoto, x, y, 64, 48, 3); }

Bytes Jpeg(int w, int h, int quality) {
  // Room for the uncompressed pixels plus 4096 bytes of headers, cut down afterwards to the size
  // reported. A size of 0 leaves the vector empty, which tests check before relying on the image.
  Bytes out(std::size_t(w) * h * 3 + 4096);
  // The row callback captures nothing, so the width reaches it through the context pointer, &w.
  const std::size_t n = tightjpeg::Compress(
      w, h, quality,
      [](const void* width, int y, std::uint8_t* rgb) {
        for (int x = 0; x < *static_cast<const int*>(width); ++x, rgb += 3) {
          const std::uint32_t p = Smooth(x, y);
          rgb[0] = std::uint8_t(p >> 16), rgb[1] = std::uint8_t(p >> 8), rgb[2] = std::uint8_t(p);
        }
      },
      &w, out);
  out.resize(n);
  return out;
}

TEST_F(TightScripted, JpegIsDrawnCloseToItsSourceAndAnImageOfAnotherSizeIsNot) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Model m(kW, kH);
  constexpr int w = 64, h = 48;
  const Bytes image = Jpeg(w, h, 95);
  ASSERT_FALSE(image.empty());
  Bytes u = Update(1);
  Rect(u, 8, 8, w, h, rfb::TightEncoding);
  u.push_back(rfb::TightJpeg);
  // JPEG data has its own compact length and bypasses Data: it uses no zlib stream and has no raw
  // form for short sizes.
  Compact(u, image.size());
  u.insert(u.end(), image.begin(), image.end());
  ASSERT_NO_FATAL_FAILURE(SendAndWait(u));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) m.Set(8 + x, 8 + y, Smooth(x, y));
  const peers::RgbImage got = session_->Picture();
  EXPECT_GE(Psnr(m.image, got, 8, 8, w, h), 30.0);
  // Pixel (7, 7) touches the rectangle's corner from outside. Nothing has been drawn there, so it
  // must still have the blue value 50 of the untouched picture.
  EXPECT_EQ(got.At(7, 7)[2], 50) << "drawn outside its rectangle";

  // An image of another size is read whole and not drawn; the next rectangle still decodes.
  const Bytes small = Jpeg(16, 16, 80);
  Bytes v = Update(2);
  Rect(v, 0, 0, 20, 20, rfb::TightEncoding);
  v.push_back(rfb::TightJpeg);
  Compact(v, small.size());
  v.insert(v.end(), small.begin(), small.end());
  Rect(v, 80, 0, 16, 16, rfb::TightEncoding);
  v.push_back(rfb::TightFill);
  Rgb(v, 0x00FF00);
  ASSERT_NO_FATAL_FAILURE(SendAndWait(v));
  const peers::RgbImage after = session_->Picture();
  EXPECT_EQ(after.At(0, 0)[2], 50);
  EXPECT_EQ(after.At(85, 5)[1], 255);
  EXPECT_EQ(session_->ui().Ended(), 0);
}

// Drawn straight into the framebuffer's rows, a JPEG rectangle shows exactly what the
// decompressor hands out through its batch of rows, whatever format the viewer asked pixels in.
// A JPEG image read whole that libjpeg cannot decode (or only in part) is logged; the stream is in
// step, so the update's next rectangle is drawn and the session goes on.
TEST_F(TightScripted, ABrokenJpegReadWholeIsLoggedAndTheUpdateGoesOn) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Begins with the JPEG start marker, so the decoder fails on what follows it. In both cases the
  // announced length equals the bytes sent, which keeps the stream in step.
  Bytes notJpeg = {0xFF, 0xD8};
  notJpeg.resize(40, 0x42);
  Bytes half = Jpeg(8, 8, 90);
  half.resize(half.size() / 2);
  // Both cases run in one session, each with its own fill colour, so the second cannot pass on the
  // fill left by the first.
  const struct {
    const char* name;
    Bytes image;
    std::uint32_t after;
  } cases[] = {{"not JPEG", notJpeg, 0x00FF00}, {"cut in half", half, 0x0000FF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes u = Update(2);
    Rect(u, 0, 0, 8, 8, rfb::TightEncoding);
    u.push_back(rfb::TightJpeg);
    Compact(u, c.image.size());
    u.insert(u.end(), c.image.begin(), c.image.end());
    Rect(u, 80, 0, 16, 16, rfb::TightEncoding);
    u.push_back(rfb::TightFill);
    Rgb(u, c.after);
    ASSERT_NO_FATAL_FAILURE(SendAndWait(u));
    const peers::RgbImage got = session_->Picture();
    EXPECT_EQ(got.At(85, 5)[1], (c.after >> 8) & 0xFF);
    EXPECT_EQ(got.At(85, 5)[2], c.after & 0xFF);
    EXPECT_EQ(session_->ui().Ended(), 0);
  }
}

TEST_F(TightScripted, JpegDrawnInPlaceEqualsTheBatchRowsInEveryClientFormat) {
  // The rectangle starts at (24, 24) and ends on the last column and row, so writing past a row or
  // past the last one would leave the framebuffer.
  constexpr int w = 72, h = 40, x0 = kW - w, y0 = kH - h;  // up to the framebuffer's corner
  const Bytes image = Jpeg(w, h, 90);
  ASSERT_FALSE(image.empty());
  std::vector<std::uint32_t> want(std::size_t(w) * h);
  {
    decoders::JpegDecompressor batch;
    // The reference picture: rows arrive in batches, with the stride counted in pixels, and are
    // packed here into w pixels per row as 0xRRGGBB.
    ASSERT_EQ(batch.Decode(
                  image, w, h,
                  [](void* context, int y, int count, const std::uint32_t* rows, std::size_t stride) {
                    auto* out = static_cast<std::uint32_t*>(context);
                    for (int r = 0; r < count; ++r)
                      std::copy_n(rows + std::size_t(r) * stride, w, out + std::size_t(y + r) * w);
                  },
                  want.data()),
              decoders::JpegResult::kDrawn);
  }
  // The comparison below is exact for each format, so JPEG colours must reach the picture without
  // being reduced to the client's 16 or 8 bits.
  const struct {
    const char* name;
    rfb::PixelFormat format;
  } formats[] = {{"32-bit", {}},
                 {"32-bit big-endian", {32, 24, 1, 1, 255, 255, 255, 16, 8, 0}},
                 {"16-bit", {16, 16, 0, 1, 31, 63, 31, 11, 5, 0}},
                 {"8-bit", Format8()}};
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    // Start replaces the server first, so the previous session has to be gone by then. On the
    // first pass there is nothing to release.
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Start(f.format));
    Bytes u = Update(1);
    Rect(u, x0, y0, w, h, rfb::TightEncoding);
    u.push_back(rfb::TightJpeg);
    Compact(u, image.size());
    u.insert(u.end(), image.begin(), image.end());
    ASSERT_NO_FATAL_FAILURE(SendAndWait(u));
    const peers::RgbImage got = session_->Picture();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::uint32_t p = want[std::size_t(y) * w + std::size_t(x)];
        const std::uint8_t rgb[3] = {std::uint8_t(p >> 16), std::uint8_t(p >> 8), std::uint8_t(p)};
        // ASSERT stops at the first wrong sample; otherwise one fault could report up to 72 * 40 *
        // 3 = 8640 failures.
        for (int k = 0; k < 3; ++k) ASSERT_EQ(got.At(x0 + x, y0 + y)[k], rgb[k]) << x << "," << y << " channel " << k;
      }
    EXPECT_EQ(got.At(x0 - 1, y0 - 1)[2], 50) << "drawn outside its rectangle";
    EXPECT_EQ(session_->ui().Ended(), 0);
  }
}

struct HostileCase {
  const char* name;
  std::function<Bytes()> rect;  // one Tight rectangle at (0, 0)
  bool cutShort = false;        // the server goes away after it
};

// The head begins with Tight's control byte, whose high four bits choose the form; the rest is
// whatever the case needs to break.
Bytes TightRect(int w, int h, std::initializer_list<std::uint8_t> head) {
  Bytes u = Update(1);
  Rect(u, 0, 0, unsigned(w), unsigned(h), rfb::TightEncoding);
  u.insert(u.end(), head);
  return u;
}

TEST(TightHostileServer, BrokenRectanglesEndTheConnectionCleanly) {
  // Small sizes keep some cases in the raw form: the 4 x 2 palette case needs 8 index bytes, under
  // the threshold of 12, and its fourth index is 3 where only 0..2 exist. The last case announces
  // 0x7F + (1 << 7) = 255 bytes but sends two.
  const HostileCase cases[] = {
      {"subencoding 10", [] { return TightRect(8, 8, {0xA0, 1, 2, 3}); }},
      {"filter 3", [] { return TightRect(8, 8, {0x40, 3, 0, 0, 0}); }},
      {"palette of one colour", [] { return TightRect(8, 8, {0x40, 1, 0, 1, 2, 3}); }},
      {"palette index beyond a 3-colour palette",
       [] { return TightRect(4, 2, {0x40, 1, 2, 1, 1, 1, 2, 2, 2, 3, 3, 3, 0, 1, 2, 3, 0, 1, 2, 0}); }},
      {"compact length 0", [] { return TightRect(8, 8, {0x00, 0x00}); }},
      {"zlib data that is not zlib",
       [] {
         Bytes u = TightRect(8, 8, {0x00, 16});
         u.resize(u.size() + 16, 0xEE);
         return u;
       }},
      {"zlib data one row short",
       [] {
         std::shared_ptr<void> z;
         Bytes u = TightRect(8, 8, {0x00});
         // A valid zlib stream that inflates to 168 bytes where 8 x 8 pixels need 192. The next
         // case inflates to 216, so both too little and too much output must be refused.
         Data(u, z, Bytes(8 * 7 * 3, 0x11));
         return u;
       }},
      {"zlib data one row long",
       [] {
         std::shared_ptr<void> z;
         Bytes u = TightRect(8, 8, {0x00});
         Data(u, z, Bytes(8 * 9 * 3, 0x11));
         return u;
       }},
      {"JPEG of length 0", [] { return TightRect(8, 8, {0x90, 0x00}); }},
      {"compressed data cut short by the server",
       [] { return TightRect(8, 8, {0x00, 0xFF, 0x01, 0x78, 0x9C}); }, true},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    long ended = 0;
    // Starts at -1 so that the 0 expected below can only come from RunHostile, not from an
    // untouched variable.
    int updates = -1;
    ASSERT_NO_FATAL_FAILURE(RunHostile(kW, kH, rfb::TightEncoding, c.rect(), c.cutShort, &ended, &updates));
    // The end code tells the two endings apart: 1 when the viewer gives up on bad data, 2 when the
    // server goes away in the middle of a rectangle. In both, no update may be reported as
    // processed.
    EXPECT_EQ(ended, c.cutShort ? 2 : 1);
    EXPECT_EQ(updates, 0);
  }
}

}  // namespace
