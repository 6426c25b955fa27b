// The X11 keyboard: the layout read through Xkb, virtual keys of keycodes and back, characters of
// keysyms with dead keys, XTest key strokes (Control+Alt as AltGr), and the key state.
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <utility>

#include "win/display/Input.h"
#include "win/display/Keys.h"
#include "win/display/X11Display.h"

namespace win::x11 {
namespace {

// Translates between X keycodes, virtual keys and characters through a KeyboardMap, a snapshot of
// up to four keysyms per keycode. The X11Screen methods that need the layout read a new snapshot
// on each call, under mutex_, since they share dpy_, the record of injected keys and the pending
// dead accent. VirtualKeyOf is the forward direction and KeycodeOfVirtualKey mostly searches back
// through it, so a change to the first changes both. KeysymOfKey and TranslateKey touch no
// display: they work on a map passed in, such as the one PublishInputKeyboard shares between
// threads, and TranslateKey's caller keeps the dead-key state.
struct Pair {
  int from;
  int to;
};

// Keys named by their keysym.
constexpr Pair kNamedKeys[] = {
    {XK_BackSpace, VK_BACK},   {XK_Tab, VK_TAB},          {XK_Clear, VK_CLEAR},       {XK_Return, VK_RETURN},
    {XK_Pause, VK_PAUSE},      {XK_Escape, VK_ESCAPE},    {XK_Delete, VK_DELETE},     {XK_Home, VK_HOME},
    {XK_Left, VK_LEFT},        {XK_Up, VK_UP},            {XK_Right, VK_RIGHT},       {XK_Down, VK_DOWN},
    {XK_Prior, VK_PRIOR},      {XK_Next, VK_NEXT},        {XK_End, VK_END},           {XK_Select, 0x29},
    {XK_Print, VK_SNAPSHOT},   {XK_Execute, 0x2B},        {XK_Insert, VK_INSERT},     {XK_Help, 0x2F},
    {XK_Menu, VK_APPS},        {XK_Break, VK_CANCEL},     {XK_Num_Lock, VK_NUMLOCK},  {XK_Scroll_Lock, VK_SCROLL},
    {XK_Caps_Lock, VK_CAPITAL}, {XK_Shift_L, VK_LSHIFT},  {XK_Shift_R, VK_RSHIFT},    {XK_Control_L, VK_LCONTROL},
    {XK_Control_R, VK_RCONTROL}, {XK_Alt_L, VK_LMENU},    {XK_Alt_R, VK_RMENU},       {XK_ISO_Level3_Shift, VK_RMENU},
    {XK_Super_L, VK_LWIN},     {XK_Super_R, VK_RWIN},     {XK_space, VK_SPACE},
};

// Keys whose virtual key follows their place on the keyboard (evdev keycodes).
constexpr Pair kPlaces[] = {
    {20, VK_OEM_MINUS}, {21, VK_OEM_PLUS}, {34, VK_OEM_4},     {35, VK_OEM_6},      {47, VK_OEM_1},
    {48, VK_OEM_7},     {49, VK_OEM_3},    {51, VK_OEM_5},     {59, VK_OEM_COMMA},  {60, VK_OEM_PERIOD},
    {61, VK_OEM_2},     {94, VK_OEM_102},  {90, VK_NUMPAD0},   {87, VK_NUMPAD0 + 1}, {88, VK_NUMPAD0 + 2},
    {89, VK_NUMPAD0 + 3}, {83, VK_NUMPAD0 + 4}, {84, VK_NUMPAD0 + 5}, {85, VK_NUMPAD0 + 6}, {79, VK_NUMPAD0 + 7},
    {80, VK_NUMPAD0 + 8}, {81, VK_NUMPAD0 + 9}, {63, VK_MULTIPLY}, {86, VK_ADD},       {82, VK_SUBTRACT},
    {91, VK_DECIMAL},   {106, VK_DIVIDE},  {104, VK_RETURN},
};

// The US letters and digits by place, for keys whose own symbol gives no virtual key.
constexpr const char* kUsRows[] = {"1234567890", "QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
// The keycode of each row's first character; a key's place in the row is its distance from here,
// so keycode 38 is index 0 of the third row, 'A'.
constexpr int kUsRowStart[] = {10, 24, 38, 52};

// Navigation keys: the extended key and the keypad key (numeric lock off) share a virtual key.
struct NavKey {
  BYTE vk;
  KeySym sym;
  int evdev;   // the extended key's usual keycode
  int keypad;  // the keypad's keycode
};
constexpr NavKey kNavKeys[] = {
    {VK_HOME, XK_Home, 110, 79},  {VK_UP, XK_Up, 111, 80},       {VK_PRIOR, XK_Prior, 112, 81},
    {VK_LEFT, XK_Left, 113, 83},  {VK_RIGHT, XK_Right, 114, 85}, {VK_END, XK_End, 115, 87},
    {VK_DOWN, XK_Down, 116, 88},  {VK_NEXT, XK_Next, 117, 89},   {VK_INSERT, XK_Insert, 118, 90},
    {VK_DELETE, XK_Delete, 119, 91},
};

// The two arrays run in parallel: results[i] is the Latin-1 code of letters[i] with the accent, so
// a letter added to one needs its code at the same index of the other. The spacing character in
// accent also serves as the key by which Compose finds the entry.
struct Accent {
  KeySym dead;
  int accent;
  const char* letters;
  const unsigned char* results;
};
constexpr unsigned char kGrave[] = {0xC0, 0xC8, 0xCC, 0xD2, 0xD9, 0xE0, 0xE8, 0xEC, 0xF2, 0xF9};
constexpr unsigned char kAcute[] = {0xC1, 0xC9, 0xCD, 0xD3, 0xDA, 0xDD, 0xE1, 0xE9, 0xED, 0xF3, 0xFA, 0xFD};
constexpr unsigned char kCircumflex[] = {0xC2, 0xCA, 0xCE, 0xD4, 0xDB, 0xE2, 0xEA, 0xEE, 0xF4, 0xFB};
constexpr unsigned char kTilde[] = {0xC3, 0xD1, 0xD5, 0xE3, 0xF1, 0xF5};
// Eleven codes for "AEIOUaeiouy": the capital Y with diaeresis has no place in Latin-1.
constexpr unsigned char kDiaeresis[] = {0xC4, 0xCB, 0xCF, 0xD6, 0xDC, 0xE4, 0xEB, 0xEF, 0xF6, 0xFC, 0xFF};
constexpr unsigned char kCedilla[] = {0xC7, 0xE7};
constexpr unsigned char kRing[] = {0xC5, 0xE5};
constexpr Accent kAccents[] = {
    {XK_dead_grave, 0x60, "AEIOUaeiou", kGrave},       {XK_dead_acute, 0xB4, "AEIOUYaeiouy", kAcute},
    {XK_dead_circumflex, 0x5E, "AEIOUaeiou", kCircumflex}, {XK_dead_tilde, 0x7E, "ANOano", kTilde},
    {XK_dead_diaeresis, 0xA8, "AEIOUaeiouy", kDiaeresis}, {XK_dead_cedilla, 0xB8, "Cc", kCedilla},
    {XK_dead_abovering, 0xB0, "Aa", kRing},
};

// Gives the Latin-1 letter for a spacing accent and a base letter, or 0 when they do not combine.
// Compose(0xB4, 'e') finds 'e' at index 7 of "AEIOUYaeiouy" and returns kAcute[7], 0xE9.
int Compose(int accent, int c) {
  for (const Accent& a : kAccents) {
    if (a.accent != accent) continue;
    // strchr also finds the terminating zero, so without the test of c a zero would index one past
    // the end of results.
    if (const char* p = std::strchr(a.letters, c); p && c) return a.results[p - a.letters];
  }
  return 0;
}

// The range covers the keypad's digits and operators; its Enter (104) maps to VK_RETURN and so
// does not count as a keypad key here.
bool IsKeypad(int keycode) {
  for (const Pair& p : kPlaces)
    if (p.from == keycode && p.to >= VK_NUMPAD0 && p.to <= VK_DIVIDE) return true;
  return false;
}

bool Down(const BYTE* state, int vk) { return (state[vk] & 0x80) != 0; }

}  // namespace

// Searches all levels and returns the lowest keycode that carries the keysym. 0 can mean "not
// found" because ReadKeyboardMap starts the range at 8 or above.
KeyCode KeyboardMap::KeycodeOf(KeySym sym) const {
  for (int kc = minKeycode; kc <= maxKeycode; ++kc)
    for (KeySym s : syms[kc])
      if (s == sym) return static_cast<KeyCode>(kc);
  return 0;
}

// Copies the first layout group only, at most four levels: plain, Shift, level 3, and level 3 with
// Shift. When Xkb gives no map, the caller gets a default-constructed one.
KeyboardMap ReadKeyboardMap(Display* dpy) {
  KeyboardMap map;
  XkbDescPtr xkb = XkbGetMap(dpy, XkbAllClientInfoMask, XkbUseCoreKbd);
  if (!xkb) return map;
  // Starting at 8 keeps keycode minus 8, the scan code, from going negative; the upper limit of
  // 255 keeps the index within a keycode's byte.
  map.minKeycode = std::max<int>(xkb->min_key_code, 8);
  map.maxKeycode = std::min<int>(xkb->max_key_code, 255);
  for (int kc = map.minKeycode; kc <= map.maxKeycode; ++kc) {
    if (XkbKeyNumGroups(xkb, kc) < 1) continue;
    int width = XkbKeyGroupWidth(xkb, kc, 0);
    for (int level = 0; level < 4 && level < width; ++level) map.syms[kc][level] = XkbKeySymEntry(xkb, kc, level, 0);
  }
  XkbFreeKeyboard(xkb, 0, True);
  map.level3 = map.KeycodeOf(XK_ISO_Level3_Shift);
  return map;
}

// The order of the tests is the rule: keypad place, then the key's own letter, digit, function key
// or name, then its place, and last the US letter there. Letters thus follow the layout, while
// punctuation follows position. Returns 0 for a keycode outside the map or one that no rule
// covers.
BYTE VirtualKeyOf(const KeyboardMap& map, int keycode) {
  if (keycode < map.minKeycode || keycode > map.maxKeycode) return 0;
  // Keypad keys are settled before their symbols are looked at, so keycode 79 is VK_NUMPAD0 + 7
  // whatever the layout puts on it.
  for (const Pair& p : kPlaces)
    if (p.from == keycode && IsKeypad(keycode)) return static_cast<BYTE>(p.to);
  KeySym base = map.syms[keycode][0], shifted = map.syms[keycode][1];
  if (base >= XK_a && base <= XK_z) return static_cast<BYTE>(base - XK_a + 'A');
  if (base >= XK_0 && base <= XK_9) return static_cast<BYTE>(base);
  // For layouts that type digits with Shift, such as the French one: keycode 10 carries an
  // ampersand and, shifted, 1, and becomes '1'. The keycode limits hold this to the top row.
  if (shifted >= XK_0 && shifted <= XK_9 && keycode >= 10 && keycode <= 19) return static_cast<BYTE>(shifted);
  if (base >= XK_F1 && base <= XK_F24) return static_cast<BYTE>(VK_F1 + (base - XK_F1));
  for (const Pair& p : kNamedKeys)
    if (static_cast<KeySym>(p.from) == base) return static_cast<BYTE>(p.to);
  for (const Pair& p : kPlaces)
    if (p.from == keycode) return static_cast<BYTE>(p.to);
  // Reached by layouts without Latin letters: a Cyrillic letter on keycode 38 gives 'A', so
  // shortcuts keep working by place.
  for (int row = 0; row < 4; ++row) {
    int i = keycode - kUsRowStart[row];
    if (i >= 0 && i < static_cast<int>(std::strlen(kUsRows[row]))) return static_cast<BYTE>(kUsRows[row][i]);
  }
  return 0;
}

// Returns 0 when no key gives vk. The extended flag picks between twins that share a virtual key:
// right or left Control and Alt, keypad or main Enter, navigation block or keypad.
int KeycodeOfVirtualKey(const KeyboardMap& map, WORD vk, bool extended) {
  // Looks for the modifier where the layout has it, and falls back to its usual evdev keycode when
  // the keysym is on no key.
  auto named = [&map](KeySym sym, int fallback) {
    int kc = map.KeycodeOf(sym);
    return kc ? kc : fallback;
  };
  switch (vk) {
    case VK_SHIFT:
    case VK_LSHIFT: return named(XK_Shift_L, 50);
    case VK_RSHIFT: return named(XK_Shift_R, 62);
    case VK_CONTROL: return extended ? named(XK_Control_R, 105) : named(XK_Control_L, 37);
    case VK_LCONTROL: return named(XK_Control_L, 37);
    case VK_RCONTROL: return named(XK_Control_R, 105);
    case VK_LMENU: return named(XK_Alt_L, 64);
    case VK_MENU:
      if (!extended) return named(XK_Alt_L, 64);
      [[fallthrough]];
    case VK_RMENU: {
      // On layouts with AltGr the right Alt key carries ISO_Level3_Shift instead of Alt_R, so both
      // are tried.
      int kc = map.KeycodeOf(XK_Alt_R);
      return kc ? kc : named(XK_ISO_Level3_Shift, 108);
    }
    case VK_RETURN:
      if (extended) return named(XK_KP_Enter, 104);
      break;
    default:
      break;
  }
  // Must come before the search below, which would find the navigation block for VK_HOME; without
  // the extended flag the answer has to be the keypad's 79.
  for (const NavKey& n : kNavKeys)
    if (n.vk == vk) return extended ? named(n.sym, n.evdev) : n.keypad;
  int fallback = 0;
  // Among keys that share a virtual key the lowest keycode wins: with Return on 36, VK_RETURN
  // gives 36 and not the keypad's 104.
  for (int kc = map.minKeycode; kc <= map.maxKeycode; ++kc) {
    if (VirtualKeyOf(map, kc) != vk) continue;
    if (!IsKeypad(kc) || vk >= VK_NUMPAD0) return kc;
    if (!fallback) fallback = kc;
  }
  return fallback;
}

// Returns the Latin-1 or control code a keysym types, or 0 for none. A dead key returns its
// spacing accent with *dead set, so callers that pass null for dead cannot tell it from a plain
// character.
int CharOfKeysym(KeySym sym, bool* dead) {
  if (dead) *dead = false;
  // Keysyms in these two ranges have the same numbers as their Latin-1 characters.
  if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) return static_cast<int>(sym);
  for (const Accent& a : kAccents)
    if (a.dead == sym) {
      if (dead) *dead = true;
      return a.accent;
    }
  if (sym >= XK_KP_0 && sym <= XK_KP_9) return static_cast<int>('0' + (sym - XK_KP_0));
  switch (sym) {
    case XK_BackSpace: return 8;
    case XK_Tab: return 9;
    case XK_Return:
    case XK_KP_Enter: return 13;
    case XK_Escape: return 27;
    case XK_KP_Multiply: return '*';
    case XK_KP_Add: return '+';
    case XK_KP_Subtract: return '-';
    case XK_KP_Divide: return '/';
    case XK_KP_Decimal: return '.';
    default: return 0;
  }
}

// Takes no lock and does not flush: the callers hold mutex_ and call XSync after their last
// stroke. A keycode of 0, from a failed lookup, is ignored.
void X11Screen::FakeKey(int keycode, bool down) {
  if (keycode > 0) XTestFakeKeyEvent(dpy_, static_cast<unsigned>(keycode), down ? True : False, CurrentTime);
}

void X11Screen::Key(WORD vk, bool extended, bool down) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!xtest_ || vk > 0xFF || DisplayLost()) return;
  KeyboardMap map = ReadKeyboardMap(dpy_);
  int keycode = KeycodeOfVirtualKey(map, vk, extended);
  if (!keycode) return;
  // The generic modifiers are recorded under a left or right key, since the test for AltGr below
  // reads the sided entries.
  BYTE sided = vk == VK_CONTROL ? (extended ? VK_RCONTROL : VK_LCONTROL)
               : vk == VK_MENU  ? (extended ? VK_RMENU : VK_LMENU)
               : vk == VK_SHIFT ? VK_LSHIFT
                                : static_cast<BYTE>(vk);
  // These reflect strokes sent through this method, not keys held on the real keyboard.
  bool ctrl = injected_[VK_LCONTROL] || injected_[VK_RCONTROL];
  bool alt = injected_[VK_LMENU];
  // Control+Alt is the platform's AltGr; X selects level 3 with its own key instead. Only keys
  // whose third level types a character are meant (Control+Alt+F1 must stay what it is).
  if (down && ctrl && alt && map.level3 && keycode != map.level3 && CharOfKeysym(map.syms[keycode][2], nullptr) != 0) {
    // On a German layout Q carries '@' at level 3. With Control and Alt still down, X clients
    // would take the stroke for a shortcut, so both are lifted, the level-3 key is held around the
    // press, and both are pressed again because the caller still holds them. The key's later
    // release takes the plain branch.
    int ctrlKey = KeycodeOfVirtualKey(map, injected_[VK_LCONTROL] ? VK_LCONTROL : VK_RCONTROL, false);
    int altKey = KeycodeOfVirtualKey(map, VK_LMENU, false);
    FakeKey(ctrlKey, false);
    FakeKey(altKey, false);
    FakeKey(map.level3, true);
    FakeKey(keycode, true);
    FakeKey(map.level3, false);
    FakeKey(altKey, true);
    FakeKey(ctrlKey, true);
  } else {
    FakeKey(keycode, down);
  }
  injected_[sided] = down;
  XSync(dpy_, False);
}

