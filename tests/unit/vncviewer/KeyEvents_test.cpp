// The key handler's events as the server reads them, the accelerators' commands and the low-level
// hook's forwarding, with one hook target per session.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/unit/vncviewer/KeyTestSupport.h"
#include "tests/unit/vncviewer/RecordingUi.h"
#include "tests/unit/vncviewer/OpenedSession.h"
#include "tests/unit/vncviewer/ScriptedPeer.h"
#include "tests/unit/win/display/XvfbFixture.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "vncviewer/AccelKeys.h"
#include "vncviewer/ClientConnection.h"
#include "win/display/Input.h"
#include "win/display/Keys.h"
#include "win/display/X11Presenter.h"
#include "win/ui/KeyboardHook.h"
#include "win/ui/KeyboardState.h"

namespace {

using keytest::HeldKeys;
using viewertest::Bytes;
using viewertest::PeerSide;
using viewertest::ScriptedPeer;
using Event = std::pair<bool, std::uint32_t>;  // down, keysym

constexpr unsigned long kExtended = 1ul << 24, kRelease = 1ul << 31;

// A running session whose server end reads the key events.
class KeySession : public viewertest::OpenedSession {
 public:
  KeySession() : OpenedSession(236, 640, 480, "keys") {}
  // The next n key events; a message of another kind ends the list.
  std::vector<Event> Events(std::size_t n) {
    std::vector<Event> events;
    for (std::size_t i = 0; i < n; ++i) {
      const Bytes b = server().Read(8);
      if (b.size() != 8 || b[0] != 4) break;
      events.emplace_back(b[1] == 1, std::uint32_t(b[4]) << 24 | std::uint32_t(b[5]) << 16 | std::uint32_t(b[6]) << 8 | b[7]);
    }
    return events;
  }
};

TEST(KeyHandler, KeysAndTheirReleasesOnTheWire) {
  ASSERT_FALSE(win::PresenterRunning());
  KeySession s;
  ASSERT_TRUE(s.ok());
  ClientConnection& c = s.conn();
  c.ProcessKeyEvent(win::VK_RETURN, 0x1C << 16);
  c.ProcessKeyEvent(win::VK_RETURN, 0x1C << 16 | kRelease);
  c.ProcessKeyEvent(win::VK_RETURN, 0x1C << 16 | kExtended);
  EXPECT_EQ(s.Events(3), (std::vector<Event>{{true, 0xFF0D}, {false, 0xFF0D}, {true, 0xFF8D}}));
  {
    // Control with C: Control goes first as itself, then the plain letter while it is held there.
    HeldKeys control({win::VK_LCONTROL});
    c.ProcessKeyEvent(win::VK_CONTROL, 0x1D << 16);
    c.ProcessKeyEvent('C', 0x2E << 16);
    c.ProcessKeyEvent('C', 0x2E << 16 | kRelease);
  }
  c.ProcessKeyEvent(win::VK_CONTROL, 0x1D << 16 | kRelease);
  EXPECT_EQ(s.Events(4), (std::vector<Event>{{true, 0xFFE3}, {true, 'c'}, {false, 'c'}, {false, 0xFFE3}}));
  {
    HeldKeys shift({win::VK_RSHIFT});
    c.ProcessKeyEvent('2', 0x03 << 16);
  }
  c.ProcessKeyEvent(win::VK_LWIN, 0x5B << 16 | kExtended);  // no keysym: nothing
  EXPECT_EQ(s.Events(1), (std::vector<Event>{{true, '@'}}));
  EXPECT_TRUE(s.NothingElseSent());
}

// The technician's display in Spanish, read by the presenter.
class SpanishKeyHandler : public displaytest::XvfbTest {
 protected:
  void TearDown() override {
    win::StopPresenter();
    XvfbTest::TearDown();
  }
  bool Spanish() {
    unsetenv("HALVEK_HEADLESS");
    if (!win::StartPresenter(xvfb_->display())) return false;
    const std::string command = "setxkbmap -display " + xvfb_->display() + " es";
    if (std::system(command.c_str()) != 0) return false;
    VirtualKeyMap map;
    HeldKeys shift({win::VK_LSHIFT});
    for (int i = 0; i < 500; ++i) {
      if (map.Translate(Vk(11), 3 << 16).keycodes[0] == '"') return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static int Vk(int keycode) {
    return int(win::MapVirtualKeyExA(win::UINT(keycode - 8), win::MAPVK_VSC_TO_VK, win::GetKeyboardLayout(0)));
  }
};

TEST_F(SpanishKeyHandler, AltGrCharactersGoWithoutTheModifiersAndDeadKeysAsDeadKeysyms) {
  START_XVFB(320, 240, 24);
  ASSERT_TRUE(Spanish());
  KeySession s;
  ASSERT_TRUE(s.ok());
  ClientConnection& c = s.conn();
  const int two = Vk(11), grave = Vk(34);
  {
    // AltGr is left Control with right Alt; both went to the partner as keys of their own.
    HeldKeys altGr({win::VK_LCONTROL, win::VK_RMENU});
    c.ProcessKeyEvent(two, 3 << 16);
    c.ProcessKeyEvent(two, 3 << 16 | kRelease);
  }
  EXPECT_EQ(s.Events(10), (std::vector<Event>{{false, 0xFFE3}, {false, 0xFFEA}, {true, '@'}, {true, 0xFFEA},
                                              {true, 0xFFE3}, {false, 0xFFE3}, {false, 0xFFEA}, {false, '@'},
                                              {true, 0xFFEA}, {true, 0xFFE3}}));
  {
    // None of the sided keys known: all three are released, in their order, and pressed in reverse.
    HeldKeys generic({win::VK_CONTROL, win::VK_MENU});
    c.ProcessKeyEvent(two, 3 << 16);
  }
  EXPECT_EQ(s.Events(7), (std::vector<Event>{{false, 0xFFE3}, {false, 0xFFE9}, {false, 0xFFEA}, {true, '@'},
                                             {true, 0xFFEA}, {true, 0xFFE9}, {true, 0xFFE3}}));
  {
    // A dead circumflex and a space.
    HeldKeys shift({win::VK_LSHIFT});
    c.ProcessKeyEvent(grave, 26 << 16);
    c.ProcessKeyEvent(grave, 26 << 16 | kRelease);
  }
  c.ProcessKeyEvent(win::VK_SPACE, 57 << 16);
  c.ProcessKeyEvent(win::VK_SPACE, 57 << 16 | kRelease);
  EXPECT_EQ(s.Events(4), (std::vector<Event>{{true, 0xFE52}, {false, 0xFE52}, {true, 0x20}, {false, 0x20}}));
  EXPECT_TRUE(s.NothingElseSent());
}

// A window on the test's thread that records the system commands and key messages it gets.
class Frame {
 public:
  Frame() : hwnd_(uitest::MakeWindow(&handler_)) {}
  ~Frame() {
    if (win::IsWindow(hwnd_)) win::DestroyWindow(hwnd_);
  }
  win::HWND hwnd() const { return hwnd_; }
  // Messages that reached it, sent or posted (posted ones are taken from the queue here).
  std::vector<win::MSG> Take() {
    win::MSG msg;
    while (win::PeekMessage(&msg, hwnd_, 0, 0, win::PM_REMOVE)) got_.push_back(msg);
    return std::exchange(got_, {});
  }

 private:
  std::vector<win::MSG> got_;
  uitest::Handler handler_ = [this](win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
    if (message == win::WM_SYSCOMMAND) got_.push_back(win::MSG{hwnd, message, wParam, lParam, 0});
    return win::DefWindowProc(hwnd, message, wParam, lParam);
  };
  win::HWND hwnd_;
};

// Key messages of the X keyboard carry the keysym X resolved for the event: the key map sends it
// as it is (characters beyond any layout table, dead keys), AltGr's level without the local
// modifiers, and a release what its press sent.
TEST(KeyMapFromKeyboard, TheKeysymOfTheKeyMessageIsSentAndItsReleaseMatchesThePress) {
  uitest::TempRoot root;
  Frame frame;
  VirtualKeyMap map;
  const auto take = [&](win::UINT message, win::WPARAM vk, unsigned scan, win::DWORD keysym) {
    const win::LPARAM flags = win::LPARAM(1u | scan << 16 | (message == win::WM_KEYUP ? 0xC0000000u : 0u));
    EXPECT_TRUE(win::detail::PostKeyMessage(frame.hwnd(), message, vk, flags, keysym));
    win::MSG msg;
    EXPECT_TRUE(win::PeekMessage(&msg, frame.hwnd(), 0, 0, win::PM_REMOVE));
    return map.Translate(int(msg.wParam), static_cast<unsigned long>(msg.lParam));
  };
  // A keycode another program bound for the moment: no virtual key of its own, the euro sign.
  KeyActionSpec spec = take(win::WM_KEYDOWN, 0xE7, 0, 0x10020AC);
  EXPECT_EQ(spec.keycodes[0], 0x10020ACu);
  EXPECT_EQ(spec.keycodes[1], keytest::kEnd);
  // Its release after the binding went (X gives no keysym then): what the press sent.
  EXPECT_EQ(take(win::WM_KEYUP, 0xE7, 0, 0).keycodes[0], keytest::kEnd) << "nothing without the presenter's record";
  EXPECT_EQ(take(win::WM_KEYUP, 0xE7, 0, 0x10020AC).keycodes[0], 0x10020ACu);
  // A dead key as its own keysym; Greek and Cyrillic letters as theirs.
  EXPECT_EQ(take(win::WM_KEYDOWN, 0xBA, 26, 0xFE51).keycodes[0], 0xFE51u);
  EXPECT_EQ(take(win::WM_KEYDOWN, 'A', 30, 0x7E1).keycodes[0], 0x7E1u);
  EXPECT_EQ(take(win::WM_KEYUP, 'A', 30, 0x7C1).keycodes[0], 0x7E1u) << "the release is the press's keysym";
  // AltGr's level: the euro sign with left Control and right Alt released around it.
  {
    HeldKeys altGr({win::VK_LCONTROL, win::VK_RMENU});
    spec = take(win::WM_KEYDOWN, 'E', 18, 0x20AC | win::kKeysymLevel3);
    EXPECT_EQ(spec.keycodes[0], 0x20ACu);
    EXPECT_EQ(spec.releaseModifiers, KeyActionSpec::kReleaseLeftControl | KeyActionSpec::kReleaseRightAlt);
  }
  // Control with a letter is the letter (Control goes to the partner on its own).
  {
    HeldKeys control({win::VK_LCONTROL});
    spec = take(win::WM_KEYDOWN, 'C', 46, 'c');
    EXPECT_EQ(spec.keycodes[0], std::uint32_t('c'));
    EXPECT_EQ(spec.releaseModifiers, 0);
  }
}

TEST(Accelerators, CtrlAltFunctionKeysBecomeTheFramesSystemCommands) {
  uitest::TempRoot root;
  Frame frame;
  win::MSG key{nullptr, win::WM_KEYDOWN, win::VK_F1 + 4, 0, 0};
  {
    HeldKeys ctrlAlt({win::VK_LCONTROL, win::VK_LMENU});
    EXPECT_FALSE(AccelKeys::Translate(&key)) << "no target yet";
  }
  AccelKeys::SetWindow(frame.hwnd());
  struct Case {
    std::initializer_list<win::BYTE> held;
    int fkey;
    win::UINT message;
    int command;  // 0: not an accelerator
  };
  const std::initializer_list<win::BYTE> ctrlAlt = {win::VK_LCONTROL, win::VK_LMENU};
  const std::initializer_list<win::BYTE> ctrlAltShift = {win::VK_LCONTROL, win::VK_LMENU, win::VK_LSHIFT};
  const Case cases[] = {
      {ctrlAlt, 3, win::WM_KEYDOWN, 41061}, {ctrlAlt, 4, win::WM_SYSKEYDOWN, 115}, {ctrlAlt, 5, win::WM_KEYDOWN, 153},
      {ctrlAlt, 6, win::WM_KEYDOWN, 1020},  {ctrlAlt, 7, win::WM_KEYDOWN, 2046},   {ctrlAlt, 8, win::WM_KEYDOWN, 2054},
      {ctrlAlt, 9, win::WM_KEYDOWN, 2052},  {ctrlAlt, 10, win::WM_KEYDOWN, 121},   {{win::VK_RCONTROL}, 11, win::WM_KEYDOWN, 2049},
      {{win::VK_RCONTROL, win::VK_RMENU}, 11, win::WM_KEYDOWN, 2047},             {ctrlAlt, 12, win::WM_KEYDOWN, 119},
      // Not accelerators: other modifiers, other keys, releases.
      {ctrlAlt, 1, win::WM_KEYDOWN, 0},     {ctrlAlt, 2, win::WM_KEYDOWN, 0},      {{win::VK_LCONTROL}, 12, win::WM_KEYDOWN, 0},
      {{win::VK_LMENU}, 5, win::WM_SYSKEYDOWN, 0},                                {{}, 11, win::WM_KEYDOWN, 0},
      {ctrlAlt, 5, win::WM_KEYUP, 0},       {{win::VK_LCONTROL, win::VK_LSHIFT}, 11, win::WM_KEYDOWN, 0},
      {{win::VK_LSHIFT}, 6, win::WM_KEYDOWN, 0},
      // The second binding of each Ctrl+Alt accelerator, with Shift (a stock X server keeps
      // Ctrl+Alt+F-keys for its consoles).
      {ctrlAltShift, 3, win::WM_KEYDOWN, 41061}, {ctrlAltShift, 4, win::WM_SYSKEYDOWN, 115},
      {ctrlAltShift, 5, win::WM_KEYDOWN, 153},   {ctrlAltShift, 6, win::WM_KEYDOWN, 1020},
      {ctrlAltShift, 7, win::WM_KEYDOWN, 2046},  {ctrlAltShift, 8, win::WM_KEYDOWN, 2054},
      {ctrlAltShift, 9, win::WM_KEYDOWN, 2052},  {ctrlAltShift, 10, win::WM_KEYDOWN, 121},
      {{win::VK_RCONTROL, win::VK_RMENU, win::VK_RSHIFT}, 11, win::WM_KEYDOWN, 2047},
      {ctrlAltShift, 12, win::WM_KEYDOWN, 119},  {ctrlAltShift, 2, win::WM_KEYDOWN, 0},
  };
  ASSERT_EQ(std::size(AccelKeys::kTable), 11u);
  for (const Case& c : cases) {
    SCOPED_TRACE("F" + std::to_string(c.fkey) + " command " + std::to_string(c.command));
    HeldKeys held(c.held);
    win::MSG msg{frame.hwnd(), c.message, win::WPARAM(win::VK_F1 + c.fkey - 1), 0, 0};
    EXPECT_EQ(AccelKeys::Translate(&msg), c.command != 0);
    const std::vector<win::MSG> got = frame.Take();
    if (c.command == 0) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].message, win::WM_SYSCOMMAND);
      EXPECT_EQ(got[0].wParam, win::WPARAM(c.command));
    }
  }
  win::DestroyWindow(frame.hwnd());
  HeldKeys held(ctrlAlt);
  win::MSG msg{nullptr, win::WM_KEYDOWN, win::VK_F1 + 4, 0, 0};
  EXPECT_FALSE(AccelKeys::Translate(&msg)) << "a closed frame takes nothing";
}

