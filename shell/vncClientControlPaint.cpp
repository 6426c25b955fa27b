// The session panel's look: which buttons, where the windows go, and painting the panel, its bar,
// its handle and the partner's pointer.
#include <algorithm>

#include "shell/vncClientControl.h"
#include "morvex/uiHelpers.h"
#include "morvex/vncClientHooks.h"
#include "res/Bitmaps.h"
#include "rfb/rfbproto.h"
#include "win/gdi/Blit.h"
#include "win/gdi/DcAttributes.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/PenBrush.h"
#include "win/gdi/Shapes.h"
#include "win/gdi/Stretch.h"
#include "win/gdi/Text.h"
#include "win/ui/Paint.h"
#include "win/ui/WindowGeometry.h"

namespace {

// Place and the painters share these sizes, so a change here moves layout and drawing together.
// From row 20 the 67-pixel panel has 47 rows left, so the last 3 of the strip's 50 rows fall
// outside the window and are clipped.
constexpr int kPitch = 33, kPanelHeight = 67, kHandleHeight = 14, kTabWidth = 43, kMinWidth = 190;
constexpr int kBarTop = 20, kBarHeight = 28, kStripRows = 50;
constexpr win::COLORREF kFace = win::RGB(241, 245, 249), kBorder = win::RGB(148, 163, 184),
                        kDot = win::RGB(34, 197, 94), kTitleInk = win::RGB(15, 27, 45),
                        kStatusInk = win::RGB(29, 95, 224), kPrivacyInk = win::RGB(176, 96, 0),
                        kNameInk = win::RGB(71, 85, 105);
constexpr char kProductName[] = "Halvek Remote";

// The negative height makes the bitmap top-down, and 32-bit pixels need no row padding, so callers
// can address a pixel as bits[y * width + x]. The caller owns the bitmap and must delete it; bits
// ends up null if creation fails.
win::HBITMAP MakeDib(int width, int height, std::uint32_t** bits) {
  win::BITMAPINFO info;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biBitCount = 32;
  void* raw = nullptr;
  const win::HBITMAP b = win::CreateDIBSection(nullptr, info, win::DIB_RGB_COLORS, &raw);
  *bits = static_cast<std::uint32_t*>(raw);
  return b;
}

// Copies a picture made in memory onto dc at (x, y).
void Put(win::HDC dc, int x, int y, int w, int h, win::HBITMAP picture) {
  const win::HDC mem = win::CreateCompatibleDC(dc);
  const win::HGDIOBJ old = win::SelectObject(mem, picture);
  win::BitBlt(dc, x, y, w, h, mem, 0, 0, win::SRCCOPY);
  // The picture has to leave the memory DC before its owner can delete it, as GDI does not delete
  // a bitmap that is still selected.
  win::SelectObject(mem, old);
  win::DeleteDC(mem);
}

void Text(win::HDC dc, const std::string& text, win::RECT r, win::COLORREF ink, win::UINT align) {
  win::SetTextColor(dc, ink);
  // DT_VCENTER works only together with DT_SINGLELINE. DT_NOPREFIX keeps an ampersand in a title
  // or status literal, and text too long for r ends in an ellipsis.
  win::DrawText(dc, text.c_str(), int(text.size()), &r,
                align | win::DT_SINGLELINE | win::DT_VCENTER | win::DT_NOPREFIX | win::DT_END_ELLIPSIS);
}

}  // namespace

// The order of the result is the order on the bar, since PaintBar places a button by its index. A
// presentation gets eight buttons, teamwork three and other kinds two. Each flag swaps command,
// picture and tip together, so a state change needs a fresh list but leaves the count, and so the
// width, as it was.
std::vector<vncClientControl::Button> vncClientControl::ChooseButtons(std::uint8_t kind, bool pointerAllowed,
                                                                       bool sharingWindow, bool paused) {
  std::vector<Button> b{{40013, 0, 40156}, {40526, 3, 40162}};
  if (kind == rfb::SessionKindPresentation) {
    b.push_back({40016, 2, 40151});
    b.push_back(pointerAllowed ? Button{156, 13, 118} : Button{157, 12, 117});
    b.push_back(sharingWindow ? Button{40525, 11, 40161} : Button{40524, 5, 40160});
    b.push_back(paused ? Button{155, 8, 156} : Button{154, 9, 155});
    b.push_back({40017, 1, 40152});
  }
  if (kind == rfb::SessionKindTeamwork || kind == rfb::SessionKindPresentation) b.push_back({2046, 6, 2045});
  return b;
}

