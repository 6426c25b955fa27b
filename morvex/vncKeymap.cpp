// Key injection: the keysym table, dead-key composition, typing characters with the local layout
// (modifiers pressed and restored around them) and Alt codes on the keypad for the rest; a screen
// that takes keysyms (X) types every character and key by its keysym instead.
// Key values never reach the log: typed passwords must not land in a file.
#include "morvex/vncKeymap.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "morvex/vncLog.h"
#include "win/display/Input.h"
#include "win/display/Keys.h"

namespace {

constexpr int LL_KEYS = 8;

struct KeyRow {
  std::uint32_t keysym;
  std::uint8_t vk;
  bool extended;
};

// Function keys and keypad digits are ranges, handled in LookupKey.
constexpr KeyRow kKeyTable[] = {
    {0xFF08, 0x08, false}, {0xFF09, 0x09, false}, {0xFF0B, 0x0C, false}, {0xFF0D, 0x0D, false},
    {0xFF13, 0x13, false}, {0xFF1B, 0x1B, false}, {0xFFFF, 0x2E, true},  {0xFF21, 0x19, false},
    {0xFF2E, 0x15, false}, {0xFF50, 0x24, true},  {0xFF51, 0x25, true},  {0xFF52, 0x26, true},
    {0xFF53, 0x27, true},  {0xFF54, 0x28, true},  {0xFF55, 0x21, true},  {0xFF56, 0x22, true},
    {0xFF57, 0x23, true},  {0xFF67, 0x5D, false}, {0xFF60, 0x29, false}, {0xFF61, 0x2C, false},
    {0xFF62, 0x2B, false}, {0xFF63, 0x2D, true},  {0xFF6A, 0x2F, false}, {0xFF6B, 0x03, true},
    {0xFF80, 0x20, false}, {0xFF89, 0x09, false}, {0xFF8D, 0x0D, true},  {0xFF91, 0x70, false},
    {0xFF92, 0x71, false}, {0xFF93, 0x72, false}, {0xFF94, 0x73, false}, {0xFF95, 0x24, false},
    {0xFF96, 0x25, false}, {0xFF97, 0x26, false}, {0xFF98, 0x27, false}, {0xFF99, 0x28, false},
    {0xFF9C, 0x23, false}, {0xFF9A, 0x21, false}, {0xFF9B, 0x22, false}, {0xFF9D, 0x0C, false},
    {0xFF9E, 0x2D, false}, {0xFF9F, 0x2E, false}, {0xFFAA, 0x6A, false}, {0xFFAB, 0x6B, false},
    {0xFFAC, 0x6C, false}, {0xFFAD, 0x6D, false}, {0xFFAE, 0x6E, false}, {0xFFAF, 0x6F, true},
    {0xFFE1, 0x10, false}, {0xFFE2, 0xA1, false}, {0xFFE3, 0x11, false}, {0xFFE4, 0x11, true},
    {0xFFE9, 0x12, false}, {0xFFEA, 0xA5, true},  {0xFFEB, 0x5B, false}, {0xFFEC, 0x5C, false},
};

constexpr std::uint32_t kDeadFirst = 0xFE50, kDeadLast = 0xFE62;

// The character a dead keysym stands for; 0 for the dead keys without one.
std::uint32_t DeadCharOf(std::uint32_t keysym) {
  switch (keysym) {
    case 0xFE50: return 0x60;
    case 0xFE51: return 0xB4;
    case 0xFE52: return '^';
    case 0xFE53: return '~';
    case 0xFE57: return 0xA8;
    case 0xFE5B: return 0xB8;
    case 0xFE61: return '\'';
    case 0xFE62: return '"';
    default: return 0;
  }
}

// The nine accent characters that may be dead keys on the local layout.
constexpr std::uint8_t kAccentChars[] = {0x60, 0xB4, '^', 0xA8, 0xB0, 0xB8, '~', '\'', '"'};

bool IsLatin1(std::uint32_t k) { return (k >= 32 && k < 127) || (k >= 160 && k < 256); }

// Dead key + letter → Latin-1 character; 0 when they do not compose.
std::uint32_t Compose(std::uint32_t dead, std::uint32_t letter) {
  struct Row {
    char letter;
    std::uint32_t result;
  };
  static constexpr Row kGrave[] = {{'A', 0xC0}, {'E', 0xC8}, {'I', 0xCC}, {'O', 0xD2}, {'U', 0xD9},
                                   {'a', 0xE0}, {'e', 0xE8}, {'i', 0xEC}, {'o', 0xF2}, {'u', 0xF9}};
  static constexpr Row kAcute[] = {{'A', 0xC1}, {'E', 0xC9}, {'I', 0xCD}, {'O', 0xD3},
                                   {'U', 0xDA}, {'Y', 0xDD}, {'a', 0xE1}, {'e', 0xE9},
                                   {'i', 0xED}, {'o', 0xF3}, {'u', 0xFA}, {'y', 0xFD}};
  static constexpr Row kCircumflex[] = {{'A', 0xC2}, {'E', 0xCA}, {'I', 0xCE}, {'O', 0xD4}, {'U', 0xDB},
                                        {'a', 0xE2}, {'e', 0xEA}, {'i', 0xEE}, {'o', 0xF4}, {'u', 0xFB}};
  static constexpr Row kTilde[] = {{'A', 0xC3}, {'N', 0xD1}, {'O', 0xD5}, {'a', 0xE3}, {'n', 0xF1}, {'o', 0xF5}};
  static constexpr Row kDiaeresis[] = {{'A', 0xC4}, {'E', 0xCB}, {'I', 0xCF}, {'O', 0xD6},
                                       {'U', 0xDC}, {'a', 0xE4}, {'e', 0xEB}, {'i', 0xEF},
                                       {'o', 0xF6}, {'u', 0xFC}, {'y', 0xFF}};
  static constexpr Row kCedilla[] = {{'C', 0xC7}, {'c', 0xE7}};
  auto find = [letter](const auto& rows) -> std::uint32_t {
    for (const Row& r : rows)
      if (std::uint32_t(std::uint8_t(r.letter)) == letter) return r.result;
    return 0;
  };
  switch (dead) {
    case 0xFE50: return find(kGrave);
    case 0xFE51:
    case 0xFE61: return find(kAcute);
    case 0xFE52: return find(kCircumflex);
    case 0xFE53: return find(kTilde);
    case 0xFE57:
    case 0xFE62: return find(kDiaeresis);
    case 0xFE5B: return find(kCedilla);
    default: return 0;
  }
}

bool IsDown(std::uint8_t vk) { return (win::GetAsyncKeyState(vk) & 0x8000) != 0; }

void SendKey(std::uint8_t vk, win::DWORD flags) {
  win::keybd_event(vk, win::BYTE(win::MapVirtualKeyA(vk, win::MAPVK_VK_TO_VSC)), flags, 0);
}

// One modifier while a character is typed: what we changed is undone by Restore.
class KeyStateModifier {
 public:
  explicit KeyStateModifier(std::uint8_t vk) : vk_(vk) {}
  void PressIfUp() {
    if (IsDown(vk_)) return;
    SendKey(vk_, flags_);
    vnclog.Print(LL_DETAIL, VNCLOG("fake modifier down"));
    pressed_ = true;
  }
  void ReleaseIfDown() {
    if (!IsDown(vk_)) return;
    SendKey(vk_, flags_ | win::KEYEVENTF_KEYUP);
    vnclog.Print(LL_DETAIL, VNCLOG("fake modifier up"));
    released_ = true;
  }
  void Restore() {
    if (pressed_) {
      SendKey(vk_, flags_ | win::KEYEVENTF_KEYUP);
      vnclog.Print(LL_DETAIL, VNCLOG("fake modifier up"));
    }
    if (released_) {
      SendKey(vk_, flags_);
      vnclog.Print(LL_DETAIL, VNCLOG("fake modifier down"));
    }
    pressed_ = released_ = false;
  }

