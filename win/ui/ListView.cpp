// The list view in report mode: columns, items with sub-item texts and item data, selection and
// focus states (LVN_ITEMCHANGED to the parent), sorting through the caller's comparer; rows scroll
// under the headings by the vertical bar, the wheel and the row keys; columns wider than the view
// scroll sideways by the horizontal bar, Shift with the wheel and the tilt wheel; a heading's right
// divider dragged resizes its column; clicks and double clicks notify NM_CLICK and NM_DBLCLK.
#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "win/display/Input.h"
#include "win/ui/CommonControls.h"
#include "win/ui/ControlBase.h"
#include "win/ui/ControlPaint.h"
#include "win/ui/ListScroll.h"
#include "win/ui/ScrollBars.h"

namespace win {
namespace {

using namespace detail;

constexpr std::size_t kMaxItems = 1 << 20;
constexpr std::size_t kMaxColumns = 64;
constexpr int kDefaultColumnWidth = 100;
constexpr int kLineWidth = 16;     // a step of the horizontal bar's arrows
constexpr int kWheelWidth = 48;    // a notch sideways
constexpr int kDividerRoom = 3;    // pixels either side of a heading's divider that grab it

struct Row {
  std::vector<std::string> texts;  // item text, then sub-items
  LPARAM data = 0;
  UINT state = 0;
  int image = -1;  // in the small image list
};

struct ListViewState : ControlState {
  std::vector<LVCOLUMN> columns;  // pszText not kept: see names
  std::vector<std::string> names;
  std::vector<Row> rows;
  DWORD extended = 0;
  ListScroll scroll;
  int scrollX = 0;       // pixels the columns are moved left
  int sideWheel = 0;     // sideways wheel turn short of a notch
  int resizing = -1;     // the column whose divider is being dragged
  int resizeLeft = 0;    // that column's left edge, in the columns' own coordinates
  HIMAGELIST smallImages = nullptr;  // the caller's
};

int WidthOf(const LVCOLUMN& c) { return (c.mask & LVCF_WIDTH) != 0 && c.cx >= 0 ? c.cx : kDefaultColumnWidth; }

int ColumnsWidth(const ListViewState& s) {
  int total = 0;
  for (const LVCOLUMN& c : s.columns) total += WidthOf(c);
  return total;
}

int ViewWidth(HWND hwnd) {
  RECT client;
  GetClientRect(hwnd, &client);
  return std::max(1, static_cast<int>(client.right - client.left - 2 * kBoxInset));
}

// The horizontal bar while the columns are wider than the view; the offset kept within them.
void UpdateSideways(HWND hwnd, ListViewState& s) {
  const int total = ColumnsWidth(s), view = ViewWidth(hwnd);
  s.scrollX = std::clamp(s.scrollX, 0, std::max(0, total - view));
  SCROLLINFO info;
  info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  info.nMax = std::max(0, total - 1);
  info.nPage = static_cast<UINT>(view);
  info.nPos = s.scrollX;
  SetScrollInfo(hwnd, SB_HORZ, &info, TRUE);  // hides the bar when the columns fit
  if (total > view) ShowScrollBar(hwnd, SB_HORZ, TRUE);
}

void ScrollSideways(HWND hwnd, ListViewState& s, UINT message, WPARAM wParam) {
  if (message == WM_HSCROLL) {
    switch (static_cast<int>(LOWORD(wParam))) {
      case SB_LINELEFT: s.scrollX -= kLineWidth; break;
      case SB_LINERIGHT: s.scrollX += kLineWidth; break;
      case SB_PAGELEFT: s.scrollX -= ViewWidth(hwnd); break;
      case SB_PAGERIGHT: s.scrollX += ViewWidth(hwnd); break;
      case SB_THUMBTRACK:
      case SB_THUMBPOSITION: s.scrollX = static_cast<int>(HIWORD(wParam)); break;
      case SB_LEFT: s.scrollX = 0; break;
      case SB_RIGHT: s.scrollX = 0x7FFFFFF; break;
      default: break;
    }
  } else {
    // The tilt wheel turns right for a positive delta; Shift with the wheel, down is right.
    const int delta = static_cast<short>(HIWORD(wParam));
    s.sideWheel += message == WM_MOUSEHWHEEL ? delta : -delta;
    const int notches = s.sideWheel / WHEEL_DELTA;
    s.sideWheel -= notches * WHEEL_DELTA;
    s.scrollX += notches * kWheelWidth;
  }
  UpdateSideways(hwnd, s);
  InvalidateControl(hwnd);
}

// The column whose right divider lies under a client x on the headings, -1 for none.
int DividerAt(const ListViewState& s, int x) {
  const int at = x - kBoxInset + s.scrollX;
  int right = 0, found = -1;
  for (std::size_t c = 0; c < s.columns.size(); ++c) {
    right += WidthOf(s.columns[c]);
    if (std::abs(at - right) <= kDividerRoom) found = static_cast<int>(c);  // the last: a column of 0 width
  }
  return found;
}

bool Valid(const ListViewState& s, LRESULT i) { return i >= 0 && static_cast<std::size_t>(i) < s.rows.size(); }

// Rows that fit whole below the headings.
int ViewPage(HWND hwnd) {
  RECT client;
  GetClientRect(hwnd, &client);
  return std::max(1, static_cast<int>(client.bottom - client.top - 2 * kBoxInset - kRowHeight) / kRowHeight);
}

// After a change of the rows, the columns, the size or the first row shown. Each bar takes room
// from the other's side: the horizontal one is settled again after the vertical one.
void Rescroll(HWND hwnd, ListViewState& s) {
  UpdateSideways(hwnd, s);
  s.scroll.Update(hwnd, static_cast<int>(s.rows.size()), ViewPage(hwnd), true);
  UpdateSideways(hwnd, s);
  InvalidateControl(hwnd);
}

// The row under a client y, -1 on the headings or below the rows.
LRESULT ViewRowAt(const ListViewState& s, int y) {
  const int row = RowAt(y) - 1;  // row 0 is the headings
  const LRESULT index = row < 0 ? -1 : static_cast<LRESULT>(s.scroll.top) + row;
  return Valid(s, index) ? index : -1;
}

void SetText(Row& row, int sub, const char* text) {
  if (sub < 0 || static_cast<std::size_t>(sub) >= kMaxColumns) return;
  if (row.texts.size() <= static_cast<std::size_t>(sub)) row.texts.resize(static_cast<std::size_t>(sub) + 1);
  row.texts[static_cast<std::size_t>(sub)] = text != nullptr ? text : "";
}

void Changed(HWND hwnd, int item, UINT oldState, UINT newState, LPARAM data) {
  if (oldState == newState) return;
  NMLISTVIEW nm{};
  nm.iItem = item;
  nm.uOldState = oldState;
  nm.uNewState = newState;
  nm.uChanged = LVIF_STATE;
  nm.lParam = data;
  NotifyParent(hwnd, LVN_ITEMCHANGED, &nm);
}

// Sets the masked state bits of one item (or every item for -1), notifying each change.
BOOL SetState(HWND hwnd, ListViewState& s, LRESULT item, UINT state, UINT mask) {
  if (item != -1 && !Valid(s, item)) return FALSE;
  const bool single = (GetWindowLongPtr(hwnd, GWL_STYLE) & LVS_SINGLESEL) != 0;
  for (std::size_t i = 0; i < s.rows.size(); ++i) {
    Row& row = s.rows[i];
    const UINT old = row.state;
    if (item == -1 || static_cast<LRESULT>(i) == item) {
      row.state = (row.state & ~mask) | (state & mask);
    } else if ((single && (mask & state & LVIS_SELECTED) != 0) || (mask & state & LVIS_FOCUSED) != 0) {
      row.state &= ~(mask & state & (LVIS_FOCUSED | (single ? LVIS_SELECTED : 0)));
    }
    Changed(hwnd, static_cast<int>(i), old, row.state, row.data);
  }
  InvalidateControl(hwnd);
  return TRUE;
}

// A user's pick of one row: it alone is selected and focused, and in view.
void Pick(HWND hwnd, ListViewState& s, LRESULT index) {
  const bool single = (GetWindowLongPtr(hwnd, GWL_STYLE) & LVS_SINGLESEL) != 0;
  if (!single) SetState(hwnd, s, -1, 0, LVIS_SELECTED);
  SetState(hwnd, s, index, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  s.scroll.Reveal(static_cast<int>(index), ViewPage(hwnd));
  Rescroll(hwnd, s);
}

LRESULT ListViewProc(HWND hwnd, ListViewState* s, UINT message, WPARAM wParam, LPARAM lParam) {
  const auto index = static_cast<LRESULT>(static_cast<int>(wParam));
  switch (message) {
    case LVM_INSERTCOLUMN: {
      const auto* column = reinterpret_cast<const LVCOLUMN*>(lParam);
      if (column == nullptr || s->columns.size() >= kMaxColumns) return -1;
      const std::size_t at = std::min(static_cast<std::size_t>(wParam), s->columns.size());
      s->columns.insert(s->columns.begin() + static_cast<std::ptrdiff_t>(at), *column);
      s->names.insert(s->names.begin() + static_cast<std::ptrdiff_t>(at),
                      (column->mask & LVCF_TEXT) != 0 && column->pszText != nullptr ? column->pszText : "");
      Rescroll(hwnd, *s);
      return static_cast<LRESULT>(at);
    }
    case LVM_DELETECOLUMN:
      if (wParam >= s->columns.size()) return FALSE;
      s->columns.erase(s->columns.begin() + static_cast<std::ptrdiff_t>(wParam));
      s->names.erase(s->names.begin() + static_cast<std::ptrdiff_t>(wParam));
      s->resizing = -1;
      Rescroll(hwnd, *s);
      return TRUE;
    case LVM_INSERTITEM: {
      const auto* item = reinterpret_cast<const LVITEM*>(lParam);
      if (item == nullptr || item->iSubItem != 0 || s->rows.size() >= kMaxItems) return -1;
      const std::size_t at = item->iItem < 0 ? s->rows.size() : std::min(static_cast<std::size_t>(item->iItem), s->rows.size());
      Row row;
      SetText(row, 0, (item->mask & LVIF_TEXT) != 0 ? item->pszText : "");
      if ((item->mask & LVIF_PARAM) != 0) row.data = item->lParam;
      if ((item->mask & LVIF_STATE) != 0) row.state = item->state & item->stateMask;
      if ((item->mask & LVIF_IMAGE) != 0) row.image = item->iImage;
      s->rows.insert(s->rows.begin() + static_cast<std::ptrdiff_t>(at), std::move(row));
      Rescroll(hwnd, *s);
      return static_cast<LRESULT>(at);
    }
    case LVM_SETITEM: {
      const auto* item = reinterpret_cast<const LVITEM*>(lParam);
      if (item == nullptr || !Valid(*s, item->iItem)) return FALSE;
      Row& row = s->rows[static_cast<std::size_t>(item->iItem)];
      if ((item->mask & LVIF_TEXT) != 0) SetText(row, item->iSubItem, item->pszText);
      if ((item->mask & LVIF_PARAM) != 0 && item->iSubItem == 0) row.data = item->lParam;
      if ((item->mask & LVIF_IMAGE) != 0 && item->iSubItem == 0) row.image = item->iImage;
      if ((item->mask & LVIF_STATE) != 0) SetState(hwnd, *s, item->iItem, item->state, item->stateMask);
      InvalidateControl(hwnd);
      return TRUE;
    }
    case LVM_SETITEMTEXT: {
      const auto* item = reinterpret_cast<const LVITEM*>(lParam);
      if (item == nullptr || !Valid(*s, index)) return FALSE;
      SetText(s->rows[static_cast<std::size_t>(index)], item->iSubItem, item->pszText);
      InvalidateControl(hwnd);
      return TRUE;
    }
    case LVM_GETITEM:
    case LVM_GETITEMTEXT: {
      auto* item = reinterpret_cast<LVITEM*>(lParam);
      const LRESULT which = message == LVM_GETITEM ? (item != nullptr ? item->iItem : -1) : index;
      if (item == nullptr || !Valid(*s, which)) return message == LVM_GETITEM ? FALSE : 0;
      const Row& row = s->rows[static_cast<std::size_t>(which)];
      const std::size_t sub = static_cast<std::size_t>(std::max(item->iSubItem, 0));
      const std::string text = sub < row.texts.size() ? row.texts[sub] : "";
      LRESULT copied = 0;
      if (message == LVM_GETITEMTEXT || (item->mask & LVIF_TEXT) != 0) {
        copied = CopyOut(text, item->pszText, static_cast<std::size_t>(std::max(item->cchTextMax, 0)));
      }
      if (message == LVM_GETITEMTEXT) return copied;
      if ((item->mask & LVIF_PARAM) != 0) item->lParam = row.data;
      if ((item->mask & LVIF_STATE) != 0) item->state = row.state & item->stateMask;
      if ((item->mask & LVIF_IMAGE) != 0) item->iImage = row.image;
      return TRUE;
    }
    case LVM_DELETEITEM:
      if (!Valid(*s, index)) return FALSE;
      s->rows.erase(s->rows.begin() + static_cast<std::ptrdiff_t>(index));
      Rescroll(hwnd, *s);
      return TRUE;
    case LVM_DELETEALLITEMS:
      s->rows.clear();
      s->scroll.top = 0;
      Rescroll(hwnd, *s);
      return TRUE;
    case LVM_GETITEMCOUNT:
      return static_cast<LRESULT>(s->rows.size());
    case LVM_GETTOPINDEX:
      return s->scroll.top;
    case LVM_GETCOUNTPERPAGE:
      return ViewPage(hwnd);
    case LVM_GETNEXTITEM: {
      const UINT want = static_cast<UINT>(lParam) & (LVNI_SELECTED | LVNI_FOCUSED);
      for (std::size_t i = index < 0 ? 0 : static_cast<std::size_t>(index) + 1; i < s->rows.size(); ++i) {
        if ((s->rows[i].state & want) == want) return static_cast<LRESULT>(i);
      }
      return -1;
    }
    case LVM_SETITEMSTATE: {
      const auto* item = reinterpret_cast<const LVITEM*>(lParam);
      return item != nullptr ? SetState(hwnd, *s, index, item->state, item->stateMask) : FALSE;
    }
    case LVM_GETITEMSTATE:
      return Valid(*s, index) ? static_cast<LRESULT>(s->rows[static_cast<std::size_t>(index)].state & lParam) : 0;
    case LVM_GETSELECTEDCOUNT:
      return std::count_if(s->rows.begin(), s->rows.end(), [](const Row& r) { return (r.state & LVIS_SELECTED) != 0; });
    case LVM_SORTITEMS: {
      auto compare = reinterpret_cast<PFNLVCOMPARE>(lParam);
      if (compare == nullptr) return FALSE;
      const auto sortParam = static_cast<LPARAM>(wParam);
      std::stable_sort(s->rows.begin(), s->rows.end(),
                       [&](const Row& a, const Row& b) { return compare(a.data, b.data, sortParam) < 0; });
      InvalidateControl(hwnd);
      return TRUE;
    }
    case LVM_FINDITEM: {
      const auto* find = reinterpret_cast<const LVFINDINFO*>(lParam);
      if (find == nullptr) return -1;
      for (std::size_t i = index < 0 ? 0 : static_cast<std::size_t>(index) + 1; i < s->rows.size(); ++i) {
        if ((find->flags & LVFI_PARAM) != 0 ? s->rows[i].data == find->lParam
                                            : find->psz != nullptr && s->rows[i].texts[0] == find->psz) {
          return static_cast<LRESULT>(i);
        }
      }
      return -1;
    }
    case LVM_SETIMAGELIST: {
      if (static_cast<int>(wParam) != LVSIL_SMALL) return 0;
      HIMAGELIST old = std::exchange(s->smallImages, reinterpret_cast<HIMAGELIST>(lParam));
      InvalidateControl(hwnd);
      return reinterpret_cast<LRESULT>(old);
    }
    case LVM_GETIMAGELIST:
      return static_cast<int>(wParam) == LVSIL_SMALL ? reinterpret_cast<LRESULT>(s->smallImages) : 0;
    case LVM_SETEXTENDEDLISTVIEWSTYLE: {
      const DWORD old = s->extended;
      const DWORD mask = wParam == 0 ? 0xFFFFFFFF : static_cast<DWORD>(wParam);
      s->extended = (s->extended & ~mask) | (static_cast<DWORD>(lParam) & mask);
      return old;
    }
    case kAutoSelect: {
      if (!Valid(*s, index)) return FALSE;
      Pick(hwnd, *s, index);
      NMLISTVIEW nm{};
      nm.iItem = static_cast<int>(index);
      NotifyParent(hwnd, NM_CLICK, &nm);
      return TRUE;
    }
    case kAutoClick: {  // a click on a column heading
      if (wParam >= s->columns.size()) return FALSE;
      NMLISTVIEW nm{};
      nm.iItem = -1;
      nm.iSubItem = static_cast<int>(wParam);
      NotifyParent(hwnd, LVN_COLUMNCLICK, &nm);
      return TRUE;
    }
    case WM_LBUTTONDOWN: {
      SetFocus(hwnd);
      if (RowAt(GET_Y_LPARAM(lParam)) == 0) {  // on the headings: a divider's drag starts
        s->resizing = DividerAt(*s, GET_X_LPARAM(lParam));
        s->resizeLeft = 0;
        for (int c = 0; c < s->resizing; ++c) s->resizeLeft += WidthOf(s->columns[static_cast<std::size_t>(c)]);
        return 0;
      }
      const LRESULT row = ViewRowAt(*s, GET_Y_LPARAM(lParam));
      return row >= 0 ? ListViewProc(hwnd, s, kAutoSelect, static_cast<WPARAM>(row), 0) : 0;
    }
    case WM_LBUTTONDBLCLK: {  // the second press picks the row again, then the parent hears of it
      SetFocus(hwnd);
      NMLISTVIEW nm{};
      nm.iItem = static_cast<int>(ViewRowAt(*s, GET_Y_LPARAM(lParam)));
      nm.ptAction = POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      if (nm.iItem >= 0) Pick(hwnd, *s, nm.iItem);
      NotifyParent(hwnd, NM_DBLCLK, &nm);
      return 0;
    }
    case WM_KEYDOWN: {
      LRESULT current = -1;
      for (std::size_t i = 0; i < s->rows.size() && current < 0; ++i)
        if ((s->rows[i].state & LVIS_FOCUSED) != 0) current = static_cast<LRESULT>(i);
      const int to = s->scroll.KeyTarget(wParam, static_cast<int>(current), static_cast<int>(s->rows.size()), ViewPage(hwnd));
      if (to < 0) return DefWindowProc(hwnd, message, wParam, lParam);
      Pick(hwnd, *s, to);
      return 0;
    }
    case WM_MOUSEMOVE: {
      // The window that took the press keeps the pointer while the button is down.
      if (s->resizing < 0 || static_cast<std::size_t>(s->resizing) >= s->columns.size()) return 0;
      if ((wParam & MK_LBUTTON) == 0) {
        s->resizing = -1;
        return 0;
      }
      LVCOLUMN& column = s->columns[static_cast<std::size_t>(s->resizing)];
      const int width = std::max(0, GET_X_LPARAM(lParam) - kBoxInset + s->scrollX - s->resizeLeft);
      if (width != WidthOf(column) || (column.mask & LVCF_WIDTH) == 0) {
        column.mask |= LVCF_WIDTH;
        column.cx = width;
        Rescroll(hwnd, *s);
      }
      return 0;
    }
    case WM_LBUTTONUP:
      s->resizing = -1;
      return 0;
    case WM_HSCROLL:
    case WM_MOUSEHWHEEL:
      ScrollSideways(hwnd, *s, message, wParam);
      return 0;
    case WM_VSCROLL:
    case WM_MOUSEWHEEL:
      if (message == WM_MOUSEWHEEL && (LOWORD(wParam) & MK_SHIFT) != 0) {
        ScrollSideways(hwnd, *s, message, wParam);
        return 0;
      }
      s->scroll.Scroll(message, wParam, ViewPage(hwnd));
      Rescroll(hwnd, *s);
      return 0;
    case WM_SIZE:
      Rescroll(hwnd, *s);
      return DefWindowProc(hwnd, message, wParam, lParam);
    case WM_GETDLGCODE:
      return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case kAutoDescribe: {
      auto& out = *reinterpret_cast<nlohmann::json*>(lParam);
      out["kind"] = "listview";
      out["columns"] = s->names;
      out["rows"] = nlohmann::json::array();
      out["selected"] = nlohmann::json::array();
      out["top"] = s->scroll.top;
      out["scrollX"] = s->scrollX;
      out["widths"] = nlohmann::json::array();
      for (const LVCOLUMN& c : s->columns) out["widths"].push_back(WidthOf(c));
      out["images"] = nlohmann::json::array();
      for (std::size_t i = 0; i < s->rows.size(); ++i) {
        out["images"].push_back(s->rows[i].image);
        out["rows"].push_back(s->rows[i].texts);
        if ((s->rows[i].state & LVIS_SELECTED) != 0) out["selected"].push_back(i);
      }
      return TRUE;
    }
    case WM_PAINT: {
      std::vector<int> widths;
      for (const LVCOLUMN& c : s->columns) widths.push_back(WidthOf(c));
      std::vector<ListPaintRow> rows;
      for (std::size_t i = static_cast<std::size_t>(s->scroll.top); i < s->rows.size(); ++i)
        rows.push_back(ListPaintRow{&s->rows[i].texts, (s->rows[i].state & LVIS_SELECTED) != 0, s->rows[i].image});
      PaintListView(hwnd, s->names, widths, rows, (s->extended & LVS_EX_GRIDLINES) != 0, IsWindowEnabled(hwnd) != FALSE,
                    s->scrollX, s->smallImages);
      return 0;
    }
    default:
      return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

}  // namespace

namespace detail {
void RegisterListViewClass() { RegisterControlClass(WC_LISTVIEW, StateProc<ListViewState, ListViewProc>, CS_DBLCLKS); }
}  // namespace detail

}  // namespace win
