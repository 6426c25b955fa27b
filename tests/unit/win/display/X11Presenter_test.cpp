// The presenter on an Xvfb display of the test's own: X windows for visible top-level windows,
// their pictures in XGetImage, and XTest input arriving as window messages on the window's thread.
#include "win/display/X11Presenter.h"

#include <cairo.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "tests/unit/win/display/XvfbFixture.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/display/Keys.h"
#include "win/gdi/DcAttributes.h"
#include "win/gdi/Font.h"
#include "win/gdi/GdiHandle.h"
#include "win/gdi/PenBrush.h"
#include "win/gdi/Shapes.h"
#include "win/gdi/Text.h"
#include "win/gdi/WindowPicture.h"
#include "win/ui/Attention.h"
#include "win/ui/MessageBox.h"
#include "win/ui/Paint.h"
#include "win/ui/WindowGeometry.h"

// Xlib's macros last, after every header they could disturb.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace uitest;

// Messages a window received, as its thread saw them.
class Recorder {
 public:
  // Runs on the window's thread while the test's thread searches the list, so each access takes
  // the lock. The window handle and the time are left empty because the tests compare just the
  // message and its two parameters.
  void Add(UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::mutex> guard(lock_);
    messages_.push_back(MSG{nullptr, message, wParam, lParam, 0});
  }
  // Waits (up to 10 s) for a message matching the predicate, after the first skip messages.
  bool WaitFor(const std::function<bool(const MSG&)>& match, MSG* found = nullptr) {
    // A thousand rounds of 10 ms make the 10 s. Each round searches from the oldest message, so
    // one recorded before the call satisfies the wait at once.
    for (int i = 0; i < 1000; ++i) {
      {
        // The inner scope frees the lock before the sleep, so the window's thread can add messages
        // meanwhile. The predicate runs under this lock, which is not recursive, so it must not
        // call back into the recorder.
        std::lock_guard<std::mutex> guard(lock_);
        for (const MSG& m : messages_)
          if (match(m)) {
            if (found) *found = m;
            return true;
          }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Gives the oldest message with this number; when a later one is meant, use the predicate form
  // to tell them apart.
  bool WaitFor(UINT message, MSG* found = nullptr) {
    return WaitFor([message](const MSG& m) { return m.message == message; }, found);
  }
  // The keyboard messages in order.
  std::vector<MSG> Keys() {
    // Gives a copy, so the caller can walk it without the lock while the window's thread goes on
    // recording. Wait for the last expected key message first, or the copy may be cut short.
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<MSG> keys;
    for (const MSG& m : messages_)
      if (m.message >= WM_KEYDOWN && m.message <= WM_SYSCHAR) keys.push_back(m);
    return keys;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    messages_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<MSG> messages_;
};

class PresenterTest : public displaytest::XvfbTest {
 protected:
  // The presenter was started on the base fixture's display, so it is stopped before the base
  // tears its own things down.
  void TearDown() override {
    win::StopPresenter();
    XvfbTest::TearDown();
  }

  // Waits until the condition holds on the test's own X connection (up to 10 s).
  bool Eventually(const std::function<bool()>& condition) {
    // The condition is tried before the first sleep, so a state already reached costs no wait. It
    // may run many times, so whatever it allocates it must free on each try.
    for (int i = 0; i < 1000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The zero test comes first because PresenterXWindow gives 0 for a window without an X window.
  // IsViewable asks more than mapped: the ancestors must be mapped too.
  bool Mapped(Window w) {
    XWindowAttributes a;
    return w != 0 && XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }

  // Looks at the root's direct children only, so a window put inside another window's frame would
  // not be found.
  bool AmongRootChildren(Window w) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy_, Root(), &root, &parent, &children, &count)) return false;
    bool found = false;
    for (unsigned i = 0; i < count; ++i) found = found || children[i] == w;
    // Xlib allocates the list and the caller frees it; it stays null when the root has no
    // children.
    if (children) XFree(children);
    return found;
  }

  // The coordinates are relative to w, and the point must lie inside a viewable window, or the
  // server answers with an error instead of an image.
  unsigned long PixelAt(Window w, int x, int y) {
    XImage* image = XGetImage(dpy_, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return ~0ul;
    // The mask keeps the 24 colour bits. The failure value ~0ul has higher bits set, so it cannot
    // equal a colour a test waits for.
    const unsigned long p = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return p;
  }

  // Starts the presenter on the test's display, with the layer's headless switch off.
  bool StartOnOwnDisplay() {
    // The environment belongs to the whole process, so a value set outside or by an earlier test
    // would otherwise make StartPresenter refuse.
    unsetenv("HALVEK_HEADLESS");
    return StartPresenter(xvfb_->display());
  }

  // Shows hwnd at the place given and waits for its X window to be mapped; gives it, or 0.
  Window ShowMapped(HWND hwnd, int x, int y, int width, int height) {
    // The X window appears some time after this call returns, hence the wait that follows. Callers
    // must check for 0, which stands for a failed call as well as for a window not mapped in time.
    if (!SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_SHOWWINDOW)) return 0;
    if (!Eventually([&] { return Mapped(PresenterXWindow(hwnd)); })) return 0;
    return PresenterXWindow(hwnd);
  }

  // Sends the physical key that carries the keysym and adds no modifiers: for a capital B the
  // caller holds XK_Shift_L around XK_b.
  void Key(KeySym sym, bool down) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, sym), down, CurrentTime);
    XSync(dpy_, False);
  }
};

