// The viewer application: the packed session table and its limit, the quit that reaches the
// program's loop, cancelling every session, session starts to a host and on a swapped socket, and
// the bell sound's keys.
#include "vncviewer/VNCviewerApp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <memory>
#include <thread>
#include <vector>

#include "morvex/vncClientThread.h"
#include "morvex/vncServer.h"
#include "rfb/rfbproto.h"
#include "rfb/vncauth.h"
#include "tests/unit/morvex/desktop_test_support.h"
#include "tests/unit/morvex/server_test_support.h"
#include "tests/unit/vncviewer/ScriptedPeer.h"
#include "tests/unit/vncviewer/UserFolders.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/ConnectionLog.h"
#include "win/core/LastError.h"
#include "win/sys/RegKey.h"
#include "win/ui/MessageBox.h"
#include "win/ui/MessageQueue.h"
#include "tests/support/HeadlessUi.h"

namespace {

using viewertest::Bytes;
using viewertest::PeerSide;
using viewertest::ScriptedPeer;

std::unique_ptr<ClientConnection> Session(ClientConnectionUi& ui, const std::string& host = "127.0.0.1") {
  return std::make_unique<ClientConnection>(VNCOptions{}, 0, host, 5900, ui);
}

// The calling thread's next posted quit, if one is waiting: its exit code, else -1.
int PendingQuit() {
  win::MSG msg{};
  while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE))
    if (msg.message == win::WM_QUIT) return static_cast<int>(msg.wParam);
  return -1;
}

class ViewerApp : public ::testing::Test {
 protected:
  void SetUp() override { PendingQuit(); }  // gives this thread its queue: it runs the program's loop
  viewertest::UserFolders folders_;
  win::MessageBoxScript boxes_;
  testsupport::HeadlessUi ui_;
};

TEST_F(ViewerApp, SessionsEnterAndLeaveThePackedTable) {
  VNCviewerApp32 app(nullptr);
  auto first = Session(ui_);
  auto second = Session(ui_);
  auto third = Session(ui_);
  EXPECT_EQ(app.ConnectionCount(), 3);
  EXPECT_TRUE(second->Registered());
  EXPECT_EQ(app.ConnectionAt(1), second.get());

  second.reset();  // the third moves into the second slot
  EXPECT_EQ(app.ConnectionCount(), 2);
  EXPECT_EQ(app.ConnectionAt(0), first.get());
  EXPECT_EQ(app.ConnectionAt(1), third.get());
  EXPECT_EQ(app.ConnectionAt(2), nullptr);

  first.reset();
  EXPECT_EQ(app.ConnectionAt(0), third.get());
  third.reset();
  EXPECT_EQ(app.ConnectionCount(), 0);
  EXPECT_EQ(PendingQuit(), -1);
  EXPECT_TRUE(boxes_.Records().empty());
}

TEST_F(ViewerApp, SessionsWithoutAnApplicationRegisterNowhere) {
  auto alone = Session(ui_);
  EXPECT_FALSE(alone->Registered());
  VNCviewerApp32 app(nullptr);
  alone.reset();  // made before the application: leaves nothing to find
  EXPECT_EQ(PendingQuit(), -1);
}

