// Cursor handles: the screen's current cursor (one shared handle per shape), the system arrow, the
// masks and colour bitmaps of GetIconInfo, and DrawIconEx.
#include "win/display/Cursor.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "win/display/CursorObject.h"
#include "win/display/Screen.h"
#include "win/gdi/DeviceContext.h"
#include "win/gdi/Gdi.h"

namespace win {
namespace {

// Outline (X) and fill (.) of the arrow; the rest is transparent.
constexpr const char* kArrow[] = {
    "X",           "XX",          "X.X",         "X..X",        "X...X",       "X....X",
    "X.....X",     "X......X",    "X.......X",   "X........X",  "X.........X", "X......XXXXX",
    "X...X..X",    "X..XX..X",    "X.X  X..X",   "XX   X..X",   "X     X..X",  "      X..X",
    "       X..X", "       X..X", "        XX",
};

// The shared_ptr is taken under the table lock and outlives it, so a caller can go on reading the
// image even if another thread erases the handle meanwhile.
std::shared_ptr<CursorObject> FindCursor(HCURSOR handle) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  return table.Find<CursorObject>(guard, handle);
}

HCURSOR Enter(CursorImage image, bool shared, UINT systemId = 0) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  return static_cast<HCURSOR>(table.Insert(guard, std::make_shared<CursorObject>(std::move(image), shared, systemId)));
}

// Erases without looking at the shared flag; DestroyCursor checks that first, while ScreenCursors
// uses this to retire its own shared handles.
void Release(HCURSOR handle) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  table.Erase(guard, handle);
}

// One shared handle per shape of the current screen; a few older ones stay valid so that a handle
// still held by a caller keeps naming its shape for a while.
class ScreenCursors {
 public:
  HCURSOR Get(const std::shared_ptr<Screen>& screen) {
    CursorImage image = screen->CurrentCursor();
    std::lock_guard<std::mutex> lock(mutex_);
    // Serials are compared within one screen only, so a change of screen drops every entry. A
    // screen that has gone makes lock() null, which also counts as a change.
    if (screen_.lock() != screen) {
      for (auto& e : entries_) Release(e.handle);
      entries_.clear();
      screen_ = screen;
    }
    // A hit does not move its entry to the front, so entries age by when they were made, not by
    // when they were last used.
    for (auto& e : entries_)
      if (e.serial == image.serial) return e.handle;
    // Copied out because image is moved into the table object on the next line.
    std::uint64_t serial = image.serial;
    HCURSOR handle = Enter(std::move(image), true);
    if (!handle) return nullptr;
    entries_.push_front({serial, handle});
    // With kKept at 8, the ninth new shape releases the handle of the first. Should that first
    // shape come back, it is entered again and gets another handle.
    while (entries_.size() > kKept) {
      Release(entries_.back().handle);
      entries_.pop_back();
    }
    return handle;
  }

 private:
  static constexpr std::size_t kKept = 8;
  struct Entry {
    std::uint64_t serial;
    HCURSOR handle;
  };
  // Guards screen_ and entries_. It is held while Enter and Release take the table lock, so code
  // that holds the table lock must not call Get.
  std::mutex mutex_;
  // Weak, so that this cache does not keep a screen alive.
  std::weak_ptr<Screen> screen_;
  std::deque<Entry> entries_;
};

ScreenCursors& Cursors() {
  static ScreenCursors cursors;
  return cursors;
}

// Both vectors need width * height entries, row by row. With bottom given, the bitmap is twice as
// high: for a 32 × 32 cursor, the XOR value of pixel (3, 2) lands at (3, 34). The bitmap is filled
// before it enters the table, so no handle ever names a half-written one.
HBITMAP MonoBitmap(LONG width, LONG height, const std::vector<BYTE>& top, const std::vector<BYTE>* bottom) {
  std::shared_ptr<Bitmap> bitmap = Bitmap::CreateLike(DibFormat::Monochrome(), width, bottom ? height * 2 : height);
  if (!bitmap) return nullptr;
  for (LONG y = 0; y < height; ++y)
    for (LONG x = 0; x < width; ++x) {
      std::size_t i = static_cast<std::size_t>(y) * width + x;
      bitmap->SetValue(x, y, top[i]);
      if (bottom) bitmap->SetValue(x, y + height, (*bottom)[i]);
    }
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  return static_cast<HBITMAP>(table.Insert(guard, std::move(bitmap)));
}

COLORREF Invert(COLORREF c) { return RGB(255 - GetRValue(c), 255 - GetGValue(c), 255 - GetBValue(c)); }

}  // namespace

CursorImage ArrowCursorImage() {
  CursorImage image;
  image.serial = 1;
  image.width = 32;
  image.height = 32;
  image.andMask.assign(32 * 32, 1);
  image.xorMask.assign(32 * 32, 0);
  // Each row ends at its NUL, and what lies beyond keeps the transparent pair AND 1, XOR 0 set
  // above. The row "X.X" becomes AND 0 0 0 and XOR 0 1 0: black, white, black.
  for (std::size_t y = 0; y < std::size(kArrow); ++y)
    for (std::size_t x = 0; kArrow[y][x]; ++x) {
      char c = kArrow[y][x];
      if (c == ' ') continue;
      image.andMask[y * 32 + x] = 0;
      image.xorMask[y * 32 + x] = c == '.' ? 1 : 0;
    }
  return image;
}

