// The viewer's ZRLE decoder against a scripted server: every tile kind in every compact-pixel
// form (one byte, two, three low, three high, four), runs across rows, the drain of unused
// compressed bytes, and hostile rectangles that must end the connection cleanly.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "rfb/encodingConstants.h"
#include "tests/peers/viewer_session.h"
#include "tests/support/TempRoot.h"

namespace {

using namespace viewertest;

constexpr int kW = 160, kH = 100;

enum class Form { U8, U16, Low24, High24, U32 };

struct FormatCase {
  const char* name;
  rfb::PixelFormat format;
  Form form;  // what the compact pixel must be for this format
};

rfb::PixelFormat Format(int bpp, int depth, int max, int rs, int gs, int bs) {
  rfb::PixelFormat f;
  f.bitsPerPixel = std::uint8_t(bpp);
  f.depth = std::uint8_t(depth);
  f.trueColour = 1;
  f.redMax = f.greenMax = f.blueMax = std::uint16_t(max);
  f.redShift = std::uint8_t(rs);
  f.greenShift = std::uint8_t(gs);
  f.blueShift = std::uint8_t(bs);
  return f;
}

// A colour in the format, and the colour the viewer shows for that pixel.
struct Colour {
  std::uint32_t pixel, shown;
};
Colour Make(const rfb::PixelFormat& f, std::uint32_t rgb) {
  const std::uint32_t c[3] = {rgb >> 16 & 0xFF, rgb >> 8 & 0xFF, rgb & 0xFF};
  const unsigned max[3] = {f.redMax, f.greenMax, f.blueMax}, shift[3] = {f.redShift, f.greenShift, f.blueShift};
  Colour out{0, 0};
  for (int k = 0; k < 3; ++k) {
    const std::uint32_t v = c[k] * max[k] / 255;
    out.pixel |= v << shift[k];
    out.shown = out.shown << 8 | (v * 255 / max[k]);
  }
  return out;
}

void CPixel(Bytes& b, Form form, std::uint32_t p) {
  switch (form) {
    case Form::U8: b.push_back(std::uint8_t(p)); break;
    case Form::U16: b.insert(b.end(), {std::uint8_t(p), std::uint8_t(p >> 8)}); break;
    case Form::Low24: b.insert(b.end(), {std::uint8_t(p), std::uint8_t(p >> 8), std::uint8_t(p >> 16)}); break;
    case Form::High24: b.insert(b.end(), {std::uint8_t(p >> 8), std::uint8_t(p >> 16), std::uint8_t(p >> 24)}); break;
    case Form::U32:
      for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(p >> (8 * i)));
      break;
  }
}

void RunLength(Bytes& b, int run) {
  for (run -= 1; run >= 255; run -= 255) b.push_back(255);
  b.push_back(std::uint8_t(run));
}

std::uint32_t Rainbow(int i) { return std::uint32_t(i * 37 & 0xFF) << 16 | std::uint32_t(i * 91 & 0xFF) << 8 | (i * 13 & 0xFF); }

// Writes the tiles of one ZRLE rectangle while painting the model, tile kinds in turn.
class TileWriter {
 public:
  TileWriter(const rfb::PixelFormat& f, Form form, Model& m) : f_(f), form_(form), m_(m) {}

  void Raw(Bytes& t, int x, int y, int w, int h) {
    t.push_back(0);
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) Put(t, x + i, y + j, Rainbow(x + i + 3 * (y + j)));
  }
  void Solid(Bytes& t, int x, int y, int w, int h, bool rleFlag) {
    t.push_back(rleFlag ? 129 : 1);
    const Colour c = Make(f_, Rainbow(x * 5 + y));
    CPixel(t, form_, c.pixel);
    m_.Fill(x, y, w, h, c.shown);
  }
  // Palette of p colours, indices (i + 2j) mod p, packed into rows with the unused low bits set.
  void Packed(Bytes& t, int x, int y, int w, int h, int p) {
    t.push_back(std::uint8_t(p));
    std::vector<Colour> pal;
    for (int i = 0; i < p; ++i) pal.push_back(Make(f_, Rainbow(i * 11 + 1))), CPixel(t, form_, pal.back().pixel);
    const int bits = p <= 2 ? 1 : p <= 4 ? 2 : p <= 16 ? 4 : 8;
    for (int j = 0; j < h; ++j) {
      std::vector<std::uint8_t> row((std::size_t(w) * bits + 7) / 8, 0);
      for (int i = 0; i < w; ++i) {
        const int index = (i + 2 * j) % p;
        row[std::size_t(i * bits / 8)] |= std::uint8_t(index << (8 - bits - i * bits % 8));
        m_.Set(x + i, y + j, pal[std::size_t(index)].shown);
      }
      const int unused = int(row.size()) * 8 - w * bits;
      row.back() |= std::uint8_t((1 << unused) - 1);
      t.insert(t.end(), row.begin(), row.end());
    }
  }
  // Plain runs of the given lengths (they must cover the tile).
  void Runs(Bytes& t, int x, int y, int w, const std::vector<int>& runs) {
    t.push_back(128);
    int at = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const Colour c = Make(f_, Rainbow(int(r) * 7 + 5));
      CPixel(t, form_, c.pixel);
      RunLength(t, runs[r]);
      for (int k = 0; k < runs[r]; ++k, ++at) m_.Set(x + at % w, y + at / w, c.shown);
    }
  }
  // Palette runs: index r mod 3; runs of 1 go without a length.
  void PaletteRuns(Bytes& t, int x, int y, int w, const std::vector<int>& runs) {
    t.push_back(128 | 3);
    Colour pal[3];
    for (int i = 0; i < 3; ++i) pal[i] = Make(f_, Rainbow(i * 29 + 2)), CPixel(t, form_, pal[i].pixel);
    int at = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const int index = int(r % 3);
      if (runs[r] == 1) {
        t.push_back(std::uint8_t(index));
      } else {
        t.push_back(std::uint8_t(128 | index));
        RunLength(t, runs[r]);
      }
      for (int k = 0; k < runs[r]; ++k, ++at) m_.Set(x + at % w, y + at / w, pal[index].shown);
    }
  }

 private:
  void Put(Bytes& t, int x, int y, std::uint32_t rgb) {
    const Colour c = Make(f_, rgb);
    CPixel(t, form_, c.pixel);
    m_.Set(x, y, c.shown);
  }
  rfb::PixelFormat f_;
  Form form_;
  Model& m_;
};

