// How the controls look: face colours of the system palette, a frame, the text with DrawText.
#include "win/ui/ControlPaint.h"

#include <algorithm>

#include "win/gdi/DcAttributes.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/PenBrush.h"
#include "win/gdi/Shapes.h"
#include "win/gdi/Text.h"
#include "win/ui/CommonControls.h"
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
  // The paint struct links BeginPaint and EndPaint; the DC is valid only between the two, so body
  // must not keep it.
  PAINTSTRUCT ps;
  HDC hdc = BeginPaint(hwnd, &ps);
  // Without a DC the drawing is left out, yet EndPaint below still runs, so the pair stays
  // matched.
  if (hdc != nullptr) {
    RECT client;
    GetClientRect(hwnd, &client);
    // Starting values for body, which may change them: the ground shows through between the
    // glyphs, and the text colour follows the window's enabled state.
    SetBkMode(hdc, TRANSPARENT);
    SetTextColor(hdc, GetSysColor(IsWindowEnabled(hwnd) ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
    // The ControlState pointer stands at window offset 0. Without a state, or without a font in
    // it, the text keeps the DC's own font.
    if (const auto* state = reinterpret_cast<ControlState*>(GetWindowLongPtr(hwnd, 0)); state != nullptr && state->font)
      SelectObject(hdc, state->font);
    // This comes after the defaults above, so a text colour that the parent sets replaces the
    // default one.
    if (HWND parent = askParent ? GetParent(hwnd) : nullptr) {
      const auto brush = reinterpret_cast<HBRUSH>(
          SendMessage(parent, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(hdc), reinterpret_cast<LPARAM>(hwnd)));
      // No brush means no fill here, and body draws on whatever ground is already there.
      if (brush != nullptr) FillRect(hdc, client, brush);
      // The parent had the DC in its hands, so the transparent mode is set again.
      SetBkMode(hdc, TRANSPARENT);
      // Grey is set once more after the parent's answer, so a disabled control stays grey whatever
      // colour the parent chose.
      if (!IsWindowEnabled(hwnd)) SetTextColor(hdc, GetSysColor(COLOR_GRAYTEXT));
    }
    body(hdc, client);
  }
  EndPaint(hwnd, &ps);
}

// Moves all four edges inward by the same number of pixels. A 13-pixel square inset by 3 is 7
// pixels wide. Nothing is clamped: a rectangle narrower than twice the inset comes back with right
// less than left.
RECT Inset(RECT r, int by) {
  r.left += by;
  r.top += by;
  r.right -= by;
  r.bottom -= by;
  return r;
}

// A text label is drawn as the field after it is: greyed while that edit or list is disabled.
bool LabelsDisabledField(HWND label) {
  // The field is simply the label's next sibling. A label that comes last, or stands before an
  // enabled window, keeps its normal colour.
  const HWND field = GetWindow(label, GW_HWNDNEXT);
  if (field == nullptr || IsWindowEnabled(field)) return false;
  const std::string kind = ClassOf(field);
  // Other kinds do not count: a disabled button after a label leaves the label as it is.
  return kind == WC_EDIT || kind == WC_COMBOBOX || kind == WC_LISTBOX;
}

}  // namespace

// The null rectangle covers the whole client area, and TRUE asks for the background to be erased
// too. The drawing itself follows with WM_PAINT.
void InvalidateControl(HWND hwnd) { InvalidateRect(hwnd, nullptr, TRUE); }

LRESULT SetTextAndRepaint(HWND hwnd, WPARAM wParam, LPARAM lParam) {
  // The new text has to be stored before the repaint is asked for, since the paint functions read
  // it back from the window.
  const LRESULT r = DefWindowProc(hwnd, WM_SETTEXT, wParam, lParam);
  InvalidateControl(hwnd);
  return r;
}