// The 129th session: the box, then WM_QUIT with 1 in the program's loop, also when that session is
// made on another thread (a session's window thread), whose own loop goes on.
TEST_F(ViewerApp, The129thSessionEndsTheProgramsLoopAfterTheOverflowBox) {
  VNCviewerApp32 app(nullptr);
  std::vector<std::unique_ptr<ClientConnection>> sessions;
  for (int i = 0; i < VNCviewerApp::kMaxConnections; ++i) sessions.push_back(Session(ui_));
  ASSERT_EQ(app.ConnectionCount(), 128);
  EXPECT_TRUE(boxes_.Records().empty());

  int quitOnSessionThread = 0;
  std::unique_ptr<ClientConnection> extra;
  std::thread sessionThread([&] {
    PendingQuit();
    extra = Session(ui_);
    quitOnSessionThread = PendingQuit();
  });
  sessionThread.join();
  EXPECT_FALSE(extra->Registered());
  EXPECT_EQ(app.ConnectionCount(), 128);
  EXPECT_EQ(quitOnSessionThread, -1);
  const std::vector<win::MessageBoxRecord> boxes = boxes_.Records();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Client list overflow!");
  EXPECT_EQ(boxes[0].caption, "Halvek Remote error");
  EXPECT_EQ(boxes[0].type & win::MB_ICONMASK, win::MB_ICONERROR);

  win::MSG msg{};
  ASSERT_TRUE(win::PeekMessage(&msg, nullptr, 0, 0, win::PM_NOREMOVE));
  EXPECT_EQ(win::GetMessage(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.wParam, 1u);

  // The session that found no slot leaves without a second quit; the others leave the table empty.
  extra.reset();
  sessions.clear();
  EXPECT_EQ(app.ConnectionCount(), 0);
  EXPECT_EQ(PendingQuit(), -1);
}

TEST_F(ViewerApp, ASessionMissingFromTheTableEndsTheProgramsLoop) {
  VNCviewerApp32 app(nullptr);
  auto session = Session(ui_);
  std::thread([&] { app.DeregisterConnection(reinterpret_cast<ClientConnection*>(&app)); }).join();
  EXPECT_EQ(PendingQuit(), 1);
  EXPECT_EQ(app.ConnectionCount(), 1);
}

// A cancelled session gives up after the version exchange, without a box.
TEST_F(ViewerApp, CancelAllCancelsEveryRegisteredSession) {
  VNCviewerApp32 app(nullptr);
  ScriptedPeer peer([](PeerSide& s) {
    s.Write(viewertest::Version(8));
    s.Read(12);
    s.Read(1);
  });
  auto session = std::make_unique<ClientConnection>(VNCOptions{}, 0, "127.0.0.1", peer.port(), ui_);
  app.CancelAllConnections();
  EXPECT_EQ(session->Run(), 0);
  EXPECT_TRUE(boxes_.Records().empty());
}

// Sessions come and go on many threads while the table is walked: every walked session is whole
// (an unlocked walk reaches freed sessions, which the sanitizers report).
TEST_F(ViewerApp, CancellingWhileSessionsComeAndGo) {
  VNCviewerApp32 app(nullptr);
  std::atomic<int> running{4};
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t)
    churn.emplace_back([&] {
      testsupport::HeadlessUi ui;
      for (int i = 0; i < 400; ++i) {
        auto a = Session(ui);
        auto b = Session(ui);
      }
      --running;
    });
  for (int i = 0; i < 1000000 && running > 0; ++i) app.CancelAllConnections();
  for (std::thread& t : churn) t.join();
  EXPECT_EQ(app.ConnectionCount(), 0);
  EXPECT_EQ(PendingQuit(), -1);
}

TEST_F(ViewerApp, NewConnectionReportsTheOutcomeToTheMainWindow) {
  int connected = 0, failed = 0;
  ViewerAppShell shell;
  shell.onViewerConnected = [&] { ++connected; };
  shell.onConnectFailed = [&] { ++failed; };
  VNCviewerApp32 app(nullptr, shell);

  // Nobody listens: the connect fails, the session is gone.
  int closedPort = 0;
  {
    ScriptedPeer nobody([](PeerSide&) {});
    closedPort = nobody.port();
  }
  EXPECT_FALSE(app.NewConnection("127.0.0.1", closedPort));
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(app.ConnectionCount(), 0);

  // A server that lets the session run: the session stays in the table, owned by its windows.
  ScriptedPeer server([](PeerSide& s) {
    s.Write(viewertest::Version(8));
    s.Read(12);
    s.U32(rfb::SecTypeNone);
    s.Read(1);
    s.Write(viewertest::ServerInit(16, 16, "desk"));
    s.Read(20);
  });
  ASSERT_TRUE(app.NewConnection("127.0.0.1", server.port()));
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(failed, 1);
  // With windows the session stays, owned by its frame; without, it has run to its end here.
  if (ClientConnection* running = app.ConnectionAt(0)) {
    EXPECT_NE(running->FrameWindow(), nullptr);
    delete running;  // what the frame's WM_DESTROY does
  } else {
    EXPECT_EQ(PendingQuit(), 0);
  }
  EXPECT_EQ(app.ConnectionCount(), 0);
}

