// The session panel of served sessions, driven and read through the automation socket: its
// buttons and place by session kind, its commands, collapsing and closing, the status line that
// expires on the layer's clock and the privacy texts; the window picker on an Xvfb of its own,
// refusing the taskbar and the desktop and sharing an ordinary window.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <climits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/AppClientHooks.h"
#include "shell/SessionPanels.h"
#include "morvex/HalvekInfo.h"
#include "morvex/vncDesktop.h"
#include "res/dialogs.h"
#include "res/resource.h"
#include "morvex/vncServer.h"
#include "rfb/messageConstants.h"
#include "rfb/rfbproto.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/support/OwnAutomation.h"
#include "tests/unit/morvex/server_test_support.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "vncviewer/VNCviewerApp.h"
#include "win/core/Clock.h"
#include "win/display/Screen.h"
#include "win/display/ScreenWindows.h"
#include "win/display/VirtualDesktop.h"
#include "win/display/X11Presenter.h"
#include "win/ui/Automation.h"
#include "win/ui/AutomationClient.h"
#include "win/ui/Dialog.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/WindowGeometry.h"
#include "tests/support/XWindowProperty.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using nlohmann::json;
using servertest::WaitUntil;

constexpr int kScreenW = 1024, kScreenH = 768;
constexpr int kBarId = 40018;

// The application's hooks with the privacy state the test sets.
class PanelHooks : public AppClientHooks {
 public:
  int GetPrivacyState() override { return privacy.load(); }
  void RequestPrivacy(int state, vncClient& client) override {
    std::lock_guard g(lock);
    requests.emplace_back(state, &client);
  }
  std::atomic<int> privacy{0};
  std::mutex lock;
  std::vector<std::pair<int, vncClient*>> requests;
};

// Protocol threads that end their session as the real one does: the client leaves the server,
// then its panel closes, then the client goes.
class SessionThreads {
 public:
  ~SessionThreads() { Join(); }
  void Install(vncServer& server) {
    server.SetClientThreadStarter([this](vncClient* client, vncServer* srv, VSocket* socket, bool) {
      std::lock_guard<std::mutex> g(mutex_);
      threads_.emplace_back([client, srv, socket] {
        std::unique_ptr<vncClient> owned(client);
        const std::uint16_t id = client->GetClientId();
        std::uint8_t byte = 0;
        while (socket->ReadAll(&byte, 1))
          if (byte == 'A' && srv->Authenticated(id)) client->ResumeProtocol();
        client->SuspendProtocol();
        srv->RemoveClient(id, false);
        ClientHooks().CloseSessionPanel(*client);
      });
      return true;
    });
  }
  void Join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> g(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// The test's own X client: windows of a given shell type.
class XClient {
 public:
  explicit XClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~XClient() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  // With `placed`, a window manager is told that the place is the program's own (as a panel does).
  Window Map(int x, int y, int w, int h, const char* title, const char* type, bool placed = false) {
    const Window win = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), x, y, unsigned(w), unsigned(h), 0, 0,
                                           WhitePixel(dpy_, DefaultScreen(dpy_)));
    if (title != nullptr) XStoreName(dpy_, win, title);
    if (placed) {
      XSizeHints hints{};
      hints.flags = USPosition | USSize;
      hints.x = x;
      hints.y = y;
      hints.width = w;
      hints.height = h;
      XSetWMNormalHints(dpy_, win, &hints);
    }
    if (type != nullptr) {
      const Atom value = XInternAtom(dpy_, type, False);
      XChangeProperty(dpy_, win, XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&value), 1);
    }
    XMapRaised(dpy_, win);
    XSync(dpy_, False);
    return win;
  }
  void Lower(Window w) {
    XLowerWindow(dpy_, w);
    XSync(dpy_, False);
  }
  Display* display() const { return dpy_; }
  // A 32-bit property of the window; empty where it has none.
  std::vector<long> Property(Window w, const char* name, Atom type) {
    return testsupport::WindowProperty32(dpy_, w, name, type);
  }
  // The window's place on the root, through a window manager's frame; empty while it is not viewable.
  std::vector<int> OnRoot(Window w) {
    XWindowAttributes a{};
    int x = 0, y = 0;
    Window child = 0;
    if (w == 0 || !XGetWindowAttributes(dpy_, w, &a) || a.map_state != IsViewable) return {};
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
    return {x, y, x + a.width, y + a.height};
  }

 private:
  Display* dpy_;
};

class SessionPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClientHooks(&hooks_);
    auto_ = testsupport::StartOwnAutomation();
    ASSERT_NE(auto_, nullptr);
  }
  void TearDown() override {
    peers_.clear();  // each protocol thread ends its session
    threads_.Join();
    auto_.reset();
    win::StopAutomation();
    SetClientHooks(nullptr);
    if (presenting_) win::StopPresenter();
    win::UseScreen(nullptr);
  }
  void UseVirtualScreen() { win::UseScreen(std::make_shared<win::VirtualDesktop>(kScreenW, kScreenH)); }

  // A served session of the kind, authorised, with its panel started.
  vncClient* Open(std::uint8_t kind, HalvekInfo* info = nullptr) {
    if (!installed_) threads_.Install(server_), installed_ = true;
    servertest::Peer peer = servertest::Connect(server_);
    EXPECT_NE(peer.id, 0);
    EXPECT_TRUE(servertest::Authenticate(server_, peer));
    vncClient* client = nullptr;
    {
      vncLockGuard g(server_.ClientListLock());
      client = server_.GetClient(peer.id);
    }
    EXPECT_NE(client, nullptr);
    if (client == nullptr) return nullptr;
    client->SetSessionKind(kind);
    if (kind == rfb::SessionKindPresentation) {
      client->SetPointerAllowed(false);
      client->SetKeyboardAllowed(false);
    }
    peers_.push_back(std::move(peer));
    if (info != nullptr) client->SetSessionInfo(info);
    ClientHooks().StartSessionPanel(*client, server_);
    return client;
  }

  json Request(const json& request) { return auto_->Request(request); }
  std::uint64_t Handle(win::HWND hwnd) { return reinterpret_cast<std::uintptr_t>(hwnd); }
  // The top-level window of this process with the class, as automation lists it.
  json TopLevel(const std::string& cls, win::DWORD thread) {
    for (const json& w : Request({{"op", "windows"}}).value("windows", json::array()))
      if (w.value("class", "") == cls && w.value("thread", 0u) == thread) return w;
    return json::object();
  }
  json Describe(win::HWND hwnd) { return Request({{"op", "get"}, {"hwnd", Handle(hwnd)}}).value("window", json::object()); }
  json Bar(win::HWND panel) {
    return Request({{"op", "get"}, {"hwnd", Handle(panel)}, {"id", kBarId}}).value("window", json::object());
  }
  std::vector<int> Commands(win::HWND panel) {
    std::vector<int> out;
    for (const json& b : Bar(panel).value("buttons", json::array())) out.push_back(b.value("command", 0));
    return out;
  }
  std::string Tip(win::HWND panel, int command) {
    for (const json& b : Bar(panel).value("buttons", json::array()))
      if (b.value("command", 0) == command) return b.value("tip", "");
    return "";
  }
  std::string Line(win::HWND panel) { return Describe(panel).value("line", ""); }
  // The peer reads what the session still sent (pause notices, session values) up to its end.
  static bool EndOfStream(const servertest::Peer& peer) {
    for (int round = 0; round < 1000; ++round) {
      if (!socktest::Readable(peer.fd.Get(), 10000)) return false;
      std::uint8_t buffer[4096];
      const ssize_t n = ::recv(peer.fd.Get(), buffer, sizeof buffer, 0);
      if (n == 0) return true;
      if (n < 0) return false;
    }
    return false;
  }
  static std::vector<int> Rect(const json& w) { return w.value("rect", std::vector<int>{}); }

  uitest::TempRoot root_;
  uitest::Watchdog watchdog_{std::chrono::seconds(200)};
  // A display of the test's own outlives the sessions on it: TearDown ends them first.
  std::unique_ptr<peers::XvfbServer> xvfb_;
  std::unique_ptr<XClient> x_;
  std::unique_ptr<peers::Process> manager_;
  bool presenting_ = false;
  PanelHooks hooks_;
  vncServer server_;
  SessionThreads threads_;
  bool installed_ = false;
  std::vector<servertest::Peer> peers_;
  std::unique_ptr<win::AutomationClient> auto_;
};

