// The server object against real loopback peers: client ids, authentication and the desktop,
// kill and broadcast operations, the update tracker fan-out, the session password, the log
// switch and listening with a port scan.
#include "morvex/vncServer.h"

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "morvex/HalvekInfo.h"
#include "morvex/vncClient.h"
#include "morvex/vncDesktop.h"
#include "desktop_test_support.h"
#include "server_test_support.h"
#include "win/core/Random.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Window.h"

namespace {

using servertest::Peer;

// Counts what the server asks of its host instead of locking or logging off the real session. The
// counters are atomic because the last removal happens on a protocol thread while the test thread
// reads them.
class RecordingHost : public vncServerOnlyHost {
 public:
  void LockWorkstation() override { ++locks; }
  bool UserLoggedOn() override { return true; }
  bool LogoffUser() override {
    ++logoffs;
    return true;
  }
  void SessionsEnded() override { ++ended; }
  std::atomic<int> locks{0};
  std::atomic<int> logoffs{0};
  std::atomic<int> ended{0};
};

// Members are declared so that threads_ and host_ exist before server_ is built and outlive it.
// The server gets the threads, the host and the desktop factory in SetUp, before a test can
// connect a viewer.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    threads_.Install(*server_);
    server_->SetHost(&host_);
    server_->SetDesktopFactory([] { return std::make_unique<desktoptest::RecordingDesktop>(); });
  }
  void TearDown() override {
    // Info values are set by a free function and outlive the server, so a state left by one test
    // would change how authentication goes in the next.
    SetInfoValue(kInfoKeyState, "");
    // The server is destroyed first, while the host and the protocol threads it was given still
    // exist; the threads are joined afterwards.
    server_.reset();
    threads_.Join();
  }

  Peer Connect() { return servertest::Connect(*server_); }
  bool Auth(const Peer& p) { return servertest::Authenticate(*server_, p); }
  // Polls, because a dropped viewer is taken off the lists by its protocol thread some time after
  // the socket closes. The two counts are read one after the other, so this is for waiting on a
  // settled state, and it gives false if that state does not come in time.
  bool CountsAre(int unauth, int auth) {
    return servertest::WaitUntil(
        [&] { return server_->UnauthClientCount() == unauth && server_->AuthClientCount() == auth; });
  }

  servertest::FakeProtocolThreads threads_;
  RecordingHost host_;
  // Built by the initialiser and not in SetUp, so each test begins with a fresh server whose ids
  // start at 1 again.
  std::unique_ptr<vncServer> server_ = std::make_unique<vncServer>();
};

// With 1, 2 and 3 taken, dropping 2 makes the next viewer 2 and not 4. The one after that gets 4,
// since 1 to 3 are then all in use.
TEST_F(ServerTest, IdsStartAtOneAndTheLowestFreeIsReused) {
  Peer a = Connect(), b = Connect(), c = Connect();
  EXPECT_EQ(a.id, 1);
  EXPECT_EQ(b.id, 2);
  EXPECT_EQ(c.id, 3);
  b.fd.Reset();  // the protocol thread sees the end and removes its client
  // Id 2 stays taken until the client is really removed. Connecting without this wait could hand
  // out 4 and fail the reuse check.
  ASSERT_TRUE(CountsAre(2, 0));
  EXPECT_EQ(server_->GetClient(2), nullptr);
  Peer d = Connect();
  EXPECT_EQ(d.id, 2);
  Peer e = Connect();
  EXPECT_EQ(e.id, 4);
  EXPECT_EQ(server_->GetClient(200), nullptr);
}

// Ids run from 1 to 127, so the table is full one short of 128. The refused viewer gets kNoClient,
// has its socket closed and does not appear in the unauthorised count.
TEST_F(ServerTest, The128thConcurrentClientIsRefusedAndClosed) {
  rlimit fds{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &fds), 0);
  // Both ends of every loopback connection live in this process, so 127 viewers need at least 254
  // descriptors before anything else is opened. A lower soft limit would fail the test for a
  // reason that is not the server's.
  if (fds.rlim_cur < 600) GTEST_SKIP() << "needs 600 file descriptors";
  // With the handshake caps out of the way, the id table is what runs out.
  server_->SetHandshakeLimits(vncServer::kMaxClients, vncServer::kMaxClients);
  std::vector<Peer> peers;
  for (int i = 0; i < 127; ++i) {
    // The vector keeps the sockets open. A Peer that went out of scope would close its end and
    // give its id back, and the table would not fill up.
    peers.push_back(Connect());
    ASSERT_EQ(peers.back().id, i + 1);
  }
  Peer refused = Connect();
  EXPECT_EQ(refused.id, vncSockConnect::Acceptor::kNoClient);
  EXPECT_TRUE(servertest::PeerClosed(refused));
  EXPECT_EQ(server_->UnauthClientCount(), 127);
  // A freed id is usable again at once.
  peers[40].fd.Reset();
  // peers[40] holds id 41, because ids are one above the index. Once it is gone 126 viewers remain
  // and 41 is the lowest free id.
  ASSERT_TRUE(CountsAre(126, 0));
  EXPECT_EQ(Connect().id, 41);
}