 private:
  std::uint8_t vk_;
  win::DWORD flags_ = 0;
  bool pressed_ = false;
  bool released_ = false;
};

std::mutex& HandlerMutex() {
  static std::mutex m;
  return m;
}

vncKeymap::CtrlAltDelHandler& Handler() {
  static vncKeymap::CtrlAltDelHandler h;
  return h;
}

}  // namespace

std::atomic<std::uint32_t> vncKeymap::pendingDead_{0};

vncKeymap::vncKeymap() {
  for (std::uint8_t c : kAccentChars) {
    const win::SHORT s = win::VkKeyScanA(char(c));
    if (s == -1) continue;
    const std::uint8_t vk = std::uint8_t(s & 0xFF), mods = std::uint8_t((s >> 8) & 0xFF);
    std::array<win::BYTE, 256> state{};
    if (mods & 1) state[win::VK_SHIFT] = 0x80;
    if (mods & 2) state[win::VK_CONTROL] = 0x80;
    if (mods & 4) state[win::VK_MENU] = 0x80;
    const win::UINT scan = win::MapVirtualKeyA(vk, win::MAPVK_VK_TO_VSC);
    win::WORD out = 0;
    if (win::ToAscii(vk, scan, state.data(), &out, 0) < 0) {
      deadChars_.push_back(c);
      win::ToAscii(vk, scan, state.data(), &out, 0);  // clears the layout's pending dead key
    }
  }
  std::sort(deadChars_.begin(), deadChars_.end());
}

