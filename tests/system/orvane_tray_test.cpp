// The program's icon in a real XEmbed tray (trayer) on an Xvfb display with openbox, used as a
// person uses it: the icon docks with the program's tip, a right click and a single click open the
// tray menu, a double click opens the main window, the icon changes while a viewer is connected,
// and a restarted tray gets the icon again; as an item of a StatusNotifierWatcher, the host's
// calls do the same.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/support/SessionBusDouble.h"
#include "tests/support/VncAuthHandshake.h"
#include "tests/system/Announcement.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/WindowPicture.h"

// Last: its macros clash with the names above.
#include "tests/support/XEmbedTrayHost.h"

namespace {

using peers::Millis;
using systemtest::ReadAnnouncement;

// The program's windows come and go while the test walks the tree: an error about a window that
// has just gone is no failure (Xlib's default handler would end the test process).
const auto kQuietXErrors = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

bool Eventually(const std::function<bool()>& condition, int tries = 1500) {
  for (int i = 0; i < tries; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(Millis(10));
  }
  return false;
}

bool RootHas(Display* dpy, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, name, False), 0, 1, False,
                                        AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
                     count >= 1;
  if (data) XFree(data);
  return found;
}

std::string WindowName(Display* dpy, Window w) {
  std::string name = testsupport::NameOf(dpy, w);
  if (!name.empty()) return name;
  char* plain = nullptr;
  if (XFetchName(dpy, w, &plain) && plain != nullptr) name = plain;
  if (plain) XFree(plain);
  return name;
}

// A viewable window of the name at least minWidth wide, anywhere in the tree (openbox frames the
// program's windows); 0 when there is none.
Window FindShown(Display* dpy, const std::string& name, int minWidth) {
  std::vector<Window> todo{DefaultRootWindow(dpy)};
  for (std::size_t i = 0; i < todo.size() && i < 4096; ++i) {
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, todo[i], &rootReturn, &parent, &children, &n)) continue;
    for (unsigned int c = 0; c < n; ++c) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(dpy, children[c], &a) || a.map_state != IsViewable) continue;
      if (a.width >= minWidth && WindowName(dpy, children[c]) == name) {
        const Window found = children[c];
        XFree(children);
        return found;
      }
      todo.push_back(children[c]);
    }
    if (children) XFree(children);
  }
  return 0;
}

// The viewable override-redirect windows on the root (popup menus, tooltips).
std::set<Window> Popups(Display* dpy) {
  std::set<Window> out;
  Window rootReturn = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &rootReturn, &parent, &children, &n)) return out;
  for (unsigned int c = 0; c < n; ++c) {
    XWindowAttributes a;
    if (XGetWindowAttributes(dpy, children[c], &a) && a.map_state == IsViewable && a.override_redirect)
      out.insert(children[c]);
  }
  if (children) XFree(children);
  return out;
}

// A popup that is not among `before`, 0 while there is none.
Window NewPopup(Display* dpy, const std::set<Window>& before) {
  for (Window w : Popups(dpy))
    if (before.count(w) == 0) return w;
  return 0;
}

// The screen's pixels under a rectangle of the root, as 0xRRGGBB values row by row.
std::vector<unsigned long> Pixels(Display* dpy, const XRectangle& r) {
  std::vector<unsigned long> out;
  if (r.width == 0 || r.height == 0) return out;
  XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), r.x, r.y, r.width, r.height, AllPlanes, ZPixmap);
  if (!image) return out;
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x) out.push_back(XGetPixel(image, x, y) & 0xFFFFFF);
  XDestroyImage(image);
  return out;
}

// Writes the pixels of a root rectangle as a PNG.
bool SavePicture(Display* dpy, const XRectangle& r, const std::string& path) {
  const std::vector<unsigned long> pixels = Pixels(dpy, r);
  if (pixels.empty()) return false;
  win::BITMAPINFO info;
  info.bmiHeader.biWidth = r.width;
  info.bmiHeader.biHeight = -static_cast<int>(r.height);
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  const win::HBITMAP canvas = win::CreateDIBSection(nullptr, info, win::DIB_RGB_COLORS, &bits);
  if (canvas == nullptr || bits == nullptr) return false;
  auto* out = static_cast<std::uint32_t*>(bits);
  for (std::size_t i = 0; i < pixels.size(); ++i) out[i] = static_cast<std::uint32_t>(pixels[i]);
  const bool ok = win::SaveBitmapPng(canvas, path);
  win::DeleteObject(canvas);
  return ok;
}