// Anchors panel and handle to the bottom right of the work area, 10 pixels from its right edge.
// With two buttons, minWidth 0 and a work area of 1920 by 1040, b is 66 and w is 190, giving a
// panel from x 1720 to 1910, y 973 to 1040, and a bar from x 62 to 133 inside it. Only minWidth is
// capped by the work area; the buttons and kMinWidth are not.
vncClientControl::Layout vncClientControl::Place(int buttons, const win::RECT& work, int minWidth) {
  const int b = kPitch * buttons;
  const int w = std::max({b + 10, kMinWidth, std::min(minWidth, int(work.right - work.left) - 20)});
  const int x = int(work.right) - w - 10;
  Layout l;
  l.panel = {x, int(work.bottom) - kPanelHeight, x + w, int(work.bottom)};
  l.bar = {(w - b) / 2, kBarTop, (w - b) / 2 + b + 5, kBarTop + kBarHeight};
  l.handle = {x, int(work.bottom) - kHandleHeight, x + w, int(work.bottom)};
  return l;
}

std::string vncClientControl::BottomLine(const std::string& status, int privacyState) {
  if (!status.empty()) return status;
  // Only the low two bits count: state 6 gives 2 and so text 3020.
  switch (privacyState & 3) {
    case 1: return LoadUiString(3021);
    case 2: return LoadUiString(3020);
    case 3: return LoadUiString(3022);
    default: return kProductName;
  }
}

void vncClientControl::PaintPanel(win::HDC dc) {
  win::RECT r{};
  win::GetClientRect(hwnd_.load(), &r);
  const int right = int(r.right), bottom = int(r.bottom);
  const win::HBRUSH face = win::CreateSolidBrush(kFace);
  const win::HGDIOBJ oldBrush = win::SelectObject(dc, face);
  const win::HGDIOBJ oldPen = win::SelectObject(dc, win::GetStockObject(win::BLACK_PEN));
  win::Rectangle(dc, 0, 0, right, bottom);
  const win::HDC mem = win::CreateCompatibleDC(dc);
  win::HGDIOBJ oldBitmap = win::SelectObject(mem, background_);
  // A single pixel column of the background is stretched across the whole width, so the panel can
  // have any width.
  win::StretchBlt(dc, 0, kBarTop, right, kStripRows, mem, 0, 0, 1, kStripRows, win::SRCCOPY);
  win::SelectObject(mem, closeGlyph_);
  win::BitBlt(dc, right - 21, 4, res::kPanelGlyphWidth, res::kPanelGlyphHeight, mem, 0, 0, win::SRCCOPY);
  win::SelectObject(mem, collapseGlyph_);
  win::BitBlt(dc, right - 40, 4, res::kPanelGlyphWidth, res::kPanelGlyphHeight, mem, 0, 0, win::SRCCOPY);
  win::SelectObject(mem, oldBitmap);
  win::DeleteDC(mem);

  const win::HPEN border = win::CreatePen(win::PS_SOLID, 3, kBorder);
  win::SelectObject(dc, border);
  // The hollow brush keeps the rounded frame from filling over the strip and glyphs already drawn.
  // Its bottom lies 9 pixels below the window, so only the upper corners show as rounded.
  win::SelectObject(dc, win::GetStockObject(win::HOLLOW_BRUSH));
  win::RoundRect(dc, 0, 0, right - 1, bottom + 9, 9, 9);
  const win::HBRUSH dot = win::CreateSolidBrush(kDot);
  win::SelectObject(dc, dot);
  win::SelectObject(dc, win::GetStockObject(win::NULL_PEN));
  win::Ellipse(dc, 4, 8, 11, 15);
  // The original pen and brush go back first, because the three objects deleted below must no
  // longer be selected in dc.
  win::SelectObject(dc, oldPen);
  win::SelectObject(dc, oldBrush);
  win::DeleteObject(border);
  win::DeleteObject(dot);
  win::DeleteObject(face);

  const win::HGDIOBJ oldFont = win::SelectObject(dc, win::GetStockObject(win::DEFAULT_GUI_FONT));
  win::SetBkMode(dc, win::TRANSPARENT);
  // Ending at right - 45 keeps a long title clear of the collapse glyph, which starts at right -
  // 40.
  Text(dc, title_, {13, 5, right - 45, 18}, kTitleInk, win::DT_LEFT);
  // Read once, so that the colour and the text of the bottom line come from the same state.
  const int privacy = ClientHooks().GetPrivacyState();
  const win::RECT line{4, bottom - 14, right - 4, bottom - 1};
  // Follows the precedence in BottomLine: status, then privacy, then name. Change both together.
  const win::COLORREF ink = !status_.empty() ? kStatusInk : (privacy & 3) != 0 ? kPrivacyInk : kNameInk;
  Text(dc, BottomLine(status_, privacy), status_.empty() && (privacy & 3) == 0 ? win::RECT{0, line.top, right, line.bottom} : line,
       ink, win::DT_CENTER);
  win::SelectObject(dc, oldFont);
}

