// Key injection: viewer keysyms become the right virtual-key strokes on the virtual desktop's
// recorded input, and the right X key events on an Xvfb with a US and a Spanish layout.
#include "morvex/UserDesktop.h"
#include "morvex/vncKeymap.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>


#include <algorithm>
#include <chrono>

#include "morvex/vncLog.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/XvfbServer.h"
#include "win/display/Input.h"
#include "win/display/Keys.h"
#include "win/display/Screen.h"
#include "win/display/VirtualDesktop.h"

// After the platform headers: Xlib's macros (CursorShape, KeyPress...) would rename their members.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

namespace {

struct Stroke {
  int vk;
  bool down;
  bool extended = false;
  friend bool operator==(const Stroke&, const Stroke&) = default;
};

std::ostream& operator<<(std::ostream& os, const Stroke& s) {
  return os << std::hex << "0x" << s.vk << (s.down ? " down" : " up") << (s.extended ? " ext" : "") << std::dec;
}

constexpr int kShift = 0x10, kControl = 0x11, kAlt = 0x12;
constexpr int kPad0 = 0x60;

std::vector<Stroke> Pad(std::initializer_list<int> digits) {
  std::vector<Stroke> out;
  for (int d : digits) {
    out.push_back({kPad0 + d, true});
    out.push_back({kPad0 + d, false});
  }
  return out;
}

std::vector<Stroke> AltCode(std::initializer_list<int> digits) {
  std::vector<Stroke> out{{kAlt, true}};
  for (const Stroke& s : Pad(digits)) out.push_back(s);
  out.push_back({kAlt, false});
  return out;
}

std::vector<Stroke> Tap(int vk) { return {{vk, true}, {vk, false}}; }

std::vector<Stroke> operator+(std::vector<Stroke> a, const std::vector<Stroke>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A layout on which '~' sits on a dead key (Shift + 0xE2), 'ñ' has a key of its own and '@' needs
// Control and Alt; everything else as the virtual desktop's US layout.
class DeadTildeDesktop : public win::VirtualDesktop {
 public:
  using VirtualDesktop::VirtualDesktop;
  win::SHORT VkKeyScan(char c) override {
    switch (static_cast<unsigned char>(c)) {
      case '~': return 0x1E2;
      case 0xF1: return 0xC0;
      case '@': return 0x632;
      default: return VirtualDesktop::VkKeyScan(c);
    }
  }
  int ToAscii(win::UINT vk, win::UINT scan, const win::BYTE* state, win::WORD* out) override {
    if (vk == 0xE2 && (state[kShift] & 0x80)) {
      *out = '~';
      return -1;
    }
    return VirtualDesktop::ToAscii(vk, scan, state, out);
  }
};

class KeymapVirtual : public ::testing::Test {
 protected:
  template <class Desktop = win::VirtualDesktop>
  void Use() {
    win::VirtualDesktop::Config cfg;
    cfg.width = 64;
    cfg.height = 48;
    cfg.defaultPicture = false;
    auto d = std::make_shared<Desktop>(cfg);
    desktop_ = d;
    win::UseScreen(d);
    keymap_ = std::make_unique<vncKeymap>();
    vncKeymap::ResetPendingDeadKey();
  }
  void SetUp() override { Use(); }
  void TearDown() override {
    vncKeymap::ResetPendingDeadKey();
    vncKeymap::SetCtrlAltDelHandler(nullptr);
    win::UseScreen(nullptr);
  }
  std::vector<Stroke> Take() {
    std::vector<Stroke> out;
    for (const auto& e : desktop_->TakeInput())
      if (e.kind == win::VirtualDesktop::InputEvent::Kind::Key) out.push_back({e.vk, e.down, e.extended});
    return out;
  }
  void Key(std::uint32_t keysym, bool down) { keymap_->InjectKeyEvent(keysym, down); }
  void Press(std::uint32_t keysym) {
    Key(keysym, true);
    Key(keysym, false);
  }

  std::shared_ptr<win::VirtualDesktop> desktop_;
  std::unique_ptr<vncKeymap> keymap_;
};

TEST_F(KeymapVirtual, SpecialKeysFollowTheTable) {
  struct Case {
    std::uint32_t keysym;
    int vk;
    bool ext;
  } cases[] = {
      {0xFF08, 0x08, false}, {0xFF0D, 0x0D, false}, {0xFFFF, 0x2E, true},  {0xFF51, 0x25, true},
      {0xFF55, 0x21, true},  {0xFF63, 0x2D, true},  {0xFF6B, 0x03, true},  {0xFF8D, 0x0D, true},
      {0xFF95, 0x24, false}, {0xFF9F, 0x2E, false}, {0xFFAF, 0x6F, true},  {0xFFBE, 0x70, false},
      {0xFFD5, 0x87, false}, {0xFFB0, 0x60, false}, {0xFFB9, 0x69, false}, {0xFFE2, 0xA1, false},
      {0xFFE4, 0x11, true},  {0xFFEA, 0xA5, true},  {0xFFEB, 0x5B, false}, {0xFF67, 0x5D, false},
  };
  for (const Case& c : cases) {
    Press(c.keysym);
    EXPECT_EQ(Take(), (std::vector<Stroke>{{c.vk, true, c.ext}, {c.vk, false, c.ext}})) << std::hex << c.keysym;
  }
  // Not in the table and not Latin-1: nothing is typed.
  Press(0x13BD);
  Press(0x20AC);
  EXPECT_TRUE(Take().empty());
}

TEST_F(KeymapVirtual, CharactersUseTheLayoutsKeysAndModifiers) {
  Press('a');
  EXPECT_EQ(Take(), Tap('A'));
  Press('7');
  EXPECT_EQ(Take(), Tap('7'));

  // Shift is pressed around a shifted character; the release touches no modifier.
  Key('A', true);
  EXPECT_EQ(Take(), (std::vector<Stroke>{{kShift, true}, {'A', true}, {kShift, false}}));
  Key('A', false);
  EXPECT_EQ(Take(), (std::vector<Stroke>{{'A', false}}));

  // A locally held right Shift is lifted for an unshifted character and pressed again after it.
  Key(0xFFE2, true);
  Take();
  Key('a', true);
  EXPECT_EQ(Take(), (std::vector<Stroke>{{0xA1, false}, {'A', true}, {0xA1, true}}));
  Key('a', false);
  Key(0xFFE2, false);
  Take();
}

TEST_F(KeymapVirtual, CharactersWithoutAKeyAreAltCodes) {
  Key(0xE9, true);  // é
  EXPECT_EQ(Take(), AltCode({0, 2, 3, 3}));
  Key(0xE9, false);  // a release of an Alt code does nothing
  EXPECT_TRUE(Take().empty());
}

TEST_F(KeymapVirtual, DeadKeysCompose) {
  // Acute + e: é, typed as an Alt code since the layout has no key for it; the release of e follows.
  Key(0xFE51, true);
  Key(0xFE51, false);
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(vncKeymap::PendingDeadKey(), 0xFE51u);
  Key('e', true);
  EXPECT_EQ(Take(), AltCode({0, 2, 3, 3}));
  EXPECT_EQ(vncKeymap::PendingDeadKey(), 0u);
  Key('e', false);
  EXPECT_EQ(Take(), (std::vector<Stroke>{{'E', false}}));

  // Circumflex + space: the accent alone (Shift + 6 on this layout); the space's release follows.
  Key(0xFE52, true);
  Key(0x20, true);
  EXPECT_EQ(Take(), (std::vector<Stroke>{{kShift, true}, {'6', true}, {kShift, false}}));
  Key(0x20, false);
  EXPECT_EQ(Take(), (std::vector<Stroke>{{0x20, false}}));

  // Grave + x does not compose: the grave accent, then x.
  Key(0xFE50, true);
  Key('x', true);
  EXPECT_EQ(Take(), (std::vector<Stroke>{{0xC0, true}, {'X', true}}));
  Key('x', false);
  Take();

  // A second dead key: the first one's accent (´ has no key: Alt 0180), then the second's (`).
  Key(0xFE51, true);
  Key(0xFE50, true);
  EXPECT_EQ(Take(), (AltCode({0, 1, 8, 0}) + std::vector<Stroke>{{0xC0, true}}));
  EXPECT_EQ(vncKeymap::PendingDeadKey(), 0u);
  Take();

  // Cedilla + C.
  Key(0xFE5B, true);
  Key('C', true);
  EXPECT_EQ(Take(), AltCode({0, 1, 9, 9}));
}

TEST_F(KeymapVirtual, DeadKeyWithoutACharacterTypesNothingOfItsOwn) {
  // 0xFE54 (a dead key with no character): its low byte would be 'T'.
  Key(0xFE54, true);
  Key('a', true);
  EXPECT_EQ(Take(), (std::vector<Stroke>{{'A', true}}));
  Key('a', false);
  Take();
  Key(0xFE54, true);
  Key(0x20, true);
  EXPECT_TRUE(Take().empty());
}

TEST_F(KeymapVirtual, LocalDeadCharactersAndControlAltCharacters) {
  Use<DeadTildeDesktop>();
  EXPECT_EQ(keymap_->DeadChars(), (std::vector<std::uint8_t>{'~'}));
  // '~' would start a composition on this layout: Alt 1 2 6 instead, Shift lifted around it.
  Key('~', true);
  EXPECT_EQ(Take(), AltCode({1, 2, 6}));
  Key(0xF1, true);
  EXPECT_EQ(Take(), (std::vector<Stroke>{{0xC0, true}}));
  Key(0xF1, false);
  Take();
  Key('@', true);
  EXPECT_EQ(Take(),
            (std::vector<Stroke>{{kControl, true}, {kAlt, true}, {'2', true}, {kAlt, false}, {kControl, false}}));
  // The US layout has no dead characters.
  Use();
  EXPECT_TRUE(keymap_->DeadChars().empty());
}

TEST_F(KeymapVirtual, ControlAltDeleteStartsTheSecureAttentionSequence) {
  int calls = 0;
  vncKeymap::SetCtrlAltDelHandler([&] { ++calls; });
  Key(0xFFE3, true);
  Key(0xFFE9, true);
  Take();
  Press(0xFFFF);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Take(), (std::vector<Stroke>{{0x2E, false, true}}));  // only the release reaches the screen
  Key(0xFFE9, false);
  Press(0xFFFF);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Take(), (std::vector<Stroke>{{kAlt, false}, {0x2E, true, true}, {0x2E, false, true}}));
  Key(0xFFE3, false);
}

