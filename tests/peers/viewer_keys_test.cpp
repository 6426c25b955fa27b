// Keys typed with XTest on the technician's display into a session's frame, or into a presented
// window whose procedure hands them to a connected session's key handler, reach the display that
// x11vnc or Orvane's own served side serves: read back there by a small X client. US and Spanish
// layouts, AltGr, a dead key, the accelerators, system keys while Scroll Lock is on, and two
// sessions (stand-ins or frames) of which one closes.
#include <gtest/gtest.h>
#include <locale.h>
#include <poll.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/X11VncServer.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/peers/served_side.h"
#include "tests/peers/viewer_displays.h"
#include "tests/peers/viewer_frame_session.h"
#include "tests/peers/viewer_session.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "vncviewer/AccelKeys.h"
#include "vncviewer/ClientConnection.h"
#include "win/display/X11Presenter.h"
#include "win/display/X11Screen.h"
#include "win/ui/KeyboardState.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

// Xlib's macros last.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using viewertest::FrameSession;
using viewertest::Session;
using viewertest::WaitFor;

constexpr char kPassword[] = "secret12";

// evdev keycodes of the technician's keyboard.
constexpr int kShiftL = 50, kControlL = 37, kAltL = 64, kAltGr = 108, kTwo = 11, kDeadKey = 34, kSpace = 65,
              kTab = 23, kSuperL = 133, kScrollLock = 78, kF3 = 69, kF5 = 71, kF11 = 95, kA = 38, kQ = 24, kEscape = 9;

// The served display's side: a window with the focus that records every key it gets.
class KeyReader {
 public:
  struct Key {
    bool press;
    KeySym sym;  // as the served display's layout resolves it with the modifiers
    unsigned state;
  };

  explicit KeyReader(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) return;
    const int screen = DefaultScreen(dpy_);
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, unsigned(DisplayWidth(dpy_, screen)),
                                  unsigned(DisplayHeight(dpy_, screen)), 0, 0, 0);
    XSelectInput(dpy_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(dpy_, window_);
    for (int i = 0; i < 500; ++i) {  // until mapped
      XEvent e;
      if (XCheckTypedWindowEvent(dpy_, window_, MapNotify, &e)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    thread_ = std::thread([this] { Run(); });
  }
  ~KeyReader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // The keysyms pressed since the last call, modifiers left out, and the Scroll Lock the tests
  // toggle themselves (it may reach the partner after the next Clear on a loaded machine).
  std::vector<KeySym> Pressed(std::vector<unsigned>* states = nullptr) {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<KeySym> syms;
    for (const Key& k : keys_) {
      if (!k.press || IsModifierKey(k.sym) || k.sym == XK_Scroll_Lock) continue;
      syms.push_back(k.sym);
      if (states) states->push_back(k.state);
    }
    return syms;
  }
  bool Released(KeySym sym) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const Key& k : keys_)
      if (!k.press && k.sym == sym) return true;
    return false;
  }
  bool PressedModifier(KeySym sym) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const Key& k : keys_)
      if (k.press && k.sym == sym) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    keys_.clear();
  }
  // Waits until the pressed keysyms are `want` (up to 10 s).
  bool WaitForPressed(const std::vector<KeySym>& want) {
    return WaitFor([&] { return Pressed() == want; }, 500);
  }

 private:
  void Run() {
    while (!stop_) {
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type != KeyPress && e.type != KeyRelease) continue;
        char text[8];
        KeySym sym = NoSymbol;
        XLookupString(&e.xkey, text, sizeof text, &sym, nullptr);
        std::lock_guard<std::mutex> guard(lock_);
        keys_.push_back(Key{e.type == KeyPress, sym, e.xkey.state});
      }
      pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&fd, 1, 20);
    }
  }

  Display* dpy_;
  Window window_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<Key> keys_;
};

// The served display's side as a person's program reads it: the text of its key presses through
// an input context of the built-in input method (Xutf8LookupString, dead keys composed), in UTF-8;
// its keyboard map follows the server's changes, as toolkits' maps do.
class TextReader {
 public:
  explicit TextReader(const std::string& display) {
    const char* before = setlocale(LC_CTYPE, nullptr);
    const std::string saved = before ? before : "C";
    setlocale(LC_CTYPE, "C.UTF-8");
    XSetLocaleModifiers("@im=none");
    dpy_ = XOpenDisplay(display.c_str());
    if (dpy_) {
      window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 400, 300, 0, 0, 0);
      im_ = XOpenIM(dpy_, nullptr, nullptr, nullptr);
      if (im_)
        ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window_,
                        XNFocusWindow, window_, nullptr);
      long filter = 0;
      if (ic_) XGetICValues(ic_, XNFilterEvents, &filter, nullptr);
      XSelectInput(dpy_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask | filter);
      XkbQueryExtension(dpy_, nullptr, &xkbEvent_, nullptr, nullptr, nullptr);
      XkbSelectEvents(dpy_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
      XMapRaised(dpy_, window_);
      for (int i = 0; i < 500; ++i) {  // until mapped
        XEvent e;
        if (XCheckTypedWindowEvent(dpy_, window_, MapNotify, &e)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
      if (ic_) XSetICFocus(ic_);
      XSync(dpy_, False);
    }
    setlocale(LC_CTYPE, saved.c_str());
    if (ic_) thread_ = std::thread([this] { Run(); });
  }
  ~TextReader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (ic_) XDestroyIC(ic_);
    if (im_) XCloseIM(im_);
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return ic_ != nullptr; }
  std::string Text() {
    std::lock_guard<std::mutex> guard(lock_);
    return text_;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    text_.clear();
  }
  bool WaitForText(const std::string& want) {
    return WaitFor([&] { return Text() == want; }, 500);
  }

