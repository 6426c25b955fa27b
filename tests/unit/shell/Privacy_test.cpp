// Privacy blanking and the local-input block on the virtual desktop (its compositor keeps the blank
// windows out of the captured picture, its physical input is dropped) and on Xvfb (no compositor:
// the monitors go dark by their gamma ramps), with the state word, the owner rules and the end by a
// desktop switch.
#include "shell/Privacy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>
#include <memory>
#include <mutex>

#include "tests/peers/support/XvfbServer.h"
#include "tests/support/TempRoot.h"
#include "win/core/Clock.h"
#include "win/display/Input.h"
#include "win/display/Keys.h"
#include "win/display/Screen.h"
#include "win/display/VirtualDesktop.h"
#include "win/sys/Sessions.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

// Xlib last: its macros meet the layer's names.
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <cstring>

namespace {

constexpr std::uint32_t kInput = Privacy::kInputBlocked, kBlank = Privacy::kBlanked;
constexpr std::uint32_t kFailed = Privacy::kBlankFailed, kSwitched = Privacy::kDesktopChanged;
constexpr std::uint32_t kDark = Privacy::kDarkWithoutText;

// Two stand-in clients: the privacy module only compares them.
const auto* const kFirst = reinterpret_cast<const vncClient*>(0x1000);
const auto* const kSecond = reinterpret_cast<const vncClient*>(0x2000);

// The changes the privacy thread reports, waited for in bounded real time.
class Changes {
 public:
  Privacy::ChangeCallback Callback() {
    return [this](std::uint32_t state) {
      std::lock_guard<std::mutex> g(m_);
      states_.push_back(state);
      cv_.notify_all();
    };
  }
  // The state of the n-th change (1-based), or 0xFFFFFFFF when it did not come within 10 s.
  std::uint32_t Wait(std::size_t n) {
    std::unique_lock<std::mutex> g(m_);
    if (!cv_.wait_for(g, std::chrono::seconds(10), [&] { return states_.size() >= n; })) return 0xFFFFFFFF;
    return states_[n - 1];
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> g(m_);
    return states_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::uint32_t> states_;
};

class PrivacyOnVirtualDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    win::VirtualDesktop::Config c;
    c.width = 640;
    c.height = 240;
    c.monitors = {win::MonitorDesc{"\\\\.\\DISPLAY1", {0, 0, 320, 240}, {0, 0, 320, 240}, true},
                  win::MonitorDesc{"\\\\.\\DISPLAY2", {320, 0, 640, 240}, {320, 0, 640, 240}, false}};
    desktop_ = std::make_shared<win::VirtualDesktop>(c);
    win::UseScreen(desktop_);
  }
  void TearDown() override {
    privacy_.reset();
    win::UseScreen(nullptr);
  }
  Privacy& P() {
    if (!privacy_) privacy_ = std::make_unique<Privacy>(changes_.Callback());
    return *privacy_;
  }
  // The fraction of black pixels in a rectangle of a 32-bit picture of the desktop.
  static double Black(const std::vector<win::BYTE>& pixels, win::RECT r) {
    std::size_t black = 0;
    for (win::LONG y = r.top; y < r.bottom; ++y)
      for (win::LONG x = r.left; x < r.right; ++x) {
        const std::size_t at = (static_cast<std::size_t>(y) * 640 + x) * 4;
        black += pixels[at] == 0 && pixels[at + 1] == 0 && pixels[at + 2] == 0;
      }
    return double(black) / double((r.right - r.left) * (r.bottom - r.top));
  }
  std::vector<win::BYTE> Captured() {
    std::vector<win::BYTE> out(640 * 240 * 4);
    EXPECT_TRUE(desktop_->Capture(win::RECT{0, 0, 640, 240}, out.data(), 640 * 4));
    return out;
  }

  std::shared_ptr<win::VirtualDesktop> desktop_;
  Changes changes_;
  std::unique_ptr<Privacy> privacy_;
};

