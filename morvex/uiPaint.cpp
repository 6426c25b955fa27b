// The painted look shared by the program's windows: DPI factors, owner-drawn menus, heading labels,
// the dialog background and the label colours that match it, and the scale texts.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "morvex/uiHelpers.h"
#include "morvex/uiTheme.h"
#include "win/display/Input.h"
#include "win/display/Keys.h"
#include "win/display/ScreenDC.h"
#include "win/gdi/Blit.h"
#include "win/gdi/DcAttributes.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/PenBrush.h"
#include "win/gdi/Shapes.h"
#include "win/gdi/Stretch.h"
#include "win/gdi/Text.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Paint.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

using namespace win;

namespace {

// Hides '&' underlines; the drawing layer may show them regardless.
constexpr UINT kDtHidePrefix = 0x00100000;
constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kDisabledText = RGB(192, 192, 192);
// Label colour used when the background bitmap cannot be selected or its pixel cannot be read.
constexpr COLORREF kNoContextColour = RGB(248, 248, 248);

// A bitmap goes into one DC at a time: the windows' threads take turns with the background.
std::mutex g_backgroundLock;
// Guards both factors. SetDpiScale writes the pair under one lock, but each getter locks
// separately, so a caller reading X and then Y may see values from two different settings.
std::mutex g_dpiLock;
double g_dpiX = 1.0;
double g_dpiY = 1.0;

// Puts objects into a DC and takes them out again in reverse order.
class Selection {
 public:
  explicit Selection(HDC hdc) : hdc_(hdc) {}
  // Reverse order matters when two objects of one kind were selected: DrawMenuItem puts in a dark
  // pen, then a white one, and undoing white first brings the original pen back last. The DC must
  // still exist at this point.
  ~Selection() {
    for (auto it = previous_.rbegin(); it != previous_.rend(); ++it) SelectObject(hdc_, *it);
  }
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;
  // False when the DC refuses the object. Nothing is recorded then, so the destructor has nothing
  // to undo for it.
  bool Select(HGDIOBJ object) {
    HGDIOBJ old = SelectObject(hdc_, object);
    if (old == nullptr) return false;
    previous_.push_back(old);
    return true;
  }

 private:
  HDC hdc_;
  std::vector<HGDIOBJ> previous_;
};

struct OwnedPen {
  explicit OwnedPen(COLORREF colour) : pen(CreatePen(PS_SOLID, 1, colour)) {}
  ~OwnedPen() { if (pen != nullptr) DeleteObject(pen); }
  OwnedPen(const OwnedPen&) = delete;
  OwnedPen& operator=(const OwnedPen&) = delete;
  HPEN pen;
};

// hdc is null when no DC could be made. A Selection on it has to be declared after it, so that the
// bitmap leaves the DC before DeleteDC.
struct MemoryDc {
  MemoryDc() : hdc(CreateCompatibleDC(nullptr)) {}
  ~MemoryDc() { if (hdc != nullptr) DeleteDC(hdc); }
  MemoryDc(const MemoryDc&) = delete;
  MemoryDc& operator=(const MemoryDc&) = delete;
  HDC hdc;
};

// Asks for the length first, then copies with one more byte for the terminating zero: "Open" gives
// 4, a buffer of 5, and a string cut back to 4. An item without text gives an empty string, which
// DrawMenuItem draws as a separator.
std::string MenuText(HMENU menu, UINT id) {
  const int length = GetMenuString(menu, id, nullptr, 0, MF_BYCOMMAND);
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  const int copied = GetMenuString(menu, id, text.data(), length + 1, MF_BYCOMMAND);
  text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
  return text;
}

}  // namespace

void InitDpiScale() {
  HDC screen = GetDC(nullptr);
  int x = kDefaultDpi;
  int y = kDefaultDpi;
  if (screen != nullptr) {
    x = GetDeviceCaps(screen, LOGPIXELSX);
    y = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
  }
  // 120 pixels per inch gives 1.25. A device that reports zero or less counts as unscaled.
  SetDpiScale(x > 0 ? x / 96.0 : 1.0, y > 0 ? y / 96.0 : 1.0);
}

void SetDpiScale(double x, double y) {
  std::lock_guard<std::mutex> guard(g_dpiLock);
  g_dpiX = x;
  g_dpiY = y;
}

double DpiScaleX() {
  std::lock_guard<std::mutex> guard(g_dpiLock);
  return g_dpiX;
}

double DpiScaleY() {
  std::lock_guard<std::mutex> guard(g_dpiLock);
  return g_dpiY;
}