bool X11Screen::KeyDown(int vk) {
  if (vk < 0 || vk > 0xFF) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (DisplayLost()) return false;
  if (vk == VK_LBUTTON || vk == VK_RBUTTON || vk == VK_MBUTTON) {
    Window r, c;
    int x, y, wx, wy;
    unsigned mask = 0;
    XQueryPointer(dpy_, root_, &r, &c, &x, &y, &wx, &wy, &mask);
    return (mask & (vk == VK_LBUTTON ? Button1Mask : vk == VK_RBUTTON ? Button3Mask : Button2Mask)) != 0;
  }
  char keys[32] = {};
  XQueryKeymap(dpy_, keys);
  // The server's key map is one bit per keycode: keycode 38 is bit 6 of byte 4. Keycode 0, a
  // failed lookup, counts as not pressed.
  auto pressed = [&keys](int kc) { return kc > 0 && kc < 256 && (keys[kc / 8] >> (kc % 8)) & 1; };
  KeyboardMap map = ReadKeyboardMap(dpy_);
  auto either = [&](BYTE left, BYTE right) {
    return pressed(KeycodeOfVirtualKey(map, left, false)) || pressed(KeycodeOfVirtualKey(map, right, false));
  };
  switch (vk) {
    case VK_SHIFT: return either(VK_LSHIFT, VK_RSHIFT);
    case VK_CONTROL: return either(VK_LCONTROL, VK_RCONTROL);
    case VK_MENU: return either(VK_LMENU, VK_RMENU);
    default: break;
  }
  // Either twin counts, as the navigation key and its keypad counterpart share the virtual key.
  for (const NavKey& n : kNavKeys)
    if (n.vk == vk) return pressed(KeycodeOfVirtualKey(map, n.vk, true)) || pressed(n.keypad);
  return pressed(KeycodeOfVirtualKey(map, static_cast<WORD>(vk), false));
}