// The top-level window paints its colour; its child is at (60, 40), 30 × 20.
struct Scene {
  Recorder top, child;
  // Atomic because the test's thread changes it while the window's thread reads it in WM_PAINT.
  std::atomic<COLORREF> colour{RGB(255, 0, 0)};
  Handler childHandler;
  HWND childHwnd = nullptr;
  // Both handlers capture this, so a scene must stay where it is and outlive its window. The tests
  // declare it before the LoopThread, which is therefore destroyed first.
  Handler topHandler = [this](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    top.Add(message, wParam, lParam);
    if (message == WM_CREATE) {
      // Made inside the parent's WM_CREATE, so the child belongs to the same thread and exists
      // before the parent is first shown.
      childHwnd = MakeWindow(&childHandler, hwnd, WS_CHILD | WS_VISIBLE, 5);
      MoveWindow(childHwnd, 60, 40, 30, 20, TRUE);
    }
    if (message == WM_PAINT) {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      UniqueBrush brush(CreateSolidBrush(colour.load()));
      RECT client;
      GetClientRect(hwnd, &client);
      FillRect(dc, client, brush.get());
      EndPaint(hwnd, &ps);
      return 0;
    }
    // The default handling matters to the tests too: it is what destroys the window after
    // WM_CLOSE.
    return DefWindowProc(hwnd, message, wParam, lParam);
  };
  // Fills in childHandler before any window exists, since the top window's WM_CREATE hands its
  // address to the child.
  Scene() {
    childHandler = [this](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
      child.Add(message, wParam, lParam);
      return DefWindowProc(hwnd, message, wParam, lParam);
    };
  }
};