// Where pictures of the screen go for people to look at.
std::string PictureFolder() {
  const char* asked = std::getenv("HALVEK_SCREENS_DIR");
  const std::string folder = asked != nullptr && asked[0] != '\0' ? asked : HALVEK_PICTURES;
  std::filesystem::create_directories(folder);
  return folder;
}

class OrvaneTray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (peers::FindProgram("trayer").empty() || peers::FindProgram("openbox").empty())
      GTEST_SKIP() << "trayer or openbox is missing (scripts/deps installs them)";
    xvfb_ = std::make_unique<peers::XvfbServer>(800, 600, 24);
    dpy_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
    manager_ = std::make_unique<peers::Process>(std::vector<std::string>{"openbox", "--sm-disable"}, xvfb_->Env());
    ASSERT_TRUE(Eventually([&] { return RootHas(dpy_, "_NET_SUPPORTING_WM_CHECK") && RootHas(dpy_, "_NET_WORKAREA"); }));
    tray_ = testsupport::StartTrayer(xvfb_->Env());
    ASSERT_TRUE(Eventually([&] { return testsupport::TrayOwner(dpy_) != 0; })) << "trayer took no tray selection";
  }
  void TearDown() override {
    if (orvane_) orvane_->Stop();
    orvane_.reset();
    tray_.reset();
    manager_.reset();
    if (dpy_) XCloseDisplay(dpy_);
    xvfb_.reset();
  }

  // Started for remote control: the main window starts hidden, the icon is the way to it. Without
  // a session bus named, the icon goes to the X tray.
  void StartOrvane(const std::string& bus = "", bool rc = true) {
    std::vector<std::string> argv{HALVEK_ORVANE};
    if (rc) argv.push_back("-rc");
    orvane_ = std::make_unique<peers::Process>(
        argv,
        std::vector<std::string>{"HALVEK_PRINT_PASSWORD=1", "HALVEK_ROOT=" + dir_.File("root"),
                                 "HOME=" + dir_.File("home"), "XDG_CONFIG_HOME=", "DBUS_SESSION_BUS_ADDRESS=" + bus,
                                 "DISPLAY=" + xvfb_->display(),
                                 "HALVEK_PORT_BASE=" + std::to_string(peers::FreeLoopbackPort())});
    served_ = ReadAnnouncement(*orvane_);
    ASSERT_TRUE(served_) << orvane_->Output(peers::Stream::kErr);
  }

  void Xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    const peers::RunResult r = peers::Run(argv, xvfb_->Env(), Millis(10000));
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  void PointAt(Window icon) {
    const XPoint at = testsupport::OnRoot(dpy_, icon, 2, 2);
    Xdotool({"mousemove", std::to_string(at.x), std::to_string(at.y)});
  }

  // The popup that opens after `click`, once it is drawn (more than one colour in it).
  Window PopupAfter(const std::function<void()>& click) {
    const std::set<Window> before = Popups(dpy_);
    click();
    Window popup = 0;
    Eventually([&] {
      popup = NewPopup(dpy_, before);
      if (popup == 0) return false;
      const std::vector<unsigned long> p = Pixels(dpy_, testsupport::RectOnRoot(dpy_, popup));
      return std::set<unsigned long>(p.begin(), p.end()).size() > 2;
    });
    return popup;
  }
  void CloseMenu(Window popup) {
    Xdotool({"key", "Escape"});
    ASSERT_TRUE(Eventually([&] { return Popups(dpy_).count(popup) == 0; })) << "the menu stayed after Escape";
  }

  peers::TempDir dir_;
  std::unique_ptr<peers::XvfbServer> xvfb_;
  Display* dpy_ = nullptr;
  std::unique_ptr<peers::Process> manager_, tray_, orvane_;
  std::optional<systemtest::Served> served_;
};