 private:
  void Run() {
    while (!stop_) {
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
        if (e.type == xkbEvent_ && reinterpret_cast<XkbAnyEvent*>(&e)->xkb_type == XkbMapNotify)
          XkbRefreshKeyboardMapping(reinterpret_cast<XkbMapNotifyEvent*>(&e));
        if (XFilterEvent(&e, None) || e.type != KeyPress) continue;
        char text[64];
        KeySym sym = NoSymbol;
        Status status = 0;
        const int n = Xutf8LookupString(ic_, &e.xkey, text, sizeof text, &sym, &status);
        if (n <= 0 || (status != XLookupChars && status != XLookupBoth)) continue;
        std::lock_guard<std::mutex> guard(lock_);
        text_.append(text, std::size_t(n));
      }
      pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&fd, 1, 20);
    }
  }

  Display* dpy_ = nullptr;
  Window window_ = 0;
  XIM im_ = nullptr;
  XIC ic_ = nullptr;
  int xkbEvent_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::string text_;
};

// The stand-in for a session's frame: a presented window whose key messages go to the session's
// key handler, whose forwarded system commands become key events, and whose loop hands every
// message to the accelerators first.
class KeyWindow {
 public:
  KeyWindow()
      : loop_(
            [this](win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) -> win::LRESULT {
              return Proc(hwnd, message, wParam, lParam);
            },
            [](win::HWND hwnd) {
              LowLevelKeyHook::Install(hwnd);
              win::MSG msg;
              while (win::GetMessage(&msg, nullptr, 0, 0) > 0) {
                if (AccelKeys::Translate(&msg)) continue;
                win::TranslateMessage(&msg);
                win::DispatchMessage(&msg);
              }
              LowLevelKeyHook::Remove(hwnd);
            }) {}

  win::HWND hwnd() const { return loop_.hwnd(); }
  void Attach(ClientConnection* conn) { conn_ = conn; }
  void Close() {
    conn_ = nullptr;
    loop_.Join();
  }
  std::vector<win::WPARAM> Commands() {
    std::lock_guard<std::mutex> guard(lock_);
    return commands_;
  }
  int Activations() const { return activations_.load(); }
  bool GotCommand(win::WPARAM command) {
    for (win::WPARAM c : Commands())
      if (c == command) return true;
    return false;
  }

 private:
  win::LRESULT Proc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
    ClientConnection* conn = conn_.load();
    switch (message) {
      case win::WM_ACTIVATE:
        if (wParam != 0) {
          AccelKeys::SetWindow(hwnd);
          ++activations_;
        }
        return 0;
      case win::WM_KEYDOWN:
      case win::WM_KEYUP:
      case win::WM_SYSKEYDOWN:
      case win::WM_SYSKEYUP:
        if (conn) conn->ProcessKeyEvent(int(wParam), static_cast<unsigned long>(lParam));
        return 0;
      case win::WM_SYSCOMMAND: {
        {
          std::lock_guard<std::mutex> guard(lock_);
          commands_.push_back(wParam);
        }
        struct Forwarded {
          win::WPARAM command;
          std::uint32_t keysym;
          bool down;
        };
        static constexpr Forwarded kForwarded[] = {
            {107, 0xFFE3, true},   {110, 0xFFE3, false},  {112, 0xFFE9, true},   {114, 0xFFE9, false},
            {41055, 0xFFEB, true}, {41058, 0xFFEB, false}, {41056, 0xFFEC, true}, {41059, 0xFFEC, false},
            {41057, 0xFF67, true}, {41060, 0xFF67, false},
        };
        for (const Forwarded& f : kForwarded)
          if (f.command == wParam && conn) conn->SendKeyEvent(f.keysym, f.down);
        return 0;
      }
      default:
        return win::DefWindowProc(hwnd, message, wParam, lParam);
    }
  }

  std::atomic<ClientConnection*> conn_{nullptr};
  std::atomic<int> activations_{0};
  std::mutex lock_;
  std::vector<win::WPARAM> commands_;
  uitest::LoopThread loop_;  // last: its thread runs Proc until it is joined
};

std::string Names(const std::vector<KeySym>& syms) {
  std::string names;
  for (KeySym s : syms) {
    const char* n = XKeysymToString(s);
    names += std::string(n ? n : "?") + " ";
  }
  return names;
}

class ViewerSystemKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!viewertest::HavePrograms({"Xvfb", "x11vnc", "setxkbmap"})) GTEST_SKIP() << "Xvfb, x11vnc or setxkbmap missing";
    setenv("HALVEK_ROOT", dir_.path().c_str(), 1);
    unsetenv("HALVEK_HEADLESS");
    passwd_ = dir_.path() + "/passwd";
    peers::MakePasswordFile(passwd_, kPassword);
    technician_ = std::make_unique<peers::XvfbServer>(640, 480);
    served_ = std::make_unique<peers::XvfbServer>(640, 480);
    ASSERT_TRUE(Layout(served_->display(), "us"));
    reader_ = std::make_unique<KeyReader>(served_->display());
    ASSERT_TRUE(reader_->ok());
    dpy_ = XOpenDisplay(technician_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
    ASSERT_TRUE(Layout(technician_->display(), "us"));
    // No key repeats on a loaded machine while an injected press waits for its release.
    for (const std::string& name : {technician_->display(), served_->display()}) {
      Display* d = XOpenDisplay(name.c_str());
      ASSERT_NE(d, nullptr);
      XAutoRepeatOff(d);
      XCloseDisplay(d);
    }
    ASSERT_TRUE(win::StartPresenter(technician_->display()));
  }
  void TearDown() override {
    if (orvaneServer_) peers::StopServing(*orvaneServer_);
    orvaneServer_.reset();  // its desktop reads the served display: gone before that display
    win::StopPresenter();
    if (dpy_) XCloseDisplay(dpy_);
    reader_.reset();
    x11vnc_.reset();
    served_.reset();
    technician_.reset();
    unsetenv("HALVEK_ROOT");
  }

  // The served display by x11vnc, or by Orvane's own served side in this process.
  void Serve(bool orvane) {
    orvane_ = orvane;
    if (!orvane) {
      x11vnc_ = std::make_unique<peers::X11VncServer>(*served_, passwd_);
      port_ = x11vnc_->port();
      password_ = kPassword;
      return;
    }
    std::shared_ptr<win::Screen> screen = win::OpenX11Screen(served_->display(), {});
    ASSERT_NE(screen, nullptr);
    win::UseScreen(screen);
    orvaneServer_.emplace();
    ASSERT_TRUE(peers::StartServing(*orvaneServer_, 47960));
    port_ = orvaneServer_->ListeningPort();
    password_ = orvaneServer_->SessionPassword();
  }

  static bool Layout(const std::string& display, const char* name) {
    return std::system(("setxkbmap -display " + display + " " + name).c_str()) == 0;
  }

  // A session frame's options for the served display: its password, no toolbar.
  VNCOptions FrameOptions() const {
    VNCOptions opts;
    opts.password = password_;
    opts.showToolbar = false;
    return opts;
  }

  // Shows the window on the technician's display and gives it the X focus.
  bool ShowFocused(win::HWND hwnd, int x) {
    if (!win::SetWindowPos(hwnd, nullptr, x, 20, 200, 150, win::SWP_NOZORDER | win::SWP_SHOWWINDOW)) return false;
    Window xwin = 0;
    if (!WaitFor([&] {
          xwin = win::PresenterXWindow(hwnd);
          XWindowAttributes a;
          return xwin != 0 && XGetWindowAttributes(dpy_, xwin, &a) && a.map_state == IsViewable;
        }))
      return false;
    XSetInputFocus(dpy_, xwin, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    return true;
  }
  // As ShowFocused, and waits until the frame's thread has taken the activation: the hook's target
  // is that frame. Frames of other threads handle their activations in their own time, so a test
  // activates only a frame that is not the target yet.
  bool Activate(win::HWND frame, int x) {
    if (!ShowFocused(frame, x)) return false;
    // A session's start brings its frame forward in the presenter's own time: on a loaded machine
    // after the focus given here, so it is given again until this frame's thread has taken it.
    return WaitFor([&] {
      if (LowLevelKeyHook::Target() == frame) return true;
      XSetInputFocus(dpy_, win::PresenterXWindow(frame), RevertToParent, CurrentTime);
      XSync(dpy_, False);
      return false;
    });
  }

  void Key(int keycode, bool down) {
    XTestFakeKeyEvent(dpy_, unsigned(keycode), down ? True : False, CurrentTime);
    XSync(dpy_, False);
  }
  void Stroke(std::initializer_list<int> held, int keycode) {
    for (int k : held) Key(k, true);
    Key(keycode, true);
    Key(keycode, false);
    for (auto it = std::rbegin(held); it != std::rend(held); ++it) Key(*it, false);
  }
  // The keyboard is grabbed by the presenter: another client's grab fails.
  bool KeyboardTaken() {
    const int r = XGrabKeyboard(dpy_, DefaultRootWindow(dpy_), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (r == GrabSuccess) XUngrabKeyboard(dpy_, CurrentTime);
    XSync(dpy_, False);
    return r == AlreadyGrabbed;
  }
  // The keycodes held down on the served display, as its keyboard state says.
  std::vector<int> HeldOnPartner() {
    std::unique_ptr<Display, int (*)(Display*)> d(XOpenDisplay(served_->display().c_str()), XCloseDisplay);
    std::vector<int> held;
    char keys[32] = {};
    if (d) XQueryKeymap(d.get(), keys);
    for (int i = 0; i < 256; ++i)
      if ((keys[i / 8] >> (i % 8)) & 1) held.push_back(i);
    return held;
  }
  bool SetScrollLock(bool on) {
    if (LowLevelKeyHook::ScrollLockMode() != on) Stroke({}, kScrollLock);
    return WaitFor([&] { return LowLevelKeyHook::ScrollLockMode() == on && KeyboardTaken() == on; });
  }

  // Into the focused window. US: letters, shifted digits.
  void TypeUs() {
    reader_->Clear();
    Stroke({}, kA);
    Stroke({kShiftL}, kTwo);
    EXPECT_TRUE(reader_->WaitForPressed({XK_a, XK_at})) << "US layout " << Names(reader_->Pressed());
  }
  // Switches the technician's layout to Spanish and types into the focused window.
  void TypeSpanish() {
    // Spanish: the shifted 2 is the double quote, AltGr+2 the at sign (typed there without the
    // technician's Control and Alt held), the dead circumflex and a space.
    ASSERT_TRUE(Layout(technician_->display(), "es"));
    reader_->Clear();
    Stroke({kShiftL}, kTwo);
    ASSERT_TRUE(reader_->WaitForPressed({XK_quotedbl})) << "the layout change reached the presenter";
    reader_->Clear();
    Stroke({kAltGr}, kTwo);
    EXPECT_TRUE(reader_->WaitForPressed({XK_at}));
    std::vector<unsigned> states;
    reader_->Pressed(&states);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0] & (ControlMask | Mod1Mask), 0u) << "AltGr's Control and Alt are up while @ is typed";
    EXPECT_TRUE(reader_->PressedModifier(XK_Control_L) && reader_->PressedModifier(XK_Alt_R))
        << "AltGr itself reaches the partner as left Control with right Alt";
    reader_->Clear();
    Stroke({kShiftL}, kDeadKey);
    Stroke({}, kSpace);
    if (orvane_)  // Orvane's served side composes: a space after the dead key types the accent
      EXPECT_TRUE(reader_->WaitForPressed({XK_asciicircum})) << Names(reader_->Pressed());
    else
      EXPECT_TRUE(reader_->WaitForPressed({XK_dead_circumflex, XK_space})) << Names(reader_->Pressed());
  }

  peers::TempDir dir_;
  std::string passwd_;
  std::unique_ptr<peers::XvfbServer> technician_, served_;
  std::unique_ptr<peers::X11VncServer> x11vnc_;
  std::optional<vncServer> orvaneServer_;
  bool orvane_ = false;
  int port_ = 0;
  std::string password_;
  std::unique_ptr<KeyReader> reader_;
  Display* dpy_ = nullptr;
};

