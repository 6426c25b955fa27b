// The viewer's update reading and its Raw, CopyRect, RRE, CoRRE and Hextile decoders: against
// a scripted server (exact bytes, hostile bytes), x11vnc and Xtigervnc serving Xvfb displays, and
// Orvane's own served side on a virtual desktop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "morvex/vncClientHooks.h"
#include "morvex/vncClientThread.h"
#include "morvex/vncServer.h"
#include "rfb/encodingConstants.h"
#include "tests/peers/support/Image.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/ScriptedRfbServer.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/TigerVncServer.h"
#include "tests/peers/support/X11VncServer.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/support/TempRoot.h"
#include "vncviewer/ClientConnection.h"
#include "win/display/Screen.h"
#include "win/display/VirtualDesktop.h"
#include "win/ui/MessageBox.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>

namespace {

using Millis = std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;
constexpr char kPassword[] = "secret12";
constexpr unsigned kSessionEnded = 1128;

// Records the frame messages and counts the updates drawn.
class RecordingUi : public ClientConnectionUi {
 public:
  explicit RecordingUi(std::string password = "") : password_(std::move(password)) {}
  std::optional<std::string> AskPassword() override { return password_; }
  void PostFrameMessage(unsigned message, unsigned long wParam) override {
    std::lock_guard g(mutex_);
    if (message == kSessionEnded) ended_ = long(wParam);
  }
  void UpdateProcessed(ClientConnection& conn) override {
    {
      std::lock_guard g(mutex_);
      ++updates_;
    }
    ClientConnectionUi::UpdateProcessed(conn);
  }
  long Ended() {
    std::lock_guard g(mutex_);
    return ended_;
  }
  int Updates() {
    std::lock_guard g(mutex_);
    return updates_;
  }

 private:
  std::string password_;
  std::mutex mutex_;
  long ended_ = 0;
  int updates_ = 0;
};

// Polls `done` every 20 ms, at most `tries` times.
bool WaitFor(const std::function<bool()>& done, int tries = 500) {
  for (int i = 0; i < tries; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(Millis(20));
  }
  return done();
}

// A connected viewer whose message loop runs on its own thread until the session is stopped.
class Session {
 public:
  Session(int port, SessionOptions options, std::string password = "") : ui_(std::move(password)) {
    win::MessageBoxScript script;
    conn_ = std::make_unique<ClientConnection>(options, 0, "127.0.0.1", port, ui_);
    ok_ = conn_->Run() == 1;
    if (ok_) reader_ = std::thread([this] { conn_->RunMessageLoop(); });
  }
  ~Session() {
    conn_->StopReadingThread();
    if (reader_.joinable()) reader_.join();
  }
  bool ok() const { return ok_; }
  ClientConnection& conn() { return *conn_; }
  RecordingUi& ui() { return ui_; }

  peers::RgbImage Picture() {
    peers::RgbImage image;
    image.rgb = conn_->FramebufferRgb(&image.width, &image.height);
    return image;
  }
  // Empty once the viewer's framebuffer equals what `expected` gives, else the last difference.
  std::string WaitForPicture(const std::function<peers::RgbImage()>& expected, int tries = 500) {
    std::string diff;
    WaitFor([&] { return (diff = peers::CompareImages(expected(), Picture())).empty() || ui_.Ended() != 0; }, tries);
    return ui_.Ended() != 0 ? diff + " (the session ended)" : diff;
  }

