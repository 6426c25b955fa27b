// The key map as tables: the fixed key table, and the character translation with the thread's
// keyboard state in the layer's US layout (headless) and in the X keyboard layout of a display
// (US and Spanish through setxkbmap, read by the presenter).
#include "vncviewer/VirtualKeyMap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <thread>

#include "tests/unit/vncviewer/KeyTestSupport.h"
#include "tests/unit/win/display/XvfbFixture.h"
#include "win/display/Input.h"
#include "win/display/Keys.h"
#include "win/display/X11Presenter.h"
#include "win/ui/KeyboardState.h"

namespace {

using keytest::HeldKeys;
using keytest::kEnd;

constexpr unsigned long kExtended = 1ul << 24, kRelease = 1ul << 31;

TEST(VirtualKeyMap, TheKeyTableComesBeforeAnyTranslation) {
  struct Entry {
    int vk;
    std::uint32_t keysym;
  };
  std::vector<Entry> table = {
      {3, 0xFF6B},   {8, 0xFF08},   {9, 0xFF09},   {12, 0xFF0B},  {13, 0xFF0D},  {160, 0xFFE1}, {161, 0xFFE2},
      {16, 0xFFE1},  {162, 0xFFE3}, {163, 0xFFE4}, {17, 0xFFE3},  {164, 0xFFE9}, {165, 0xFFEA}, {18, 0xFFE9},
      {19, 0xFF13},  {20, 0xFFE5},  {27, 0xFF1B},  {32, 0x20},    {33, 0xFF55},  {34, 0xFF56},  {35, 0xFF57},
      {36, 0xFF50},  {37, 0xFF51},  {38, 0xFF52},  {39, 0xFF53},  {40, 0xFF54},  {41, 0xFF60},  {43, 0xFF62},
      {44, 0xFF61},  {45, 0xFF63},  {46, 0xFFFF},  {47, 0xFF6A},  {106, 0xFFAA}, {107, 0xFFAB}, {108, 0xFFAC},
      {109, 0xFFAD}, {110, 0xFFAE}, {111, 0xFFAF}, {144, 0xFF7F}, {145, 0xFF14}, {4660, 0xFF8D},
  };
  for (int i = 0; i <= 9; ++i) table.push_back({96 + i, 0xFFB0u + std::uint32_t(i)});
  for (int i = 0; i < 24; ++i) table.push_back({112 + i, 0xFFBEu + std::uint32_t(i)});
  ASSERT_EQ(table.size(), 75u);
  HeldKeys held({win::VK_LSHIFT, win::VK_LCONTROL});  // no state changes a table key
  VirtualKeyMap map;
  for (const Entry& e : table) {
    SCOPED_TRACE(e.vk);
    const KeyActionSpec spec = map.Translate(e.vk, 0);
    EXPECT_EQ(spec.keycodes[0], e.keysym);
    EXPECT_EQ(spec.keycodes[1], kEnd);
    EXPECT_EQ(spec.releaseModifiers, 0);
  }
  // The extended forms: the numeric pad's Enter and the right-hand Control and Alt.
  EXPECT_EQ(map.Translate(win::VK_RETURN, kExtended).keycodes[0], 0xFF8Du);
  EXPECT_EQ(map.Translate(win::VK_CONTROL, kExtended).keycodes[0], 0xFFE4u);
  EXPECT_EQ(map.Translate(win::VK_MENU, kExtended).keycodes[0], 0xFFEAu);
  EXPECT_EQ(map.Translate(win::VK_SHIFT, kExtended).keycodes[0], 0xFFE1u);
  // Keys outside the table and without a character give nothing.
  for (int vk : {0, 1, 42, 91, 92, 93, 136, 0xFF, 300}) EXPECT_EQ(map.Translate(vk, 0).keycodes[0], kEnd) << vk;
}

struct CharCase {
  const char* name;
  std::initializer_list<win::BYTE> held;
  int vk;
  unsigned long flags;
  std::uint32_t keysym;  // kEnd: nothing
  int release;
};

void Check(VirtualKeyMap& map, const CharCase& c) {
  SCOPED_TRACE(c.name);
  HeldKeys held(c.held);
  const KeyActionSpec spec = map.Translate(c.vk, c.flags);
  EXPECT_EQ(spec.keycodes[0], c.keysym);
  EXPECT_EQ(spec.keycodes[1], kEnd);
  EXPECT_EQ(spec.releaseModifiers, c.release);
}

TEST(VirtualKeyMap, HeadlessTheLayersUsLayoutTypes) {
  using namespace win;
  ASSERT_FALSE(PresenterRunning());
  const CharCase cases[] = {
      {"plain letter", {}, 'A', 0, 'a', 0},
      {"its release", {}, 'A', kRelease, 'a', 0},
      {"shifted letter", {VK_LSHIFT}, 'A', 0, 'A', 0},
      {"shifted digit", {VK_RSHIFT}, '2', 0, '@', 0},
      {"punctuation", {}, VK_OEM_7, 0, '\'', 0},
      {"Control goes on its own: the letter", {VK_LCONTROL}, 'C', 0, 'c', 0},
      {"Alt changes no character", {VK_LMENU}, 'F', 0, 'f', 0},
      {"Control+Alt without an AltGr character", {VK_LCONTROL, VK_LMENU}, 'Q', 0, 'q', 0},
      {"no character", {}, VK_LWIN, 0, kEnd, 0},
  };
  VirtualKeyMap map;
  for (const CharCase& c : cases) Check(map, c);
  detail::SetInputToggle(VK_CAPITAL, true);
  EXPECT_EQ(map.Translate('B', 0).keycodes[0], std::uint32_t('B')) << "Caps Lock";
  detail::SetInputToggle(VK_CAPITAL, false);
}

// The technician's display with the presenter reading its keyboard map.
class DisplayLayout : public displaytest::XvfbTest {
 protected:
  void TearDown() override {
    win::StopPresenter();
    XvfbTest::TearDown();
  }
  // Switches the display's layout and waits until the presenter has read it: the shifted key
  // that types '@' on one layout and '"' on the other tells.
  bool Layout(const std::string& name) {
    const std::string command = "setxkbmap -display " + xvfb_->display() + " " + name;
    if (std::system(command.c_str()) != 0) return false;
    const std::uint32_t want = name == "es" || name == "ru" ? '"' : '@';
    VirtualKeyMap map;
    HeldKeys held({win::VK_LSHIFT});
    for (int i = 0; i < 500; ++i) {
      if (map.Translate(Vk(11), Flags(11)).keycodes[0] == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool StartLayouts() {
    unsetenv("HALVEK_HEADLESS");
    return win::StartPresenter(xvfb_->display());
  }
  // The virtual key and key flags of an evdev keycode, as the presenter gives them.
  static int Vk(int keycode) {
    return int(win::MapVirtualKeyExA(win::UINT(keycode - 8), win::MAPVK_VSC_TO_VK, win::GetKeyboardLayout(0)));
  }
  static unsigned long Flags(int keycode, bool release = false) {
    return (unsigned long)(keycode - 8) << 16 | (release ? kRelease : 0);
  }
};

// evdev keycodes: 11 the digit 2, 24 Q, 26 E, 34 the key right of P, 47 the key right of L,
// 48 the key right of that, 49 the key left of 1, 10 the digit 1.
struct LayoutCase {
  const char* name;
  std::initializer_list<win::BYTE> held;
  int keycode;
  std::uint32_t keysym;
  int release;
};

constexpr std::initializer_list<win::BYTE> kAltGr = {win::VK_LCONTROL, win::VK_RMENU};

TEST_F(DisplayLayout, UsAndSpanishKeysAltGrAndDeadKeys) {
  START_XVFB(320, 240, 24);
  ASSERT_TRUE(StartLayouts());
  ASSERT_TRUE(Layout("us"));
  const LayoutCase us[] = {
      {"us: a letter", {}, 24, 'q', 0},
      {"us: shifted 2", {win::VK_LSHIFT}, 11, '@', 0},
      {"us: the right Alt is Alt: no AltGr character", kAltGr, 11, '2', 0},
      {"us: apostrophe", {}, 48, '\'', 0},
      {"us: grave, no dead key", {}, 49, '`', 0},
  };
  VirtualKeyMap map;
  for (const LayoutCase& c : us) Check(map, CharCase{c.name, c.held, Vk(c.keycode), Flags(c.keycode), c.keysym, c.release});

  ASSERT_TRUE(Layout("es"));
  const LayoutCase es[] = {
      {"es: a letter", {}, 24, 'q', 0},
      {"es: n with tilde", {}, 47, 0xF1, 0},
      {"es: shifted 2", {win::VK_LSHIFT}, 11, '"', 0},
      {"es: AltGr+2 is the at sign, left Control and right Alt released", kAltGr, 11, '@', 1 | 8},
      {"es: AltGr+1", kAltGr, 10, '|', 1 | 8},
      {"es: AltGr on the key left of 1", kAltGr, 49, '\\', 1 | 8},
      {"es: AltGr from both Alt keys", {win::VK_LCONTROL, win::VK_LMENU, win::VK_RMENU}, 11, '@', 1 | 4 | 8},
      {"es: AltGr with only the generic keys", {win::VK_CONTROL, win::VK_MENU}, 11, '@', 1 | 4 | 8},
      {"es: AltGr+E is the euro sign, beyond Latin-1: its keysym", kAltGr, 26, 0x20AC, 1 | 8},
      {"es: dead grave", {}, 34, 0xFE50, 0},
      {"es: dead circumflex", {win::VK_LSHIFT}, 34, 0xFE52, 0},
      {"es: dead acute", {}, 48, 0xFE51, 0},
      {"es: dead diaeresis", {win::VK_LSHIFT}, 48, 0xFE57, 0},
      {"es: AltGr on the dead key gives the bracket", kAltGr, 34, '[', 1 | 8},
  };
  for (const LayoutCase& c : es) Check(map, CharCase{c.name, c.held, Vk(c.keycode), Flags(c.keycode), c.keysym, c.release});

  // A dead key and the key after it: the partner gets the dead keysym and then the plain key (it
  // composes itself); the release of a dead key is its dead keysym too.
  {
    HeldKeys shift({win::VK_LSHIFT});
    EXPECT_EQ(map.Translate(Vk(34), Flags(34)).keycodes[0], 0xFE52u);
    EXPECT_EQ(map.Translate(Vk(34), Flags(34, true)).keycodes[0], 0xFE52u);
  }
  HeldKeys none({});
  EXPECT_EQ(map.Translate(win::VK_SPACE, Flags(65)).keycodes[0], 0x20u);
  EXPECT_EQ(map.Translate(Vk(26), Flags(26)).keycodes[0], std::uint32_t('e'));
  EXPECT_EQ(map.Translate(Vk(34), Flags(34)).keycodes[0], 0xFE50u);
  EXPECT_EQ(map.Translate(Vk(26), Flags(26)).keycodes[0], std::uint32_t('e')) << "not the composed è";
  EXPECT_EQ(map.Translate(Vk(26), Flags(26, true)).keycodes[0], std::uint32_t('e'));
}

// Layouts whose letters have no Latin-1 code: the keys send their own keysyms.
TEST_F(DisplayLayout, GreekAndCyrillicLettersGoAsTheirKeysyms) {
  START_XVFB(320, 240, 24);
  ASSERT_TRUE(StartLayouts());
  ASSERT_TRUE(Layout("es"));
  ASSERT_TRUE(Layout("gr"));
  VirtualKeyMap map;
  const LayoutCase gr[] = {
      {"gr: alpha", {}, 38, 0x7E1, 0},
      {"gr: capital alpha", {win::VK_LSHIFT}, 38, 0x7C1, 0},
      {"gr: digits stay digits", {}, 10, '1', 0},
  };
  for (const LayoutCase& c : gr) Check(map, CharCase{c.name, c.held, Vk(c.keycode), Flags(c.keycode), c.keysym, c.release});
  ASSERT_TRUE(Layout("ru"));
  const LayoutCase ru[] = {
      {"ru: short i", {}, 24, 0x6CA, 0},
      {"ru: capital short i", {win::VK_LSHIFT}, 24, 0x6EA, 0},
  };
  for (const LayoutCase& c : ru) Check(map, CharCase{c.name, c.held, Vk(c.keycode), Flags(c.keycode), c.keysym, c.release});
  HeldKeys none({});
  EXPECT_EQ(map.Translate(Vk(24), Flags(24, true)).keycodes[0], 0x6CAu);
}

}  // namespace
