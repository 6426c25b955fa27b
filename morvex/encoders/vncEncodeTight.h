// The Tight encoding: pieces of bounded size sent as fills, two-colour bitmaps, palettes, full or
// gradient-filtered colour through four persistent deflate streams, or JPEG; solid areas cut out first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "morvex/encoders/TightPalette.h"
#include "morvex/encoders/vncEncodeTightParams.h"
#include "morvex/encoders/vncEncoder.h"

namespace tightjpeg {
class Compressor;
}

class vncEncodeTight : public vncEncoder {
 public:
  static constexpr std::size_t kHeaderBufferSize = 1044;
  static constexpr int kStreams = 4;

  vncEncodeTight();
  ~vncEncodeTight() override;

  std::size_t BufferSizeFor(int width, int height) override;
  int RectCountFor(const rfb::UpdateRect& rect) override;
  // Writes every piece's header, and the data of all pieces but the last, to the socket's queue;
  // returns the length of the last piece's data left in dest (0 when everything went out).
  std::size_t EncodeRectByValue(std::span<const std::uint8_t> source, VSocket& socket,
                                std::span<std::uint8_t> dest, rfb::UpdateRect rect) override;

 protected:
  // Baseline JPEG of the piece's w × h pixels into out; the size written, or 0 when the
  // image does not fit out or the library failed. A separate slot so tests can force a failure.
  virtual std::size_t CompressJpeg(int w, int h, int quality, std::span<std::uint8_t> out);
  // Whether 32-bit screens of 8-bit channels may be read in place, in their own format, when the
  // viewer's is also such a format; tests turn it off to compare with the translating path.
  void ReadScreenInPlace(bool on) { inPlaceAllowed_ = on; }

 private:
  struct Context {
    std::span<const std::uint8_t> source;
    VSocket* socket;
    std::span<std::uint8_t> dest;
    const tight::Params* params;
    rfb::UpdateRect screenRect;  // the part of the screen translated into screen_, or empty
    std::size_t dataLen;         // of the piece in hand, at dest's start
    int translatedTo;            // screen_ holds screenRect's rows above this one
  };
  struct Stream;

  int PieceRows(const tight::Params& p, int width) const;
  std::size_t Encode(Context& c, const rfb::UpdateRect& rect);
  std::size_t SendRectSimple(Context& c, const rfb::UpdateRect& rect);
  std::size_t SendSubrect(Context& c, int x, int y, int w, int h);
  std::size_t SendRaw(Context& c, const rfb::UpdateRect& piece);
  void SendFill(Context& c, const rfb::UpdateRect& rect, std::uint32_t colour);
  bool TranslatePiece(Context& c, int x, int y, int w, int h);
  const std::uint8_t* ScreenPixel(const Context& c, int x, int y) const;
  void TranslateScreenRows(Context& c, int bottom);  // screen_'s rows up to bottom, at least
  template <unsigned N>
  bool CheckSolidTileOf(Context& c, int x, int y, int w, int h, std::uint32_t& colour, bool mustMatch);
  bool CheckSolidTile(Context& c, int x, int y, int w, int h, std::uint32_t& colour, bool mustMatch);
  // From the tile at (x, y), already found of colour.
  void FindBestSolidArea(Context& c, int x, int y, int w, int h, std::uint32_t colour, int& bestW,
                         int& bestH);
  void ExtendSolidArea(Context& c, const rfb::UpdateRect& bounds, std::uint32_t colour,
                       rfb::UpdateRect& area);
  int FillPalette(std::size_t n);  // the number of colours; 0 for full colour
  template <unsigned N>
  int FillPaletteOf(std::size_t n);
  bool DetectSmoothImage(int w, int h) const;

  // Forms; each false when the piece must go out as Raw.
  bool SendSolid(Context& c);
  bool SendMono(Context& c, int w, int h);
  bool SendIndexed(Context& c, int w, int h);
  bool SendFullColor(Context& c, int w, int h);
  bool SendGradient(Context& c, int w, int h);
  bool SendJpeg(Context& c, int w, int h, int quality);
  bool CompressData(Context& c, int stream, std::span<const std::uint8_t> data, int zlibLevel, int strategy);
  static void JpegRow(const void* context, int y, std::uint8_t* rgb);

  std::size_t PixelBytes() const;  // of one pixel as sent
  std::size_t PutPixel(std::uint8_t* out, std::uint32_t raw) const;
  std::uint32_t BeforePixel(std::size_t i) const {  // inline: called per pixel
    const std::size_t bpp = TranslatedFormat().bitsPerPixel / 8u;
    return tight::LoadRaw(pixels_ + i * bpp, bpp) & pixelMask_;
  }
  const rfb::PixelFormat& PixelsFormat() const { return inPlace_ ? LocalFormat() : TranslatedFormat(); }
  std::uint32_t LogicalPixel(std::uint32_t raw) const;  // the value in the client's byte order
  void Channels(std::size_t i, int out[3]) const;       // red, green, blue of the piece's pixel i
  void HeaderByte(std::uint8_t b) { header_[headerLen_++] = b; }
  void SendBytes(Context& c, const std::uint8_t* data, std::size_t n);
  void SendData(Context& c, std::size_t n) { SendBytes(c, c.dest.data(), n); }

  std::vector<std::uint8_t> before_;    // translated pixels of a piece not held whole in screen_
  const std::uint8_t* pixels_ = nullptr;  // the piece in hand: in before_ or in screen_
  std::size_t pixelsSize_ = 0;            // bytes readable at pixels_
  std::vector<std::uint8_t> prepared_;  // uncompressed data of a form
  std::vector<std::uint8_t> screen_;    // translated copy of the rectangle searched for solid areas
  std::uint8_t header_[kHeaderBufferSize] = {};
  std::size_t headerLen_ = 0;
  std::unique_ptr<Stream> streams_[kStreams];
  TightPalette palette_;
  // The runs of equal pixels FillPalette found in the piece, each with its colour's palette slot.
  struct Run {
    std::uint32_t length;
    std::uint16_t slot;
  };
  std::vector<Run> runs_;  // room for one run a pixel; the first runCount_ are the piece's
  std::size_t runCount_ = 0;
  std::size_t runPixels_ = 0;  // that they cover
  int maxColours_ = 0;
  int jpegWidth_ = 0;  // of the piece handed to libjpeg
  std::unique_ptr<tightjpeg::Compressor> jpeg_;  // made at the first JPEG piece
  std::uint32_t monoBackground_ = 0;
  std::uint32_t monoForeground_ = 0;
  std::vector<int> gradientRow_;  // 3 integers per pixel of the widest piece filtered so far
  bool usePixelFormat24_ = false;
  // Pixels are read in the screen's format, straight from the source: the translation to the
  // viewer's is a move of 8-bit channels, done only on what is sent (colours, packed pixels).
  bool inPlace_ = false;
  bool jpegBands_ = false;  // pieces cut in bands of 16 rows (PieceRows)
  bool inPlaceAllowed_ = true;
  std::uint32_t pixelMask_ = 0xFFFFFFFFu;  // of a pixel as LoadRaw gives it: the bits of its colour
  std::size_t localOffsets_[3] = {};       // of red, green and blue in the screen's pixels
};
