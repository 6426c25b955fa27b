// The viewer's Zlib family, ZlibHex, Ultra, solid-colour, queue and cache decoders: crafted
// streams from a scripted server (every form, hostile bytes), x11vnc on Xvfb, and Orvane's own
// served side on a virtual desktop in 32-bit and 8-bit formats.
#include <gtest/gtest.h>

#include <lzo/lzo1x.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morvex/vncClientAuth.h"
#include "rfb/encodingConstants.h"
#include "rfb/messageConstants.h"
#include "rfb/vncauth.h"
#include "tests/peers/support/Image.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/ScriptedRfbServer.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/X11VncServer.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/peers/viewer_orvane.h"
#include "tests/peers/viewer_session.h"
#include "vncviewer/ClientConnection.h"
#include "win/ui/MessageBox.h"

namespace {

using namespace viewertest;

// --- Crafted streams ---------------------------------------------------------------------------

constexpr int kW = 64, kH = 48;

void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
// Builds a mask with one bit per pixel in row order, lowest bit first: pixel 9 is bit 1 of byte 1.
// The size rounds up, so 9 pixels take 2 bytes and the last 7 bits stay clear. An index in set
// must be below pixels, or the write would leave the vector.
Bytes Mask(const std::vector<int>& set, std::size_t pixels) {
  Bytes m((pixels + 7) / 8, 0);
  for (int i : set) m[std::size_t(i) / 8] |= std::uint8_t(1u << (i % 8));
  return m;
}

// One deflate stream for a whole test, as a server keeps it: each piece ends with a sync flush.
class Deflater {
 public:
  Deflater() { deflateInit(&s_, 6); }
  ~Deflater() { deflateEnd(&s_); }
  Bytes Piece(const Bytes& in) {
    // deflate runs only once per piece, so the output must have room for the worst case: input
    // that does not shrink, one percent more, and 64 bytes for the stream header and the flush
    // marker. An 8-byte mask gets 72 bytes.
    Bytes out(in.size() + in.size() / 100 + 64);
    s_.next_in = const_cast<Bytef*>(in.data());
    s_.avail_in = uInt(in.size());
    s_.next_out = out.data();
    s_.avail_out = uInt(out.size());
    // The sync flush pushes out everything given so far and ends on a byte boundary, so the
    // receiver can decode this piece before the next one exists. The history window is kept, and
    // later pieces may refer back to earlier ones.
    deflate(&s_, Z_SYNC_FLUSH);
    out.resize(out.size() - s_.avail_out);
    return out;
  }

 private:
  z_stream s_{};
};

// Makes a complete zlib stream with its own header and checksum, independent of any Deflater. The
// queue and CacheZip blocks use it; the Zlib and ZlibHex rectangles need pieces of a running
// stream instead.
Bytes OneShot(const Bytes& in) {
  // n goes into compress as the capacity of out and comes back as the number of bytes written,
  // which is why out is resized afterwards.
  uLongf n = compressBound(uLong(in.size()));
  Bytes out(n);
  compress(out.data(), &n, in.data(), uLong(in.size()));
  out.resize(n);
  return out;
}

Bytes Lzo(const Bytes& in) {
  // The library needs one successful lzo_init before any compression; the static runs it on the
  // first call and keeps the result for later ones.
  static const bool ready = lzo_init() == LZO_E_OK;
  EXPECT_TRUE(ready);
  std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
  // LZO1X can grow data that does not compress, and the compressor is not told the buffer size, so
  // the buffer must hold the worst case: the input, a sixteenth more, and 67 bytes.
  Bytes out(in.size() + in.size() / 16 + 67);
  lzo_uint n = 0;
  lzo1x_1_compress(in.data(), in.size(), out.data(), &n, work.data());
  out.resize(n);
  return out;
}

// A rectangle body of a length-prefixed block.
void Block(Bytes& b, const Bytes& data) {
  // The length counts the bytes that follow, after compression, not the size they unpack to.
  U32(b, std::uint32_t(data.size()));
  Append(b, data);
}

struct Model : viewertest::Model {
  Model() : viewertest::Model(kW, kH) {}
};

// Each component stays within its byte over the 64 x 48 screen: red reaches 63 * 4 = 252 and green
// 47 * 5 = 235, so nothing spills into a neighbouring component. Neighbouring pixels differ, which
// makes a misplaced pixel visible.
std::uint32_t Photo(int x, int y) { return std::uint32_t(x * 4) << 16 | std::uint32_t(y * 5) << 8 | ((x ^ y) & 0xFF); }

// Raw pixels of an area painted by f, into the model too.
Bytes Pixels(Model& m, int x, int y, int w, int h, const std::function<std::uint32_t(int, int)>& f) {
  Bytes b;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      // f receives screen coordinates, not offsets in the rectangle, so the bytes sent and the
      // model are painted from the same value at the same place.
      Pixel(b, f(x + i, y + j));
      m.Set(x + i, y + j, f(x + i, y + j));
    }
  return b;
}

// Joins one scripted server and one viewer session per test. A test builds an update and paints
// the expected result into a Model side by side, sends it with SendAndWait, and then compares the
// two pictures with Check.
class ScriptedZlib : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<peers::ScriptedRfbServer>(kW, kH, True32(), "scripted");
    VNCOptions options;
    options.preferredEncoding = rfb::ZlibEncoding;
    options.preset = 3;  // a chosen encoding: no autodetect
    session_ = std::make_unique<Session>(server_->Port(), options);
    ASSERT_TRUE(session_->ok());
    // The viewer's first request shows that the handshake is over, so a test can send its first
    // update at once.
    ASSERT_TRUE(server_->WaitForUpdateRequest(Millis(10000)));
  }
  // A failed assertion in here returns from this helper only, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void SendAndWait(const Bytes& update) {
    ASSERT_TRUE(server_->Send(update));
    // The viewer's next request serves as the sign that it has taken the whole update. If decoding
    // ended the session instead, no request comes and the message shows the end code.
    ASSERT_TRUE(server_->WaitForUpdateRequest(Millis(10000))) << "ended " << session_->ui().Ended();
  }
  void Check(const Model& m) {
    EXPECT_EQ(peers::CompareImages(m.image, session_->Picture()), "");
    EXPECT_EQ(session_->ui().Ended(), 0);
  }
  // Declared before the session so that it is destroyed after it: members go in reverse order, and
  // the viewer is gone before its server.
  std::unique_ptr<peers::ScriptedRfbServer> server_;
  std::unique_ptr<Session> session_;
};

