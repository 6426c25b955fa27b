// The decoder tests' viewer session and update writing.
#include "tests/peers/viewer_session.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <stdexcept>

#include "win/ui/MessageBox.h"
#include "tests/support/HeadlessUi.h"

namespace viewertest {

// ui_ is declared before conn_, so it exists before the connection is given it and is destroyed
// after it. A wanted pixel format is set before Run, and a format with zero bits per pixel leaves
// the connection's own choice. The reading thread starts only when Run returns 1, so check ok()
// first.
Session::Session(int port, VNCOptions options, std::string password, rfb::PixelFormat format)
    : ui_(std::move(password)) {
  win::MessageBoxScript script;
  conn_ = std::make_unique<ClientConnection>(FixedPreset(options), 0, "127.0.0.1", port, ui_);
  if (format.bitsPerPixel != 0) conn_->SetClientFormat(format);
  ok_ = conn_->Run() == 1;
  // The connection's own reading thread: StopReadingThread joins it before the socket is closed.
  if (ok_) conn_->StartReadingThread();
}

// Stops the reader while both members still exist. This also runs when Run failed and no thread
// was started.
Session::~Session() { conn_->StopReadingThread(); }

peers::RgbImage Session::Picture() {
  peers::RgbImage image;
  image.rgb = conn_->FramebufferRgb(&image.width, &image.height);
  return image;
}

// Calls expected afresh on each poll, so it may describe a changing picture. An ended session
// stops the wait early and makes the result non-empty even if the pictures match.
std::string Session::WaitForPicture(const std::function<peers::RgbImage()>& expected, int tries) {
  std::string diff;
  WaitFor([&] { return (diff = peers::CompareImages(expected(), Picture())).empty() || ui_.Ended() != 0; }, tries);
  return ui_.Ended() != 0 ? diff + " (the session ended)" : diff;
}

// The ASSERT macros return early and leave *ended and *updates unwritten, so callers should
// initialise both.
void RunHostile(int width, int height, int encoding, const Bytes& bytes, bool disconnect, long* ended, int* updates) {
  peers::ScriptedRfbServer server(width, height, True32(), "hostile");
  VNCOptions options;
  options.preferredEncoding = encoding;
  options.preset = 3;  // a chosen encoding: no autodetect
  Session session(server.Port(), options);
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(server.WaitForUpdateRequest(Millis(10000)));
  ASSERT_TRUE(server.Send(bytes));
  if (disconnect) server.Disconnect();
  // EXPECT rather than ASSERT: after a timeout the outputs are still filled in, with *ended at 0.
  EXPECT_TRUE(WaitFor([&] { return session.ui().Ended() != 0; })) << "the session did not end";
  *ended = session.ui().Ended();
  *updates = session.ui().Updates();
}

rfb::PixelFormat True32() {
  rfb::PixelFormat f;
  f.bitsPerPixel = 32;
  f.depth = 24;
  f.trueColour = 1;
  f.redMax = f.greenMax = f.blueMax = 255;
  f.redShift = 16;
  f.greenShift = 8;
  f.blueShift = 0;
  return f;
}

// Full red and blue without green is 7 | 3 << 6 = 0xC7.
rfb::PixelFormat Format8() {
  rfb::PixelFormat f;
  f.bitsPerPixel = 8;
  f.depth = 8;
  f.trueColour = 1;
  f.redMax = 7;
  f.greenMax = 7;
  f.blueMax = 3;
  f.redShift = 0;
  f.greenShift = 3;
  f.blueShift = 6;
  return f;
}

// High byte first, as RFB sends integers; bits above the low 16 are dropped.
void U16(Bytes& b, unsigned v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
void U32(Bytes& b, std::uint32_t v) {
  U16(b, v >> 16);
  U16(b, v & 0xFFFF);
}
// A negative encoding goes out in two's complement: -223 becomes FF FF FF 21.
void Rect(Bytes& b, unsigned x, unsigned y, unsigned w, unsigned h, std::int32_t encoding) {
  U16(b, x);
  U16(b, y);
  U16(b, w);
  U16(b, h);
  U32(b, std::uint32_t(encoding));
}

// Low byte first, unlike U32: 0x112233 gives 33 22 11 00.
void Pixel(Bytes& b, std::uint32_t rgb) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(rgb >> (8 * i)));
}

double Psnr(const peers::RgbImage& a, const peers::RgbImage& b) {
  if (a.width != b.width || a.height != b.height || a.rgb.size() != b.rgb.size() || a.rgb.empty()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) {
    const double d = double(a.rgb[i]) - double(b.rgb[i]);
    sum += d * d;
  }
  const double mse = sum / double(a.rgb.size());
  // Equal pictures would divide by zero, hence the fixed 99. If every sample is off by 5, mse is
  // 25 and the result about 34.15 dB.
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Later output refers back to earlier data, so the receiver must inflate the results in call order
// with one stream.
Bytes Deflate(std::shared_ptr<void>& z, const Bytes& in) {
  if (!z) {
    auto* zs = new z_stream{};
    if (deflateInit(zs, 6) != Z_OK) throw std::runtime_error("deflateInit");
    // A shared_ptr<void> can't know the real type, so the deleter ends the stream and then frees
    // it.
    z = std::shared_ptr<void>(zs, [](void* p) {
      deflateEnd(static_cast<z_stream*>(p));
      delete static_cast<z_stream*>(p);
    });
  }
  auto* zs = static_cast<z_stream*>(z.get());
  Bytes out(deflateBound(zs, uLong(in.size())) + 64);
  zs->next_in = const_cast<Bytef*>(in.data());
  zs->avail_in = uInt(in.size());
  zs->next_out = out.data();
  zs->avail_out = uInt(out.size());
  // The sync flush brings out all pending data on a byte boundary while keeping the stream open
  // for the next call.
  if (deflate(zs, Z_SYNC_FLUSH) != Z_OK || zs->avail_in != 0) throw std::runtime_error("deflate");
  out.erase(out.end() - zs->avail_out, out.end());
  return out;
}

peers::RgbImage LoadingPicture(int width, int height) {
  testsupport::HeadlessUi ui;
  ClientConnection conn(VNCOptions{}, 0, "127.0.0.1", 1, ui);
  conn.SetFramebufferSize(width, height);
  conn.CreateLocalImage();
  peers::RgbImage image;
  image.rgb = conn.FramebufferRgb(&image.width, &image.height);
  return image;
}

// Starting from the loading picture lets pixels that no update touches still compare equal.
Model::Model(int width, int height) : image(LoadingPicture(width, height)) {}
// Rows are packed at three bytes per pixel: at width 640, (2, 1) starts at byte 1926. Coordinates
// aren't checked and must lie inside the picture.
void Model::Set(int x, int y, std::uint32_t rgb) {
  std::uint8_t* p = &image.rgb[(std::size_t(y) * std::size_t(image.width) + std::size_t(x)) * 3];
  p[0] = std::uint8_t(rgb >> 16);
  p[1] = std::uint8_t(rgb >> 8);
  p[2] = std::uint8_t(rgb);
}
std::uint32_t Model::Get(int x, int y) const {
  const std::uint8_t* p = image.At(x, y);
  return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
}
void Model::Fill(int x, int y, int w, int h, std::uint32_t rgb) {
  for (int j = y; j < y + h; ++j)
    for (int i = x; i < x + w; ++i) Set(i, j, rgb);
}

}  // namespace viewertest
