// Pens, brushes, the stock objects, the fixed system colour scheme and brush fills.
#include "win/gdi/PenBrush.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "win/gdi/DeviceContext.h"
#include "win/gdi/Fill.h"
#include "win/gdi/Font.h"

namespace win {
namespace {

// The classic scheme the programs were designed against.
constexpr std::array<COLORREF, kSysColorCount> kSysColors = {
    RGB(200, 200, 200), RGB(0, 0, 0),       RGB(153, 180, 209), RGB(191, 205, 219), RGB(240, 240, 240),
    RGB(255, 255, 255), RGB(100, 100, 100), RGB(0, 0, 0),       RGB(0, 0, 0),       RGB(0, 0, 0),
    RGB(180, 180, 180), RGB(244, 247, 252), RGB(171, 171, 171), RGB(51, 153, 255),  RGB(255, 255, 255),
    RGB(240, 240, 240), RGB(160, 160, 160), RGB(109, 109, 109), RGB(0, 0, 0),       RGB(67, 78, 84),
    RGB(255, 255, 255), RGB(105, 105, 105), RGB(227, 227, 227), RGB(0, 0, 0),       RGB(255, 255, 225),
    RGB(0, 0, 0),       RGB(0, 102, 204),   RGB(185, 209, 234), RGB(215, 228, 242), RGB(51, 153, 255),
    RGB(240, 240, 240)};

// Valid indexes run from 0 to DEFAULT_GUI_FONT; those without a case in MakeStock give null.
constexpr int kStockCount = DEFAULT_GUI_FONT + 1;

// The object is already built when the lock is taken, so the lock covers only the insertion. Null
// when the table is full.
template <class T>
HGDIOBJ Enter(std::shared_ptr<T> object) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  return table.Insert(guard, std::move(object));
}

// A negative lfHeight asks for a character height rather than a cell height on the platform.
LOGFONT StockFont(bool fixed) {
  LOGFONT font;
  font.lfHeight = fixed ? -13 : -11;
  std::strcpy(font.lfFaceName, fixed ? "Courier New" : "MS Shell Dlg");
  return font;
}

// Only builds the object; StockObject marks it as stock and gives it its handle.
std::shared_ptr<GdiObject> MakeStock(int index) {
  switch (index) {
    case WHITE_BRUSH: return std::make_shared<Brush>(false, RGB(255, 255, 255));
    case LTGRAY_BRUSH: return std::make_shared<Brush>(false, RGB(192, 192, 192));
    case GRAY_BRUSH: return std::make_shared<Brush>(false, RGB(128, 128, 128));
    case DKGRAY_BRUSH: return std::make_shared<Brush>(false, RGB(64, 64, 64));
    case BLACK_BRUSH: return std::make_shared<Brush>(false, RGB(0, 0, 0));
    case NULL_BRUSH: return std::make_shared<Brush>(true, 0);
    case WHITE_PEN: return std::make_shared<Pen>(PS_SOLID, 1, RGB(255, 255, 255));
    case BLACK_PEN: return std::make_shared<Pen>(PS_SOLID, 1, RGB(0, 0, 0));
    case NULL_PEN: return std::make_shared<Pen>(PS_NULL, 1, 0);
    case ANSI_FIXED_FONT: return std::make_shared<Font>(StockFont(true));
    case ANSI_VAR_FONT:
    case SYSTEM_FONT:
    case DEFAULT_GUI_FONT: return std::make_shared<Font>(StockFont(false));
    default: return nullptr;
  }
}

}  // namespace

// The caller already holds the lock, so this must not take it again: the mutex is not recursive.
// The static array keeps a reference to each object, so later calls return the same one with the
// same handle.
std::shared_ptr<GdiObject> StockObject(const GdiTable::Guard& guard, int index) {
  if (index < 0 || index >= kStockCount) return nullptr;
  static std::array<std::shared_ptr<GdiObject>, kStockCount> stock;  // guarded by the table's lock
  if (!stock[index]) {
    stock[index] = MakeStock(index);
    if (!stock[index]) return nullptr;
    // Must come before Insert, which reads the mark to leave the object out of the quota; an
    // unmarked one would be counted and could be refused when the table is full.
    stock[index]->MarkStock();
    GdiTable::Instance().Insert(guard, stock[index]);
  }
  return stock[index];
}

