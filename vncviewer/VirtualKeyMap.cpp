// The fixed key table first; other keys go through the layout's character translation with the
// thread's keyboard state, AltGr characters with the modifiers released and dead keys as dead
// keysyms.
#include "vncviewer/VirtualKeyMap.h"

#include <array>
#include <utility>

#include "win/display/Input.h"
#include "win/display/Keys.h"
#include "win/ui/KeyboardState.h"

namespace {

struct TableEntry {
  int virtKey;
  std::uint32_t keysym;
};

constexpr std::array<TableEntry, 23> kNamedKeys{{
    {3, 0xFF6B},    {8, 0xFF08},    {9, 0xFF09},    {12, 0xFF0B},   {13, 0xFF0D},   {160, 0xFFE1},
    {161, 0xFFE2},  {16, 0xFFE1},   {162, 0xFFE3},  {163, 0xFFE4},  {17, 0xFFE3},   {164, 0xFFE9},
    {165, 0xFFEA},  {18, 0xFFE9},   {19, 0xFF13},   {20, 0xFFE5},   {27, 0xFF1B},   {32, 0x20},
    {144, 0xFF7F},  {145, 0xFF14},  {VirtualKeyMap::kKeypadEnter, 0xFF8D}, {33, 0xFF55}, {34, 0xFF56},
}};
constexpr std::array<TableEntry, 12> kMoreKeys{{
    {35, 0xFF57}, {36, 0xFF50}, {37, 0xFF51}, {38, 0xFF52}, {39, 0xFF53}, {40, 0xFF54},
    {41, 0xFF60}, {43, 0xFF62}, {44, 0xFF61}, {45, 0xFF63}, {46, 0xFFFF}, {47, 0xFF6A},
}};
constexpr std::uint32_t kPadOperators[] = {0xFFAA, 0xFFAB, 0xFFAC, 0xFFAD, 0xFFAE, 0xFFAF};  // keys 106 to 111

constexpr std::uint32_t kDeadAcute = 0xFE51, kDeadGrave = 0xFE50;

struct DeadEntry {
  int accent;
  std::uint32_t keysym;
};
constexpr DeadEntry kDeadKeys[] = {{34, 0xFE62}, {39, 0xFE61}, {94, 0xFE52}, {96, 0xFE50},
                                   {126, 0xFE53}, {168, 0xFE57}, {180, 0xFE51}};

bool Held(const win::BYTE* state, int vk) { return (state[vk] & 0x80) != 0; }

}  // namespace

std::uint32_t VirtualKeyMap::TableKeysym(int virtKey) {
  if (virtKey >= 96 && virtKey <= 105) return 0xFFB0 + std::uint32_t(virtKey - 96);
  if (virtKey >= 106 && virtKey <= 111) return kPadOperators[virtKey - 106];
  if (virtKey >= 112 && virtKey <= 135) return 0xFFBE + std::uint32_t(virtKey - 112);
  for (const TableEntry& e : kNamedKeys)
    if (e.virtKey == virtKey) return e.keysym;
  for (const TableEntry& e : kMoreKeys)
    if (e.virtKey == virtKey) return e.keysym;
  return 0;
}

// The layout's translation of the key, a second time when two characters came back.
int VirtualKeyMap::Characters(int virtKey, unsigned scan) {
  const win::HKL layout = win::GetKeyboardLayout(0);
  int n = win::ToAsciiEx(win::UINT(virtKey), scan, m_keyState, &m_chars, 0, layout);
  if (n == 2) n = win::ToAsciiEx(win::UINT(virtKey), scan, m_keyState, &m_chars, 0, layout);
  return n;
}