// A null starter leaves the server with no thread to serve the viewer. The refusal must also undo
// the registration, which the zero count at the end shows.
TEST_F(ServerTest, WithoutAProtocolThreadTheClientIsRefused) {
  socktest::LogCapture log;
  server_->SetClientThreadStarter(nullptr);
  Peer p = Connect();
  EXPECT_EQ(p.id, vncSockConnect::Acceptor::kNoClient);
  EXPECT_TRUE(servertest::PeerClosed(p));
  EXPECT_TRUE(log.Contains("failed to initialise client object"));
  EXPECT_EQ(server_->UnauthClientCount(), 0);
}

// Follows one desktop through two viewers: the first authentication creates it, the second shares
// it, the first departure leaves it alone and the second ends it. LockSetting 1 makes that end
// visible as one lock on the host.
TEST_F(ServerTest, TheFirstAuthenticationMakesTheDesktopAndTheLastRemovalEndsIt) {
  server_->SetLockSetting(1);
  Peer a = Connect(), b = Connect();
  EXPECT_EQ(server_->GetDesktopPointer(), nullptr);
  ASSERT_TRUE(Auth(a));
  ASSERT_NE(server_->GetDesktopPointer(), nullptr);
  // Kept to show that the second authentication reuses this desktop and does not build another.
  vncDesktop* desktop = server_->GetDesktopPointer();
  ASSERT_TRUE(Auth(b));
  EXPECT_EQ(server_->GetDesktopPointer(), desktop);
  EXPECT_EQ(server_->AuthClientIds(), (std::vector<std::uint16_t>{a.id, b.id}));
  // Both clients hand out the desktop's update lock.
  EXPECT_EQ(&server_->GetClient(a.id)->RegionLock(), &desktop->UpdateLock());
  int w = 0, h = 0, bpp = 0;
  ASSERT_TRUE(server_->GetScreenInfo(w, h, bpp));
  EXPECT_EQ(w, desktop->Width());
  EXPECT_EQ(h, desktop->Height());
  EXPECT_EQ(bpp, 32);

  a.fd.Reset();
  ASSERT_TRUE(CountsAre(0, 1));
  EXPECT_NE(server_->GetDesktopPointer(), nullptr);
  // One authorised viewer is still there, so the lock must not have been asked for yet.
  EXPECT_EQ(host_.locks, 0);
  b.fd.Reset();
  ASSERT_TRUE(CountsAre(0, 0));
  // The client counts can reach zero before the desktop has been taken down, so its pointer is
  // awaited separately. The two host checks below rely on the host having been called by the time
  // the pointer reads null.
  ASSERT_TRUE(servertest::WaitUntil([&] { return server_->GetDesktopPointer() == nullptr; }));
  EXPECT_EQ(host_.locks, 1);
  EXPECT_EQ(host_.ended, 1);
}

// Setting 0 does nothing, 1 locks, and 2 logs off without locking as well. The row with 5 shows
// that higher values act like 2.
TEST_F(ServerTest, LockSettingDecidesWhatTheLastRemovalDoes) {
  struct Case {
    int setting;
    int locks;
    int logoffs;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{1, 1, 0}, Case{2, 0, 1}, Case{5, 0, 1}}) {
    SCOPED_TRACE(c.setting);
    // Host and server are shared by the rows, so the counters go back to zero to let each row
    // compare absolute numbers.
    host_.locks = 0;
    host_.logoffs = 0;
    server_->SetLockSetting(c.setting);
    Peer p = Connect();
    ASSERT_TRUE(Auth(p));
    p.fd.Reset();
    // Waits for the desktop and not for the counts, because the lock or logoff belongs to the end
    // of the desktop and is checked right after.
    ASSERT_TRUE(servertest::WaitUntil([&] { return server_->GetDesktopPointer() == nullptr; }));
    EXPECT_EQ(host_.locks, c.locks);
    EXPECT_EQ(host_.logoffs, c.logoffs);
  }
}

// A desktop whose start fails, which the server finds out when the first viewer authenticates and
// a desktop is needed.
class FailingDesktop : public desktoptest::RecordingDesktop {
 public:
  FailingDesktop() : RecordingDesktop(1024, 768, false) {}
};

// The two halves differ in the info state alone. Without one, the viewer is killed and removed;
// with one, Authenticated() still returns true and the client stays reachable by id while it
// counts as neither unauthorised nor authorised.
TEST_F(ServerTest, ADesktopThatCannotStartRefusesTheViewerUnlessAStateIsSet) {
  server_->SetDesktopFactory([] { return std::make_unique<FailingDesktop>(); });
  Peer p = Connect();
  ASSERT_TRUE(socktest::WriteRaw(p.fd.Get(), {'A'}));
  EXPECT_TRUE(servertest::PeerClosed(p));  // killed
  ASSERT_TRUE(servertest::WaitUntil([&] { return server_->GetClient(p.id) == nullptr; }));
  EXPECT_EQ(server_->UnauthClientCount() + server_->AuthClientCount(), 0);
  EXPECT_EQ(server_->GetDesktopPointer(), nullptr);

  // With a state text the session stays for the protocol thread to report it; the id comes
  // back when it is removed although the client was in neither list.
  SetInfoValue(kInfoKeyState, kInfoStateRejected);
  Peer q = Connect();
  EXPECT_EQ(q.id, 1);
  EXPECT_TRUE(server_->Authenticated(q.id));
  EXPECT_TRUE(CountsAre(0, 0));
  // A closed connection would also become readable, so silence for this long shows that the viewer
  // was neither killed nor sent anything.
  EXPECT_FALSE(socktest::Readable(q.fd.Get(), 50));
  EXPECT_EQ(server_->GetDesktopPointer(), nullptr);
  q.fd.Reset();
  // The counts are already 0 and 0 while this client exists, so they cannot tell when it is gone.
  // Looking it up by id can.
  ASSERT_TRUE(servertest::WaitUntil([&] { return server_->GetClient(1) == nullptr; }));
  EXPECT_EQ(Connect().id, 1);
}