TEST_F(KeymapVirtual, ReleaseAllModifiersLiftsWhatIsDown) {
  Key(0xFFE2, true);  // right Shift
  Key(0xFFEA, true);  // right Alt
  Take();
  vncKeymap::ReleaseAllModifiers();
  std::vector<Stroke> got = Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].vk, 0xA1);
  EXPECT_FALSE(got[0].down);
  EXPECT_EQ(got[1].vk, 0xA5);
  EXPECT_FALSE(got[1].down);
  EXPECT_EQ(win::GetAsyncKeyState(0xA1) & 0x8000, 0);
  vncKeymap::ReleaseAllModifiers();
  EXPECT_TRUE(Take().empty());
}

TEST_F(KeymapVirtual, NoKeyValueReachesTheLog) {
  const std::string path = ::testing::TempDir() + "keymap_log_test.log";
  std::remove(path.c_str());
  vnclog.SetLogFile(path.c_str());
  vnclog.SetLogLevel(LL_ALL);
  vnclog.EnableFileOutput();
  Press(0xFFBE);   // F1: keysym 65470
  Press(0x13BD);   // unknown: 5053
  Press('Q');      // 81, shifted
  Key(0xFE51, true);
  Press(0xE9);     // é: 233
  vncKeymap::ReleaseAllModifiers();
  vnclog.SetLogLevel(0);
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  EXPECT_NE(text.find("down=1"), std::string::npos);  // the key lines are written, without values
  for (const char* value : {"65470", "ffbe", "FFBE", "5053", "13bd", "0x51", "0xe9", "0x70"})
    EXPECT_EQ(text.find(value), std::string::npos) << value;
}