TEST_F(ScriptedZlib, EveryZlibFormDrawsOverEarlierContentWithOneStream) {
  Model m;
  Deflater z;
  // The count must equal the rectangles appended below; with a wrong one the viewer would wait for
  // a missing header or read a header as the next message.
  Bytes u = Update(7);
  // Plain Zlib over the whole screen.
  Rect(u, 0, 0, kW, kH, rfb::ZlibEncoding);
  // This first piece carries the zlib stream header. The later pieces from z have none and can be
  // decoded only by the inflater that read this one.
  Block(u, z.Piece(Pixels(m, 0, 0, kW, kH, Photo)));
  // XOR form: pixels 0, 5 and 11 of a 4 x 3 rectangle change, the rest stays.
  Rect(u, 10, 10, 4, 3, rfb::XorZlibEncoding);
  {
    // Bit index is row * 4 + column: 5 is column 1 of row 1, so (11,11), and 11 is column 3 of row
    // 2, so (13,12). After the 2 mask bytes come just three pixels, one for each set bit in order.
    Bytes d = Mask({0, 5, 11}, 12);
    Pixel(d, 0xFF0000), Pixel(d, 0x00FF00), Pixel(d, 0x0000FF);
    m.Set(10, 10, 0xFF0000), m.Set(11, 11, 0x00FF00), m.Set(13, 12, 0x0000FF);
    Block(u, z.Piece(d));
  }
  // Two colours over 3 x 3: a 2-byte mask whose bits 9 to 15 are ignored.
  Rect(u, 20, 5, 3, 3, rfb::TwoColourZlibEncoding);
  {
    Bytes d = Mask({1, 4, 8}, 9);
    // Bit 0 of this byte is pixel 8, the last one; 0xFE sets the seven padding bits above it. A
    // decoder that used them would paint past the ninth pixel.
    d[1] |= 0xFE;
    // The first colour belongs to clear bits and the second to set bits. Bits 1, 4 and 8 of the 3
    // x 3 area are (21,5), (21,6) and (22,7).
    Pixel(d, 0x111111), Pixel(d, 0xEEEEEE);
    m.Fill(20, 5, 3, 3, 0x111111);
    m.Set(21, 5, 0xEEEEEE), m.Set(21, 6, 0xEEEEEE), m.Set(22, 7, 0xEEEEEE);
    Block(u, z.Piece(d));
  }
  // Background and mask: clear bits take the background, set bits the next pixel.
  Rect(u, 30, 20, 5, 2, rfb::BackgroundMaskZlibEncoding);
  {
    // In a row of five pixels, bit 2 is (32,20) and bit 9 is (34,21). The background comes first,
    // then one pixel for each set bit.
    Bytes d = Mask({2, 9}, 10);
    Pixel(d, 0x405060), Pixel(d, 0xA0B0C0), Pixel(d, 0x0A0B0C);
    m.Fill(30, 20, 5, 2, 0x405060);
    m.Set(32, 20, 0xA0B0C0), m.Set(34, 21, 0x0A0B0C);
    Block(u, z.Piece(d));
  }
  // An XOR rectangle without set bits changes nothing.
  Rect(u, 0, 0, 8, 8, rfb::XorZlibEncoding);
  // The block is eight zero mask bytes and no pixels. It must still pass through the inflater, or
  // the stream would be out of step for the last rectangle.
  Block(u, z.Piece(Mask({}, 64)));
  // Solid colour, uncompressed.
  Rect(u, 40, 30, 12, 9, rfb::SolidColourEncoding);
  // The body is a bare pixel with no length before it and nothing from z, so the shared stream
  // must not move here.
  Pixel(u, 0x123456);
  m.Fill(40, 30, 12, 9, 0x123456);
  // Plain Zlib again: the stream kept its state.
  Rect(u, 50, 0, 14, 6, rfb::ZlibEncoding);
  // This piece has no stream header of its own, so a viewer that restarted its inflater between
  // rectangles would fail on it.
  Block(u, z.Piece(Pixels(m, 50, 0, 14, 6, [](int x, int y) { return std::uint32_t(x * y * 977); })));
  ASSERT_NO_FATAL_FAILURE(SendAndWait(u));
  Check(m);
  EXPECT_EQ(session_->conn().LastEncoding(), rfb::ZlibEncoding);
}

TEST_F(ScriptedZlib, QueueBlocksAndUltraDrawEveryRecordAndStayInTheLocalFramebuffer) {
  Model m;
  Bytes u = Update(5);
  Rect(u, 0, 0, kW, kH, rfb::RawEncoding);
  Append(u, Pixels(m, 0, 0, kW, kH, Photo));
  // A Zlib queue: solid, two-colour, XOR, Raw, and a record of another kind without data.
  Bytes q;
  // Each queue record is an ordinary 12-byte rectangle header followed by its data in the clear.
  // Compression is applied once, to the whole queue, so the XOR and two-colour records here carry
  // no length and no zlib data.
  Rect(q, 1, 1, 5, 4, rfb::SolidColourEncoding);
  Pixel(q, 0x00FFFF);
  m.Fill(1, 1, 5, 4, 0x00FFFF);
  Rect(q, 10, 1, 3, 3, rfb::TwoColourZlibEncoding);
  // Two mask bytes for nine pixels: bit 0 is (10,1) and bit 8 is (12,3).
  Append(q, Mask({0, 8}, 9));
  Pixel(q, 0x010203), Pixel(q, 0xFAFBFC);
  m.Fill(10, 1, 3, 3, 0x010203);
  m.Set(10, 1, 0xFAFBFC), m.Set(12, 3, 0xFAFBFC);
  Rect(q, 20, 1, 2, 2, rfb::XorZlibEncoding);
  Append(q, Mask({3}, 4));
  Pixel(q, 0x777777);
  m.Set(21, 2, 0x777777);
  // The record still counts among the five in the header. The viewer must step over its 12 header
  // bytes and find the Raw record right behind it.
  Rect(q, 0, 0, 1, 1, rfb::HextileEncoding);  // skipped, no data
  Rect(q, 30, 2, 6, 3, rfb::RawEncoding);
  Append(q, Pixels(m, 30, 2, 6, 3, [](int x, int y) { return std::uint32_t(0x800000 + x * 256 + y); }));
  // The header fields are reused: x holds the number of records, and y + w * 65535 the
  // uncompressed size. The records here take 16 + 22 + 17 + 12 + 84 = 151 bytes, so y is 151 and w
  // is 0. The divisor is 65535, not 65536.
  Rect(u, 5, unsigned(q.size() % 65535), unsigned(q.size() / 65535), 0, rfb::ZlibQueueEncoding);
  Block(u, OneShot(q));
  // Ultra straight into the drawing surface.
  Rect(u, 8, 20, 24, 10, rfb::UltraEncoding);
  // The factor is at most 4, and 4 * 0x332211 is 0xCC8844, so no component overflows. The few
  // repeated colours also give LZO something to shorten.
  Block(u, Lzo(Pixels(m, 8, 20, 24, 10, [](int x, int y) { return std::uint32_t((x * 13 + y * 7) % 5 * 0x332211); })));
  // An Ultra queue: two Raw records and one of another kind.
  Bytes uq;
  Rect(uq, 40, 40, 4, 4, rfb::RawEncoding);
  Append(uq, Pixels(m, 40, 40, 4, 4, [](int, int) { return 0xC0FFEEu; }));
  Rect(uq, 0, 0, 3, 3, rfb::ZlibEncoding);  // skipped, no data
  Rect(uq, 60, 44, 4, 4, rfb::RawEncoding);
  Append(uq, Pixels(m, 60, 44, 4, 4, [](int x, int y) { return std::uint32_t(x + y * 100); }));
  // Same header layout as the Zlib queue: three records, and 76 + 12 + 76 = 164 bytes before
  // compression.
  Rect(u, 3, unsigned(uq.size() % 65535), unsigned(uq.size() / 65535), 0, rfb::UltraQueueEncoding);
  Block(u, Lzo(uq));
  // A copy whose source Ultra drew: the local framebuffer holds those pixels too.
  Rect(u, 40, 2, 20, 8, rfb::CopyRectEncoding);
  // The body of a copy is only its source position. The 20 x 8 source at (8,20) lies wholly inside
  // the 24 x 10 Ultra rectangle, so each copied pixel is one that Ultra drew.
  U16(u, 8), U16(u, 20);
  {
    // Reads come from a snapshot, so the model gives the right result even if source and
    // destination are later moved to overlap.
    const Model before = m;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 20; ++x) m.Set(40 + x, 2 + y, before.Get(8 + x, 20 + y));
  }
  ASSERT_NO_FATAL_FAILURE(SendAndWait(u));
  Check(m);
  // Without a drawing surface the Ultra rectangle could not have been drawn into one, and the
  // picture alone would not show that.
  EXPECT_NE(session_->conn().DrawingSurfaceDC(), nullptr);
}

