// The Orvane program as a user runs it: started as a process, it prints its port and session
// password, and a standard viewer (libvncclient's rfbgrab, through the greeting relay) sees the
// served screen: an Xvfb display byte for byte, or the built-in virtual desktop without one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/support/Image.h"
#include "tests/peers/support/PatternWindow.h"
#include "tests/peers/support/Process.h"
#include "tests/system/Announcement.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/XvfbServer.h"

// X11 last: its macros
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

namespace {

using peers::Millis;

using systemtest::ReadAnnouncement;
using systemtest::Served;

// One grab through a fresh relay; the PPM lands at `out`.
peers::RunResult Grab(const Served& served, const std::string& encodings, const std::string& out) {
  peers::Process shim({peers::GreetingShimProgram(), served.port});
  const std::optional<std::string> port = shim.ReadLine(Millis(5000));
  if (!port) return {};
  peers::RunResult r = peers::Run({peers::RfbGrabProgram(), "-t", "30", "-p", served.password, "-o", out,
                                   "127.0.0.1:" + *port, encodings},
                                  {}, Millis(40000));
  shim.Wait(Millis(10000));
  return r;
}

// Every served session shows its panel at the bottom right of the served screen, drawn while the
// session starts: the rows it may cover are left out of the comparisons.
constexpr int kSessionPanelRows = 67;
peers::RgbImage WithoutPanelRows(peers::RgbImage image) {
  image.height = std::max(0, image.height - kSessionPanelRows);
  image.rgb.resize(std::size_t(image.width) * std::size_t(image.height) * 3);
  return image;
}

std::vector<std::string> ProgramEnv(const peers::TempDir& dir, const std::string& display) {
  return {"HALVEK_PRINT_PASSWORD=1", "HALVEK_ROOT=" + dir.File("root"), "DISPLAY=" + display,
          "HALVEK_PORT_BASE=" + std::to_string(peers::FreeLoopbackPort())};
}

// With no gateway installed the program says so in a box on the display it serves: answered as a
// person would (its window focused, Return pressed), the served picture is the display's own again.
void AnswerTheMissingGatewayBox(const std::string& display) {
  const std::vector<std::string> env = {"DISPLAY=" + display};
  for (int i = 0; i < 100; ++i) {
    const peers::RunResult found =
        peers::Run({"xdotool", "search", "--onlyvisible", "--name", "^Halvek Remote$"}, env, Millis(5000));
    if (found.exitCode == 0 && !found.out.empty()) {
      const std::string id = found.out.substr(0, found.out.find('\n'));
      ASSERT_EQ(peers::Run({"xdotool", "windowfocus", "--sync", id, "key", "Return"}, env, Millis(5000)).exitCode, 0);
      for (int j = 0; j < 100; ++j) {
        if (peers::Run({"xdotool", "search", "--onlyvisible", "--name", "^Halvek Remote$"}, env, Millis(5000))
                .out.empty())
          return;
        std::this_thread::sleep_for(Millis(50));
      }
      FAIL() << "the box stayed after Return";
    }
    std::this_thread::sleep_for(Millis(100));
  }
  FAIL() << "no box about the missing gateway";
}

TEST(OrvaneProgram, ServesAnXDisplayThatAStandardViewerShowsExactly) {
  peers::TempDir dir;
  peers::XvfbServer xvfb(640, 400, 24);
  ASSERT_EQ(peers::Run({peers::PaintProgram(), "-photo"}, xvfb.Env()).exitCode, 0);
  // Started for remote control: the main window stays hidden, so the served picture is the display's.
  peers::Process orvane({HALVEK_ORVANE, "-rc"}, ProgramEnv(dir, xvfb.display()));
  const std::optional<Served> served = ReadAnnouncement(orvane);
  ASSERT_TRUE(served) << orvane.Output(peers::Stream::kErr);
  ASSERT_NO_FATAL_FAILURE(AnswerTheMissingGatewayBox(xvfb.display()));
  const peers::RgbImage expected = WithoutPanelRows(peers::GrabDisplay(xvfb.display()));
  for (const std::string encodings : {"raw", "hextile", "rre"}) {
    SCOPED_TRACE(encodings);
    const std::string out = dir.File(encodings + ".ppm");
    const peers::RunResult r = Grab(*served, encodings, out);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(peers::CompareImages(expected, WithoutPanelRows(peers::ReadPpm(out))), "");
  }
  EXPECT_EQ(orvane.Stop(), 0);
}

// True when `shown` holds `expected` whole at some offset up to `limit` (the viewer's window is
// placed by the X server, not by us: there is no window manager).
bool ContainsAt(const peers::RgbImage& shown, const peers::RgbImage& expected, int limit) {
  for (int dy = 0; dy <= limit && dy + expected.height <= shown.height; ++dy) {
    for (int dx = 0; dx <= limit && dx + expected.width <= shown.width; ++dx) {
      bool same = true;
      for (int y = 0; y < expected.height && same; ++y)
        same = std::memcmp(shown.At(dx, dy + y), expected.At(0, y), std::size_t(expected.width) * 3) == 0;
      if (same) return true;
    }
  }
  return false;
}

TEST(OrvaneProgram, TigerVncViewerShowsTheServedDisplayExactly) {
  const std::string viewer = peers::FindProgram("xtigervncviewer");
  ASSERT_FALSE(viewer.empty()) << "xtigervncviewer is missing (scripts/deps installs tigervnc-viewer)";
  peers::TempDir dir;
  peers::XvfbServer served(640, 400, 24);
  peers::XvfbServer viewing(800, 600, 24);
  ASSERT_EQ(peers::Run({peers::PaintProgram(), "-photo"}, served.Env()).exitCode, 0);
  peers::Process orvane({HALVEK_ORVANE, "-rc"}, ProgramEnv(dir, served.display()));  // main window hidden
  const std::optional<Served> announced = ReadAnnouncement(orvane);
  ASSERT_TRUE(announced) << orvane.Output(peers::Stream::kErr);
  ASSERT_NO_FATAL_FAILURE(AnswerTheMissingGatewayBox(served.display()));
  peers::MakePasswordFile(dir.File("passwd"), announced->password);
  peers::Process shim({peers::GreetingShimProgram(), "-k", announced->port});
  const std::optional<std::string> port = shim.ReadLine(Millis(5000));
  ASSERT_TRUE(port);
  const peers::RgbImage expected = WithoutPanelRows(peers::GrabDisplay(served.display()));
  // TigerVNC's viewer has no CoRRE; it takes these three when they are preferred.
  for (const std::string encoding : {"Raw", "RRE", "Hextile"}) {
    SCOPED_TRACE(encoding);
    peers::Process view({viewer, "-PasswordFile=" + dir.File("passwd"), "-PreferredEncoding=" + encoding,
                         "-AutoSelect=0", "-geometry", "640x400+0+0", "127.0.0.1::" + *port},
                        viewing.Env());
    bool shown = false;
    for (int i = 0; i < 100 && !shown; ++i) {
      std::this_thread::sleep_for(Millis(200));
      shown = ContainsAt(peers::GrabDisplay(viewing.display()), expected, 40);
    }
    EXPECT_TRUE(shown) << view.Output(peers::Stream::kErr);
    view.Stop();
  }
  shim.Stop();
  EXPECT_EQ(orvane.Stop(), 0);
}


TEST(OrvaneProgram, AWindowMovedAfterTheFirstUpdateArrivesExactly) {
  peers::TempDir dir;
  peers::XvfbServer xvfb(640, 400, 24);
  ASSERT_EQ(peers::Run({peers::PaintProgram(), "-photo"}, xvfb.Env()).exitCode, 0);
  peers::PatternWindow window(xvfb.display(), 40, 50, 210, 120);
  ASSERT_TRUE(window.ok());
  // Started for remote control: the main window, which a session minimises and the end of the
  // session brings back, stays hidden throughout.
  peers::Process orvane({HALVEK_ORVANE, "-rc"}, ProgramEnv(dir, xvfb.display()));
  const std::optional<Served> served = ReadAnnouncement(orvane);
  ASSERT_TRUE(served) << orvane.Output(peers::Stream::kErr);
  ASSERT_NO_FATAL_FAILURE(AnswerTheMissingGatewayBox(xvfb.display()));
  for (const std::string encodings : {"copyrect raw", "copyrect hextile"}) {
    SCOPED_TRACE(encodings);
    const std::string first = dir.File("first"), moved = dir.File("moved");
    std::filesystem::remove(first);
    std::filesystem::remove(moved);
    // After its full update rfbgrab reports it and waits (bounded) until the window has moved.
    const std::string command = "touch " + first + "; i=0; while [ ! -e " + moved +
                                " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done";
    static int step = 0;
    const int to = ++step;
    std::thread mover([&] {
      for (int i = 0; i < 600 && !std::filesystem::exists(first); ++i) std::this_thread::sleep_for(Millis(50));
      window.Move(40 + 150 * (to % 2) + 30, 50 + 90 * (to % 2) + 20);
      std::ofstream(moved).put('1');
    });
    peers::Process shim({peers::GreetingShimProgram(), served->port});
    const std::optional<std::string> port = shim.ReadLine(Millis(5000));
    ASSERT_TRUE(port);
    const std::string out = dir.File("moved.ppm");
    const peers::RunResult r = peers::Run({peers::RfbGrabProgram(), "-t", "30", "-p", served->password, "-x", command,
                                           "-w", "3000", "-o", out, "127.0.0.1:" + *port, encodings},
                                          {}, Millis(40000));
    mover.join();
    shim.Wait(Millis(10000));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(peers::CompareImages(WithoutPanelRows(peers::GrabDisplay(xvfb.display())),
                                   WithoutPanelRows(peers::ReadPpm(out))),
              "");
  }
  EXPECT_EQ(orvane.Stop(), 0);
}

// The shown top-level windows of process `pid`, and whether one of them is owned (a box).
struct ProgramWindows {
  std::vector<Window> windows;
  bool boxShown = false;
};
ProgramWindows WindowsOf(Display* dpy, long pid) {
  ProgramWindows found;
  const Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &children, &count)) return found;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable) continue;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool mine = XGetWindowProperty(dpy, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                                         &after, &data) == Success &&
                      data != nullptr && items == 1 && *reinterpret_cast<long*>(data) == pid;
    if (data != nullptr) XFree(data);
    if (!mine) continue;
    found.windows.push_back(children[i]);
    Window owner = 0;
    if (XGetTransientForHint(dpy, children[i], &owner) != 0 && owner != 0) found.boxShown = true;
  }
  if (children != nullptr) XFree(children);
  return found;
}