void ZrleRect(Bytes& u, std::shared_ptr<void>& z, int x, int y, int w, int h, const Bytes& tiles) {
  Rect(u, unsigned(x), unsigned(y), unsigned(w), unsigned(h), rfb::ZRLEEncoding);
  const Bytes data = Deflate(z, tiles);
  U32(u, std::uint32_t(data.size()));
  u.insert(u.end(), data.begin(), data.end());
}

class ZrleFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ZrleFormats, EveryTileKindDrawsExactlyWhatItCarries) {
  const FormatCase& c = GetParam();
  peers::ScriptedRfbServer server(kW, kH, True32(), "zrle");
  VNCOptions options;
  options.preferredEncoding = rfb::ZRLEEncoding;
  options.preset = 3;  // a chosen encoding: no autodetect
  Session session(server.Port(), options, "", c.format);
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(server.WaitForUpdateRequest(Millis(10000)));
  ASSERT_EQ(server.ClientFormat().bitsPerPixel, c.format.bitsPerPixel);

  Model m(kW, kH);
  TileWriter tw(c.format, c.form, m);
  std::shared_ptr<void> z;
  Bytes u = Update(9);
  Bytes t;
  // 65 x 1: two tiles, 64 x 1 and 1 x 1.
  tw.Raw(t, 0, 0, 64, 1);
  tw.Raw(t, 64, 0, 1, 1);
  ZrleRect(u, z, 0, 0, 65, 1, t);
  // A 10-wide tile: runs of 5, 27 (from column 5: the row's end, two rows, 2 pixels) and 28.
  t.clear();
  tw.Runs(t, 0, 2, 10, {5, 27, 28});
  ZrleRect(u, z, 0, 2, 10, 6, t);
  // Runs of 256 (bytes 255, 0) and 144.
  t.clear();
  tw.Runs(t, 0, 10, 20, {256, 144});
  ZrleRect(u, z, 0, 10, 20, 20, t);
  // Packed palettes: 5 colours in a 3-wide tile (4-bit indices, rows of 2 bytes), 2 and 4
  // colours, 17 colours (8-bit) in the second tile of a row.
  t.clear();
  tw.Packed(t, 30, 2, 3, 4, 5);
  ZrleRect(u, z, 30, 2, 3, 4, t);
  t.clear();
  tw.Packed(t, 40, 2, 13, 5, 2);
  ZrleRect(u, z, 40, 2, 13, 5, t);
  t.clear();
  tw.Packed(t, 60, 2, 64, 3, 4);
  tw.Packed(t, 124, 2, 9, 3, 17);
  ZrleRect(u, z, 60, 2, 73, 3, t);
  // Solid tiles, with and without the run-length flag; palette runs over a 9 x 5 tile.
  t.clear();
  tw.Solid(t, 30, 40, 64, 20, false);
  tw.Solid(t, 94, 40, 6, 20, true);
  ZrleRect(u, z, 30, 40, 70, 20, t);
  t.clear();
  tw.PaletteRuns(t, 110, 40, 9, {1, 1, 12, 20, 1, 10});
  ZrleRect(u, z, 110, 40, 9, 5, t);
  // Compressed bytes the tiles do not need are drained; the next rectangle decodes in step.
  t.clear();
  tw.Raw(t, 130, 70, 4, 4);
  t.insert(t.end(), 300, 0x5A);
  ZrleRect(u, z, 130, 70, 4, 4, t);
  ASSERT_TRUE(server.Send(u));
  ASSERT_TRUE(server.WaitForUpdateRequest(Millis(10000))) << "ended " << session.ui().Ended();
  EXPECT_EQ(session.WaitForPicture([&] { return m.image; }), "");