 private:
  RecordingUi ui_;
  std::unique_ptr<ClientConnection> conn_;
  std::thread reader_;
  bool ok_ = false;
};

// --- Scripted server: exact bytes --------------------------------------------------------------

constexpr int kW = 64, kH = 48;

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

void U16(Bytes& b, unsigned v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
void U32(Bytes& b, std::uint32_t v) {
  U16(b, v >> 16);
  U16(b, v & 0xFFFF);
}
void Pixel(Bytes& b, std::uint32_t rgb) {  // 0xRRGGBB as the 32-bit little-endian wire pixel
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(rgb >> (8 * i)));
}
void Rect(Bytes& b, unsigned x, unsigned y, unsigned w, unsigned h, std::int32_t encoding) {
  U16(b, x);
  U16(b, y);
  U16(b, w);
  U16(b, h);
  U32(b, std::uint32_t(encoding));
}
Bytes Update(std::uint16_t count) { return peers::ScriptedRfbServer::FramebufferUpdateHeader(count); }

// The independent picture: what the viewer must hold, painted pixel by pixel.
struct Model {
  peers::RgbImage image;
  Model() {
    image.width = kW;
    image.height = kH;
    image.rgb.assign(std::size_t(kW) * kH * 3, 0);
    Fill(0, 0, kW, kH, 0x000032);  // the loading background
  }
  void Set(int x, int y, std::uint32_t rgb) {
    std::uint8_t* p = &image.rgb[(std::size_t(y) * kW + x) * 3];
    p[0] = std::uint8_t(rgb >> 16);
    p[1] = std::uint8_t(rgb >> 8);
    p[2] = std::uint8_t(rgb);
  }
  std::uint32_t Get(int x, int y) const {
    const std::uint8_t* p = image.At(x, y);
    return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
  }
  void Fill(int x, int y, int w, int h, std::uint32_t rgb) {
    for (int j = y; j < y + h; ++j)
      for (int i = x; i < x + w; ++i) Set(i, j, rgb);
  }
};

std::uint32_t Photo(int x, int y) { return std::uint32_t(x * 4) << 16 | std::uint32_t(y * 5) << 8 | ((x ^ y) & 0xFF); }

class ScriptedUpdates : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<peers::ScriptedRfbServer>(kW, kH, True32(), "scripted");
    SessionOptions options;
    options.preferredEncoding = rfb::RawEncoding;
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

// --- Scripted server: hostile bytes ------------------------------------------------------------

struct HostileCase {
  const char* name;
  std::function<Bytes()> bytes;
};

TEST(ViewerHostileServer, BrokenUpdatesEndTheConnectionCleanly) {
  const HostileCase cases[] = {
      {"RRE with 2^32-1 subrectangles",
       [] {
         Bytes u = Update(1);
         Rect(u, 0, 0, 16, 16, rfb::RREEncoding);
         U32(u, 0xFFFFFFFF);
         Pixel(u, 0);
         return u;
       }},
      {"CoRRE with more subrectangles than pixels",
       [] {
         Bytes u = Update(1);
         Rect(u, 0, 0, 16, 16, rfb::CoRREEncoding);
         U32(u, 257);
         Pixel(u, 0);
         return u;
       }},
      {"RRE of a zero-size rectangle with subrectangles",
       [] {
         Bytes u = Update(1);
         Rect(u, 0, 0, 0, 0, rfb::RREEncoding);
         U32(u, 1);
         Pixel(u, 0);
         return u;
       }},
      {"rectangle past the right edge",
       [] {
         Bytes u = Update(1);
         Rect(u, kW - 4, 0, 8, 8, rfb::RawEncoding);
         return u;
       }},
      {"rectangle whose end wraps 16 bits",
       [] {
         Bytes u = Update(1);
         Rect(u, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, rfb::HextileEncoding);
         return u;
       }},
      {"zero-size rectangle outside the framebuffer",
       [] {
         Bytes u = Update(2);
         Rect(u, 0, 0, 0, 0, rfb::RawEncoding);
         Rect(u, kW + 1, 0, 0, 0, rfb::RawEncoding);
         return u;
       }},
      {"unknown encoding 3",
       [] {
         Bytes u = Update(1);
         Rect(u, 0, 0, 4, 4, 3);
         u.resize(u.size() + 64, 0xAB);
         return u;
       }},
      {"unknown pseudo-encoding",
       [] {
         Bytes u = Update(1);
         Rect(u, 0, 0, 4, 4, rfb::CacheEnablePseudoEncoding);
         return u;
       }},
      {"framebuffer size beyond the limit",
       [] {
         Bytes u = Update(1);
         Rect(u, 0, 0, 0xFFFF, 0xFFFF, rfb::NewFBSizePseudoEncoding);
         return u;
       }},
      {"unknown message type", [] { return Bytes{200, 0, 0, 0}; }},
      {"clipboard text beyond the limit", [] { return Bytes{3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}; }},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    peers::ScriptedRfbServer server(kW, kH, True32(), "hostile");
    SessionOptions options;
    options.preferredEncoding = rfb::RawEncoding;
    Session session(server.Port(), options);
    ASSERT_TRUE(session.ok());
    ASSERT_TRUE(server.WaitForUpdateRequest(Millis(10000)));
    ASSERT_TRUE(server.Send(c.bytes()));
    EXPECT_TRUE(WaitFor([&] { return session.ui().Ended() != 0; })) << "the session did not end";
    EXPECT_EQ(session.ui().Ended(), 1);
    EXPECT_EQ(session.ui().Updates(), 0);
  }
}

TEST(ViewerHostileServer, ARectangleCutShortByTheServerEndsTheSession) {
  peers::ScriptedRfbServer server(kW, kH, True32(), "short");
  SessionOptions options;
  options.preferredEncoding = rfb::RawEncoding;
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

// A loopback relay between the viewer and a server that narrows the viewer's SetEncodings to
// the first entry, CopyRect and Raw, so a server that chooses by its own preference among the
// listed encodings sends the one under test. Assumes VNC authentication at protocol 3.3 to 3.7.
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
    while (n > 0) {
      const ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= std::size_t(r);
    }
    return true;
  }
  static bool WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
      if (r <= 0) return false;
      p += r;
      n -= std::size_t(r);
    }
    return true;
  }
  bool Forward(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    return ReadAll(client_, b.data(), n) && WriteAll(server_, b.data(), n);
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
    // Version, challenge response, ClientInit.
    if (!Forward(12) || !Forward(16) || !Forward(1)) return;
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
          std::vector<std::uint8_t> out = {head[0], 0, 3};
          out.insert(out.end(), list.begin(), list.begin() + 4);
          out.insert(out.end(), {0, 0, 0, 1, 0, 0, 0, 0});
          ok = WriteAll(server_, out.data(), out.size());
          break;
        }
        case 3: ok = Forward(9); break;
        case 4: ok = Forward(7); break;
        case 5: ok = Forward(5); break;
        default: return;  // nothing else is sent in these tests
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