// Under X: a recording client owns the focused window and reads what the key map typed.
class KeymapX11 : public ::testing::Test {
 protected:
  struct XKey {
    bool press;
    unsigned keycode;
    KeySym typed;  // with the modifiers of the event
    bool modifier;
    unsigned state;
  };

  explicit KeymapX11(const char* layout) : layout_(layout) {}

  void SetUp() override {
    if (peers::FindProgram("Xvfb").empty() || peers::FindProgram("setxkbmap").empty())
      GTEST_SKIP() << "Xvfb or setxkbmap missing";
    xvfb_ = std::make_unique<peers::XvfbServer>(320, 240, 24);
    peers::RunResult r = peers::Run({"setxkbmap", "-display", xvfb_->display(), "-layout", layout_});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    dpy_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 200, 200, 0, 0, 0);
    XSelectInput(dpy_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XkbQueryExtension(dpy_, nullptr, &xkbEvent_, nullptr, nullptr, nullptr);
    XkbSelectEvents(dpy_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    XMapWindow(dpy_, window_);
    XEvent ev;
    for (int i = 0; i < 1000; ++i) {  // MapNotify comes first after the map request
      XNextEvent(dpy_, &ev);
      if (ev.type == MapNotify) break;
    }
    XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    ASSERT_TRUE(win::UseX11Display(xvfb_->display()));
    keymap_ = std::make_unique<vncKeymap>();
    vncKeymap::ResetPendingDeadKey();
  }

  void TearDown() override {
    vncKeymap::ResetPendingDeadKey();
    win::UseScreen(nullptr);
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }

  KeySym Sym(unsigned keycode) { return XkbKeycodeToKeysym(dpy_, KeyCode(keycode), 0, 0); }
  unsigned Code(KeySym sym) { return XKeysymToKeycode(dpy_, sym); }

  // Everything typed up to a closing F12 (which is not returned); bounded in events and time.
  std::vector<XKey> Collect() {
    keymap_->InjectKeyEvent(XK_F12, true);
    keymap_->InjectKeyEvent(XK_F12, false);
    std::vector<XKey> out;
    const unsigned f12 = Code(XK_F12);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.size() < 500 && std::chrono::steady_clock::now() < deadline) {
      if (XPending(dpy_) == 0) {
        pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
        poll(&pfd, 1, 100);
        continue;
      }
      XEvent ev;
      XNextEvent(dpy_, &ev);
      // As keyboard-aware X programs do: the map follows the server's changes (spare keycodes).
      if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
      if (ev.type == xkbEvent_) XkbRefreshKeyboardMapping(reinterpret_cast<XkbMapNotifyEvent*>(&ev));
      if (ev.type != KeyPress && ev.type != KeyRelease) continue;
      if (ev.xkey.keycode == f12) {
        if (ev.type == KeyRelease) return out;
        continue;
      }
      KeySym typed = NoSymbol;
      unsigned int mods = 0;
      XkbLookupKeySym(dpy_, KeyCode(ev.xkey.keycode), ev.xkey.state, &mods, &typed);
      out.push_back({ev.type == KeyPress, ev.xkey.keycode, typed, IsModifierKey(Sym(ev.xkey.keycode)) != 0, ev.xkey.state});
    }
    ADD_FAILURE() << "the closing F12 never arrived";
    return out;
  }
  // The keysyms of the non-modifier key presses.
  static std::vector<KeySym> Typed(const std::vector<XKey>& keys) {
    std::vector<KeySym> out;
    for (const XKey& k : keys)
      if (k.press && !k.modifier) out.push_back(k.typed);
    return out;
  }
  std::vector<unsigned> Presses(const std::vector<XKey>& keys) {
    std::vector<unsigned> out;
    for (const XKey& k : keys)
      if (k.press) out.push_back(k.keycode);
    return out;
  }
  void Type(std::initializer_list<std::uint32_t> keysyms) {
    for (std::uint32_t k : keysyms) {
      keymap_->InjectKeyEvent(k, true);
      keymap_->InjectKeyEvent(k, false);
    }
  }
  bool Down(KeySym sym) {
    char keys[32];
    XQueryKeymap(dpy_, keys);
    const unsigned kc = Code(sym);
    return (keys[kc / 8] >> (kc % 8)) & 1;
  }

