// Keys by keysym on the X display: the layout's key at the level that types the keysym, with Shift
// and the level-3 key adjusted around the press; keysyms the layout lacks through spare keycodes
// bound with XChangeKeyboardMapping, as X servers for remote viewers do.
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <mutex>

#include "win/display/X11Display.h"

namespace win::x11 {
namespace {

constexpr std::size_t kMaxSpareKeys = 64;

// The keysym the layouts use for a Unicode keysym of Latin-1 or the euro sign.
KeySym Plain(KeySym sym) {
  if (sym >= 0x1000000 && sym <= 0x110FFFF) {
    const KeySym u = sym - 0x1000000;
    if ((u >= 0x20 && u <= 0x7E) || (u >= 0xA0 && u <= 0xFF)) return u;
    if (u == 0x20AC) return XK_EuroSign;
  }
  return sym;
}

struct XkbMap {
  explicit XkbMap(Display* dpy) : desc(XkbGetMap(dpy, XkbAllClientInfoMask, XkbUseCoreKbd)) {}
  ~XkbMap() {
    if (desc) XkbFreeKeyboard(desc, 0, True);
  }
  XkbMap(const XkbMap&) = delete;
  XkbMap& operator=(const XkbMap&) = delete;
  XkbDescPtr desc;
};

bool Pressed(const char (&keys)[32], int kc) { return kc > 0 && kc < 256 && ((keys[kc / 8] >> (kc % 8)) & 1); }

}  // namespace

int X11Screen::SpareKeycode(KeySym sym) {
  XkbMap map(dpy_);
  if (!map.desc) return 0;
  const auto bound = [&](int kc) {
    return XkbKeyNumGroups(map.desc, kc) > 0 && XkbKeySymEntry(map.desc, kc, 0, 0) == sym;
  };
  auto it = std::find_if(spareKeys_.begin(), spareKeys_.end(), [&](const auto& e) { return e.second == sym; });
  int kc = 0;
  if (it != spareKeys_.end()) {
    kc = it->first;
    spareKeys_.erase(it);
    if (bound(kc)) {
      spareKeys_.emplace_back(kc, sym);
      return kc;
    }
  }
  // A keycode without symbols, from the top of the range (the keyboard's real keys sit low).
  const auto inPool = [&](int k) {
    return std::any_of(spareKeys_.begin(), spareKeys_.end(), [k](const auto& e) { return e.first == k; });
  };
  kc = 0;
  if (spareKeys_.size() < kMaxSpareKeys)
    for (int k = map.desc->max_key_code; k > map.desc->min_key_code && kc == 0; --k)
      if (XkbKeyNumGroups(map.desc, k) == 0 && !inPool(k) && k != 8) kc = k;
  if (kc == 0) {  // the least recently used spare key that no press holds
    for (auto e = spareKeys_.begin(); e != spareKeys_.end() && kc == 0; ++e) {
      const int k = e->first;
      if (std::none_of(keysymHeld_.begin(), keysymHeld_.end(), [k](const auto& h) { return h.second == k; })) {
        kc = k;
        spareKeys_.erase(e);
      }
    }
  }
  if (kc == 0) return 0;
  KeySym syms[2] = {sym, sym};  // the same keysym with and without Shift
  XChangeKeyboardMapping(dpy_, kc, 2, syms, 1);
  XSync(dpy_, False);
  spareKeys_.emplace_back(kc, sym);
  return kc;
}

void X11Screen::UnbindSpareKeys() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [kc, sym] : spareKeys_) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(dpy_, kc, 2, none, 1);
  }
  if (!spareKeys_.empty()) XSync(dpy_, False);
  spareKeys_.clear();
}

void X11Screen::ReleaseTypedKeys() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [sym, kc] : keysymHeld_) FakeKey(kc, false);
  if (!keysymHeld_.empty()) XSync(dpy_, False);
  keysymHeld_.clear();
}

bool X11Screen::TypeKeysym(std::uint32_t keysym, bool down) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!xtest_) return false;
  if (keysym == 0) return true;
  const KeySym sym = Plain(keysym);
  const auto held = std::find_if(keysymHeld_.begin(), keysymHeld_.end(), [sym](const auto& h) { return h.first == sym; });
  if (!down) {  // a release without our press has nothing to let go
    if (held != keysymHeld_.end()) {
      FakeKey(held->second, false);
      keysymHeld_.erase(held);
      XSync(dpy_, False);
    }
    return true;
  }
  if (held != keysymHeld_.end()) {  // pressed again while down (a repeat): the same key
    FakeKey(held->second, true);
    XSync(dpy_, False);
    return true;
  }
  XkbStateRec state;
  if (XkbGetState(dpy_, XkbUseCoreKbd, &state) != Success) return false;
  int keycode = 0;
  unsigned want = state.mods;
  const unsigned level3 = XkbKeysymToModifiers(dpy_, XK_ISO_Level3_Shift);
  {
    XkbMap map(dpy_);
    if (!map.desc) return false;
    // The current modifiers first, then Shift changed, then the level-3 key, then both.
    const unsigned mods = state.mods;
    unsigned tries[4] = {mods, mods ^ ShiftMask, mods ^ level3, mods ^ level3 ^ ShiftMask};
    const int count = level3 ? 4 : 2;
    for (int t = 0; t < count && keycode == 0; ++t)
      for (int kc = map.desc->min_key_code; kc <= map.desc->max_key_code && keycode == 0; ++kc) {
        unsigned used = 0;
        KeySym got = NoSymbol;
        if (XkbTranslateKeyCode(map.desc, static_cast<KeyCode>(kc), XkbBuildCoreState(tries[t], state.group), &used,
                                &got) &&
            got == sym) {
          keycode = kc;
          want = tries[t];
        }
      }
  }
  if (keycode == 0) {
    keycode = SpareKeycode(sym);
    want = state.mods;
    if (keycode == 0) return true;  // no keycode left: nothing typed, nothing left held
  }
  // Modifier keys to strike (pressed, then released after) or to lift (released, then pressed again).
  char keys[32] = {};
  XQueryKeymap(dpy_, keys);
  XModifierKeymap* modmap = XGetModifierMapping(dpy_);
  std::vector<std::pair<int, bool>> changed;  // keycode, pressed by us
  for (unsigned bit : {unsigned(ShiftMask), level3}) {
    if (bit == 0 || ((state.mods ^ want) & bit) == 0) continue;
    const bool press = (want & bit) != 0;
    if (press) {
      const int kc = bit == ShiftMask ? XKeysymToKeycode(dpy_, XK_Shift_L) : XKeysymToKeycode(dpy_, XK_ISO_Level3_Shift);
      if (kc) {
        FakeKey(kc, true);
        changed.emplace_back(kc, true);
      }
      continue;
    }
    // The keys that hold the modifier now.
    int index = 0;
    while (index < 8 && (1u << index) != bit) ++index;
    if (!modmap || index == 8) continue;
    for (int i = 0; i < modmap->max_keypermod; ++i) {
      const int kc = modmap->modifiermap[index * modmap->max_keypermod + i];
      if (kc && Pressed(keys, kc)) {
        FakeKey(kc, false);
        changed.emplace_back(kc, false);
      }
    }
  }
  if (modmap) XFreeModifiermap(modmap);
  FakeKey(keycode, true);
  for (auto it = changed.rbegin(); it != changed.rend(); ++it) FakeKey(it->first, !it->second);
  keysymHeld_.emplace_back(sym, keycode);
  XSync(dpy_, False);
  return true;
}

}  // namespace win::x11