// Each session kind's buttons in order, their tips, and the panel's and bar's size and place at
// the bottom right of the work area; a session of file transfer alone shows neither panel nor handle.
TEST_F(SessionPanelTest, ButtonsAndPlaceFollowTheSessionKind) {
  UseVirtualScreen();
  struct Case {
    const char* name;
    std::uint8_t kind;
    std::vector<int> commands;
    int width;
  };
  const Case cases[] = {
      {"teamwork", rfb::SessionKindTeamwork, {40013, 40526, 2046}, 190},
      {"presentation", rfb::SessionKindPresentation, {40013, 40526, 40016, 157, 40524, 154, 40017, 2046}, 274},
      {"remote control", rfb::SessionKindRemoteControl, {40013, 40526}, 190},
      {"file transfer", rfb::SessionKindFileTransferOnly, {40013, 40526}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vncClient* client = Open(c.kind);
    ASSERT_NE(client, nullptr);
    const win::HWND panel = SessionPanels::PanelWindow(*client);
    ASSERT_NE(panel, nullptr);
    const json p = Describe(panel);
    const json handle = TopLevel("ClientControl_WinHandle", p.value("thread", 0u));
    ASSERT_FALSE(handle.empty());
    EXPECT_FALSE(handle.value("visible", true));
    EXPECT_EQ(Commands(panel), c.commands);
    if (c.width == 0) {
      EXPECT_FALSE(p.value("visible", true));
      continue;
    }
    EXPECT_TRUE(p.value("visible", false));
    EXPECT_EQ(p.value("title", ""), "127.0.0.1");
    const int x = kScreenW - c.width - 10, y = kScreenH - 67;
    EXPECT_EQ(Rect(p), (std::vector<int>{x, y, x + c.width, kScreenH}));
    const int b = 33 * int(c.commands.size());
    const int bx = x + (c.width - b) / 2;
    EXPECT_EQ(Rect(Bar(panel)), (std::vector<int>{bx, y + 20, bx + b + 5, y + 48}));
    EXPECT_EQ(Tip(panel, 40013), "Close Connection");
    EXPECT_EQ(Tip(panel, 40526), "Open Chat...");
    if (c.kind != rfb::SessionKindRemoteControl) {
      EXPECT_EQ(Tip(panel, 2046), "Request Direction Change");
    }
  }
}

// In a presentation the input and pause buttons change the session and turn into their opposites;
// the collapse glyph leaves the handle, whose click brings the panel back; the close button ends
// the session and the panel with it.
TEST_F(SessionPanelTest, PresentationCommandsCollapseAndClose) {
  UseVirtualScreen();
  vncClient* client = Open(rfb::SessionKindPresentation);
  ASSERT_NE(client, nullptr);
  const win::HWND panel = SessionPanels::PanelWindow(*client);
  ASSERT_NE(panel, nullptr);
  const std::uint64_t bar = Bar(panel).value("hwnd", std::uint64_t{0});
  ASSERT_NE(bar, 0u);
  EXPECT_EQ(Tip(panel, 157), "Enable Remote Input");
  EXPECT_EQ(Tip(panel, 154), "Pause connection");

  ASSERT_TRUE(Request({{"op", "click"}, {"hwnd", bar}, {"command", 157}}).value("ok", false));
  ASSERT_TRUE(WaitUntil([&] { return Tip(panel, 156) == "Disable Remote Input"; }));
  EXPECT_TRUE(client->IsPointerAllowed());
  EXPECT_TRUE(client->IsKeyboardAllowed());
  ASSERT_TRUE(Request({{"op", "click"}, {"hwnd", bar}, {"command", 154}}).value("ok", false));
  ASSERT_TRUE(WaitUntil([&] { return Tip(panel, 155) == "Continue connection"; }));
  EXPECT_TRUE(client->UpdatesPaused());
  ASSERT_TRUE(Request({{"op", "click"}, {"hwnd", bar}, {"command", 155}}).value("ok", false));
  ASSERT_TRUE(WaitUntil([&] { return Tip(panel, 154) == "Pause connection"; }));
  EXPECT_FALSE(client->UpdatesPaused());

  // The session's options open modally over the panel; OK applies them and the panel goes on.
  ASSERT_TRUE(Request({{"op", "click"}, {"hwnd", bar}, {"command", 40016}}).value("ok", false));
  std::uint64_t options = 0;
  ASSERT_TRUE(WaitUntil([&] {
    for (const json& w : Request({{"op", "windows"}}).value("windows", json::array()))
      if (w.value("text", "") == "Session Options" && w.value("visible", false)) options = w["hwnd"].get<std::uint64_t>();
    return options != 0;
  }));
  ASSERT_TRUE(Request({{"op", "click"}, {"hwnd", options}, {"id", win::IDOK}}).value("ok", false));
  ASSERT_TRUE(WaitUntil([&] { return !Request({{"op", "get"}, {"hwnd", options}}).value("ok", false); }));
  EXPECT_EQ(client->ScaleDivisor(), 1);
  EXPECT_EQ(Tip(panel, 40016), "Show Connection Options...");

  const json p = Describe(panel);
  const std::vector<int> r = Rect(p);
  ASSERT_EQ(r.size(), 4u);
  const int width = r[2] - r[0];
  win::PostMessage(panel, win::WM_LBUTTONUP, 0, win::MAKELPARAM(width - 32, 10));
  const win::DWORD thread = p.value("thread", 0u);
  ASSERT_TRUE(WaitUntil([&] {
    return !Describe(panel).value("visible", true) && TopLevel("ClientControl_WinHandle", thread).value("visible", false);
  }));
  EXPECT_TRUE(Describe(panel).value("collapsed", false));
  const json handle = TopLevel("ClientControl_WinHandle", thread);
  EXPECT_EQ(Rect(handle), (std::vector<int>{r[0], kScreenH - 14, r[2], kScreenH}));
  win::PostMessage(reinterpret_cast<win::HWND>(static_cast<std::uintptr_t>(handle["hwnd"].get<std::uint64_t>())),
                   win::WM_LBUTTONUP, 0, win::MAKELPARAM(width / 2, 5));
  ASSERT_TRUE(WaitUntil([&] { return Describe(panel).value("visible", false); }));
  EXPECT_FALSE(TopLevel("ClientControl_WinHandle", thread).value("visible", true));

  ASSERT_TRUE(Request({{"op", "click"}, {"hwnd", bar}, {"command", 40013}}).value("ok", false));
  ASSERT_TRUE(EndOfStream(peers_.back()));
  ASSERT_TRUE(WaitUntil([&] { return TopLevel("CCONTROL_Win", thread).empty(); }));
}

// The close glyph, the close button and the system's close command each end the session and the
// panel; the collapse glyph beside the close glyph does not.
TEST_F(SessionPanelTest, EveryWayOfClosingEndsTheSession) {
  UseVirtualScreen();
  enum class Way { kGlyph, kButton, kSystemCommand };
  for (Way way : {Way::kGlyph, Way::kButton, Way::kSystemCommand}) {
    SCOPED_TRACE(int(way));
    vncClient* client = Open(rfb::SessionKindTeamwork);
    ASSERT_NE(client, nullptr);
    const win::HWND panel = SessionPanels::PanelWindow(*client);
    ASSERT_NE(panel, nullptr);
    const json p = Describe(panel);
    const win::DWORD thread = p.value("thread", 0u);
    const std::vector<int> r = Rect(p);
    ASSERT_EQ(r.size(), 4u);
    switch (way) {
      case Way::kGlyph:
        win::PostMessage(panel, win::WM_LBUTTONUP, 0, win::MAKELPARAM(r[2] - r[0] - 13, 10));
        break;
      case Way::kButton:
        ASSERT_TRUE(Request({{"op", "click"}, {"hwnd", Bar(panel).value("hwnd", std::uint64_t{0})}, {"command", 40013}})
                        .value("ok", false));
        break;
      case Way::kSystemCommand:
        win::PostMessage(panel, win::WM_SYSCOMMAND, win::SC_CLOSE, 0);
        break;
    }
    ASSERT_TRUE(EndOfStream(peers_.back()));
    ASSERT_TRUE(WaitUntil([&] { return TopLevel("CCONTROL_Win", thread).empty(); }));
  }
}

// A bar button fires only when the press and the release are both on it: Chat pressed and the
// pointer released over Close keeps the session.
TEST_F(SessionPanelTest, ABarButtonFiresOnlyWhenPressedAndReleasedOnIt) {
  UseVirtualScreen();
  vncClient* client = Open(rfb::SessionKindTeamwork);
  ASSERT_NE(client, nullptr);
  const win::HWND panel = SessionPanels::PanelWindow(*client);
  ASSERT_NE(panel, nullptr);
  ASSERT_EQ(Commands(panel), (std::vector<int>{40013, 40526, 2046}));
  const auto bar = reinterpret_cast<win::HWND>(static_cast<std::uintptr_t>(Bar(panel).value("hwnd", std::uint64_t{0})));
  ASSERT_NE(bar, nullptr);
  const int close = 10, chat = 33 + 10;
  win::PostMessage(bar, win::WM_LBUTTONDOWN, win::MK_LBUTTON, win::MAKELPARAM(chat, 10));
  win::PostMessage(bar, win::WM_LBUTTONUP, 0, win::MAKELPARAM(close, 10));
  win::PostMessage(bar, win::WM_LBUTTONUP, 0, win::MAKELPARAM(close, 10));  // a release alone
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server_.AuthClientCount(), 1);
  EXPECT_NE(SessionPanels::PanelWindow(*client), nullptr);
  win::PostMessage(bar, win::WM_LBUTTONDOWN, win::MK_LBUTTON, win::MAKELPARAM(close, 10));
  win::PostMessage(bar, win::WM_LBUTTONUP, 0, win::MAKELPARAM(close + 5, 12));
  ASSERT_TRUE(EndOfStream(peers_.back()));
}