std::shared_ptr<Brush> FindBrush(const GdiTable::Guard& guard, HBRUSH brush) {
  const auto value = reinterpret_cast<std::uintptr_t>(brush);
  // Small values cannot clash with real handles: a slot's generation is at least 1 and sits above
  // the low 16 bits, so table handles start at 0x10001. Value 6, for example, means kSysColors[5],
  // white. Null falls through to the table lookup, which finds nothing.
  if (value >= 1 && value <= kSysColorCount) {
    // The system colour brushes are made once per colour and kept.
    static std::array<std::shared_ptr<Brush>, kSysColorCount> system;  // guarded by the table's lock
    // These brushes are never entered in the table and so have no handle of their own;
    // GetSysColorBrush keeps a separate set that does.
    auto& slot = system[value - 1];
    if (!slot) slot = std::make_shared<Brush>(false, kSysColors[value - 1]);
    return slot;
  }
  return GdiTable::Instance().Find<Brush>(guard, brush);
}

HPEN CreatePen(int style, int width, COLORREF colour) {
  if (style != PS_SOLID && style != PS_DASH && style != PS_DOT && style != PS_NULL && style != PS_INSIDEFRAME)
    return nullptr;
  return static_cast<HPEN>(Enter(std::make_shared<Pen>(style, width, colour)));
}

HBRUSH CreateSolidBrush(COLORREF colour) {
  // The mask clears the top byte, leaving a plain 0x00BBGGRR colour.
  return static_cast<HBRUSH>(Enter(std::make_shared<Brush>(false, colour & 0xFFFFFF)));
}

HGDIOBJ GetStockObject(int index) {
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  std::shared_ptr<GdiObject> object = StockObject(guard, index);
  return object ? object->Handle() : nullptr;
}

COLORREF GetSysColor(int index) {
  return index >= 0 && index < kSysColorCount ? kSysColors[static_cast<std::size_t>(index)] : 0;
}

HBRUSH GetSysColorBrush(int index) {
  if (index < 0 || index >= kSysColorCount) return nullptr;
  static std::array<HBRUSH, kSysColorCount> brushes{};
  GdiTable& table = GdiTable::Instance();
  auto guard = table.Lock();
  HBRUSH& slot = brushes[static_cast<std::size_t>(index)];
  // The slot is null on the first call, so the lookup fails and the brush is made. Being stock, it
  // survives DeleteObject, and later calls find it and return the same handle.
  if (!table.Find<Brush>(guard, slot)) {
    auto brush = std::make_shared<Brush>(false, kSysColors[static_cast<std::size_t>(index)]);
    brush->MarkStock();
    slot = static_cast<HBRUSH>(table.Insert(guard, std::move(brush)));
  }
  return slot;
}

BOOL FillRect(HDC hdc, const RECT& rect, HBRUSH brush) {
  COLORREF colour = 0;
  {
    // The lock is held only while the handles are checked and the colour is copied out, so the
    // fill no longer depends on the brush staying alive. The DC is checked before the hollow case,
    // so a dead DC gives FALSE even when nothing would be painted.
    GdiTable& table = GdiTable::Instance();
    auto guard = table.Lock();
    std::shared_ptr<Brush> found = FindBrush(guard, brush);
    if (!found || !table.Find<DeviceContext>(guard, hdc)) return FALSE;
    if (found->Hollow()) return TRUE;
    colour = found->Colour();
  }
  return FillSolidRect(hdc, rect, colour);
}

BOOL FrameRect(HDC hdc, const RECT& rect, HBRUSH brush) {
  // An empty rectangle succeeds without looking at the DC or the brush.
  if (rect.right <= rect.left || rect.bottom <= rect.top) return TRUE;
  // Top, bottom, left and right strips, stopping at the first that fails. For {0, 0, 10, 5} they
  // are {0, 0, 10, 1}, {0, 4, 10, 5}, {0, 0, 1, 5} and {9, 0, 10, 5}; the corners are painted
  // twice in the same colour.
  return FillRect(hdc, RECT{rect.left, rect.top, rect.right, rect.top + 1}, brush) &&
         FillRect(hdc, RECT{rect.left, rect.bottom - 1, rect.right, rect.bottom}, brush) &&
         FillRect(hdc, RECT{rect.left, rect.top, rect.left + 1, rect.bottom}, brush) &&
         FillRect(hdc, RECT{rect.right - 1, rect.top, rect.right, rect.bottom}, brush);
}

}  // namespace win
