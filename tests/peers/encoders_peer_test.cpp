// libvncclient as the independent decoder of RRE, CoRRE and Hextile: rfbgrab asks the scripted
// server for one encoding and a pixel format, gets one full update made by our encoder, and its
// picture must equal the served screen translated into that format.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "morvex/encoders/vncEncodeCoRRE.h"
#include "morvex/encoders/vncEncodeHexT.h"
#include "morvex/encoders/vncEncodeRRE.h"
#include "rfb/encodingConstants.h"
#include "tests/peers/support/Image.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/ScriptedRfbServer.h"
#include "tests/peers/support/TempDir.h"
#include "tests/unit/morvex/encoders/cursor_test_support.h"
#include "tests/unit/morvex/encoders/encoder_test_support.h"

namespace {

using peers::Millis;
using namespace enctest;

// Runs our encoders against rfbgrab and compares the picture it writes with our own translation of
// the same screen. ServeOnce handles one exchange: it starts the viewer, waits for its request,
// encodes the screen in the pixel format that the viewer chose and sends the result. The request
// has to come first, because the format is known only then. The cursor test takes the same path
// with a cursor rectangle ahead of the screen, and also checks the text file in which rfbgrab
// describes the shape.
constexpr int kCellWidth = 64, kCellHeight = 40;

struct Encoding {
  const char* name;  // as rfbgrab names it
  std::int32_t number;
  // A factory rather than an object, so that each run starts with a fresh encoder and carries no
  // state over from an earlier format.
  std::unique_ptr<vncEncoder> (*make)();
};

const Encoding kEncodings[] = {
    {"rre", rfb::RREEncoding, [] { return std::unique_ptr<vncEncoder>(new vncEncodeRRE); }},
    {"corre", rfb::CoRREEncoding, [] { return std::unique_ptr<vncEncoder>(new vncEncodeCoRRE); }},
    {"hextile", rfb::HextileEncoding, [] { return std::unique_ptr<vncEncoder>(new vncEncodeHexT); }},
};

// Serves `screen` once to rfbgrab in viewer format `bits`; returns rfbgrab's picture and the
// format it asked for.
void ServeOnce(const Screen& screen, const Encoding& e, const char* bits, peers::RgbImage& got,
               rfb::PixelFormat& viewer) {
  // Locals are destroyed in reverse order: the viewer process first, then the server, and last the
  // directory that holds its output.
  peers::TempDir dir;
  peers::ScriptedRfbServer server(screen.width, screen.height, screen.format, "encoders");
  const std::string out = dir.File("out.ppm");
  peers::Process grab({peers::RfbGrabProgram(), "-t", "30", "-b", bits, "-o", out, server.Address(), e.name});
  const auto request = server.WaitForUpdateRequest(Millis(30000));
  // A failed ASSERT leaves just this function, which is why it returns void, hands its results out
  // by reference and is wrapped in ASSERT_NO_FATAL_FAILURE by the caller.
  ASSERT_TRUE(request.has_value()) << server.Error() << grab.Output(peers::Stream::kErr);
  ASSERT_TRUE(server.HasEncoding(e.number));
  viewer = server.ClientFormat();

  // A grid of rectangles, so that flat cells take the subrectangle forms and noisy ones go raw.
  std::unique_ptr<vncEncoder> enc = e.make();
  Prepare(*enc, screen, viewer);
  int count = 0;
  Bytes rects;
  // Cells at the right and bottom are cut to the screen: 203x157 gives columns of 64, 64, 64 and
  // 11 and rows of 40, 40, 40 and 37, so 16 cells.
  for (int y = 0; y < screen.height; y += kCellHeight)
    for (int x = 0; x < screen.width; x += kCellWidth) {
      const rfb::UpdateRect cell{x, y, std::min(x + kCellWidth, screen.width), std::min(y + kCellHeight, screen.height)};
      // A cell may become more than one rectangle, so the encoder is asked for the number. The sum
      // goes into the message header and must match what is sent, or the viewer would misread the
      // stream.
      count += enc->RectCountFor(cell);
      const Bytes bytes = Encode(*enc, screen, cell);
      rects.insert(rects.end(), bytes.begin(), bytes.end());
    }
  // The header's rectangle count has 16 bits; a larger number would be cut by the cast below.
  ASSERT_LE(count, 0xFFFF);
  // Not all raw: the encoding's own forms are on the wire.
  const std::size_t bpp = viewer.bitsPerPixel / 8;
  // The bound is the bare pixel size, for example 203 * 157 * 4 = 127484 bytes at 32 bits, while
  // the encoded size includes the rectangle headers.
  EXPECT_LT(rects.size(), std::size_t(screen.width) * screen.height * bpp);
  // RRE and CoRRE lengths follow from the subrectangle count, so the stream can be walked. Hextile
  // is left out because its length depends on flags in each tile.
  if (e.number != rfb::HextileEncoding) {
    // A subrectangle is a pixel plus x, y, width and height, 16 bits each in RRE and 8 bits each
    // in CoRRE. At 4 bytes per pixel that is 12 or 8 bytes.
    const std::size_t record = bpp + (e.number == rfb::RREEncoding ? 8 : 4);
    int own = 0, raw = 0;
    for (std::size_t at = 0; at < rects.size();) {
      const std::size_t w = U16(rects, at + 4), h = U16(rects, at + 6);
      // The encoding number follows 8 bytes of position and size; zero means raw, with 12 header
      // bytes and then plain pixels.
      if (U32(rects, at + 8) == 0) {
        ++raw;
        at += 12 + w * h * bpp;
      } else {
        ++own;
        // Header 12, count 4, background pixel, then the records. RRE with 3 subrectangles at 4
        // bytes per pixel takes 16 + 4 + 36 = 56 bytes.
        at += 16 + bpp + U32(rects, at + 12) * record;
      }
    }
    // Both kinds must occur, so that one run covers the encoding itself and its fallback to raw.
    EXPECT_GT(own, 0);
    EXPECT_GT(raw, 0);
  }
  Bytes message = peers::ScriptedRfbServer::FramebufferUpdateHeader(std::uint16_t(count));
  message.insert(message.end(), rects.begin(), rects.end());
  ASSERT_TRUE(server.Send(message));
  // The picture is read after the viewer has exited with success, so the file is complete by then.
  ASSERT_EQ(grab.Wait(Millis(30000)), 0) << grab.Output(peers::Stream::kErr);
  got = peers::ReadPpm(out);
}

// One case per encoding, each over the three viewer formats.
class EncoderPeer : public ::testing::TestWithParam<Encoding> {};

TEST_P(EncoderPeer, LibVncClientDecodesTheFullScreenExactly) {
  const Screen screen = Screen::Mixed(kRgb888, 203, 157);  // odd sizes: edge tiles everywhere
  for (const char* bits : {"32", "565", "233"}) {
    SCOPED_TRACE(bits);
    peers::RgbImage got;
    rfb::PixelFormat viewer;
    ASSERT_NO_FATAL_FAILURE(ServeOnce(screen, GetParam(), bits, got, viewer));
    // The expected picture takes the same loss of colour depth as the viewer's, so the comparison
    // can be exact in the small formats too.
    const Bytes expected = Translated(screen, viewer, {0, 0, screen.width, screen.height});
    const peers::RgbImage want = peers::ViewerPicture(expected, viewer, screen.width, screen.height);
    // Guards against an empty proof: a nearly flat picture could match even when much of the
    // decoding was wrong.
    EXPECT_GT(peers::CountColours(want), 100u);
    EXPECT_EQ(peers::CompareImages(want, got), "");
  }
}

// The encoding's name becomes the end of the test name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Encodings, EncoderPeer, ::testing::ValuesIn(kEncodings),
                         [](const ::testing::TestParamInfo<Encoding>& p) { return std::string(p.param.name); });