void MeasureMenuItem(HWND hwnd, HMENU menu, MEASUREITEMSTRUCT* measure) {
  if (measure == nullptr) return;
  // Command 0 is treated as a separator and needs room only for its line.
  if (measure->itemID == 0) {
    measure->itemWidth = 1;
    measure->itemHeight = 1;
    return;
  }
  char text[256] = {};
  const int length = GetMenuString(menu, measure->itemID, text, sizeof text, MF_BYCOMMAND);
  HDC window = GetDC(hwnd);
  // Stands in for measuring when the window gives no DC.
  MemoryDc fallback;
  HDC hdc = window != nullptr ? window : fallback.hdc;
  SIZE size;
  {
    // The inner block puts the old font back before the DC is released.
    Selection selection(hdc);
    selection.Select(GetStockObject(DEFAULT_GUI_FONT));
    GetTextExtentPoint32(hdc, text, length, &size);
  }
  if (window != nullptr) ReleaseDC(hwnd, window);
  // Only the text is scaled; the margins are added afterwards. A text of 80 by 16 at a factor of
  // 1.25 gives an item of 110 by 26.
  measure->itemWidth = static_cast<UINT>(size.cx * DpiScaleX() + 10);
  measure->itemHeight = static_cast<UINT>(size.cy * DpiScaleY() + 6);
}

void DrawMenuItem(const DRAWITEMSTRUCT* draw) {
  if (draw == nullptr || draw->hDC == nullptr) return;
  HDC hdc = draw->hDC;
  const RECT& r = draw->rcItem;
  const std::string text = MenuText(reinterpret_cast<HMENU>(draw->hwndItem), draw->itemID);
  // The pens outlive the selection, which takes them out of the DC before they go.
  OwnedPen darkPen(kUiDarkBlue);
  OwnedPen whitePen(kWhite);
  Selection selection(hdc);
  if (!text.empty()) {
    const bool lit = (draw->itemState & (ODS_SELECTED | ODS_HOTLIGHT)) != 0;
    const bool dim = (draw->itemState & (ODS_DISABLED | ODS_GRAYED | ODS_INACTIVE)) != 0;
    selection.Select(darkPen.pen);
    selection.Select(lit ? UiHighlightBrush() : UiMenuBrush());
    Rectangle(hdc, r.left, r.top, r.right, r.bottom);
    const COLORREF oldText = SetTextColor(hdc, dim ? kDisabledText : kWhite);
    const int oldMode = SetBkMode(hdc, TRANSPARENT);
    // The 5 on the left is half of the 10 that MeasureMenuItem adds to the width.
    RECT textRect{r.left + 5, r.top + 2, r.right, r.bottom};
    // The high bit means that Alt is down; the underlines are then left to show.
    const bool alt = (GetKeyState(VK_MENU) & 0x8000) != 0;
    DrawText(hdc, text.c_str(), static_cast<int>(text.size()), &textRect, alt ? 0u : kDtHidePrefix);
    SetBkMode(hdc, oldMode);
    SetTextColor(hdc, oldText);
    return;
  }
  selection.Select(darkPen.pen);
  MoveToEx(hdc, r.left, r.top, nullptr);
  LineTo(hdc, r.right, r.top);
  // The white line covers the dark one except for 5 pixels at each end. From 0 to 100 it fills 5
  // to 94, as LineTo leaves out its end point.
  selection.Select(whitePen.pen);
  MoveToEx(hdc, r.left + 5, r.top, nullptr);
  LineTo(hdc, r.right - 5, r.top);
}

LRESULT HeadingLabelProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // The user data of a heading label is taken by the old procedure and cannot hold anything else.
  const auto old = reinterpret_cast<WNDPROC>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
  auto forward = [&] {
    return old != nullptr ? CallWindowProc(old, hwnd, message, wParam, lParam)
                          : DefWindowProc(hwnd, message, wParam, lParam);
  };
  if (message == WM_SETTEXT) {
    // The old procedure stores the text first; the immediate repaint then reads it back through
    // the WM_PAINT branch below.
    const LRESULT result = forward();
    InvalidateRect(hwnd, nullptr, TRUE);
    UpdateWindow(hwnd);
    return result;
  }
  if (message != WM_PAINT) return forward();
  PAINTSTRUCT paint;
  HDC hdc = BeginPaint(hwnd, &paint);
  if (hdc == nullptr) return 0;
  char text[512] = {};
  const int length = GetWindowText(hwnd, text, sizeof text);
  RECT client;
  GetClientRect(hwnd, &client);
  // The parent's label colour behind the corners, and in place of a text that was cleared.
  if (HWND parent = GetParent(hwnd)) {
    // The parent keeps ownership of the brush: BackgroundCtlColor, for one, hands out cached
    // brushes that later calls use again.
    const auto brush = reinterpret_cast<HBRUSH>(
        SendMessage(parent, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(hdc), reinterpret_cast<LPARAM>(hwnd)));
    if (brush != nullptr) FillRect(hdc, client, brush);
  }
  if (length > 0) {
    OwnedPen pen(kUiDarkBlue);
    Selection selection(hdc);
    selection.Select(pen.pen);
    selection.Select(UiMenuBrush());
    selection.Select(GetStockObject(DEFAULT_GUI_FONT));
    RoundRect(hdc, client.left, client.top, client.right, client.bottom, 5, 5);
    const COLORREF oldText = SetTextColor(hdc, kWhite);
    const int oldMode = SetBkMode(hdc, TRANSPARENT);
    RECT inner{client.left + 3, client.top + 3, client.right - 3, client.bottom - 3};
    DrawText(hdc, text, length, &inner, DT_WORDBREAK | DT_END_ELLIPSIS);
    SetBkMode(hdc, oldMode);
    SetTextColor(hdc, oldText);
  }
  EndPaint(hwnd, &paint);
  return 0;
}

