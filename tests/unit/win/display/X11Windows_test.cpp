// The screen's top-level windows on Xvfb as the window calls see them: stacking order, titles
// from _NET_WM_NAME or WM_NAME, the owning process, the iconic state, owners (transient-for),
// and a frame's client window as a window manager makes them.
#include <string>
#include <vector>

#include "XvfbFixture.h"
#include "win/display/ScreenWindows.h"

// Xlib's macros last.
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace {

using displaytest::XvfbTest;

// The helpers play a second X client: they change the display over the test's own connection dpy_,
// while the win calls look at it through the screen that Start made current. That is why Make and
// Cardinal end with XSync: the server must have handled the requests before a win call asks about
// them.
class X11Windows : public XvfbTest {
 protected:
  // The position is relative to the parent. A new window is stacked above its siblings, so the
  // order of the Make calls is also the stacking order, lowest first.
  Window Make(Window parent, int x, int y, int w, int h) {
    const Window win = XCreateSimpleWindow(dpy_, parent, x, y, unsigned(w), unsigned(h), 0, 0, 0);
    XMapWindow(dpy_, win);
    XSync(dpy_, False);
    return win;
  }
  // Without a type this writes one CARDINAL. With a type it writes two items, the value and a 0,
  // which is the layout of WM_STATE: the state, then the icon window (none).
  void Cardinal(Window w, const char* property, const char* type, long value) {
    const Atom t = type ? XInternAtom(dpy_, type, False) : XA_CARDINAL;
    // Xlib takes format 32 data as an array of long, even where long has 64 bits, so a 32-bit
    // element type would be read wrongly.
    long data[2] = {value, 0};
    XChangeProperty(dpy_, w, XInternAtom(dpy_, property, False), t, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(data), type ? 2 : 1);
    XSync(dpy_, False);
  }
  std::string Title(win::HWND hwnd) {
    char text[64];
    // The result counts the characters without the terminator, so it serves directly as the
    // string's length.
    const int n = win::InternalGetWindowText(hwnd, text, sizeof text);
    return std::string(text, std::size_t(n));
  }
  win::HWND At(int x, int y) { return win::WindowFromPoint({x, y}); }
};

TEST_F(X11Windows, TitlesProcessesAndTheStackingOrderOfTopLevelWindows) {
  // Leaves the test body when the display cannot be had, so it has to come before the first use of
  // dpy_.
  START_XVFB(320, 200, 24);
  const Window plain = Make(Root(), 0, 0, 100, 100);
  XStoreName(dpy_, plain, "Terminal");
  Cardinal(plain, "_NET_WM_PID", nullptr, 4321);
  const Window utf8 = Make(Root(), 110, 0, 100, 100);
  XStoreName(dpy_, utf8, "old name");
  // The literal is split after \xB1 because a hex escape takes in all hex digits that follow, and
  // the next letter, a, is one.
  const std::string name = "Ma\xC3\xB1" "ana - notes";  // the UTF-8 title wins over WM_NAME
  XChangeProperty(dpy_, utf8, XInternAtom(dpy_, "_NET_WM_NAME", False), XInternAtom(dpy_, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(name.data()), int(name.size()));
  // A window manager's frame: the title and the process are the client's, one level down.
  const Window frame = Make(Root(), 220, 0, 100, 100);
  // On the screen the client covers x 222 to 317 and y 20 to 97. So (250, 50) below hits the
  // client, while (225, 5) hits only the frame.
  const Window client = Make(frame, 2, 20, 96, 78);
  XStoreName(dpy_, client, "Framed client");
  // WM_STATE marks this child as the managed client; the frame itself carries no title, process or
  // state.
  Cardinal(client, "WM_STATE", "WM_STATE", 1);
  Cardinal(client, "_NET_WM_PID", nullptr, long(getpid()));
  XSync(dpy_, False);

  EXPECT_EQ(Title(At(50, 50)), "Terminal");
  EXPECT_EQ(win::GetWindowProcessId(At(50, 50)), 4321u);
  EXPECT_FALSE(win::IsWindowOfThisProcess(At(50, 50)));
  EXPECT_EQ(Title(At(150, 50)), name);
  // This window was given no _NET_WM_PID, and an unknown process reads as 0.
  EXPECT_EQ(win::GetWindowProcessId(At(150, 50)), 0u);
  EXPECT_EQ(At(250, 50), At(225, 5)) << "the frame is the top-level window";
  EXPECT_EQ(Title(At(250, 50)), "Framed client");
  EXPECT_TRUE(win::IsWindowOfThisProcess(At(250, 50)));
  char small[5];
  // Five bytes hold four characters and the terminator, so "Terminal" is cut to "Term".
  EXPECT_EQ(win::InternalGetWindowText(At(50, 50), small, sizeof small), 4);
  EXPECT_STREQ(small, "Term");

  // Topmost first: the order they were mapped in, reversed.
  std::vector<win::HWND> order;
  win::EnumDesktopWindows(
      nullptr,
      [](win::HWND hwnd, win::LPARAM data) -> win::BOOL {
        reinterpret_cast<std::vector<win::HWND>*>(data)->push_back(hwnd);
        return win::TRUE;
      },
      reinterpret_cast<win::LPARAM>(&order));
  EXPECT_EQ(order, (std::vector<win::HWND>{At(250, 50), At(150, 50), At(50, 50)}));
  int seen = 0;
  // The counter is 1 on the first call, which goes on, and 2 on the second, which stops. With
  // three windows on the screen, a final 2 shows that the third was not visited.
  win::EnumDesktopWindows(
      nullptr, [](win::HWND, win::LPARAM data) -> win::BOOL { return ++*reinterpret_cast<int*>(data) < 2; },
      reinterpret_cast<win::LPARAM>(&seen));
  EXPECT_EQ(seen, 2) << "the callback's FALSE stops it";
  (void)utf8;
}

TEST_F(X11Windows, IconicUnmappedOwnersAndAncestors) {
  START_XVFB(320, 200, 24);
  const Window main = Make(Root(), 0, 0, 150, 100);
  const Window dialog = Make(Root(), 160, 0, 80, 60);
  XSetTransientForHint(dpy_, dialog, main);
  const Window popup = Make(Root(), 250, 0, 60, 60);
  XSetTransientForHint(dpy_, popup, dialog);
  XSync(dpy_, False);
  // The handles are taken while all three windows are mapped; once the dialog is unmapped further
  // down, a point can no longer find it.
  const win::HWND hMain = At(10, 10), hDialog = At(170, 10), hPopup = At(260, 10);
  ASSERT_NE(hMain, hDialog);
  EXPECT_EQ(win::GetAncestor(hPopup, win::GA_ROOTOWNER), hMain) << "owners followed to the last";
  EXPECT_EQ(win::GetAncestor(hDialog, win::GA_ROOTOWNER), hMain);
  EXPECT_EQ(win::GetAncestor(hMain, win::GA_ROOTOWNER), hMain);
  EXPECT_EQ(win::GetAncestor(hPopup, win::GA_ROOT), hPopup);
  EXPECT_EQ(win::GetAncestor(hPopup, win::GA_PARENT), win::GetDesktopWindow());
  EXPECT_EQ(win::GetAncestor(win::GetDesktopWindow(), win::GA_ROOTOWNER), nullptr);
  EXPECT_EQ(At(400, 10), win::GetDesktopWindow()) << "off the screen: the desktop";

  EXPECT_FALSE(win::IsWindowIconic(hMain));
  // The window stays mapped on the server, so the property alone makes it iconic here.
  Cardinal(main, "WM_STATE", "WM_STATE", 3);  // iconic, as a window manager marks it
  EXPECT_TRUE(win::IsWindowIconic(hMain));
  EXPECT_FALSE(win::IsWindowIconic(hDialog));
  // The dialog has no WM_STATE, so this covers the other way to count as iconic.
  XUnmapWindow(dpy_, dialog);
  XSync(dpy_, False);
  EXPECT_TRUE(win::IsWindowIconic(hDialog)) << "not mapped";
  EXPECT_FALSE(win::IsWindowVisible(hDialog));
  EXPECT_FALSE(win::IsWindowIconic(win::GetDesktopWindow()));

  win::APPBARDATA bar;
  EXPECT_EQ(win::SHAppBarMessage(win::ABM_GETTASKBARPOS, &bar), win::UINT_PTR(0)) << "no taskbar here";
}

}  // namespace

namespace {

// The shell's panels (the taskbar) and its desktop window by their window type, also when the
// type is the client's under a frame; any other type, or none, is an ordinary window.
TEST_F(X11Windows, TaskbarAndShellDesktopByWindowType) {
  START_XVFB(320, 200, 24);
  // Atom is an unsigned long, so its address fits the format 32 rule without a copy into a long
  // array.
  auto typed = [&](Window w, const char* type) {
    const Atom value = XInternAtom(dpy_, type, False);
    XChangeProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
    XSync(dpy_, False);
  };
  EXPECT_EQ(win::GetShellWindow(), nullptr);
  // Made first so that the dialog and the frame, which overlap it, end up above it and are found
  // at their own points.
  const Window desktop = Make(Root(), 0, 0, 320, 170);
  typed(desktop, "_NET_WM_WINDOW_TYPE_DESKTOP");
  const Window dock = Make(Root(), 0, 170, 320, 30);
  typed(dock, "_NET_WM_WINDOW_TYPE_DOCK");
  const Window dialog = Make(Root(), 100, 50, 100, 60);
  typed(dialog, "_NET_WM_WINDOW_TYPE_DIALOG");
  const Window frame = Make(Root(), 220, 10, 90, 90);
  const Window client = Make(frame, 2, 20, 86, 68);
  Cardinal(client, "WM_STATE", "WM_STATE", 1);
  // Only the client gets the type, so the frame can count as a taskbar only through its child.
  typed(client, "_NET_WM_WINDOW_TYPE_DOCK");

  EXPECT_EQ(win::GetShellWindow(), At(10, 10));
  EXPECT_TRUE(win::IsTaskbarWindow(At(10, 180)));
  EXPECT_TRUE(win::IsTaskbarWindow(At(250, 50)));  // the frame of a typed client
  EXPECT_FALSE(win::IsTaskbarWindow(At(150, 70)));
  EXPECT_FALSE(win::IsTaskbarWindow(At(10, 10)));
  EXPECT_FALSE(win::IsTaskbarWindow(win::GetDesktopWindow()));
  EXPECT_FALSE(win::IsTaskbarWindow(nullptr));
}

}  // namespace