TEST_F(ScriptedZlib, ZlibHexTilesThroughBothStreamsWithColoursCarriedOver) {
  Model m;
  // ZlibHex keeps two independent streams: raw for tiles flagged 0x20 and sub for those flagged
  // 0x40. A piece made by the wrong Deflater would not decode.
  Deflater raw, sub;
  Bytes u = Update(2);
  // 40 x 20: tiles 16/16/8 wide, 16/4 high.
  Rect(u, 4, 4, 40, 20, rfb::ZlibHexEncoding);
  // (0,0): raw and zlib-raw flags together mean a raw tile.
  u.push_back(0x01 | 0x20);
  Append(u, Pixels(m, 4, 4, 16, 16, Photo));
  // (1,0): compressed raw pixels.
  u.push_back(0x20);
  {
    const Bytes d = raw.Piece(Pixels(m, 20, 4, 16, 16, [](int x, int y) { return std::uint32_t(x * 3 + y * 1000); }));
    // Tile data has a 16-bit length, unlike the 32-bit one that Block writes for whole rectangles.
    U16(u, unsigned(d.size()));
    Append(u, d);
  }
  // (2,0): compressed subrectangle part with background and foreground.
  u.push_back(0x40 | 0x02 | 0x04 | 0x08);
  {
    Bytes body;
    Pixel(body, 0x202020);
    Pixel(body, 0xF0F000);
    body.push_back(2);
    // Each record is two bytes, x and y in one and width - 1 and height - 1 in the other. 0x35
    // 0x40 is column 3, row 5, 5 wide and 1 high, which in the tile at (36,4) starts at (39,9).
    body.insert(body.end(), {0x00, 0x11, 0x35, 0x40});  // (0,0) 2x2; (3,5) 5x1 up to the tile's edge
    m.Fill(36, 4, 8, 16, 0x202020);
    m.Fill(36, 4, 2, 2, 0xF0F000);
    m.Fill(39, 9, 5, 1, 0xF0F000);
    const Bytes d = sub.Piece(body);
    U16(u, unsigned(d.size()));
    Append(u, d);
  }
  // (0,1) 16x4: a plain tile body from the connection, keeping both colours.
  u.push_back(0x08);
  u.push_back(1);
  // Column 1, row 0, 2 wide and 1 high: (5,20) and (6,20) in the tile at (4,20).
  u.insert(u.end(), {0x10, 0x10});
  m.Fill(4, 20, 16, 4, 0x202020);
  m.Fill(5, 20, 2, 1, 0xF0F000);
  // (1,1): compressed coloured subrectangles.
  u.push_back(0x40 | 0x08 | 0x10);
  {
    Bytes body;
    body.push_back(1);
    Pixel(body, 0x00AA00);
    // With flag 0x10 each record starts with its own colour. 0x21 is column 2, row 1, so the
    // single pixel is (22,21).
    body.insert(body.end(), {0x21, 0x00});
    m.Fill(20, 20, 16, 4, 0x202020);
    m.Set(22, 21, 0x00AA00);
    const Bytes d = sub.Piece(body);
    U16(u, unsigned(d.size()));
    Append(u, d);
  }
  // (2,1): nothing given: the background.
  u.push_back(0);
  m.Fill(36, 20, 8, 4, 0x202020);
  // A second rectangle: the foreground of the last record carries over.
  Rect(u, 50, 30, 4, 4, rfb::ZlibHexEncoding);
  u.push_back(0x08);
  u.push_back(1);
  u.insert(u.end(), {0x00, 0x00});
  m.Fill(50, 30, 4, 4, 0x202020);
  // The expected colour is 0x00AA00, that of the last coloured subrectangle, and not 0xF0F000, the
  // last one flagged as a foreground. The background survives the change of rectangle too.
  m.Set(50, 30, 0x00AA00);
  ASSERT_NO_FATAL_FAILURE(SendAndWait(u));
  Check(m);
  EXPECT_EQ(session_->conn().LastEncoding(), rfb::ZlibHexEncoding);
}

// A subrectangle reaching past its tile is drawn inside the tile only, as in Hextile, whether the
// tile body comes plain or compressed; the rectangle's other tiles and the session go on.
TEST_F(ScriptedZlib, ZlibHexSubrectangleReachingPastItsTileIsDrawnInsideIt) {
  Model m;
  Deflater sub;
  Bytes u = Update(2);
  // Writes one tile body into b and paints its expected result at (x, y), so the plain and the
  // compressed tile are held to the same picture.
  const auto body = [&](Bytes& b, int x, int y) {
    Pixel(b, 0x101010);
    b.push_back(2);
    Pixel(b, 0xA0A000);
    b.insert(b.end(), {0x00, 0x11});  // (0,0) 2x2
    Pixel(b, 0x0000C0);
    b.insert(b.end(), {0x33, 0x22});  // (3,3) 3x3: only (3,3) is in the 4x4 tile
    m.Fill(x, y, 4, 4, 0x101010);
    m.Fill(x, y, 2, 2, 0xA0A000);
    // The 3 x 3 record starts in the tile's last column and row. After clipping, one of its nine
    // pixels is left.
    m.Set(x + 3, y + 3, 0x0000C0);
  };
  Rect(u, 0, 0, 4, 4, rfb::ZlibHexEncoding);
  u.push_back(0x02 | 0x08 | 0x10);
  body(u, 0, 0);
  Rect(u, 10, 10, 4, 4, rfb::ZlibHexEncoding);
  u.push_back(0x40 | 0x02 | 0x08 | 0x10);
  Bytes packed;
  body(packed, 10, 10);
  const Bytes d = sub.Piece(packed);
  U16(u, unsigned(d.size()));
  Append(u, d);
  ASSERT_NO_FATAL_FAILURE(SendAndWait(u));
  Check(m);
  EXPECT_EQ(session_->ui().Ended(), 0);
}

// The longest tile body: background, foreground and 255 coloured records of 32-bit pixels.
Bytes LargestZlibHexBody(Model* m, int tx, int ty) {
  // The body is 4 + 4 + 1 + 255 * 6 = 1539 bytes. Pass a null m to get the bytes without painting
  // a model; tx and ty then have no effect.
  Bytes body;
  Pixel(body, 0x102030);
  Pixel(body, 0x405060);
  body.push_back(255);
  if (m) m->Fill(tx, ty, 16, 16, 0x102030);
  for (int i = 0; i < 255; ++i) {
    // Red is i and green 255 - i, so the 255 records all differ and a lost or shifted one shows in
    // the picture.
    const std::uint32_t c = std::uint32_t(i) << 16 | std::uint32_t(255 - i) << 8 | 0x11;
    Pixel(body, c);
    // The position byte holds x in its high half and y in its low half: record 17 is 0x11, column
    // 1 of row 1. Records run to 254, column 14 of row 15, so (15,15) keeps the background.
    body.push_back(std::uint8_t((i % 16) << 4 | (i / 16)));
    body.push_back(0x00);  // 1 x 1
    if (m) m->Set(tx + i % 16, ty + i / 16, c);
  }
  return body;
}

TEST_F(ScriptedZlib, ZlibHexLongestCompressedTileBodyDecodes) {
  Model m;
  Deflater sub;
  Bytes u = Update(1);
  Rect(u, 8, 8, 16, 16, rfb::ZlibHexEncoding);
  u.push_back(0x40 | 0x02 | 0x04 | 0x08 | 0x10);
  const Bytes d = sub.Piece(LargestZlibHexBody(&m, 8, 8));
  U16(u, unsigned(d.size()));
  Append(u, d);
  ASSERT_NO_FATAL_FAILURE(SendAndWait(u));
  Check(m);
}