// What rfbgrab -k wrote: the shape's size, hot spot and pixel size, mask rows and pixel rows.
struct GrabbedCursor {
  int width = 0, height = 0, xhot = 0, yhot = 0, bytesPerPixel = 0;
  std::vector<std::string> mask;
  // Indexed by row, then column; a pixel of 4 bytes is one string of 8 digits.
  std::vector<std::vector<std::string>> pixels;  // hex bytes in memory order
};

// If the file cannot be opened, the sizes stay 0 and both lists stay empty, which the caller's
// size checks then report.
GrabbedCursor ReadCursor(const std::string& path) {
  std::ifstream in(path);
  GrabbedCursor c;
  in >> c.width >> c.height >> c.xhot >> c.yhot >> c.bytesPerPixel;
  std::string line;
  // The number reads stop before the line break; without this call the first mask row would be an
  // empty string.
  std::getline(in, line);
  for (int y = 0; y < c.height && std::getline(in, line); ++y) c.mask.push_back(line);
  for (int y = 0; y < c.height && std::getline(in, line); ++y) {
    std::istringstream row(line);
    std::vector<std::string> px;
    for (std::string v; row >> v;) px.push_back(v);
    c.pixels.push_back(px);
  }
  return c;
}

// Writes the high half of each byte first, so 0xAF becomes "af". The caller must make sure that
// `b` holds at least `at + n` bytes.
std::string Hex(const Bytes& b, std::size_t at, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[b[at + i] >> 4];
    out += digits[b[at + i] & 15];
  }
  return out;
}