// The first viewer is authorised before the lock and keeps its place. The second leaves the
// unauthorised list without joining the other one, so the call returns true once and false when
// repeated.
TEST_F(ServerTest, ALockedDesktopSetsTheStateAndAuthorisesNoOne) {
  Peer a = Connect();
  ASSERT_TRUE(Auth(a));
  server_->SetDesktopLocked(true);
  Peer b = Connect();
  EXPECT_TRUE(server_->Authenticated(b.id));
  EXPECT_EQ(GetLocalInfoValue(kInfoKeyState), kInfoStateLocked);
  EXPECT_EQ(server_->AuthClientIds(), std::vector<std::uint16_t>{a.id});
  EXPECT_EQ(server_->UnauthClientCount(), 0);
  EXPECT_FALSE(server_->Authenticated(b.id));  // not unauthorised any more: nothing happens
}

TEST_F(ServerTest, KillOperationsCloseExactlyTheirClients) {
  struct Case {
    const char* name;
    std::function<void(vncServer&, const Peer& unauth, const Peer& auth)> kill;
    bool unauthClosed;
    bool authClosed;
  };
  const Case cases[] = {
      {"by id, unauthorised", [](vncServer& s, const Peer& u, const Peer&) { s.KillClient(u.id); }, true, false},
      {"by id, authorised", [](vncServer& s, const Peer&, const Peer& a) { s.KillClient(a.id); }, false, true},
      {"by name", [](vncServer& s, const Peer&, const Peer&) { s.KillClient(std::string("127.0.0.1")); },
       false, true},
      {"by a name no one has", [](vncServer& s, const Peer&, const Peer&) { s.KillClient(std::string("10.1.1.1")); },
       false, false},
      {"all authorised", [](vncServer& s, const Peer&, const Peer&) { s.KillAuthClients(); }, false, true},
      {"all unauthorised", [](vncServer& s, const Peer&, const Peer&) { s.KillUnauthClients(); }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer u = Connect(), a = Connect();
    ASSERT_TRUE(Auth(a));
    c.kill(*server_, u, a);
    // That a socket stays open can be seen only by waiting out the limit, so that case gets a
    // short one. An expected close gets a generous limit and returns as soon as it happens.
    EXPECT_EQ(servertest::PeerClosed(u, c.unauthClosed ? 10000 : 20), c.unauthClosed);
    EXPECT_EQ(servertest::PeerClosed(a, c.authClosed ? 10000 : 20), c.authClosed);
    EXPECT_TRUE(CountsAre(c.unauthClosed ? 0 : 1, c.authClosed ? 0 : 1));
    // The rows share one server, and a surviving viewer would upset the next row's counts.
    u.fd.Reset();
    a.fd.Reset();
    ASSERT_TRUE(CountsAre(0, 0));
  }
}

// Leaves the pending-send marks where a broadcast put them, for the test to look at.
class IdleUpdateThread : public vncClient::UpdateThread {
 public:
  void EnableUpdates(bool) override {}
};

// Each row pairs a broadcast with a check that reads its trace in one client. The check must hold
// for both authorised viewers, and for the one still authenticating exactly when alsoUnauthorised
// says so.
TEST_F(ServerTest, BroadcastsReachEveryAuthorisedClientOnly) {
  // Installed before the first viewer connects, so that no client gets an update thread that would
  // consume the marks before they are read.
  server_->SetUpdateThreadFactory([](vncClient&) { return std::make_unique<IdleUpdateThread>(); });
  struct Case {
    const char* name;
    std::function<void(vncServer&)> broadcast;
    // Called with the client's region lock held, so it must not call anything that waits for
    // another thread needing that lock.
    std::function<bool(vncClient&)> reached;
    bool alsoUnauthorised = false;  // reaches the viewer still authenticating too
  };
  const Case cases[] = {
      {"clipboard text", [](vncServer& s) { s.UpdateClipText("hola"); },
       [](vncClient& c) { return c.Marks().clipTextPending && c.Marks().clipText == "hola"; }},
      {"cursor", [](vncServer& s) { s.UpdateMouse(); }, [](vncClient& c) { return c.Marks().cursorMoved; }},
      {"palette", [](vncServer& s) { s.UpdatePalette(); }, [](vncClient& c) { return c.Marks().paletteChanged; }},
      {"screen size", [](vncServer& s) { s.SetNewScreenSize(800, 600, false); },
       [](vncClient& c) { return c.Marks().newFBSize && c.Marks().newWidth == 800 && c.Marks().newHeight == 600; }},
      {"window origin", [](vncServer& s) { s.SetWindowOrigin(7, 9); },
       [](vncClient& c) { return c.WindowOriginX() == 7 && c.WindowOriginY() == 9; }},
      {"capture origin", [](vncServer& s) { s.SetCaptureOrigin(3, 4, 2); },
       [](vncClient& c) { return c.CaptureOriginX() == 3 && c.CaptureOriginY() == 4 && c.CaptureMode() == 2; }},
      {"clipboard files", [](vncServer& s) { s.NotifyClipboardFilesAll(); },
       [](vncClient& c) { return c.Marks().clipFilesPending; }},
      {"privacy", [](vncServer& s) { s.NotifyPrivacyAll(); }, [](vncClient& c) { return c.Marks().privacyPending; }},
      {"inputs off", [](vncServer& s) { s.SetInputsEnabled(false); },
       [](vncClient& c) { return !c.IsKeyboardAllowed() && !c.IsPointerAllowed(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The unauthorised viewer connects between the other two and gets the middle id, so a
    // broadcast that went by id range and not by authorisation would be caught.
    Peer a = Connect(), u = Connect(), b = Connect();
    ASSERT_TRUE(Auth(a));
    ASSERT_TRUE(Auth(b));
    c.broadcast(*server_);
    for (const Peer* p : {&a, &b}) {
      vncClient* client = server_->GetClient(p->id);
      ASSERT_NE(client, nullptr);
      vncLockGuard g(client->RegionLock());
      EXPECT_TRUE(c.reached(*client));
    }
    {
      vncClient* client = server_->GetClient(u.id);
      // The guard ends with this block. The lock must be free again before SetInputsEnabled() and
      // the removal below, which work on the same client from here and from its protocol thread.
      vncLockGuard g(client->RegionLock());
      EXPECT_EQ(c.reached(*client), c.alsoUnauthorised);
    }
    // The input switch belongs to the server and outlasts the viewers. Without this, a row placed
    // after "inputs off" would start with inputs disabled.
    server_->SetInputsEnabled(true);
    a.fd.Reset();
    u.fd.Reset();
    b.fd.Reset();
    ASSERT_TRUE(CountsAre(0, 0));
  }
}

// The switch reaches a viewer that is still authenticating, and the later authentication must not
// hand the inputs back.
TEST_F(ServerTest, InputsSwitchedOffDuringAuthenticationStayOffAfterIt) {
  Peer u = Connect();
  ASSERT_TRUE(CountsAre(1, 0));
  server_->SetInputsEnabled(false);
  ASSERT_TRUE(Auth(u));
  // Held over the lookup and the reads, so that the client cannot be removed while the pointer is
  // in use.
  vncLockGuard list(server_->ClientListLock());
  vncClient* client = server_->GetClient(u.id);
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(client->IsKeyboardAllowed());
  EXPECT_FALSE(client->IsPointerAllowed());
}

TEST_F(ServerTest, TheUpdateTrackerForwardsToEveryAuthorisedClient) {
  Peer a = Connect(), u = Connect(), b = Connect();
  ASSERT_TRUE(Auth(a));
  ASSERT_TRUE(Auth(b));
  // The three areas do not overlap, so what one call records cannot hide or absorb what another
  // did.
  const rfb::UpdateRegion changed(rfb::UpdateRect(10, 10, 50, 40));
  const rfb::UpdateRegion cached(rfb::UpdateRect(100, 0, 120, 8));
  const rfb::UpdateRegion copied(rfb::UpdateRect(200, 200, 260, 230));
  rfb::UpdateTracker& tracker = server_->GetUpdateTracker();
  tracker.AddChanged(changed);
  tracker.AddCached(cached);
  tracker.AddCopied(copied, rfb::UpdateOffset(5, 0));

  // An independent tracker fed the same calls is the oracle.
  rfb::SimpleUpdateTracker oracle;
  // Has to match the copy setting the new clients start with; otherwise the oracle could file the
  // copied area under another region than they do.
  oracle.EnableCopyRect(false);
  oracle.AddChanged(changed);
  oracle.AddCached(cached);
  oracle.AddCopied(copied, rfb::UpdateOffset(5, 0));
  // Two regions are equal when neither has anything left after subtracting the other. This
  // compares the area covered, so a different split into rectangles does not matter.
  auto same = [](const rfb::UpdateRegion& x, const rfb::UpdateRegion& y) {
    return x.Subtract(y).IsEmpty() && y.Subtract(x).IsEmpty();
  };
  for (const Peer* p : {&a, &b}) {
    vncClient* client = server_->GetClient(p->id);
    vncLockGuard g(client->RegionLock());
    EXPECT_TRUE(same(client->Tracker().GetChangedRegion(), oracle.GetChangedRegion()));
    EXPECT_TRUE(same(client->Tracker().GetCachedRegion(), oracle.GetCachedRegion()));
    EXPECT_TRUE(same(client->Tracker().GetCopiedRegion(), oracle.GetCopiedRegion()));
    EXPECT_GE(client->WakeCount(), 3u);  // each add woke the update thread
  }
  vncClient* unauth = server_->GetClient(u.id);
  {
    vncLockGuard g(unauth->RegionLock());
    EXPECT_TRUE(unauth->Tracker().IsEmpty());
  }
  server_->ClearAllUpdates();
  vncClient* client = server_->GetClient(a.id);
  vncLockGuard g(client->RegionLock());
  EXPECT_TRUE(client->Tracker().IsEmpty());
}

// UpdateWanted() needs a client that has requested an area and has nothing pending. Requesting
// (0,0)-(10,10) turns it true, and the change at (5,5)-(6,6) turns it false again, because that
// client already has something to send.
TEST_F(ServerTest, UpdateAndInputQueriesWalkTheAuthorisedClients) {
  Peer a = Connect();
  ASSERT_TRUE(Auth(a));
  vncClient* client = server_->GetClient(a.id);
  EXPECT_FALSE(server_->UpdateWanted());  // nothing requested
  {
    // The block frees the region lock before the server is asked, since the query looks at the
    // same client.
    vncLockGuard g(client->RegionLock());
    client->RequestedRegion() = rfb::UpdateRegion(rfb::UpdateRect(0, 0, 10, 10));
  }
  EXPECT_TRUE(server_->UpdateWanted());
  server_->GetUpdateTracker().AddChanged(rfb::UpdateRegion(rfb::UpdateRect(5, 5, 6, 6)));
  EXPECT_FALSE(server_->UpdateWanted());  // something is pending for it

  EXPECT_FALSE(server_->RemoteEventReceived());
  client->NoteRemoteInput();
  EXPECT_TRUE(server_->RemoteEventReceived());
  EXPECT_FALSE(server_->RemoteEventReceived());  // read and cleared

  EXPECT_FALSE(server_->AllEncodingsSent());
  client->SetEncodingsSent(true);
  EXPECT_TRUE(server_->AllEncodingsSent());
  EXPECT_TRUE(server_->IsLiveClient(client));
  EXPECT_FALSE(server_->IsLiveClient(nullptr));
  EXPECT_EQ(server_->AuthClientNames(), std::vector<std::string>{"127.0.0.1"});
}

// Text and file lists from a viewer are handed on to the desktop, so the first call, made before
// anyone has authenticated, has nowhere to deliver and must simply return.
TEST_F(ServerTest, ClipboardFromAViewerGoesToTheDesktopWhenOneExists) {
  server_->UpdateLocalClipText("lost");  // no desktop: dropped
  Peer a = Connect();
  ASSERT_TRUE(Auth(a));
  server_->UpdateLocalClipText("texto");
  server_->UpdateLocalClipFiles({"/tmp/a", "/tmp/b"});
  EXPECT_EQ(desktoptest::Recording(server_->GetDesktopPointer())->ClipText(), "texto");
  EXPECT_EQ(desktoptest::Recording(server_->GetDesktopPointer())->ClipFiles(), (std::vector<std::string>{"/tmp/a", "/tmp/b"}));
}

// The window procedure does nothing of its own: the messages wait in the queue until the test
// takes them out. A window registered twice would show up here as doubled entries.
TEST_F(ServerTest, NotificationWindowsHearOfEveryAddAuthenticationAndRemoval) {
  win::WNDCLASS wc;
  wc.lpfnWndProc = win::DefWindowProc;
  wc.lpszClassName = "Halvek.ServerNotifyTest";
  win::RegisterClass(wc);  // may exist from an earlier run of this case in the process
  win::HWND hwnd = win::CreateWindowEx(0, wc.lpszClassName, "", 0, 0, 0, 1, 1, nullptr, 0, nullptr);
  ASSERT_NE(hwnd, nullptr);
  server_->AddNotify(hwnd);
  server_->AddNotify(hwnd);  // once only
  Peer p = Connect();
  ASSERT_TRUE(Auth(p));
  p.fd.Reset();
  std::vector<win::UINT> got;
  // Collects over repeated polls, as the messages arrive from other threads at their own pace. It
  // must run on the thread that created the window, because PeekMessage sees only the calling
  // thread's queue. The range test relies on the three message numbers lying next to each other.
  auto drain = [&] {
    win::MSG msg;
    while (win::PeekMessage(&msg, hwnd, 0, 0, win::PM_REMOVE)) {
      if (msg.message >= kMsgClientAdded && msg.message <= kMsgClientRemoved) got.push_back(msg.message);
    }
    return got.size() >= 3;
  };
  EXPECT_TRUE(servertest::WaitUntil(drain));
  server_->RemNotify(hwnd);
  Peer q = Connect();  // no longer heard
  // If the window were still registered, this could bring a fourth entry into got and the exact
  // comparison below would fail.
  drain();
  EXPECT_EQ(got, (std::vector<win::UINT>{kMsgClientAdded, kMsgClientAuthenticated, kMsgClientRemoved}));
  win::DestroyWindow(hwnd);
}

// Applying compares the switches with those last applied. A change to pollForeground alone is not
// passed on, turning the hook off is passed on once, and applying again without a change adds
// nothing.
TEST_F(ServerTest, ChangedDriverOrHookSwitchesReachTheDesktopOnce) {
  Peer p = Connect();
  ASSERT_TRUE(Auth(p));
  auto* desktop = desktoptest::Recording(server_->GetDesktopPointer());
  vncCaptureSwitches s = server_->GetCaptureSwitches();
  s.pollForeground = true;
  server_->SetCaptureSwitches(s);
  server_->ApplyCaptureSwitches();
  EXPECT_EQ(desktop->CaptureSwitchChanges(), 0);
  s.hook = false;
  server_->SetCaptureSwitches(s);
  server_->ApplyCaptureSwitches();
  server_->ApplyCaptureSwitches();
  EXPECT_EQ(desktop->CaptureSwitchChanges(), 1);
  EXPECT_FALSE(server_->GetCaptureSwitches().hook);
}

// The alphabet has 23 letters and 8 digits, 31 characters in all; I, L, O, 0 and 1 are missing. An
// empty string passes, which is why callers check the length too.
bool FromAlphabet(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::string_view("ABCDEFGHJKMNPQRSTUVWXYZ23456789").find(c) != std::string_view::npos;
  });
}

// At least 16 of the 20 passwords must differ. With about 887 million possible ones even a single
// repeat is very unlikely, so the limit leaves ample room and still catches a stuck source.
TEST(SessionPassword, SixCharactersOfTheAlphabetFromTheRandomSource) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string p = MakeSessionPassword();
    EXPECT_EQ(p.size(), 6u);
    EXPECT_TRUE(FromAlphabet(p)) << p;
    seen.insert(p);
  }
  EXPECT_GT(seen.size(), 15u);  // 31^6 choices: repeats would mean a broken source
  vncServer server;
  EXPECT_EQ(server.SessionPassword().size(), 6u);
  EXPECT_TRUE(FromAlphabet(server.SessionPassword()));
}