// The type is compared whole with the BS_ values, so it must come without other style bits.
// Owner-drawn buttons are handed to the parent; the rest are drawn here through Paint, which asks
// the parent for a ground except for the two push button types, as these fill their whole client
// area themselves.
void PaintButton(HWND hwnd, DWORD type, UINT check, bool pushed) {
  if (type == BS_OWNERDRAW) {
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(hwnd, &ps);
    // The state bits are combined, so a pushed button with the focus carries 0x1 | 0x10 = 0x11.
    // The rectangle starts empty and is filled in just below.
    DRAWITEMSTRUCT item{ODT_BUTTON, static_cast<UINT>(GetDlgCtrlID(hwnd)), 0, ODA_DRAWENTIRE,
                        (pushed ? ODS_SELECTED : 0u) | (IsWindowEnabled(hwnd) ? 0u : ODS_DISABLED) |
                            (GetFocus() == hwnd ? ODS_FOCUS : 0u),
                        hwnd, hdc, RECT{}, 0};
    GetClientRect(hwnd, &item.rcItem);
    if (HWND parent = GetParent(hwnd); parent != nullptr && hdc != nullptr) {
      // SendMessage returns after the parent has handled the message, so the item on this stack
      // and its DC stay valid while the parent draws.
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
        // The frame begins 7 pixels down, so its top edge runs level with the middle of the
        // 15-pixel label row.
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
        // The box is 13 pixels square around the middle: in a client area 20 high, mid is 10 and
        // the box runs from 4 to 17.
        const int mid = (client.top + client.bottom) / 2;
        RECT box{client.left, mid - 6, client.left + 13, mid + 7};
        if (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON) {  // a ring, a dot in it when chosen
          // With the null pen the ellipses have no outline. The ring is what remains of a
          // shadow-coloured disc once a window-coloured one, a pixel smaller on each side, is laid
          // over it.
          HGDIOBJ oldPen = SelectObject(hdc, GetStockObject(NULL_PEN));
          HGDIOBJ oldBrush = SelectObject(hdc, GetSysColorBrush(COLOR_BTNSHADOW));
          Ellipse(hdc, box.left, box.top, box.right, box.bottom);
          SelectObject(hdc, GetSysColorBrush(COLOR_WINDOW));
          const RECT hole = Inset(box, 1);
          Ellipse(hdc, hole.left, hole.top, hole.right, hole.bottom);
          // Any state but BST_UNCHECKED draws the dot. Inset by 4, the 13-pixel box leaves a dot 5
          // pixels across.
          if (check != BST_UNCHECKED) {
            SelectObject(hdc, GetSysColorBrush(COLOR_WINDOWTEXT));
            const RECT dot = Inset(box, 4);
            Ellipse(hdc, dot.left, dot.top, dot.right, dot.bottom);
          }
          // The DC gets its own brush and pen back before the paint ends.
          SelectObject(hdc, oldBrush);
          SelectObject(hdc, oldPen);
        } else {
          FillRect(hdc, box, GetSysColorBrush(COLOR_WINDOW));
          FrameRect(hdc, box, GetSysColorBrush(COLOR_BTNSHADOW));
          // The third state looks like the checked one, as both differ from BST_UNCHECKED.
          if (check != BST_UNCHECKED) FillRect(hdc, Inset(box, 3), GetSysColorBrush(COLOR_WINDOWTEXT));
        }
        // The text starts 17 pixels in: 13 for the box and 4 for the gap.
        RECT label{client.left + 17, client.top, client.right, client.bottom};
        DrawText(hdc, text.c_str(), -1, &label, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
        break;
      }
      // Push buttons come here, and so does any type without a case of its own. This is the one
      // look that pushed changes.
      default: {
        FillRect(hdc, client, GetSysColorBrush(pushed ? COLOR_BTNSHADOW : COLOR_BTNFACE));
        FrameRect(hdc, client, GetSysColorBrush(type == BS_DEFPUSHBUTTON ? COLOR_WINDOWFRAME : COLOR_BTNSHADOW));
        RECT label = client;
        // DT_NOPREFIX is left out, so an '&' in the text underlines the next letter as its
        // mnemonic instead of being printed.
        DrawText(hdc, text.c_str(), -1, &label, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        break;
      }
    }
  }, type != BS_PUSHBUTTON && type != BS_DEFPUSHBUTTON);
}