// Refresh asks the viewer for a full update (the pause notice); a direction change asks it for a
// role swap with the teamwork kind, also from a presentation.
TEST_F(SessionPanelTest, RefreshAndDirectionChangeReachTheViewer) {
  UseVirtualScreen();
  for (std::uint8_t kind : {rfb::SessionKindTeamwork, rfb::SessionKindPresentation}) {
    SCOPED_TRACE(int(kind));
    vncClient* client = Open(kind);
    ASSERT_NE(client, nullptr);
    const win::HWND panel = SessionPanels::PanelWindow(*client);
    ASSERT_NE(panel, nullptr);
    const std::uint64_t bar = Bar(panel).value("hwnd", std::uint64_t{0});
    std::vector<std::uint8_t> want;
    if (kind == rfb::SessionKindPresentation) {
      ASSERT_TRUE(Request({{"op", "click"}, {"hwnd", bar}, {"command", 40017}}).value("ok", false));
      want.push_back(rfb::PauseNotice);
    }
    ASSERT_TRUE(Request({{"op", "click"}, {"hwnd", bar}, {"command", 2046}}).value("ok", false));
    want.insert(want.end(), {rfb::SessionKindMsg, rfb::SessionKindTeamwork, 0, 0});
    std::vector<std::uint8_t> got;
    while (got.size() < want.size() && socktest::Readable(peers_.back().fd.Get(), 10000)) {
      std::uint8_t buffer[64];
      const ssize_t n = ::recv(peers_.back().fd.Get(), buffer, std::min(sizeof buffer, want.size() - got.size()), 0);
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(got, want);
  }
}

// The viewer's black-screen wish at the start of its session asks for blanking, keeping the input
// block as it is; a "FALSE" takes back only the blanking that viewer asked for.
TEST(SessionPanelBlackScreen, AWishBlanksAndOnlyItsViewerTakesItBack) {
  PanelHooks hooks;
  vncClient first, second;
  hooks.privacy = 1;
  hooks.SetBlackScreen(first, true);
  hooks.privacy = 3;
  hooks.SetBlackScreen(second, false);  // the second viewer never wished it
  hooks.SetBlackScreen(first, false);
  hooks.SetBlackScreen(first, false);   // said twice: once taken back
  hooks.SetBlackScreen(second, true);
  hooks.CloseSessionPanel(second);      // its session ended: a late "FALSE" asks nothing
  hooks.SetBlackScreen(second, false);
  const std::vector<std::pair<int, vncClient*>> want{{3, &first}, {1, &first}, {3, &second}};
  EXPECT_EQ(hooks.requests, want);
}

// A status text shows for ten seconds after the last one arrived, on the layer's clock; without
// one, the privacy state's text, else the product's name.
TEST_F(SessionPanelTest, StatusTextsExpireAndPrivacyShowsBelow) {
  UseVirtualScreen();
  vncClient* client = Open(rfb::SessionKindRemoteControl);
  ASSERT_NE(client, nullptr);
  const win::HWND panel = SessionPanels::PanelWindow(*client);
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(Line(panel), "Halvek Remote");
  {
    win::FakeClock clock(win::GetClock().NowMs());
    win::ScopedClock use(clock);
    // A file read as the client logs it: its name after the last separator.
    client->LogSessionEvent(136, "C:\\Users\\ana\\report.txt", "");
    ASSERT_TRUE(WaitUntil([&] { return Line(panel) == "Sending file: report.txt"; }));
    clock.Advance(5000);
    ClientHooks().ShowPanelStatus(*client, "Process list sent");
    ASSERT_TRUE(WaitUntil([&] { return Line(panel) == "Process list sent"; }));
    clock.Advance(9999);
    EXPECT_EQ(Line(panel), "Process list sent");
    hooks_.privacy = 3;
    EXPECT_EQ(Line(panel), "Process list sent");
    clock.Advance(1);
    ASSERT_TRUE(WaitUntil([&] { return Line(panel) == "Screen and input locked by the technician (Ctrl+Alt+Del to undo)"; }));
  const std::pair<int, const char*> states[] = {
      {1, "Keyboard and mouse locked by the technician (Ctrl+Alt+Del to undo)"},
      {2, "Screen blacked out by the technician (Ctrl+Alt+Del to undo)"},
      {4, "Halvek Remote"},  // a failed blanking alone is no state to show
  };
  for (const auto& [state, text] : states) {
    hooks_.privacy = state;
    EXPECT_EQ(Line(panel), text);
  }
  // The panel grows to show a privacy text whole, at the same right edge, and shrinks back.
  auto width = [&] {
    const std::vector<int> r = Rect(Describe(panel));
    return r.size() == 4 && r[2] == kScreenW - 10 ? r[2] - r[0] : -1;
  };
  // The panel's half-second tick looks at the state.
  auto tickUntil = [&](const std::function<bool()>& done) {
    return WaitUntil([&] {
      clock.Advance(500);
      return done();
    });
  };
  ASSERT_TRUE(tickUntil([&] { return width() == 190; }));
  hooks_.privacy = 3;
  ASSERT_TRUE(tickUntil([&] { return width() > 300; }));
  hooks_.privacy = 0;
  ASSERT_TRUE(tickUntil([&] { return width() == 190; }));
  }
}

// The session's events (the transfer's start and end, copied files sent) reach the session's
// file-transfer log window through the panel, each line once; the window goes with the session.
TEST_F(SessionPanelTest, SessionEventsReachTheFileTransferLogWindowOnce) {
  UseVirtualScreen();
  AppClientHooks::ConnectFileTransferLog();
  vncClient* client = Open(rfb::SessionKindRemoteControl);
  ASSERT_NE(client, nullptr);
  ASSERT_NE(SessionPanels::PanelWindow(*client), nullptr);
  ClientHooks().FileTransferStarted(*client);
  client->LogSessionEvent(IDS_FILETRANSFER_STARTED, "", "");
  client->LogSessionEvent(IDS_FT_EVENT_READ, "C:\\a.txt", "");
  client->LogSessionEvent(IDS_CLIPFILES_SENT_EVENT, "", "");
  client->LogSessionEvent(IDS_FILETRANSFER_FINISHED, "", "");
  win::HWND log = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (log = win::FindWindow(nullptr, "Halvek Remote filetransfer log")) != nullptr; }));
  auto text = [&] {
    char buffer[4096] = {};
    win::GetDlgItemText(log, IDC_FTS_LOG_TEXT, buffer, sizeof buffer);
    return std::string(buffer);
  };
  auto count = [](const std::string& all, const std::string& part) {
    int n = 0;
    for (std::size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return count(text(), "Filetransfer finished.") == 1; })) << text();
  const std::string all = text();
  EXPECT_EQ(count(all, "Filetransfer started.\r\n"), 1) << all;
  EXPECT_EQ(count(all, "read file C:\\a.txt\r\n"), 1) << all;
  EXPECT_EQ(count(all, "Copied files sent to the technician\r\n"), 1) << all;
  EXPECT_LT(all.find("Filetransfer started."), all.find("Filetransfer finished.")) << all;
  EXPECT_EQ(count(all, "\r\n"), 4) << all;
  ClientHooks().FinishFileTransfers(*client);
  EXPECT_FALSE(win::IsWindow(log));
}