BOOL PaintDialogBackground(HWND hwnd, HDC hdc) {
  RECT client;
  if (hdc == nullptr || !GetClientRect(hwnd, &client)) return FALSE;
  const int width = client.right - client.left;
  const int height = client.bottom - client.top;
  // Nothing to paint, so the erasing counts as done.
  if (width <= 0 || height <= 0) return TRUE;
  // Declared before the DC and the selection, so it is released last, when the bitmap is out of
  // the DC and another thread can select it.
  std::lock_guard<std::mutex> guard(g_backgroundLock);
  MemoryDc source;
  if (source.hdc == nullptr) return FALSE;
  Selection selection(source.hdc);
  if (!selection.Select(UiBackgroundBitmap())) return FALSE;
  // The bottom rows, as many as the client area is high; a taller area stretches all of them.
  const int rows = height < kBackgroundRows ? height : kBackgroundRows;
  // The source is a single column, stretched across the whole width. With a bitmap of 1000 rows, a
  // client area 300 high would show rows 700 to 999 unscaled.
  return StretchBlt(hdc, 0, 0, width, height, source.hdc, 0, kBackgroundRows - rows, 1, rows, SRCCOPY);
}

HBRUSH TransparentCtlColor(HDC hdc) {
  SetBkMode(hdc, TRANSPARENT);
  // A stock brush, which the caller does not delete.
  return static_cast<HBRUSH>(GetStockObject(HOLLOW_BRUSH));
}

HBRUSH BackgroundCtlColor(HWND dialog, HDC hdc, HWND control) {
  RECT client;
  RECT dialogRect;
  RECT controlRect;
  GetClientRect(dialog, &client);
  GetLayerWindowRect(dialog, &dialogRect);
  GetLayerWindowRect(control, &controlRect);
  // The layer's windows have no caption of their own: the frame is the window manager's.
  constexpr LONG kCaptionHeight = 0;
  const LONG middle = (controlRect.top + controlRect.bottom) / 2;
  // The same bottom alignment as in PaintDialogBackground. With 1000 rows, a client area 300 high
  // and a control centred 120 below the dialog's top, the row would be 700 + 120 = 820.
  long row = kBackgroundRows - (client.bottom - client.top) + (middle - dialogRect.top - kCaptionHeight);
  // A control beyond the painted rows takes the nearest one.
  if (row < 0) row = 0;
  if (row >= kBackgroundRows) row = kBackgroundRows - 1;
  COLORREF colour = kNoContextColour;
  {
    // This lock ends with the block, before the brush lock is taken, so the two are not held
    // together.
    std::lock_guard<std::mutex> guard(g_backgroundLock);
    MemoryDc source;
    Selection selection(source.hdc);
    if (source.hdc != nullptr && selection.Select(UiBackgroundBitmap())) {
      const COLORREF pixel = GetPixel(source.hdc, 0, static_cast<int>(row));
      if (pixel != CLR_INVALID) colour = pixel;
    }
  }
  SetBkMode(hdc, OPAQUE);
  SetBkColor(hdc, colour);
  static std::mutex lock;
  // One brush for each colour, shared by all labels and threads; callers must not delete it. A
  // failed creation leaves null in the map, and the next call for that colour tries again.
  static std::map<COLORREF, HBRUSH> brushes;
  std::lock_guard<std::mutex> guard(lock);
  HBRUSH& brush = brushes[colour];
  if (brush == nullptr) brush = CreateSolidBrush(colour);
  return brush;
}

void FillScaleCombo(HWND combo) {
  static const char* const kScales[] = {"25", "50", "75", "80", "85", "90", "95",
                                        "100", "125", "150", "200", "300", "400"};
  WPARAM position = 0;
  for (const char* text : kScales) {
    // CB_INSERTSTRING keeps the given position even in a sorted combo box, where sorting as text
    // would put "100" before "25".
    SendMessage(combo, CB_INSERTSTRING, position++, reinterpret_cast<LPARAM>(text));
  }
}