bool X11Screen::KeyToggled(int vk) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (DisplayLost()) return false;
  XkbStateRec state;
  if (XkbGetState(dpy_, XkbUseCoreKbd, &state) != Success) return false;
  if (vk == VK_CAPITAL) return (state.locked_mods & LockMask) != 0;
  if (vk == VK_NUMLOCK) {
    // Num Lock has no fixed modifier bit in X, so it is looked up; 0 means that the layout binds
    // none, and the answer is then false.
    unsigned mask = XkbKeysymToModifiers(dpy_, XK_Num_Lock);
    return mask && (state.locked_mods & mask) != 0;
  }
  return false;
}

// The low byte of the result is the virtual key, the high byte the modifiers: 1 Shift, 2 Control,
// 4 Alt. 'A' gives 0x141, and '@' at level 3 of Q gives 0x651. Returns -1 when no key types the
// character.
SHORT X11Screen::VkKeyScan(char c) {
  auto ch = static_cast<unsigned char>(c);
  switch (ch) {
    case '\t': return VK_TAB;
    case '\r': return VK_RETURN;
    case '\n': return 0x200 | VK_RETURN;
    case '\b': return VK_BACK;
    case 0x1B: return VK_ESCAPE;
    default: break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  KeyboardMap map = ReadKeyboardMap(dpy_);
  static constexpr SHORT kLevelMods[] = {0, 1, 6, 7};  // AltGr is Control+Alt to the platform
  // A plain key first, then a dead key that gives the accent.
  for (bool wantDead : {false, true})
    for (int level = 0; level < 4; ++level) {
      // Without a level-3 key nothing could reach the two upper levels.
      if (level >= 2 && !map.level3) break;
      // Keypad keys come second, so that '1' gives the top row's key rather than VK_NUMPAD0 + 1.
      for (bool keypad : {false, true})
        for (int kc = map.minKeycode; kc <= map.maxKeycode; ++kc) {
          if (IsKeypad(kc) != keypad) continue;
          bool dead = false;
          if (map.syms[kc][level] == NoSymbol || CharOfKeysym(map.syms[kc][level], &dead) != ch || dead != wantDead)
            continue;
          BYTE vk = VirtualKeyOf(map, kc);
          if (vk) return static_cast<SHORT>(kLevelMods[level] << 8 | vk);
        }
    }
  return -1;
}

UINT X11Screen::MapVirtualKey(UINT code, UINT mapType) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (DisplayLost()) return 0;
  KeyboardMap map = ReadKeyboardMap(dpy_);
  // evdev keycodes are the keyboard's scan codes plus 8.
  switch (mapType) {
    case MAPVK_VK_TO_VSC: {
      if (code > 0xFF) return 0;
      int kc = KeycodeOfVirtualKey(map, static_cast<WORD>(code), false);
      // 'A' on keycode 38 gives scan code 30.
      return kc > 8 ? static_cast<UINT>(kc - 8) & 0x7F : 0;
    }
    case MAPVK_VSC_TO_VK:
      return code < 0x80 ? VirtualKeyOf(map, static_cast<int>(code) + 8) : 0;
    case MAPVK_VK_TO_CHAR: {
      if (code > 0xFF) return 0;
      int kc = KeycodeOfVirtualKey(map, static_cast<WORD>(code), false);
      if (!kc) return 0;
      bool dead = false;
      int c = CharOfKeysym(map.syms[kc][0], &dead);
      if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
      // The top bit marks a dead key: a dead acute gives 0x800000B4.
      return dead ? 0x80000000u | static_cast<UINT>(c) : static_cast<UINT>(c);
    }
    default:
      return 0;
  }
}