// A presentation's options start from the viewer application's: its quick option (quality: ZRLE,
// full colour) holds over the presentation settings' speed preset (Tight, 256 colours); the panel
// asks the viewer for the encoding and colours it chose.
TEST_F(SessionPanelTest, APresentationStartsFromTheViewerApplicationsOptions) {
  struct Recording : HalvekInfo::Transport {
    bool WriteBytes(const void* data, std::size_t n) override {
      std::lock_guard g(lock);
      bytes.append(static_cast<const char*>(data), n);
      return true;
    }
    bool ReadBytes(void*, std::size_t) override { return false; }
    std::string Bytes() {
      std::lock_guard g(lock);
      return bytes;
    }
    std::mutex lock;
    std::string bytes;
  } wire;
  UseVirtualScreen();
  VNCviewerApp32 app(&server_);
  VNCOptions defaults;
  defaults.quickOptionGiven = true;
  defaults.preset = kPresetQuality;
  app.SetDefaultOptions(defaults);
  PanelPresentationSettings presentation;
  presentation.quality = kPresetSpeed;
  SessionPanels::SetPresentationSettings(presentation);
  HalvekInfo info(HalvekInfo::kServerSide, wire);
  info.SetEnabled(true);  // the viewer speaks the exchange
  vncClient* client = Open(rfb::SessionKindPresentation, &info);
  ASSERT_NE(client, nullptr);
  const std::string asked = std::to_string(rfb::ZRLEEncoding) + ",0";
  EXPECT_NE(wire.Bytes().find(asked), std::string::npos) << "asked before the panel's start returns";
  EXPECT_EQ(wire.Bytes().find(std::to_string(rfb::TightEncoding) + ",1"), std::string::npos);
  ClientHooks().CloseSessionPanel(*client);
  client->SetSessionInfo(nullptr);
  SessionPanels::SetPresentationSettings({});
}

