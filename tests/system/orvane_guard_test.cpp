// The program's own windows on the screen it serves, under openbox: an authorised session
// minimises the main window, and once the person brings it back the viewer's keys and clicks
// aimed at it do not reach it, while the person's own keys do. A partner of an incompatible
// edition gets the person the update offer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/peers/support/Process.h"
#include "tests/system/ProgramAutomation.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/support/VncAuthHandshake.h"
#include "tests/system/Announcement.h"
#include "win/ui/AutomationClient.h"

#include <X11/Xatom.h>  // last: their macros
#include <X11/Xlib.h>

namespace {

using systest::ConnectTo;

using json = nlohmann::json;
using peers::Millis;

constexpr int kPartnerField = 1044, kFileTransferKind = 1139;
constexpr long kIconicState = 3, kNormalState = 1;

template <typename F>
bool Eventually(F done, int tries = 300) {
  for (int i = 0; i < tries; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(Millis(50));
  }
  return done();
}

long WmState(Display* dpy, Window w) {
  const Atom state = XInternAtom(dpy, "WM_STATE", False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, left = 0;
  unsigned char* data = nullptr;
  long value = -1;
  if (XGetWindowProperty(dpy, w, state, 0, 2, False, state, &type, &format, &n, &left, &data) == Success &&
      data != nullptr && format == 32 && n >= 1)
    value = reinterpret_cast<long*>(data)[0];
  if (data != nullptr) XFree(data);
  return value;
}

bool Hidden(Display* dpy, Window w) {
  const Atom netState = XInternAtom(dpy, "_NET_WM_STATE", False), hidden = XInternAtom(dpy, "_NET_WM_STATE_HIDDEN", False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, left = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(dpy, w, netState, 0, 32, False, XA_ATOM, &type, &format, &n, &left, &data) == Success &&
      data != nullptr && format == 32)
    for (unsigned long i = 0; i < n; ++i) found = found || reinterpret_cast<Atom*>(data)[i] == hidden;
  if (data != nullptr) XFree(data);
  return found;
}

// The visible top-level X windows of a process, by xdotool.
std::vector<Window> WindowsOf(const std::string& display, int pid) {
  const peers::RunResult r = peers::Run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid), "--name", "."},
                                        {"DISPLAY=" + display}, Millis(5000));
  std::vector<Window> found;
  std::size_t at = 0;
  while (at < r.out.size()) {
    const std::size_t end = r.out.find('\n', at);
    const std::string line = r.out.substr(at, end - at);
    if (!line.empty()) found.push_back(static_cast<Window>(std::stoul(line)));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return found;
}

// The main window (the one with the partner field) and its controls.
std::optional<json> MainControls(win::AutomationClient& client, std::uint64_t& mainWindow) {
  const json windows = client.Request({{"op", "windows"}});
  if (!windows.value("ok", false)) return std::nullopt;
  for (const json& w : windows["windows"]) {
    const json controls = client.Request({{"op", "controls"}, {"hwnd", w["hwnd"]}});
    if (!controls.value("ok", false)) continue;
    for (const json& c : controls["controls"]) {
      if (c.value("id", 0) == kPartnerField) {
        mainWindow = w["hwnd"].get<std::uint64_t>();
        return controls["controls"];
      }
    }
  }
  return std::nullopt;
}

json Control(const json& controls, int id) {
  for (const json& c : controls)
    if (c.value("id", 0) == id) return c;
  return json::object();
}

void Send(int fd, const std::vector<std::uint8_t>& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

std::vector<std::uint8_t> Key(std::uint32_t keysym, bool down) {
  return {4, std::uint8_t(down ? 1 : 0), 0, 0, std::uint8_t(keysym >> 24), std::uint8_t(keysym >> 16),
          std::uint8_t(keysym >> 8), std::uint8_t(keysym)};
}

std::vector<std::uint8_t> Pointer(std::uint8_t buttons, int x, int y) {
  return {5, buttons, std::uint8_t(x >> 8), std::uint8_t(x), std::uint8_t(y >> 8), std::uint8_t(y)};
}

// Openbox on the display; false when it did not come up.
bool StartOpenbox(Display* dpy, const peers::XvfbServer& xvfb, std::unique_ptr<peers::Process>& openbox) {
  openbox = std::make_unique<peers::Process>(std::vector<std::string>{"openbox", "--sm-disable"}, xvfb.Env());
  return Eventually([&] {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    const bool up = XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False),
                                       0, 1, False, XA_WINDOW, &type, &format, &n, &left, &data) == Success && n == 1;
    if (data != nullptr) XFree(data);
    return up;
  });
}

// The program's root folder, this process's too while the test runs: the automation socket of
// the program lies there.
class Root {
 public:
  Root() {
    std::filesystem::create_directories(dir_.File("home"));
    ::setenv("HALVEK_ROOT", dir_.File("root").c_str(), 1);
  }
  ~Root() { ::unsetenv("HALVEK_ROOT"); }
  const peers::TempDir& dir() const { return dir_; }