TEST_F(OrvaneTray, TheIconOpensTheMenuAndTheMainWindowAsClickedAndShowsAConnectedViewer) {
  ASSERT_NO_FATAL_FAILURE(StartOrvane());
  Window icon = 0;
  ASSERT_TRUE(Eventually([&] { return (icon = testsupport::DockedIcon(dpy_)) != 0; }))
      << "no icon in the tray\n" << orvane_->Output(peers::Stream::kErr);
  // It listens on loopback only (the settings' default) and has no gateway ID: it is reached there.
  EXPECT_EQ(testsupport::NameOf(dpy_, icon), "Halvek Remote - 127.0.0.1");
  const XRectangle iconRect = testsupport::RectOnRoot(dpy_, icon);
  std::vector<unsigned long> idle;
  ASSERT_TRUE(Eventually([&] {
    idle = Pixels(dpy_, iconRect);
    return std::set<unsigned long>(idle.begin(), idle.end()).size() > 2;
  })) << "the icon was never drawn";
  EXPECT_EQ(FindShown(dpy_, "Halvek Remote", 500), 0u) << "the main window shows before any click";

  // A right click: the tray menu at once, at the pointer.
  ASSERT_NO_FATAL_FAILURE(PointAt(icon));
  const Window menu = PopupAfter([&] { Xdotool({"click", "3"}); });
  ASSERT_NE(menu, 0u) << "no menu after a right click\n" << orvane_->Output(peers::Stream::kErr);
  const XRectangle menuRect = testsupport::RectOnRoot(dpy_, menu);
  EXPECT_GE(menuRect.height, 5 * 12) << "the menu has its items";
  EXPECT_TRUE(SavePicture(dpy_, menuRect, PictureFolder() + "/tray_menu_docked.en.png"));
  ASSERT_NO_FATAL_FAILURE(CloseMenu(menu));

  // One left click: the menu too, once the time for a second click has passed.
  const Window again = PopupAfter([&] { Xdotool({"click", "1"}); });
  ASSERT_NE(again, 0u) << "no menu after a single click";
  ASSERT_NO_FATAL_FAILURE(CloseMenu(again));
  EXPECT_EQ(FindShown(dpy_, "Halvek Remote", 500), 0u);

  // A double click: the main window, and no menu.
  const std::set<Window> before = Popups(dpy_);
  Xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
  EXPECT_TRUE(Eventually([&] { return FindShown(dpy_, "Halvek Remote", 500) != 0; }))
      << "no main window after a double click\n" << orvane_->Output(peers::Stream::kErr);
  EXPECT_EQ(NewPopup(dpy_, before), 0u) << "a double click also opened the menu";

  // A viewer connected: the icon changes, and back when it leaves.
  int viewer = -1;
  ASSERT_EQ(testsupport::VncAuthHandshake(std::stoi(served_->port), served_->password, &viewer),
            testsupport::Admission::kAccepted);
  EXPECT_TRUE(Eventually([&] { return Pixels(dpy_, iconRect) != idle; })) << "the icon stayed the idle one";
  ::close(viewer);
  EXPECT_TRUE(Eventually([&] { return Pixels(dpy_, iconRect) == idle; })) << "the icon stayed the connected one";
  EXPECT_EQ(orvane_->Stop(), 0) << orvane_->Output(peers::Stream::kErr);
  orvane_.reset();
}