// The bar: the background strip's rows behind it and each button's picture, hot under the pointer.
void vncClientControl::PaintBar(win::HWND hwnd, const std::vector<Button>& buttons, int hot) {
  // BeginPaint and EndPaint run even when no picture can be made; without them the area stays
  // invalid and Windows keeps sending WM_PAINT.
  win::PAINTSTRUCT ps;
  const win::HDC dc = win::BeginPaint(hwnd, &ps);
  win::RECT client{};
  win::GetClientRect(hwnd, &client);
  const int w = int(client.right), h = int(client.bottom);
  std::uint32_t* px = nullptr;
  const win::HBITMAP picture = w > 0 && h > 0 ? MakeDib(w, h, &px) : nullptr;
  if (picture != nullptr && px != nullptr) {
    const res::Pixels& bg = res::BitmapPixels(res::kToolbarBackgroundBitmap);
    // Bar row 0 takes strip row 20, and rows past the strip's end repeat its last one. Indexing by
    // row alone relies on the strip being one pixel wide.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) px[std::size_t(y) * w + x] = bg.rgb[std::size_t(std::min(y + kBarTop, bg.height - 1))];
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      const res::Pixels& strip =
          res::BitmapPixels(int(i) == hot ? res::kToolbarHotImagesBitmap : res::kToolbarImagesBitmap);
      // Centres the picture in its 33-pixel cell, the same pitch Place uses for the bar's width;
      // oy turns negative if the bar is lower than the picture.
      const int ox = int(i) * kPitch + (kPitch - res::kToolbarImageWidth) / 2, oy = (h - res::kToolbarImageWidth) / 2;
      const int sx = buttons[i].image * res::kToolbarImageWidth;
      for (int y = 0; y < res::kToolbarImageWidth; ++y)
        for (int x = 0; x < res::kToolbarImageWidth; ++x) {
          const std::uint32_t v = strip.rgb[std::size_t(y) * strip.width + sx + x];
          // Transparent pixels leave the background showing, and the bounds checks keep writes
          // inside the bitmap.
          if (v == res::kTransparent || ox + x >= w || oy + y < 0 || oy + y >= h) continue;
          px[std::size_t(oy + y) * w + ox + x] = v;
        }
    }
    // Everything is composed in memory and copied in one go, so no half-drawn bar appears.
    Put(dc, 0, 0, w, h, picture);
  }
  if (picture != nullptr) win::DeleteObject(picture);
  win::EndPaint(hwnd, &ps);
}

// Rows 38 up to 34 of the strip upside down in the bottom rows, and the tab upside down above.
void vncClientControl::PaintHandle(win::HDC dc) {
  win::RECT client{};
  win::GetClientRect(handle_, &client);
  const int w = int(client.right), h = int(client.bottom);
  std::uint32_t* px = nullptr;
  const win::HBITMAP picture = w > 0 && h > 0 ? MakeDib(w, h, &px) : nullptr;
  if (picture != nullptr && px != nullptr) {
    const res::Pixels& bg = res::BitmapPixels(res::kToolbarBackgroundBitmap);
    const res::Pixels& tab = res::BitmapPixels(res::kToolbarHandleHiddenBitmap);
    for (int y = 0; y < h; ++y) {
      // At a height of 14, rows 9 to 13 take strip rows 38 down to 34, while the clamp holds rows
      // 0 to 8 at 38.
      const int row = std::clamp(38 - (y - (h - 5)), 34, 38);
      for (int x = 0; x < w; ++x) px[std::size_t(y) * w + x] = bg.rgb[std::size_t(row)];
    }
    const int ox = (w - kTabWidth) / 2;
    // Drawn after the background so that the tab covers it; tab.height - 1 - y does the flip, and
    // a handle lower than the tab cuts off its last rows.
    for (int y = 0; y < std::min(h, tab.height); ++y)
      for (int x = 0; x < tab.width; ++x)
        if (ox + x >= 0 && ox + x < w) px[std::size_t(y) * w + ox + x] = tab.rgb[std::size_t(tab.height - 1 - y) * tab.width + x];
    Put(dc, 0, 0, w, h, picture);
  }
  if (picture != nullptr) win::DeleteObject(picture);
}