// A key of the keyboard input, as the presenter hands it in; true when a hook swallowed it.
bool Raw(win::BYTE vk, bool down, bool alt = false) {
  win::KBDLLHOOKSTRUCT key;
  key.vkCode = vk;
  key.flags = alt ? win::LLKHF_ALTDOWN : 0;
  return win::detail::RawKeyInput(key, down, false);
}

void SetScrollLock(bool on) {
  if (win::detail::InputToggled(win::VK_SCROLL) == on) return;
  Raw(win::VK_SCROLL, true);
  Raw(win::VK_SCROLL, false);
}

TEST(LowLevelHook, SystemKeysGoToTheFrameAsSystemCommandsWhileScrollLockIsOn) {
  uitest::TempRoot root;
  SetScrollLock(false);
  Frame frame;
  ASSERT_TRUE(LowLevelKeyHook::Install(frame.hwnd()));
  EXPECT_FALSE(LowLevelKeyHook::ScrollLockMode());
  struct Case {
    const char* name;
    win::BYTE vk;
    bool down, alt;
    bool swallowedOff, swallowedOn;
    win::UINT messageOff, messageOn;  // 0: nothing posted
    win::WPARAM wParamOff, wParamOn;
    win::LPARAM lParamOff;
  };
  using win::WM_SYSCOMMAND;
  const Case cases[] = {
      {"Alt+Tab press", win::VK_TAB, true, true, false, true, 0, win::WM_KEYDOWN, 0, win::VK_TAB, 0},
      {"Alt+Tab release", win::VK_TAB, false, true, false, true, 0, win::WM_KEYUP, 0, win::VK_TAB, 0},
      {"Tab alone", win::VK_TAB, true, false, false, false, 0, 0, 0, 0, 0},
      {"Pause press", win::VK_PAUSE, true, false, false, true, 0, WM_SYSCOMMAND, 0, 119, 0},
      {"Pause release", win::VK_PAUSE, false, false, false, false, 0, 0, 0, 0, 0},
      {"Alt+Escape", win::VK_ESCAPE, true, true, false, true, 0, 0, 0, 0, 0},
      {"Alt+Space press", win::VK_SPACE, true, true, true, false, 0, 0, 0, 0, 0},
      {"Alt+Space release", win::VK_SPACE, false, true, true, false, WM_SYSCOMMAND, 0, 0xF100, 0, 32},
      {"Print Screen press", win::VK_SNAPSHOT, true, false, false, true, 0, WM_SYSCOMMAND, 0, 120, 0},
      {"left Windows press", win::VK_LWIN, true, false, false, true, 0, WM_SYSCOMMAND, 0, 41055, 0},
      {"left Windows release", win::VK_LWIN, false, false, false, true, 0, WM_SYSCOMMAND, 0, 41058, 0},
      {"right Windows press", win::VK_RWIN, true, false, false, true, 0, WM_SYSCOMMAND, 0, 41056, 0},
      {"right Windows release", win::VK_RWIN, false, false, false, true, 0, WM_SYSCOMMAND, 0, 41059, 0},
      {"menu key press", win::VK_APPS, true, false, false, true, 0, WM_SYSCOMMAND, 0, 41057, 0},
      {"menu key release", win::VK_APPS, false, false, false, true, 0, WM_SYSCOMMAND, 0, 41060, 0},
      {"left Control press", win::VK_LCONTROL, true, false, false, true, 0, WM_SYSCOMMAND, 0, 107, 0},
      {"right Control release", win::VK_RCONTROL, false, false, false, true, 0, WM_SYSCOMMAND, 0, 110, 0},
      {"left Alt press", win::VK_LMENU, true, true, false, true, 0, WM_SYSCOMMAND, 0, 112, 0},
      {"right Alt release", win::VK_RMENU, false, true, false, true, 0, WM_SYSCOMMAND, 0, 114, 0},
      {"a letter", 'A', true, false, false, false, 0, 0, 0, 0, 0},
  };
  for (bool on : {false, true}) {
    SetScrollLock(on);
    EXPECT_EQ(LowLevelKeyHook::ScrollLockMode(), on) << "the Scroll Lock release re-reads the mode";
    frame.Take();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (on ? " (Scroll Lock on)" : " (Scroll Lock off)"));
      EXPECT_EQ(Raw(c.vk, c.down, c.alt), on ? c.swallowedOn : c.swallowedOff);
      const std::vector<win::MSG> got = frame.Take();
      const win::UINT message = on ? c.messageOn : c.messageOff;
      if (message == 0) {
        EXPECT_TRUE(got.empty());
        continue;
      }
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].message, message);
      EXPECT_EQ(got[0].wParam, on ? c.wParamOn : c.wParamOff);
      // Tab's release carries a key message's release flags, so it goes up on the partner too.
      const win::LPARAM lParamOn = message == win::WM_KEYUP ? win::LPARAM(0xC0000001u) : 0;
      EXPECT_EQ(got[0].lParam, on ? lParamOn : c.lParamOff);
    }
  }
  SetScrollLock(false);
  LowLevelKeyHook::Remove(frame.hwnd());
  EXPECT_FALSE(Raw(win::VK_LWIN, true)) << "the hook went with its last frame";
}