// --- Standard servers on Xvfb ------------------------------------------------------------------

bool HavePrograms(const std::vector<const char*>& programs) {
  for (const char* p : programs)
    if (peers::FindProgram(p).empty()) return false;
  return true;
}

// Moves an area of the root window, so a server that tracks copies can send CopyRect.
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

void Paint(const std::vector<std::string>& env, const char* picture) {
  const peers::RunResult r = peers::Run({peers::PaintProgram(), picture}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// A full update, a new picture painted while connected, and (where given) a copied area.
void CheckAgainstDisplay(int port, const std::string& display, const std::vector<std::string>& env, int encoding,
                         bool copy) {
  SessionOptions options;
  options.preferredEncoding = encoding;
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
  for (const int encoding : {rfb::RawEncoding, rfb::CopyRectEncoding, rfb::RREEncoding, rfb::CoRREEncoding,
                             rfb::HextileEncoding}) {
    SCOPED_TRACE(encoding);
    peers::XvfbServer display(320, 240);
    ASSERT_NO_FATAL_FAILURE(Paint(display.Env(), "-pattern"));
    peers::X11VncServer server(display, passwd);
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
    EncodingRelay relay(server.port());
    CheckAgainstDisplay(relay.port(), server.display(), server.Env(), encoding, true);
  }
}

// --- Orvane's served side on a virtual desktop -------------------------------------------------

class NoHooks : public vncClientHooks {};
NoHooks& Hooks() {
  static NoHooks* hooks = new NoHooks;  // detached protocol threads may outlive a test
  return *hooks;
}

constexpr long kOrvaneW = 320, kOrvaneH = 200;
constexpr long kCursorCorner = 32;

class ViewerOrvaneUpdates : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(testsupport::tempRoot[0], '\0');
    screen_ = std::make_shared<win::VirtualDesktop>(kOrvaneW, kOrvaneH, 32, true);
    // The served side draws its cursor into the picture: it is parked in the bottom-right corner,
    // which the comparison takes from the viewer.
    screen_->SetCursorPos({kOrvaneW - 1, kOrvaneH - 1});
    win::UseScreen(screen_);
    SetClientHooks(&Hooks());
    vncClientThread::Install(server_);
    server_.SetLoopbackOnly(true);
    server_.SetAutoPortBase(47600);
    ASSERT_TRUE(server_.SetListening(true));
  }
  void TearDown() override {
    server_.SetListening(false);
    server_.KillAuthClients();
    server_.KillUnauthClients();
    server_.WaitUntilAuthEmpty();
    server_.WaitUntilUnauthEmpty();
    SetClientHooks(nullptr);
    win::UseScreen(nullptr);
  }
  peers::RgbImage Served(Session& session) {
    const peers::RgbImage got = session.Picture();
    peers::RgbImage image;
    image.width = int(kOrvaneW);
    image.height = int(kOrvaneH);
    for (long y = 0; y < kOrvaneH; ++y)
      for (long x = 0; x < kOrvaneW; ++x) {
        if (x >= kOrvaneW - kCursorCorner && y >= kOrvaneH - kCursorCorner && got.width == image.width &&
            got.height == image.height) {
          image.rgb.insert(image.rgb.end(), got.At(int(x), int(y)), got.At(int(x), int(y)) + 3);
          continue;
        }
        const win::DWORD p = screen_->PixelAt(x, y);  // 0x00RRGGBB
        image.rgb.push_back(std::uint8_t(p >> 16));
        image.rgb.push_back(std::uint8_t(p >> 8));
        image.rgb.push_back(std::uint8_t(p));
      }
    return image;
  }
  std::shared_ptr<win::VirtualDesktop> screen_;
  vncServer server_;
};

TEST_F(ViewerOrvaneUpdates, EveryBasicEncodingShowsTheServedScreen) {
  int paints = 0;
  for (const int encoding : {rfb::RawEncoding, rfb::RREEncoding, rfb::CoRREEncoding, rfb::HextileEncoding}) {
    SCOPED_TRACE(encoding);
    screen_->PaintDefaultPicture();
    SessionOptions options;
    options.preferredEncoding = encoding;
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
