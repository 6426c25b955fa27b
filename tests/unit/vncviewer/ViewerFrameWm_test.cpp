// A session's own frame under openbox on an Xvfb display, against a scripted server: the restart
// button's menu drawn at the button and answered by keys and by a click outside; maximised from the
// title bar, full screen without decorations and back to its place; the frame iconified by the
// window manager stops asking for updates and asks again once restored; the chat window asked
// forward by the partner while another program is in front becomes the manager's active window.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/viewer_frame_session.h"
#include "tests/unit/vncviewer/ScriptedPeer.h"
#include "tests/unit/win/ui/DisplayFixture.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/ui/CommonControls.h"
#include "win/ui/ControlBase.h"
#include "win/ui/MenuWindow.h"
#include "win/ui/MessageBox.h"

namespace {

using namespace win;
using uitest::Eventually;
using viewertest::Bytes;
using viewertest::FrameSession;
using viewertest::PeerSide;
using viewertest::ScriptedPeer;

constexpr int kButtonsId = 40018, kButtonPitch = 33;

// Everything the viewer sends after the handshake, gathered on a thread of its own.
class Received {
 public:
  explicit Received(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~Received() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RD);
    thread_.join();
  }
  // How often the bytes hold `piece`.
  int Count(const Bytes& piece) {
    std::lock_guard g(lock_);
    int n = 0;
    for (auto at = bytes_.begin(); (at = std::search(at, bytes_.end(), piece.begin(), piece.end())) != bytes_.end();
         ++at)
      ++n;
    return n;
  }

