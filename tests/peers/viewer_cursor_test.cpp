// Cursor shapes from x11vnc: the viewer's soft cursor holds the same shape (size, hot spot, mask
// and colours) that libvncclient (rfbgrab) receives from the same server. On an Xvfb display
// x11vnc sends its own arrow rather than the X cursor, so the second decoder is the oracle.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/XvfbServer.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/decoders/CursorDecoder.h"
#include "win/ui/MessageBox.h"
#include "tests/support/HeadlessUi.h"

namespace {

// Asks one x11vnc for its cursor twice, first through rfbgrab and then through the viewer, and
// compares the two answers pixel by pixel. rfbgrab writes its shape to a text file, which
// ReadShape turns into a ShapeFile. The viewer's reading thread receives the other shape while the
// test polls for it. This password goes into the server's password file, to rfbgrab and to the
// viewer, so all three agree.
constexpr char kPassword[] = "secret12";

class ThreadUi : public testsupport::HeadlessUi {
 public:
  std::optional<std::string> AskPassword() override { return std::string(kPassword); }
  bool StartSession(ClientConnection& conn) override {
    conn.StartReadingThread();
    return true;
  }
};

// rfbgrab -k: "W H XHOT YHOT BPP", rows of 0/1, rows of hex pixels (red, green, blue bytes first).
struct ShapeFile {
  int width = 0, height = 0, xhot = 0, yhot = 0, bytesPerPixel = 0;
  // One string a row and one character a pixel, so mask[y][x] is the pixel at column x.
  std::vector<std::string> mask;
  std::vector<std::vector<std::string>> pixels;
};

std::optional<ShapeFile> ReadShape(const std::string& path) {
  std::ifstream in(path);
  ShapeFile s;
  if (!(in >> s.width >> s.height >> s.xhot >> s.yhot >> s.bytesPerPixel)) return std::nullopt;
  // Checked before any row is read, so a damaged header can't drive the loops or the allocation of
  // rows.
  if (s.width <= 0 || s.height <= 0 || s.width > 256 || s.height > 256) return std::nullopt;
  for (int y = 0; y < s.height; ++y) {
    std::string row;
    // The length must match the width, because the test later indexes the row by every x below it.
    if (!(in >> row) || int(row.size()) != s.width) return std::nullopt;
    s.mask.push_back(row);
  }
  for (int y = 0; y < s.height; ++y) {
    std::vector<std::string> row(std::size_t(s.width));
    // Six digits is the least that holds red, green and blue; longer entries are kept whole and
    // cut when compared.
    for (std::string& p : row)
      if (!(in >> p) || p.size() < 6) return std::nullopt;
    s.pixels.push_back(row);
  }
  return s;
}

TEST(ViewerCursorPeer, X11VncShapeMatchesWhatLibvncclientReceives) {
  if (peers::FindProgram("Xvfb").empty() || peers::FindProgram("x11vnc").empty())
    GTEST_SKIP() << "Xvfb or x11vnc is not installed";
  peers::TempDir dir;
  const std::string passwd = dir.path() + "/passwd";
  peers::MakePasswordFile(passwd, kPassword);
  peers::XvfbServer display(320, 240);
  // x11vnc of its own: the shared starter switches cursor shapes off.
  const int port = peers::FreeLoopbackPort();
  peers::Process server({"x11vnc", "-display", display.display(), "-rfbport", std::to_string(port), "-localhost",
                         "-noipv6", "-rfbauth", passwd, "-forever", "-shared", "-norc", "-nonap", "-cursor", "most"});
  // Both clients connect to this port, so neither may start before the server reports that it
  // listens.
  ASSERT_TRUE(server.WaitForLine(peers::Stream::kErr, {"Listening for VNC connections on TCP port"},
                                 std::chrono::milliseconds(15000)));
  const std::string file = dir.path() + "/shape.txt";
  const peers::RunResult grab = peers::Run({peers::RfbGrabProgram(), "-p", kPassword, "-C", "-w", "2000", "-k", file,
                                            "-o", dir.path() + "/out.ppm", "127.0.0.1:" + std::to_string(port), "raw"});
  ASSERT_EQ(grab.exitCode, 0) << grab.err;
  const std::optional<ShapeFile> want = ReadShape(file);
  ASSERT_TRUE(want) << "libvncclient got no cursor shape";
  ASSERT_EQ(want->bytesPerPixel, 4);

  win::MessageBoxScript script;
  VNCOptions options;
  options.preferredEncoding = rfb::RawEncoding;
  options.preset = 3;  // a chosen encoding: no autodetect
  options.remoteCursorShapes = true;
  // Declared before conn, so it is destroyed after the connection that uses it.
  ThreadUi ui;
  ClientConnection conn(options, 0, "127.0.0.1", port, ui);
  ASSERT_EQ(conn.Run(), 1);
  SoftCursorInfo info;
  bool got = false;
  // Polls for up to 500 x 20 ms, about 10 seconds, and stops at the first shape.
  for (int i = 0; i < 500 && !(got = conn.GetCursorInfo(info)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(got) << "no cursor shape arrived";
  EXPECT_EQ(info.hotX, want->xhot);
  EXPECT_EQ(info.hotY, want->yhot);
  // Equal sizes are asserted, not just expected, since the loops below index both shapes with the
  // same x and y.
  ASSERT_EQ(info.width, want->width);
  ASSERT_EQ(info.height, want->height);
  int covered = 0;
  for (int y = 0; y < info.height; ++y)
    for (int x = 0; x < info.width; ++x) {
      SCOPED_TRACE(testing::Message() << "(" << x << "," << y << ")");
      const std::size_t k = std::size_t(y) * info.width + x;
      const bool inMask = want->mask[std::size_t(y)][std::size_t(x)] == '1';
      ASSERT_EQ(info.mask[k] != 0, inMask);
      // Colours outside the mask are not compared.
      if (!inMask) continue;
      ++covered;
      const win::COLORREF c = info.image[k];
      char hex[8];
      // Lower-case digits, two a channel: red 255, green 128, blue 0 gives "ff8000", which with
      // its terminator fits in the 8 bytes.
      std::snprintf(hex, sizeof hex, "%02x%02x%02x", win::GetRValue(c), win::GetGValue(c), win::GetBValue(c));
      EXPECT_EQ(want->pixels[std::size_t(y)][std::size_t(x)].substr(0, 6), hex);
    }
  // Two empty masks would agree everywhere without one colour being compared.
  EXPECT_GT(covered, 0);
  conn.StopReadingThread();
}

}  // namespace