TEST(SessionPassword, NoneIsMadeWhenTheRandomSourceFails) {
  socktest::LogCapture log;
  // The failure switch affects the whole process. The server is built while it is on, because the
  // constructor makes the password, and it is off again before the checks. The result must be an
  // empty password and not one made from poor randomness.
  win::SetRandomFailureForTesting(true);
  std::string direct = MakeSessionPassword();
  auto server = std::make_unique<vncServer>();
  win::SetRandomFailureForTesting(false);
  EXPECT_EQ(direct, "");
  EXPECT_EQ(server->SessionPassword(), "");
  EXPECT_TRUE(log.Contains("CryptGenRandom failed"));
}

TEST(ServerLogging, SwitchingOnWritesTheHeaderToTheFileAndOffLowersTheLevel) {
  std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "srvlog-XXXXXX").string();
  // mkdtemp needs the six X at the end and replaces them in place, so it is given the string's own
  // buffer and tmpl holds the real name afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path file = std::filesystem::path(tmpl) / "Orvane_Logfile.log";
  auto read = [&] {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  };
  {
    // The inner block ends the server before the file is read. vnclog is global and outlives it,
    // which is why its level is put back separately at the end.
    vncServer server;
    server.SetLogFilePath(file.string());
    server.SetLogging(true);
    EXPECT_TRUE(server.Logging());
    vnclog.Print(LL_ALL, "detail while on");
    server.SetLogging(false);
    vnclog.Print(LL_DETAIL, "detail while off");
    vnclog.Print(LL_ERROR, "error while off");
  }
  std::string text = read();
  EXPECT_NE(text.find("LOGGING STARTED"), std::string::npos);
  EXPECT_NE(text.find("Version=2.43b"), std::string::npos);
  EXPECT_NE(text.find("detail while on"), std::string::npos);
  EXPECT_NE(text.find("setlogging=0"), std::string::npos);
  EXPECT_EQ(text.find("detail while off"), std::string::npos);
  EXPECT_NE(text.find("error while off"), std::string::npos);  // level 0 still writes errors
  // Later tests in this process share the log. With the lowest possible level they write nothing
  // into the file that is about to be deleted.
  vnclog.SetLogLevel(INT_MIN);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}