TEST_F(PresenterTest, AVisibleWindowAppearsAndRepaintsShowInTheXWindow) {
  START_XVFB(320, 240, 24);
  Watchdog watchdog(std::chrono::seconds(60));
  ASSERT_TRUE(StartOnOwnDisplay());
  Scene scene;
  LoopThread loop(scene.topHandler);
  HWND hwnd = loop.hwnd();
  EXPECT_EQ(PresenterXWindow(hwnd), 0u) << "hidden windows have no X window";
  const Window xwin = ShowMapped(hwnd, 20, 30, 120, 80);
  ASSERT_NE(xwin, 0u);
  EXPECT_TRUE(AmongRootChildren(xwin));
  XWindowAttributes a;
  ASSERT_TRUE(XGetWindowAttributes(dpy_, xwin, &a));
  EXPECT_EQ(a.width, 120);
  EXPECT_EQ(a.height, 80);
  EXPECT_EQ(a.x, 20);
  EXPECT_EQ(a.y, 30);
  // RGB(255, 0, 0) keeps red in the low byte, while the X pixel has it in the high one, hence
  // 0xFF0000. The point (10, 10) lies clear of the child, which starts at (60, 40).
  EXPECT_TRUE(Eventually([&] { return PixelAt(xwin, 10, 10) == 0xFF0000; }));

  ASSERT_TRUE(SetWindowText(hwnd, "Halvek title"));
  EXPECT_TRUE(Eventually([&] {
    char* name = nullptr;
    const bool same = XFetchName(dpy_, xwin, &name) && name && std::string(name) == "Halvek title";
    if (name) XFree(name);
    return same;
  })) << "the X window's title follows the window text";

  // The colour is stored before the window is invalidated; the other way round, the repaint could
  // still read the old red.
  scene.colour = RGB(0, 0, 255);
  ASSERT_TRUE(InvalidateRect(hwnd, nullptr, TRUE));
  EXPECT_TRUE(Eventually([&] { return PixelAt(xwin, 10, 10) == 0x0000FF; })) << "the repaint reaches X";

  ShowWindow(hwnd, SW_HIDE);
  // Two separate facts: the presenter has dropped its X window for hwnd, and the server no longer
  // lists it.
  EXPECT_TRUE(Eventually([&] { return PresenterXWindow(hwnd) == 0 && !AmongRootChildren(xwin); }));
}

TEST_F(PresenterTest, XInputArrivesAsWindowMessages) {
  START_XVFB(320, 240, 24);
  Watchdog watchdog(std::chrono::seconds(60));
  ASSERT_TRUE(StartOnOwnDisplay());
  Scene scene;
  LoopThread loop(scene.topHandler);
  HWND hwnd = loop.hwnd();
  const Window xwin = ShowMapped(hwnd, 20, 30, 120, 80);
  ASSERT_NE(xwin, 0u);

  // A click in the window, then one in the child, each in the receiver's client coordinates.
  XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), 20 + 15, 30 + 12, CurrentTime);
  XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
  XSync(dpy_, False);
  MSG down, up;
  // The input travels through the server and the presenter to the window's thread, so each message
  // is waited for rather than read at once.
  ASSERT_TRUE(scene.top.WaitFor(WM_LBUTTONDOWN, &down));
  EXPECT_EQ(GET_X_LPARAM(down.lParam), 15);
  EXPECT_EQ(GET_Y_LPARAM(down.lParam), 12);
  // The button state in wParam is the one after the event: set in the press, clear in the release.
  EXPECT_EQ(down.wParam & MK_LBUTTON, MK_LBUTTON);
  ASSERT_TRUE(scene.top.WaitFor(WM_LBUTTONUP, &up));
  EXPECT_EQ(up.wParam & MK_LBUTTON, 0u);
  EXPECT_TRUE(scene.top.WaitFor(WM_MOUSEMOVE));

  // XTest takes root coordinates: the window's origin (20, 30), the child's offset (60, 40) and a
  // point (7, 3) inside the child add up to (87, 73). The child must see just (7, 3).
  XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), 20 + 60 + 7, 30 + 40 + 3, CurrentTime);
  XTestFakeButtonEvent(dpy_, 3, True, CurrentTime);
  XTestFakeButtonEvent(dpy_, 3, False, CurrentTime);
  // X reports the wheel as buttons, 4 being one notch up, which must become a delta of +120. The
  // message is expected at the top-level window although the pointer is over the child.
  XTestFakeButtonEvent(dpy_, 4, True, CurrentTime);
  XTestFakeButtonEvent(dpy_, 4, False, CurrentTime);
  XSync(dpy_, False);
  MSG right;
  ASSERT_TRUE(scene.child.WaitFor(WM_RBUTTONDOWN, &right));
  EXPECT_EQ(GET_X_LPARAM(right.lParam), 7);
  EXPECT_EQ(GET_Y_LPARAM(right.lParam), 3);
  MSG wheel;
  ASSERT_TRUE(scene.top.WaitFor(WM_MOUSEWHEEL, &wheel));
  // The delta is the high word of wParam and is signed, so it is narrowed to short before the
  // comparison.
  EXPECT_EQ(static_cast<short>(wheel.wParam >> 16), 120);

  // Keys: virtual-key codes with WM_CHAR for the characters, shifted and not.
  XSetInputFocus(dpy_, xwin, RevertToPointerRoot, CurrentTime);
  XSync(dpy_, False);
  // XTest keys go to the window with the X focus. Waiting for the activation makes sure the focus
  // change has reached the window before the first key is sent.
  ASSERT_TRUE(scene.top.WaitFor([](const MSG& m) { return m.message == WM_ACTIVATE && m.wParam == WA_ACTIVE; }));
  Key(XK_a, true);
  Key(XK_a, false);
  Key(XK_Shift_L, true);
  Key(XK_b, true);
  Key(XK_b, false);
  Key(XK_Shift_L, false);
  Key(XK_Return, true);
  Key(XK_Return, false);
  // Return's release is the last key event sent, so once it is recorded the earlier key messages
  // are in the list as well.
  ASSERT_TRUE(scene.top.WaitFor([](const MSG& m) { return m.message == WM_KEYUP && m.wParam == VK_RETURN; }));
  struct Expected {
    UINT message;
    WPARAM wParam;
  };
  // The key code is 'B' with or without Shift, and only WM_CHAR tells the case. Shift gives no
  // character, and neither does a release.
  const Expected expected[] = {
      {WM_KEYDOWN, 'A'},      {WM_CHAR, 'a'},       {WM_KEYUP, 'A'},     {WM_KEYDOWN, VK_SHIFT},
      {WM_KEYDOWN, 'B'},      {WM_CHAR, 'B'},       {WM_KEYUP, 'B'},     {WM_KEYUP, VK_SHIFT},
      {WM_KEYDOWN, VK_RETURN}, {WM_CHAR, '\r'},     {WM_KEYUP, VK_RETURN},
  };
  const std::vector<MSG> keys = scene.top.Keys();
  // Fatal on a mismatch, because the loop indexes expected by the position in keys.
  ASSERT_EQ(keys.size(), std::size(expected));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].message, expected[i].message) << i;
    EXPECT_EQ(keys[i].wParam, expected[i].wParam) << i;
    const bool released = keys[i].message == WM_KEYUP;
    // Bit 31 of lParam is set for a release. The cast to 32 bits comes first so that sign
    // extension of a wider LPARAM cannot leave other bits after the shift.
    EXPECT_EQ((static_cast<std::uint32_t>(keys[i].lParam) >> 31) != 0, released) << "transition bit of " << i;
  }

  // The window manager's close: WM_DELETE_WINDOW becomes WM_CLOSE, and the window goes.
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = xwin;
  close.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server sends the event to the client that created the window,
  // here the presenter's connection.
  XSendEvent(dpy_, xwin, False, NoEventMask, &close);
  XSync(dpy_, False);
  EXPECT_TRUE(scene.top.WaitFor(WM_CLOSE));
  EXPECT_TRUE(Eventually([&] { return !IsWindow(hwnd) && !AmongRootChildren(xwin); }));
}