// Returns 1 with a character in *out, -1 for a dead key whose accent is now pending, or 0 for
// nothing typed, leaving *out untouched. The accent waits in pendingDead_ between calls, so this
// call changes state; keys that type nothing return before touching it.
int X11Screen::ToAscii(UINT vk, UINT, const BYTE* state, WORD* out) {
  if (vk > 0xFF) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (DisplayLost()) return 0;
  KeyboardMap map = ReadKeyboardMap(dpy_);
  int kc = KeycodeOfVirtualKey(map, static_cast<WORD>(vk), false);
  if (!kc) return 0;
  bool shift = Down(state, VK_SHIFT) || Down(state, VK_LSHIFT) || Down(state, VK_RSHIFT);
  bool ctrl = Down(state, VK_CONTROL) || Down(state, VK_LCONTROL) || Down(state, VK_RCONTROL);
  bool alt = Down(state, VK_MENU) || Down(state, VK_LMENU) || Down(state, VK_RMENU);
  // The right Alt alone is enough here, whereas TranslateKey asks for Control and Alt together.
  bool altGr = (ctrl && alt) || Down(state, VK_RMENU);
  int level = (altGr && map.level3 ? 2 : 0) + (shift ? 1 : 0);
  KeySym sym = map.syms[kc][level];
  // An empty AltGr level types nothing; an empty Shift level falls back to the plain symbol on the
  // next line.
  if (sym == NoSymbol && level >= 2) return 0;
  if (sym == NoSymbol) sym = map.syms[kc][0];
  bool dead = false;
  int c = CharOfKeysym(sym, &dead);
  if (c == 0) return 0;
  if ((state[VK_CAPITAL] & 1) && c < 0x80 && std::isalpha(c)) c = shift ? std::tolower(c) : std::toupper(c);
  // Control with a letter gives its control code, Control+C being 3; with AltGr the Control is
  // part of the level choice and must not do so.
  if (ctrl && !altGr) {
    if (std::isalpha(c)) {
      *out = static_cast<WORD>(std::toupper(c) - 'A' + 1);
      return 1;
    }
    return 0;
  }
  if (dead) {
    if (pendingDead_) {  // a second dead key types the pending accent and clears it
      *out = static_cast<WORD>(pendingDead_);
      pendingDead_ = 0;
      return 1;
    }
    pendingDead_ = c;
    *out = static_cast<WORD>(c);
    return -1;
  }
  if (pendingDead_) {
    // Space after a dead key types the accent by itself.
    int composed = c == ' ' ? pendingDead_ : Compose(pendingDead_, c);
    pendingDead_ = 0;
    if (composed) c = composed;  // else the accent is dropped and the key types alone
  }
  *out = static_cast<WORD>(c);
  return 1;
}