class ViewerKeys : public ViewerSystemKeys, public ::testing::WithParamInterface<bool> {};

TEST_P(ViewerKeys, TypedKeysReachTheServedDisplayThroughTheKeyMap) {
  uitest::Watchdog watchdog(std::chrono::seconds(100));
  ASSERT_NO_FATAL_FAILURE(Serve(GetParam()));
  KeyWindow window;
  Session session(port_, VNCOptions{}, password_);
  ASSERT_TRUE(session.ok());
  window.Attach(&session.conn());
  ASSERT_TRUE(ShowFocused(window.hwnd(), 20));

  ASSERT_NO_FATAL_FAILURE(TypeUs());
  ASSERT_NO_FATAL_FAILURE(TypeSpanish());

  // The accelerators: Ctrl+F11 picks a scale preset, Ctrl+Alt+F3 toggles view-only, Ctrl+Alt+F5
  // does nothing; no F-key is pressed on the served display. X keeps Ctrl+Alt+F-keys for
  // switching consoles unless the layout leaves them to the programs.
  reader_->Clear();
  Stroke({kControlL}, kF11);
  EXPECT_TRUE(WaitFor([&] { return window.GotCommand(2049); }));
  ASSERT_TRUE(Layout(technician_->display(), "es -option srvrkeys:none"));
  Stroke({kControlL, kAltL}, kF3);
  Stroke({kControlL, kAltL}, kF5);
  Stroke({}, kA);
  EXPECT_TRUE(reader_->WaitForPressed({XK_a})) << Names(reader_->Pressed());
  EXPECT_TRUE(window.GotCommand(41061));
  EXPECT_TRUE(window.GotCommand(153));
  window.Close();
}

// The same keys typed into a session's own frame: its key handling carries them.
TEST_P(ViewerKeys, KeysTypedIntoTheSessionFrameReachTheServedDisplay) {
  uitest::Watchdog watchdog(std::chrono::seconds(100));
  ASSERT_NO_FATAL_FAILURE(Serve(GetParam()));
  const VNCOptions opts = FrameOptions();
  FrameSession session(opts, port_);
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(Activate(session.frame(), 20));
  ASSERT_NO_FATAL_FAILURE(TypeUs());
  ASSERT_NO_FATAL_FAILURE(TypeSpanish());
  EXPECT_TRUE(session.Close());
}