 private:
  void Run() {
    std::uint8_t piece[512];
    while (!stop_) {
      const ssize_t r = ::recv(fd_, piece, sizeof piece, 0);
      if (r == 0) return;
      if (r < 0) continue;  // the time-out: look at stop_ again
      std::lock_guard g(lock_);
      bytes_.insert(bytes_.end(), piece, piece + r);
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  Bytes bytes_;
  std::thread thread_;
};

class FrameUnderManager : public uitest::DisplayFixture {
 protected:
  void SetUp() override {
    if (!displaytest::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
    if (!ManagerAndXdotool()) GTEST_SKIP() << "openbox or xdotool is not installed";
  }
  static bool ManagerAndXdotool() {
    return !peers::FindProgram("openbox").empty() && !peers::FindProgram("xdotool").empty();
  }
  bool HasState(Window w, const char* state) {
    const std::vector<long> states = Property(w, "_NET_WM_STATE");
    return std::find(states.begin(), states.end(), long(XInternAtom(dpy_, state, False))) != states.end();
  }
  // True once the window and the manager's frame around it are inside the screen and centred on
  // it (the session laid out again once that frame was known); the window's place on the root.
  bool CentredInsideTheScreen(Window w, int width, int height, RECT& r) {
    RECT outer{};
    const bool centred = Eventually([&] {
      const std::vector<long> e = Property(w, "_NET_FRAME_EXTENTS");
      if (e.size() != 4 || e[2] <= 0) return false;
      r = OnRoot(w);
      outer = RECT{r.left - int(e[0]), r.top - int(e[2]), r.right + int(e[1]), r.bottom + int(e[3])};
      return outer.left >= 0 && outer.top >= 0 && outer.right <= width && outer.bottom <= height &&
             std::abs(outer.left + outer.right - width) <= 1 && std::abs(outer.top + outer.bottom - height) <= 1;
    });
    if (!centred)
      ADD_FAILURE() << "the frame with the manager's frame at " << outer.left << "," << outer.top << " " << outer.right
                    << "," << outer.bottom;
    return centred;
  }
  // The middle of the toolbar button of `command` on the screen.
  static bool ButtonCentre(const FrameSession& s, int command, POINT& at) {
    HWND bar = nullptr;
    int index = -1;
    const bool found = Eventually([&] {
      bar = nullptr;
      EnumChildWindows(
          s.frame(),
          [](HWND h, LPARAM p) {
            if (GetDlgCtrlID(h) == kButtonsId) *reinterpret_cast<HWND*>(p) = h;
            return TRUE;
          },
          reinterpret_cast<LPARAM>(&bar));
      if (bar == nullptr) return false;
      nlohmann::json out = nlohmann::json::object();
      SendMessage(bar, detail::kAutoDescribe, 0, reinterpret_cast<LPARAM>(&out));
      if (!out.contains("buttons")) return false;
      for (std::size_t i = 0; i < out["buttons"].size(); ++i)
        if (out["buttons"][i]["command"].get<int>() == command) index = int(i);
      return index >= 0;
    });
    RECT r;
    if (!found || !GetLayerWindowRect(bar, &r)) return false;
    at = POINT{r.left + index * kButtonPitch + kButtonPitch / 2, r.top + (r.bottom - r.top) / 2};
    return true;
  }
};

// The served side of a partner of this kind (minor 236) with no password and a screen of the size,
// up to SetEncodings.
void ExtendedOpening(PeerSide& s, int width = 400, int height = 300) {
  s.Write(viewertest::Version(236));
  s.Read(12);
  s.U32(1);
  s.Read(1);
  s.Read(4);  // the session kind
  s.Write(viewertest::ServerInit(width, height, "menus"));
  s.Read(20);
  const Bytes head = s.Read(4);
  if (head.size() == 4) s.Read((std::size_t(head[2]) << 8 | head[3]) * 4);
}

TEST_F(FrameUnderManager, TheRestartButtonsMenuIsDrawnAtItAnsweredByKeysAndClosedByAClickOutside) {
  ASSERT_TRUE(Begin(true));
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  ScriptedPeer peer([](PeerSide& s) { ExtendedOpening(s); });
  peer.KeepOpenAfterScript();
  VNCOptions opts;
  opts.autoScale = opts.clientScaling = false;
  FrameSession session(opts, peer.port());
  ASSERT_TRUE(session.ok());
  peer.Join();
  Received sent(peer.fd());
  const Bytes safeRestart{9, 0x21, 0, 0}, restart{9, 0x20, 0, 0};

  // The button clicked once the frame is on the screen: the menu opens at the pointer, over the
  // button.
  POINT button{};
  ASSERT_TRUE(ButtonCentre(session, 41101, button));
  ASSERT_TRUE(OnScreen(session.frame(), "the session's frame"));
  Click(button);
  HWND level = MenuShown(true);
  ASSERT_NE(level, nullptr) << "the menu was never drawn";
  RECT r;
  ASSERT_TRUE(GetLayerWindowRect(level, &r));
  EXPECT_EQ(r.left, button.x);
  EXPECT_EQ(r.top, button.y);
  // Down twice to the safe-mode restart, Enter: the question comes, Yes sends it.
  Xdotool({"key", "Down", "Down", "Return"});
  ASSERT_TRUE(Eventually([] { return MenuLevels().empty(); }));
  ASSERT_NE(Shown("Halvek Remote"), nullptr);
  Xdotool({"key", "y"});
  EXPECT_TRUE(Eventually([&] { return sent.Count(safeRestart) == 1; }));

  // Opened again: a click outside closes it, with no question and nothing sent.
  Click(button);
  ASSERT_NE(MenuShown(true), nullptr);
  Click(POINT{620, 460});
  EXPECT_TRUE(Eventually([] { return MenuLevels().empty(); }));
  SendMessage(session.frame(), WM_NULL, 0, 0);  // the window thread is past the menu
  EXPECT_EQ(FindWindow(kDialogClass, "Halvek Remote"), nullptr);
  EXPECT_EQ(sent.Count(safeRestart), 1);
  EXPECT_EQ(sent.Count(restart), 0);
  EXPECT_TRUE(session.Close());
}

// A double click on the frame's title bar (openbox maximises): with the program's autoscaling the
// frame goes full screen over the monitor with no decorations; maximise again gives back the place
// the person had dragged it to.
TEST_F(FrameUnderManager, MaximiseFromTheTitleBarIsFullScreenWithoutDecorations) {
  ASSERT_TRUE(Begin(true));
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  ScriptedPeer peer([](PeerSide& s) { ExtendedOpening(s); });
  peer.KeepOpenAfterScript();
  FrameSession session(VNCOptions{}, peer.port(), false);
  ASSERT_TRUE(session.ok());
  peer.Join();
  const HWND frame = session.frame();
  const Window xwin = PresenterXWindow(frame);
  ASSERT_TRUE(OnScreen(frame, "the session's frame"));
  RECT centred{};
  ASSERT_TRUE(CentredInsideTheScreen(xwin, 640, 480, centred));
  const long title = Property(xwin, "_NET_FRAME_EXTENTS")[2];
  // Dragged by its title bar to a place of the person's own, which it keeps from here on.
  const POINT grip{(centred.left + centred.right) / 2, centred.top - int(title) / 2};
  Xdotool({"mousemove", std::to_string(grip.x), std::to_string(grip.y)});
  Xdotool({"mousedown", "1"});
  Xdotool({"mousemove", std::to_string(grip.x - 60), std::to_string(grip.y + 40)});
  Xdotool({"mousemove", std::to_string(grip.x - 100), std::to_string(grip.y + 60)});
  Xdotool({"mouseup", "1"});
  RECT before{};
  ASSERT_TRUE(Eventually([&] {
    before = OnRoot(xwin);
    RECT layer{};
    GetLayerWindowRect(frame, &layer);
    return before.left == centred.left - 100 && before.top == centred.top + 60 && layer == before;
  })) << "dragged to " << before.left << "," << before.top;

  Xdotool({"mousemove", std::to_string((before.left + before.right) / 2), std::to_string(before.top - title / 2)});
  Xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
  EXPECT_TRUE(Eventually([&] {
    const std::vector<long> e = Property(xwin, "_NET_FRAME_EXTENTS");
    return HasState(xwin, "_NET_WM_STATE_FULLSCREEN") && !HasState(xwin, "_NET_WM_STATE_MAXIMIZED_VERT") &&
           e.size() == 4 && e[0] == 0 && e[1] == 0 && e[2] == 0 && e[3] == 0 && OnRoot(xwin) == RECT{0, 0, 640, 480};
  })) << "full screen over the monitor, without the manager's frame";
  EXPECT_TRUE(OnScreen(frame, "the full-screen frame"));

  SendMessage(frame, WM_SYSCOMMAND, SC_MAXIMIZE, 0);  // leaves it, as the toolbar's button does
  EXPECT_TRUE(Eventually([&] { return !HasState(xwin, "_NET_WM_STATE_FULLSCREEN") && OnRoot(xwin) == before; }))
      << OnRoot(xwin).left << "," << OnRoot(xwin).top << " " << OnRoot(xwin).right << "," << OnRoot(xwin).bottom;
  // The manager's frame comes back too; the frame stays at the person's place, not centred again.
  ASSERT_TRUE(Eventually([&] {
    const std::vector<long> e = Property(xwin, "_NET_FRAME_EXTENTS");
    return e.size() == 4 && e[2] > 0;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(OnRoot(xwin), before);
  EXPECT_TRUE(session.Close());
}

// A 1920x1080 partner on a 1366x768 screen opens with the program's settings scaled to fit the
// work area, centred on it, the manager's frame with its title bar on the screen.
TEST_F(FrameUnderManager, ALargerPartnerOpensAutoscaledAndCentred) {
  ASSERT_TRUE(Begin(true, 1366, 768));
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  ScriptedPeer peer([](PeerSide& s) { ExtendedOpening(s, 1920, 1080); });
  peer.KeepOpenAfterScript();
  FrameSession session(VNCOptions{}, peer.port(), false);
  ASSERT_TRUE(session.ok());
  peer.Join();
  const Window xwin = PresenterXWindow(session.frame());
  ASSERT_TRUE(OnScreen(session.frame(), "the session's frame"));
  RECT r{};
  ASSERT_TRUE(CentredInsideTheScreen(xwin, 1366, 768, r));
  EXPECT_GT(r.right - r.left, 1000) << "scaled to fit, not shrunk to a corner";
  EXPECT_TRUE(session.Close());
}

// Answers each update request after a pause with a one-pixel update, and counts the requests.
struct PacedServer {
  std::atomic<int> requests{0};
  std::atomic<bool> other{false};  // something else than a request arrived
  void Serve(PeerSide& s) {
    s.Write(viewertest::Version(3));
    s.Read(12);
    s.U32(1);
    s.Read(1);
    s.Write(viewertest::ServerInit(400, 300, "paced"));
    s.Read(20);
    const Bytes head = s.Read(4);
    if (head.size() == 4) s.Read((std::size_t(head[2]) << 8 | head[3]) * 4);
    for (int i = 0; i < 100000; ++i) {
      const Bytes request = s.Read(10);
      if (request.size() < 10) return;  // the viewer closed
      if (request[0] != 3) {
        other = true;
        return;
      }
      ++requests;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the server's pace
      s.Write(Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0x40, 0x80, 0xC0, 0});
    }
  }
};

// True once the count has stayed the same for `quiet` (ten tries).
bool StopsGrowing(const std::atomic<int>& count, std::chrono::milliseconds quiet) {
  for (int i = 0; i < 10; ++i) {
    const int before = count;
    std::this_thread::sleep_for(quiet);
    if (count == before) return true;
  }
  return false;
}

TEST_F(FrameUnderManager, AnIconifiedFrameStopsAskingForUpdatesAndAsksAgainOnceRestored) {
  ASSERT_TRUE(Begin(true));
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  PacedServer server;
  ScriptedPeer peer([&](PeerSide& s) { server.Serve(s); });
  VNCOptions opts;
  opts.viewOnly = true;  // only update requests on the wire
  opts.autoScale = opts.clientScaling = false;
  FrameSession session(opts, peer.port());
  ASSERT_TRUE(session.ok());
  const Window xwin = PresenterXWindow(session.frame());
  ASSERT_NE(xwin, 0u);
  // Asking all the time while shown.
  const int shown = server.requests;
  ASSERT_TRUE(Eventually([&] { return server.requests >= shown + 5; }));

  Xdotool({"windowminimize", std::to_string(xwin)});
  ASSERT_TRUE(Eventually([&] {
    XWindowAttributes a;
    return XGetWindowAttributes(dpy_, xwin, &a) && a.map_state != IsViewable;
  })) << "the window manager never iconified the frame";
  // A request already on its way may still come; then none for a second.
  EXPECT_TRUE(StopsGrowing(server.requests, std::chrono::milliseconds(500)));
  const int iconified = server.requests;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(server.requests, iconified) << "requests while iconified";

  Xdotool({"windowactivate", std::to_string(xwin)});
  EXPECT_TRUE(Eventually([&] { return server.requests >= iconified + 3; })) << "no requests once restored";
  EXPECT_FALSE(server.other);
  EXPECT_TRUE(session.Close());
}

// The partner's open code while the chat window is open and another program's window is in front:
// the chat window comes forward as the manager's active window (_NET_ACTIVE_WINDOW on the root).
TEST_F(FrameUnderManager, TheChatAskedForwardBecomesTheActiveWindow) {
  ASSERT_TRUE(Begin(true));
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  std::atomic<bool> askForward{false};
  ScriptedPeer peer([&](PeerSide& s) {
    ExtendedOpening(s);
    for (int i = 0; i < 3000 && !askForward; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    s.Write(Bytes{11, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});  // open
  });
  peer.KeepOpenAfterScript();
  VNCOptions opts;
  opts.viewOnly = true;
  opts.autoScale = opts.clientScaling = false;
  FrameSession session(opts, peer.port());
  ASSERT_TRUE(session.ok());
  auto active = [&] {
    const std::vector<long> v = Property(Root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return v.empty() ? 0ul : static_cast<unsigned long>(v[0]);
  };
  PostMessage(session.frame(), WM_SYSCOMMAND, 2054, 0);
  HWND chat = nullptr;
  ASSERT_TRUE(Eventually([&] {
    EnumWindows(
        [](HWND h, LPARAM p) {
          char title[256] = {};
          GetWindowText(h, title, sizeof title);
          if (std::string(title).find(" Chat <") == 0) *reinterpret_cast<HWND*>(p) = h;
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&chat));
    return chat != nullptr && PresenterXWindow(chat) != 0;
  }));
  const Window chatX = PresenterXWindow(chat);
  ASSERT_TRUE(Eventually([&] { return active() == chatX; })) << "the opened chat is not in front";

  const Window other = XCreateSimpleWindow(dpy_, Root(), 300, 200, 200, 150, 0, 0, 0xFFFFFF);
  XMapWindow(dpy_, other);
  XSync(dpy_, False);
  Xdotool({"windowactivate", "--sync", std::to_string(other)});
  ASSERT_TRUE(Eventually([&] { return active() == other; }));
  askForward = true;
  EXPECT_TRUE(Eventually([&] { return active() == chatX; })) << "the chat window stayed behind";
  XDestroyWindow(dpy_, other);
  EXPECT_TRUE(session.Close());
}

}  // namespace
