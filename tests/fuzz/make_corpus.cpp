// Writes the fuzz targets' seed corpora: real updates of Orvane's encoders (basic, Tight with and
// without JPEG, ZRLE, ZlibHex) for pictures of every content kind in the harness's formats, and the parser
// targets' seeds (parser_seeds.h).
// Usage: make_fuzz_corpus OUTDIR  (writes OUTDIR/basic, OUTDIR/tight, OUTDIR/zrle and the parsers')
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "morvex/encoders/vncEncodeCoRRE.h"
#include "morvex/encoders/vncEncodeHexT.h"
#include "morvex/encoders/vncEncodeRRE.h"
#include "morvex/encoders/vncEncodeTight.h"
#include "morvex/encoders/vncEncodeZRLE.h"
#include "morvex/encoders/vncEncodeZlibHex.h"
#include "rfb/encodingConstants.h"
#include "tests/fuzz/ViewerFuzzHarness.h"
#include "tests/fuzz/parser_seeds.h"
#include "tests/unit/morvex/encoders/encoder_capture.h"
#include "tests/unit/morvex/encoders/screen_content.h"
#include "tests/unit/morvex/encoders/smooth_picture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Both sides must stay between 1 and fuzz::kMaxSide, because a fuzz input keeps each as side minus
// 1 in one byte that is read back modulo 48: 24 x 16 becomes 23 and 15.
constexpr int kW = 24, kH = 16;
// The layout of the source pictures, given to each encoder as its local format. With shifts 16, 8,
// 0 and little-endian order, a pixel lies in memory as blue, green, red and an unused byte.
constexpr rfb::PixelFormat kScreen = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0};

// Message type 0, a padding byte, then the rectangle count as a big-endian 16-bit number.
Bytes Header(int rects) { return {0, 0, std::uint8_t(rects >> 8), std::uint8_t(rects)}; }

// One FramebufferUpdate of the whole screen (and a second of its middle) by the encoder.
Bytes Updates(vncEncoder& enc, const Bytes& screen, bool tight, capture::CaptureSocket& sock) {
  // Both updates come from the same encoder, so a compression stream it keeps runs on from the
  // first into the second; the two must stay in this order in one seed.
  Bytes out;
  std::vector<std::uint8_t> dest(enc.BufferSizeFor(kW, kH));
  for (const rfb::UpdateRect r : {rfb::UpdateRect(0, 0, kW, kH), rfb::UpdateRect(3, 5, 13, 9)}) {
    const int count = enc.RectCountForByValue(r);
    Bytes body;
    if (tight) {
      // Here the encoder also gets a socket to write to, so the body is what sock.Take returns
      // when handed the n bytes left in dest, not dest alone.
      const std::size_t n = enc.EncodeRectByValue(screen, sock.Socket(), dest, r);
      body = sock.Take({dest.data(), n});
    } else {
      const std::size_t n = enc.EncodeRect(screen, dest, r);
      body.assign(dest.begin(), dest.begin() + long(n));
    }
    // A count of 0 means the encoder can't tell the number of rectangles beforehand. The header
    // then says 0xFFFF, and a closing LastRect rectangle ends the update.
    const Bytes h = Header(count == 0 ? 0xFFFF : count);
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), body.begin(), body.end());
    // LastRect: a 12-byte rectangle header with zero position and size and encoding 0xFFFFFF20,
    // which is -224.
    if (count == 0) out.insert(out.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x20});
  }
  return out;
}

// `format` is an index into the harness's formats and must be the one the messages were encoded
// for, since the viewer decodes by the format in the preamble.
void Write(const std::filesystem::path& dir, const std::string& name, std::size_t format, const Bytes& messages) {
  fuzz::ViewerSession session;
  session.format = fuzz::FormatFor(format);
  session.width = kW;
  session.height = kH;
  const Bytes input = fuzz::MakeFuzzInput(session, messages);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), long(input.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::vector<std::pair<std::string, Bytes>> pictures;
  for (const content::Kind k : content::kAllKinds) pictures.emplace_back(content::Name(k), content::Picture(k, kW, kH));
  pictures.emplace_back("smooth", smooth::Picture(kW, kH, 255));
  // Formats 0 (32 bits), 2 (16 bits) and 3 (8 bits) of the harness.
  for (const std::size_t format : {std::size_t{0}, std::size_t{2}, std::size_t{3}}) {
    const rfb::PixelFormat pf = fuzz::FormatFor(format);
    for (const auto& [name, screen] : pictures) {
      // The bit width alone tells the formats apart in file names. Formats 1 and 4 are also 32
      // bits wide, so adding them to the loop would overwrite the files of format 0.
      const std::string base = name + "-" + std::to_string(pf.bitsPerPixel);
      capture::CaptureSocket sock;
      {
        // One seed per encoder: small inputs keep the fuzzer fast.
        const std::pair<const char*, std::unique_ptr<vncEncoder>> encoders[] = {
            {"raw", std::make_unique<vncEncoder>()},
            {"rre", std::make_unique<vncEncodeRRE>()},
            {"corre", std::make_unique<vncEncodeCoRRE>()},
            {"hextile", std::make_unique<vncEncodeHexT>()}};
        for (const auto& [encoding, e] : encoders) {
          e->UseLocalFormat(kScreen, kW);
          e->UseRemoteFormat(pf);
          Write(out / "basic", std::string(encoding) + "-" + base, format, Updates(*e, screen, false, sock));
        }
      }
      for (const int quality : {-1, 8}) {
        // Quality -1 stands for no JPEG and runs for every picture. Quality 8 runs only for
        // "smooth" at 32 bits, so the only JPEG seed is smooth-32-jpeg.
        if (quality >= 0 && (pf.bitsPerPixel != 32 || name != "smooth")) continue;
        vncEncodeTight t;
        t.UseLocalFormat(kScreen, kW);
        t.UseRemoteFormat(pf);
        t.ChooseCompressLevel(6);
        if (quality >= 0) t.ChooseQualityLevel(quality);
        t.EnableLastRect(true);
        Write(out / "tight", base + (quality >= 0 ? "-jpeg" : ""), format, Updates(t, screen, true, sock));
      }
      // Made anew for each picture: a seed is a session of its own, so its zlib stream must start
      // at the beginning and not continue another seed's.
      vncEncodeZRLE z;
      z.UseLocalFormat(kScreen, kW);
      z.UseRemoteFormat(pf);
      Write(out / "zrle", base, format, Updates(z, screen, false, sock));
      if (format == 0) {  // the Zlib family's seeds keep the common format
        vncEncodeZlibHex zh;
        zh.UseLocalFormat(kScreen, kW);
        zh.UseRemoteFormat(pf);
        // `true` selects the socket path in Updates; it does not mean Tight encoding.
        Write(out / "zlib_family", "zlibhex-" + base, format, Updates(zh, screen, true, sock));
      }
    }
  }
  // This also adds files to basic and zlib_family, under names that differ from those written
  // above.
  WriteParserSeeds(out);
  return 0;
}
