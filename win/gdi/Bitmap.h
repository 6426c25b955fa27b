// A bitmap of the drawing layer: a DIB section with its own zero-filled pixel memory, or the stock
// 1 × 1 monochrome bitmap that a fresh memory DC holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "win/gdi/DibFormat.h"
#include "win/gdi/GdiTable.h"

namespace win {

class Bitmap : public GdiObject {
 public:
  static constexpr GdiKind kKind = GdiKind::Bitmap;
  // Bounds of a DIB section: the largest RFB framebuffer side, and 1 GiB of pixels.
  static constexpr LONG kMaxSide = 65535;
  static constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 30;

  // Null when the description is invalid or beyond the bounds, or memory runs out. With
  // fromScreen, pixels of at least kScreenMemoryBytes come from the screen's source when one is set.
  static std::shared_ptr<Bitmap> CreateDib(const BITMAPINFO& info, bool fromScreen = false);
  // Zero-filled memory the screen can capture into without a copy between (null: none); set by
  // the screen layer, called with no lock of this layer held.
  using PixelSource = std::shared_ptr<BYTE[]> (*)(std::size_t bytes);
  static void SetScreenPixelSource(PixelSource source);
  static constexpr std::size_t kScreenMemoryBytes = std::size_t{1} << 20;
  // A bitmap of format's kind (its table or masks kept) and the given size, bottom-up (a negative
  // height: top-down); null as above.
  static std::shared_ptr<Bitmap> CreateLike(const DibFormat& format, LONG width, LONG height);
  // The stock bitmap, entered into the table on first use.
  static std::shared_ptr<Bitmap> Stock(const GdiTable::Guard& guard);

  const DibFormat& Format() const { return format_; }
  DibFormat& Format() { return format_; }
  bool IsDib() const { return pixels_ != nullptr; }
  LONG Width() const { return width_; }
  LONG Height() const { return height_; }  // positive
  bool TopDown() const { return topDown_; }
  std::size_t Stride() const { return stride_; }
  BYTE* Bits() { return pixels_.get(); }

  // Row y counted from the top of the picture, whatever the order in memory; null outside.
  BYTE* Row(LONG y);
  // The raw pixel value (a table index below 16 bits of colour); 0 outside. SetValue ignores
  // points outside. One-bit rows hold the leftmost pixel in the high bit.
  DWORD Value(LONG x, LONG y);
  void SetValue(LONG x, LONG y, DWORD value);
  // CLR_INVALID outside the picture or without pixel memory.
  COLORREF GetPixel(LONG x, LONG y);
  // The colour actually stored, or CLR_INVALID.
  COLORREF SetPixel(LONG x, LONG y, COLORREF colour);

  BITMAP Describe();
  DIBSECTION DescribeDib();

  // The memory DC this bitmap is selected into (null when none); guarded by the table's lock.
  HDC selectedInto = nullptr;

 private:
  Bitmap(const DibFormat& format, const BITMAPINFOHEADER& header);

  DibFormat format_;
  BITMAPINFOHEADER header_;
  LONG width_ = 0;
  LONG height_ = 0;
  bool topDown_ = false;
  std::size_t stride_ = 0;
  std::shared_ptr<BYTE[]> pixels_;
};

}  // namespace win
