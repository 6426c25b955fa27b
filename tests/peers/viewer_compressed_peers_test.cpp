// The viewer's Tight and ZRLE decoders against x11vnc and Xtigervnc serving Xvfb displays:
// lossless pictures equal XGetImage byte for byte after the full update, a paint and a window
// move; JPEG pictures stay within 30 dB PSNR of the screen, as libvncclient's (rfbgrab) do from
// the same server (each gets its own stream, so both are held to the screen).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rfb/encodingConstants.h"
#include "tests/peers/support/Image.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/TigerVncServer.h"
#include "tests/peers/support/X11VncServer.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/peers/viewer_session.h"
#include "tests/support/TempRoot.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>

namespace {

using namespace viewertest;

constexpr char kPassword[] = "secret12";
constexpr double kMinPsnr = 30.0;

bool HavePrograms(const std::vector<const char*>& programs) {
  for (const char* p : programs)
    if (peers::FindProgram(p).empty()) return false;
  return true;
}

void Paint(const std::vector<std::string>& env, const char* picture) {
  const peers::RunResult r = peers::Run({peers::PaintProgram(), picture}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// Moves an area of the root window, as a window move does.
void CopyArea(const std::string& display, int x, int y, int w, int h, int dx, int dy) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  XGCValues values;
  values.subwindow_mode = IncludeInferiors;
  GC gc = XCreateGC(d, root, GCSubwindowMode, &values);
  XCopyArea(d, root, root, gc, x, y, unsigned(w), unsigned(h), dx, dy);
  XFreeGC(d, gc);
  XSync(d, False);
  XCloseDisplay(d);
}

double Psnr(const peers::RgbImage& a, const peers::RgbImage& b) {
  if (a.width != b.width || a.height != b.height || a.rgb.size() != b.rgb.size() || a.rgb.empty()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) {
    const double d = double(a.rgb[i]) - double(b.rgb[i]);
    sum += d * d;
  }
  const double mse = sum / double(a.rgb.size());
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// A loopback relay that narrows the viewer's SetEncodings to its first entry, CopyRect, Raw and
// the compression, quality and LastRect pseudo-encodings, so a server that chooses by its own
// order among the listed encodings sends the one under test. VNC authentication at 3.3 to 3.7.
class EncodingRelay {
 public:
  explicit EncodingRelay(int serverPort) : serverPort_(serverPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 1) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("relay: no loopback port");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~EncodingRelay() {
    ::shutdown(listen_, SHUT_RDWR);
    for (int fd : {client_.load(), server_.load()})
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    if (back_.joinable()) back_.join();
    for (int fd : {listen_, client_.load(), server_.load()})
      if (fd >= 0) ::close(fd);
  }
  int port() const { return port_; }

 private:
  static bool ReadAll(int fd, std::uint8_t* p, std::size_t n) {
    for (; n > 0;) {
      const ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r, n -= std::size_t(r);
    }
    return true;
  }
  static bool WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
    for (; n > 0;) {
      const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
      if (r <= 0) return false;
      p += r, n -= std::size_t(r);
    }
    return true;
  }
  bool Forward(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    return ReadAll(client_, b.data(), n) && WriteAll(server_, b.data(), n);
  }
  static bool Kept(std::int32_t e) {
    return e == rfb::CopyRectEncoding || e == rfb::RawEncoding || e == rfb::LastRectPseudoEncoding ||
           (e >= rfb::CompressLevelPseudoEncoding && e <= rfb::CompressLevelPseudoEncoding + rfb::PseudoLevelMax) ||
           (e >= rfb::QualityLevelPseudoEncoding && e <= rfb::QualityLevelPseudoEncoding + rfb::PseudoLevelMax);
  }
  void Run() {
    const int c = ::accept(listen_, nullptr, nullptr);
    if (c < 0) return;
    client_ = c;
    const int sv = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(serverPort_));
    if (::connect(sv, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(sv);
      return;
    }
    server_ = sv;
    back_ = std::thread([this] {
      std::uint8_t b[65536];
      for (;;) {
        const ssize_t r = ::recv(server_, b, sizeof b, 0);
        if (r <= 0 || !WriteAll(client_, b, std::size_t(r))) break;
      }
      ::shutdown(client_, SHUT_RDWR);
    });
    if (!Forward(12) || !Forward(16) || !Forward(1)) return;  // version, response, ClientInit
    for (;;) {
      std::uint8_t type = 0;
      if (!ReadAll(client_, &type, 1) || !WriteAll(server_, &type, 1)) break;
      bool ok = true;
      switch (type) {
        case 0: ok = Forward(19); break;
        case 2: {
          std::uint8_t head[3];
          if (!ReadAll(client_, head, 3)) return;
          const std::size_t n = std::size_t(head[1] << 8 | head[2]);
          std::vector<std::uint8_t> list(n * 4);
          if (!ReadAll(client_, list.data(), list.size()) || n == 0) return;
          std::vector<std::uint8_t> kept(list.begin(), list.begin() + 4);
          for (std::size_t i = 4; i < list.size(); i += 4) {
            const auto e = std::int32_t(std::uint32_t(list[i]) << 24 | std::uint32_t(list[i + 1]) << 16 |
                                        std::uint32_t(list[i + 2]) << 8 | list[i + 3]);
            if (Kept(e)) kept.insert(kept.end(), list.begin() + long(i), list.begin() + long(i) + 4);
          }
          std::vector<std::uint8_t> out = {head[0], std::uint8_t(kept.size() / 4 >> 8), std::uint8_t(kept.size() / 4)};
          out.insert(out.end(), kept.begin(), kept.end());
          ok = WriteAll(server_, out.data(), out.size());
          break;
        }
        case 3: ok = Forward(9); break;
        case 4: ok = Forward(7); break;
        case 5: ok = Forward(5); break;
        default: return;
      }
      if (!ok) break;
    }
  }

  int serverPort_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> client_{-1}, server_{-1};
  std::thread thread_, back_;
};

// Lossless: a full update, a new picture painted while connected, and a moved area, each equal
// to the display byte for byte.
void CheckLossless(int port, const std::string& display, const std::vector<std::string>& env, int encoding) {
  SessionOptions options;
  options.preferredEncoding = encoding;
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
  SessionOptions options;
  options.preferredEncoding = rfb::TightEncoding;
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
    EncodingRelay relay(server.port());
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
    EncodingRelay relay(server.port());
    CheckJpeg(relay.port(), server.display(), server.Address(), dir.path() + "/tiger.ppm");
  }
}

}  // namespace