CursorImage CursorFromArgb(LONG width, LONG height, POINT hotSpot, std::vector<DWORD> argb) {
  CursorImage image;
  image.width = width;
  image.height = height;
  image.hotSpot = hotSpot;
  std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // A short array is padded with 0, which is fully transparent; surplus pixels are dropped.
  argb.resize(n);
  bool mono = true;
  for (DWORD p : argb)
    if (p != 0xFF000000 && p != 0xFFFFFFFF && (p >> 24) != 0) mono = false;
  image.monochrome = mono;
  if (mono) {
    image.andMask.resize(n);
    image.xorMask.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Opaque white gives AND 0, XOR 1, opaque black 0, 0 and transparent 1, 0. The inverting
      // pair 1, 1 does not arise here.
      image.andMask[i] = (argb[i] >> 24) == 0 ? 1 : 0;
      image.xorMask[i] = argb[i] == 0xFFFFFFFF ? 1 : 0;
    }
  } else {
    image.argb = std::move(argb);
  }
  return image;
}

HCURSOR GetCursor() { return Cursors().Get(CurrentScreen()); }

BOOL GetCursorInfo(CURSORINFO* info) {
  if (!info || (info->cbSize != sizeof(CURSORINFO) && info->cbSize != 20)) return FALSE;
  std::shared_ptr<Screen> screen = CurrentScreen();
  info->flags = screen->CursorVisible() ? CURSOR_SHOWING : 0;
  info->hCursor = Cursors().Get(screen);
  info->ptScreenPos = screen->CursorPos();
  // A hidden cursor still succeeds, with flags 0; only a missing handle fails, and by then the
  // other fields are already written.
  return info->hCursor ? TRUE : FALSE;
}

BOOL GetCursorPos(POINT* pos) {
  if (!pos) return FALSE;
  *pos = CurrentScreen()->CursorPos();
  return TRUE;
}

BOOL SetCursorPos(int x, int y) { return CurrentScreen()->SetCursorPos(POINT{x, y}) ? TRUE : FALSE; }

HCURSOR LoadCursor(void* instance, const char* name) {
  static const char* const kSystem[] = {IDC_ARROW,  IDC_IBEAM,  IDC_WAIT,    IDC_CROSS, IDC_SIZENWSE,
                                        IDC_SIZENESW, IDC_SIZEWE, IDC_SIZENS, IDC_SIZEALL, IDC_NO,
                                        IDC_HAND,   IDC_APPSTARTING};
  // Compares pointers and never reads name as text, since the IDC_ values are numbers cast to
  // pointers.
  const auto* it = std::find(std::begin(kSystem), std::end(kSystem), name);
  if (instance || it == std::end(kSystem)) return nullptr;
  static std::mutex lock;
  static HCURSOR loaded[std::size(kSystem)] = {};
  std::lock_guard<std::mutex> guard(lock);
  HCURSOR& slot = loaded[it - std::begin(kSystem)];
  // A slot is filled on first use; if Enter gave null, the next call tries again. The handle is
  // entered as shared, so DestroyCursor cannot leave a dead one in the slot.
  if (!slot) slot = Enter(ArrowCursorImage(), true, static_cast<UINT>(reinterpret_cast<std::uintptr_t>(name)));
  return slot;
}

UINT SystemCursorId(HCURSOR cursor) {
  std::shared_ptr<CursorObject> object = FindCursor(cursor);
  return object ? object->SystemId() : 0;
}

HCURSOR CreateCursorFromImage(const CursorImage& image) {
  std::size_t n = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
  if (image.width < 1 || image.height < 1 || image.width > kMaxCursorSide || image.height > kMaxCursorSide)
    return nullptr;
  // GetIconInfo and DrawIconEx index these arrays by y * width + x without checking, so the sizes
  // must match exactly here.
  if (image.monochrome ? image.andMask.size() != n || image.xorMask.size() != n : image.argb.size() != n)
    return nullptr;
  return Enter(image, false);
}

bool GetCursorImage(HCURSOR cursor, CursorImage& image) {
  std::shared_ptr<CursorObject> object = FindCursor(cursor);
  if (!object) return false;
  image = object->Image();
  return true;
}

BOOL DestroyCursor(HCURSOR cursor) {
  std::shared_ptr<CursorObject> object = FindCursor(cursor);
  if (!object) return FALSE;
  // A shared cursor reports success but stays in the table.
  if (!object->Shared()) Release(cursor);
  return TRUE;
}