  const char* layout_;
  std::unique_ptr<peers::XvfbServer> xvfb_;
  Display* dpy_ = nullptr;
  Window window_ = 0;
  int xkbEvent_ = -1;
  std::unique_ptr<vncKeymap> keymap_;
};

class KeymapX11Us : public KeymapX11 {
 protected:
  KeymapX11Us() : KeymapX11("us") {}
};

class KeymapX11Es : public KeymapX11 {
 protected:
  KeymapX11Es() : KeymapX11("es") {}
};

TEST_F(KeymapX11Us, CharactersAndSpecialKeysArriveAsTheirKeys) {
  EXPECT_TRUE(keymap_->DeadChars().empty());
  Type({'a', 'Z', '7', ';', XK_F1, XK_Left, XK_KP_Enter});
  std::vector<XKey> keys = Collect();
  EXPECT_EQ(Typed(keys), (std::vector<KeySym>{XK_a, XK_Z, XK_7, XK_semicolon, XK_F1, XK_Left, XK_KP_Enter}));
  EXPECT_FALSE(Down(XK_Shift_L));
}

// The partner's Ctrl+Alt+Del is typed on the display as the chord (a desktop's own handler grabs
// it there), under the Control and Alt the partner holds: none pressed twice, none let go early.
TEST_F(KeymapX11Us, ControlAltDeleteReachesTheDisplayAsTheChord) {
  int calls = 0;
  vncKeymap::SetCtrlAltDelHandler([&] {
    ++calls;
    InjectCtrlAltDel();
  });
  keymap_->InjectKeyEvent(XK_Control_L, true);
  keymap_->InjectKeyEvent(XK_Alt_L, true);
  keymap_->InjectKeyEvent(XK_Delete, true);
  keymap_->InjectKeyEvent(XK_Delete, false);
  keymap_->InjectKeyEvent(XK_Alt_L, false);
  keymap_->InjectKeyEvent(XK_Control_L, false);
  vncKeymap::SetCtrlAltDelHandler(nullptr);
  const std::vector<XKey> keys = Collect();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Typed(keys), std::vector<KeySym>{XK_Delete});
  EXPECT_EQ(Presses(keys), (std::vector<unsigned>{Code(XK_Control_L), Code(XK_Alt_L), Code(XK_Delete)}));
  for (const XKey& k : keys)
    if (k.press && k.keycode == Code(XK_Delete)) {
      EXPECT_NE(k.state & ControlMask, 0u);
      EXPECT_NE(k.state & Mod1Mask, 0u);
    }
  EXPECT_FALSE(Down(XK_Control_L) || Down(XK_Alt_L) || Down(XK_Delete));
}

