// Virtual keys as X keysyms, for screens that take keys by keysym alone (a Wayland compositor's
// remote-desktop session): the keysym of the key's unshifted US character, or of its name.
#include <X11/keysym.h>

#include "win/display/Keys.h"

namespace win {
namespace {

struct VkKeysym {
  BYTE vk;
  std::uint32_t plain;     // the main block's key
  std::uint32_t extended;  // with the extended-key flag (0: the same)
};

constexpr VkKeysym kKeys[] = {
    {VK_BACK, XK_BackSpace, 0},    {VK_TAB, XK_Tab, 0},           {VK_CLEAR, XK_Clear, 0},
    {VK_RETURN, XK_Return, XK_KP_Enter}, {VK_PAUSE, XK_Pause, 0}, {VK_CAPITAL, XK_Caps_Lock, 0},
    {VK_ESCAPE, XK_Escape, 0},     {VK_SPACE, XK_space, 0},       {VK_CANCEL, XK_Break, 0},
    // Navigation: the keypad's keys unless extended.
    {VK_PRIOR, XK_KP_Prior, XK_Prior}, {VK_NEXT, XK_KP_Next, XK_Next}, {VK_END, XK_KP_End, XK_End},
    {VK_HOME, XK_KP_Home, XK_Home}, {VK_LEFT, XK_KP_Left, XK_Left}, {VK_UP, XK_KP_Up, XK_Up},
    {VK_RIGHT, XK_KP_Right, XK_Right}, {VK_DOWN, XK_KP_Down, XK_Down}, {VK_INSERT, XK_KP_Insert, XK_Insert},
    {VK_DELETE, XK_KP_Delete, XK_Delete}, {VK_SNAPSHOT, XK_Print, 0}, {0x29, XK_Select, 0},
    {0x2B, XK_Execute, 0},         {0x2F, XK_Help, 0},
    {VK_LWIN, XK_Super_L, 0},      {VK_RWIN, XK_Super_R, 0},      {VK_APPS, XK_Menu, 0},
    {VK_MULTIPLY, XK_KP_Multiply, 0}, {VK_ADD, XK_KP_Add, 0},     {VK_SEPARATOR, XK_KP_Separator, 0},
    {VK_SUBTRACT, XK_KP_Subtract, 0}, {VK_DECIMAL, XK_KP_Decimal, 0}, {VK_DIVIDE, XK_KP_Divide, 0},
    {VK_NUMLOCK, XK_Num_Lock, 0},  {VK_SCROLL, XK_Scroll_Lock, 0},
    {VK_SHIFT, XK_Shift_L, 0},     {VK_LSHIFT, XK_Shift_L, 0},    {VK_RSHIFT, XK_Shift_R, 0},
    {VK_CONTROL, XK_Control_L, XK_Control_R}, {VK_LCONTROL, XK_Control_L, 0}, {VK_RCONTROL, XK_Control_R, 0},
    {VK_MENU, XK_Alt_L, XK_ISO_Level3_Shift}, {VK_LMENU, XK_Alt_L, 0}, {VK_RMENU, XK_ISO_Level3_Shift, 0},
    {VK_OEM_1, XK_semicolon, 0},   {VK_OEM_PLUS, XK_equal, 0},    {VK_OEM_COMMA, XK_comma, 0},
    {VK_OEM_MINUS, XK_minus, 0},   {VK_OEM_PERIOD, XK_period, 0}, {VK_OEM_2, XK_slash, 0},
    {VK_OEM_3, XK_grave, 0},       {VK_OEM_4, XK_bracketleft, 0}, {VK_OEM_5, XK_backslash, 0},
    {VK_OEM_6, XK_bracketright, 0}, {VK_OEM_7, XK_apostrophe, 0}, {VK_OEM_102, XK_less, 0},
};

}  // namespace

std::uint32_t KeysymOfVirtualKey(WORD vk, bool extended) {
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return vk;
  if (vk >= VK_F1 && vk <= VK_F24) return XK_F1 + (vk - VK_F1);
  if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD0 + 9) return XK_KP_0 + (vk - VK_NUMPAD0);
  for (const VkKeysym& k : kKeys)
    if (k.vk == vk) return extended && k.extended ? k.extended : k.plain;
  return 0;
}

}  // namespace win
