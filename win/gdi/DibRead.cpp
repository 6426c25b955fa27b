// Reading bitmaps out: GetDIBits in any supported DIB format (and its format queries) and the raw
// rows of GetBitmapBits.
#include <algorithm>
#include <cstring>

#include "win/gdi/Blit.h"
#include "win/gdi/DeviceContext.h"
#include "win/gdi/Gdi.h"

namespace win {
namespace {

// The 3-3-2 colour cube offered as the table of an 8-bit read of a true-colour bitmap.
RGBQUAD CubeColour(UINT i) {
  // Multiplying before dividing keeps both ends exact: of 3 bits, 7 becomes 255 and 3 becomes 109.
  auto scale = [](UINT v, UINT max) { return static_cast<BYTE>(v * 255 / max); };
  // RGBQUAD starts with blue, so the two low index bits are blue and the three high ones red:
  // index 0xE0 is pure red.
  return RGBQUAD{scale(i & 3, 3), scale((i >> 2) & 7, 7), scale((i >> 5) & 7, 7), 0};
}

// Writes all 2 or 256 entries, so info must have room for them. A source table of the same depth
// is copied and padded with black; other sources get black and white or the colour cube.
void FillTable(const DibFormat& source, BITMAPINFO& info, WORD bitCount) {
  UINT count = bitCount == 1 ? 2 : 256;
  for (UINT i = 0; i < count; ++i) {
    if (source.HasColourTable() && source.BitCount() == bitCount)
      info.bmiColors[i] = i < source.ColourCount() ? source.Colour(i) : RGBQUAD{};
    else if (bitCount == 1)
      info.bmiColors[i] = i ? RGBQUAD{255, 255, 255, 0} : RGBQUAD{};
    else
      info.bmiColors[i] = CubeColour(i);
  }
}

// The 16-bit answer is 5-6-5, unlike the 5-5-5 that FromInfo assumes for BI_RGB.
std::array<DWORD, 3> DefaultMasks(WORD bitCount) {
  return bitCount == 16 ? std::array<DWORD, 3>{0xF800, 0x07E0, 0x001F} : std::array<DWORD, 3>{0xFF0000, 0xFF00, 0xFF};
}

}  // namespace

// Works in three ways. Without bits, a zero biBitCount asks for a description of the bitmap, and a
// non-zero one asks for the colour table or masks of that depth; both return 1. With bits, rows
// are converted to the header's format and their number is returned. Failure gives 0.
int GetDIBits(HDC, HBITMAP handle, UINT start, UINT lines, void* bits, BITMAPINFO* info, UINT usage) {
  if (!info || usage != DIB_RGB_COLORS || info->bmiHeader.biSize != sizeof(BITMAPINFOHEADER)) return 0;
  std::shared_ptr<Bitmap> bitmap;
  {
    GdiTable& table = GdiTable::Instance();
    auto guard = table.Lock();
    // The lock covers only the lookup. The shared pointer keeps the bitmap alive during the copy
    // even if its handle is deleted meanwhile.
    bitmap = table.Find<Bitmap>(guard, handle);
  }
  if (!bitmap || !bitmap->IsDib()) return 0;
  const DibFormat& source = bitmap->Format();
  BITMAPINFOHEADER& header = info->bmiHeader;

  if (!bits) {
    if (header.biBitCount == 0) {
      header.biWidth = bitmap->Width();
      header.biHeight = bitmap->Height();
      header.biPlanes = 1;
      header.biBitCount = source.BitCount();
      // Reporting BI_BITFIELDS lets a second query with this same header reach the branch below
      // that delivers the masks.
      header.biCompression = source.BitCount() == 16 || source.BitCount() == 32 ? BI_BITFIELDS : BI_RGB;
      header.biSizeImage = static_cast<DWORD>(bitmap->Stride() * static_cast<std::size_t>(bitmap->Height()));
      header.biClrUsed = 0;
      header.biClrImportant = 0;
      return 1;
    }
    if (header.biBitCount <= 8) {
      if (header.biBitCount != 1 && header.biBitCount != 8) return 0;
      FillTable(source, *info, header.biBitCount);
    } else if (header.biCompression == BI_BITFIELDS) {
      if (header.biBitCount != 16 && header.biBitCount != 32) return 0;
      info->bmiMasks = !source.HasColourTable() && source.BitCount() == header.biBitCount ? source.Masks()
                                                                                        : DefaultMasks(header.biBitCount);
    }
    return 1;
  }

  if (header.biWidth < 1 || header.biHeight == 0 || header.biPlanes != 1) return 0;
  if (header.biBitCount == 1 || header.biBitCount == 8) {
    // The colour table comes with the pixels, as the platform fills it in.
    header.biClrUsed = 0;
    // Must come before FromInfo, which copies this table into the output format that Encode later
    // searches.
    FillTable(source, *info, header.biBitCount);
  }
  std::optional<DibFormat> out = DibFormat::FromInfo(*info);
  if (!out) return 0;
  if (start >= static_cast<UINT>(bitmap->Height())) return 0;
  UINT n = std::min<UINT>(lines, static_cast<UINT>(bitmap->Height()) - start);
  LONG columns = std::min<LONG>(header.biWidth, bitmap->Width());
  std::size_t stride = DibStride(header.biWidth, header.biBitCount);
  bool topDown = header.biHeight < 0;
  // Rows can be copied unchanged when equal bytes mean equal colours: the same depth, with the
  // same masks or with the source's own table just filled in. One-bit rows are left out because
  // their pixels do not fill whole bytes.
  bool raw = out->BitCount() == source.BitCount() && out->BitCount() >= 8 &&
             (source.HasColourTable() || out->Masks() == source.Masks());
  std::size_t bpp = out->BitCount() / 8;

  // A scratch bitmap of one row gives the 1-bit packing and the value conversion in one place.
  std::shared_ptr<Bitmap> row = raw ? nullptr : Bitmap::CreateLike(*out, header.biWidth, 1);
  if (!raw && !row) return 0;
  auto* base = static_cast<BYTE*>(bits);
  for (UINT i = 0; i < n; ++i) {
    LONG sourceRow = bitmap->Height() - 1 - static_cast<LONG>(start + i);  // scan lines count from the bottom
    // Rows are visited from the bottom up. With n = 3, the first goes to row 0 of a bottom-up
    // buffer but to row 2 of a top-down one.
    BYTE* dest = base + (topDown ? n - 1 - i : i) * stride;
    if (raw) {
      // Only the shared columns are written; wider destination columns and the row padding keep
      // what the caller's buffer held.
      std::memcpy(dest, bitmap->Row(sourceRow), static_cast<std::size_t>(columns) * bpp);
      continue;
    }
    // The scratch row is reused, so clearing it leaves zeros in the padding and in columns beyond
    // the source's width.
    std::memset(row->Bits(), 0, row->Stride());
    for (LONG x = 0; x < columns; ++x) {
      DWORD v = bitmap->Value(x, sourceRow);
      // Between tables of equal depth the index itself is kept. A nearest-colour search could move
      // a pixel to another entry of the same colour.
      row->SetValue(x, 0, out->HasColourTable() && source.HasColourTable() && out->BitCount() == source.BitCount()
                              ? v
                              : out->Encode(source.Decode(v)));
    }
    std::memcpy(dest, row->Bits(), std::min(stride, row->Stride()));
  }
  return static_cast<int>(n);
}

// Copies rows from the top with their padding and stops when the byte count runs out, even inside
// a row: a stride of 8 and 12 bytes give one whole row and half of the next. Returns the bytes
// copied.
LONG GetBitmapBits(HBITMAP handle, LONG bytes, void* bits) {
  if (!bits || bytes <= 0) return 0;
  std::shared_ptr<Bitmap> bitmap;
  {
    GdiTable& table = GdiTable::Instance();
    auto guard = table.Lock();
    bitmap = table.Find<Bitmap>(guard, handle);
  }
  if (!bitmap || !bitmap->IsDib()) return 0;
  auto* out = static_cast<BYTE*>(bits);
  std::size_t left = static_cast<std::size_t>(bytes);
  std::size_t copied = 0;
  for (LONG y = 0; y < bitmap->Height() && left > 0; ++y) {
    std::size_t n = std::min(left, bitmap->Stride());
    std::memcpy(out + copied, bitmap->Row(y), n);
    copied += n;
    left -= n;
  }
  return static_cast<LONG>(copied);
}

}  // namespace win
