// The common controls: list view (report mode), tab control, progress bar, trackbar, toolbar with
// tooltips, status bar; WM_NOTIFY records. Registered with the standard controls.
#pragma once

#include <string>

#include "win/gdi/GdiTypes.h"
#include "win/ui/Controls.h"

namespace win {

inline void InitCommonControls() { RegisterControlClasses(); }

inline constexpr const char* WC_LISTVIEW = "SysListView32";
inline constexpr const char* WC_TABCONTROL = "SysTabControl32";
inline constexpr const char* PROGRESS_CLASS = "msctls_progress32";
inline constexpr const char* TRACKBAR_CLASS = "msctls_trackbar32";
inline constexpr const char* TOOLBARCLASSNAME = "ToolbarWindow32";
inline constexpr const char* STATUSCLASSNAME = "msctls_statusbar32";
inline constexpr const char* TOOLTIPS_CLASS = "tooltips_class32";

struct NMHDR {
  HWND hwndFrom;
  UINT_PTR idFrom;
  UINT code;
};

// List view.
constexpr DWORD LVS_REPORT = 0x1, LVS_SINGLESEL = 0x4, LVS_SHOWSELALWAYS = 0x8;
constexpr UINT LVM_FIRST = 0x1000;
constexpr UINT LVM_GETITEMCOUNT = LVM_FIRST + 4, LVM_GETITEM = LVM_FIRST + 5, LVM_SETITEM = LVM_FIRST + 6,
               LVM_INSERTITEM = LVM_FIRST + 7, LVM_DELETEITEM = LVM_FIRST + 8,
               LVM_DELETEALLITEMS = LVM_FIRST + 9, LVM_GETNEXTITEM = LVM_FIRST + 12,
               LVM_INSERTCOLUMN = LVM_FIRST + 27, LVM_DELETECOLUMN = LVM_FIRST + 28,
               LVM_SETITEMSTATE = LVM_FIRST + 43, LVM_GETITEMSTATE = LVM_FIRST + 44,
               LVM_GETITEMTEXT = LVM_FIRST + 45, LVM_SETITEMTEXT = LVM_FIRST + 46,
               LVM_SORTITEMS = LVM_FIRST + 48, LVM_GETSELECTEDCOUNT = LVM_FIRST + 50,
               LVM_SETEXTENDEDLISTVIEWSTYLE = LVM_FIRST + 54, LVM_FINDITEM = LVM_FIRST + 13,
               LVM_GETTOPINDEX = LVM_FIRST + 39, LVM_GETCOUNTPERPAGE = LVM_FIRST + 40;
constexpr UINT LVIF_TEXT = 0x1, LVIF_IMAGE = 0x2, LVIF_PARAM = 0x4, LVIF_STATE = 0x8;
constexpr UINT LVIS_FOCUSED = 0x1, LVIS_SELECTED = 0x2;
constexpr UINT LVNI_ALL = 0x0, LVNI_FOCUSED = 0x1, LVNI_SELECTED = 0x2;
constexpr UINT LVCF_FMT = 0x1, LVCF_WIDTH = 0x2, LVCF_TEXT = 0x4, LVCF_SUBITEM = 0x8;
constexpr UINT LVFI_PARAM = 0x1;
constexpr DWORD LVS_EX_GRIDLINES = 0x1, LVS_EX_FULLROWSELECT = 0x20;
constexpr UINT LVN_FIRST = static_cast<UINT>(-100);
constexpr UINT LVN_ITEMCHANGED = LVN_FIRST - 1, LVN_COLUMNCLICK = LVN_FIRST - 8;
constexpr UINT NM_CLICK = static_cast<UINT>(-2), NM_DBLCLK = static_cast<UINT>(-3),
               NM_RCLICK = static_cast<UINT>(-5);

struct LVCOLUMN {
  UINT mask = 0;
  int fmt = 0;
  int cx = 0;
  const char* pszText = nullptr;
  int cchTextMax = 0;
  int iSubItem = 0;
};
struct LVITEM {
  UINT mask = 0;
  int iItem = 0;
  int iSubItem = 0;
  UINT state = 0;
  UINT stateMask = 0;
  char* pszText = nullptr;  // set: read; get: filled up to cchTextMax
  int cchTextMax = 0;
  int iImage = 0;
  LPARAM lParam = 0;
};
struct LVFINDINFO {
  UINT flags = 0;
  const char* psz = nullptr;
  LPARAM lParam = 0;
};
struct NMLISTVIEW {
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
};
// LVM_SORTITEMS: wParam is the comparer's own value, lParam the comparer; it sees item data.
using PFNLVCOMPARE = int (*)(LPARAM item1, LPARAM item2, LPARAM sortParam);

// Image lists: images of one size, cut from bitmaps, drawn with a colour left out. A list view
// shows its small list's image iImage (LVIF_IMAGE) before each item's text; the list stays the
// caller's (LVM_SETIMAGELIST gives the one it replaces).
struct ImageListTag;
using HIMAGELIST = ImageListTag*;
constexpr UINT ILC_MASK = 0x0001, ILC_COLOR32 = 0x0020;
constexpr UINT ILD_NORMAL = 0x0000, ILD_TRANSPARENT = 0x0001;
constexpr UINT LVM_SETIMAGELIST = LVM_FIRST + 3, LVM_GETIMAGELIST = LVM_FIRST + 2;
constexpr int LVSIL_NORMAL = 0, LVSIL_SMALL = 1;
HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int initial, int grow);
BOOL ImageList_Destroy(HIMAGELIST list);
// Adds the bitmap's images (its width in cx-wide pieces, its first cy rows); pixels of mask are
// left out when drawn. The first new image's index, -1 on failure.
int ImageList_AddMasked(HIMAGELIST list, HBITMAP bitmap, COLORREF mask);
int ImageList_GetImageCount(HIMAGELIST list);
BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy);
BOOL ImageList_Draw(HIMAGELIST list, int index, HDC hdc, int x, int y, UINT style);

