// Bit-block transfers between memory, surface and screen DCs, compatible bitmaps, and reading
// bitmaps out in a requested DIB format.
#include "win/gdi/Blit.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "win/display/Screen.h"
#include "win/gdi/DeviceContext.h"
#include "win/gdi/Gdi.h"

namespace win {
namespace {

bool SameLayout(const DibFormat& a, const DibFormat& b) {
  if (a.BitCount() != b.BitCount()) return false;
  if (a.HasColourTable()) return true;  // indices are copied as they are, as the platform does
  return a.Masks() == b.Masks();
}

DWORD Convert(const DibFormat& from, const DibFormat& to, DWORD value) {
  return to.Encode(from.Decode(value));
}

// Copies w × h pixels from (sx, sy) of src to (dx, dy) of dst, both inside, through their colours
// when the layouts differ. src and dst are different bitmaps.
void CopyPixels(Bitmap& src, LONG sx, LONG sy, Bitmap& dst, LONG dx, LONG dy, LONG w, LONG h) {
  const DibFormat& from = src.Format();
  const DibFormat& to = dst.Format();
  bool raw = SameLayout(from, to) && from.BitCount() >= 8;
  std::size_t bpp = from.BitCount() / 8;
  for (LONG row = 0; row < h; ++row) {
    if (raw) {
      std::memcpy(dst.Row(dy + row) + static_cast<std::size_t>(dx) * bpp,
                  src.Row(sy + row) + static_cast<std::size_t>(sx) * bpp, static_cast<std::size_t>(w) * bpp);
      continue;
    }
    bool sameTable = SameLayout(from, to);
    for (LONG col = 0; col < w; ++col) {
      DWORD v = src.Value(sx + col, sy + row);
      dst.SetValue(dx + col, dy + row, sameTable ? v : Convert(from, to, v));
    }
  }
}

std::shared_ptr<Bitmap> TopDownLike(const DibFormat& format, LONG width, LONG height) {
  return Bitmap::CreateLike(format, width, -height);
}

struct Clip {
  LONG x, y, x1, y1, w, h;
};

// Clips a copy of w × h from (x1, y1) in a source of sw × sh to (x, y) in a destination of dw × dh.
bool ClipCopy(Clip& c, LONG sw, LONG sh, LONG dw, LONG dh) {
  auto axis = [](LONG& d, LONG& s, LONG& n, LONG sn, LONG dn) {
    if (d < 0) { s -= d; n += d; d = 0; }
    if (s < 0) { d -= s; n += s; s = 0; }
    n = std::min<LONG>(n, std::min<LONG>(sn - s, dn - d));
    return n > 0;
  };
  return axis(c.x, c.x1, c.w, sw, dw) && axis(c.y, c.y1, c.h, sh, dh);
}

}  // namespace

HBITMAP CreateCompatibleBitmap(HDC hdc, int width, int height) {
  if (width < 1 || height < 1) return nullptr;
  GdiTable& table = GdiTable::Instance();
  std::shared_ptr<Bitmap> bitmap;
  bool screenFormat = true;
  {
    auto guard = table.Lock();
    if (hdc) {
      auto dc = table.Find<DeviceContext>(guard, hdc);
      if (!dc) return nullptr;
      if (dc->GetType() != DeviceContext::Type::Screen && dc->Target()) {
        screenFormat = false;
        bitmap = Bitmap::CreateLike(dc->Target()->IsDib() ? dc->Target()->Format() : DibFormat::Monochrome(),
                                    width, height);
      }
    }
  }
  if (screenFormat) bitmap = Bitmap::CreateDib(ScreenBitmapInfo(*CurrentScreen(), width, height));
  if (!bitmap) return nullptr;
  auto guard = table.Lock();
  return static_cast<HBITMAP>(table.Insert(guard, std::move(bitmap)));
}

BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int x1, int y1, DWORD rop) {
  if ((rop & ~CAPTUREBLT) != SRCCOPY || width <= 0 || height <= 0) return FALSE;
  GdiTable& table = GdiTable::Instance();
  std::shared_ptr<Bitmap> target, from;
  bool fromScreen = false;
  RECT area;
  POINT origin;
  {
    auto guard = table.Lock();
    auto d = table.Find<DeviceContext>(guard, dest);
    auto s = table.Find<DeviceContext>(guard, source);
    if (!d || !s || d->GetType() == DeviceContext::Type::Screen) return FALSE;
    target = d->Target();
    if (!target || !target->IsDib()) return FALSE;
    if (s->GetType() == DeviceContext::Type::Screen) {
      fromScreen = true;
      area = s->screenArea;
      origin = s->viewportOrigin;
      if (s->wholeScreen) area = RECT{};
    } else {
      from = s->Target();
      if (!from || !from->IsDib()) return FALSE;
    }
  }
  Clip c{x, y, x1, y1, width, height};
  if (fromScreen) {
    std::shared_ptr<Screen> screen = CurrentScreen();
    ScreenFormat format = screen->Format();
    if (area == RECT{}) area = RECT{0, 0, format.width, format.height};
    // Logical → screen, then clip against the DC's area and the screen.
    RECT bounds{std::max<LONG>(area.left, 0), std::max<LONG>(area.top, 0), std::min<LONG>(area.right, format.width),
                std::min<LONG>(area.bottom, format.height)};
    std::int64_t sx = std::int64_t{x1} + area.left + origin.x;
    std::int64_t sy = std::int64_t{y1} + area.top + origin.y;
    if (sx < INT32_MIN / 2 || sx > INT32_MAX / 2 || sy < INT32_MIN / 2 || sy > INT32_MAX / 2) return FALSE;
    c.x1 = static_cast<LONG>(sx) - bounds.left;
    c.y1 = static_cast<LONG>(sy) - bounds.top;
    if (!ClipCopy(c, bounds.right - bounds.left, bounds.bottom - bounds.top, target->Width(), target->Height()))
      return TRUE;  // nothing visible to copy
    BITMAPINFO info = ScreenBitmapInfo(*screen, c.w, -c.h);
    RECT grab{bounds.left + c.x1, bounds.top + c.y1, bounds.left + c.x1 + c.w, bounds.top + c.y1 + c.h};
    // A top-down target in the screen's own layout takes the pixels straight, with no block between.
    const std::optional<DibFormat> screenLayout = DibFormat::FromInfo(info);
    if (screenLayout && target->TopDown() && screenLayout->BitCount() >= 8 &&
        SameLayout(*screenLayout, target->Format())) {
      BYTE* first = target->Row(c.y) + static_cast<std::size_t>(c.x) * (screenLayout->BitCount() / 8);
      return screen->Capture(grab, first, target->Stride()) ? TRUE : FALSE;
    }
    std::shared_ptr<Bitmap> block = Bitmap::CreateDib(info);
    if (!block) return FALSE;
    if (!screen->Capture(grab, block->Bits(), block->Stride())) return FALSE;
    CopyPixels(*block, 0, 0, *target, c.x, c.y, c.w, c.h);
    return TRUE;
  }
  if (!ClipCopy(c, from->Width(), from->Height(), target->Width(), target->Height())) return TRUE;
  if (from == target) {
    std::shared_ptr<Bitmap> copy = TopDownLike(from->Format(), c.w, c.h);
    if (!copy) return FALSE;
    CopyPixels(*from, c.x1, c.y1, *copy, 0, 0, c.w, c.h);
    CopyPixels(*copy, 0, 0, *target, c.x, c.y, c.w, c.h);
  } else {
    CopyPixels(*from, c.x1, c.y1, *target, c.x, c.y, c.w, c.h);
  }
  return TRUE;
}

BOOL GdiFlush() { return TRUE; }

}  // namespace win