// A server that greets with no RFB version: the error box comes after the connection is closed.
TEST_F(ViewerApp, AHostileServersSocketIsClosedBeforeTheErrorBox) {
  std::atomic<bool> peerSawClose{false};
  ScriptedPeer server([&](PeerSide& s) {
    s.Write(std::string("HELLO THERE\n"));
    timeval tv{20, 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    peerSawClose = s.Closed();
  });
  bool closedAtTheBox = false;
  boxes_.SetAnswerer([&](const win::MessageBoxRecord&) {
    closedAtTheBox = servertest::WaitUntil([&] { return peerSawClose.load(); }, std::chrono::seconds(5));
    return win::IDOK;
  });
  VNCviewerApp32 app(nullptr);
  EXPECT_FALSE(app.NewConnection("127.0.0.1", server.port()));
  ASSERT_EQ(boxes_.Records().size(), 1u);
  EXPECT_TRUE(closedAtTheBox);
  EXPECT_EQ(app.ConnectionCount(), 0);
}

TEST_F(ViewerApp, SessionsTakeTheSettingsViewerDefaults) {
  ViewerDefaults d;
  d.preset = 3;  // custom: the compression and colours stay as the settings give them
  d.compressionChoice = 1;
  d.colourMode = 4;
  d.serverScale = 3;
  d.viewOnly = true;
  d.blackScreen = true;
  d.autoScale = true;
  d.scalePercent = 0;  // never kept: a scale of 0 would be divided by
  d.showRemoteCursor = false;
  ViewerAppShell shell;
  shell.viewerDefaults = [&] { return d; };
  VNCviewerApp32 app(nullptr, shell);

  VNCOptions o = app.OptionsForSession();
  EXPECT_EQ(o.preset, 3);
  EXPECT_EQ(o.compressionChoice, 1);
  EXPECT_EQ(o.colourMode, 4);
  EXPECT_EQ(o.serverScale, 3);
  EXPECT_TRUE(o.viewOnly);
  EXPECT_TRUE(o.blackScreen);
  EXPECT_TRUE(o.autoScale);
  EXPECT_EQ(o.scalePercent, 100);
  EXPECT_TRUE(o.remoteCursorShapes);  // the remote cursor not shown: its shapes are asked for
  EXPECT_EQ(o.localCursorStyle, 0);

  // A preset from the command string stays, and gives its compression and colours.
  app.DefaultOptions().quickOptionGiven = true;
  app.DefaultOptions().preset = 1;
  app.DefaultOptions().compressionChoice = 3;
  app.DefaultOptions().colourMode = 4;
  d.serverScale = 12;  // outside 1 to 9
  o = app.OptionsForSession();
  EXPECT_EQ(o.preset, 1);
  EXPECT_EQ(o.compressionChoice, 2);
  EXPECT_EQ(o.colourMode, 0);
  EXPECT_EQ(o.preferredEncoding, rfb::ZRLEEncoding);
  EXPECT_EQ(o.serverScale, 1);
}

TEST_F(ViewerApp, InServiceModeNoSessionStarts) {
  struct Case {
    bool launched;
    std::size_t boxes;
  } cases[] = {{true, 0}, {false, 1}};
  for (const Case& c : cases) {
    win::MessageBoxScript boxes;
    int failed = 0;
    std::string asked;
    ViewerAppShell shell;
    shell.serviceMode = [] { return true; };
    shell.launchVisor = [&](const std::string& host, int) {
      asked = host;
      return c.launched;
    };
    shell.onConnectFailed = [&] { ++failed; };
    VNCviewerApp32 app(nullptr, shell);
    EXPECT_FALSE(app.NewConnection("123456789", 5900));
    EXPECT_EQ(asked, "123456789");
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(app.ConnectionCount(), 0);
    ASSERT_EQ(boxes.Records().size(), c.boxes);
    if (c.boxes == 1) {
      EXPECT_EQ(boxes.Records()[0].caption, "Halvek Remote");
      EXPECT_EQ(boxes.Records()[0].text.rfind("This computer has unattended access turned on", 0), 0u);
    }
  }
}

// The served side's hooks route a swapped socket to the application: the partner connects to the
// local server as a viewer, asks to swap at the start, then serves and refuses the password.
// The viewer application's steps without the shell's.
using SwapOnlyHooks = vncWithoutShell<ViewerAppClientHooks>;

ViewerAppClientHooks& SwapHooks() {
  static auto* hooks = new SwapOnlyHooks;  // detached protocol threads may outlive a test
  return *hooks;
}

TEST_F(ViewerApp, AFailedPasswordOnASwappedSocketLeavesNoConnection) {
  vncServer server;
  vncClientThread::Install(server);
  server.SetDesktopFactory([] { return std::make_unique<desktoptest::RecordingDesktop>(); });
  SetClientHooks(&SwapHooks());
  VNCviewerApp32 app(&server);
  app.DefaultOptions().password = "wrongpw";

  servertest::Peer peer = servertest::Connect(server);
  PeerSide side(peer.fd.Get());
  timeval tv{10, 0};
  ::setsockopt(peer.fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(side.Read(12).size(), 12u);
  side.Write(viewertest::Version(236));
  ASSERT_EQ(side.Read(4), (Bytes{0, 0, 0, 2}));
  Bytes challenge = side.Read(16);
  ASSERT_EQ(challenge.size(), 16u);
  rfb::EncryptChallenge(challenge.data(), server.SessionPassword().c_str());
  side.Write(challenge);
  ASSERT_EQ(side.Read(4), (Bytes{0, 0, 0, 0}));
  side.Write(Bytes{1});
  side.Write(Bytes{rfb::SessionKindMsg, kKindWatching, 0, 0});  // bit 7 clear: swap now

  // From here the partner is the server.
  const std::string version = viewertest::Version(3);
  side.Write(version);
  EXPECT_EQ(side.Read(12), Bytes(version.begin(), version.end()));
  side.U32(rfb::SecTypeVncAuth);
  side.Write(Bytes(16, 0x5A));
  EXPECT_EQ(side.Read(16).size(), 16u);
  EXPECT_TRUE(servertest::WaitUntil([&] { return app.ConnectionCount() == 1; }));
  side.U32(rfb::SecResultFailed);

  EXPECT_TRUE(side.Closed());
  EXPECT_TRUE(servertest::WaitUntil([&] { return app.ConnectionCount() == 0; }));
  EXPECT_TRUE(boxes_.WaitForBoxes(1, std::chrono::seconds(10)));
  ASSERT_FALSE(boxes_.Records().empty());
  EXPECT_EQ(boxes_.Records()[0].text, "Halvek Remote authentication failed!");
  EXPECT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() + server.UnauthClientCount() == 0; }));
  SetClientHooks(nullptr);
}