INSTANTIATE_TEST_SUITE_P(Served, ViewerKeys, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Orvane" : "X11vnc"; });

TEST_F(ViewerSystemKeys, WhileScrollLockIsOnTheSessionTakesTheKeyboardAndSystemKeysGoToThePartner) {
  uitest::Watchdog watchdog(std::chrono::seconds(100));
  ASSERT_NO_FATAL_FAILURE(Serve(false));
  // A window manager's passive grab of Alt+Tab on the technician's display.
  std::unique_ptr<Display, int (*)(Display*)> held(XOpenDisplay(technician_->display().c_str()), XCloseDisplay);
  Display* manager = held.get();
  ASSERT_NE(manager, nullptr);
  XGrabKey(manager, kTab, Mod1Mask, DefaultRootWindow(manager), False, GrabModeAsync, GrabModeAsync);
  XSync(manager, False);
  auto managerGotTab = [manager] {
    bool got = false;
    XEvent e;
    while (XCheckMaskEvent(manager, KeyPressMask, &e)) got = got || e.xkey.keycode == unsigned(kTab);
    return got;
  };

  KeyWindow first, second;
  Session one(port_, VNCOptions{}, password_), two(port_, VNCOptions{}, password_);
  ASSERT_TRUE(one.ok() && two.ok());
  first.Attach(&one.conn());
  second.Attach(&two.conn());
  ASSERT_TRUE(ShowFocused(second.hwnd(), 300));
  ASSERT_TRUE(ShowFocused(first.hwnd(), 20));
  ASSERT_TRUE(WaitFor([&] { return LowLevelKeyHook::Target() == first.hwnd(); })) << "the focused frame is the target";

  // Scroll Lock off: Alt+Tab belongs to the window manager; the partner sees Alt only.
  ASSERT_TRUE(SetScrollLock(false));
  reader_->Clear();
  Stroke({kAltL}, kTab);
  Stroke({}, kA);
  EXPECT_TRUE(reader_->WaitForPressed({XK_a}));
  EXPECT_TRUE(WaitFor([&] { return managerGotTab(); }));

  // Scroll Lock on: the frame takes the keyboard; Alt+Tab and the Windows key go to the partner
  // as the forwarded system commands.
  ASSERT_TRUE(SetScrollLock(true)) << "the keyboard is grabbed for the focused session";
  reader_->Clear();
  Stroke({kAltL}, kTab);
  Stroke({}, kSuperL);
  Stroke({}, kA);
  std::vector<unsigned> states;
  EXPECT_TRUE(reader_->WaitForPressed({XK_Tab, XK_a})) << Names(reader_->Pressed());
  reader_->Pressed(&states);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_NE(states[0] & Mod1Mask, 0u) << "Tab is pressed while Alt is held on the partner";
  EXPECT_TRUE(reader_->PressedModifier(XK_Super_L));
  EXPECT_TRUE(first.GotCommand(112) && first.GotCommand(114) && first.GotCommand(41055));
  EXPECT_FALSE(managerGotTab());
  // The last release has reached the partner before its frame goes: a key left down there would
  // swallow the next press of it (the served display does not repeat keys).
  EXPECT_TRUE(WaitFor([&] { return reader_->Released(XK_a); }));

  // The first session closes; the second keeps its keyboard, hook target included. Its own
  // activation moves the grab: until then the closed frame's grab may still take the keys.
  const int activations = second.Activations();
  first.Close();
  ASSERT_TRUE(ShowFocused(second.hwnd(), 300));
  ASSERT_TRUE(WaitFor([&] { return second.Activations() > activations; })) << "the second frame is activated";
  ASSERT_TRUE(WaitFor([&] { return LowLevelKeyHook::Target() == second.hwnd(); }));
  ASSERT_TRUE(SetScrollLock(true));
  reader_->Clear();
  Stroke({kControlL}, kA);
  Stroke({}, kA);
  EXPECT_TRUE(WaitFor([&] { return second.GotCommand(107) && second.GotCommand(110); }))
      << "Control is forwarded to the remaining session";
  EXPECT_TRUE(reader_->WaitForPressed({XK_a, XK_a})) << Names(reader_->Pressed());
  ASSERT_TRUE(SetScrollLock(false));
  second.Close();
}

// The technician's focus goes to another program while keys are held in the frame: none of them
// stays held on the partner, Control included.
TEST_F(ViewerSystemKeys, AFocusLossReleasesEveryKeyHeldOnThePartner) {
  uitest::Watchdog watchdog(std::chrono::seconds(100));
  ASSERT_NO_FATAL_FAILURE(Serve(false));
  const VNCOptions opts = FrameOptions();
  FrameSession session(opts, port_);
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(Activate(session.frame(), 20));
  Key(kControlL, true);
  Key(kA, true);
  ASSERT_TRUE(WaitFor([&] {
    return reader_->PressedModifier(XK_Control_L) && reader_->Pressed() == std::vector<KeySym>{XK_a};
  }));
  ASSERT_EQ(HeldOnPartner().size(), 2u) << "Control and A are held on the partner";

  Window other = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 300, 20, 100, 100, 0, 0, 0);
  XMapWindow(dpy_, other);
  ASSERT_TRUE(WaitFor([&] {
    XWindowAttributes a;
    return XGetWindowAttributes(dpy_, other, &a) && a.map_state == IsViewable;
  }));
  XSetInputFocus(dpy_, other, RevertToParent, CurrentTime);
  XSync(dpy_, False);
  EXPECT_TRUE(WaitFor([&] { return reader_->Released(XK_Control_L) && reader_->Released(XK_a); }));
  EXPECT_TRUE(WaitFor([&] { return HeldOnPartner().empty(); })) << HeldOnPartner().size() << " keys held";
  Key(kA, false);
  Key(kControlL, false);
  XDestroyWindow(dpy_, other);
  XSync(dpy_, False);
  EXPECT_TRUE(session.Close());
}

