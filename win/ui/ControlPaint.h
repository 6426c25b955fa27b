// Internal to the controls: how each kind paints itself in WM_PAINT with the drawing layer.
#pragma once

#include <string>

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
// A drop-down box: its text and the drop button with its arrow at the right edge.
void PaintComboBox(HWND hwnd, const std::string& text, bool enabled);
// The row under a client y of a box, or -1 above the first.
inline int RowAt(int y) { return y < kBoxInset ? -1 : (y - kBoxInset) / kRowHeight; }
// A bar filled to fraction (0 to 1) of its width: progress bars and trackbars.
void PaintBar(HWND hwnd, double fraction);

}  // namespace win::detail