// The title follows the partner's name; a pointer message shows a red disc around the point,
// a second one replaces it and a click on it removes it.
TEST_F(SessionPanelTest, TitleAndPartnerPointer) {
  UseVirtualScreen();
  vncClient* client = Open(rfb::SessionKindPresentation);
  ASSERT_NE(client, nullptr);
  const win::HWND panel = SessionPanels::PanelWindow(*client);
  ASSERT_NE(panel, nullptr);
  const win::DWORD thread = Describe(panel).value("thread", 0u);
  ClientHooks().SetPanelTitle(*client, "Ana (10.0.0.7)");
  ASSERT_TRUE(WaitUntil([&] { return Describe(panel).value("title", "") == "Ana (10.0.0.7)"; }));
  EXPECT_EQ(Describe(panel).value("text", ""), "Ana (10.0.0.7)");

  ClientHooks().ShowPartnerPointer(*client, 300, 200);
  ASSERT_TRUE(WaitUntil([&] { return Rect(TopLevel("ClientControl_WinPointer", thread)) == std::vector<int>{284, 184, 316, 216}; }));
  ClientHooks().ShowPartnerPointer(*client, 500, 400);
  ASSERT_TRUE(WaitUntil([&] { return Rect(TopLevel("ClientControl_WinPointer", thread)) == std::vector<int>{484, 384, 516, 416}; }));
  int pointers = 0;
  for (const json& w : Request({{"op", "windows"}}).value("windows", json::array()))
    pointers += w.value("class", "") == "ClientControl_WinPointer" ? 1 : 0;
  EXPECT_EQ(pointers, 1);
  const json disc = TopLevel("ClientControl_WinPointer", thread);
  win::PostMessage(reinterpret_cast<win::HWND>(static_cast<std::uintptr_t>(disc["hwnd"].get<std::uint64_t>())),
                   win::WM_LBUTTONDOWN, win::MK_LBUTTON, win::MAKELPARAM(16, 16));
  ASSERT_TRUE(WaitUntil([&] { return TopLevel("ClientControl_WinPointer", thread).empty(); }));
}