// The panel restarted while the program runs: its icon is in the new tray, with its tip.
TEST_F(OrvaneTray, ATrayStartedAgainGetsTheIcon) {
  ASSERT_NO_FATAL_FAILURE(StartOrvane());
  ASSERT_TRUE(Eventually([&] { return testsupport::DockedIcon(dpy_) != 0; }))
      << "no icon in the tray\n" << orvane_->Output(peers::Stream::kErr);
  tray_->Stop();
  tray_.reset();
  ASSERT_TRUE(Eventually([&] { return testsupport::TrayOwner(dpy_) == 0; }));
  tray_ = testsupport::StartTrayer(xvfb_->Env());
  Window icon = 0;
  ASSERT_TRUE(Eventually([&] { return (icon = testsupport::DockedIcon(dpy_)) != 0; }))
      << "no icon in the restarted tray\n" << orvane_->Output(peers::Stream::kErr);
  EXPECT_EQ(testsupport::NameOf(dpy_, icon).rfind("Halvek Remote - ", 0), 0u) << testsupport::NameOf(dpy_, icon);
  EXPECT_FALSE(testsupport::IconOnRoot(dpy_));
  EXPECT_EQ(orvane_->Stop(), 0) << orvane_->Output(peers::Stream::kErr);
  orvane_.reset();
}

// A plain start shows the main window, which outside host mode stands for the icon: no icon,
// neither in the tray that ran first nor in one started again.
TEST_F(OrvaneTray, APlainStartShowsTheMainWindowAndNoIconAlsoInATrayStartedAgain) {
  ASSERT_NO_FATAL_FAILURE(StartOrvane("", false));
  ASSERT_TRUE(Eventually([&] { return FindShown(dpy_, "Halvek Remote", 500) != 0; }))
      << "no main window\n" << orvane_->Output(peers::Stream::kErr);
  EXPECT_FALSE(Eventually([&] { return testsupport::DockedIcon(dpy_) != 0; }, 150));
  tray_->Stop();
  tray_.reset();
  ASSERT_TRUE(Eventually([&] { return testsupport::TrayOwner(dpy_) == 0; }));
  tray_ = testsupport::StartTrayer(xvfb_->Env());
  ASSERT_TRUE(Eventually([&] { return testsupport::TrayOwner(dpy_) != 0; }));
  EXPECT_FALSE(Eventually([&] { return testsupport::DockedIcon(dpy_) != 0; }, 150))
      << "the restarted tray got an icon the main window stands for";
  EXPECT_FALSE(testsupport::IconOnRoot(dpy_));
  EXPECT_EQ(orvane_->Stop(), 0) << orvane_->Output(peers::Stream::kErr);
  orvane_.reset();
}

// Where a StatusNotifierWatcher runs (a double on a private session bus), the icon is an item
// there instead of in the X tray; the host's Activate opens the main window, ContextMenu the menu.
TEST_F(OrvaneTray, AsAnItemOnTheSessionBusActivateOpensTheMainWindow) {
  testsupport::SessionBusDouble bus;
  ASSERT_TRUE(bus.Ok());
  ASSERT_TRUE(bus.StartWatcher());
  ASSERT_NO_FATAL_FAILURE(StartOrvane(std::getenv("DBUS_SESSION_BUS_ADDRESS")));
  const std::string item = bus.RegisteredItem();
  ASSERT_FALSE(item.empty()) << "no item registered\n" << orvane_->Output(peers::Stream::kErr);
  EXPECT_TRUE(Eventually([&] { return testsupport::DockedIcon(dpy_) == 0; })) << "the icon shows twice";

  const std::set<Window> before = Popups(dpy_);
  ASSERT_TRUE(bus.CallOk(item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu",
                         g_variant_new("(ii)", 400, 300)));
  Window menu = 0;
  ASSERT_TRUE(Eventually([&] { return (menu = NewPopup(dpy_, before)) != 0; })) << "no menu from ContextMenu";
  ASSERT_NO_FATAL_FAILURE(CloseMenu(menu));
  EXPECT_EQ(FindShown(dpy_, "Halvek Remote", 500), 0u);

  ASSERT_TRUE(bus.CallOk(item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                         g_variant_new("(ii)", 400, 300)));
  EXPECT_TRUE(Eventually([&] { return FindShown(dpy_, "Halvek Remote", 500) != 0; }))
      << "no main window after Activate\n" << orvane_->Output(peers::Stream::kErr);
  EXPECT_EQ(orvane_->Stop(), 0) << orvane_->Output(peers::Stream::kErr);
  orvane_.reset();
}

}  // namespace