namespace {

std::mutex inputKeyboardLock;
// The map behind the pointer is const and is replaced whole, so a reader that took the old one can
// finish with it after a new layout is published.
std::shared_ptr<const KeyboardMap> inputKeyboard;  // guarded by inputKeyboardLock

// Latin-1 cases lie 0x20 apart: 0xE9 becomes 0xC9. The multiplication and division signs (0xD7,
// 0xF7) sit inside the ranges but are no letters; 0xDF and 0xFF have no partner there and stay as
// they are.
int CaseFlipped(int c) {
  if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  return c;
}

}  // namespace

void PublishInputKeyboard(std::shared_ptr<const KeyboardMap> map) {
  std::lock_guard<std::mutex> guard(inputKeyboardLock);
  inputKeyboard = std::move(map);
}

// The result is null before the first map is published and after a null one is, so callers must
// test it.
std::shared_ptr<const KeyboardMap> InputKeyboard() {
  std::lock_guard<std::mutex> guard(inputKeyboardLock);
  return inputKeyboard;
}

// Serves characters that Latin-1 cannot hold: a Cyrillic a gives its keysym 0x6C1, while a plain
// 'a' gives 0.
UINT KeysymOfKey(const KeyboardMap& map, UINT vk, UINT scan, const BYTE* state) {
  if (vk > 0xFF || !state) return 0;
  int kc = static_cast<int>(scan & 0xFF) + 8;
  // The scan code tells apart keys that share a virtual key, but it is trusted only when its key
  // really gives vk.
  if ((scan & 0xFF) == 0 || VirtualKeyOf(map, kc) != vk) kc = KeycodeOfVirtualKey(map, static_cast<WORD>(vk), false);
  if (!kc) return 0;
  const bool shift = Down(state, VK_SHIFT) || Down(state, VK_LSHIFT) || Down(state, VK_RSHIFT);
  const bool ctrl = Down(state, VK_CONTROL) || Down(state, VK_LCONTROL) || Down(state, VK_RCONTROL);
  const bool alt = Down(state, VK_MENU) || Down(state, VK_LMENU) || Down(state, VK_RMENU);
  const int level = (ctrl && alt && map.level3 ? 2 : 0) + (shift ? 1 : 0);
  KeySym sym = map.syms[kc][level];
  if (sym == NoSymbol && level == 1) sym = map.syms[kc][0];
  // Characters only: the legacy sets beyond Latin-1 and the Unicode keysyms, not the dead and
  // function keys of 0xFE00 to 0xFFFF.
  const bool character = (sym > 0xFF && sym < 0xFE00) || (sym >= 0x1000100 && sym <= 0x110FFFF);
  return character ? static_cast<UINT>(sym) : 0;
}