BOOL GetIconInfo(HICON icon, ICONINFO* info) {
  std::shared_ptr<CursorObject> object = FindCursor(icon);
  if (!object || !info) return FALSE;
  const CursorImage& image = object->Image();
  *info = ICONINFO{};
  info->xHotspot = static_cast<DWORD>(image.hotSpot.x);
  info->yHotspot = static_cast<DWORD>(image.hotSpot.y);
  if (image.monochrome) {
    info->hbmMask = MonoBitmap(image.width, image.height, image.andMask, &image.xorMask);
    return info->hbmMask ? TRUE : FALSE;
  }
  std::vector<BYTE> mask(image.argb.size());
  // Only full transparency sets the mask bit; a pixel of alpha 1 already counts as part of the
  // shape.
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = (image.argb[i] >> 24) == 0 ? 1 : 0;
  info->hbmMask = MonoBitmap(image.width, image.height, mask, nullptr);
  BITMAPINFO bi;
  bi.bmiHeader.biWidth = image.width;
  bi.bmiHeader.biHeight = image.height;
  bi.bmiHeader.biBitCount = 32;
  std::shared_ptr<Bitmap> colour = Bitmap::CreateDib(bi);
  if (!info->hbmMask || !colour) {
    // The mask is already in the table and has to be deleted by handle; colour was never entered
    // and goes with its shared_ptr.
    if (info->hbmMask) DeleteObject(info->hbmMask);
    info->hbmMask = nullptr;
    return FALSE;
  }
  for (LONG y = 0; y < image.height; ++y)
    for (LONG x = 0; x < image.width; ++x)
      colour->SetValue(x, y, image.argb[static_cast<std::size_t>(y) * image.width + x]);  // alpha in the top byte
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  info->hbmColor = static_cast<HBITMAP>(table.Insert(guard, std::move(colour)));
  return TRUE;
}

BOOL DrawIconEx(HDC hdc, int x, int y, HICON icon, int width, int height, UINT, void*, UINT flags) {
  std::shared_ptr<CursorObject> object = FindCursor(icon);
  std::shared_ptr<Bitmap> target;
  {
    // The lock covers only the lookup. The shared_ptr keeps the bitmap alive while the pixels are
    // drawn without it.
    GdiTable& table = GdiTable::Instance();
    auto guard = table.Lock();
    auto dc = table.Find<DeviceContext>(guard, hdc);
    if (dc) target = dc->Target();
  }
  // DI_NORMAL is both bits, so this refuses flags with neither DI_MASK nor DI_IMAGE, such as
  // DI_DEFAULTSIZE alone.
  if (!object || !target || !target->IsDib() || (flags & DI_NORMAL) == 0) return FALSE;
  const CursorImage& image = object->Image();
  LONG w = image.width, h = image.height;
  // Sizes crop and never scale: a 32-wide cursor drawn at width 16 shows its left 16 columns, and
  // at width 64 just its own 32.
  if (!(flags & DI_DEFAULTSIZE)) {
    if (width > 0) w = std::min<LONG>(w, width);
    if (height > 0) h = std::min<LONG>(h, height);
  }
  bool mask = (flags & DI_MASK) != 0, picture = (flags & DI_IMAGE) != 0;
  for (LONG j = 0; j < h; ++j) {
    for (LONG i = 0; i < w; ++i) {
      LONG tx = x + i, ty = y + j;
      if (tx < 0 || ty < 0 || tx >= target->Width() || ty >= target->Height()) continue;
      // Steps by the image's full width, not the cropped w, so that rows stay aligned.
      std::size_t k = static_cast<std::size_t>(j) * image.width + i;
      COLORREF under = target->GetPixel(tx, ty);
      COLORREF out;
      if (image.monochrome) {
        bool a = image.andMask[k] != 0, xo = image.xorMask[k] != 0;
        // AND 1 keeps the pixel below, or inverts it where XOR is 1; AND 0 paints white for XOR 1
        // and black for XOR 0.
        if (mask && picture) out = a ? (xo ? Invert(under) : under) : (xo ? RGB(255, 255, 255) : RGB(0, 0, 0));
        else if (picture) out = xo ? RGB(255, 255, 255) : RGB(0, 0, 0);
        else out = a ? RGB(255, 255, 255) : RGB(0, 0, 0);
      } else {
        DWORD p = image.argb[k];
        DWORD alpha = p >> 24;
        BYTE r = static_cast<BYTE>(p >> 16), g = static_cast<BYTE>(p >> 8), b = static_cast<BYTE>(p);
        if (mask && picture) {
          // Adding 127 rounds to nearest: s 3 over d 0 at alpha 128 is 384 / 255, about 1.5, and
          // gives 2 instead of 1. Alpha 255 yields s exactly, alpha 0 yields d. The colours are
          // taken as not premultiplied.
          auto mix = [alpha](DWORD s, DWORD d) { return static_cast<BYTE>((s * alpha + d * (255 - alpha) + 127) / 255); };
          out = RGB(mix(r, GetRValue(under)), mix(g, GetGValue(under)), mix(b, GetBValue(under)));
        } else if (picture) {
          // Alpha is ignored here, so even fully transparent pixels overwrite the target with
          // their colour bits.
          out = RGB(r, g, b);
        } else {
          out = alpha == 0 ? RGB(255, 255, 255) : RGB(0, 0, 0);
        }
      }
      target->SetPixel(tx, ty, out);
    }
  }
  return TRUE;
}

}  // namespace win