TEST(LowLevelHook, EachSessionRemovesOnlyItsOwnTarget) {
  uitest::TempRoot root;
  SetScrollLock(true);
  Frame first, second;
  ASSERT_TRUE(LowLevelKeyHook::Install(first.hwnd()));
  ASSERT_TRUE(LowLevelKeyHook::Install(second.hwnd()));
  EXPECT_FALSE(LowLevelKeyHook::Install(nullptr));
  auto controlReaches = [](Frame& frame) {
    if (!Raw(win::VK_LCONTROL, true)) return false;
    Raw(win::VK_LCONTROL, false);
    const std::vector<win::MSG> got = frame.Take();
    return got.size() == 2 && got[0].wParam == 107 && got[1].wParam == 110;
  };
  EXPECT_TRUE(controlReaches(second)) << "the newest session";
  AccelKeys::SetWindow(first.hwnd());
  EXPECT_TRUE(controlReaches(first)) << "the session that got the focus";
  EXPECT_TRUE(second.Take().empty());
  // The first session ends: the second keeps its keyboard.
  LowLevelKeyHook::Remove(first.hwnd());
  EXPECT_TRUE(controlReaches(second));
  LowLevelKeyHook::Remove(first.hwnd());  // again: changes nothing
  EXPECT_TRUE(controlReaches(second));
  LowLevelKeyHook::Remove(second.hwnd());
  EXPECT_FALSE(Raw(win::VK_LCONTROL, true));
  Raw(win::VK_LCONTROL, false);
  SetScrollLock(false);
}

}  // namespace