// Like ToAscii, but with the caller's map and *pendingDead, and it can return 2: two characters
// packed in *out, the pending accent in the low byte. A null pointer or a vk above 0xFF gives 0.
int TranslateKey(const KeyboardMap& map, UINT vk, UINT scan, const BYTE* state, WORD* out, int* pendingDead) {
  if (vk > 0xFF || !state || !out || !pendingDead) return 0;
  // The key message's scan code is the keycode less 8; the virtual key decides when they differ.
  int kc = static_cast<int>(scan & 0xFF) + 8;
  if ((scan & 0xFF) == 0 || VirtualKeyOf(map, kc) != vk) kc = KeycodeOfVirtualKey(map, static_cast<WORD>(vk), false);
  if (!kc) return 0;
  const bool released = (scan & 0x8000) != 0;
  const bool shift = Down(state, VK_SHIFT) || Down(state, VK_LSHIFT) || Down(state, VK_RSHIFT);
  const bool ctrl = Down(state, VK_CONTROL) || Down(state, VK_LCONTROL) || Down(state, VK_RCONTROL);
  const bool alt = Down(state, VK_MENU) || Down(state, VK_LMENU) || Down(state, VK_RMENU);
  const bool altGr = ctrl && alt;
  if (altGr && !map.level3) return 0;
  const int level = (altGr ? 2 : 0) + (shift ? 1 : 0);
  KeySym sym = map.syms[kc][level];
  if (sym == NoSymbol && level >= 2) return 0;
  // A key with one symbol still has to type a capital with Shift, so a plain letter is raised
  // here: XK_a becomes XK_A.
  if (sym == NoSymbol && level == 1) {
    sym = map.syms[kc][0];
    if (sym >= XK_a && sym <= XK_z) sym -= XK_a - XK_A;
  }
  bool dead = false;
  int c = CharOfKeysym(sym, &dead);
  if (c == 0) return 0;
  const bool letter = (map.syms[kc][0] >= XK_a && map.syms[kc][0] <= XK_z) ||
                      (map.syms[kc][0] >= 0xE0 && map.syms[kc][0] <= 0xFE && map.syms[kc][0] != 0xF7);
  // Caps Lock flips the case the level already chose, so Shift with Caps Lock gives a small
  // letter. The letter test looks at the key's plain symbol, which keeps digit and sign keys out.
  if ((state[VK_CAPITAL] & 1) && letter && !dead) c = CaseFlipped(c);
  if (ctrl && !alt) {
    if (std::isalpha(c) && c < 0x80) {
      *out = static_cast<WORD>(std::toupper(c) - 'A' + 1);
      return 1;
    }
    return 0;
  }
  // A release reports its character but must leave a pending accent for the next press, so it
  // returns before the exchange below.
  if (released) {
    *out = static_cast<WORD>(c);
    return dead ? -1 : 1;
  }
  // Taken and cleared in one step: whatever this press turns out to be, the old accent is used up.
  const int pending = std::exchange(*pendingDead, 0);
  if (dead) {
    // A second dead key types both accents; two acutes give 0xB4B4.
    if (pending) {
      *out = static_cast<WORD>(pending | c << 8);
      return 2;
    }
    *pendingDead = c;
    *out = static_cast<WORD>(c);
    return -1;
  }
  if (pending) {
    const int composed = c == ' ' ? pending : Compose(pending, c);
    // No such letter exists, so both are typed: an acute followed by 'x' gives 0x78B4.
    if (!composed) {
      *out = static_cast<WORD>(pending | c << 8);
      return 2;
    }
    c = composed;
  }
  *out = static_cast<WORD>(c);
  return 1;
}

}  // namespace win::x11