win::CursorImage MonoShape() {
  // '#' black, 'o' white, '.' transparent, '~' inverting (arrives black).
  const char* rows[] = {"#.........", "#o#.......", "#oo#......", "#ooo#....~", "#oooo#..~~", "######.~~~"};
  win::CursorImage m;
  m.width = 10;
  m.height = 6;
  m.hotSpot = {1, 2};
  for (const char* r : rows)
    for (int x = 0; x < 10; ++x) {
      // The AND and XOR values per pixel are 0,0 for black, 0,1 for white, 1,0 for transparent and
      // 1,1 for inverting.
      m.andMask.push_back(r[x] == '.' || r[x] == '~');
      m.xorMask.push_back(r[x] == 'o' || r[x] == '~');
    }
  return m;
}

// Pixels whose x + y is a multiple of 4 are transparent. In the others red follows x and green
// follows y, so a swapped axis or channel shows: x=1, y=2 gives 0xFF143C40. The hot spot is the
// last pixel, the far end of its range.
win::CursorImage ColourShape() {
  win::CursorImage c;
  c.width = 12;
  c.height = 7;
  c.hotSpot = {11, 6};
  c.monochrome = false;
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x)
      c.argb.push_back((x + y) % 4 == 0 ? 0u : 0xFF000000u | std::uint32_t(x * 20) << 16 | std::uint32_t(y * 30) << 8 | 0x40);
  return c;
}

