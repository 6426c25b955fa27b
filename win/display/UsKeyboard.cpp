// The US layout: one table of the printable keys with their plain and shifted characters, and the
// set-1 scan codes of the keys.
#include "win/display/UsKeyboard.h"

#include <array>

#include "win/display/Input.h"
#include "win/display/Keys.h"

namespace win::us {
namespace {

// Translates between characters, virtual keys and set-1 scan codes by searching constant tables,
// so nothing is kept between calls. The character table serves both directions: VkKeyScan looks
// for a character and gives the key with its shift state, while ToAscii and MapVirtualKey look for
// the key and give a character. Letters and numeric pad digits get their characters by arithmetic
// instead. ToAscii reads the modifiers from the caller's key state array.
struct CharKey {
  BYTE vk;
  char plain;
  char shifted;
};

constexpr std::array<CharKey, 22> kPunctuation{{
    {'0', '0', ')'}, {'1', '1', '!'}, {'2', '2', '@'}, {'3', '3', '#'}, {'4', '4', '$'},
    {'5', '5', '%'}, {'6', '6', '^'}, {'7', '7', '&'}, {'8', '8', '*'}, {'9', '9', '('},
    {VK_OEM_MINUS, '-', '_'}, {VK_OEM_PLUS, '=', '+'}, {VK_OEM_4, '[', '{'}, {VK_OEM_6, ']', '}'},
    {VK_OEM_5, '\\', '|'}, {VK_OEM_1, ';', ':'}, {VK_OEM_7, '\'', '"'}, {VK_OEM_3, '`', '~'},
    {VK_OEM_COMMA, ',', '<'}, {VK_OEM_PERIOD, '.', '>'}, {VK_OEM_2, '/', '?'}, {VK_SPACE, ' ', ' '},
}};

struct ScanKey {
  BYTE vk;
  BYTE scan;
};

// Order matters for the scan-to-key search, which takes the first match: the generic modifiers
// stand before their sided twins, so 0x2A gives VK_SHIFT and not VK_LSHIFT.
constexpr std::array<ScanKey, 81> kScans{{
    {VK_ESCAPE, 0x01}, {'1', 0x02}, {'2', 0x03}, {'3', 0x04}, {'4', 0x05}, {'5', 0x06}, {'6', 0x07},
    {'7', 0x08}, {'8', 0x09}, {'9', 0x0A}, {'0', 0x0B}, {VK_OEM_MINUS, 0x0C}, {VK_OEM_PLUS, 0x0D},
    {VK_BACK, 0x0E}, {VK_TAB, 0x0F}, {'Q', 0x10}, {'W', 0x11}, {'E', 0x12}, {'R', 0x13}, {'T', 0x14},
    {'Y', 0x15}, {'U', 0x16}, {'I', 0x17}, {'O', 0x18}, {'P', 0x19}, {VK_OEM_4, 0x1A}, {VK_OEM_6, 0x1B},
    {VK_RETURN, 0x1C}, {VK_CONTROL, 0x1D}, {'A', 0x1E}, {'S', 0x1F}, {'D', 0x20}, {'F', 0x21},
    {'G', 0x22}, {'H', 0x23}, {'J', 0x24}, {'K', 0x25}, {'L', 0x26}, {VK_OEM_1, 0x27}, {VK_OEM_7, 0x28},
    {VK_OEM_3, 0x29}, {VK_SHIFT, 0x2A}, {VK_OEM_5, 0x2B}, {'Z', 0x2C}, {'X', 0x2D}, {'C', 0x2E},
    {'V', 0x2F}, {'B', 0x30}, {'N', 0x31}, {'M', 0x32}, {VK_OEM_COMMA, 0x33}, {VK_OEM_PERIOD, 0x34},
    {VK_OEM_2, 0x35}, {VK_RSHIFT, 0x36}, {VK_MULTIPLY, 0x37}, {VK_MENU, 0x38}, {VK_SPACE, 0x39},
    {VK_CAPITAL, 0x3A}, {VK_NUMLOCK, 0x45}, {VK_SCROLL, 0x46}, {VK_HOME, 0x47}, {VK_UP, 0x48},
    {VK_PRIOR, 0x49}, {VK_SUBTRACT, 0x4A}, {VK_LEFT, 0x4B}, {VK_CLEAR, 0x4C}, {VK_RIGHT, 0x4D},
    {VK_ADD, 0x4E}, {VK_END, 0x4F}, {VK_DOWN, 0x50}, {VK_NEXT, 0x51}, {VK_INSERT, 0x52},
    {VK_DELETE, 0x53}, {VK_LSHIFT, 0x2A}, {VK_LCONTROL, 0x1D}, {VK_RCONTROL, 0x1D}, {VK_LMENU, 0x38},
    {VK_RMENU, 0x38}, {VK_LWIN, 0x5B}, {VK_RWIN, 0x5C}, {VK_APPS, 0x5D},
}};

// Indexed by digit, 0 to 9. The navigation keys in kScans have the same scan codes, so the way
// back from 0x52 gives VK_INSERT, not VK_NUMPAD0.
constexpr std::array<BYTE, 10> kNumpadScans{0x52, 0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};

// The high bit of a key's byte means held; the low bit, which ToAscii reads for Caps Lock, means
// toggled on.
bool Down(const BYTE* state, int vk) { return (state[vk] & 0x80) != 0; }

}  // namespace

// The low byte is the virtual key, the high byte the modifiers to hold: 1 for Shift, 2 for Ctrl.
// 'a' gives 0x41, 'A' 0x141 and '!' 0x131; -1 means that no key was found.
SHORT VkKeyScan(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<SHORT>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return static_cast<SHORT>(0x100 | c);
  for (const CharKey& k : kPunctuation) {
    // The plain character is tested first, so the space, the same in both columns, comes out
    // without Shift.
    if (k.plain == c) return k.vk;
    if (k.shifted == c) return static_cast<SHORT>(0x100 | k.vk);
  }
  switch (c) {
    case '\t': return VK_TAB;
    case '\r': return VK_RETURN;
    case '\n': return 0x200 | VK_RETURN;
    case '\b': return VK_BACK;
    case 0x1B: return VK_ESCAPE;
    default: return -1;
  }
}

UINT MapVirtualKey(UINT code, UINT mapType) {
  switch (mapType) {
    case MAPVK_VK_TO_VSC:
      if (code >= VK_NUMPAD0 && code <= VK_NUMPAD0 + 9) return kNumpadScans[code - VK_NUMPAD0];
      if (code >= VK_F1 && code <= VK_F1 + 9) return 0x3B + (code - VK_F1);
      if (code == VK_F1 + 10) return 0x57;
      if (code == VK_F1 + 11) return 0x58;
      for (const ScanKey& k : kScans)
        if (k.vk == code) return k.scan;
      return 0;
    case MAPVK_VSC_TO_VK:
      for (const ScanKey& k : kScans)
        if (k.scan == code) return k.vk;
      if (code >= 0x3B && code <= 0x44) return VK_F1 + (code - 0x3B);
      return 0;
    case MAPVK_VK_TO_CHAR:
      if ((code >= 'A' && code <= 'Z') || (code >= '0' && code <= '9')) return code;
      for (const CharKey& k : kPunctuation)
        if (k.vk == code) return static_cast<BYTE>(k.plain);
      return 0;
    default:
      return 0;
  }
}

// Returns 1 with one character in out, or 0 with out untouched.
int ToAscii(UINT vk, const BYTE* keyState, WORD* out) {
  if (!keyState || !out || vk > 0xFF) return 0;
  bool shift = Down(keyState, VK_SHIFT) || Down(keyState, VK_LSHIFT) || Down(keyState, VK_RSHIFT);
  bool control = Down(keyState, VK_CONTROL) || Down(keyState, VK_LCONTROL) || Down(keyState, VK_RCONTROL);
  bool alt = Down(keyState, VK_MENU) || Down(keyState, VK_LMENU) || Down(keyState, VK_RMENU);
  // Caps Lock counts only for letters, where it and Shift cancel out: with both on, the A key
  // gives 'a'.
  bool caps = (keyState[VK_CAPITAL] & 1) != 0;
  if (alt && !control) return 0;
  if (vk >= 'A' && vk <= 'Z') {
    // Ctrl with a letter gives the letter's place in the alphabet: Ctrl+C is 'C' - 'A' + 1 = 3.
    if (control) {
      if (alt) return 0;
      *out = static_cast<WORD>(vk - 'A' + 1);
      return 1;
    }
    *out = static_cast<WORD>(shift != caps ? vk : vk - 'A' + 'a');
    return 1;
  }
  if (control) return 0;
  if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD0 + 9) {
    *out = static_cast<WORD>('0' + (vk - VK_NUMPAD0));
    return 1;
  }
  for (const CharKey& k : kPunctuation) {
    if (k.vk == vk) {
      *out = static_cast<BYTE>(shift ? k.shifted : k.plain);
      return 1;
    }
  }
  switch (vk) {
    case VK_TAB: *out = '\t'; return 1;
    case VK_RETURN: *out = '\r'; return 1;
    case VK_BACK: *out = '\b'; return 1;
    case VK_ESCAPE: *out = 0x1B; return 1;
    default: return 0;
  }
}

}  // namespace win::us