TEST_F(PresenterTest, TheDisplaysResizeReachesTheWindow) {
  START_XVFB(320, 240, 24);
  Watchdog watchdog(std::chrono::seconds(60));
  ASSERT_TRUE(StartOnOwnDisplay());
  Scene scene;
  LoopThread loop(scene.topHandler);
  HWND hwnd = loop.hwnd();
  const Window xwin = ShowMapped(hwnd, 0, 0, 100, 60);
  ASSERT_NE(xwin, 0u);
  // The resize comes from the test's own connection, so the presenter learns of it only through
  // the server.
  XResizeWindow(dpy_, xwin, 150, 90);
  XSync(dpy_, False);
  MSG size;
  // The width is part of the match because a WM_SIZE for the first 100 × 60 may already be
  // recorded. The low word holds the width, the high word the height.
  ASSERT_TRUE(scene.top.WaitFor([](const MSG& m) { return m.message == WM_SIZE && GET_X_LPARAM(m.lParam) == 150; }, &size));
  EXPECT_EQ(GET_Y_LPARAM(size.lParam), 90);
  RECT client;
  ASSERT_TRUE(GetClientRect(hwnd, &client));
  EXPECT_EQ(client, (RECT{0, 0, 150, 90}));
  // The point (140, 85) lies outside the old 100 × 60, so its colour shows that the added area was
  // painted.
  EXPECT_TRUE(Eventually([&] { return PixelAt(xwin, 140, 85) == 0xFF0000; })) << "the new area is painted";
}

