// Input through XTest on Xvfb as a recording X client sees it: pointer motion where mapped,
// buttons and wheel, and keys by virtual key under a US and a Spanish layout, with the key state.
#include "tests/unit/win/display/XvfbFixture.h"
#include "win/display/Cursor.h"
#include "win/display/Input.h"
#include "win/display/Keys.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using displaytest::XvfbTest;

class X11Input : public XvfbTest {
 protected:
  // A focused window over the whole screen that records keys and buttons.
  void StartRecorder() {
    XSetWindowAttributes a;
    a.override_redirect = True;
    a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    window_ = XCreateWindow(dpy_, Root(), 0, 0, 640, 480, 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWEventMask, &a);
    XMapWindow(dpy_, window_);
    XSync(dpy_, False);
    XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    Events(0);
  }
  // The key and button events that arrive within a second (fewer when want is reached).
  std::vector<XEvent> Events(std::size_t want) {
    std::vector<XEvent> out;
    for (int i = 0; i < 200 && (want == 0 ? i < 10 : out.size() < want); ++i) {
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == KeyPress || e.type == KeyRelease || e.type == ButtonPress || e.type == ButtonRelease)
          out.push_back(e);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return out;
  }
  win::POINT Pointer() {
    Window r, c;
    int x = 0, y = 0, wx, wy;
    unsigned m;
    XQueryPointer(dpy_, Root(), &r, &c, &x, &y, &wx, &wy, &m);
    return win::POINT{x, y};
  }
  // Types a character the way the key map does: its key with the modifiers the layout names.
  void Type(unsigned char c) {
    win::SHORT key = win::VkKeyScanA(static_cast<char>(c));
    ASSERT_NE(key, -1) << int(c);
    auto vk = static_cast<win::BYTE>(key & 0xFF);
    if (key & 0x200) win::keybd_event(win::VK_CONTROL, 0, 0, 0);
    if (key & 0x400) win::keybd_event(win::VK_MENU, 0, 0, 0);
    if (key & 0x100) win::keybd_event(win::VK_SHIFT, 0, 0, 0);
    win::keybd_event(vk, 0, 0, 0);
    win::keybd_event(vk, 0, win::KEYEVENTF_KEYUP, 0);
    if (key & 0x100) win::keybd_event(win::VK_SHIFT, 0, win::KEYEVENTF_KEYUP, 0);
    if (key & 0x400) win::keybd_event(win::VK_MENU, 0, win::KEYEVENTF_KEYUP, 0);
    if (key & 0x200) win::keybd_event(win::VK_CONTROL, 0, win::KEYEVENTF_KEYUP, 0);
  }
  // The keysyms of the pressed keys that are not modifiers, as the client's layout reads them.
  std::vector<KeySym> PressedSyms(std::size_t events) {
    std::vector<KeySym> out;
    for (XEvent& e : Events(events)) {
      if (e.type != KeyPress) continue;
      KeySym sym = NoSymbol;
      unsigned mods = 0;
      XkbLookupKeySym(dpy_, static_cast<KeyCode>(e.xkey.keycode), e.xkey.state, &mods, &sym);
      if (IsModifierKey(sym) || sym == XK_ISO_Level3_Shift) continue;
      out.push_back(sym);
    }
    return out;
  }
  void SetLayout(const char* layout) {
    std::string command = "setxkbmap -display " + xvfb_->display() + " -layout " + layout;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    XSync(dpy_, False);
  }

  Window window_ = 0;
};

TEST_F(X11Input, MotionLandsWhereMappedAndButtonsAndWheelReachTheClient) {
  START_XVFB(640, 480, 24);
  StartRecorder();
  for (win::POINT p : {win::POINT{0, 0}, win::POINT{123, 77}, win::POINT{639, 479}}) {
    win::mouse_event(win::MOUSEEVENTF_MOVE | win::MOUSEEVENTF_ABSOLUTE, static_cast<win::DWORD>(p.x * 65535 / 639),
                     static_cast<win::DWORD>(p.y * 65535 / 479), 0, 0);
    EXPECT_EQ(Pointer(), p);
  }
  ASSERT_TRUE(win::SetCursorPos(10, 20));
  EXPECT_EQ(Pointer(), (win::POINT{10, 20}));
  win::mouse_event(win::MOUSEEVENTF_MOVE, 5, static_cast<win::DWORD>(-3), 0, 0);
  EXPECT_EQ(Pointer(), (win::POINT{15, 17}));
  win::POINT at;
  ASSERT_TRUE(win::GetCursorPos(&at));
  EXPECT_EQ(at, (win::POINT{15, 17}));

  win::mouse_event(win::MOUSEEVENTF_LEFTDOWN, 0, 0, 0, 0);
  EXPECT_NE(win::GetAsyncKeyState(win::VK_LBUTTON) & 0x8000, 0);
  win::mouse_event(win::MOUSEEVENTF_LEFTUP, 0, 0, 0, 0);
  EXPECT_EQ(win::GetAsyncKeyState(win::VK_LBUTTON), 0);
  Events(2);

  win::INPUT in[5];
  in[0].mi.dwFlags = win::MOUSEEVENTF_LEFTDOWN | win::MOUSEEVENTF_LEFTUP;
  in[1].mi.dwFlags = win::MOUSEEVENTF_RIGHTDOWN | win::MOUSEEVENTF_RIGHTUP;
  in[2].mi.dwFlags = win::MOUSEEVENTF_MIDDLEDOWN | win::MOUSEEVENTF_MIDDLEUP;
  in[3].mi.dwFlags = win::MOUSEEVENTF_WHEEL;
  in[3].mi.mouseData = win::WHEEL_DELTA;
  in[4].mi.dwFlags = win::MOUSEEVENTF_WHEEL;
  in[4].mi.mouseData = static_cast<win::DWORD>(-2 * win::WHEEL_DELTA);
  ASSERT_EQ(win::SendInput(5, in, sizeof(win::INPUT)), 5u);
  std::vector<std::pair<int, unsigned>> got;
  for (XEvent& e : Events(12)) got.emplace_back(e.type, e.xbutton.button);
  std::vector<std::pair<int, unsigned>> want{{ButtonPress, 1}, {ButtonRelease, 1}, {ButtonPress, 3}, {ButtonRelease, 3},
                                             {ButtonPress, 2}, {ButtonRelease, 2}, {ButtonPress, 4}, {ButtonRelease, 4},
                                             {ButtonPress, 5}, {ButtonRelease, 5}, {ButtonPress, 5}, {ButtonRelease, 5}};
  EXPECT_EQ(got, want);
}