TEST_F(PrivacyOnVirtualDesktop, BlankWindowsShowLocallyButNotInTheServedPicture) {
  const std::vector<win::BYTE> before = Captured();
  ASSERT_LT(Black(before, {0, 0, 640, 240}), 0.5) << "the built-in picture is not black";
  P().RequestPrivacy(kBlank, kFirst, true);
  ASSERT_EQ(changes_.Wait(1), kBlank);
  EXPECT_EQ(P().GetPrivacyState(), kBlank);

  // One window per monitor, covering it, topmost, of the blank class.
  const std::vector<win::HWND> windows = P().BlankWindows();
  ASSERT_EQ(windows.size(), 2u);
  const win::RECT expected[] = {{0, 0, 320, 240}, {320, 0, 640, 240}};
  for (std::size_t i = 0; i < windows.size(); ++i) {
    win::RECT r;
    ASSERT_TRUE(win::GetLayerWindowRect(windows[i], &r));
    EXPECT_EQ(r, expected[i]);
    char name[64] = {};
    win::GetClassName(windows[i], name, sizeof name);
    EXPECT_STREQ(name, "HalvekPrivacyBlank");
    EXPECT_TRUE(win::IsLayerWindowVisible(windows[i]));
    EXPECT_NE(win::GetWindowLongPtr(windows[i], win::GWL_EXSTYLE) & win::WS_EX_TOPMOST, 0);
  }
  EXPECT_EQ(desktop_->ComposedWindowCount(), 2u);

  // The person at the machine sees black (and the light text); the capture sees the desktop.
  const std::vector<win::BYTE> local = desktop_->LocalPixels();
  EXPECT_GT(Black(local, expected[0]), 0.8);
  EXPECT_GT(Black(local, expected[1]), 0.8);
  bool text = false;
  for (std::size_t at = 0; at + 3 < local.size() && !text; at += 4) text = local[at] == 0xC8 && local[at + 2] == 0xC8;
  EXPECT_TRUE(text) << "the blank window's text in light grey";
  EXPECT_EQ(Captured(), before);

  P().RequestPrivacy(0, kFirst, true);
  ASSERT_EQ(changes_.Wait(2), 0u);
  EXPECT_TRUE(P().BlankWindows().empty());
  EXPECT_EQ(desktop_->ComposedWindowCount(), 0u);
  EXPECT_EQ(desktop_->LocalPixels(), before);
  for (win::HWND w : windows) EXPECT_FALSE(win::IsWindow(w));
}

TEST_F(PrivacyOnVirtualDesktop, PhysicalInputDroppedWhileInjectedInputPasses) {
  P().RequestPrivacy(kInput, kFirst, true);
  ASSERT_EQ(changes_.Wait(1), kInput);
  EXPECT_TRUE(desktop_->PhysicalInputBlocked());
  desktop_->TakeInput();

  desktop_->PhysicalKey('Q', false, true);
  desktop_->PhysicalKey('Q', false, false);
  desktop_->PhysicalMove(win::POINT{5, 5});
  desktop_->PhysicalButton(1, true);
  win::INPUT key;
  key.type = win::INPUT_KEYBOARD;
  key.ki.wVk = 'A';
  ASSERT_EQ(win::SendInput(1, &key, sizeof key), 1u);
  const std::vector<win::VirtualDesktop::InputEvent> seen = desktop_->TakeInput();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].vk, 'A');
  EXPECT_FALSE(seen[0].physical);
  EXPECT_EQ(desktop_->DroppedPhysicalEvents(), 4u);
  EXPECT_FALSE(win::GetAsyncKeyState('Q') & 0x8000);

  P().RequestPrivacy(0, kFirst, true);
  ASSERT_EQ(changes_.Wait(2), 0u);
  desktop_->PhysicalKey('Q', false, true);
  const std::vector<win::VirtualDesktop::InputEvent> after = desktop_->TakeInput();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].physical);
  EXPECT_EQ(desktop_->BlockRequests(), (std::vector<bool>{true, false}));
}