// In Scroll-Lock mode Alt+Tab goes to the partner, and its release too.
TEST_F(ViewerSystemKeys, AltTabWhileScrollLockIsOnLeavesNoKeyHeldOnThePartner) {
  uitest::Watchdog watchdog(std::chrono::seconds(100));
  ASSERT_NO_FATAL_FAILURE(Serve(false));
  const VNCOptions opts = FrameOptions();
  FrameSession session(opts, port_);
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(Activate(session.frame(), 20));
  ASSERT_TRUE(SetScrollLock(true));
  reader_->Clear();
  Stroke({kAltL}, kTab);
  EXPECT_TRUE(reader_->WaitForPressed({XK_Tab})) << Names(reader_->Pressed());
  EXPECT_TRUE(WaitFor([&] { return reader_->Released(XK_Alt_L) && reader_->Released(XK_Tab); }));
  EXPECT_TRUE(WaitFor([&] { return HeldOnPartner().empty(); })) << HeldOnPartner().size() << " keys held";
  ASSERT_TRUE(SetScrollLock(false));
  EXPECT_TRUE(session.Close());
}

// Two session frames side by side type in turn; the first closes, the second keeps typing.
TEST_F(ViewerSystemKeys, TwoSessionFramesTypeAndTheOneLeftKeepsTyping) {
  uitest::Watchdog watchdog(std::chrono::seconds(100));
  ASSERT_NO_FATAL_FAILURE(Serve(false));
  const VNCOptions opts = FrameOptions();
  FrameSession one(opts, port_), two(opts, port_);
  ASSERT_TRUE(one.ok() && two.ok());
  // The second frame, made last, is the target until the first is activated.
  ASSERT_TRUE(win::SetWindowPos(two.frame(), nullptr, 300, 20, 200, 150, win::SWP_NOZORDER | win::SWP_SHOWWINDOW));
  ASSERT_TRUE(Activate(one.frame(), 20));
  ASSERT_NO_FATAL_FAILURE(TypeUs());
  ASSERT_TRUE(Activate(two.frame(), 300)) << "the activation of a frame of another thread makes it the target";
  ASSERT_NO_FATAL_FAILURE(TypeUs());

  ASSERT_TRUE(one.Close());
  EXPECT_EQ(LowLevelKeyHook::Target(), two.frame());
  ASSERT_NO_FATAL_FAILURE(TypeUs());
  ASSERT_NO_FATAL_FAILURE(TypeSpanish());
  EXPECT_TRUE(two.Close());
}


// Under openbox with the stock layout, whose Ctrl+Alt+F-keys switch consoles: the session's
// command comes through its second binding, Ctrl+Alt+Shift+F3 (view-only on, then off again).
TEST_F(ViewerSystemKeys, TheSecondBindingOfASessionCommandReachesTheFrameUnderOpenbox) {
  uitest::Watchdog watchdog(std::chrono::seconds(100));
  if (!viewertest::HavePrograms({"openbox"})) GTEST_SKIP() << "openbox missing";
  ASSERT_NO_FATAL_FAILURE(Serve(false));
  peers::Process manager({"openbox", "--sm-disable"}, technician_->Env());
  const Atom check = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
  ASSERT_TRUE(WaitFor([&] {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool has = XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), check, 0, 1, False, AnyPropertyType, &type,
                                        &format, &count, &after, &data) == Success &&
                     count == 1;
    if (data) XFree(data);
    return has;
  })) << "openbox manages the technician's display";
  const VNCOptions opts = FrameOptions();
  FrameSession session(opts, port_);
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(Activate(session.frame(), 20));
  ASSERT_NO_FATAL_FAILURE(TypeUs());

  reader_->Clear();
  Stroke({kControlL, kAltL, kShiftL}, kF3);  // view-only: nothing goes to the partner
  Stroke({}, kA);
  Stroke({kControlL, kAltL, kShiftL}, kF3);  // and back
  Stroke({}, kQ);
  EXPECT_TRUE(reader_->WaitForPressed({XK_q})) << Names(reader_->Pressed());
  EXPECT_TRUE(WaitFor([&] { return HeldOnPartner().empty(); })) << HeldOnPartner().size() << " keys held";
  EXPECT_TRUE(session.Close());
}

