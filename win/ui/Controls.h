// The standard controls: class names, styles, messages and notifications of buttons, statics,
// edits, combo boxes and list boxes. The classes register themselves with the first dialog or
// with RegisterControlClasses.
#pragma once

#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace win {

void RegisterControlClasses();  // once per process; later calls do nothing

inline constexpr const char* WC_BUTTON = "Button";
inline constexpr const char* WC_STATIC = "Static";
inline constexpr const char* WC_EDIT = "Edit";
inline constexpr const char* WC_COMBOBOX = "ComboBox";
inline constexpr const char* WC_LISTBOX = "ListBox";

// The dialog's Tab order takes visible, enabled windows with this bit. On top-level windows Win32
// uses the same bits as WS_TABSTOP and WS_GROUP for the maximize and minimize boxes, so these
// meanings hold for controls.
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD WS_GROUP = 0x00020000;
constexpr DWORD WS_VSCROLL = 0x00200000;
constexpr DWORD WS_HSCROLL = 0x00100000;

// Buttons.
constexpr DWORD BS_PUSHBUTTON = 0x0, BS_DEFPUSHBUTTON = 0x1, BS_CHECKBOX = 0x2, BS_AUTOCHECKBOX = 0x3,
                BS_RADIOBUTTON = 0x4, BS_3STATE = 0x5, BS_AUTO3STATE = 0x6, BS_GROUPBOX = 0x7,
                BS_AUTORADIOBUTTON = 0x9, BS_OWNERDRAW = 0xB, BS_TYPEMASK = 0xF;
// BM_SETCHECK takes a BST_ value in wParam. BM_SETSTYLE changes a button's type, which is how
// DM_SETDEFID moves the default look from one button to another.
constexpr UINT BM_GETCHECK = 0x00F0, BM_SETCHECK = 0x00F1, BM_GETSTATE = 0x00F2, BM_SETSTATE = 0x00F3,
               BM_SETSTYLE = 0x00F4, BM_CLICK = 0x00F5;
// The first three are values of one check state and exclude each other, while 4 is a separate bit:
// checked and pushed together is 1 | 4 = 5.
constexpr UINT BST_UNCHECKED = 0, BST_CHECKED = 1, BST_INDETERMINATE = 2, BST_PUSHED = 4;
// As this is 0, the wParam of a click's WM_COMMAND equals the bare control id.
constexpr WORD BN_CLICKED = 0;

// Statics.
constexpr DWORD SS_LEFT = 0x0, SS_CENTER = 0x1, SS_RIGHT = 0x2, SS_ICON = 0x3, SS_BITMAP = 0xE,
                SS_NOPREFIX = 0x80, SS_NOTIFY = 0x100, SS_TYPEMASK = 0x1F;
constexpr UINT STM_SETIMAGE = 0x0172, STM_GETIMAGE = 0x0173;
constexpr WORD STN_CLICKED = 0;

// Edits.
constexpr DWORD ES_LEFT = 0x0, ES_MULTILINE = 0x4, ES_PASSWORD = 0x20, ES_AUTOVSCROLL = 0x40,
                ES_AUTOHSCROLL = 0x80, ES_READONLY = 0x800, ES_WANTRETURN = 0x1000, ES_NUMBER = 0x2000;
// EM_SETSEL with 0 and -1 selects the whole text; the dialog sends it when Tab or a mnemonic
// enters a field.
constexpr UINT EM_GETSEL = 0x00B0, EM_SETSEL = 0x00B1, EM_GETLINECOUNT = 0x00BA, EM_REPLACESEL = 0x00C2,
               EM_LIMITTEXT = 0x00C5, EM_SETREADONLY = 0x00CF, EM_GETLIMITTEXT = 0x00D5;
constexpr UINT EM_LINESCROLL = 0x00B6, EM_SCROLLCARET = 0x00B7, EM_LINEINDEX = 0x00BB, EM_GETFIRSTVISIBLELINE = 0x00CE;
// A second name for the same number, so one switch cannot have a case for both.
constexpr UINT EM_SETLIMITTEXT = EM_LIMITTEXT;
constexpr WORD EN_SETFOCUS = 0x0100, EN_KILLFOCUS = 0x0200, EN_CHANGE = 0x0300, EN_UPDATE = 0x0400,
               EN_MAXTEXT = 0x0501;
constexpr int kEditDefaultLimit = 30000;  // characters, until EM_LIMITTEXT

// List boxes.
constexpr DWORD LBS_NOTIFY = 0x1, LBS_SORT = 0x2, LBS_MULTIPLESEL = 0x8;
constexpr UINT LB_ADDSTRING = 0x0180, LB_INSERTSTRING = 0x0181, LB_DELETESTRING = 0x0182,
               LB_RESETCONTENT = 0x0184, LB_SETSEL = 0x0185, LB_SETCURSEL = 0x0186, LB_GETSEL = 0x0187,
               LB_GETCURSEL = 0x0188, LB_GETTEXT = 0x0189, LB_GETTEXTLEN = 0x018A, LB_GETCOUNT = 0x018B,
               LB_FINDSTRINGEXACT = 0x01A2, LB_SETITEMDATA = 0x019A, LB_GETITEMDATA = 0x0199,
               LB_FINDSTRING = 0x018F, LB_GETTOPINDEX = 0x018E;