struct LogFolderCase {
  const char* name;
  bool desktopExists;
  bool service;
  bool onDesktop;  // else beside the program
};

// Switching logging on without a given path appends to the account's desktop, or beside the
// program for the service or when there is no desktop folder.
TEST(ServerLogging, TheFileGoesToTheDesktopFolderUnlessServiceOrMissing) {
  std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "srvhome-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const char* oldHome = std::getenv("HOME");
  // The text is copied because setenv may invalidate what getenv returned. oldHome itself is used
  // later just to tell an unset HOME from a set one.
  const std::string savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", tmpl.c_str(), 1);
  const std::filesystem::path desktop = std::filesystem::path(tmpl) / "Desktop";
  // Without a desktop folder the log lands next to the test binary, so that directory must be
  // writable and the file has to be removed again.
  const std::filesystem::path besideProgram =
      std::filesystem::canonical("/proc/self/exe").parent_path() / "Orvane_Logfile.log";
  const LogFolderCase cases[] = {
      {"desktop", true, false, true},
      {"no desktop folder", false, false, false},
      {"service", true, true, false},
  };
  for (const LogFolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Files and folder left by the row before are cleared, so the existence checks below speak for
    // this row alone.
    std::filesystem::remove_all(desktop, ec);
    std::filesystem::remove(besideProgram, ec);
    if (c.desktopExists) std::filesystem::create_directory(desktop);
    SetInfoValue(kInfoKeyService, c.service ? kInfoTrue : "");
    {
      vncServer server;
      server.SetLogging(true);
      vnclog.Print(LL_ERROR, "log folder case");
      server.SetLogging(false);
    }
    const std::filesystem::path want = c.onDesktop ? desktop / "Orvane_Logfile.log" : besideProgram;
    EXPECT_TRUE(std::filesystem::exists(want)) << want;
    // Both places are checked in every row, so a log written to both of them fails as well.
    EXPECT_EQ(std::filesystem::exists(desktop / "Orvane_Logfile.log"), c.onDesktop);
    EXPECT_EQ(std::filesystem::exists(besideProgram), !c.onDesktop);
    std::filesystem::remove(besideProgram, ec);
  }
  // The service flag, the log level and HOME are process-wide and would change where later tests
  // write.
  SetInfoValue(kInfoKeyService, "");
  vnclog.SetLogLevel(INT_MIN);
  oldHome ? ::setenv("HOME", savedHome.c_str(), 1) : ::unsetenv("HOME");
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}