 private:
  peers::TempDir dir_;
};

// The display connection of the test, closed however the test ends.
struct DisplayCloser {
  void operator()(Display* dpy) const { XCloseDisplay(dpy); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

std::vector<std::string> ProgramEnv(const peers::TempDir& dir, const peers::XvfbServer& xvfb) {
  return {"HALVEK_PRINT_PASSWORD=1", "HALVEK_AUTOMATION=1", "HALVEK_ROOT=" + dir.File("root"),
          "HOME=" + dir.File("home"), "XDG_CONFIG_HOME=", "DISPLAY=" + xvfb.display(),
          "HALVEK_PORT_BASE=" + std::to_string(peers::FreeLoopbackPort())};
}

// The box about the missing gateway, answered as the person would (OK).
void AnswerTheGatewayBox(win::AutomationClient& client) {
  json box;
  ASSERT_TRUE(Eventually([&] {
    const json reply = client.Request({{"op", "boxes"}});
    if (reply.value("ok", false) && !reply["boxes"].empty()) box = reply["boxes"][0];
    return box.is_object();
  }));
  ASSERT_TRUE(client.Request({{"op", "answer"}, {"box", box["box"]}, {"answer", 1}}).value("ok", false));
}

TEST(OrvaneGuard, TheMainWindowIsMinimisedAndTheViewerCannotOperateIt) {
  Root root;
  const peers::TempDir& dir = root.dir();
  peers::XvfbServer xvfb(1024, 768, 24);
  DisplayPtr display(XOpenDisplay(xvfb.display().c_str()));
  ASSERT_NE(display, nullptr);
  Display* dpy = display.get();
  std::unique_ptr<peers::Process> openbox;
  ASSERT_TRUE(StartOpenbox(dpy, xvfb, openbox)) << "openbox did not come up";

  peers::Process orvane({HALVEK_ORVANE}, ProgramEnv(dir, xvfb));
  const std::optional<systemtest::Served> served = systemtest::ReadAnnouncement(orvane);
  ASSERT_TRUE(served) << orvane.Output(peers::Stream::kErr);
  auto client = ConnectTo(orvane, 300);
  ASSERT_TRUE(client);
  ASSERT_NO_FATAL_FAILURE(AnswerTheGatewayBox(*client));

  std::uint64_t main = 0;
  std::optional<json> controls;
  ASSERT_TRUE(Eventually([&] { return (controls = MainControls(*client, main)).has_value(); }));
  // Where the controls lie in the main window (apart from where the window is).
  const json own = client->Request({{"op", "get"}, {"hwnd", main}});
  ASSERT_TRUE(own.value("ok", false));
  const int left = own["window"]["rect"][0].get<int>(), top = own["window"]["rect"][1].get<int>();
  // Its X window: the program's visible window of the main window's size.
  const int width = own["window"]["rect"][2].get<int>() - left, height = own["window"]["rect"][3].get<int>() - top;
  Window mainX = 0;
  ASSERT_TRUE(Eventually([&] {
    for (Window w : WindowsOf(xvfb.display(), orvane.pid())) {
      XWindowAttributes a;
      if (XGetWindowAttributes(dpy, w, &a) && a.width == width && a.height == height && WmState(dpy, w) == kNormalState)
        mainX = w;
    }
    return mainX != 0;
  })) << "no X window of " << width << "x" << height;

  // An authorised session minimises it.
  int fd = -1;
  ASSERT_EQ(testsupport::VncAuthHandshake(std::stoi(served->port), served->password, &fd),
            testsupport::Admission::kAccepted);
  EXPECT_TRUE(Eventually([&] { return WmState(dpy, mainX) == kIconicState && Hidden(dpy, mainX); }))
      << "WM_STATE " << WmState(dpy, mainX);

  // The session's panel comes up (and may take the focus as it does): only then does the person
  // bring the main window back and put the caret in the partner field.
  ASSERT_TRUE(Eventually([&] {
    for (Window w : WindowsOf(xvfb.display(), orvane.pid()))
      if (w != mainX) return true;
    return false;
  })) << "no session panel";
  ASSERT_EQ(peers::Run({"xdotool", "windowactivate", "--sync", std::to_string(mainX)}, xvfb.Env(), Millis(10000)).exitCode, 0);
  ASSERT_TRUE(Eventually([&] { return WmState(dpy, mainX) == kNormalState; }));
  // On the screen the controls are where the X window really is now (the window manager may have
  // put it back elsewhere).
  int originX = -1, originY = -1;
  ASSERT_TRUE(Eventually([&] {  // settled: the same place twice
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy, mainX, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
    const bool same = x == originX && y == originY;
    originX = x;
    originY = y;
    return same;
  }));
  const int dx = originX - left, dy = originY - top;
  const json field = Control(*controls, kPartnerField);
  ASSERT_TRUE(field.contains("rect"));
  const int fx = field["rect"][0].get<int>() + 8 + dx;
  const int fy = (field["rect"][1].get<int>() + field["rect"][3].get<int>()) / 2 + dy;
  ASSERT_EQ(peers::Run({"xdotool", "mousemove", "--sync", std::to_string(fx), std::to_string(fy), "click", "1"},
                       xvfb.Env(), Millis(10000)).exitCode, 0);

  // The viewer types, then clicks the file-transfer kind. Its pointer moves count only a second
  // after the person's (the local pointer has priority), and a move seen on the screen tells when
  // the server has handled everything sent before it.
  const json kind = Control(*controls, kFileTransferKind);
  ASSERT_TRUE(kind.contains("rect"));
  const int kx = kind["rect"][0].get<int>() + 6 + dx;
  const int ky = (kind["rect"][1].get<int>() + kind["rect"][3].get<int>()) / 2 + dy;
  ASSERT_EQ(kind.value("checked", 0), 0);
  const auto pointerAt = [&](int px, int py) {
    Window r, c;
    int x = 0, y = 0, wx, wy;
    unsigned mask;
    return XQueryPointer(dpy, DefaultRootWindow(dpy), &r, &c, &x, &y, &wx, &wy, &mask) && x == px && y == py;
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(Send(fd, Key('x', true)));
    ASSERT_NO_FATAL_FAILURE(Send(fd, Key('x', false)));
  }
  EXPECT_TRUE(Eventually([&] {
    Send(fd, Pointer(0, kx, ky));
    return pointerAt(kx, ky);
  })) << "the viewer's pointer never arrived";
  ASSERT_NO_FATAL_FAILURE(Send(fd, Pointer(1, kx, ky)));
  ASSERT_NO_FATAL_FAILURE(Send(fd, Pointer(0, kx, ky)));
  ASSERT_NO_FATAL_FAILURE(Send(fd, Pointer(0, kx + 3, ky + 2)));
  EXPECT_TRUE(Eventually([&] { return pointerAt(kx + 3, ky + 2); })) << "the viewer's last move never arrived";

  // The person's own key reaches the field after everything the viewer sent.
  ASSERT_EQ(peers::Run({"xdotool", "key", "y"}, xvfb.Env(), Millis(10000)).exitCode, 0);
  std::string text;
  EXPECT_TRUE(Eventually([&] {
    const json now = client->Request({{"op", "controls"}, {"hwnd", main}});
    if (!now.value("ok", false)) return false;
    text = Control(now["controls"], kPartnerField).value("text", "");
    return !text.empty();
  })) << "the person's key did not reach the partner field (clicked at " << fx << "," << fy << ")";
  EXPECT_EQ(text, "y") << "the viewer's keys reached the main window";
  const json after = client->Request({{"op", "controls"}, {"hwnd", main}});
  EXPECT_EQ(Control(after["controls"], kFileTransferKind).value("checked", 0), 0) << "the viewer's click reached it";

  ::close(fd);
  EXPECT_EQ(orvane.Stop(), 0);
}

// A loopback partner that greets as an incompatible edition of the product, once.
class IncompatiblePartner {
 public:
  IncompatiblePartner() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      ::send(c, "QZ 003.236\n", 12, MSG_NOSIGNAL);
      char reply[12];
      ::recv(c, reply, sizeof reply, MSG_WAITALL);
      ::close(c);
    });
  }
  ~IncompatiblePartner() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int Port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A partner whose greeting is an incompatible edition's: the viewer session ends and the update
