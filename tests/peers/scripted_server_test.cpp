// The scripted RFB server: its handshake and message parsing seen from a plain socket, and
// rfbgrab (libvncclient) decoding a raw update it serves in each viewer format.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/peers/support/Image.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/ScriptedRfbServer.h"
#include "tests/peers/support/TempDir.h"

namespace {

using peers::Millis;
using Bytes = std::vector<std::uint8_t>;

// Little-endian true colour with 8-bit channels: red sits at bit 16, green at 8, blue at 0, so a
// pixel's bytes go out as blue, green, red, unused.
constexpr rfb::PixelFormat kScreen32 = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0};

// A connected plain socket, for driving the server byte by byte.
class RawViewer {
 public:
  explicit RawViewer(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(std::uint16_t(port));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // A recv that gets nothing for ten seconds fails, so a silent server makes a check fail
    // instead of hanging the test.
    const timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RawViewer() { close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed connection into a false result; without it SIGPIPE
  // would end the test program. A partial send also counts as failure.
  bool Write(const Bytes& b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }
  // Loops because TCP may deliver the bytes in pieces. The result is shorter than n after a close,
  // an error or the time-out, so callers check its size or contents.
  Bytes Read(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += std::size_t(r);
    }
    out.resize(got);
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Plays the viewer's part of a protocol 3.3 handshake without authentication and returns all the
// server sent, joined in order. In 3.3 the server alone picks the security type, so nothing is
// answered between reading it and sending the shared flag.
Bytes Handshake(RawViewer& v) {
  const Bytes version = v.Read(12);
  v.Write(Bytes{'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '3', '\n'});
  const Bytes security = v.Read(4);
  v.Write(Bytes{1});
  Bytes all = version;
  all.insert(all.end(), security.begin(), security.end());
  // The fixed part of ServerInit: width, height, a 16-byte pixel format and the name length, 24
  // bytes in all. Only when it arrived whole may the length be read from it.
  Bytes init = v.Read(2 + 2 + 16 + 4);
  if (init.size() == 24) {
    // The length is big-endian: 0, 0, 0, 4 for "demo" asks for four more bytes.
    const Bytes name = v.Read(std::size_t(init[20]) << 24 | init[21] << 16 | init[22] << 8 | init[23]);
    init.insert(init.end(), name.begin(), name.end());
  }
  all.insert(all.end(), init.begin(), init.end());
  return all;
}

TEST(ScriptedRfbServerTest, HandshakeAndClientMessagesAreParsed) {
  peers::ScriptedRfbServer server(300, 200, kScreen32, "demo");
  RawViewer viewer(server.Port());
  ASSERT_TRUE(viewer.connected());
  // After the version comes security type 1 (none), then 300 as 0x012C, 200 as 0x00C8, the pixel
  // format with its three padding bytes, and the counted name.
  const Bytes expected = {'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '3', '\n', 0, 0, 0, 1,
                          0x01, 0x2C, 0x00, 0xC8, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0,
                          0, 0, 0, 4, 'd', 'e', 'm', 'o'};
  EXPECT_EQ(Handshake(viewer), expected);

  // SetPixelFormat (BGR233), SetEncodings (hextile, raw, richcursor), a key and a pointer
  // event, cut text, then an update request.
  Bytes msgs = {0, 0, 0, 0, 8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6, 0, 0, 0,
                2, 0, 0, 3, 0, 0, 0, 5, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x11,
                4, 1, 0, 0, 0, 0, 0, 0x61, 5, 0, 0, 1, 0, 2,
                6, 0, 0, 0, 0, 0, 0, 2, 'h', 'i',
                3, 1, 0, 10, 0, 20, 0, 30, 0, 40};
  // One write carries all the messages, so the server has to find their boundaries itself. The
  // update request comes last: once it is reported, the format and encodings ahead of it have been
  // parsed too.
  ASSERT_TRUE(viewer.Write(msgs));
  const auto request = server.WaitForUpdateRequest(Millis(10000));
  ASSERT_TRUE(request.has_value());
  EXPECT_TRUE(request->incremental);
  EXPECT_EQ(request->x, 10);
  EXPECT_EQ(request->y, 20);
  EXPECT_EQ(request->width, 30);
  EXPECT_EQ(request->height, 40);
  const rfb::PixelFormat bgr233 = {8, 8, 0, 1, 7, 7, 3, 0, 3, 6};
  EXPECT_EQ(server.ClientFormat(), bgr233);
  // The list keeps the viewer's order, and encodings are signed: 0xFFFFFF11 reads as -239.
  EXPECT_EQ(server.Encodings(), (std::vector<std::int32_t>{5, 0, -239}));
  EXPECT_TRUE(server.HasEncoding(-239));
  EXPECT_FALSE(server.HasEncoding(7));
  EXPECT_EQ(server.Error(), "");

  // Message type 0, a padding byte, then the rectangle count high byte first, so 0x0102 ends in 1,
  // 2.
  const Bytes update = peers::ScriptedRfbServer::FramebufferUpdateHeader(0x0102);
  EXPECT_EQ(update, (Bytes{0, 0, 1, 2}));
  ASSERT_TRUE(server.Send(update));
  EXPECT_EQ(viewer.Read(4), update);

  // Nothing more was asked: the wait ends at its time-out.
  EXPECT_FALSE(server.WaitForUpdateRequest(Millis(50)).has_value());

  server.Disconnect();
  EXPECT_TRUE(viewer.Read(1).empty());
  EXPECT_FALSE(server.WaitForUpdateRequest(Millis(5000)).has_value());
  EXPECT_FALSE(server.Send(update));
  // An ordinary disconnect is not recorded as an error, though waits and sends fail from then on.
  EXPECT_EQ(server.Error(), "");
}

TEST(ScriptedRfbServerTest, BadMessagesEndTheConnectionWithAnError) {
  struct Case {
    const char* name;
    Bytes message;
    const char* error;
  };
  // The last two messages stop right after their count or length (65535 encodings, 0x7FFFFFFF
  // bytes of text), so the server must refuse on that number alone rather than wait for the data.
  const Case cases[] = {
      {"unknown type", {99}, "unknown client message 99"},
      {"too many encodings", {2, 0, 0xFF, 0xFF}, "SetEncodings: too many encodings"},
      {"huge cut text", {6, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF}, "ClientCutText: too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peers::ScriptedRfbServer server(8, 8, kScreen32, "x");
    RawViewer viewer(server.Port());
    Handshake(viewer);
    ASSERT_TRUE(viewer.Write(c.message));
    EXPECT_TRUE(viewer.Read(1).empty());  // the server closed
    // Read after the close has been awaited, so the text has to be in place by the time the viewer
    // sees the connection end.
    EXPECT_EQ(server.Error(), c.error);
    EXPECT_FALSE(server.WaitForUpdateRequest(Millis(1000)).has_value());
    EXPECT_FALSE(server.Send(Bytes{0}));
  }
}

TEST(ScriptedRfbServerTest, NoViewerMeansBoundedWaitsAndFailedSends) {
  peers::ScriptedRfbServer server(8, 8, kScreen32, "x");
  EXPECT_FALSE(server.WaitForUpdateRequest(Millis(50)).has_value());
  EXPECT_FALSE(server.Send(Bytes{0}));
}

// A raw update of pseudo-random pixels in whatever format the viewer chose.
TEST(ScriptedRfbServerTest, RfbGrabDecodesARawUpdateInEachViewerFormat) {
  constexpr int kW = 37, kH = 23;
  for (const char* bits : {"32", "565", "233"}) {
    SCOPED_TRACE(bits);
    peers::TempDir dir;
    peers::ScriptedRfbServer server(kW, kH, kScreen32, "scripted");
    const std::string out = dir.File("out.ppm");
    peers::Process grab({peers::RfbGrabProgram(), "-t", "20", "-b", bits, "-o", out, server.Address(), "raw"});
    const auto request = server.WaitForUpdateRequest(Millis(20000));
    ASSERT_TRUE(request.has_value()) << server.Error() << grab.Output(peers::Stream::kErr);
    EXPECT_FALSE(request->incremental);
    EXPECT_TRUE(server.HasEncoding(0));
    // Read only after the first update request, since the viewer sets its format before it asks
    // for pixels.
    const rfb::PixelFormat pf = server.ClientFormat();
    EXPECT_EQ(pf.bitsPerPixel, std::string(bits) == "32" ? 32 : std::string(bits) == "565" ? 16 : 8);

    Bytes pixels;
    std::uint32_t seed = 12345;
    for (int i = 0; i < kW * kH; ++i) {
      // A fixed seed gives the same pixels on every run, and unsigned overflow simply wraps. The
      // channels are taken from bit 8 upwards because the lowest bits of such a generator repeat
      // quickly.
      seed = seed * 1664525u + 1013904223u;
      // The remainder keeps each channel within 0 to its maximum: a maximum of 31 gives 0 to 31,
      // one of 3 gives 0 to 3.
      const std::uint32_t v = ((seed >> 8) % (pf.redMax + 1u)) << pf.redShift |
                              ((seed >> 16) % (pf.greenMax + 1u)) << pf.greenShift |
                              ((seed >> 24) % (pf.blueMax + 1u)) << pf.blueShift;
      // Writes the pixel in the viewer's byte order: the 16-bit value 0x1234 becomes 34 12 for
      // little-endian and 12 34 for big-endian.
      for (unsigned b = 0; b < pf.bitsPerPixel / 8u; ++b)
        pixels.push_back(std::uint8_t(v >> (8 * (pf.bigEndian ? pf.bitsPerPixel / 8u - 1 - b : b))));
    }
    Bytes message = peers::ScriptedRfbServer::FramebufferUpdateHeader(1);
    // One rectangle at 0,0 with encoding 0 (raw). Both sides are below 256, so each 16-bit size is
    // a zero byte followed by the side itself.
    message.insert(message.end(), {0, 0, 0, 0, 0, kW, 0, kH, 0, 0, 0, 0});
    message.insert(message.end(), pixels.begin(), pixels.end());
    ASSERT_TRUE(server.Send(message));
    // The picture is read only after the program has ended with status 0, when its file is
    // complete.
    ASSERT_EQ(grab.Wait(Millis(20000)), 0) << grab.Output(peers::Stream::kErr);
    EXPECT_EQ(peers::CompareImages(peers::ViewerPicture(pixels, pf, kW, kH), peers::ReadPpm(out)), "");
    EXPECT_EQ(server.Error(), "");
  }
}

}  // namespace