TEST_F(ServerTest, ListeningSkipsAHeldPortAndRestartsOnALoopbackChange) {
  // A port the system chose is held; the scan starts there and must pass it by.
  socktest::UniqueFd held = socktest::RawListen();
  ASSERT_GE(held.Get(), 0);
  const int heldPort = socktest::PortOf(held.Get());
  server_->SetAutoPortBase(heldPort);
  ASSERT_TRUE(server_->SetListening(true));
  ASSERT_TRUE(server_->IsListening());
  const int port = server_->ListeningPort();
  // The scan starts on the held port and moves upwards, and the second port follows 100 below
  // whichever one is found.
  EXPECT_GT(port, heldPort);
  EXPECT_EQ(server_->GetPort(), port);
  EXPECT_EQ(server_->GetSecondPort(), port - 100);

  // Connects through the listener's own port, so the viewer belongs to that listener and shows
  // what a restart does to it.
  Peer p;
  p.fd = socktest::RawConnect(port);
  ASSERT_GE(p.fd.Get(), 0);
  ASSERT_TRUE(CountsAre(1, 0));

  // A changed loopback setting restarts the listener, which probes from the base again; the
  // connected viewer is ended with the old listener.
  held.Reset();
  // The restart happens inside this call, so the base port has to be free before it. Landing on
  // heldPort proves a new scan from the base, since keeping the earlier port would give a higher
  // number.
  server_->SetLoopbackOnly(true);
  EXPECT_TRUE(servertest::PeerClosed(p));
  EXPECT_TRUE(server_->IsListening());
  EXPECT_EQ(server_->ListeningPort(), heldPort);

  ASSERT_TRUE(server_->SetListening(false));
  EXPECT_FALSE(server_->IsListening());
  EXPECT_EQ(server_->ListeningPort(), 0);
  EXPECT_LT(socktest::RawConnect(heldPort).Get(), 0);
}

