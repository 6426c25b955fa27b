// Internal to the controls: how each kind paints itself in WM_PAINT with the drawing layer.
#pragma once

#include <string>
#include <vector>

#include "win/ui/CommonControls.h"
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
// An edit: lines of the shown text (byte ranges without their breaks) on kRowHeight rows from
// firstLine, moved left by scrollX pixels; the selection [selStart, selEnd) highlighted and the
// caret a line at its offset while the edit has the focus. Offsets are into text.
struct EditPaint {
  const std::string* text;
  std::vector<std::pair<std::size_t, std::size_t>> lines;
  std::size_t firstLine, selStart, selEnd, caret;
  int scrollX;
  bool focused, enabled;
};
void PaintEdit(HWND hwnd, const EditPaint& edit);
// A report-style list: the column headings on the first row, then one row per item, each cell cut
// to its column's width; grid lines between cells, the selected rows highlighted. The columns are
// moved scrollX pixels left. With images, each row's image (none for -1) goes before its first
// cell's text, which every row moves right by the images' width.
struct ListPaintRow {
  const std::vector<std::string>* texts;
  bool selected;
  int image = -1;
};
void PaintListView(HWND hwnd, const std::vector<std::string>& names, const std::vector<int>& widths,
                   const std::vector<ListPaintRow>& rows, bool grid, bool enabled, int scrollX = 0,
                   HIMAGELIST images = nullptr);
// A tab strip: the tabs on rows of kTabRowHeight pixels (the current one raised and joined to the
// page), and the page's frame below. Each tab is as wide as its label and some room; tabs that do
// not fit wrap onto more rows (TCS_MULTILINE) or the row scrolls from the tab first on, by two
// arrow buttons at its right end. Tabs scrolled out of view have empty rectangles.
constexpr int kTabRowHeight = 24;
constexpr int kTabArrowWidth = 17;
struct TabLayout {
  std::vector<RECT> tabs;
  int rows = 1;
  bool arrows = false;
  RECT back{}, forward{};      // the arrows, when shown
  bool canBack = false, canForward = false;
};
TabLayout LayOutTabs(HWND hwnd, HFONT font, const std::vector<std::string>& texts, std::size_t first);
void PaintTabs(HWND hwnd, const std::vector<std::string>& texts, int current, const TabLayout& layout);
// A drop-down box: its text and the drop button with its arrow at the right edge.
void PaintComboBox(HWND hwnd, const std::string& text, bool enabled);
// The row under a client y of a box, or -1 above the first.
inline int RowAt(int y) { return y < kBoxInset ? -1 : (y - kBoxInset) / kRowHeight; }
// A bar filled to fraction (0 to 1) of its width: progress bars and trackbars.
void PaintBar(HWND hwnd, double fraction);
// The right edge of that filled part in a bar's client area.
LONG BarFillRight(RECT client, double fraction);

}  // namespace win::detail