// Position among the root's children, bottom first; -1 when absent.
int StackingIndex(Display* dpy, Window root, Window w) {
  Window r, parent, *children = nullptr;
  unsigned count = 0;
  // XQueryTree lists the children from bottom to top, so a larger index means nearer the front.
  if (!XQueryTree(dpy, root, &r, &parent, &children, &count)) return -1;
  int at = -1;
  for (unsigned i = 0; i < count; ++i)
    if (children[i] == w) at = int(i);
  if (children) XFree(children);
  return at;
}

TEST_F(PresenterTest, ForegroundRaisesTheXWindowAndABeepRingsTheBell) {
  START_XVFB(320, 240, 24);
  Watchdog watchdog(std::chrono::seconds(60));
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  ASSERT_TRUE(XkbQueryExtension(dpy_, &opcode, &event, &error, &major, &minor));
  // Selected before the beep, since the server reports bells only to clients that have asked for
  // them by then.
  ASSERT_TRUE(XkbSelectEvents(dpy_, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask));
  ASSERT_TRUE(StartOnOwnDisplay());
  Scene first, second;
  LoopThread a(first.topHandler), b(second.topHandler);
  const Window lower = ShowMapped(a.hwnd(), 10, 10, 120, 80);
  const Window upper = ShowMapped(b.hwnd(), 40, 30, 120, 80);
  ASSERT_NE(lower, 0u);
  ASSERT_NE(upper, 0u);
  // The window shown second must start on top, or the raise checked below would prove nothing.
  ASSERT_LT(StackingIndex(dpy_, Root(), lower), StackingIndex(dpy_, Root(), upper));
  ASSERT_TRUE(SetForegroundWindow(a.hwnd()));
  EXPECT_EQ(LastForegroundWindow(), a.hwnd());
  EXPECT_TRUE(Eventually([&] { return StackingIndex(dpy_, Root(), lower) > StackingIndex(dpy_, Root(), upper); }));

  // Empties the record of beeps, so that the next call returns just the one made here.
  TakeMessageBeeps();
  ASSERT_TRUE(MessageBeep(MB_ICONASTERISK));
  EXPECT_EQ(TakeMessageBeeps(), std::vector<UINT>{MB_ICONASTERISK});
  EXPECT_TRUE(Eventually([&] {
    while (XPending(dpy_) > 0) {
      XEvent e;
      XNextEvent(dpy_, &e);
      // The Xkb events share one event code, the base returned by XkbQueryExtension; xkb_type
      // tells the bell from the others.
      if (e.type == event && reinterpret_cast<XkbEvent&>(e).any.xkb_type == XkbBellNotify) return true;
    }
    return false;
  })) << "the display's bell rang";
}

TEST_F(PresenterTest, SwitchedOffBySettingTheLayerStaysHeadless) {
  START_XVFB(64, 64, 24);
  setenv("HALVEK_HEADLESS", "1", 1);
  EXPECT_FALSE(StartPresenter(xvfb_->display()));
  EXPECT_FALSE(PresenterRunning());
  // Cleared before the next call, so that its failure comes from the missing display and not from
  // the switch.
  unsetenv("HALVEK_HEADLESS");
  EXPECT_FALSE(StartPresenter(":999")) << "no such display";
}