TEST_F(KeymapX11Us, DeadKeysComposeOrGoThroughASpareKeycode) {
  Type({0xFE52, ' '});  // circumflex alone: Shift + 6
  Type({0xFE50, 'x'});  // no composition: ` then x
  std::vector<XKey> keys = Collect();
  EXPECT_EQ(Typed(keys), (std::vector<KeySym>{XK_asciicircum, XK_grave, XK_x}));

  // Acute + e: é has no key here; a keycode without symbols is bound to it (no Alt codes, which
  // X programs take as Alt with keypad keys), and nothing stays down after the e's release.
  keymap_->InjectKeyEvent(0xFE51, true);
  keymap_->InjectKeyEvent('e', true);
  keymap_->InjectKeyEvent('e', false);
  keys = Collect();
  EXPECT_EQ(Typed(keys), std::vector<KeySym>{XK_eacute});
  ASSERT_EQ(Presses(keys).size(), 1u);
  EXPECT_EQ(Sym(Presses(keys)[0]), KeySym(XK_eacute)) << "the spare keycode is bound to the character";
  EXPECT_FALSE(Down(XK_Alt_L));
  char held[32];
  XQueryKeymap(dpy_, held);
  EXPECT_TRUE(std::all_of(std::begin(held), std::end(held), [](char c) { return c == 0; }));
}

// Characters and keys beyond Latin-1 and beyond the key table: the layout's own key at its level
// where it has one, a spare keycode bound to the keysym otherwise; never a bell or an escape
// sequence made of Alt and keypad keys.
TEST_F(KeymapX11Us, KeysymsBeyondLatin1AreTypedThroughSpareKeycodes) {
  Type({XK_EuroSign, 0x7E1 /* Greek alpha */, 0x6CA /* Cyrillic short i */, 0x10003C9 /* U+03C9 omega */, 'q'});
  std::vector<XKey> keys = Collect();
  EXPECT_EQ(Typed(keys), (std::vector<KeySym>{XK_EuroSign, 0x7E1, 0x6CA, 0x10003C9, XK_q}));
  for (const XKey& k : keys) EXPECT_NE(k.keycode, Code(XK_KP_0));
  // The same keysym again takes the keycode already bound to it.
  Type({XK_EuroSign});
  const std::vector<XKey> again = Collect();
  ASSERT_EQ(Presses(again).size(), 1u);
  EXPECT_EQ(Presses(again)[0], Presses(keys)[0]);
}