TEST_F(ScriptedZlib, CacheRectanglesRestoreOnlyWhatTheViewerStored) {
  Model m;
  Bytes u = Update(1);
  Rect(u, 0, 0, kW, kH, rfb::RawEncoding);
  Append(u, Pixels(m, 0, 0, kW, kH, Photo));
  ASSERT_NO_FATAL_FAILURE(SendAndWait(u));
  const Model first = m;
  // The first swap of an area stores it and keeps it shown; sent twice it changes nothing.
  Bytes c = Update(2);
  Rect(c, 8, 8, 16, 12, rfb::CacheEncoding);
  U16(c, 9999);
  Rect(c, 8, 8, 16, 12, rfb::CacheEncoding);
  U16(c, 9999);
  ASSERT_NO_FATAL_FAILURE(SendAndWait(c));
  Check(m);
  // New content over the area; a swap brings the stored picture back and keeps the new one.
  Bytes n = Update(2);
  Rect(n, 8, 8, 16, 12, rfb::SolidColourEncoding);
  Pixel(n, 0xABCDEF);
  Rect(n, 8, 8, 16, 12, rfb::CacheEncoding);
  U16(n, 9999);
  ASSERT_NO_FATAL_FAILURE(SendAndWait(n));
  Check(first);
  // The same area through CacheZip, with a second area stored for the first time.
  Bytes list;
  // The list holds four 16-bit values per area, x, y, width and height: 16 x 12 at (8,8) and 10 x
  // 10 at (40,30).
  for (unsigned v : {8u, 8u, 16u, 12u, 40u, 30u, 10u, 10u}) U16(list, v);
  Bytes z = Update(1);
  // The x field carries the number of areas, here 2, and the other fields are zero; the areas
  // themselves are in the compressed list.
  Rect(z, 2, 0, 0, 0, rfb::CacheZipEncoding);
  Block(z, OneShot(list));
  m = first;
  // The previous swap put the solid colour into the cache, so this one brings it back. The second
  // area had nothing stored and stays as shown.
  m.Fill(8, 8, 16, 12, 0xABCDEF);
  ASSERT_NO_FATAL_FAILURE(SendAndWait(z));
  Check(m);
  // An area the cache holds only in part is refused: the session ends.
  Bytes r = Update(1);
  // This area spans columns 20 to 29 and rows 4 to 13, while the stored one ends at column 23 and
  // begins at row 8. Only a corner of it is in the cache.
  Rect(r, 20, 4, 10, 10, rfb::CacheEncoding);
  U16(r, 9999);
  // Sent without SendAndWait, since a refused rectangle is followed by the end of the session and
  // not by another request.
  ASSERT_TRUE(server_->Send(r));
  EXPECT_TRUE(WaitFor([&] { return session_->ui().Ended() != 0; }));
  EXPECT_EQ(session_->ui().Ended(), 1);
  EXPECT_EQ(peers::CompareImages(m.image, session_->Picture()), "") << "nothing drawn by the refused rectangle";
}

// --- Hostile streams ---------------------------------------------------------------------------

struct HostileCase {
  const char* name;
  std::function<Bytes()> bytes;
};

// Wraps records in a queue whose announced size is the true one, so that a case fails on its
// records and not on the header. The count is passed apart and may disagree with the records on
// purpose.
Bytes Queue(std::int32_t kind, const Bytes& records, unsigned count, bool lzo) {
  Bytes u = Update(1);
  Rect(u, count, unsigned(records.size() % 65535), unsigned(records.size() / 65535), 0, kind);
  Block(u, lzo ? Lzo(records) : OneShot(records));
  return u;
}

TEST(ViewerZlibHostileServer, BrokenBlocksEndTheConnectionCleanly) {
  const auto zlibRect = [](std::int32_t enc, int w, int h, const Bytes& data) {
    // A new Deflater for each case, because the block is the first one of its connection and must
    // begin with a stream header.
    Deflater z;
    Bytes u = Update(1);
    Rect(u, 0, 0, unsigned(w), unsigned(h), enc);
    Block(u, z.Piece(data));
    return u;
  };
  const HostileCase cases[] = {
      {"zlib length beyond any bound",
       [] {
         Bytes u = Update(1);
         Rect(u, 0, 0, 4, 4, rfb::ZlibEncoding);
         // No data follows the length, so the viewer has to refuse the number itself; waiting for
         // that many bytes would leave the session open.
         U32(u, 0xFFFFFFF0);
         return u;
       }},
      {"zlib data that is not zlib",
       [] {
         Bytes u = Update(1);
         Rect(u, 0, 0, 4, 4, rfb::ZlibEncoding);
         // The length is correct and all 40 bytes arrive, so the case reaches the inflater and
         // fails there.
         Block(u, Bytes(40, 0xEE));
         return u;
       }},
      {"zlib block one pixel short", [&] { return zlibRect(rfb::ZlibEncoding, 4, 4, Bytes(15 * 4, 1)); }},
      {"zlib block one byte long", [&] { return zlibRect(rfb::ZlibEncoding, 4, 4, Bytes(16 * 4 + 1, 1)); }},
      {"XOR mask with more set bits than pixels sent",
       [&] {
         // Three set bits call for 2 + 12 bytes, but the block unpacks to 2 + 4.
         Bytes d = Mask({0, 1, 2}, 16);
         Pixel(d, 0);
         return zlibRect(rfb::XorZlibEncoding, 4, 4, d);
       }},
      {"two-colour block without its second colour",
       [&] {
         // The block needs 2 mask bytes and two pixels, 10 bytes in all, and unpacks to 6.
         Bytes d = Mask({0}, 16);
         Pixel(d, 0);
         return zlibRect(rfb::TwoColourZlibEncoding, 4, 4, d);
       }},
      {"ZlibHex compressed raw tile too short",
       [] {
         Deflater z;
         Bytes u = Update(1);
         Rect(u, 0, 0, 4, 4, rfb::ZlibHexEncoding);
         u.push_back(0x20);
         // 60 bytes where a 4 x 4 tile needs 64; the compressed length itself is correct.
         const Bytes d = z.Piece(Bytes(15 * 4, 3));
         U16(u, unsigned(d.size()));
         Append(u, d);
         return u;
       }},
      {"ZlibHex compressed subrectangles with bytes left over",
       [] {
         Deflater z;
         Bytes u = Update(1);
         Rect(u, 0, 0, 4, 4, rfb::ZlibHexEncoding);
         u.push_back(0x40 | 0x08);
         // One record is announced and 0x00 0x00 is all of it; the 0x55 belongs to nothing.
         const Bytes d = z.Piece(Bytes{1, 0x00, 0x00, 0x55});
         U16(u, unsigned(d.size()));
         Append(u, d);
         return u;
       }},
      {"ZlibHex subrectangle part inflating far beyond the longest body",
       [] {
         Deflater z;
         Bytes u = Update(1);
         Rect(u, 0, 0, 16, 16, rfb::ZlibHexEncoding);
         u.push_back(0x40 | 0x02 | 0x04 | 0x08 | 0x10);
         Bytes body = LargestZlibHexBody(nullptr, 0, 0);
         // 1539 bytes are a complete body; 232 more make 1771, so the data unpacks past the
         // longest body a tile can have.
         body.resize(body.size() + 232, 0xA5);
         const Bytes d = z.Piece(body);
         U16(u, unsigned(d.size()));
         Append(u, d);
         return u;
       }},
      {"ZlibHex compressed data that is not zlib",
       [] {
         Bytes u = Update(1);
         Rect(u, 0, 0, 4, 4, rfb::ZlibHexEncoding);
         u.push_back(0x20);
         U16(u, 8);
         u.resize(u.size() + 8, 0xFF);
         return u;
       }},
      {"Ultra data that is not LZO",
       [] {
         Bytes u = Update(1);
         Rect(u, 0, 0, 4, 4, rfb::UltraEncoding);
         Block(u, Bytes(30, 0xFF));
         return u;
       }},
      {"Ultra data decompressing to more than the rectangle",
       [] {
         Bytes u = Update(1);
         Rect(u, 0, 0, 4, 4, rfb::UltraEncoding);
         // 104 bytes come out where the rectangle has room for 64, so decompression must stop at
         // the rectangle's size.
         Block(u, Lzo(Bytes(16 * 4 + 40, 7)));
         return u;
       }},
      {"Ultra data decompressing to less than the rectangle",
       [] {
         Bytes u = Update(1);
         Rect(u, 0, 0, 4, 4, rfb::UltraEncoding);
         Block(u, Lzo(Bytes(16 * 4 - 4, 7)));
         return u;
       }},
      {"Zlib queue announcing more than its limit",
       [] {
         Bytes u = Update(1);
         // By the size rule of the queue header this announces 65535 * 65535 bytes, over four
         // billion, with only 10 bytes of data behind it.
         Rect(u, 1, 0, 0xFFFF, 0, rfb::ZlibQueueEncoding);
         Block(u, Bytes(10, 0));
         return u;
       }},
      {"Zlib queue record outside the framebuffer",
       [] {
         Bytes q;
         // Columns 62 to 65 on a 64-pixel screen: the record starts inside and runs two columns
         // past the edge.
         Rect(q, kW - 2, 0, 4, 1, rfb::SolidColourEncoding);
         Pixel(q, 0);
         return Queue(rfb::ZlibQueueEncoding, q, 1, false);
       }},
      {"Zlib queue with more records than its bytes hold",
       [] {
         Bytes q;
         Rect(q, 0, 0, 2, 2, rfb::SolidColourEncoding);
         Pixel(q, 0);
         // The block holds one 16-byte record but the header says two, so the second header would
         // be read past the end.
         return Queue(rfb::ZlibQueueEncoding, q, 2, false);
       }},
      {"Zlib queue Raw record past its block",
       [] {
         Bytes q;
         Rect(q, 0, 0, 4, 4, rfb::RawEncoding);
         // The record needs 64 pixel bytes and only 20 follow its header.
         q.resize(q.size() + 20, 1);
         return Queue(rfb::ZlibQueueEncoding, q, 1, false);
       }},
      {"Zlib queue whose data uncompresses to less than announced",
       [] {
         Bytes q;
         Rect(q, 0, 0, 1, 1, rfb::SolidColourEncoding);
         Pixel(q, 0);
         Bytes u = Update(1);
         // The header is written by hand because Queue would give the true size. It announces 17
         // bytes and the data unpacks to 16.
         Rect(u, 1, unsigned(q.size() + 1), 0, 0, rfb::ZlibQueueEncoding);
         Block(u, OneShot(q));
         return u;
       }},
      {"Ultra queue record outside the framebuffer",
       [] {
         Bytes q;
         // Rows run from 0 to 47, so row 48 is the first one below the screen.
         Rect(q, 0, kH, 1, 1, rfb::RawEncoding);
         Pixel(q, 0);
         return Queue(rfb::UltraQueueEncoding, q, 1, true);
       }},
      {"Ultra queue Raw record past its block",
       [] {
         Bytes q;
         Rect(q, 0, 0, 8, 8, rfb::RawEncoding);
         q.resize(q.size() + 100, 2);
         return Queue(rfb::UltraQueueEncoding, q, 1, true);
       }},
      {"CacheZip record outside the framebuffer",
       [] {
         Bytes list;
         // A width of 65 from column 0 passes the right edge by one pixel.
         for (unsigned v : {0u, 0u, unsigned(kW + 1), 1u}) U16(list, v);
         Bytes u = Update(1);
         Rect(u, 1, 0, 0, 0, rfb::CacheZipEncoding);
         Block(u, OneShot(list));
         return u;
       }},
      {"CacheZip list shorter than its count",
       [] {
         Bytes list;
         for (unsigned v : {0u, 0u, 2u, 2u}) U16(list, v);
         Bytes u = Update(1);
         // Three areas need 24 bytes of list and the block unpacks to 8.
         Rect(u, 3, 0, 0, 0, rfb::CacheZipEncoding);
         Block(u, OneShot(list));
         return u;
       }},
  };
  for (const HostileCase& c : cases) {
    // Names the case in each failure message, as all of them share the assertions below.
    SCOPED_TRACE(c.name);
    long ended = 0;
    int updates = -1;
    ASSERT_NO_FATAL_FAILURE(RunHostile(kW, kH, rfb::ZlibEncoding, c.bytes(), false, &ended, &updates));
    EXPECT_EQ(ended, 1);
  }
}