// The state word after each request, from the state the table's rows leave behind.
TEST_F(PrivacyOnVirtualDesktop, StateBitsOfEachChange) {
  struct Step {
    const char* what;
    int flags;
    bool allowed;
    std::uint32_t state;
  };
  const Step steps[] = {
      {"input block", kInput, true, kInput},
      {"and blanking", kInput | kBlank, true, kInput | kBlank},
      {"input back", kBlank, true, kBlank},
      {"all off", 0, true, 0},
      {"refused by the served user's setting", kInput | kBlank, false, kFailed},
      {"the failure describes the last change only", 0, true, 0},
      {"allowed again", kInput | kBlank, true, kInput | kBlank},
      {"switching off needs no permission", 0, false, 0},
  };
  std::size_t n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    P().RequestPrivacy(s.flags, kFirst, s.allowed);
    EXPECT_EQ(changes_.Wait(++n), s.state);
    EXPECT_EQ(P().GetPrivacyState(), s.state);
    EXPECT_EQ(P().BlankWindows().size(), (s.state & kBlank) ? 2u : 0u);
    EXPECT_EQ(desktop_->PhysicalInputBlocked(), (s.state & kInput) != 0);
  }
}

TEST_F(PrivacyOnVirtualDesktop, TheLastClientToSwitchOnOwnsTheEnd) {
  P().RequestPrivacy(kBlank, kFirst, true);
  ASSERT_EQ(changes_.Wait(1), kBlank);
  P().RequestPrivacy(kBlank | kInput, kSecond, true);
  ASSERT_EQ(changes_.Wait(2), kBlank | kInput);
  EXPECT_EQ(P().Owner(), kSecond);
  // The first one leaving changes nothing: the next change is the marker's.
  P().ReleasePrivacyOwner(kFirst);
  P().RequestPrivacy(kBlank | kInput, kSecond, true);
  ASSERT_EQ(changes_.Wait(3), kBlank | kInput);
  EXPECT_EQ(P().Owner(), kSecond);
  // The owner leaving ends it all.
  P().ReleasePrivacyOwner(kSecond);
  ASSERT_EQ(changes_.Wait(4), 0u);
  EXPECT_EQ(P().Owner(), nullptr);
  EXPECT_TRUE(P().BlankWindows().empty());
  EXPECT_EQ(changes_.Count(), 4u);
}

// The session panel, a window of another thread, is raised above the blank windows.
TEST_F(PrivacyOnVirtualDesktop, TheSessionPanelStaysAboveTheBlankWindows) {
  std::promise<win::HWND> made;
  std::thread panelThread([&made] {
    win::WNDCLASS wc;
    wc.lpfnWndProc = win::DefWindowProc;
    wc.lpszClassName = "CCONTROL_Win";
    win::RegisterClass(wc);
    win::HWND hwnd = win::CreateWindowEx(0, "CCONTROL_Win", "panel", win::WS_POPUP | win::WS_VISIBLE, 400, 180, 200, 50,
                                         nullptr, 0, nullptr);
    made.set_value(hwnd);
    win::MSG msg;
    while (win::GetMessage(&msg, nullptr, 0, 0) > 0) win::DispatchMessage(&msg);
    win::DestroyWindow(hwnd);
  });
  const win::HWND panel = made.get_future().get();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(win::GetWindowLongPtr(panel, win::GWL_EXSTYLE) & win::WS_EX_TOPMOST, 0);
  P().RequestPrivacy(kBlank, kFirst, true);
  EXPECT_EQ(changes_.Wait(1), kBlank);
  EXPECT_NE(win::GetWindowLongPtr(panel, win::GWL_EXSTYLE) & win::WS_EX_TOPMOST, 0);
  win::PostThreadMessage(win::GetWindowThreadProcessId(panel, nullptr), win::WM_QUIT, 0, 0);
  panelThread.join();
}

// Ctrl+Alt+Del or a locked screen makes the logon desktop the input desktop; the next check ends
// everything with bit 3. The check runs every 500 ms on the layer's clock, here a fake one.
TEST_F(PrivacyOnVirtualDesktop, ADesktopSwitchEndsPrivacyAtTheNextCheck) {
  win::FakeClock clock(1000);
  win::ScopedClock use(clock);
  win::SessionTable table;
  table.console = win::CurrentSessionId();
  table.sessions = {{table.console, false, 0, ""}};
  ASSERT_EQ(win::WriteSessionTable(table), 0u);
  P().RequestPrivacy(kInput | kBlank, kFirst, true);
  ASSERT_EQ(changes_.Wait(1), kInput | kBlank);

  // Checks on the same desktop change nothing.
  clock.Advance(Privacy::kCheckMs);
  clock.Advance(Privacy::kCheckMs);
  ASSERT_TRUE(clock.WaitForTimedWaiters(1, std::chrono::seconds(10)));
  EXPECT_EQ(changes_.Count(), 1u);

  ASSERT_EQ(win::SetSessionLocked(table.console, true), 0u);
  clock.Advance(Privacy::kCheckMs);
  EXPECT_EQ(changes_.Wait(2), kSwitched);
  EXPECT_EQ(P().Owner(), nullptr);
  EXPECT_TRUE(P().BlankWindows().empty());
  EXPECT_FALSE(desktop_->PhysicalInputBlocked());
  ASSERT_EQ(win::SetSessionLocked(table.console, false), 0u);
}

