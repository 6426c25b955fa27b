// How the controls look: face colours of the system palette, a frame, the text with DrawText.
#include "win/ui/ControlPaint.h"

#include "win/gdi/DcAttributes.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/PenBrush.h"
#include "win/gdi/Shapes.h"
#include "win/gdi/Text.h"
#include "win/ui/Controls.h"
#include "win/ui/ControlBase.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Paint.h"

namespace win::detail {

namespace {

// Paints through BeginPaint and EndPaint; body draws on the DC within the client rectangle.
// With askParent (labels, check boxes, radio buttons, group boxes) the parent's WM_CTLCOLORSTATIC
// answer, when it gives a brush, fills the background first and may set the text colour.
template <typename Body>
void Paint(HWND hwnd, Body body, bool askParent = false) {
  PAINTSTRUCT ps;
  HDC hdc = BeginPaint(hwnd, &ps);
  if (hdc != nullptr) {
    RECT client;
    GetClientRect(hwnd, &client);
    SetBkMode(hdc, TRANSPARENT);
    SetTextColor(hdc, GetSysColor(IsWindowEnabled(hwnd) ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
    if (const auto* state = reinterpret_cast<ControlState*>(GetWindowLongPtr(hwnd, 0)); state != nullptr && state->font)
      SelectObject(hdc, state->font);
    if (HWND parent = askParent ? GetParent(hwnd) : nullptr) {
      const auto brush = reinterpret_cast<HBRUSH>(
          SendMessage(parent, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(hdc), reinterpret_cast<LPARAM>(hwnd)));
      if (brush != nullptr) FillRect(hdc, client, brush);
      SetBkMode(hdc, TRANSPARENT);
      if (!IsWindowEnabled(hwnd)) SetTextColor(hdc, GetSysColor(COLOR_GRAYTEXT));
    }
    body(hdc, client);
  }
  EndPaint(hwnd, &ps);
}

RECT Inset(RECT r, int by) {
  r.left += by;
  r.top += by;
  r.right -= by;
  r.bottom -= by;
  return r;
}

}  // namespace

void InvalidateControl(HWND hwnd) { InvalidateRect(hwnd, nullptr, TRUE); }

LRESULT SetTextAndRepaint(HWND hwnd, WPARAM wParam, LPARAM lParam) {
  const LRESULT r = DefWindowProc(hwnd, WM_SETTEXT, wParam, lParam);
  InvalidateControl(hwnd);
  return r;
}

void PaintButton(HWND hwnd, DWORD type, UINT check, bool pushed) {
  if (type == BS_OWNERDRAW) {
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(hwnd, &ps);
    DRAWITEMSTRUCT item{ODT_BUTTON, static_cast<UINT>(GetDlgCtrlID(hwnd)), 0, ODA_DRAWENTIRE,
                        (pushed ? ODS_SELECTED : 0u) | (IsWindowEnabled(hwnd) ? 0u : ODS_DISABLED) |
                            (GetFocus() == hwnd ? ODS_FOCUS : 0u),
                        hwnd, hdc, RECT{}, 0};
    GetClientRect(hwnd, &item.rcItem);
    if (HWND parent = GetParent(hwnd); parent != nullptr && hdc != nullptr) {
      SendMessage(parent, WM_DRAWITEM, item.CtlID, reinterpret_cast<LPARAM>(&item));
    }
    EndPaint(hwnd, &ps);
    return;
  }
  const std::string text = TextOf(hwnd);
  Paint(hwnd, [&](HDC hdc, RECT client) {
    switch (type) {
      case BS_GROUPBOX: {
        RECT frame = client;
        frame.top += 7;
        FrameRect(hdc, frame, GetSysColorBrush(COLOR_BTNSHADOW));
        RECT label{client.left + 8, client.top, client.right - 8, client.top + 15};
        DrawText(hdc, text.c_str(), -1, &label, DT_LEFT | DT_SINGLELINE);
        break;
      }
      case BS_CHECKBOX:
      case BS_AUTOCHECKBOX:
      case BS_3STATE:
      case BS_AUTO3STATE:
      case BS_RADIOBUTTON:
      case BS_AUTORADIOBUTTON: {
        const int mid = (client.top + client.bottom) / 2;
        RECT box{client.left, mid - 6, client.left + 13, mid + 7};
        FillRect(hdc, box, GetSysColorBrush(COLOR_WINDOW));
        FrameRect(hdc, box, GetSysColorBrush(COLOR_BTNSHADOW));
        if (check != BST_UNCHECKED) FillRect(hdc, Inset(box, 3), GetSysColorBrush(COLOR_WINDOWTEXT));
        RECT label{client.left + 17, client.top, client.right, client.bottom};
        DrawText(hdc, text.c_str(), -1, &label, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
        break;
      }
      default: {
        FillRect(hdc, client, GetSysColorBrush(pushed ? COLOR_BTNSHADOW : COLOR_BTNFACE));
        FrameRect(hdc, client, GetSysColorBrush(type == BS_DEFPUSHBUTTON ? COLOR_WINDOWFRAME : COLOR_BTNSHADOW));
        RECT label = client;
        DrawText(hdc, text.c_str(), -1, &label, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        break;
      }
    }
  }, type != BS_PUSHBUTTON && type != BS_DEFPUSHBUTTON);
}

void PaintStatic(HWND hwnd, DWORD style) {
  const std::string text = TextOf(hwnd);
  const DWORD type = style & SS_TYPEMASK;
  Paint(hwnd, [&](HDC hdc, RECT client) {
    if (type == SS_ICON || type == SS_BITMAP) {
      FrameRect(hdc, client, GetSysColorBrush(COLOR_BTNSHADOW));
      return;
    }
    // The parent chooses the ground (WM_CTLCOLORSTATIC); without a brush the face colour.
    const HWND parent = GetParent(hwnd);
    const auto brush = parent != nullptr ? reinterpret_cast<HBRUSH>(SendMessage(
                                               parent, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(hdc),
                                               reinterpret_cast<LPARAM>(hwnd)))
                                         : nullptr;
    FillRect(hdc, client, brush != nullptr ? brush : GetSysColorBrush(COLOR_BTNFACE));
    SetBkMode(hdc, TRANSPARENT);
    if (!IsWindowEnabled(hwnd)) SetTextColor(hdc, GetSysColor(COLOR_GRAYTEXT));
    const UINT align = type == SS_CENTER ? DT_CENTER : type == SS_RIGHT ? DT_RIGHT : DT_LEFT;
    DrawText(hdc, text.c_str(), -1, &client, align | DT_WORDBREAK | ((style & SS_NOPREFIX) != 0 ? DT_NOPREFIX : 0));
  });
}

void PaintBox(HWND hwnd, const std::string& text, bool enabled) {
  Paint(hwnd, [&](HDC hdc, RECT client) {
    FillRect(hdc, client, GetSysColorBrush(enabled ? COLOR_WINDOW : COLOR_BTNFACE));
    FrameRect(hdc, client, GetSysColorBrush(COLOR_BTNSHADOW));
    SetTextColor(hdc, GetSysColor(enabled ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
    std::size_t start = 0;
    for (LONG top = client.top + kBoxInset; start <= text.size() && top < client.bottom; top += kRowHeight) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      RECT row{client.left + kBoxInset, top, client.right - kBoxInset, top + kRowHeight};
      DrawText(hdc, line.c_str(), -1, &row, DT_LEFT | DT_SINGLELINE | DT_EXPANDTABS | DT_NOPREFIX);
      start = end + 1;
    }
  });
}

void PaintListView(HWND hwnd, const std::vector<std::string>& names, const std::vector<int>& widths,
                   const std::vector<ListPaintRow>& rows, bool grid, bool enabled) {
  Paint(hwnd, [&](HDC hdc, RECT client) {
    FillRect(hdc, client, GetSysColorBrush(enabled ? COLOR_WINDOW : COLOR_BTNFACE));
    const LONG left = client.left + kBoxInset, right = client.right - kBoxInset;
    auto cells = [&](const std::vector<std::string>& texts, LONG top) {
      LONG x = left;
      for (std::size_t c = 0; c < texts.size() && c < widths.size() && x < right; ++c) {
        const LONG w = widths[c] > 0 ? widths[c] : 0;
        RECT cell{x + 3, top, std::min(x + w - 3, right), top + kRowHeight};
        if (cell.right > cell.left)
          DrawText(hdc, texts[c].c_str(), -1, &cell, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
        x += w;
      }
    };
    // The headings on the face colour.
    RECT head{client.left + 1, client.top + 1, client.right - 1, client.top + kBoxInset + kRowHeight};
    FillRect(hdc, head, GetSysColorBrush(COLOR_BTNFACE));
    SetTextColor(hdc, GetSysColor(COLOR_BTNTEXT));
    cells(names, client.top + kBoxInset);
    HGDIOBJ oldPen = SelectObject(hdc, GetStockObject(BLACK_PEN));
    LONG bottom = client.top + kBoxInset + kRowHeight;
    for (const ListPaintRow& row : rows) {
      if (bottom >= client.bottom) break;
      const LONG top = bottom;
      if (row.selected) {
        RECT band{client.left + 1, top, client.right - 1, top + kRowHeight};
        FillRect(hdc, band, GetSysColorBrush(COLOR_HIGHLIGHT));
        SetTextColor(hdc, GetSysColor(COLOR_HIGHLIGHTTEXT));
      } else {
        SetTextColor(hdc, GetSysColor(enabled ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
      }
      cells(*row.texts, top);
      bottom = top + kRowHeight;
    }
    // Grid lines: under the headings and every row, between the columns.
    const HPEN line = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_3DLIGHT));
    SelectObject(hdc, line);
    for (LONG y = client.top + kBoxInset + kRowHeight; y <= bottom && y < client.bottom; y += kRowHeight) {
      if (!grid && y > client.top + kBoxInset + kRowHeight) break;
      MoveToEx(hdc, client.left + 1, y, nullptr);
      LineTo(hdc, client.right - 1, y);
    }
    LONG x = left;
    for (std::size_t c = 0; c < widths.size() && x < right; ++c) {
      x += widths[c] > 0 ? widths[c] : 0;
      if (x >= right) break;
      MoveToEx(hdc, x, client.top + 1, nullptr);
      LineTo(hdc, x, grid ? std::min(bottom, client.bottom - 1) : client.top + kBoxInset + kRowHeight);
    }
    SelectObject(hdc, oldPen);
    DeleteObject(line);
    FrameRect(hdc, client, GetSysColorBrush(COLOR_BTNSHADOW));
  });
}

std::vector<RECT> TabRects(HWND /*hwnd*/, const std::vector<std::string>& texts) {
  std::vector<RECT> rects;
  const HDC hdc = CreateCompatibleDC(nullptr);  // measures in the controls' default font
  LONG x = 2;
  for (const std::string& text : texts) {
    SIZE size{0, 0};
    if (hdc != nullptr) GetTextExtentPoint32(hdc, text.c_str(), static_cast<int>(text.size()), &size);
    const LONG w = std::max<LONG>(size.cx + 20, 48);
    rects.push_back(RECT{x, 2, x + w, kTabRowHeight});
    x += w;
  }
  if (hdc != nullptr) DeleteDC(hdc);
  return rects;
}

void PaintTabs(HWND hwnd, const std::vector<std::string>& texts, int current) {
  const std::vector<RECT> rects = TabRects(hwnd, texts);
  Paint(hwnd, [&](HDC hdc, RECT client) {
    FillRect(hdc, client, GetSysColorBrush(COLOR_BTNFACE));
    RECT page{client.left, client.top + kTabRowHeight, client.right, client.bottom};
    FrameRect(hdc, page, GetSysColorBrush(COLOR_BTNSHADOW));
    for (std::size_t i = 0; i < rects.size(); ++i) {
      RECT tab = rects[i];
      const bool on = static_cast<int>(i) == current;
      if (on) tab.top -= 2;
      RECT body{tab.left, tab.top, tab.right, tab.bottom + (on ? 1 : 0)};
      FillRect(hdc, body, GetSysColorBrush(on ? COLOR_WINDOW : COLOR_BTNFACE));
      FrameRect(hdc, RECT{tab.left, tab.top, tab.right, tab.bottom + 1}, GetSysColorBrush(COLOR_BTNSHADOW));
      if (on) FillRect(hdc, RECT{tab.left + 1, tab.bottom, tab.right - 1, tab.bottom + 1}, GetSysColorBrush(COLOR_WINDOW));
      SetTextColor(hdc, GetSysColor(COLOR_BTNTEXT));
      DrawText(hdc, texts[i].c_str(), -1, &tab, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    }
  });
}

void PaintComboBox(HWND hwnd, const std::string& text, bool enabled) {
  Paint(hwnd, [&](HDC hdc, RECT client) {
    FillRect(hdc, client, GetSysColorBrush(enabled ? COLOR_WINDOW : COLOR_BTNFACE));
    FrameRect(hdc, client, GetSysColorBrush(COLOR_BTNSHADOW));
    // The drop button: a face-coloured square at the right edge with a small down arrow.
    const LONG side = client.bottom - client.top < kRowHeight + 2 * kBoxInset ? client.bottom - client.top
                                                                              : kRowHeight + 2 * kBoxInset;
    RECT button{client.right - side, client.top, client.right, client.top + side};
    FillRect(hdc, Inset(button, 1), GetSysColorBrush(COLOR_BTNFACE));
    const LONG cx = (button.left + button.right) / 2, cy = (button.top + button.bottom) / 2;
    const POINT arrow[3] = {{cx - 4, cy - 2}, {cx + 4, cy - 2}, {cx, cy + 2}};
    HGDIOBJ oldPen = SelectObject(hdc, GetStockObject(NULL_PEN));
    HGDIOBJ oldBrush = SelectObject(hdc, GetSysColorBrush(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
    Polygon(hdc, arrow, 3);
    SelectObject(hdc, oldBrush);
    SelectObject(hdc, oldPen);
    SetTextColor(hdc, GetSysColor(enabled ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
    RECT row{client.left + kBoxInset, client.top + kBoxInset, button.left - 2, client.top + kBoxInset + kRowHeight};
    const std::size_t end = text.find('\n');
    const std::string line = end == std::string::npos ? text : text.substr(0, end);
    DrawText(hdc, line.c_str(), -1, &row, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
  });
}

void PaintBar(HWND hwnd, double fraction) {
  Paint(hwnd, [&](HDC hdc, RECT client) {
    FillRect(hdc, client, GetSysColorBrush(COLOR_BTNFACE));
    FrameRect(hdc, client, GetSysColorBrush(COLOR_BTNSHADOW));
    RECT filled = Inset(client, 1);
    const double f = fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
    filled.right = filled.left + static_cast<LONG>(f * (filled.right - filled.left));
    FillRect(hdc, filled, GetSysColorBrush(COLOR_HIGHLIGHT));
  });
}

}  // namespace win::detail