TEST_F(KeymapX11Us, ReleaseAllModifiersLiftsHeldModifiers) {
  keymap_->InjectKeyEvent(XK_Shift_R, true);
  keymap_->InjectKeyEvent(XK_Control_L, true);
  keymap_->InjectKeyEvent(XK_Alt_L, true);
  keymap_->InjectKeyEvent(XK_EuroSign, true);  // a spare keycode's key, left down by the viewer
  std::vector<XKey> keys = Collect();
  ASSERT_TRUE(Down(XK_Shift_R));
  ASSERT_TRUE(Down(XK_Control_L));
  ASSERT_TRUE(Down(XK_Alt_L));
  vncKeymap::ReleaseAllModifiers();
  keys = Collect();
  std::vector<KeySym> released;
  for (const XKey& k : keys)
    if (!k.press && k.modifier) released.push_back(Sym(k.keycode));
  EXPECT_NE(std::find(released.begin(), released.end(), XK_Shift_R), released.end());
  EXPECT_NE(std::find(released.begin(), released.end(), XK_Control_L), released.end());
  EXPECT_NE(std::find(released.begin(), released.end(), XK_Alt_L), released.end());
  EXPECT_FALSE(Down(XK_Shift_R));
  EXPECT_FALSE(Down(XK_Control_L));
  EXPECT_FALSE(Down(XK_Alt_L));
  char held[32];
  XQueryKeymap(dpy_, held);
  EXPECT_TRUE(std::all_of(std::begin(held), std::end(held), [](char c) { return c == 0; })) << "no key left down";
}

TEST_F(KeymapX11Es, LayoutKeysAndDeadCharacters) {
  const auto& dead = keymap_->DeadChars();
  EXPECT_NE(std::find(dead.begin(), dead.end(), 0xB4), dead.end());  // the acute accent key
  EXPECT_NE(std::find(dead.begin(), dead.end(), 0x60), dead.end());  // the grave accent key
  Type({0xF1, ';', 0xD1, 'a', '@'});  // '@' is on the third level of the 2 key
  std::vector<XKey> keys = Collect();
  EXPECT_EQ(Typed(keys), (std::vector<KeySym>{XK_ntilde, XK_semicolon, XK_Ntilde, XK_a, XK_at}));
  EXPECT_FALSE(Down(XK_Control_L));
  EXPECT_FALSE(Down(XK_Alt_L));
}

TEST_F(KeymapX11Es, DeadKeysComposeToTheLayoutsLetters) {
  keymap_->InjectKeyEvent(0xFE5B, true);  // cedilla + c: the ç key
  Type({'c'});
  keymap_->InjectKeyEvent(0xFE53, true);  // tilde + N: the Ñ key, shifted
  Type({'N'});
  std::vector<XKey> keys = Collect();
  EXPECT_EQ(Typed(keys), (std::vector<KeySym>{XK_ccedilla, XK_Ntilde}));

  // Acute + x: the accent is a dead key here, so the accent character goes through a spare
  // keycode (not the dead key, which would start a composition), then x.
  keymap_->InjectKeyEvent(0xFE51, true);
  Type({'x'});
  keys = Collect();
  EXPECT_EQ(Typed(keys), (std::vector<KeySym>{XK_acute, XK_x}));

  // AltGr+E's euro sign is on the layout's third level: the level-3 key is struck around it.
  Type({XK_EuroSign, XK_at});
  keys = Collect();
  EXPECT_EQ(Typed(keys), (std::vector<KeySym>{XK_EuroSign, XK_at}));
  EXPECT_EQ(Presses(keys), (std::vector<unsigned>{Code(XK_ISO_Level3_Shift), Code(XK_e), Code(XK_ISO_Level3_Shift),
                                                  Code(XK_2)}));
  EXPECT_FALSE(Down(XK_ISO_Level3_Shift));
}

}  // namespace