TEST(ViewerZlibHostileServer, BlocksCutShortByTheServerEndTheSession) {
  const std::int32_t kinds[] = {rfb::ZlibEncoding, rfb::ZlibHexEncoding, rfb::UltraEncoding, rfb::ZlibQueueEncoding,
                                rfb::UltraQueueEncoding, rfb::CacheZipEncoding};
  for (const std::int32_t kind : kinds) {
    SCOPED_TRACE(kind);
    peers::ScriptedRfbServer server(kW, kH, True32(), "short");
    Session session(server.Port(), VNCOptions{});
    ASSERT_TRUE(session.ok());
    ASSERT_TRUE(server.WaitForUpdateRequest(Millis(10000)));
    Bytes u = Update(1);
    // One header serves all six kinds. The queues read it as one record of 10 bytes, CacheZip as
    // one area, and the others as an empty rectangle at (1,10).
    Rect(u, 1, 10, 0, 0, kind);
    u.push_back(0x20);  // a ZlibHex flag byte, or the first byte of a length
    u.push_back(0);
    ASSERT_TRUE(server.Send(u));
    server.Disconnect();
    EXPECT_TRUE(WaitFor([&] { return session.ui().Ended() != 0; }));
    // Any end code will do here, unlike in the test above, which asks for exactly 1.
    EXPECT_NE(session.ui().Ended(), 0);
  }
}

// A block's header announcing megabytes, then a few bytes and the end of the connection: what the
// viewer held for it grows only with what arrived.
TEST(ViewerZlibHostileServer, DeclaredLengthsAllocateOnlyWhatArrives) {
  constexpr int kBigW = 1024, kBigH = 768;
  struct Case {
    const char* name;
    std::int32_t kind;
    // Raw header fields, whose meaning depends on the kind: a position and size for Zlib and
    // Ultra, a record count and an uncompressed size for the queues, and a count alone for
    // CacheZip.
    unsigned x, y, w, h;
    std::uint32_t length;
  };
  // The lengths are near what each header implies: 1024 * 768 * 4 = 3145728 bytes for the full
  // screen, 64 * 65535 = 4194240 for the queues and 65535 * 8 = 524280 for the CacheZip list.
  const Case cases[] = {
      {"Zlib over the whole framebuffer", rfb::ZlibEncoding, 0, 0, kBigW, kBigH, 3300000},
      {"Ultra over the whole framebuffer", rfb::UltraEncoding, 0, 0, kBigW, kBigH, 3100000},
      {"Zlib queue of 4 MiB", rfb::ZlibQueueEncoding, 1, 0, 64, 0, 4000000},
      {"Ultra queue of 4 MiB", rfb::UltraQueueEncoding, 1, 0, 64, 0, 4000000},
      {"CacheZip of 65535 records", rfb::CacheZipEncoding, 65535, 0, 0, 0, 500000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peers::ScriptedRfbServer server(kBigW, kBigH, True32(), "declared");
    Session session(server.Port(), VNCOptions{});
    ASSERT_TRUE(session.ok());
    ASSERT_TRUE(server.WaitForUpdateRequest(Millis(10000)));
    Bytes u = Update(1);
    Rect(u, c.x, c.y, c.w, c.h, c.kind);
    U32(u, c.length);
    u.resize(u.size() + 1000, 0x5A);
    ASSERT_TRUE(server.Send(u));
    server.Disconnect();
    EXPECT_TRUE(WaitFor([&] { return session.ui().Ended() != 0; }));
    // The limit is 64 KiB and 256 bytes, 65792 in all. It leaves room for a buffer that grows in
    // steps, yet is far below the smallest declared length of 500000.
    EXPECT_LE(session.conn().NetBufSize(), (std::size_t{64} << 10) + 256);
  }
}

// The fuzz target's seeds: each is a 32 x 24 session in the common 32-bit format whose one update
// must decode whole, so the fuzzer starts from inputs that reach every decoder's drawing.
TEST(ViewerZlibFuzzSeeds, EverySeedDecodesWhole) {
  const std::filesystem::path dir = std::filesystem::path(HALVEK_SOURCE_DIR) / "tests/fuzz/corpus/zlib_family";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const Bytes input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(input.size(), 3u);
    ASSERT_EQ(input[0], 0) << "the common format";
    // Bytes 1 and 2 store width and height less one, so no value gives an empty screen; 31 and 23
    // stand for 32 x 24. What follows the three bytes is sent to the viewer unchanged.
    peers::ScriptedRfbServer server(input[1] + 1, input[2] + 1, True32(), "seed");
    Session session(server.Port(), VNCOptions{});
    ASSERT_TRUE(session.ok());
    ASSERT_TRUE(server.WaitForUpdateRequest(Millis(10000)));
    ASSERT_TRUE(server.Send(Bytes(input.begin() + 3, input.end())));
    // The viewer asks again only after the update is taken, so a seed that announces more than it
    // holds would time out here.
    EXPECT_TRUE(server.WaitForUpdateRequest(Millis(10000))) << "ended " << session.ui().Ended();
    EXPECT_EQ(session.ui().Ended(), 0);
    ++seeds;
  }
  // Without a lower limit an empty directory would skip the loop and pass.
  EXPECT_GE(seeds, 6);
}

// --- x11vnc on Xvfb ------------------------------------------------------------------------------

constexpr char kPassword[] = "secret12";