vncKeymap& vncKeymap::Instance() {
  static vncKeymap keymap;
  return keymap;
}

void vncKeymap::SetCtrlAltDelHandler(CtrlAltDelHandler handler) {
  std::lock_guard<std::mutex> g(HandlerMutex());
  Handler() = std::move(handler);
}

bool vncKeymap::LookupKey(std::uint32_t keysym, KeyEntry& out) {
  if (keysym >= 0xFFBE && keysym <= 0xFFD5) {
    out = {std::uint8_t(0x70 + (keysym - 0xFFBE)), false};
    return true;
  }
  if (keysym >= 0xFFB0 && keysym <= 0xFFB9) {
    out = {std::uint8_t(0x60 + (keysym - 0xFFB0)), false};
    return true;
  }
  for (const KeyRow& row : kKeyTable)
    if (row.keysym == keysym) {
      out = {row.vk, row.extended};
      return true;
    }
  return false;
}

bool vncKeymap::IsDeadChar(std::uint32_t c) const {
  return std::find(deadChars_.begin(), deadChars_.end(), c) != deadChars_.end();
}

void vncKeymap::InjectKeyEvent(std::uint32_t keysym, bool down) {
  vnclog.Print(LL_KEYS, VNCLOG("keysym down=%d"), int(down));
  const bool dead = keysym >= kDeadFirst && keysym <= kDeadLast;
  const std::uint32_t pending = pendingDead_.load(std::memory_order_relaxed);
  if (dead) {
    if (!down) return;
    if (pending == 0) {
      pendingDead_.store(keysym, std::memory_order_relaxed);
      return;
    }
  }
  if (dead || IsLatin1(keysym)) {
    if (pending != 0 && down) {
      // On a screen that takes keysyms what the pair types is a whole stroke: the letter's own
      // release finds nothing held, and neither accent stays down.
      const bool strokes = win::ScreenTakesKeysyms();
      auto type = [this, strokes](std::uint32_t c, bool whole) {
        doKeyPress(c, true);
        if (strokes && whole) doKeyPress(c, false);
      };
      if (const std::uint32_t composed = Compose(pending, keysym)) {
        type(composed, true);
      } else {
        type(DeadCharOf(pending), true);
        // A space after a dead key gives the accent alone; a dead key types its own accent.
        if (keysym != 0x20) type(dead ? DeadCharOf(keysym) : keysym, dead);
      }
      pendingDead_.store(0, std::memory_order_relaxed);
    } else {
      doKeyPress(keysym, down);
    }
    return;
  }

  KeyEntry key;
  if (!LookupKey(keysym, key)) {
    // Any other key a screen with keysyms has, or binds for the moment (characters beyond
    // Latin-1, AltGr's own key, dead keys beyond the composed ones).
    if (win::KeysymInput(keysym, down)) return;
    vnclog.Print(LL_KEYS, VNCLOG("ignoring unknown keysym"));
    return;
  }
  if (key.vk == win::VK_DELETE && down && IsDown(win::VK_CONTROL) && IsDown(win::VK_MENU)) {
    CtrlAltDelHandler handler;
    {
      std::lock_guard<std::mutex> g(HandlerMutex());
      handler = Handler();
    }
    if (handler) handler();
    return;
  }
  win::DWORD flags = key.extended ? win::KEYEVENTF_EXTENDEDKEY : 0;
  if (!down) flags |= win::KEYEVENTF_KEYUP;
  SendKey(key.vk, flags);
}