// Alt+Space with Scroll Lock off opens the session window's menu: the window manager's where it
// announces _GTK_SHOW_WINDOW_MENU (a stand-in announcing it receives the request), else the
// layer's own system menu.
TEST_F(ViewerSystemKeys, AltSpaceOpensTheWindowMenu) {
  uitest::Watchdog watchdog(std::chrono::seconds(100));
  ASSERT_NO_FATAL_FAILURE(Serve(false));
  const VNCOptions opts = FrameOptions();
  FrameSession session(opts, port_);
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(Activate(session.frame(), 20));
  ASSERT_TRUE(SetScrollLock(false));
  const Window frame = win::PresenterXWindow(session.frame());

  // Without a manager: the layer's own menu, a new window on the display, closed with Escape.
  auto viewable = [&] {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0, shown = 0;
    if (XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &count))
      for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(dpy_, children[i], &a) && a.map_state == IsViewable) ++shown;
      }
    if (children) XFree(children);
    return shown;
  };
  const unsigned before = viewable();
  Stroke({kAltL}, kSpace);
  EXPECT_TRUE(WaitFor([&] { return viewable() > before; })) << "the system menu shows";
  Stroke({}, kEscape);
  EXPECT_TRUE(WaitFor([&] { return viewable() == before; })) << "Escape closes it";

  // A manager that announces the request gets it for the frame's window.
  std::unique_ptr<Display, int (*)(Display*)> held(XOpenDisplay(technician_->display().c_str()), XCloseDisplay);
  Display* manager = held.get();
  ASSERT_NE(manager, nullptr);
  const Window root = DefaultRootWindow(manager);
  const Window check = XCreateSimpleWindow(manager, root, 0, 0, 1, 1, 0, 0, 0);
  const Atom showMenu = XInternAtom(manager, "_GTK_SHOW_WINDOW_MENU", False);
  XChangeProperty(manager, root, XInternAtom(manager, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&showMenu), 1);
  XChangeProperty(manager, root, XInternAtom(manager, "_NET_SUPPORTING_WM_CHECK", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&check), 1);
  XSelectInput(manager, root, SubstructureNotifyMask);
  XSync(manager, False);
  Stroke({kAltL}, kSpace);
  bool asked = false;
  EXPECT_TRUE(WaitFor([&] {
    XEvent e;
    while (!asked && XCheckTypedEvent(manager, ClientMessage, &e))
      asked = e.xclient.message_type == showMenu && e.xclient.window == frame;
    return asked;
  })) << "the manager is asked for the frame's menu";
  EXPECT_EQ(viewable(), before) << "no menu of the layer's own besides";
  XDeleteProperty(manager, root, XInternAtom(manager, "_NET_SUPPORTING_WM_CHECK", False));
  XDeleteProperty(manager, root, XInternAtom(manager, "_NET_SUPPORTED", False));
  XSync(manager, False);
  EXPECT_TRUE(session.Close());
}

// The characters of the table, typed on the technician's display: with xdotool type (which binds
// a spare keycode for what the layout lacks), with xdotool key on the layout's own keys (dead
// keys included), and AltGr with XTest on the layout's keys.
struct Typing {
  const char* name;
  std::string command;  // xdotool's arguments, or empty for the AltGr strokes
  std::string want;     // the text that arrives on the served display
  const char* layout = nullptr;  // only with the technician on this layout
};

const std::vector<Typing>& CharacterTable() {
  static const std::vector<Typing> table = {
      {"ASCII and Latin-1", "type --delay 80 'echo Grüße, ñ ç ü ß!'", "echo Grüße, ñ ç ü ß!"},
      {"the euro sign and other characters beyond Latin-1", "type --delay 80 '€ Łœ č'", "€ Łœ č"},
      {"Greek and Cyrillic", "type --delay 80 'αβΩ Жжя'", "αβΩ Жжя"},
      {"dead keys then vowels", "key --delay 60 dead_acute a dead_diaeresis u dead_grave E", "áüÈ"},
      {"the layout's own keys", "key --delay 60 ntilde ccedilla masculine", "ñçº", "es"},
      {"the layout's own keys", "key --delay 60 at numbersign asciitilde", "@#~", "us"},
      {"AltGr", "", "€@#", "es"},
  };
  return table;
}