TEST(ViewerZlibPeer, X11VncZlibAndUltraMatchTheDisplay) {
  if (peers::FindProgram("Xvfb").empty() || peers::FindProgram("x11vnc").empty())
    GTEST_SKIP() << "Xvfb or x11vnc is not installed";
  peers::TempDir dir;
  const std::string passwd = dir.path() + "/passwd";
  peers::MakePasswordFile(passwd, kPassword);
  for (const int encoding : {rfb::ZlibEncoding, rfb::UltraEncoding}) {
    SCOPED_TRACE(encoding);
    peers::XvfbServer display(320, 240);
    // Painted before the server starts, so the first full update already has a known picture to
    // show.
    ASSERT_EQ(peers::Run({peers::PaintProgram(), "-pattern"}, display.Env()).exitCode, 0);
    peers::X11VncServer server(display, passwd);
    VNCOptions options;
    options.preferredEncoding = encoding;
    options.preset = 3;  // a chosen encoding: no autodetect
    Session session(server.port(), options, kPassword);
    ASSERT_TRUE(session.ok());
    // A callable rather than a stored picture, so the display can be grabbed anew when a
    // comparison is made.
    auto screen = [&] { return peers::GrabDisplay(display.display()); };
    EXPECT_EQ(session.WaitForPicture(screen), "") << "full update";
    ASSERT_EQ(peers::Run({peers::PaintProgram(), "-photo"}, display.Env()).exitCode, 0);
    EXPECT_EQ(session.WaitForPicture(screen), "") << "after a paint";
    // A server that fell back to another encoding would give the same picture, so the encoding is
    // checked by itself.
    EXPECT_EQ(session.conn().LastEncoding(), encoding);
    EXPECT_EQ(session.ui().Ended(), 0);
  }
}

// --- Orvane's served side on a virtual desktop -------------------------------------------------

constexpr long kOrvaneW = 320, kOrvaneH = 200;
constexpr long kCursorCorner = 32;

// Colour modes: 0 the server's 32-bit format, 1 to 3 the 8-bit ones (maxima r, g, b).
struct Mode {
  int colourMode;
  unsigned rMax, gMax, bMax;
};
// Each maximum gives one level more: mode 1 has 8 * 8 * 4 = 256 colours, mode 2 has 64 and mode 3
// has 8.
constexpr Mode kModes[] = {{0, 255, 255, 255}, {1, 7, 7, 3}, {2, 3, 3, 3}, {3, 1, 1, 1}};

class ViewerOrvaneZlib : public OrvaneFixture<> {
 protected:
  void SetUp() override { ServeDesktop(kOrvaneW, kOrvaneH, 32, true, 47700); }
  // The served screen with each component as the viewer shows it in `mode`.
  peers::RgbImage Served(Session& session, const Mode& mode) {
    return ServedPicture(kOrvaneW, kOrvaneH, kCursorCorner, session.Picture(), [&](long x, long y) {
      const win::DWORD p = screen_->PixelAt(x, y);  // 0x00RRGGBB
      // Each component is reduced to the mode's range before the comparison, because an 8-bit
      // viewer can show only those levels and would differ from the served pixel itself.
      return std::uint32_t(Through((p >> 16) & 0xFF, mode.rMax)) << 16 |
             std::uint32_t(Through((p >> 8) & 0xFF, mode.gMax)) << 8 | Through(p & 0xFF, mode.bMax);
    });
  }
  // The right and bottom edges are not painted. f returns a COLORREF, which PixelOf turns into the
  // screen's own pixel value before it is stored.
  void Paint(const win::RECT& r, const std::function<win::COLORREF(long, long)>& f) {
    for (long y = r.top; y < r.bottom; ++y)
      for (long x = r.left; x < r.right; ++x) screen_->PutPixel(x, y, screen_->PixelOf(f(x, y)));
  }
};

// A hash of position and seed: the same arguments give the same value, so pictures are repeatable,
// and another seed gives another picture. The products wrap around, which is well defined for
// unsigned values.
std::uint32_t Noise(long x, long y, std::uint32_t seed) {
  std::uint32_t h = std::uint32_t(x) * 73856093u ^ std::uint32_t(y) * 19349663u ^ seed * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  return h ^ (h >> 15);
}

