// Menus: menu bars and popups from a module's templates or built in code, checked, greyed and
// owner-drawn items, TrackPopupMenu, the system menu. On the display a popup is drawn at its point and
// answers keys and pointer; headless, it waits for a choice from automation (PickMenuItem) or EndMenu.
#pragma once

#include <string>
#include <vector>

#include "win/res/ResourceModule.h"
#include "win/ui/Window.h"

namespace win {

struct HMENU__;
using HMENU = HMENU__*;

constexpr UINT MF_BYCOMMAND = 0x0, MF_BYPOSITION = 0x400;
constexpr UINT MF_STRING = 0x0, MF_ENABLED = 0x0, MF_UNCHECKED = 0x0;
constexpr UINT MF_GRAYED = 0x1, MF_DISABLED = 0x2, MF_CHECKED = 0x8, MF_POPUP = 0x10,
               MF_OWNERDRAW = 0x100, MF_SEPARATOR = 0x800, MF_DEFAULT = 0x1000, MF_HILITE = 0x80;
constexpr UINT MFS_GRAYED = 0x3, MFS_CHECKED = MF_CHECKED;
constexpr UINT TPM_LEFTALIGN = 0x0, TPM_RIGHTBUTTON = 0x2, TPM_CENTERALIGN = 0x4, TPM_RIGHTALIGN = 0x8,
               TPM_VCENTERALIGN = 0x10, TPM_BOTTOMALIGN = 0x20, TPM_NONOTIFY = 0x80, TPM_RETURNCMD = 0x100;
constexpr UINT WM_ENTERMENULOOP = 0x0211, WM_EXITMENULOOP = 0x0212;
constexpr UINT kMenuNotFound = 0xFFFFFFFF;  // GetMenuState, CheckMenuItem, EnableMenuItem failing

HMENU CreateMenu();
HMENU CreatePopupMenu();
// Destroys the menu and its submenus; a menu set on a window goes with the window.
BOOL DestroyMenu(HMENU menu);
// The template `id` of module; null with ERROR_RESOURCE_NAME_NOT_FOUND when it has none.
HMENU LoadMenu(HINSTANCE module, UINT id);
HMENU LoadMenuIndirect(const MenuTemplate& menu);
BOOL IsMenu(HMENU menu);

// With MF_POPUP, item is the submenu (HMENU as UINT_PTR), which the menu then owns.
BOOL AppendMenu(HMENU menu, UINT flags, UINT_PTR item, const char* text);
BOOL InsertMenu(HMENU menu, UINT position, UINT flags, UINT_PTR item, const char* text);
BOOL ModifyMenu(HMENU menu, UINT position, UINT flags, UINT_PTR item, const char* text);
BOOL DeleteMenu(HMENU menu, UINT position, UINT flags);
BOOL RemoveMenu(HMENU menu, UINT position, UINT flags);  // a submenu is kept, not destroyed
int GetMenuItemCount(HMENU menu);  // -1 for a dead menu
UINT GetMenuItemID(HMENU menu, int position);  // kMenuNotFound for popups and bad positions
HMENU GetSubMenu(HMENU menu, int position);
// Give the previous state (MF_CHECKED / MF_GRAYED bits) or kMenuNotFound.
UINT CheckMenuItem(HMENU menu, UINT item, UINT flags);
UINT EnableMenuItem(HMENU menu, UINT item, UINT flags);
UINT GetMenuState(HMENU menu, UINT item, UINT flags);
int GetMenuString(HMENU menu, UINT item, char* buffer, int size, UINT flags);
BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition);

BOOL SetMenu(HWND hwnd, HMENU menu);  // the window's menu bar; the old one is not destroyed
HMENU GetMenu(HWND hwnd);
BOOL DrawMenuBar(HWND hwnd);
// The window's system menu (Restore, Move, Size, Minimize, Maximize, Close); revert restores it.
// Choosing an item sends WM_SYSCOMMAND with its command.
HMENU GetSystemMenu(HWND hwnd, BOOL revert);

// Shows menu for owner (of the calling thread) and runs a modal loop until an item is chosen or
// the menu is dismissed. Owner-drawn items are measured (WM_MEASUREITEM) and drawn (WM_DRAWITEM)
// when it opens. With TPM_RETURNCMD it gives the chosen command (0 when none) and sends nothing;
// otherwise it posts WM_COMMAND to owner and gives TRUE when an item was chosen.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const RECT* rect);
// Dismisses the calling thread's open popup, if any.
BOOL EndMenu();

// Automation: what an open popup shows, and the choice of one of its items (any thread).
struct MenuItemInfo {
  UINT id;
  UINT flags;  // MF_ bits
  std::string text;
  int depth;
};
struct OpenMenuInfo {
  HWND owner;
  DWORD threadId;
  std::vector<MenuItemInfo> items;  // depth-first
};
std::vector<OpenMenuInfo> GetOpenMenus();
// Chooses command id of the open popup of owner (null: any); FALSE when none is open, the item is
// missing, greyed or a popup.
BOOL PickMenuItem(HWND owner, UINT id);
// Chooses command id of hwnd's menu bar or system menu as a click would: WM_COMMAND or
// WM_SYSCOMMAND posted to hwnd. FALSE when the item is missing or greyed.
BOOL ClickMenuItem(HWND hwnd, UINT id);
// The items of a menu, depth-first.
std::vector<MenuItemInfo> DescribeMenu(HMENU menu);

}  // namespace win