// The red ramp of the X server's first CRTC with gamma, empty where it has none.
std::vector<unsigned short> FirstRedRamp(Display* dpy) {
  std::vector<unsigned short> out;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy));
  for (int i = 0; res != nullptr && i < res->ncrtc && out.empty(); ++i) {
    if (XRRGetCrtcGammaSize(dpy, res->crtcs[i]) <= 0) continue;
    XRRCrtcGamma* g = XRRGetCrtcGamma(dpy, res->crtcs[i]);
    out.assign(g->red, g->red + g->size);
    XRRFreeGamma(g);
  }
  if (res != nullptr) XRRFreeScreenResources(res);
  return out;
}

// Every CRTC with gamma gets ramps no server starts with (Xvfb's may be all zero, as dark ones are).
void SetOwnRamps(Display* dpy) {
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy));
  for (int i = 0; res != nullptr && i < res->ncrtc; ++i) {
    const int size = XRRGetCrtcGammaSize(dpy, res->crtcs[i]);
    if (size <= 0) continue;
    XRRCrtcGamma* g = XRRAllocGamma(size);
    for (int v = 0; v < size; ++v) g->red[v] = g->green[v] = g->blue[v] = static_cast<unsigned short>(v * 97 + 1);
    XRRSetCrtcGamma(dpy, res->crtcs[i], g);
    XRRFreeGamma(g);
  }
  if (res != nullptr) XRRFreeScreenResources(res);
  XSync(dpy, False);
}

// A plain Xvfb as the platform's display, its CRTCs given ramps of their own.
class PrivacyOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      xvfb_ = std::make_unique<peers::XvfbServer>(320, 240, 24);
    } catch (const std::exception& e) {
      GTEST_SKIP() << e.what();
    }
    ASSERT_TRUE(win::UseX11Display(xvfb_->display()));
    dpy_.reset(XOpenDisplay(xvfb_->display().c_str()));
    ASSERT_NE(dpy_, nullptr);
    SetOwnRamps(dpy_.get());
  }
  void TearDown() override { win::UseScreen(nullptr); }

  std::unique_ptr<peers::XvfbServer> xvfb_;
  std::unique_ptr<Display, int (*)(Display*)> dpy_{nullptr, XCloseDisplay};
};

// A plain X server draws every window into the picture it serves: no blank window is made. Where
// its RandR has gamma ramps the monitors go dark instead, the served picture unchanged, and light
// again at the end; where it has none, bit 2 tells. The input block works beside either.
TEST_F(PrivacyOnX11, TheMonitorsGoDarkWhereTheServerCanAndTheStateSaysWhere) {
  const std::vector<unsigned short> lit = FirstRedRamp(dpy_.get());
  const std::uint32_t blanked = lit.empty() ? kFailed : kBlank | kDark;
  const auto dark = [&] {
    const std::vector<unsigned short> now = FirstRedRamp(dpy_.get());
    return !now.empty() && std::all_of(now.begin(), now.end(), [](unsigned short v) { return v == 0; });
  };
  std::vector<win::BYTE> before(320 * 240 * 4), after(320 * 240 * 4);
  ASSERT_TRUE(win::CurrentScreen()->Capture(win::RECT{0, 0, 320, 240}, before.data(), 320 * 4));
  {
    Changes changes;
    Privacy privacy(changes.Callback());
    privacy.RequestPrivacy(kBlank, kFirst, true);
    EXPECT_EQ(changes.Wait(1), blanked);
    EXPECT_TRUE(privacy.BlankWindows().empty());
    EXPECT_EQ(dark(), !lit.empty());
    ASSERT_TRUE(win::CurrentScreen()->Capture(win::RECT{0, 0, 320, 240}, after.data(), 320 * 4));
    EXPECT_EQ(after, before) << "the technician keeps seeing the desktop";
    privacy.RequestPrivacy(kBlank | kInput, kFirst, true);
    EXPECT_EQ(changes.Wait(2), kInput | blanked);
    privacy.RequestPrivacy(0, kFirst, true);
    EXPECT_EQ(changes.Wait(3), 0u);
    EXPECT_EQ(FirstRedRamp(dpy_.get()), lit);
    // Switched on again, the end of the privacy thread lights the monitors too.
    privacy.RequestPrivacy(kBlank, kFirst, true);
    EXPECT_EQ(changes.Wait(4), blanked);
  }
  EXPECT_EQ(FirstRedRamp(dpy_.get()), lit);
}

