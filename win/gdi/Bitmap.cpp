// DIB sections: validation of the description, pixel memory with the 32-bit row padding, and row
// addressing for top-down and bottom-up pictures.
#include "win/gdi/Bitmap.h"

#include <atomic>
#include <climits>
#include <limits>
#include <new>

namespace win {

// Builds bitmaps from checked descriptions and gives access to their pixels by picture
// coordinates. CreateDib does the checking and allocation, and CreateLike only prepares a
// description for it, while Stock bypasses both and leaves the pixel memory null. GetPixel and
// SetPixel translate colours on top of Value and SetValue, which handle raw values; all four find
// their row through Row, so memory order is dealt with in one place.
Bitmap::Bitmap(const DibFormat& format, const BITMAPINFOHEADER& header)
    : GdiObject(kKind), format_(format), header_(header) {}

namespace {
// Atomic because CreateDib reads it without a lock while another thread may be setting it.
std::atomic<Bitmap::PixelSource> g_screenPixels{nullptr};
}  // namespace

void Bitmap::SetScreenPixelSource(PixelSource source) { g_screenPixels = source; }

std::shared_ptr<Bitmap> Bitmap::CreateDib(const BITMAPINFO& info, bool fromScreen) {
  const BITMAPINFOHEADER& header = info.bmiHeader;
  if (header.biSize != sizeof(BITMAPINFOHEADER) || header.biPlanes != 1) return nullptr;
  if (header.biWidth < 1 || header.biWidth > kMaxSide) return nullptr;
  // The smallest LONG has no positive counterpart, so it must be turned away before the negation
  // below.
  if (header.biHeight == 0 || header.biHeight == std::numeric_limits<win::LONG>::min()) return nullptr;
  LONG height = header.biHeight < 0 ? -header.biHeight : header.biHeight;
  if (height > kMaxSide) return nullptr;
  std::optional<DibFormat> format = DibFormat::FromInfo(info);
  if (!format) return nullptr;

  std::size_t stride = DibStride(header.biWidth, header.biBitCount);
  // Computed in 64 bits so that the limit is tested on the true size: 65535 × 65535 at 32 bits has
  // a stride of 262140 and needs 17179344900 bytes, which is refused.
  std::uint64_t bytes = std::uint64_t{stride} * static_cast<std::uint64_t>(height);
  if (bytes > kMaxBytes) return nullptr;

  std::shared_ptr<Bitmap> bitmap(new Bitmap(*format, header));
  bitmap->width_ = header.biWidth;
  bitmap->height_ = height;
  bitmap->topDown_ = header.biHeight < 0;
  bitmap->stride_ = stride;
  bitmap->header_.biSizeImage = static_cast<DWORD>(bytes);
  if (const PixelSource source = g_screenPixels.load(); fromScreen && source && bytes >= kScreenMemoryBytes)
    bitmap->pixels_ = source(static_cast<std::size_t>(bytes));
  // Also the fallback when the source gives null. The trailing parentheses zero the memory, and
  // nothrow turns exhaustion into a null result.
  if (!bitmap->pixels_) bitmap->pixels_.reset(new (std::nothrow) BYTE[bytes]());
  if (!bitmap->pixels_) return nullptr;
  return bitmap;
}

std::shared_ptr<Bitmap> Bitmap::Stock(const GdiTable::Guard& guard) {
  // The initialiser runs once, under the first caller's guard; later calls return the same object.
  // Since pixels_ stays null, IsDib is false and GetPixel gives CLR_INVALID.
  static std::shared_ptr<Bitmap> stock = [&guard] {
    BITMAPINFOHEADER header;
    header.biWidth = 1;
    header.biHeight = 1;
    header.biBitCount = 1;
    std::shared_ptr<Bitmap> bitmap(new Bitmap(DibFormat::Monochrome(), header));
    bitmap->width_ = 1;
    bitmap->height_ = 1;
    bitmap->stride_ = 2;  // device bitmaps pad rows to 16 bits
    bitmap->MarkStock();
    GdiTable::Instance().Insert(guard, bitmap);
    return bitmap;
  }();
  return stock;
}

BYTE* Bitmap::Row(LONG y) {
  if (!pixels_ || y < 0 || y >= height_) return nullptr;
  // In a bottom-up bitmap of height 10, picture row 0 is memory row 9 and picture row 9 is memory
  // row 0.
  std::size_t row = static_cast<std::size_t>(topDown_ ? y : height_ - 1 - y);
  return pixels_.get() + row * stride_;
}

std::shared_ptr<Bitmap> Bitmap::CreateLike(const DibFormat& format, LONG width, LONG height) {
  BITMAPINFO info;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biBitCount = format.BitCount();
  info.bmiHeader.biCompression = format.Compression();
  if (format.HasColourTable()) {
    info.bmiHeader.biClrUsed = format.ColourCount();
    for (UINT i = 0; i < format.ColourCount(); ++i) info.bmiColors[i] = format.Colour(i);
  } else {
    info.bmiMasks = format.Masks();
  }
  return CreateDib(info);
}

DWORD Bitmap::Value(LONG x, LONG y) {
  BYTE* row = Row(y);
  if (!row || x < 0 || x >= width_) return 0;
  // For x = 10 this reads byte 1 and shifts right by 7 − 2 = 5.
  if (format_.BitCount() == 1) return (row[x / 8] >> (7 - x % 8)) & 1;
  return format_.Read(row + static_cast<std::size_t>(x) * (format_.BitCount() / 8));
}

void Bitmap::SetValue(LONG x, LONG y, DWORD value) {
  BYTE* row = Row(y);
  if (!row || x < 0 || x >= width_) return;
  if (format_.BitCount() == 1) {
    BYTE bit = static_cast<BYTE>(0x80 >> (x % 8));
    // Only the one bit changes; the seven neighbouring pixels in the byte are kept.
    row[x / 8] = static_cast<BYTE>(value & 1 ? row[x / 8] | bit : row[x / 8] & ~bit);
    return;
  }
  format_.Write(row + static_cast<std::size_t>(x) * (format_.BitCount() / 8), value);
}

COLORREF Bitmap::GetPixel(LONG x, LONG y) {
  if (!Row(y) || x < 0 || x >= width_) return CLR_INVALID;
  return format_.Decode(Value(x, y));
}

COLORREF Bitmap::SetPixel(LONG x, LONG y, COLORREF colour) {
  if (!Row(y) || x < 0 || x >= width_) return CLR_INVALID;
  DWORD value = format_.Encode(colour);
  SetValue(x, y, value);
  // Decoded again because the format may not be able to hold the exact colour asked for.
  return format_.Decode(value);
}

BITMAP Bitmap::Describe() {
  BITMAP bitmap;
  bitmap.bmWidth = width_;
  bitmap.bmHeight = height_;
  bitmap.bmWidthBytes = static_cast<LONG>(stride_);
  bitmap.bmPlanes = 1;
  bitmap.bmBitsPixel = format_.BitCount();
  bitmap.bmBits = pixels_.get();
  return bitmap;
}

DIBSECTION Bitmap::DescribeDib() {
  DIBSECTION section;
  section.dsBm = Describe();
  // The header keeps the sign of biHeight, so a negative value still marks a top-down section,
  // whereas bmHeight is positive.
  section.dsBmih = header_;
  if (format_.Compression() == BI_BITFIELDS) section.dsBitfields = format_.Masks();
  return section;
}

}  // namespace win
