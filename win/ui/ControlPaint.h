// Internal to the controls: how each kind paints itself in WM_PAINT with the drawing layer.
#pragma once

#include <string>
#include <vector>

#include "win/ui/Window.h"

namespace win::detail {

void InvalidateControl(HWND hwnd);
// WM_SETTEXT of a control that shows its own text: stores it and repaints.
LRESULT SetTextAndRepaint(HWND hwnd, WPARAM wParam, LPARAM lParam);
void PaintButton(HWND hwnd, DWORD type, UINT check, bool pushed);
void PaintStatic(HWND hwnd, DWORD style);
// A sunken box with the text (edits, combo boxes, lists): each line of text on a row of kRowHeight
// pixels from kBoxInset down, so a click's row is (y - kBoxInset) / kRowHeight.
constexpr int kRowHeight = 16;
constexpr int kBoxInset = 2;
void PaintBox(HWND hwnd, const std::string& text, bool enabled);
// A report-style list: the column headings on the first row, then one row per item, each cell cut
// to its column's width; grid lines between cells, the selected rows highlighted.
struct ListPaintRow {
  const std::vector<std::string>* texts;
  bool selected;
};
void PaintListView(HWND hwnd, const std::vector<std::string>& names, const std::vector<int>& widths,
                   const std::vector<ListPaintRow>& rows, bool grid, bool enabled);
// A tab strip: the tabs side by side on a row of kTabRowHeight pixels (the current one raised and
// joined to the page), and the page's frame below. TabRects gives the tabs' places for clicks.
constexpr int kTabRowHeight = 24;
std::vector<RECT> TabRects(HWND hwnd, const std::vector<std::string>& texts);
void PaintTabs(HWND hwnd, const std::vector<std::string>& texts, int current);
// A drop-down box: its text and the drop button with its arrow at the right edge.
void PaintComboBox(HWND hwnd, const std::string& text, bool enabled);
// The row under a client y of a box, or -1 above the first.
inline int RowAt(int y) { return y < kBoxInset ? -1 : (y - kBoxInset) / kRowHeight; }
// A bar filled to fraction (0 to 1) of its width: progress bars and trackbars.
void PaintBar(HWND hwnd, double fraction);

}  // namespace win::detail