void PaintStatic(HWND hwnd, DWORD style) {
  const std::string text = TextOf(hwnd);
  // The mask takes off flags such as SS_NOPREFIX before the type is compared: a style of 0x82
  // gives 0x2, SS_RIGHT.
  const DWORD type = style & SS_TYPEMASK;
  // askParent stays off because the body asks the parent itself and has a fallback brush; turning
  // it on would send WM_CTLCOLORSTATIC twice for one paint.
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
    // This follows the parent's answer, so the grey wins over a text colour set there.
    if (!IsWindowEnabled(hwnd) || LabelsDisabledField(hwnd)) SetTextColor(hdc, GetSysColor(COLOR_GRAYTEXT));
    const UINT align = type == SS_CENTER ? DT_CENTER : type == SS_RIGHT ? DT_RIGHT : DT_LEFT;
    // The text wraps at the client width. Any type other than SS_CENTER and SS_RIGHT is aligned
    // left.
    DrawText(hdc, text.c_str(), -1, &client, align | DT_WORDBREAK | ((style & SS_NOPREFIX) != 0 ? DT_NOPREFIX : 0));
  });
}

void PaintBox(HWND hwnd, const std::string& text, bool enabled) {
  Paint(hwnd, [&](HDC hdc, RECT client) {
    FillRect(hdc, client, GetSysColorBrush(enabled ? COLOR_WINDOW : COLOR_BTNFACE));
    FrameRect(hdc, client, GetSysColorBrush(COLOR_BTNSHADOW));
    // The enabled argument decides here and replaces the colour that Paint chose from the window's
    // own state.
    SetTextColor(hdc, GetSysColor(enabled ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
    std::size_t start = 0;
    // The test is start <= size, so empty text, or text ending in a break, still gets its last
    // empty row. For "a\nb" start goes 0, 2, 4, and 4 is past the size of 3, which ends the loop.
    for (LONG top = client.top + kBoxInset; start <= text.size() && top < client.bottom; top += kRowHeight) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      // The '\r' of a CR LF break is dropped, or DrawText would get it as part of the line.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      RECT row{client.left + kBoxInset, top, client.right - kBoxInset, top + kRowHeight};
      DrawText(hdc, line.c_str(), -1, &row, DT_LEFT | DT_SINGLELINE | DT_EXPANDTABS | DT_NOPREFIX);
      start = end + 1;
    }
  });
}

// Each visible line is painted in layers: the plain text, the highlighted part over it, then the
// caret. The struct only borrows the text, and every line range must lie within it.
void PaintEdit(HWND hwnd, const EditPaint& e) {
  Paint(hwnd, [&](HDC hdc, RECT client) {
    FillRect(hdc, client, GetSysColorBrush(e.enabled ? COLOR_WINDOW : COLOR_BTNFACE));
    FrameRect(hdc, client, GetSysColorBrush(COLOR_BTNSHADOW));
    const RECT inner = Inset(client, kBoxInset);
    const std::string& text = *e.text;
    LONG top = inner.top;
    // The loop ends at the bottom of the box, so lines below it cost nothing. A firstLine past the
    // last line draws an empty box.
    for (std::size_t i = e.firstLine; i < e.lines.size() && top < inner.bottom; ++i, top += kRowHeight) {
      const std::size_t start = e.lines[i].first, end = e.lines[i].second;
      const char* line = text.c_str() + start;
      const int count = static_cast<int>(end - start);
      // When scrolled, x lies left of the inner edge; the clipping rectangle cuts off what falls
      // outside.
      const int x = static_cast<int>(inner.left) - e.scrollX;
      // The last row ends at the inner bottom, so a line that fits only in part is cut there and
      // does not run over the frame.
      RECT row{inner.left, top, inner.right, std::min<LONG>(top + kRowHeight, inner.bottom)};
      // Set anew for each line, because a highlighted part on the line before leaves the highlight
      // colour in the DC.
      SetTextColor(hdc, GetSysColor(e.enabled ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
      ExtTextOut(hdc, x, top, ETO_CLIPPED, &row, line, static_cast<UINT>(count), nullptr);
      // The offset is first held within this line, so a selection reaching over other lines maps
      // to the line's start or end. On a line from 10 to 20, offset 25 counts as 20, which is
      // index 10.
      auto xOf = [&](std::size_t at) {
        return x + TextXFromIndex(hdc, line, count, static_cast<int>(std::clamp(at, start, end) - start));
      };
      // The selected part of the line, with a line's break shown as a little room after it.
      if (e.focused && e.selStart < e.selEnd && e.selStart <= end && e.selEnd >= start) {
        RECT band = row;
        band.left = std::max<LONG>(row.left, xOf(e.selStart));
        // The 4 extra pixels appear where the selection goes past the line's end, which also makes
        // an empty line inside a selection visible.
        band.right = std::min<LONG>(row.right, xOf(e.selEnd) + (e.selEnd > end ? 4 : 0));
        if (band.right > band.left) {
          FillRect(hdc, band, GetSysColorBrush(COLOR_HIGHLIGHT));
          SetTextColor(hdc, GetSysColor(COLOR_HIGHLIGHTTEXT));
          // The whole line is drawn again from the same x but clipped to the band, so the
          // highlighted glyphs fall exactly on the plain ones.
          ExtTextOut(hdc, x, top, ETO_CLIPPED, &band, line, static_cast<UINT>(count), nullptr);
        }
      }
      // The end is included, as the caret may stand after the last character.
      if (e.focused && e.caret >= start && e.caret <= end) {
        const LONG cx = xOf(e.caret);
        // A caret scrolled out sideways is not drawn, since FillRect is not held to the row as the
        // text is.
        if (cx >= row.left && cx < row.right)
          FillRect(hdc, RECT{cx, row.top + 1, cx + 1, row.bottom - 1}, GetSysColorBrush(COLOR_WINDOWTEXT));
      }
    }
  });
}

// Paints the ground, headings, rows, grid lines and frame in that order, so the lines stay visible
// over selected rows. The widths set the columns: texts beyond them are not drawn, and a row with
// fewer texts leaves its last cells blank.
void PaintListView(HWND hwnd, const std::vector<std::string>& names, const std::vector<int>& widths,
                   const std::vector<ListPaintRow>& rows, bool grid, bool enabled, int scrollX, HIMAGELIST images) {
  Paint(hwnd, [&](HDC hdc, RECT client) {
    FillRect(hdc, client, GetSysColorBrush(enabled ? COLOR_WINDOW : COLOR_BTNFACE));
    // inner is the fixed left edge of the visible area, while left is where the first column
    // begins after scrolling. With client.left 0 and scrollX 30 they are 2 and -28.
    const LONG inner = client.left + kBoxInset, left = inner - scrollX, right = client.right - kBoxInset;
    // A row with image -1 still keeps the empty room so that its text lines up with the others;
    // headings need a value of their own to have none.
    constexpr int kHeadings = -2;  // no image room
    int imageWidth = 0, imageHeight = 0;
    // If the size cannot be had, the list is painted as one without images.
    if (images != nullptr && !ImageList_GetIconSize(images, &imageWidth, &imageHeight)) images = nullptr;
    // The image room: the image 2 pixels in, the text 2 pixels after it (its own 3 are inside).
    auto cells = [&](const std::vector<std::string>& texts, LONG top, int image) {
      LONG x = left;
      for (std::size_t c = 0; c < texts.size() && c < widths.size() && x < right; ++c) {
        LONG w = widths[c] > 0 ? widths[c] : 0;
        if (c == 0 && images != nullptr && image != kHeadings) {
          // The room is at most the column's width, so w does not fall below zero when it is taken
          // off.
          const LONG room = std::min<LONG>(w, imageWidth + 2);
          // An image is drawn only if it fits whole within its column and the visible area, since
          // nothing clips it here. Its room is kept either way.
          if (image >= 0 && x + 2 >= inner && x + 2 + imageWidth <= std::min<LONG>(x + w, right))
            ImageList_Draw(images, image, hdc, x + 2, top + (kRowHeight - imageHeight) / 2, ILD_TRANSPARENT);
          x += room;
          w -= room;
        }
        // A cell scrolled partly out on the left is cut at the inner edge.
        if (x + w - 3 <= inner) {
          x += w;
          continue;
        }
        // The text has 3 pixels of room on both sides, cut to the visible area.
        RECT cell{std::max(x + 3, inner), top, std::min(x + w - 3, right), top + kRowHeight};
        // DrawText would start the text at the cut edge, so ExtTextOut places it at its true x and
        // clips it. With x at -28 and a width of 100, the text starts at -25 and shows from 2 to
        // 69.
        if (x + 3 < inner) {
          if (cell.right > cell.left)
            ExtTextOut(hdc, x + 3, top, ETO_CLIPPED, &cell, texts[c].c_str(), static_cast<UINT>(texts[c].size()), nullptr);
          x += w;
          continue;
        }
        if (cell.right > cell.left)
          DrawText(hdc, texts[c].c_str(), -1, &cell, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
        x += w;
      }
    };
    // The headings on the face colour.
    RECT head{client.left + 1, client.top + 1, client.right - 1, client.top + kBoxInset + kRowHeight};
    FillRect(hdc, head, GetSysColorBrush(COLOR_BTNFACE));
    SetTextColor(hdc, GetSysColor(COLOR_BTNTEXT));
    cells(names, client.top + kBoxInset, kHeadings);
    // This keeps the DC's own pen, so that it can go back once the grid pen is done with.
    HGDIOBJ oldPen = SelectObject(hdc, GetStockObject(BLACK_PEN));
    LONG bottom = client.top + kBoxInset + kRowHeight;
    for (const ListPaintRow& row : rows) {
      // Rows starting below the client area are left out, and bottom stays at the end of the last
      // row drawn, where the grid lines stop.
      if (bottom >= client.bottom) break;
      const LONG top = bottom;
      if (row.selected) {
        RECT band{client.left + 1, top, client.right - 1, top + kRowHeight};
        FillRect(hdc, band, GetSysColorBrush(COLOR_HIGHLIGHT));
        SetTextColor(hdc, GetSysColor(COLOR_HIGHLIGHTTEXT));
      } else {
        SetTextColor(hdc, GetSysColor(enabled ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
      }
      cells(*row.texts, top, row.image);
      bottom = top + kRowHeight;
    }
    // Grid lines: under the headings and every row, between the columns.
    const HPEN line = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_3DLIGHT));
    SelectObject(hdc, line);
    // The line under the headings is drawn in any case; without a grid the loop ends after it.
    // From a client top of 0 the lines fall at 18, 34, 50.
    for (LONG y = client.top + kBoxInset + kRowHeight; y <= bottom && y < client.bottom; y += kRowHeight) {
      if (!grid && y > client.top + kBoxInset + kRowHeight) break;
      MoveToEx(hdc, client.left + 1, y, nullptr);
      LineTo(hdc, client.right - 1, y);
    }
    LONG x = left;
    for (std::size_t c = 0; c < widths.size() && x < right; ++c) {
      // x moves on even for columns scrolled out, so that later lines stand at the right edge of
      // their own columns.
      x += widths[c] > 0 ? widths[c] : 0;
      if (x >= right) break;
      if (x < inner) continue;
      MoveToEx(hdc, x, client.top + 1, nullptr);
      LineTo(hdc, x, grid ? std::min(bottom, client.bottom - 1) : client.top + kBoxInset + kRowHeight);
    }
    // The grid pen must be out of the DC before it is deleted.
    SelectObject(hdc, oldPen);
    DeleteObject(line);
    FrameRect(hdc, client, GetSysColorBrush(COLOR_BTNSHADOW));
  });
}

// Measures the labels, picks one width rule for all tabs, then places them from left to right. The
// result keeps one rectangle per text, so an index means the same tab in both. first counts only
// when the arrows are shown.
TabLayout LayOutTabs(HWND hwnd, HFONT font, const std::vector<std::string>& texts, std::size_t first) {
  constexpr LONG kRoom = 20, kTightRoom = 12, kMinWidth = 48, kLeft = 2;
  TabLayout layout;
  RECT client;
  GetClientRect(hwnd, &client);
  const HDC hdc = CreateCompatibleDC(nullptr);
  // A memory DC is enough for measuring. If none can be made, the labels count as 0 wide and the
  // tabs fall back to the widths derived from that.
  if (hdc != nullptr && font != nullptr) SelectObject(hdc, font);
  std::vector<LONG> text;
  for (const std::string& t : texts) {
    SIZE size{0, 0};
    if (hdc != nullptr) GetTextExtentPoint32(hdc, t.c_str(), static_cast<int>(t.size()), &size);
    text.push_back(size.cx);
  }
  if (hdc != nullptr) DeleteDC(hdc);
  // Roomy tabs when they fit, else as tight as their labels allow.
  const LONG room = client.right - kLeft - 2;
  std::vector<LONG> widths;
  LONG total = 0;
  for (LONG w : text) total += std::max(w + kRoom, kMinWidth);
  // The choice is made for all tabs together. Labels 40 and 10 wide ask for 60 + 48 = 108 pixels;
  // if the room is only 100, they get 52 + 22 = 74.
  for (LONG w : text) widths.push_back(total <= room ? std::max(w + kRoom, kMinWidth) : w + kTightRoom);
  total = 0;
  for (LONG w : widths) total += w;
  const bool multi = (GetWindowLongPtr(hwnd, GWL_STYLE) & TCS_MULTILINE) != 0;
  layout.arrows = total > room && !multi && !texts.empty();
  const LONG right = layout.arrows ? client.right - 2 * kTabArrowWidth - 2 : client.right - 2;
  LONG x = kLeft, top = 2;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    // Tabs before first take an empty rectangle and no space, which keeps the indexes in step.
    if (layout.arrows && i < first) {
      layout.tabs.push_back(RECT{});
      continue;
    }
    // The first tab of a row is placed even when it is too wide; without that test it would hide
    // every tab or leave an empty row above it.
    if (x + widths[i] > right && x > kLeft) {
      if (layout.arrows) {  // out of view from here on
        layout.tabs.resize(widths.size(), RECT{});
        layout.canForward = true;
        break;
      }
      x = kLeft;
      top += kTabRowHeight - 2;
      ++layout.rows;
    }
    layout.tabs.push_back(RECT{x, top, x + widths[i], top + kTabRowHeight - 2});
    x += widths[i];
  }
  if (layout.arrows) {
    layout.canBack = first > 0;
    layout.back = RECT{client.right - 2 * kTabArrowWidth, 2, client.right - kTabArrowWidth, kTabRowHeight - 2};
    layout.forward = RECT{client.right - kTabArrowWidth, 2, client.right, kTabRowHeight - 2};
  }
  return layout;
}

void PaintTabs(HWND hwnd, const std::vector<std::string>& texts, int current, const TabLayout& layout) {
  Paint(hwnd, [&](HDC hdc, RECT client) {
    FillRect(hdc, client, GetSysColorBrush(COLOR_BTNFACE));
    // Each row takes 22 pixels below a margin of 2, so the page starts at 24 for one row and at 46
    // for two, just where LayOutTabs ends the last row.
    const LONG pageTop = client.top + 2 + layout.rows * (kTabRowHeight - 2);
    RECT page{client.left, pageTop, client.right, client.bottom};
    // The page's frame comes before the tabs, because the current tab has to cover a piece of it.
    FrameRect(hdc, page, GetSysColorBrush(COLOR_BTNSHADOW));
    for (std::size_t i = 0; i < layout.tabs.size() && i < texts.size(); ++i) {
      RECT tab = layout.tabs[i];
      if (tab.right <= tab.left) continue;
      const bool on = static_cast<int>(i) == current;
      if (on) tab.top -= 2;
      RECT body{tab.left, tab.top, tab.right, tab.bottom + (on ? 1 : 0)};
      FillRect(hdc, body, GetSysColorBrush(on ? COLOR_WINDOW : COLOR_BTNFACE));
      FrameRect(hdc, RECT{tab.left, tab.top, tab.right, tab.bottom + 1}, GetSysColorBrush(COLOR_BTNSHADOW));
      // Paints over the single pixel row of frame under the current tab, between its side lines,
      // which opens the tab to the page.
      if (on) FillRect(hdc, RECT{tab.left + 1, tab.bottom, tab.right - 1, tab.bottom + 1}, GetSysColorBrush(COLOR_WINDOW));
      SetTextColor(hdc, GetSysColor(COLOR_BTNTEXT));
      DrawText(hdc, texts[i].c_str(), -1, &tab, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    }
    if (!layout.arrows) return;
    // Two buttons with a triangle each, grey when there is nothing more that way.
    for (const bool back : {true, false}) {
      const RECT r = back ? layout.back : layout.forward;
      FillRect(hdc, r, GetSysColorBrush(COLOR_BTNFACE));
      FrameRect(hdc, r, GetSysColorBrush(COLOR_BTNSHADOW));
      const LONG cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
      // Each triangle is 8 pixels high and 4 wide around the button's centre, its tip on the side
      // it points to.
      const POINT left[3] = {{cx + 2, cy - 4}, {cx + 2, cy + 4}, {cx - 2, cy}};
      const POINT right[3] = {{cx - 2, cy - 4}, {cx - 2, cy + 4}, {cx + 2, cy}};
      HGDIOBJ oldPen = SelectObject(hdc, GetStockObject(NULL_PEN));
      HGDIOBJ oldBrush = SelectObject(
          hdc, GetSysColorBrush((back ? layout.canBack : layout.canForward) ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
      Polygon(hdc, back ? left : right, 3);
      SelectObject(hdc, oldBrush);
      SelectObject(hdc, oldPen);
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
    // There is one row, so the text is shown up to its first line break.
    const std::size_t end = text.find('\n');
    const std::string line = end == std::string::npos ? text : text.substr(0, end);
    DrawText(hdc, line.c_str(), -1, &row, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
  });
}

// The fraction is held to 0 to 1 and the width is rounded down. In a client area 102 wide the
// inside runs from 1 to 101, so 0.25 gives 26 and 1 gives 101.
LONG BarFillRight(RECT client, double fraction) {
  const RECT inner = Inset(client, 1);
  const double f = fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
  return inner.left + static_cast<LONG>(f * (inner.right - inner.left));
}

void PaintBar(HWND hwnd, double fraction) {
  Paint(hwnd, [&](HDC hdc, RECT client) {
    FillRect(hdc, client, GetSysColorBrush(COLOR_BTNFACE));
    FrameRect(hdc, client, GetSysColorBrush(COLOR_BTNSHADOW));
    RECT filled = Inset(client, 1);
    // Taking the edge from BarFillRight keeps the painted bar equal to what other callers compute.
    // At 0 the rectangle is empty and nothing is filled.
    filled.right = BarFillRight(client, fraction);
    FillRect(hdc, filled, GetSysColorBrush(COLOR_HIGHLIGHT));
  });
}

}  // namespace win::detail
