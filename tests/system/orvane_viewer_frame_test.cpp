// The session's frame window as a person sees it on the X display: it maps only once the server's
// size has come (no small empty window while the partner's ServerInit is on its way), and a
// file-transfer-only session maps none. The partner is a bare RFB 3.3 server that holds its
// ServerInit until the test sends it; a test client watches the display's MapNotify events.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/system/Announcement.h"
#include "win/sys/RegKey.h"
#include "win/ui/AutomationClient.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using peers::Millis;

constexpr char kInitialTitle[] = "Orvane Live Presentation";
constexpr char kDesktopName[] = "frame-test";

template <class Pred>
bool Eventually(Pred pred, Millis limit = Millis(30000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// One viewer on 127.0.0.2 (the program refuses its own 127.0.0.1 as a partner): the 3.3 greeting
// without authentication; ServerInit only when the test says.
class HeldServer {
 public:
  HeldServer() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000002);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 1) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no loopback port");
    port_ = ntohs(a.sin_port);
  }
  ~HeldServer() {
    if (viewer_ >= 0) close(viewer_);
    close(listen_);
  }
  int Port() const { return port_; }
  // Accepts the viewer and takes it to the point where it waits for ServerInit (bounded).
  bool Greet() {
    timeval limit{30, 0};
    setsockopt(listen_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    viewer_ = accept(listen_, nullptr, nullptr);
    if (viewer_ < 0) return false;
    setsockopt(viewer_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char version[12];
    const std::uint8_t none[4] = {0, 0, 0, 1};
    char shared = 0;
    return Write("RFB 003.003\n", 12) && Read(version, 12) && Write(none, 4) && Read(&shared, 1);
  }
  bool SendServerInit(int width, int height) {
    std::uint8_t init[24] = {std::uint8_t(width >> 8), std::uint8_t(width), std::uint8_t(height >> 8), std::uint8_t(height),
                             32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    const std::uint32_t n = std::strlen(kDesktopName);
    init[20] = std::uint8_t(n >> 24), init[21] = std::uint8_t(n >> 16), init[22] = std::uint8_t(n >> 8), init[23] = std::uint8_t(n);
    return Write(init, sizeof init) && Write(kDesktopName, n);
  }

 private:
  bool Write(const void* p, std::size_t n) { return send(viewer_, p, n, MSG_NOSIGNAL) == ssize_t(n); }
  bool Read(void* p, std::size_t n) {
    auto* at = static_cast<char*>(p);
    while (n > 0) {
      const ssize_t got = recv(viewer_, at, n, 0);
      if (got <= 0) return false;
      at += got, n -= std::size_t(got);
    }
    return true;
  }
  int listen_ = -1, viewer_ = -1, port_ = 0;
};

std::string NameOf(Display* dpy, Window w) {
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), 0, 256, False, utf8, &type, &format, &count,
                         &after, &data) == Success && data != nullptr)
    name.assign(reinterpret_cast<char*>(data), count);
  if (data != nullptr) XFree(data);
  if (name.empty()) {
    char* old = nullptr;
    if (XFetchName(dpy, w, &old) && old != nullptr) name = old;
    if (old != nullptr) XFree(old);
  }
  return name;
}

int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }  // a window gone before its name was read

class SessionFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = std::make_unique<peers::XvfbServer>(1024, 768, 24);
    XSetErrorHandler(IgnoreXErrors);
    dpy_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
    // No window manager: every top-level window the program maps is told to the root's watchers.
    XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
    XSync(dpy_, False);
    std::filesystem::create_directories(dir_.File("home"));
    setenv("HALVEK_ROOT", dir_.File("root").c_str(), 1);
    // No gateway on this machine: its settings say so, as scripts/setup leaves them without one.
    win::RegKey settings;
    ASSERT_EQ(settings.Create(win::HKEY_CURRENT_USER, "Software\\Orvane"), 0);
    ASSERT_EQ(settings.SetDword("UseGate", 0), 0);
    orvane_ = std::make_unique<peers::Process>(std::vector<std::string>{HALVEK_ORVANE}, Env());
    ASSERT_TRUE(systemtest::ReadAnnouncement(*orvane_)) << orvane_->Output(peers::Stream::kErr);
  }
  void TearDown() override {
    if (orvane_) orvane_->Stop();
    if (dpy_) XCloseDisplay(dpy_);
    unsetenv("HALVEK_ROOT");
  }
  std::vector<std::string> Env() const {
    return {"HALVEK_PRINT_PASSWORD=1", "HALVEK_ROOT=" + dir_.File("root"), "HOME=" + dir_.File("home"),
            "XDG_CONFIG_HOME=", "DISPLAY=" + xvfb_->display(), "HALVEK_AUTOMATION=1",
            "HALVEK_PORT_BASE=" + std::to_string(peers::FreeLoopbackPort()), "LANGUAGE=", "LC_ALL=", "LANG=C"};
  }
  // The names of the windows mapped since the last call (read as the events are taken).
  std::vector<std::string> Mapped() {
    XSync(dpy_, False);
    std::vector<std::string> names;
    while (XPending(dpy_) > 0) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == MapNotify) names.push_back(NameOf(dpy_, e.xmap.window));
    }
    return names;
  }
  win::AutomationClient* Automation() {
    for (int i = 0; i < 200 && !automation_; ++i) {
      std::string error;
      automation_ = win::AutomationClient::Connect(static_cast<win::DWORD>(orvane_->pid()), &error);
      if (!automation_) std::this_thread::sleep_for(50ms);
    }
    return automation_.get();
  }
  // The program's windows of that class, as its layer lists them.
  std::vector<json> WindowsOfClass(const std::string& cls) {
    std::vector<json> found;
    if (win::AutomationClient* client = Automation())
      for (const json& w : client->Request({{"op", "windows"}}).value("windows", json::array()))
        if (w.value("class", "") == cls) found.push_back(w);
    return found;
  }
  bool FrameMapped(const std::vector<std::string>& names) {
    for (const std::string& n : names)
      if (n == kInitialTitle || n.rfind(kDesktopName, 0) == 0) return true;
    return false;
  }

  peers::TempDir dir_;
  std::unique_ptr<peers::XvfbServer> xvfb_;
  Display* dpy_ = nullptr;
  std::unique_ptr<peers::Process> orvane_;
  std::unique_ptr<win::AutomationClient> automation_;
};