// One shape per kind, each decoded by libvncclient: the mask, the hot spot and every visible
// pixel must be as the shape says.
TEST(CursorShapePeer, LibVncClientAcceptsXCursorAndRichCursor) {
  struct Case {
    const char* name;
    win::CursorImage image;
    const char* bits;
  };
  const Screen screen = Screen::Mixed(kRgb888, 64, 48);
  for (const Case& c : {Case{"monochrome as XCursor", MonoShape(), "32"}, Case{"colour as RichCursor", ColourShape(), "32"},
                        Case{"colour as RichCursor at 16 bits", ColourShape(), "565"}}) {
    SCOPED_TRACE(c.name);
    peers::TempDir dir;
    peers::ScriptedRfbServer server(screen.width, screen.height, screen.format, "cursor");
    const std::string out = dir.File("out.ppm"), shape = dir.File("cursor.txt");
    peers::Process grab({peers::RfbGrabProgram(), "-t", "30", "-C", "-k", shape, "-b", c.bits, "-o", out,
                         server.Address(), "raw"});
    ASSERT_TRUE(server.WaitForUpdateRequest(Millis(30000)).has_value()) << grab.Output(peers::Stream::kErr);
    ASSERT_TRUE(server.HasEncoding(rfb::XCursorPseudoEncoding));
    ASSERT_TRUE(server.HasEncoding(rfb::RichCursorPseudoEncoding));
    const rfb::PixelFormat viewer = server.ClientFormat();

    vncEncoder enc;
    Prepare(enc, screen, viewer);
    // Both forms are enabled for each case, so the kind of shape alone decides which one is sent.
    enc.EnableXCursor(true);
    enc.EnableRichCursor(true);
    CursorDesktop desktop;
    desktop.cursor = win::CreateCursorFromImage(c.image);
    // EncodeCursorShape writes to a socket instead of returning bytes, so a connected pair catches
    // its output.
    SocketPair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(enc.EncodeCursorShape(pair.socket, desktop));
    win::DestroyCursor(desktop.cursor);
    const Bytes cursor = pair.Received();
    ASSERT_EQ(U32(cursor, 8), std::uint32_t(c.image.monochrome ? rfb::XCursorPseudoEncoding : rfb::RichCursorPseudoEncoding));

    const rfb::UpdateRect all{0, 0, screen.width, screen.height};
    // The count of 2 stands for the cursor rectangle and one rectangle for the whole screen.
    const Bytes message = Cat({peers::ScriptedRfbServer::FramebufferUpdateHeader(2), cursor, Encode(enc, screen, all)});
    ASSERT_TRUE(server.Send(message));
    ASSERT_EQ(grab.Wait(Millis(30000)), 0) << grab.Output(peers::Stream::kErr);
    EXPECT_NE(grab.Output(peers::Stream::kOut).find("cursorshapes=1"), std::string::npos);
    // The screen must come out without the cursor drawn into it.
    EXPECT_EQ(peers::CompareImages(peers::ViewerPicture(Translated(screen, viewer, all), viewer, screen.width, screen.height),
                                   peers::ReadPpm(out)), "");

    const GrabbedCursor got = ReadCursor(shape);
    const std::size_t bpp = viewer.bitsPerPixel / 8;
    EXPECT_EQ(got.width, c.image.width);
    EXPECT_EQ(got.height, c.image.height);
    EXPECT_EQ(got.xhot, c.image.hotSpot.x);
    EXPECT_EQ(got.yhot, c.image.hotSpot.y);
    EXPECT_EQ(got.bytesPerPixel, int(bpp));
    ASSERT_EQ(got.mask.size(), std::size_t(c.image.height));
    ASSERT_EQ(got.pixels.size(), std::size_t(c.image.height));
    for (int y = 0; y < c.image.height; ++y)
      for (int x = 0; x < c.image.width; ++x) {
        SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
        const std::size_t i = std::size_t(y) * c.image.width + x;
        bool visible;
        std::uint32_t rgb;
        if (c.image.monochrome) {
          // Just AND 1 with XOR 0 is transparent; an inverting pixel counts as visible.
          visible = !c.image.andMask[i] || c.image.xorMask[i];
          rgb = !c.image.andMask[i] && c.image.xorMask[i] ? 0xFFFFFF : 0;  // inverting pixels black
        } else {
          visible = (c.image.argb[i] >> 24) != 0;
          rgb = c.image.argb[i] & 0xFFFFFF;
        }
        ASSERT_EQ(got.mask[std::size_t(y)][std::size_t(x)], visible ? '1' : '0');
        // Colour under a clear mask bit is never shown, so it is not compared.
        if (!visible) continue;
        Bytes expected;
        // The pixel is laid out in the viewer's byte order, to match the memory order of the dump.
        oracle::Put(expected, oracle::Convert(rgb, kRgb888, viewer), viewer);
        ASSERT_LT(std::size_t(x), got.pixels[std::size_t(y)].size());
        EXPECT_EQ(got.pixels[std::size_t(y)][std::size_t(x)], Hex(expected, 0, bpp));
      }
  }
}

}  // namespace