// Tab control.
constexpr UINT TCM_FIRST = 0x1300;
constexpr UINT TCM_GETITEMCOUNT = TCM_FIRST + 4, TCM_DELETEALLITEMS = TCM_FIRST + 9,
               TCM_GETCURSEL = TCM_FIRST + 11, TCM_SETCURSEL = TCM_FIRST + 12,
               TCM_INSERTITEM = TCM_FIRST + 7, TCM_DELETEITEM = TCM_FIRST + 8, TCM_GETITEM = TCM_FIRST + 5,
               TCM_GETITEMRECT = TCM_FIRST + 10, TCM_GETROWCOUNT = TCM_FIRST + 44;
// Tabs that do not fit on one row wrap onto more; without it the row scrolls by two arrows.
constexpr DWORD TCS_MULTILINE = 0x0200;
constexpr UINT TCIF_TEXT = 0x1, TCIF_PARAM = 0x8;
constexpr UINT TCN_FIRST = static_cast<UINT>(-550);
constexpr UINT TCN_SELCHANGE = TCN_FIRST - 1, TCN_SELCHANGING = TCN_FIRST - 2;
struct TCITEM {
  UINT mask = 0;
  DWORD dwState = 0;
  DWORD dwStateMask = 0;
  char* pszText = nullptr;
  int cchTextMax = 0;
  int iImage = 0;
  LPARAM lParam = 0;
};

// Progress bar.
constexpr UINT PBM_SETRANGE = WM_USER + 1, PBM_SETPOS = WM_USER + 2, PBM_DELTAPOS = WM_USER + 3,
               PBM_SETSTEP = WM_USER + 4, PBM_STEPIT = WM_USER + 5, PBM_SETRANGE32 = WM_USER + 6,
               PBM_GETPOS = WM_USER + 8;

// Trackbar; moves notify the parent with WM_HSCROLL (or WM_VSCROLL for TBS_VERT).
constexpr DWORD TBS_VERT = 0x2;
constexpr UINT TBM_GETPOS = WM_USER, TBM_GETRANGEMIN = WM_USER + 1, TBM_GETRANGEMAX = WM_USER + 2,
               TBM_SETPOS = WM_USER + 5, TBM_SETRANGE = WM_USER + 6, TBM_SETRANGEMIN = WM_USER + 7,
               TBM_SETRANGEMAX = WM_USER + 8, TBM_SETPAGESIZE = WM_USER + 21;
constexpr WORD TB_THUMBPOSITION = 4, TB_ENDTRACK = 8;

// Toolbar: each button sends WM_COMMAND with its command to the parent; with TBSTYLE_TOOLTIPS the
// button's tip shows while the pointer rests on it.
constexpr BYTE TBSTATE_CHECKED = 0x1, TBSTATE_PRESSED = 0x2, TBSTATE_ENABLED = 0x4, TBSTATE_HIDDEN = 0x8;
constexpr BYTE TBSTYLE_BUTTON = 0x0, TBSTYLE_SEP = 0x1, TBSTYLE_CHECK = 0x2;
constexpr DWORD TBSTYLE_TOOLTIPS = 0x100, TBSTYLE_FLAT = 0x800;
constexpr UINT TB_ENABLEBUTTON = WM_USER + 1, TB_CHECKBUTTON = WM_USER + 2, TB_ISBUTTONCHECKED = WM_USER + 10,
               TB_ISBUTTONENABLED = WM_USER + 9, TB_ADDBUTTONS = WM_USER + 20, TB_DELETEBUTTON = WM_USER + 22, TB_BUTTONCOUNT = WM_USER + 24,
               TB_SETSTATE = WM_USER + 17, TB_GETSTATE = WM_USER + 18, TB_BUTTONSTRUCTSIZE = WM_USER + 30,
               TB_SETBUTTONSIZE = WM_USER + 31,  // lParam: MAKELPARAM(width, height); 24 x 22 until set
               kToolbarGetTip = WM_USER + 200;  // the layer's own: copies the tip of button wParam (80 bytes)
constexpr UINT TTN_GETDISPINFO = static_cast<UINT>(-530);
struct TBBUTTON {
  int iBitmap = 0;
  int idCommand = 0;
  BYTE fsState = TBSTATE_ENABLED;
  BYTE fsStyle = TBSTYLE_BUTTON;
  UINT_PTR dwData = 0;
  const char* iString = nullptr;  // the tooltip text; null asks the parent with TTN_GETDISPINFO
};
struct NMTTDISPINFO {
  NMHDR hdr;          // idFrom is the button's command
  const char* lpszText;  // the parent points it at the tip
  char szText[80];
};

// Status bar.
constexpr UINT SB_SETTEXT = WM_USER + 1, SB_GETTEXT = WM_USER + 2, SB_GETTEXTLENGTH = WM_USER + 3,
               SB_SETPARTS = WM_USER + 4, SB_GETPARTS = WM_USER + 6, SB_SIMPLE = WM_USER + 9;

}  // namespace win
