// Base of every rectangle encoder and the encoder of the raw encoding: the translation from the
// screen's pixel format to the viewer's, the palette, the rectangle header and the viewer's levels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "morvex/encoders/vncTranslate.h"
#include "rfb/PixelFormat.h"
#include "rfb/Rect.h"
#include "win/display/Cursor.h"
#include "win/gdi/GdiTypes.h"

class VSocket;
class vncDesktop;

class vncEncoder {
 public:
  static constexpr std::size_t kPaletteBytes = 1024;  // 256 entries: blue, green, red, 0
  static constexpr int kDefaultCompressLevel = 6;
  static constexpr int kNoQualityLevel = -1;
  // The screen's palette, asked for when the screen is palettised. By default the served screen's
  // own (GetSystemPaletteEntries); entries it lacks get the fallback colours.
  using SystemPaletteSource = std::function<std::vector<win::PALETTEENTRY>()>;

  vncEncoder() = default;
  virtual ~vncEncoder();
  vncEncoder(const vncEncoder&) = delete;
  vncEncoder& operator=(const vncEncoder&) = delete;

  // Sources are the framebuffer copy: rows of width × local bytes per pixel from its start.
  virtual void ResetStats();
  virtual std::size_t BufferSizeFor(int width, int height);
  // 0: the count is left open and the update ends with LastRect.
  virtual int RectCountFor(const rfb::UpdateRect& rect);
  virtual int RectCountForByValue(rfb::UpdateRect rect);
  // False, with nothing written, when the rectangle lies outside the source or the
  // destination is too small or there is no translation.
  virtual bool TranslatePixels(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest,
                               const rfb::UpdateRect& rect);
  // Each returns the bytes left in dest for the caller to send; the socket forms may have written
  // earlier parts themselves. They throw rdr::Exception for a rectangle that cannot be encoded.
  virtual std::size_t EncodeRectByValue(std::span<const std::uint8_t> source, VSocket& socket,
                                        std::span<std::uint8_t> dest, rfb::UpdateRect rect);
  virtual std::size_t EncodeRect(std::span<const std::uint8_t> source, VSocket& socket,
                                 std::span<std::uint8_t> dest, const rfb::UpdateRect& rect);
  virtual std::size_t EncodeRect(std::span<const std::uint8_t> source, std::span<const std::uint8_t> xorSource,
                                 VSocket& socket, std::span<std::uint8_t> dest, const rfb::UpdateRect& rect);
  virtual std::size_t EncodeRect(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest,
                                 const rfb::UpdateRect& rect);
  virtual bool FlushQueue(VSocket& socket);
  // The raw form straight into the socket: the screen's own format goes out from source
  // unconverted, any other is translated into scratch a band at a time, each band queued while
  // it is still in the cache. Returns 0 (nothing left in scratch); throws rdr::Exception for a
  // rectangle outside the source and when the socket fails.
  std::size_t SendRawRect(std::span<const std::uint8_t> source, VSocket& socket, std::span<std::uint8_t> scratch,
                          const rfb::UpdateRect& rect);

  bool UseLocalFormat(const rfb::PixelFormat& format, int framebufferWidth);
  bool UseRemoteFormat(const rfb::PixelFormat& format);
  void ChooseCompressLevel(int n);
  void ChooseQualityLevel(int n);
  void SetRectOrigin(std::int32_t x, std::int32_t y);
  bool BuildRemotePalette(std::span<std::uint8_t, kPaletteBytes> dest);
  void SetSystemPaletteSource(SystemPaletteSource source) { systemPalette_ = std::move(source); }

  const rfb::PixelFormat& LocalFormat() const { return localFormat_; }
  const rfb::PixelFormat& RemoteFormat() const { return remoteFormat_; }
  const rfb::PixelFormat& TranslatedFormat() const { return transFormat_; }
  int CompressLevel() const { return compressLevel_; }
  int QualityLevel() const { return qualityLevel_; }
  void EnableLastRect(bool on) { useLastRect_ = on; }
  bool LastRectEnabled() const { return useLastRect_; }
  void EnableXCursor(bool on) { useXCursor_ = on; }
  void EnableRichCursor(bool on) { useRichCursor_ = on; }
  bool XCursorEnabled() const { return useXCursor_; }
  bool RichCursorEnabled() const { return useRichCursor_; }

