// The viewer's Tight and ZRLE decoders against x11vnc and Xtigervnc serving Xvfb displays:
// lossless pictures equal XGetImage byte for byte after the full update, a paint and a window
// move; JPEG pictures stay within 30 dB PSNR of the screen, as libvncclient's (rfbgrab) do from
// the same server (each gets its own stream, so both are held to the screen).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "rfb/encodingConstants.h"
#include "tests/peers/support/EncodingRelay.h"
#include "tests/peers/support/Image.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/TigerVncServer.h"
#include "tests/peers/support/X11VncServer.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/peers/viewer_displays.h"
#include "tests/peers/viewer_session.h"
#include "tests/support/TempRoot.h"

namespace {

using namespace viewertest;

constexpr char kPassword[] = "secret12";
constexpr double kMinPsnr = 30.0;

// Narrows the viewer's SetEncodings to its first entry, CopyRect, Raw and the compression,
// quality and LastRect pseudo-encodings, in the viewer's order.
std::vector<std::int32_t> FirstAndPseudo(const std::vector<std::int32_t>& listed) {
  const auto kept = [](std::int32_t e) {
    return e == rfb::CopyRectEncoding || e == rfb::RawEncoding || e == rfb::LastRectPseudoEncoding ||
           (e >= rfb::CompressLevelPseudoEncoding && e <= rfb::CompressLevelPseudoEncoding + rfb::PseudoLevelMax) ||
           (e >= rfb::QualityLevelPseudoEncoding && e <= rfb::QualityLevelPseudoEncoding + rfb::PseudoLevelMax);
  };
  std::vector<std::int32_t> out = {listed[0]};
  for (std::size_t i = 1; i < listed.size(); ++i)
    if (kept(listed[i])) out.push_back(listed[i]);
  return out;
}

// Lossless: a full update, a new picture painted while connected, and a moved area, each equal
// to the display byte for byte.
void CheckLossless(int port, const std::string& display, const std::vector<std::string>& env, int encoding) {
  VNCOptions options;
  options.preferredEncoding = encoding;
  options.preset = 3;  // a chosen encoding: no autodetect
  options.qualityLevel = -1;  // no quality level: no JPEG
  Session session(port, options, kPassword);
  ASSERT_TRUE(session.ok());
  auto screen = [&] { return peers::GrabDisplay(display); };
  EXPECT_EQ(session.WaitForPicture(screen), "") << "full update";
  ASSERT_NO_FATAL_FAILURE(Paint(env, "-photo"));
  EXPECT_EQ(session.WaitForPicture(screen), "") << "after a paint";
  ASSERT_NO_FATAL_FAILURE(CopyArea(display, 0, 0, 200, 150, 60, 40));
  EXPECT_EQ(session.WaitForPicture(screen), "") << "after a move";
  EXPECT_EQ(session.conn().LastEncoding(), encoding);
  EXPECT_EQ(session.ui().Ended(), 0);
}

// JPEG: the viewer's picture and rfbgrab's from the same server both within kMinPsnr of the screen.
void CheckJpeg(int port, const std::string& display, const std::string& grabAddress, const std::string& ppm) {
  VNCOptions options;
  options.preferredEncoding = rfb::TightEncoding;
  options.preset = 3;  // a chosen encoding: no autodetect
  options.qualityLevel = 8;
  Session session(port, options, kPassword);
  ASSERT_TRUE(session.ok());
  double psnr = 0;
  WaitFor([&] { return (psnr = Psnr(peers::GrabDisplay(display), session.Picture())) >= kMinPsnr; });
  EXPECT_GE(psnr, kMinPsnr) << "our viewer";
  EXPECT_NE(peers::CompareImages(peers::GrabDisplay(display), session.Picture()), "") << "no JPEG was sent";
  EXPECT_EQ(session.ui().Ended(), 0);
  const peers::RunResult r =
      peers::Run({peers::RfbGrabProgram(), "-p", kPassword, "-q", "8", "-o", ppm, grabAddress, "tight"},
                 {"ASAN_OPTIONS=detect_leaks=0"}, Millis(30000));  // libvncclient leaks its JPEG decompressor
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_GE(Psnr(peers::GrabDisplay(display), peers::ReadPpm(ppm)), kMinPsnr) << "libvncclient";
}

TEST(ViewerCompressedPeer, X11VncTightAndZrleAreExact) {
  if (!HavePrograms({"Xvfb", "x11vnc"})) GTEST_SKIP() << "Xvfb or x11vnc is not installed";
  peers::TempDir dir;
  const std::string passwd = dir.path() + "/passwd";
  peers::MakePasswordFile(passwd, kPassword);
  for (const int encoding : {rfb::TightEncoding, rfb::ZRLEEncoding}) {
    SCOPED_TRACE(encoding);
    peers::XvfbServer display(320, 240);
    ASSERT_NO_FATAL_FAILURE(Paint(display.Env(), "-pattern"));
    peers::X11VncServer server(display, passwd);
    CheckLossless(server.port(), display.display(), display.Env(), encoding);
  }
}

TEST(ViewerCompressedPeer, TigerVncTightAndZrleAreExact) {
  if (!HavePrograms({"Xtigervnc"})) GTEST_SKIP() << "Xtigervnc is not installed";
  peers::TempDir dir;
  const std::string passwd = dir.path() + "/passwd";
  peers::MakePasswordFile(passwd, kPassword);
  for (const int encoding : {rfb::TightEncoding, rfb::ZRLEEncoding}) {
    SCOPED_TRACE(encoding);
    peers::TigerVncServer server(320, 240, passwd);
    ASSERT_NO_FATAL_FAILURE(Paint(server.Env(), "-pattern"));
    peers::EncodingRelay relay(server.port(), FirstAndPseudo);
    CheckLossless(relay.port(), server.display(), server.Env(), encoding);
  }
}

TEST(ViewerCompressedPeer, TightJpegFromX11VncAndTigerVncIsCloseToTheScreen) {
  peers::TempDir dir;
  const std::string passwd = dir.path() + "/passwd";
  peers::MakePasswordFile(passwd, kPassword);
  if (HavePrograms({"Xvfb", "x11vnc"})) {
    SCOPED_TRACE("x11vnc");
    peers::XvfbServer display(320, 240);
    ASSERT_NO_FATAL_FAILURE(Paint(display.Env(), "-photo"));
    peers::X11VncServer server(display, passwd);
    CheckJpeg(server.port(), display.display(), server.Address(), dir.path() + "/x11vnc.ppm");
  }
  if (HavePrograms({"Xtigervnc"})) {
    SCOPED_TRACE("Xtigervnc");
    peers::TigerVncServer server(320, 240, passwd);
    ASSERT_NO_FATAL_FAILURE(Paint(server.Env(), "-photo"));
    peers::EncodingRelay relay(server.port(), FirstAndPseudo);
    CheckJpeg(relay.port(), server.display(), server.Address(), dir.path() + "/tiger.ppm");
  }
}

}  // namespace