// A hostile pointer value (the session value clamps to the int range) is put on the screen before
// the disc is centred on it: no arithmetic overflows.
TEST_F(SessionPanelTest, PartnerPointerFarOutsideTheScreenStaysOnIt) {
  UseVirtualScreen();
  vncClient* client = Open(rfb::SessionKindPresentation);
  ASSERT_NE(client, nullptr);
  const win::HWND panel = SessionPanels::PanelWindow(*client);
  ASSERT_NE(panel, nullptr);
  const win::DWORD thread = Describe(panel).value("thread", 0u);
  struct Case {
    int x, y;
    std::vector<int> rect;
  };
  const Case cases[] = {
      {INT_MIN, INT_MIN, {-16, -16, 16, 16}},
      {INT_MAX, INT_MAX, {kScreenW - 17, kScreenH - 17, kScreenW + 15, kScreenH + 15}},
      {INT_MIN, 100, {-16, 84, 16, 116}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    ClientHooks().ShowPartnerPointer(*client, c.x, c.y);
    EXPECT_TRUE(WaitUntil([&] { return Rect(TopLevel("ClientControl_WinPointer", thread)) == c.rect; }));
  }
}

// Dragging from the single-window button: over the taskbar, the shell's desktop window or the bare
// desktop nothing is picked and the release shows the instruction; over an ordinary window the
// release shares it and the button turns into "Select Full Desktop", whose press ends the sharing.
TEST_F(SessionPanelTest, PickerRefusesTaskbarAndDesktopAndSharesAWindow) {
  if (peers::FindProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb missing";
  xvfb_ = std::make_unique<peers::XvfbServer>(kScreenW, kScreenH, 24);
  x_ = std::make_unique<XClient>(xvfb_->display());
  XClient& x = *x_;
  ASSERT_TRUE(x.ok());
  const Window shell = x.Map(0, 0, kScreenW, 600, "", "_NET_WM_WINDOW_TYPE_DESKTOP");
  x.Lower(shell);
  x.Map(0, 0, kScreenW, 30, "", "_NET_WM_WINDOW_TYPE_DOCK");
  const Window notes = x.Map(200, 150, 300, 200, "Notes", nullptr);
  ASSERT_TRUE(win::UseX11Display(xvfb_->display()));

  vncClient* client = Open(rfb::SessionKindPresentation);
  ASSERT_NE(client, nullptr);
  const win::HWND panel = SessionPanels::PanelWindow(*client);
  ASSERT_NE(panel, nullptr);
  const json bar = Bar(panel);
  const auto barHwnd = reinterpret_cast<win::HWND>(static_cast<std::uintptr_t>(bar.value("hwnd", std::uint64_t{0})));
  const std::vector<int> br = Rect(bar);
  ASSERT_EQ(br.size(), 4u);
  // A press on the fifth button, a move to the screen point, a release there.
  auto drag = [&](int sx, int sy) {
    win::PostMessage(barHwnd, win::WM_LBUTTONDOWN, win::MK_LBUTTON, win::MAKELPARAM(140, 10));
    win::PostMessage(barHwnd, win::WM_MOUSEMOVE, win::MK_LBUTTON, win::MAKELPARAM(sx - br[0], sy - br[1]));
    win::PostMessage(barHwnd, win::WM_LBUTTONUP, 0, win::MAKELPARAM(sx - br[0], sy - br[1]));
  };
  auto instruction = [&]() -> int {
    int id = 0;
    WaitUntil([&] {
      for (const json& b : Request({{"op", "boxes"}}).value("boxes", json::array()))
        if (b.value("caption", "") == "Halvek Remote") id = b.value("box", 0);
      return id != 0;
    });
    return id;
  };
  const struct {
    const char* name;
    int x, y;
  } refused[] = {{"taskbar", 500, 10}, {"shell's desktop", 100, 500}, {"bare desktop", 100, 650}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    drag(r.x, r.y);
    const int box = instruction();
    ASSERT_NE(box, 0);
    ASSERT_TRUE(Request({{"op", "answer"}, {"box", box}, {"answer", win::IDOK}}).value("ok", false));
    EXPECT_EQ(server_.GetDesktopPointer()->SharedWindow(), nullptr);
  }

  drag(300, 250);
  ASSERT_TRUE(WaitUntil([&] { return Tip(panel, 40525) == "Select Full Desktop"; }));
  EXPECT_EQ(server_.GetDesktopPointer()->SharedWindow(), win::WindowFromPoint({300, 250}));
  EXPECT_TRUE(Request({{"op", "boxes"}}).value("boxes", json::array()).empty());
  (void)notes;

  const std::uint64_t barId = bar.value("hwnd", std::uint64_t{0});
  ASSERT_TRUE(Request({{"op", "click"}, {"hwnd", barId}, {"command", 40525}}).value("ok", false));
  ASSERT_TRUE(WaitUntil([&] { return Tip(panel, 40524) == "Select Single Window"; }));
}

// Under openbox, a tray in the corner where the panel goes, typed as a dock but reserving no space
// (so the manager's work area still holds it): the panel stands clear of it, inside the work area,
// where each of its buttons can be seen and pressed.
TEST_F(SessionPanelTest, ThePanelStandsClearOfADockThatReservesNoSpace) {
  if (peers::FindProgram("Xvfb").empty() || peers::FindProgram("openbox").empty())
    GTEST_SKIP() << "Xvfb or openbox missing (scripts/deps installs them)";
  xvfb_ = std::make_unique<peers::XvfbServer>(kScreenW, kScreenH, 24);
  x_ = std::make_unique<XClient>(xvfb_->display());
  XClient& x = *x_;
  ASSERT_TRUE(x.ok());
  manager_ = std::make_unique<peers::Process>(std::vector<std::string>{"openbox", "--sm-disable"}, xvfb_->Env());
  const Window root = DefaultRootWindow(x.display());
  ASSERT_TRUE(WaitUntil([&] {
    return !x.Property(root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty() &&
           !x.Property(root, "_NET_WORKAREA", XA_CARDINAL).empty();
  }));
  const std::vector<int> tray{kScreenW - 200, kScreenH - 40, kScreenW, kScreenH};
  const Window dock = x.Map(tray[0], tray[1], tray[2] - tray[0], tray[3] - tray[1], "tray", "_NET_WM_WINDOW_TYPE_DOCK", true);
  // A manager just started may leave a window mapped in its first moments unmanaged: the dock is
  // mapped again each second until it is taken.
  int tries = 0;
  ASSERT_TRUE(WaitUntil([&] {
    if (++tries % 100 == 0) {
      XUnmapWindow(x.display(), dock);
      XMapRaised(x.display(), dock);
      XSync(x.display(), False);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(8));  // a hundred rounds a second or less
    return !x.Property(dock, "WM_STATE", XInternAtom(x.display(), "WM_STATE", False)).empty() &&
           x.OnRoot(dock) == tray;
  })) << ::testing::PrintToString(x.OnRoot(dock)) << " managed "
       << !x.Property(dock, "WM_STATE", XInternAtom(x.display(), "WM_STATE", False)).empty();
  const std::vector<long> work = x.Property(root, "_NET_WORKAREA", XA_CARDINAL);
  ASSERT_GE(work.size(), 4u);
  ASSERT_EQ(work[3], kScreenH) << "the dock reserves nothing";
  ASSERT_TRUE(win::UseX11Display(xvfb_->display()));
  unsetenv("HALVEK_HEADLESS");
  ASSERT_TRUE(win::StartPresenter(xvfb_->display()));
  presenting_ = true;

  vncClient* client = Open(rfb::SessionKindTeamwork);
  ASSERT_NE(client, nullptr);
  const win::HWND panel = SessionPanels::PanelWindow(*client);
  ASSERT_NE(panel, nullptr);
  std::vector<int> placed;
  ASSERT_TRUE(WaitUntil([&] { return (placed = x.OnRoot(win::PresenterXWindow(panel))).size() == 4; }));
  const auto overlap = [](const std::vector<int>& a, const std::vector<int>& b) {
    return a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3];
  };
  EXPECT_FALSE(overlap(placed, tray)) << placed[0] << "," << placed[1] << " " << placed[2] << "," << placed[3];
  EXPECT_GE(placed[0], work[0]);
  EXPECT_GE(placed[1], work[1]);
  EXPECT_LE(placed[2], work[0] + work[2]);
  EXPECT_LE(placed[3], work[1] + work[3]);
  // Every button of the bar lies on the panel's part of the screen.
  const std::vector<int> bar = Rect(Bar(panel));
  ASSERT_EQ(bar.size(), 4u);
  EXPECT_FALSE(overlap(bar, tray));
  EXPECT_GE(bar[1], placed[1]);
  EXPECT_LE(bar[3], placed[3]);
}

}  // namespace
