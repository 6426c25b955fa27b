// The viewer's connection against real servers: x11vnc and Xtigervnc serving X displays, and
// Orvane's own served side; authentication, ServerInit, the session exchange and input arriving.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <atomic>

#include "morvex/HalvekInfo.h"
#include "morvex/vncClientHooks.h"
#include "morvex/vncClientThread.h"
#include "morvex/vncServer.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/TigerVncServer.h"
#include "tests/peers/support/X11VncServer.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/peers/viewer_orvane.h"
#include "tests/support/TempRoot.h"
#include "tests/peers/viewer_session.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/Exception.h"
#include "win/display/Screen.h"
#include "win/display/VirtualDesktop.h"
#include "win/ui/MessageBox.h"
#include "tests/support/HeadlessUi.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

constexpr char kPassword[] = "secret12";

class DialogUi : public testsupport::HeadlessUi {
 public:
  explicit DialogUi(std::string password) : password_(std::move(password)) {}
  std::optional<std::string> AskPassword() override { return password_; }

 private:
  std::string password_;
};

struct Attempt {
  int result = -2;
  std::vector<win::MessageBoxRecord> boxes;
};

Attempt Connect(ClientConnection& conn) {
  win::MessageBoxScript script;
  Attempt a;
  try {
    a.result = conn.Run();
  } catch (const Exception& e) {
    ADD_FAILURE() << "exception out of Run: " << e.Message();
  }
  a.boxes = script.Records();
  return a;
}

std::string PasswordFile(const peers::TempDir& dir) {
  const std::string path = dir.path() + "/passwd";
  peers::MakePasswordFile(path, kPassword);
  return path;
}

// Right and wrong password against a standard server at port; checks the ServerInit of the right one.
void CheckAuthAndServerInit(int port, int width, int height) {
  struct Case {
    const char* password;
    int result;
  };
  for (const Case c : {Case{kPassword, 1}, Case{"wrongpw1", 0}, Case{"secret1234", 1}}) {
    SCOPED_TRACE(c.password);
    DialogUi ui(c.password);
    ClientConnection conn(viewertest::FixedPreset(), 0, "127.0.0.1", port, ui);
    const Attempt a = Connect(conn);
    EXPECT_EQ(a.result, c.result);
    if (c.result == 1) {
      EXPECT_TRUE(a.boxes.empty());
      EXPECT_EQ(conn.Width(), width);
      EXPECT_EQ(conn.Height(), height);
      EXPECT_EQ(conn.ServerFormat().bitsPerPixel, 32);
      EXPECT_EQ(conn.ServerFormat().depth, 24);
      EXPECT_NE(conn.ServerFormat().trueColour, 0);
      EXPECT_FALSE(conn.DesktopName().empty());
      EXPECT_EQ(conn.Minor(), 6);  // a 3.8 server is answered 3.6
      conn.StopReadingThread();
    } else {
      ASSERT_EQ(a.boxes.size(), 1u);
      EXPECT_EQ(a.boxes[0].text, "Halvek Remote authentication failed!");
      EXPECT_EQ(a.boxes[0].caption, " Halvek Remote Info");
    }
  }
}

TEST(ViewerPeer, X11VncAuthenticationAndServerInit) {
  peers::TempDir dir;
  peers::XvfbServer display(640, 480);
  peers::X11VncServer server(display, PasswordFile(dir));
  CheckAuthAndServerInit(server.port(), 640, 480);
}

TEST(ViewerPeer, TigerVncAuthenticationAndServerInit) {
  peers::TempDir dir;
  peers::TigerVncServer server(800, 600, PasswordFile(dir));
  CheckAuthAndServerInit(server.port(), 800, 600);
}