TEST_F(SessionFrame, MapsOnlyOnceTheServersSizeHasCome) {
  HeldServer partner;
  peers::Process second({HALVEK_ORVANE, "127.0.0.2::" + std::to_string(partner.Port())}, Env());
  ASSERT_TRUE(partner.Greet());
  // The session's frame exists (the viewer waits in ServerInit) and is not on the screen.
  ASSERT_TRUE(Eventually([&] { return !WindowsOfClass("VNCMDI_Window").empty(); }));
  std::vector<std::string> before = Mapped();
  EXPECT_FALSE(FrameMapped(before)) << "mapped before the size: " << json(before).dump();
  for (const json& w : WindowsOfClass("VNCMDI_Window")) EXPECT_FALSE(w.value("visible", true));

  ASSERT_TRUE(partner.SendServerInit(400, 300));
  std::vector<std::string> after;
  EXPECT_TRUE(Eventually([&] {
    const std::vector<std::string> now = Mapped();
    after.insert(after.end(), now.begin(), now.end());
    return FrameMapped(after);
  })) << "the frame never mapped: " << json(after).dump();
  EXPECT_EQ(second.Wait(Millis(30000)), 0);
}

TEST_F(SessionFrame, AFileTransferOnlySessionMapsNoFrame) {
  HeldServer partner;
  win::AutomationClient* client = Automation();
  ASSERT_NE(client, nullptr);
  // As a person does it in the main window: the partner's address, "File transfer", Connect.
  std::uint64_t main = 0;
  ASSERT_TRUE(Eventually([&] {
    for (const json& w : client->Request({{"op", "windows"}}).value("windows", json::array()))
      for (const json& c : client->Request({{"op", "controls"}, {"hwnd", w["hwnd"]}}).value("controls", json::array()))
        if (c.value("id", 0) == 1139 && w.value("visible", false)) main = w["hwnd"].get<std::uint64_t>();
    return main != 0;
  }));
  const std::string partnerText = "127.0.0.2::" + std::to_string(partner.Port());
  ASSERT_TRUE(client->Request({{"op", "set_text"}, {"hwnd", main}, {"id", 1044}, {"text", partnerText}}).value("ok", false));
  ASSERT_TRUE(client->Request({{"op", "check"}, {"hwnd", main}, {"id", 1139}}).value("ok", false));
  ASSERT_TRUE(Eventually([&] {
    const json radio = client->Request({{"op", "get"}, {"hwnd", main}, {"id", 1139}});
    return radio["window"].value("checked", 0) == 1;
  }));
  ASSERT_TRUE(client->Request({{"op", "click"}, {"hwnd", main}, {"id", 1}}).value("ok", false));
  ASSERT_TRUE(partner.Greet());
  ASSERT_TRUE(partner.SendServerInit(400, 300));
  // The session goes on to its file transfer, which this partner cannot give: the box says so.
  json boxes;
  ASSERT_TRUE(Eventually([&] {
    boxes = client->Request({{"op", "boxes"}}).value("boxes", json::array());
    return !boxes.empty() && boxes[0].value("text", "").find("File Transfer") != std::string::npos;
  })) << orvane_->Output(peers::Stream::kErr);
  EXPECT_NE(boxes[0].value("text", "").find("File Transfer"), std::string::npos) << boxes.dump();
  const std::vector<std::string> mapped = Mapped();
  EXPECT_FALSE(FrameMapped(mapped)) << json(mapped).dump();
  for (const json& w : WindowsOfClass("VNCMDI_Window")) EXPECT_FALSE(w.value("visible", true));
}

}  // namespace