void vncKeymap::doKeyPress(std::uint32_t c, bool down) {
  if (c == 0) return;
  vnclog.Print(LL_DETAIL, VNCLOG("doKeyPress down=%d"), int(down));
  // A screen with keysyms finds the character's key and level itself, or binds a spare keycode:
  // no Alt codes there.
  if (win::KeysymInput(c, down)) return;
  if (c > 0xFF) return;  // only Latin-1 characters reach the layout
  const win::SHORT s = win::VkKeyScanA(char(c));
  if (s != -1 && !IsDeadChar(c)) {
    const std::uint8_t vk = std::uint8_t(s & 0xFF), mods = std::uint8_t((s >> 8) & 0xFF);
    if (!down) {
      SendKey(vk, win::KEYEVENTF_KEYUP);
      return;
    }
    KeyStateModifier ctrl(win::VK_CONTROL), alt(win::VK_MENU), shift(win::VK_SHIFT);
    KeyStateModifier lshift(win::VK_LSHIFT), rshift(win::VK_RSHIFT);
    if (mods & 2) ctrl.PressIfUp();
    if (mods & 4) alt.PressIfUp();
    if (mods & 1) {
      shift.PressIfUp();
    } else {
      lshift.ReleaseIfDown();
      rshift.ReleaseIfDown();
    }
    SendKey(vk, 0);
    rshift.Restore();
    lshift.Restore();
    shift.Restore();
    alt.Restore();
    ctrl.Restore();
    return;
  }
  // No key, or a dead key that would start a composition here: an Alt code on the keypad.
  if (down) TypeAltCode(c);
}

void vncKeymap::TypeAltCode(std::uint32_t c) {
  // Latin-1 characters as "0nnn" (the ANSI code page); ASCII has the same codes in code page 437.
  const bool leadingZero = c >= 160 && c <= 255;
  const std::uint32_t n = c;
  KeyStateModifier shift(win::VK_SHIFT), lshift(win::VK_LSHIFT), rshift(win::VK_RSHIFT);
  shift.ReleaseIfDown();
  lshift.ReleaseIfDown();
  rshift.ReleaseIfDown();
  SendKey(win::VK_MENU, 0);
  auto tap = [](std::uint8_t vk) {
    SendKey(vk, 0);
    SendKey(vk, win::KEYEVENTF_KEYUP);
  };
  if (leadingZero) tap(win::VK_NUMPAD0);
  tap(std::uint8_t(win::VK_NUMPAD0 + n / 100 % 10));
  tap(std::uint8_t(win::VK_NUMPAD0 + n / 10 % 10));
  tap(std::uint8_t(win::VK_NUMPAD0 + n % 10));
  SendKey(win::VK_MENU, win::KEYEVENTF_KEYUP);
  rshift.Restore();
  lshift.Restore();
  shift.Restore();
}

void vncKeymap::setshiftstate(std::uint8_t vk) {
  if (!IsDown(vk)) return;
  vnclog.Print(LL_DETAIL, VNCLOG("setshiftstate - (%s->%s)"), "down", "up");
  SendKey(vk, win::KEYEVENTF_KEYUP);
  vnclog.Print(LL_DETAIL, VNCLOG("new state (%s)"), IsDown(vk) ? "down" : "up");
}

void vncKeymap::ReleaseAllModifiers() {
  for (std::uint8_t vk : {win::VK_LSHIFT, win::VK_LCONTROL, win::VK_LMENU, win::VK_RSHIFT,
                          win::VK_RCONTROL, win::VK_RMENU})
    setshiftstate(vk);
  win::ReleaseKeysymKeys();  // and whatever a keysym's key left down (the level-3 key, a letter)
}