// A plain viewer in the server's own format that lists Zlib with the XOR forms and the cache
// (Orvane's viewer never lists the cache): it decodes every Zlib form, a clear XOR bit keeping
// the framebuffer's pixel, and asks again after each update.
class XorCacheViewer {
 public:
  // Runs the whole handshake in the calling thread. Any failed step returns early with ok_ still
  // false and no reader started, so callers must check ok() first.
  XorCacheViewer(int port, const std::string& password) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(port));
    // A receive that waits 20 seconds fails, so a silent server ends the reader instead of
    // blocking it for good.
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    Bytes greeting(12), type(4), challenge(16), result(4), init(24);
    if (!Read(greeting) || !Write({'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'}) || !Read(type) ||
        !Read(challenge))
      return;
    rfb::EncryptChallenge(challenge.data(), password.c_str());
    // Four zero bytes mean that the password was accepted. The single 1 sent next is the shared
    // flag, which asks the server to keep its other viewers.
    if (!Write(challenge) || !Read(result) || result != Bytes(4, 0) || !Write({1}) || !Read(init)) return;
    width_ = init[0] << 8 | init[1];
    height_ = init[2] << 8 | init[3];
    Bytes name(std::size_t(init[20]) << 24 | std::size_t(init[21]) << 16 | std::size_t(init[22]) << 8 | init[23]);
    // The viewer sends no pixel format of its own and handles pixels as 4 bytes throughout, so it
    // can work only with a server whose own format has 32 bits.
    if (width_ == 0 || height_ == 0 || init[4] != 32 || !Read(name)) return;
    fb_.assign(std::size_t(width_) * height_ * 4, 0);
    zlibReady_ = inflateInit(&zlib_) == Z_OK;
    if (!zlibReady_) return;
    Bytes encodings = {rfb::SetEncodingsMsg, 0};
    // Must match the number of encodings listed below, or the server would misread the bytes that
    // follow.
    U16(encodings, 3);
    for (const std::int32_t e : {rfb::ZlibEncoding, rfb::XorEnablePseudoEncoding, rfb::CacheEnablePseudoEncoding})
      U32(encodings, std::uint32_t(e));
    if (!Write(encodings) || !Request(false)) return;
    ok_ = true;
    // Started last, because the reader uses the socket, the size, the framebuffer and the inflater
    // that the lines above set up.
    reader_ = std::thread([this] { Run(); });
  }
  // The order matters: shutdown wakes a reader blocked in recv, and only after the join may the
  // socket be closed and the inflater freed, since the reader uses both. zlibReady_ guards against
  // freeing an inflater that was never set up.
  ~XorCacheViewer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
    if (zlibReady_) inflateEnd(&zlib_);
  }
  bool ok() const { return ok_; }
  // Empty until Run catches an exception, so a caller can append it to a comparison result without
  // changing a good one.
  std::string Error() {
    std::lock_guard g(mutex_);
    return error_;
  }
  // How many rectangles of the encoding arrived.
  int Seen(std::int32_t encoding) {
    std::lock_guard g(mutex_);
    return int(std::count(seen_.begin(), seen_.end(), encoding));
  }
  peers::RgbImage Picture() {
    // Rectangle draws under the same lock, so a picture never holds half a rectangle. It may still
    // fall between two rectangles of one update, so callers compare repeatedly.
    std::lock_guard g(mutex_);
    peers::RgbImage image;
    image.width = width_;
    image.height = height_;
    // A pixel lies in memory as blue, green, red and an unused byte, hence the reversed indices.
    for (std::size_t i = 0; i < fb_.size(); i += 4) image.rgb.insert(image.rgb.end(), {fb_[i + 2], fb_[i + 1], fb_[i]});
    return image;
  }

 private:
  // Fills the whole of b, whose size says how much to read; recv may return less, so it loops. An
  // empty b succeeds at once, as with an empty desktop name.
  bool Read(Bytes& b) {
    for (std::size_t at = 0; at < b.size();) {
      const ssize_t n = ::recv(fd_, b.data() + at, b.size() - at, 0);
      if (n <= 0) return false;
      at += std::size_t(n);
    }
    return true;
  }
  // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would
  // end the test program. A partial send counts as failure.
  bool Write(const Bytes& b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }
  bool Request(bool incremental) {
    Bytes r = {rfb::FramebufferUpdateRequestMsg, std::uint8_t(incremental ? 1 : 0)};
    U16(r, 0), U16(r, 0), U16(r, unsigned(width_)), U16(r, unsigned(height_));
    return Write(r);
  }
  // Reads a length-prefixed block and unpacks it through the one inflater kept for the connection.
  // room is the largest size the caller can accept, and the result may be shorter, so callers
  // check it.
  Bytes Inflated(std::size_t room) {
    Bytes length(4);
    if (!Read(length)) throw std::runtime_error("short length");
    Bytes in(std::size_t(length[0]) << 24 | std::size_t(length[1]) << 16 | std::size_t(length[2]) << 8 | length[3]);
    if (in.size() > room + room / 100 + 64 || !Read(in)) throw std::runtime_error("bad zlib block");
    // One byte more than allowed, so that data which is too long shows as a wrong size: a 4 x 4
    // Zlib rectangle that unpacks to 65 bytes fails the check against 64.
    Bytes out(room + 1);
    zlib_.next_in = in.data();
    zlib_.avail_in = uInt(in.size());
    zlib_.next_out = out.data();
    zlib_.avail_out = uInt(out.size());
    const int r = inflate(&zlib_, Z_SYNC_FLUSH);
    // Z_BUF_ERROR only means that no further progress was possible. Input left over is refused,
    // because skipping it would put the stream out of step for every later block.
    if ((r != Z_OK && r != Z_BUF_ERROR) || zlib_.avail_in != 0) throw std::runtime_error("inflate failed");
    out.resize(out.size() - zlib_.avail_out);
    return out;
  }
  // Does no checking: the caller holds mutex_ and has already made sure that the position lies
  // inside the framebuffer.
  void Set(int x, int y, const std::uint8_t* p) { std::memcpy(&fb_[(std::size_t(y) * width_ + x) * 4], p, 4); }
  // Reads and unpacks the rectangle without the lock, then takes it to record the encoding and
  // draw, so a slow network does not hold up Picture. Errors are thrown and end the reader in Run.
  void Rectangle() {
    Bytes h(12);
    if (!Read(h)) throw std::runtime_error("short header");
    const int x = h[0] << 8 | h[1], y = h[2] << 8 | h[3], w = h[4] << 8 | h[5], hh = h[6] << 8 | h[7];
    const auto enc = std::int32_t(std::uint32_t(h[8]) << 24 | std::uint32_t(h[9]) << 16 | std::uint32_t(h[10]) << 8 | h[11]);
    if (x + w > width_ || y + hh > height_) throw std::runtime_error("rectangle outside the framebuffer");
    const std::size_t pixels = std::size_t(w) * hh, mask = (pixels + 7) / 8;
    Bytes data;
    if (enc == rfb::RawEncoding) {
      data.resize(pixels * 4);
      if (!Read(data)) throw std::runtime_error("short raw");
    } else if (enc == rfb::ZlibEncoding) {
      data = Inflated(pixels * 4);
    } else if (enc == rfb::SolidColourEncoding) {
      data.resize(4);
      if (!Read(data)) throw std::runtime_error("short solid");
    } else if (enc == rfb::XorZlibEncoding || enc == rfb::TwoColourZlibEncoding) {
      // Room for the largest XOR body, the mask plus a pixel for each bit.
      data = Inflated(mask + pixels * 4);
    } else {
      // The length of an unknown body cannot be known, so there is no way to skip to the next
      // rectangle.
      throw std::runtime_error("unexpected encoding " + std::to_string(enc));
    }
    std::lock_guard g(mutex_);
    seen_.push_back(enc);
    // Points at the next unread XOR pixel. It starts behind the mask and moves on only for set
    // bits, so it does not follow i.
    std::size_t next = mask;
    // An empty rectangle never enters the loop, which also keeps the divisions by w away from
    // zero.
    for (std::size_t i = 0; i < pixels; ++i) {
      const int px = x + int(i % std::size_t(w)), py = y + int(i / std::size_t(w));
      const bool bit = i / 8 < data.size() && (data[i / 8] >> (i % 8)) & 1;
      if (enc == rfb::RawEncoding || enc == rfb::ZlibEncoding) {
        if (data.size() != pixels * 4) throw std::runtime_error("pixel count");
        Set(px, py, &data[i * 4]);
      } else if (enc == rfb::SolidColourEncoding) {
        Set(px, py, data.data());
      } else if (enc == rfb::TwoColourZlibEncoding) {
        if (data.size() != mask + 8) throw std::runtime_error("two-colour size");
        Set(px, py, &data[mask + (bit ? 4 : 0)]);
      } else if (bit) {
        // A clear bit reaches no branch and leaves the framebuffer as it was; this is what makes
        // the result depend on earlier content being exact.
        if (data.size() < next + 4) throw std::runtime_error("short XOR pixels");
        Set(px, py, &data[next]);
        next += 4;
      }
    }
  }
  // Handles one message after another until the connection ends or something unexpected arrives.
  // An end at a message boundary is recorded as an error, also the one caused by the destructor;
  // one inside a message header simply returns.
  void Run() {
    try {
      for (;;) {
        Bytes type(1);
        if (!Read(type)) throw std::runtime_error("the connection ended");
        if (type[0] == rfb::FramebufferUpdateMsg) {
          Bytes head(3);
          if (!Read(head)) return;
          const int count = head[1] << 8 | head[2];
          for (int i = 0; i < count; ++i) Rectangle();
          // Asked only after the last rectangle is drawn, so there is one outstanding request at a
          // time.
          if (!Request(true)) return;
        } else if (type[0] == rfb::ServerCutTextMsg) {
          // Three padding bytes and a length. The text is read only to reach the next message and
          // is then dropped.
          Bytes head(7);
          if (!Read(head)) return;
          Bytes text(std::size_t(head[3]) << 24 | std::size_t(head[4]) << 16 | std::size_t(head[5]) << 8 | head[6]);
          if (text.size() > (1u << 20) || !Read(text)) return;
        } else if (type[0] != rfb::BellMsg) {
          throw std::runtime_error("unexpected message " + std::to_string(type[0]));
        }
      }
    } catch (const std::exception& e) {
      std::lock_guard g(mutex_);
      error_ = e.what();
    }
  }

  int fd_ = -1;
  int width_ = 0, height_ = 0;
  bool ok_ = false;
  bool zlibReady_ = false;
  z_stream zlib_{};
  std::thread reader_;
  // Guards fb_, seen_ and error_, which the test reads while the reader writes. The size and ok_
  // are set before the reader starts and do not change afterwards.
  std::mutex mutex_;
  Bytes fb_;
  std::vector<std::int32_t> seen_;
  std::string error_;
};