  // A full screen of 64 x 64 tiles of every kind, in a second update on the same zlib stream.
  Bytes v = Update(1);
  t.clear();
  int kind = 0;
  for (int y = 0; y < kH; y += 64)
    for (int x = 0; x < kW; x += 64, ++kind) {
      const int w = std::min(64, kW - x), h = std::min(64, kH - y);
      switch (kind % 4) {
        case 0: tw.Raw(t, x, y, w, h); break;
        case 1: tw.Packed(t, x, y, w, h, 6); break;
        case 2: tw.Runs(t, x, y, w, {w * h - 70, 70}); break;
        default: tw.PaletteRuns(t, x, y, w, {w * h - 3, 1, 2}); break;
      }
    }
  ZrleRect(v, z, 0, 0, kW, kH, t);
  ASSERT_TRUE(server.Send(v));
  ASSERT_TRUE(server.WaitForUpdateRequest(Millis(10000))) << "ended " << session.ui().Ended();
  EXPECT_EQ(session.WaitForPicture([&] { return m.image; }), "");
  EXPECT_EQ(session.ui().Ended(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    CompactPixels, ZrleFormats,
    ::testing::Values(FormatCase{"bgr233", Format8(), Form::U8},
                      FormatCase{"rgb565", [] {
                                   rfb::PixelFormat f = Format(16, 16, 31, 11, 5, 0);
                                   f.greenMax = 63;
                                   return f;
                                 }(), Form::U16},
                      FormatCase{"rgb888low", True32(), Form::Low24},
                      FormatCase{"rgb888high", Format(32, 24, 255, 24, 16, 8), Form::High24},
                      FormatCase{"spread", Format(32, 24, 255, 0, 10, 20), Form::U32},
                      FormatCase{"depth32", Format(32, 32, 255, 16, 8, 0), Form::U32}),
    [](const auto& param) { return std::string(param.param.name); });

struct HostileCase {
  const char* name;
  std::function<Bytes()> update;
  long ended;  // 1 a protocol fault, 3 a stream error (the server going away included)
  bool disconnect = false;
};

Bytes OneRect(int w, int h, const Bytes& tiles) {
  std::shared_ptr<void> z;
  Bytes u = Update(1);
  ZrleRect(u, z, 0, 0, w, h, tiles);
  return u;
}

TEST(ZrleHostileServer, BrokenRectanglesEndTheConnectionCleanly) {
  const Bytes px = {1, 2, 3};  // one compact pixel of the 32-bit format
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const HostileCase cases[] = {
      {"packed index beyond a 3-colour palette", [&] { return OneRect(4, 1, cat({{3}, px, px, px, {0x1B}})); }, 1},
      {"palette run index beyond the palette", [&] { return OneRect(4, 1, cat({{130}, px, px, {0x85, 2}})); }, 1},
      {"plain run past its tile", [&] { return OneRect(4, 4, cat({{128}, px, {16}})); }, 1},
      {"run of endless 255 bytes", [&] { return OneRect(8, 8, cat({{128}, px, Bytes(400, 255)})); }, 1},
      {"data that is not zlib",
       [] {
         Bytes u = Update(1);
         Rect(u, 0, 0, 8, 8, rfb::ZRLEEncoding);
         U32(u, 32);
         u.resize(u.size() + 32, 0xEE);
         return u;
       }, 3},
      {"tiles needing more than the compressed length",
       [] {
         std::shared_ptr<void> z;
         Bytes tiles(1 + 16 * 3);
         for (std::size_t i = 1; i < tiles.size(); ++i) tiles[i] = std::uint8_t(i * 77);
         const Bytes full = Deflate(z, tiles);
         const std::size_t half = full.size() / 2;
         Bytes u = Update(1);
         Rect(u, 0, 0, 4, 4, rfb::ZRLEEncoding);
         U32(u, std::uint32_t(half));
         u.insert(u.end(), full.begin(), full.begin() + std::ptrdiff_t(half));
         u.insert(u.end(), 200, 0);  // what follows is not zlib data of this rectangle
         return u;
       }, 3},
      {"compressed length beyond the limit",
       [] {
         Bytes u = Update(1);
         Rect(u, 0, 0, 8, 8, rfb::ZRLEEncoding);
         U32(u, 0xFFFFFFFF);
         return u;
       }, 1},
      {"data cut short by the server",
       [] {
         Bytes u = Update(1);
         Rect(u, 0, 0, 8, 8, rfb::ZRLEEncoding);
         U32(u, 1000);
         u.insert(u.end(), {0x78, 0x9C});
         return u;
       }, 3, true},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    long ended = 0;
    int updates = -1;
    ASSERT_NO_FATAL_FAILURE(RunHostile(kW, kH, rfb::ZRLEEncoding, c.update(), c.disconnect, &ended, &updates));
    EXPECT_EQ(ended, c.ended);
    EXPECT_EQ(updates, 0);
  }
}

}  // namespace