class CharacterTyping : public ViewerSystemKeys,
                        public ::testing::WithParamInterface<std::tuple<const char*, const char*>> {
 protected:
  void SetUp() override {
    ViewerSystemKeys::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!viewertest::HavePrograms({"xdotool"})) GTEST_SKIP() << "xdotool missing";
  }
  // Types each case of the table into the focused window and checks what the served display's
  // program reads.
  void TypeTable(const std::string& viewerLayout, TextReader& text) {
    for (const Typing& t : CharacterTable()) {
      if (t.layout && viewerLayout != t.layout) continue;
      SCOPED_TRACE(t.name);
      text.Clear();
      if (t.command.empty()) {
        Stroke({kAltGr}, kE);
        Stroke({kAltGr}, kTwo);
        Stroke({kAltGr}, kThree);
      } else {
        ASSERT_EQ(std::system(("DISPLAY=" + technician_->display() + " xdotool " + t.command).c_str()), 0);
      }
      EXPECT_TRUE(text.WaitForText(t.want)) << "arrived: \"" << text.Text() << "\"";
      EXPECT_TRUE(WaitFor([&] { return HeldOnPartner().empty(); })) << HeldOnPartner().size() << " keys held";
    }
  }
  static constexpr int kE = 26, kThree = 12;
};

// Orvane's viewer in its session frame into Orvane's served side: the technician's layout and the
// served display's layout each US or Spanish.
TEST_P(CharacterTyping, EveryCharacterOfTheTableArrivesAsTypedFromTheSessionFrame) {
  uitest::Watchdog watchdog(std::chrono::seconds(150));
  const auto [viewerLayout, servedLayout] = GetParam();
  ASSERT_TRUE(Layout(served_->display(), servedLayout));
  ASSERT_NO_FATAL_FAILURE(Serve(true));
  TextReader text(served_->display());
  ASSERT_TRUE(text.ok());
  ASSERT_TRUE(Layout(technician_->display(), viewerLayout));
  const VNCOptions opts = FrameOptions();
  FrameSession session(opts, port_);
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(Activate(session.frame(), 20));
  ASSERT_NO_FATAL_FAILURE(TypeTable(viewerLayout, text));
  EXPECT_TRUE(session.Close());
}

INSTANTIATE_TEST_SUITE_P(Layouts, CharacterTyping,
                         ::testing::Combine(::testing::Values("us", "es"), ::testing::Values("us", "es")),
                         [](const auto& p) {
                           return std::string("Technician_") + std::get<0>(p.param) + "_Served_" + std::get<1>(p.param);
                         });

// TigerVNC's viewer (through the greeting relay) into Orvane's served side: the same table.
class TigerVncTyping : public CharacterTyping {};

TEST_P(TigerVncTyping, EveryCharacterOfTheTableArrivesAsTypedFromTigerVncsViewer) {
  uitest::Watchdog watchdog(std::chrono::seconds(150));
  const std::string viewer = peers::FindProgram("xtigervncviewer");
  if (viewer.empty()) GTEST_SKIP() << "xtigervncviewer missing";
  const auto [viewerLayout, servedLayout] = GetParam();
  ASSERT_TRUE(Layout(served_->display(), servedLayout));
  ASSERT_NO_FATAL_FAILURE(Serve(true));
  TextReader text(served_->display());
  ASSERT_TRUE(text.ok());
  ASSERT_TRUE(Layout(technician_->display(), viewerLayout));
  const std::string passwd = dir_.path() + "/orvane.passwd";
  peers::MakePasswordFile(passwd, password_);
  peers::Process shim({peers::GreetingShimProgram(), "-k", std::to_string(port_)});
  const std::optional<std::string> relay = shim.ReadLine(std::chrono::milliseconds(5000));
  ASSERT_TRUE(relay);
  peers::Process view({viewer, "-PasswordFile=" + passwd, "-Shared", "-AcceptClipboard=0", "-SendClipboard=0",
                       "-ReconnectOnError=0", "-AlertOnFatalError=0", "-geometry", "300x200+320+20",
                       "127.0.0.1::" + *relay},
                      technician_->Env());
  // Its window, once it shows the session, gets the focus.
  Window shown = 0;
  ASSERT_TRUE(WaitFor([&] {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &count)) return false;
    for (unsigned i = 0; i < count && shown == 0; ++i) {
      char* name = nullptr;
      XWindowAttributes a;
      if (XFetchName(dpy_, children[i], &name) && name && std::string(name).find("TigerVNC") != std::string::npos &&
          XGetWindowAttributes(dpy_, children[i], &a) && a.map_state == IsViewable)
        shown = children[i];
      if (name) XFree(name);
    }
    if (children) XFree(children);
    return shown != 0;
  }, 1000)) << view.Output(peers::Stream::kErr);
  // The session is up once a key reaches the served display.
  ASSERT_TRUE(WaitFor([&] {
    XSetInputFocus(dpy_, shown, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    text.Clear();
    Stroke({}, kA);
    return WaitFor([&] { return text.Text() == "a"; }, 50);
  }, 40)) << view.Output(peers::Stream::kErr);
  ASSERT_NO_FATAL_FAILURE(TypeTable(viewerLayout, text));
}

INSTANTIATE_TEST_SUITE_P(Layouts, TigerVncTyping,
                         ::testing::Values(std::make_tuple("us", "us"), std::make_tuple("es", "es")),
                         [](const auto& p) {
                           return std::string("Technician_") + std::get<0>(p.param) + "_Served_" + std::get<1>(p.param);
                         });

}  // namespace