// offer comes up on the screen.
TEST(OrvaneGuard, AnIncompatiblePartnerBringsUpTheUpdateOffer) {
  Root root;
  const peers::TempDir& dir = root.dir();
  peers::XvfbServer xvfb(1024, 768, 24);
  IncompatiblePartner partner;
  ASSERT_GT(partner.Port(), 0);

  peers::Process orvane({HALVEK_ORVANE, "-rc"}, ProgramEnv(dir, xvfb));
  ASSERT_TRUE(systemtest::ReadAnnouncement(orvane)) << orvane.Output(peers::Stream::kErr);
  auto client = ConnectTo(orvane, 300);
  ASSERT_TRUE(client);
  ASSERT_NO_FATAL_FAILURE(AnswerTheGatewayBox(*client));
  const std::string target = "127.0.0.1::" + std::to_string(partner.Port());
  peers::Process second({HALVEK_ORVANE, target}, ProgramEnv(dir, xvfb));
  EXPECT_TRUE(Eventually([&] {
    return !peers::Run({"xdotool", "search", "--onlyvisible", "--name", "^Update Required$"}, xvfb.Env(), Millis(5000))
                .out.empty();
  })) << orvane.Output(peers::Stream::kErr);
  EXPECT_EQ(second.Wait(Millis(30000)), 0);
  EXPECT_EQ(orvane.Stop(), 0);
}

}  // namespace