// The served side of a socket the local viewer handed over writes the record with the viewer's
// partner text and start; a session accepted by the listener carries no name and writes none.
TEST_F(ViewerApp, AServedSessionFromAHandedOverSocketWritesItsRecord) {
  SetClientHooks(&SwapHooks());
  std::tm start{};
  start.tm_year = 2025 - 1900;
  start.tm_mon = 2;
  start.tm_mday = 7;
  start.tm_hour = 9;
  start.tm_min = 5;
  {
    vncServer server;
    vncClientThread::Install(server);
    server.SetDesktopFactory([] { return std::make_unique<desktoptest::RecordingDesktop>(); });
    {
      socktest::TcpPair handed = socktest::MakeTcpPair();
      ASSERT_TRUE(handed.socket);
      server.AddClient(std::move(handed.socket), true, "partner.example:5901", start);
      socktest::TcpPair accepted = socktest::MakeTcpPair();
      ASSERT_TRUE(accepted.socket);
      server.AddClient(std::move(accepted.socket));
    }  // both partners go away
    EXPECT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() + server.UnauthClientCount() == 0; }));
  }
  // A session's object writes its record as it goes, on its own thread, which may end after the
  // server: the hooks stay until the record is there.
  const std::string head = "\n" + PadRight("partner.example:5901", 30) + "  07-03-2025 09:05:00" + std::string(13, ' ');
  std::string text;
  EXPECT_TRUE(servertest::WaitUntil([&] {
    std::ifstream in(ConnectionLog::FilePath(), std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return text.find(head) != std::string::npos;
  })) << text;
  SetClientHooks(nullptr);
  EXPECT_EQ(text.find("\n", text.find(head) + 1), std::string::npos);  // one record only
}

TEST_F(ViewerApp, TheBellSoundIsRegisteredOnceAndNotInPortableMode) {
  auto defaultOf = [](const std::string& path) {
    win::RegKey key;
    std::string value = "<none>";
    if (key.Open(win::HKEY_CURRENT_USER, path) == win::ERROR_SUCCESS) key.QueryString("", value);
    return value;
  };
  {
    ViewerAppShell portable;
    portable.portable = true;
    VNCviewerApp32 app(nullptr, portable);
  }
  EXPECT_EQ(defaultOf("AppEvents\\EventLabels\\VNCviewerBell"), "<none>");

  {
    win::RegKey chosen;
    ASSERT_EQ(chosen.Create(win::HKEY_CURRENT_USER, "AppEvents\\Schemes\\Apps\\VNCviewer\\VNCviewerBell\\.current"),
              win::ERROR_SUCCESS);
    chosen.SetString("", "chimes.wav");  // the user's choice stays
  }
  { VNCviewerApp32 app(nullptr); }
  EXPECT_EQ(defaultOf("AppEvents\\EventLabels\\VNCviewerBell"), "Bell");
  EXPECT_EQ(defaultOf("AppEvents\\Schemes\\Apps\\VNCviewer\\VNCviewerBell"), "Bell");
  EXPECT_EQ(defaultOf("AppEvents\\Schemes\\Apps\\VNCviewer\\VNCviewerBell\\.current"), "chimes.wav");
  EXPECT_EQ(defaultOf("AppEvents\\Schemes\\Apps\\VNCviewer\\VNCviewerBell\\.default"), "ding.wav");
}

}  // namespace