TEST(ViewerPeer, PointerAndKeysReachTheXDisplay) {
  peers::TempDir dir;
  peers::XvfbServer display(640, 480);
  peers::X11VncServer server(display, PasswordFile(dir));
  DialogUi ui(kPassword);
  ClientConnection conn(viewertest::FixedPreset(), 0, "127.0.0.1", server.port(), ui);
  ASSERT_EQ(Connect(conn).result, 1);

  Display* x = XOpenDisplay(display.display().c_str());
  ASSERT_NE(x, nullptr);
  const KeyCode a = XKeysymToKeycode(x, XK_a);
  auto pointer = [x] {
    Window root, child;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask;
    XQueryPointer(x, DefaultRootWindow(x), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return std::pair<int, int>(rx, ry);
  };
  auto keyDown = [x, a] {
    char keys[32];
    XQueryKeymap(x, keys);
    return (keys[a / 8] >> (a % 8) & 1) != 0;
  };
  // x11vnc injects as it reads; poll the display a bounded number of times.
  auto waitFor = [](auto done) {
    for (int i = 0; i < 300; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  conn.SendPointerEvent(123, 234, 0);
  EXPECT_TRUE(waitFor([&] { return pointer() == std::pair<int, int>(123, 234); }));
  conn.TranslatePointerEvent(40, 50, 0);
  EXPECT_TRUE(waitFor([&] { return pointer() == std::pair<int, int>(40, 50); }));
  conn.SendKeyEvent(XK_a, true);
  EXPECT_TRUE(waitFor(keyDown));
  conn.SendKeyEvent(XK_a, false);
  EXPECT_TRUE(waitFor([&] { return !keyDown(); }));
  XCloseDisplay(x);
  conn.StopReadingThread();
}

class NamedHooks : public vncServerOnlyHooks {
 public:
  std::string LocalAddressList() override { return "orvane-viewer-test"; }
  // The served side's half of a role swap: the kind the viewer asked for; the socket is dropped.
  void NewSocketConnection(std::unique_ptr<VSocket> socket, std::uint8_t kind) override {
    swappedKind = kind;
    socket.reset();
  }
  std::atomic<int> swappedKind{-1};
};

NamedHooks& Hooks() {
  static NamedHooks* hooks = new NamedHooks;  // detached protocol threads may outlive a test
  return *hooks;
}

class ViewerOrvanePeer : public viewertest::OrvaneFixture<> {
 protected:
  void SetUp() override { ServeDesktop(320, 200, 32, true, 47400, Hooks(), false); }
};

TEST_F(ViewerOrvanePeer, SessionPasswordOpensTheSessionAndValuesAreExchanged) {
  const std::string password = server_.SessionPassword();
  ASSERT_FALSE(password.empty());
  {
    DialogUi ui("wrong-pw");
    ClientConnection conn(viewertest::FixedPreset(), 0, "127.0.0.1", server_.ListeningPort(), ui);
    const Attempt a = Connect(conn);
    EXPECT_EQ(a.result, 0);
    ASSERT_EQ(a.boxes.size(), 1u);
    EXPECT_EQ(a.boxes[0].text, "Halvek Remote authentication failed!");
  }
  // The refusal starts the back-off; wait it out on the server's own terms.
  DialogUi ui(password);
  std::unique_ptr<ClientConnection> conn;
  Attempt a;
  for (int i = 0; i < 40; ++i) {
    conn = std::make_unique<ClientConnection>(viewertest::FixedPreset(), 0, "127.0.0.1", server_.ListeningPort(), ui);
    a = Connect(*conn);
    if (a.result == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_EQ(a.result, 1);
  EXPECT_EQ(conn->Minor(), 234);
  EXPECT_TRUE(conn->SessionInfoOn());
  EXPECT_TRUE(conn->ExtendedServer());
  EXPECT_FALSE(conn->ExtendedAuth());
  EXPECT_EQ(conn->DesktopName(), "orvane-viewer-test");
  EXPECT_EQ(conn->Width(), 320);
  EXPECT_EQ(conn->Height(), 200);

  // After ServerInit the server offers its values in message 144 and asks for the viewer's.
  std::uint8_t head[8];
  conn->ReadExact(head, sizeof head);
  ASSERT_EQ(head[0], 144);
  std::vector<std::uint16_t> keys;
  ASSERT_TRUE(conn->Info().ReadMessage(head, sizeof head, keys));
  EXPECT_FALSE(conn->Info().GetInfoValue(kInfoKeyVersion).empty());

  // Input goes into the served desktop.
  screen_->TakeInput();
  conn->SendPointerEvent(100, 50, 0);
  bool moved = false;
  for (int i = 0; i < 300 && !moved; ++i) {
    for (const auto& e : screen_->TakeInput())
      if (e.kind == win::VirtualDesktop::InputEvent::Kind::Move && e.pos.x == 100 && e.pos.y == 50) moved = true;
    if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(moved);
  conn->StopReadingThread();
}

TEST_F(ViewerOrvanePeer, PresentationHandsTheSocketToTheLocalServer) {
  Hooks().swappedKind = -1;
  DialogUi ui(server_.SessionPassword());
  std::unique_ptr<ClientConnection> conn;
  Attempt a;
  for (int i = 0; i < 40; ++i) {  // an earlier refusal may still hold the back-off
    conn = std::make_unique<ClientConnection>(viewertest::FixedPreset(), 1, "127.0.0.1", server_.ListeningPort(), ui, &server_);
    a = Connect(*conn);
    if (a.result == -1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_EQ(a.result, -1);
  EXPECT_TRUE(conn->SocketHandedOver());
  EXPECT_EQ(conn->Socket(), -1);
  // The served side reads the request on its own thread.
  for (int i = 0; i < 500 && Hooks().swappedKind == -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Hooks().swappedKind, 2);  // the partner becomes a viewer that watches
  conn.reset();  // must not close the handed-over socket
}

}  // namespace
