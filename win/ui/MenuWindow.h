// Internal to menus: a popup drawn on the display (class "#32768"), its submenus, and the loop
// that takes the person's keys and pointer until an item is chosen or the menu is dismissed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "win/ui/Menu.h"

namespace win::detail {

inline constexpr const char* kMenuClass = "#32768";

// One item of a menu as the drawn popup needs it.
struct MenuEntry {
  UINT flags;
  UINT id;
  std::string text;
  HMENU submenu;
  UINT_PTR data;
};
std::vector<MenuEntry> MenuEntries(HMENU menu);

// On the owner's thread: shows menu at `at` (kept inside its monitor) and runs the loop until
// choose was called, the menu was dismissed (Escape, a click outside, the owner deactivated) or
// ended() holds (EndMenu, automation). notify: WM_INITMENUPOPUP for the submenus.
void TrackDrawnPopup(HMENU menu, UINT flags, POINT at, HWND owner, bool notify, const std::function<bool()>& ended,
                     const std::function<void(UINT)>& choose);

}  // namespace win::detail