// Index 0 is a valid answer, so compare with -1 before using a result as an index.
constexpr LRESULT LB_ERR = -1;
// Notification numbers repeat between kinds of control: 1 is also CBN_SELCHANGE, so a handler has
// to look at the control id as well.
constexpr WORD LBN_SELCHANGE = 1, LBN_DBLCLK = 2;

// Combo boxes.
constexpr DWORD CBS_SIMPLE = 0x1, CBS_DROPDOWN = 0x2, CBS_DROPDOWNLIST = 0x3, CBS_AUTOHSCROLL = 0x40,
                CBS_SORT = 0x100, CBS_HASSTRINGS = 0x200;
constexpr UINT CB_GETEDITSEL = 0x0140, CB_LIMITTEXT = 0x0141, CB_SETEDITSEL = 0x0142, CB_ADDSTRING = 0x0143, CB_DELETESTRING = 0x0144,
               CB_GETCOUNT = 0x0146, CB_GETCURSEL = 0x0147, CB_GETLBTEXT = 0x0148, CB_GETLBTEXTLEN = 0x0149,
               CB_INSERTSTRING = 0x014A, CB_RESETCONTENT = 0x014B, CB_FINDSTRING = 0x014C,
               CB_SETCURSEL = 0x014E, CB_SHOWDROPDOWN = 0x014F, CB_GETITEMDATA = 0x0150,
               CB_SETITEMDATA = 0x0151, CB_FINDSTRINGEXACT = 0x0158, CB_GETDROPPEDSTATE = 0x0157;
constexpr LRESULT CB_ERR = -1;
constexpr WORD CBN_SELCHANGE = 1, CBN_EDITCHANGE = 5, CBN_DROPDOWN = 7, CBN_CLOSEUP = 8, CBN_SELENDOK = 9,
                CBN_SELENDCANCEL = 10;

// WM_GETDLGCODE answers.
constexpr LRESULT DLGC_WANTARROWS = 0x1, DLGC_WANTTAB = 0x2, DLGC_WANTALLKEYS = 0x4, DLGC_HASSETSEL = 0x8,
                  DLGC_DEFPUSHBUTTON = 0x10, DLGC_UNDEFPUSHBUTTON = 0x20, DLGC_RADIOBUTTON = 0x40,
                  DLGC_WANTCHARS = 0x80, DLGC_STATIC = 0x100, DLGC_BUTTON = 0x2000;

// Owner-drawn buttons and menu items: what WM_DRAWITEM and WM_MEASUREITEM carry.
constexpr UINT ODT_MENU = 1, ODT_LISTBOX = 2, ODT_COMBOBOX = 3, ODT_BUTTON = 4;
constexpr UINT ODA_DRAWENTIRE = 1, ODA_SELECT = 2, ODA_FOCUS = 4;
// These are bits to be combined, so test them with & and not with ==.
constexpr UINT ODS_SELECTED = 0x1, ODS_GRAYED = 0x2, ODS_DISABLED = 0x4, ODS_CHECKED = 0x8, ODS_FOCUS = 0x10,
               ODS_HOTLIGHT = 0x40, ODS_INACTIVE = 0x80, ODS_NOACCEL = 0x100;
// WM_DRAWITEM carries its address in lParam. PaintButton builds it on its own stack, so the
// handler must not keep the pointer or the DC after it returns.
struct DRAWITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemAction;
  UINT itemState;
  HWND hwndItem;  // the button; for a menu item, the menu handle's value
  HDC hDC;
  RECT rcItem;
  UINT_PTR itemData;
};
// For WM_MEASUREITEM the receiver writes itemWidth and itemHeight; the other fields tell it which
// item is meant.
struct MEASUREITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemWidth;
  UINT itemHeight;
  UINT_PTR itemData;
};

// WM_COMMAND's wParam from a control: id low, notification high.
constexpr WPARAM MAKEWPARAM(WORD low, WORD high) { return static_cast<WPARAM>(DWORD{low} | DWORD{high} << 16); }
// Cuts to 16 bits without a sign, so an id of -1 packed by MAKEWPARAM comes back as 65535.
constexpr WORD LOWORD(DWORD_PTR value) { return static_cast<WORD>(value & 0xFFFF); }
// For id 5 with EN_CHANGE the packed value is 0x03000005; this gives 0x0300 and LOWORD gives 5.
constexpr WORD HIWORD(DWORD_PTR value) { return static_cast<WORD>((value >> 16) & 0xFFFF); }

}  // namespace win