// While the box about the missing gateway waits for the person, nothing of the program is drawn
// again: the X server reports no damage to its main window or the box once both are shown.
TEST(OrvaneProgram, NothingIsRedrawnWhileTheMissingGatewayBoxWaits) {
  peers::TempDir dir;
  peers::XvfbServer xvfb(800, 600, 24);
  peers::Process orvane({HALVEK_ORVANE}, ProgramEnv(dir, xvfb.display()));
  ASSERT_TRUE(ReadAnnouncement(orvane)) << orvane.Output(peers::Stream::kErr);
  Display* dpy = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(dpy, nullptr);
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // a window gone meanwhile
  int damageEvent = 0, damageError = 0;
  ASSERT_TRUE(XDamageQueryExtension(dpy, &damageEvent, &damageError));
  ProgramWindows shown;
  for (int i = 0; i < 200 && !(shown.boxShown && shown.windows.size() >= 2); ++i) {
    std::this_thread::sleep_for(Millis(100));
    shown = WindowsOf(dpy, orvane.pid());
  }
  ASSERT_TRUE(shown.boxShown && shown.windows.size() >= 2) << "no box about the missing gateway over the main window";
  for (Window w : shown.windows) XDamageCreate(dpy, w, XDamageReportRawRectangles);
  XSync(dpy, False);
  // The first pictures arrive; then a whole second must pass without any drawing (within 30 s).
  using Clock = std::chrono::steady_clock;
  const auto limit = Clock::now() + std::chrono::seconds(30);
  auto lastDrawn = Clock::now();
  int drawnSince = 0;
  bool quiet = false;
  while (!quiet && Clock::now() < limit) {
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type == damageEvent + XDamageNotify) {
        lastDrawn = Clock::now();
        ++drawnSince;
      }
    }
    quiet = Clock::now() - lastDrawn >= std::chrono::seconds(1);
    if (!quiet) std::this_thread::sleep_for(Millis(20));
  }
  EXPECT_TRUE(quiet) << drawnSince << " drawings, still going after 30 s";
  EXPECT_TRUE(WindowsOf(dpy, orvane.pid()).boxShown) << "the box went meanwhile";
  XCloseDisplay(dpy);
  EXPECT_EQ(orvane.Stop(), 0);
}