// With the automatic choice off there is no scan: the one given port is tried, and when it is
// taken SetListening() returns false and leaves no listener behind.
TEST_F(ServerTest, AFixedPortThatIsTakenLeavesListeningOff) {
  socktest::UniqueFd held = socktest::RawListen();
  const int heldPort = socktest::PortOf(held.Get());
  server_->SetAutoPort(false);
  server_->SetPorts(heldPort, heldPort - 100);
  EXPECT_FALSE(server_->SetListening(true));
  EXPECT_FALSE(server_->IsListening());
}

TEST(ServerIdentity, TheDisplayNameIsCutTo50Characters) {
  vncServer server;
  server.SetIdentityName(std::string(80, 'x').c_str());
  EXPECT_EQ(GetLocalInfoValue(kInfoKeyUserName), std::string(50, 'x'));
  server.SetIdentityName(nullptr);  // a missing name changes nothing
  EXPECT_EQ(GetLocalInfoValue(kInfoKeyUserName), std::string(50, 'x'));
  server.SetIdentityName("");
  EXPECT_EQ(GetLocalInfoValue(kInfoKeyUserName), GetUserDisplayName().substr(0, 50));
  SetInfoValue(kInfoKeyUserName, "");
}

std::string Times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The limit counts characters and not bytes. 80 two-byte characters are cut to 50, which is 100
// bytes; "Jos" leaves room for 47 more; 16 groups of "ab" and a four-byte character make 48, so
// the next "ab" still fits and the character after it does not.
TEST(ServerIdentity, AMultiByteDisplayNameKeepsFiftyWholeCharacters) {
  const std::string e2 = "\xC3\xA9", k3 = "\xE6\x97\xA5", s4 = "\xF0\x9F\x98\x80";
  struct Case {
    std::string name;
    std::string kept;
  };
  const Case cases[] = {
      {Times(e2, 80), Times(e2, 50)},
      {"Jos" + Times(e2, 60), "Jos" + Times(e2, 47)},
      {Times(k3, 51), Times(k3, 50)},
      {Times(k3, 50), Times(k3, 50)},
      {"a" + Times(s4, 50), "a" + Times(s4, 49)},
      {Times("ab" + s4, 20), Times("ab" + s4, 16) + "ab"},
  };
  vncServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name.size() << " bytes");
    server.SetIdentityName(c.name.c_str());
    EXPECT_EQ(GetLocalInfoValue(kInfoKeyUserName), c.kept);
  }
  // The name is an info value shared by the process, so it is cleared for the tests that follow.
  SetInfoValue(kInfoKeyUserName, "");
}

}  // namespace