// Xvfb's own keyboard, a device of the server like a physical one (XTest's are the injected ones).
XDevice* OpenServersKeyboard(Display* dpy) {
  int major = 2, minor = 0, n = 0;
  if (XIQueryVersion(dpy, &major, &minor) != Success) return nullptr;
  XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &n);
  int id = 0;
  for (int i = 0; i < n; ++i)
    if (info[i].use == XISlaveKeyboard && std::strstr(info[i].name, "XTEST") == nullptr) id = info[i].deviceid;
  XIFreeDeviceInfo(info);
  return id != 0 ? XOpenDevice(dpy, static_cast<XID>(id)) : nullptr;
}

// Ctrl+Alt+Del switches no desktop on X: the person's chord on the keyboard itself ends blanking
// (the monitors lit) and the input block, alone or together, and the state says the desktop changed.
TEST_F(PrivacyOnX11, CtrlAltDelOnTheKeyboardEndsBlankingAndTheBlock) {
  const std::vector<unsigned short> lit = FirstRedRamp(dpy_.get());
  ASSERT_FALSE(lit.empty()) << "Xvfb's RandR has gamma ramps";
  XDevice* keyboard = OpenServersKeyboard(dpy_.get());
  ASSERT_NE(keyboard, nullptr);
  const auto chord = [&] {
    for (KeySym sym : {XK_Control_L, XK_Alt_L, XK_Delete})
      XTestFakeDeviceKeyEvent(dpy_.get(), keyboard, XKeysymToKeycode(dpy_.get(), sym), True, nullptr, 0, CurrentTime);
    for (KeySym sym : {XK_Delete, XK_Alt_L, XK_Control_L})
      XTestFakeDeviceKeyEvent(dpy_.get(), keyboard, XKeysymToKeycode(dpy_.get(), sym), False, nullptr, 0, CurrentTime);
    XSync(dpy_.get(), False);
  };
  struct Case {
    const char* what;
    int flags;
    std::uint32_t on;
  };
  const Case cases[] = {{"blanking alone", kBlank, kBlank | kDark},
                        {"the block alone", kInput, kInput},
                        {"both", kBlank | kInput, kBlank | kDark | kInput}};
  Changes changes;
  std::size_t n = 0;
  {
    Privacy privacy(changes.Callback());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      privacy.RequestPrivacy(c.flags, kFirst, true);
      ASSERT_EQ(changes.Wait(++n), c.on);
      EXPECT_NE(FirstRedRamp(dpy_.get()) == lit, (c.on & kBlank) != 0);
      chord();
      EXPECT_EQ(changes.Wait(++n), kSwitched);
      EXPECT_EQ(privacy.GetPrivacyState(), kSwitched);
      EXPECT_EQ(privacy.Owner(), nullptr);
      EXPECT_EQ(FirstRedRamp(dpy_.get()), lit);
      EXPECT_FALSE(win::LocalInputBlocked());
    }
    // Asked again afterwards, both hold again.
    privacy.RequestPrivacy(kBlank | kInput, kFirst, true);
    EXPECT_EQ(changes.Wait(++n), kBlank | kDark | kInput);
    EXPECT_NE(FirstRedRamp(dpy_.get()), lit);
    EXPECT_TRUE(win::LocalInputBlocked());
  }
  EXPECT_EQ(FirstRedRamp(dpy_.get()), lit);
  XCloseDevice(dpy_.get(), keyboard);
}

}  // namespace