  // Cursor shapes (source vncEncoderCursor.cpp); every write goes straight to the socket.
  static constexpr int kMaxCursorSide = int(win::kMaxCursorSide);
  bool CursorShapesWanted() const { return useXCursor_ || useRichCursor_; }
  // True when a shape rectangle of the desktop's current cursor was sent.
  bool EncodeCursorShape(VSocket& socket, vncDesktop& desktop);
  // The empty 0 × 0 shape: the viewer shows no cursor of its own.
  bool WriteNoCursor(VSocket& socket);
  // Packs rows of rowBytes to (width + 7) / 8 inverted bytes in place, then turns inverting
  // pixels black and visible: in the AND/XOR rows of a monochrome cursor (colour empty), or in
  // colour, width × rows pixels of the screen format with rows padded to 4 bytes.
  void PrepareCursorMask(std::span<std::uint8_t> mask, std::span<std::uint8_t> colour, int width, int rows,
                         int rowBytes) const;
  // bits: the packed bitmap rows, then the packed mask rows.
  bool WriteTwoColourCursor(VSocket& socket, std::span<const std::uint8_t> bits, int hotX, int hotY, int width,
                            int height);
  // colour: the cursor's pixels in the screen format, rows padded to 4 bytes.
  bool WriteFullColourCursor(VSocket& socket, std::span<const std::uint8_t> colour,
                             std::span<const std::uint8_t> mask, int hotX, int hotY, int width, int height);

  std::uint32_t DataSize() const { return dataSize_; }
  std::uint32_t RectangleOverhead() const { return rectangleOverhead_; }
  std::uint32_t EncodedSize() const { return encodedSize_; }
  std::uint32_t TransmittedSize() const { return transmittedSize_; }

 protected:
  std::uint32_t dataSize_ = 0;           // raw pixel bytes
  std::uint32_t rectangleOverhead_ = 0;  // protocol bytes
  std::uint32_t encodedSize_ = 0;        // compressed bytes
  std::uint32_t transmittedSize_ = 0;
  // The compressing encoders' end-of-session statistics, as "<name> encoder stats: ...".
  void LogStats(const char* name) const;

  // The 12-byte header at dest's start; false when dest is shorter.
  bool WriteRectHeader(std::span<std::uint8_t> dest, const rfb::UpdateRect& rect, std::int32_t encoding) const;
  std::size_t LocalBytesPerPixel() const { return localFormat_.bitsPerPixel / 8u; }
  std::size_t RemoteBytesPerPixel() const { return remoteFormat_.bitsPerPixel / 8u; }
  // The rectangle's pixels read in place from source, when the viewer takes the screen's pixels
  // unchanged and the rectangle's rows follow each other there (full width); else empty.
  std::span<const std::uint8_t> UntranslatedRows(std::span<const std::uint8_t> source,
                                                 const rfb::UpdateRect& rect) const;
  std::size_t SourceRowBytes() const { return bytesPerRow_; }  // of the framebuffer copy
  bool TranslationCopies() const { return transfunc_ == TranslateCopy; }  // the formats are the same
  // Translates a width × height block of the local format with rows of sourceRowBytes.
  bool TranslateBlock(std::span<const std::uint8_t> source, std::size_t sourceRowBytes, std::span<std::uint8_t> dest,
                      int width, int height) const;

 private:
  bool settranslatefunction();
  bool BuildTable(TranslationTable (*build)(const rfb::PixelFormat&, const rfb::PixelFormat&));
  TranslationTable ColourMapTable(const rfb::PixelFormat& out);

  TranslateFn transfunc_ = nullptr;
  TranslationTable transtable_;
  std::vector<std::uint8_t> localPalette_;
  rfb::PixelFormat localFormat_;
  rfb::PixelFormat remoteFormat_;
  rfb::PixelFormat transFormat_;
  std::size_t bytesPerRow_ = 0;
  std::int32_t originX_ = 0;
  std::int32_t originY_ = 0;
  int compressLevel_ = kDefaultCompressLevel;
  int qualityLevel_ = kNoQualityLevel;
  bool useLastRect_ = false;
  bool useXCursor_ = false;
  bool useRichCursor_ = false;
  SystemPaletteSource systemPalette_;
};