namespace {

// Records what the server asks of the shell. Plain vectors are enough, as no viewer connects in
// the test that uses it and the calls come from the test's own thread.
class ShellHost : public vncServerOnlyHost {
 public:
  void ShowTrayIcon(bool on) override { trayCalls.push_back(on); }
  std::string GatewayOwnId() override { return "987654321"; }
  bool LumaroMode() override { return lumaro; }
  void SetStartMode(int mode) override { modes.push_back(mode); }
  std::vector<bool> trayCalls;
  std::vector<int> modes;
  bool lumaro = false;
};

TEST(ServerSettings, DefaultsAndWhatTheShellIsAskedFor) {
  vncServer server;
  ShellHost host;
  server.SetHost(&host);
  EXPECT_EQ(server.GetPort(), 5900);
  EXPECT_EQ(server.GetSecondPort(), 5800);
  EXPECT_TRUE(server.AutoPort());
  EXPECT_TRUE(server.InputsEnabled());
  EXPECT_EQ(server.FileTransferMode(), 1);
  EXPECT_TRUE(server.ConnectionLog());
  EXPECT_FALSE(server.IsListening());
  // The default stored password is an encrypted empty one, so the expected bytes are produced by
  // the same routine and compared over the full block.
  std::uint8_t empty[rfb::StoredPasswordSize];
  rfb::EncryptStoredPassword("", empty);
  auto stored = server.GetStoredPassword();
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), empty));

  server.SetTrayIconVisible(true);
  server.SetTrayIconVisible(true);  // unchanged: the tray is not asked again
  server.SetTrayIconVisible(false);
  EXPECT_EQ(host.trayCalls, (std::vector<bool>{true, false}));

  // Turning the gateway on publishes the id the host supplies, and turning it off withdraws it.
  server.SetUseGateway(true);
  EXPECT_EQ(GetLocalInfoValue(kInfoKeyId), "987654321");
  server.SetUseGateway(false);
  EXPECT_EQ(GetLocalInfoValue(kInfoKeyId), "");

  EXPECT_EQ(server.AcceptDefault(), 0);
  EXPECT_EQ(server.AcceptTimeout(), 10);
  // Changed on the host alone, without telling the server, so the new values show that the mode is
  // asked for on each query and not remembered.
  host.lumaro = true;
  EXPECT_EQ(server.AcceptDefault(), 1);
  EXPECT_EQ(server.AcceptTimeout(), 8);

  // Giving a window name completes a pending pick and clears the flag. The 300-character name is
  // cut to 254.
  server.SetSingleWindowPickPending(true);
  server.SetSingleWindowName(std::string(300, 'w'));
  EXPECT_EQ(server.GetSingleWindowName().size(), 254u);
  EXPECT_FALSE(server.SingleWindowPickPending());

  EXPECT_TRUE(server.SetStartMode(2));
  EXPECT_TRUE(server.SetStartMode(7));  // not a mode: nothing asked, still true
  EXPECT_EQ(host.modes, std::vector<int>{2});
  EXPECT_EQ(vncServer::Current(), &server);
}

// Receiving waits for the idle time in milliseconds, and sending for the smaller of that and the
// send limit, where 0 means no limit: 5 s against 30000 gives 5000, 3600 s leaves 30000. INT_MAX
// seconds would not fit a DWORD in milliseconds, so the result stops at 4294967000, the largest
// whole number of seconds that does.
TEST(ServerSettings, SessionTimeOutsFromTheIdleAndSendTimeOuts) {
  struct Case {
    int idleSeconds;
    win::DWORD sendMs;
    win::DWORD receive, send;
  };
  const Case cases[] = {
      {0, 30000, 0, 30000},                  // no idle time-out: reads wait, sends do not stall for ever
      {5, 30000, 5000, 5000},                // a shorter idle time-out bounds both
      {3600, 30000, 3600000, 30000},         // a longer one leaves sends at their limit
      {7, 0, 7000, 7000},                    // no send limit: the idle time-out alone
      {-3, 0, 0, 0},                         // a negative idle time-out is none
      {INT_MAX, 30000, 4294967000u, 30000},  // the milliseconds do not overflow
  };
  vncServer server;
  EXPECT_EQ(server.SendTimeout(), 30000u);
  EXPECT_EQ(server.HandshakeTimeout(), 30000u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idleSeconds);
    // Both values are set in every row, so nothing carries over from the one before on the shared
    // server.
    server.SetIdleTimeout(c.idleSeconds);
    server.SetSendTimeout(c.sendMs);
    EXPECT_EQ(server.SessionReceiveTimeout(), c.receive);
    EXPECT_EQ(server.SessionSendTimeout(), c.send);
  }
}

// "system" next to "SYSTEM" shows that case does not matter, and the trailing $ marks a machine
// account. An ordinary name such as "ana" comes back unchanged.
TEST(ServerIdentity, ASystemOrMachineAccountGivesTheComputerName) {
  std::string host;
  // Reading with >> stops at white space, which drops the newline the kernel puts after the name.
  std::ifstream("/proc/sys/kernel/hostname") >> host;
  const char* saved = std::getenv("USER");
  // Copied before the first setenv, which may invalidate the pointer. saved is later tested only
  // for null, so that a USER that was not set is removed again and not left empty.
  std::string keep = saved ? saved : "";
  for (const char* account : {"SYSTEM", "system", "WORKGROUP$"}) {
    ::setenv("USER", account, 1);
    EXPECT_EQ(GetUserDisplayName(), host) << account;
  }
  ::setenv("USER", "ana", 1);
  EXPECT_EQ(GetUserDisplayName(), "ana");
  if (saved) ::setenv("USER", keep.c_str(), 1); else ::unsetenv("USER");
}

}  // namespace