TEST_F(X11Input, KeysByVirtualKeyUnderAUsLayout) {
  START_XVFB(640, 480, 24);
  SetLayout("us");
  StartRecorder();
  for (unsigned char c : {'a', 'Z', '1', '/', ';', '~'}) Type(c);
  EXPECT_EQ(PressedSyms(6 * 2 + 3 * 2), (std::vector<KeySym>{XK_a, XK_Z, XK_1, XK_slash, XK_semicolon, XK_asciitilde}));

  struct Special {
    win::BYTE vk;
    bool extended;
    KeySym sym;
  };
  for (Special s : {Special{win::VK_HOME, true, XK_Home}, {win::VK_HOME, false, XK_KP_Home},
                    {win::VK_RETURN, false, XK_Return}, {win::VK_F1 + 4, false, XK_F5},
                    {win::VK_BACK, false, XK_BackSpace}, {win::VK_DELETE, true, XK_Delete}}) {
    win::DWORD ext = s.extended ? win::KEYEVENTF_EXTENDEDKEY : 0;
    win::keybd_event(s.vk, 0, ext, 0);
    win::keybd_event(s.vk, 0, ext | win::KEYEVENTF_KEYUP, 0);
    EXPECT_EQ(PressedSyms(2), std::vector<KeySym>{s.sym}) << int(s.vk);
  }

  // The key state follows the keys.
  win::keybd_event(win::VK_SHIFT, 0, 0, 0);
  EXPECT_NE(win::GetAsyncKeyState(win::VK_SHIFT) & 0x8000, 0);
  EXPECT_NE(win::GetAsyncKeyState(win::VK_LSHIFT) & 0x8000, 0);
  EXPECT_EQ(win::GetAsyncKeyState(win::VK_RSHIFT), 0);
  win::keybd_event(win::VK_SHIFT, 0, win::KEYEVENTF_KEYUP, 0);
  EXPECT_EQ(win::GetAsyncKeyState(win::VK_SHIFT), 0);
  win::keybd_event(win::VK_CAPITAL, 0, 0, 0);
  win::keybd_event(win::VK_CAPITAL, 0, win::KEYEVENTF_KEYUP, 0);
  EXPECT_EQ(win::GetKeyState(win::VK_CAPITAL) & 1, 1);
  win::keybd_event(win::VK_CAPITAL, 0, 0, 0);
  win::keybd_event(win::VK_CAPITAL, 0, win::KEYEVENTF_KEYUP, 0);
  EXPECT_EQ(win::GetKeyState(win::VK_CAPITAL) & 1, 0);

  EXPECT_EQ(win::VkKeyScanA(static_cast<char>(0xB4)), -1) << "no acute key on the US layout";
  EXPECT_EQ(win::MapVirtualKeyA('A', win::MAPVK_VK_TO_VSC), 0x1Eu);
}

TEST_F(X11Input, KeysByVirtualKeyUnderASpanishLayoutWithAltGrAndADeadKey) {
  START_XVFB(640, 480, 24);
  SetLayout("es");
  StartRecorder();
  // ñ has a key of its own, @ and # are AltGr (Control+Alt to the platform), ¡ is plain here.
  for (int c : {0xF1, 0x40, 0x23, 0xE7, 0xA1, 0x2D, 0x71}) Type(static_cast<unsigned char>(c));
  EXPECT_EQ(PressedSyms(40),
            (std::vector<KeySym>{XK_ntilde, XK_at, XK_numbersign, XK_ccedilla, XK_exclamdown, XK_minus, XK_q}));

  // The acute accent is a dead key: ToAscii says so and the next call composes with it.
  win::SHORT acute = win::VkKeyScanA(static_cast<char>(0xB4));
  ASSERT_NE(acute, -1);
  std::array<win::BYTE, 256> state{};
  if (acute & 0x100) state[win::VK_SHIFT] = 0x80;
  win::WORD out = 0;
  EXPECT_EQ(win::ToAscii(static_cast<win::BYTE>(acute), 0, state.data(), &out, 0), -1);
  EXPECT_EQ(out, 0xB4);
  state.fill(0);
  EXPECT_EQ(win::ToAscii('E', 0, state.data(), &out, 0), 1);
  EXPECT_EQ(out, 0xE9) << "é";
  EXPECT_EQ(win::ToAscii('E', 0, state.data(), &out, 0), 1);
  EXPECT_EQ(out, 'e');

  // Typing the dead key and a vowel gives the client the dead keysym then the letter.
  win::keybd_event(static_cast<win::BYTE>(acute), 0, 0, 0);
  win::keybd_event(static_cast<win::BYTE>(acute), 0, win::KEYEVENTF_KEYUP, 0);
  EXPECT_EQ(PressedSyms(2), std::vector<KeySym>{XK_dead_acute});
}

}  // namespace