// A viewer with the XOR forms and the cache, then Orvane's viewer (XOR forms, no cache) joining,
// which switches the cache off for both. Pictures that come back to earlier contents show when a
// strip is described against a cache plane that is no longer kept.
TEST_F(ViewerOrvaneZlib, AJoiningViewerAndOneWithTheCacheStayExact) {
  server_.SetConnectPriority(ConnectPriorityShared);
  XorCacheViewer first(server_.ListeningPort(), server_.SessionPassword());
  ASSERT_TRUE(first.ok());
  const auto served = [&](const peers::RgbImage& got) {
    return ServedPicture(kOrvaneW, kOrvaneH, kCursorCorner, got, [&](long x, long y) {
      // The mask drops the unused top byte. This viewer takes the server's full format, so no
      // component is reduced here.
      return std::uint32_t(screen_->PixelAt(x, y)) & 0xFFFFFF;
    });
  };
  const auto waitFirst = [&]() -> std::string {
    std::string diff;
    WaitFor([&] { return (diff = peers::CompareImages(served(first.Picture()), first.Picture())).empty(); });
    // The reader's error is added even to a matching picture, so a connection that ended after its
    // last good update still fails the check.
    return diff + first.Error();
  };
  EXPECT_EQ(waitFirst(), "") << "full update";
  // Each change is one paint, so the desktop captures it whole; changes build on each other, so
  // the XOR forms describe them against the live cache.
  const win::RECT all{0, 0, kOrvaneW, kOrvaneH};
  std::vector<std::vector<win::DWORD>> pictures;
  const auto paint = [&](std::uint32_t seed, int step) {
    // The old picture is copied first, so the painting function never reads from the screen it is
    // painting.
    std::vector<win::DWORD> before(std::size_t(kOrvaneW) * kOrvaneH);
    for (long y = 0; y < kOrvaneH; ++y)
      for (long x = 0; x < kOrvaneW; ++x) before[std::size_t(y * kOrvaneW + x)] = screen_->PixelAt(x, y);
    screen_->PaintArea(all, [&](long x, long y) {
      const win::DWORD old = before[std::size_t(y * kOrvaneW + x)];
      // Step 1 replaces all pixels. Step 5 replaces one in five, 12800 of the 64000, and leaves
      // the others as they were, which suits a mask with few pixels.
      return (x * 7 + y * 3) % step == 0 ? win::DWORD(Noise(x, y, seed) & 0xFFFFFF) : old;
    });
  };
  const auto repaint = [&](const std::vector<win::DWORD>& picture) {
    screen_->PaintArea(all, [&](long x, long y) { return picture[std::size_t(y * kOrvaneW + x)]; });
  };
  const auto keep = [&] {
    std::vector<win::DWORD> p(std::size_t(kOrvaneW) * kOrvaneH);
    for (long y = 0; y < kOrvaneH; ++y)
      for (long x = 0; x < kOrvaneW; ++x) p[std::size_t(y * kOrvaneW + x)] = screen_->PixelAt(x, y);
    // Keeps the four pictures of seeds 1 to 4 for the return to earlier contents at the end.
    pictures.push_back(p);
  };
  // Painted twice: the desktop's polling must have its first reference picture.
  screen_->FillRect(win::RECT{0, 0, 10, 10}, screen_->PixelOf(win::RGB(1, 2, 3)));
  std::this_thread::sleep_for(Millis(600));
  paint(1, 1);  // all new
  keep();
  EXPECT_EQ(waitFirst(), "") << "first paint";
  for (std::uint32_t seed = 2; seed <= 4; ++seed) {
    paint(seed, 5);
    keep();
    EXPECT_EQ(waitFirst(), "") << "paint " << seed;
  }
  // If the server had chosen plain Zlib throughout, the pictures would match without testing
  // anything about the cache.
  EXPECT_GT(first.Seen(rfb::XorZlibEncoding), 0) << "the XOR forms were in use";

  // Orvane's viewer in BGR233, where many colours share one pixel value.
  const Mode& mode = kModes[1];
  VNCOptions options;
  options.preferredEncoding = rfb::ZlibEncoding;
  options.preset = 3;  // a chosen encoding: no autodetect
  options.colourMode = mode.colourMode;
  Session second(server_.ListeningPort(), options, server_.SessionPassword());
  ASSERT_TRUE(second.ok());
  const auto waitBoth = [&](const char* what) {
    // The joined viewer is checked against the reduced colours of its mode, the first one against
    // the full colours, for the same screen.
    EXPECT_EQ(second.WaitForPicture([&] { return Served(second, mode); }), "") << what << ", joined viewer";
    EXPECT_EQ(waitFirst(), "") << what << ", first viewer";
  };
  waitBoth("after the join");
  // Enough new pictures for the joined viewer's encoder to take up the XOR forms.
  for (std::uint32_t seed = 5; seed <= 7; ++seed) {
    paint(seed, 1);
    waitBoth("a new picture");
  }
  // Grey rows as the cache plane was left when it was switched off, under sparse noise: against
  // that plane their strips would describe only the noise.
  screen_->PaintArea(all, [&](long x, long y) {
    // The screen has 200 rows, so the grey level is the row number itself: row 100 is 0x646464.
    return (x * 7 + y * 3) % 5 == 0 ? win::DWORD(Noise(x, y, 8) & 0xFFFFFF) : win::DWORD(y % 255) * 0x010101u;
  });
  waitBoth("grey rows");
  // Back to earlier pictures.
  for (std::size_t i = pictures.size(); i-- > 0;) {
    SCOPED_TRACE(i);
    repaint(pictures[i]);
    waitBoth("an earlier picture again");
  }
  EXPECT_EQ(second.ui().Ended(), 0);
}

TEST_F(ViewerOrvaneZlib, EveryEncodingAndFormatShowsTheServedScreen) {
  // A viewer that stays connected keeps the desktop serving, its polling's reference picture
  // taken, between the rounds' sessions.
  server_.SetConnectPriority(ConnectPriorityShared);
  VNCOptions keeperOptions;
  keeperOptions.preferredEncoding = rfb::ZlibEncoding;
  keeperOptions.preset = 3;
  Session keeper(server_.ListeningPort(), keeperOptions, server_.SessionPassword());
  ASSERT_TRUE(keeper.ok());
  // Goes into the noise seed and the stroke pattern, so a picture left over from the round before
  // cannot pass for the new one.
  int round = 0;
  for (const int encoding : {rfb::ZlibEncoding, rfb::ZlibHexEncoding, rfb::UltraEncoding}) {
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(testing::Message() << "encoding " << encoding << " colour mode " << mode.colourMode);
      ++round;
      // Each round begins from the same picture, so its full update does not depend on what the
      // last round painted.
      screen_->PaintDefaultPicture();
      VNCOptions options;
      options.preferredEncoding = encoding;
      options.preset = 3;  // a chosen encoding: no autodetect
      options.colourMode = mode.colourMode;
      Session session(server_.ListeningPort(), options, server_.SessionPassword());
      ASSERT_TRUE(session.ok());
      const auto served = [&] { return Served(session, mode); };
      EXPECT_EQ(session.WaitForPicture(served), "") << "full update";
      screen_->FillRect(win::RECT{0, 0, 10, 10}, screen_->PixelOf(win::RGB(1, 2, 3)));
      // Noise, a gradient, text-like strokes on a flat ground and a photo-like area.
      Paint({10, 10, 110, 70}, [&](long x, long y) {
        const std::uint32_t n = Noise(x, y, std::uint32_t(round));
        return win::RGB(win::BYTE(n), win::BYTE(n >> 8), win::BYTE(n >> 16));
      });
      Paint({120, 10, 300, 70}, [](long x, long y) { return win::RGB(win::BYTE(x), win::BYTE(y * 3), win::BYTE(x + y)); });
      Paint({10, 80, 200, 130}, [&](long x, long y) {
        const bool ink = ((x / 2 + y / 3 + round) % 7 == 0) || (y % 12 == 0 && x % 5 < 3);
        return ink ? win::RGB(0, 0, 0) : win::RGB(250, 250, 240);
      });
      Paint({200, 80, 300, 170}, [](long x, long y) {
        // The squared distance from (250,125) is at most 50 * 50 + 45 * 45 = 4525, so d / 20 and
        // 255 - d / 30 stay within a byte and give smooth rings.
        const long d = (x - 250) * (x - 250) + (y - 125) * (y - 125);
        return win::RGB(win::BYTE(d / 20), win::BYTE(128 + (x * y) % 64), win::BYTE(255 - d / 30));
      });
      EXPECT_EQ(session.WaitForPicture(served), "") << "after a paint";
      // A move of part of the picture.
      screen_->CopyArea(win::RECT{10, 10, 150, 90}, win::POINT{40, 100});
      EXPECT_EQ(session.WaitForPicture(served), "") << "after a move";
      EXPECT_EQ(session.conn().LastEncoding(), encoding);
      // Shows that the reduced format was really in use, and not a 32-bit session.
      EXPECT_EQ(session.conn().FormatInUse().bitsPerPixel, mode.colourMode == 0 ? 32 : 8);
      EXPECT_EQ(session.ui().Ended(), 0);
    }
  }
  // The keeper has followed all twelve rounds, three encodings in four colour modes, and must
  // still be connected.
  EXPECT_EQ(keeper.ui().Ended(), 0);
}

}  // namespace