TEST(OrvaneProgram, ServesTheVirtualDesktopWithoutADisplay) {
  peers::TempDir dir;
  peers::Process orvane({HALVEK_ORVANE}, ProgramEnv(dir, ""));
  const std::optional<Served> served = ReadAnnouncement(orvane);
  ASSERT_TRUE(served) << orvane.Output(peers::Stream::kErr);
  const std::string out = dir.File("virtual.ppm");
  const peers::RunResult r = Grab(*served, "raw", out);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const peers::RgbImage shown = peers::ReadPpm(out);
  EXPECT_EQ(shown.width, 1024);
  EXPECT_EQ(shown.height, 768);
  EXPECT_GE(peers::CountColours(shown), 16u) << "the built-in picture is not flat";
  EXPECT_EQ(orvane.Stop(), 0);
}

// An 8-bit PseudoColor screen goes out in the colours of its own colormap: colours a program
// allocated there reach a true-colour viewer as they are.
TEST(OrvaneProgram, APseudoColorScreenIsServedInItsColormapsColours) {
  peers::TempDir dir;
  peers::XvfbServer xvfb(640, 400, 8);
  Display* dpy = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(dpy, nullptr);
  ASSERT_EQ(DefaultVisual(dpy, DefaultScreen(dpy))->c_class, PseudoColor);
  struct Patch {
    int x;
    unsigned char rgb[3];
  };
  // Colours far from the fallback colours of a palette that was not read.
  const Patch patches[] = {{0, {255, 136, 0}}, {40, {10, 200, 90}}, {80, {120, 60, 170}}, {120, {250, 240, 200}}};
  const Window root = DefaultRootWindow(dpy);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  for (const Patch& p : patches) {
    XColor c{};
    c.red = static_cast<unsigned short>(p.rgb[0] * 257);
    c.green = static_cast<unsigned short>(p.rgb[1] * 257);
    c.blue = static_cast<unsigned short>(p.rgb[2] * 257);
    ASSERT_TRUE(XAllocColor(dpy, DefaultColormap(dpy, DefaultScreen(dpy)), &c));
    XSetForeground(dpy, gc, c.pixel);
    XFillRectangle(dpy, root, gc, p.x, 0, 40, 40);
  }
  XFreeGC(dpy, gc);
  XSync(dpy, False);  // the connection stays: its colours stay allocated

  peers::Process orvane({HALVEK_ORVANE, "-rc"}, ProgramEnv(dir, xvfb.display()));
  const std::optional<Served> served = ReadAnnouncement(orvane);
  ASSERT_TRUE(served) << orvane.Output(peers::Stream::kErr);
  ASSERT_NO_FATAL_FAILURE(AnswerTheMissingGatewayBox(xvfb.display()));
  for (const std::string encodings : {"raw", "hextile"}) {
    SCOPED_TRACE(encodings);
    const std::string out = dir.File(encodings + ".ppm");
    const peers::RunResult r = Grab(*served, encodings, out);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const peers::RgbImage shown = peers::ReadPpm(out);
    ASSERT_EQ(shown.width, 640);
    for (const Patch& p : patches) {
      const std::uint8_t* got = shown.At(p.x + 20, 20);
      EXPECT_EQ(std::vector<int>(got, got + 3), std::vector<int>(p.rgb, p.rgb + 3)) << "patch at " << p.x;
    }
  }
  EXPECT_EQ(orvane.Stop(), 0);
  XCloseDisplay(dpy);
}

}  // namespace