// A picture with text and shapes, compared with the reference in tests/fixtures with a tolerance
// for antialiased edges (font versions may move them a little).
TEST_F(PresenterTest, AWindowPictureMatchesTheReference) {
  START_XVFB(320, 240, 24);
  Watchdog watchdog(std::chrono::seconds(60));
  ASSERT_TRUE(StartOnOwnDisplay());
  Handler draw = [](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (message != WM_PAINT) return DefWindowProc(hwnd, message, wParam, lParam);
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    // Covers the whole 160 × 100 client area that ShowMapped asks for below, so no pixel of the
    // picture is left undefined.
    FillRect(dc, RECT{0, 0, 160, 100}, GetSysColorBrush(COLOR_BTNFACE));
    // A negative height asks for the character height, here 13 pixels, rather than the height of
    // the line cell.
    UniqueFont font(CreateFont(-13, 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, "MS Shell Dlg"));
    SelectObject(dc, font.get());
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0, 0, 128));
    RECT title{0, 4, 160, 24};
    DrawText(dc, "Halvek &Remote", -1, &title, DT_CENTER | DT_SINGLELINE | DT_VCENTER);
    UniqueBrush green(CreateSolidBrush(RGB(0, 160, 0)));
    SelectObject(dc, green.get());
    Ellipse(dc, 10, 30, 50, 70);
    SelectObject(dc, GetStockObject(WHITE_BRUSH));
    RoundRect(dc, 60, 30, 150, 90, 12, 12);
    SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    RECT body{66, 36, 144, 84};
    SetTextColor(dc, RGB(0, 0, 0));
    DrawText(dc, "Text that wraps in a box", -1, &body, DT_WORDBREAK);
    // Stock objects have replaced both the font and the green brush by now, so neither is still
    // selected when its owner goes out of scope.
    SelectObject(dc, GetStockObject(BLACK_BRUSH));
    EndPaint(hwnd, &ps);
    return 0;
  };
  LoopThread loop(draw);
  ASSERT_NE(ShowMapped(loop.hwnd(), 10, 10, 160, 100), 0u);
  SendMessage(loop.hwnd(), WM_NULL, 0, 0);  // after its queue ran, the window has painted
  // With a null rectangle GetUpdateRect just tells whether an area still waits for painting; the
  // picture is taken once none does.
  ASSERT_TRUE(Eventually([&] { return !GetUpdateRect(loop.hwnd(), nullptr, FALSE); }));
  const std::string path = root_->path() + "/picture.png";
  ASSERT_TRUE(SaveWindowPicture(loop.hwnd(), path));
  // Keeps a second copy at the path the variable names, for looking at the result by eye; its
  // success does not affect the test.
  if (const char* keep = getenv("HALVEK_KEEP_PICTURE")) SaveWindowPicture(loop.hwnd(), keep);

  struct SurfaceFree {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
  };
  std::unique_ptr<cairo_surface_t, SurfaceFree> ownsOurs(cairo_image_surface_create_from_png(path.c_str()));
  std::unique_ptr<cairo_surface_t, SurfaceFree> ownsReference(
      cairo_image_surface_create_from_png(HALVEK_FIXTURES "/win/window_picture.png"));
  cairo_surface_t* ours = ownsOurs.get();
  cairo_surface_t* reference = ownsReference.get();
  // Cairo returns a surface object even when the file cannot be read, so the status, not the
  // pointer, shows a failure.
  ASSERT_EQ(cairo_surface_status(ours), CAIRO_STATUS_SUCCESS);
  ASSERT_EQ(cairo_surface_status(reference), CAIRO_STATUS_SUCCESS);
  // Equal sizes are required before the comparison, which walks both pictures with the width and
  // height of the first.
  ASSERT_EQ(cairo_image_surface_get_width(ours), cairo_image_surface_get_width(reference));
  ASSERT_EQ(cairo_image_surface_get_height(ours), cairo_image_surface_get_height(reference));
  const int w = cairo_image_surface_get_width(ours), h = cairo_image_surface_get_height(ours);
  int far = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Rows are found by each surface's own stride, which may exceed the width times four bytes.
      const unsigned char* a = cairo_image_surface_get_data(ours) + y * cairo_image_surface_get_stride(ours) + x * 4;
      const unsigned char* b =
          cairo_image_surface_get_data(reference) + y * cairo_image_surface_get_stride(reference) + x * 4;
      // Compares three of the four bytes of a pixel. One of them off by more than 48 is enough,
      // and the break counts the pixel once.
      for (int c = 0; c < 3; ++c)
        if (std::abs(a[c] - b[c]) > 48) {
          ++far;
          break;
        }
    }
  // For 160 × 100 the limit is 16000 / 100, so 160 pixels may differ.
  EXPECT_LE(far, w * h / 100) << "more than 1% of the pixels differ clearly from the reference";
}

}  // namespace
