// Dialog templates and menus of a program module, as the resource generator emits them: places in
// dialog units, control ids, class names, styles and texts in both interface languages.
#pragma once

#include <span>
#include <string_view>

#include "win/types.h"

namespace win {

// A text in the two interface languages; language-neutral texts hold the same in both.
struct LocalText {
  std::string_view english;
  std::string_view spanish;
};

struct DialogItemTemplate {
  std::string_view className;  // "BUTTON", "EDIT", "STATIC", "SysListView32", ...
  int id;                      // -1 for labels without one
  DWORD style;                 // as generated (WS_VISIBLE unless hidden); WS_CHILD is added when made
  DWORD exStyle;
  short x, y, cx, cy;          // dialog units
  LocalText text;
};

struct DialogTemplate {
  UINT id;
  DWORD style;
  DWORD exStyle;
  short x, y, cx, cy;  // dialog units
  LocalText caption;
  std::string_view fontFace;
  WORD fontPoints;
  std::span<const DialogItemTemplate> items;  // in tab order
};

// One item of a menu in depth-first order: a popup (flag MF_POPUP) is followed by its items, one
// level deeper.
struct MenuItemTemplate {
  int depth;  // 0 for the items of the menu itself
  UINT id;    // command; 0 for popups and separators
  UINT flags; // MF_POPUP, MF_SEPARATOR, MF_CHECKED, MF_GRAYED, MF_OWNERDRAW, ...
  LocalText text;
};

struct MenuTemplate {
  UINT id;
  std::span<const MenuItemTemplate> items;
};

}  // namespace win