// The keysym the person's layout produced for the key, as X delivered it: every character of the
// layout (and of a keycode another program bound for the moment), the dead keys as their own
// keysyms; a release sends what its press sent. AltGr's level is typed with the modifiers
// released here, as on the platform's own path.
bool VirtualKeyMap::FromKeyboard(int virtKey, unsigned long keyData, KeyActionSpec& spec) {
  const unsigned scan = unsigned(keyData >> 16 & 0xFF);
  const win::DWORD x = win::KeyMessageKeysym(win::UINT(virtKey), scan);
  if (x == 0) return false;
  std::uint32_t keysym = x & ~win::kKeysymLevel3;
  if ((keyData & (1ul << 31)) != 0) {
    if (m_pressed[scan] != 0) keysym = std::exchange(m_pressed[scan], 0);
  } else {
    m_pressed[scan] = keysym;
  }
  win::GetKeyboardState(m_keyState);
  if ((x & win::kKeysymLevel3) != 0 && Held(m_keyState, win::VK_CONTROL) && Held(m_keyState, win::VK_MENU)) {
    if (Held(m_keyState, win::VK_LCONTROL)) spec.releaseModifiers |= KeyActionSpec::kReleaseLeftControl;
    if (Held(m_keyState, win::VK_LMENU)) spec.releaseModifiers |= KeyActionSpec::kReleaseLeftAlt;
    if (Held(m_keyState, win::VK_RMENU)) spec.releaseModifiers |= KeyActionSpec::kReleaseRightAlt;
  }
  spec.keycodes[0] = keysym;
  return true;
}

KeyActionSpec VirtualKeyMap::Translate(int virtKey, unsigned long keyData) {
  KeyActionSpec spec;
  const int keyMessageKey = virtKey;
  if (keyData & (1ul << 24)) {
    if (virtKey == win::VK_RETURN) virtKey = kKeypadEnter;
    else if (virtKey == win::VK_CONTROL) virtKey = win::VK_RCONTROL;
    else if (virtKey == win::VK_MENU) virtKey = win::VK_RMENU;
  }
  if (const std::uint32_t keysym = TableKeysym(virtKey)) {
    spec.keycodes[0] = keysym;
    return spec;
  }
  if (virtKey < 0 || virtKey > 0xFF) return spec;
  if (FromKeyboard(keyMessageKey, keyData, spec)) return spec;
  win::GetKeyboardState(m_keyState);
  const unsigned scan = unsigned(keyData >> 16 & 0xFF) | ((keyData & (1ul << 31)) ? 0x8000u : 0u);
  int n = Characters(virtKey, scan);
  const auto first = int(m_chars & 0xFF), second = int(m_chars >> 8 & 0xFF);
  auto typed = [](int c) { return (c > 31 && c < 127) || c > 159; };
  // A character without an 8-bit code (the euro sign, Cyrillic, Greek) goes as its own keysym.
  const std::uint32_t wide =
      n == 0 ? win::KeysymOfKeyEx(win::UINT(virtKey), scan, m_keyState, win::GetKeyboardLayout(0)) : 0;
  if (Held(m_keyState, win::VK_CONTROL) && Held(m_keyState, win::VK_MENU) &&
      ((n > 0 && (typed(first) || (n == 2 && typed(second)))) || wide != 0)) {
    // A character made with AltGr: the partner gets it without the modifiers held here.
    if (Held(m_keyState, win::VK_LCONTROL)) spec.releaseModifiers |= KeyActionSpec::kReleaseLeftControl;
    if (Held(m_keyState, win::VK_LMENU)) spec.releaseModifiers |= KeyActionSpec::kReleaseLeftAlt;
    if (Held(m_keyState, win::VK_RMENU)) spec.releaseModifiers |= KeyActionSpec::kReleaseRightAlt;
    if (spec.releaseModifiers == 0)
      spec.releaseModifiers = KeyActionSpec::kReleaseLeftControl | KeyActionSpec::kReleaseLeftAlt |
                              KeyActionSpec::kReleaseRightAlt;
    if (n != 2) {
      spec.keycodes[0] = wide != 0 ? wide : std::uint32_t(first);
      return spec;
    }
  }
  if (wide != 0) {
    spec.keycodes[0] = wide;
    return spec;
  }
  // Otherwise the character the key types without Control (Control itself goes to the partner).
  m_keyState[win::VK_CONTROL] = m_keyState[win::VK_LCONTROL] = m_keyState[win::VK_RCONTROL] = 0;
  n = Characters(virtKey, scan);
  const auto c1 = int(m_chars & 0xFF), c2 = int(m_chars >> 8 & 0xFF);
  if (n == 1) {
    spec.keycodes[0] = std::uint32_t(c1);
  } else if (n == 2) {
    if (c1 == 180 && c2 == 249) spec.keycodes[0] = kDeadAcute;
    else if (c1 == 96 && c2 == 181) spec.keycodes[0] = kDeadGrave;
  } else if (n < 0) {
    for (const DeadEntry& d : kDeadKeys)
      if (d.accent == c1) spec.keycodes[0] = d.keysym;
  }
  return spec;
}
