// The restart result in a session's frame and the reconnect countdown: the boxes of the refusals,
// the countdown's label, its attempts only after the old session ended, silent failures, the end
// after 20 minutes, cancelling and replacing.
#include "vncviewer/support/ReconnectWait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "morvex/vncServer.h"
#include "rfb/fileTransferConstants.h"
#include "rfb/rfbproto.h"
#include "tests/support/TempRoot.h"
#include "tests/unit/vncviewer/LoopbackGateway.h"
#include "tests/unit/vncviewer/ScriptedPeer.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/support/SessionNote.h"
#include "vncviewer/VNCviewerApp.h"
#include "vncviewer/ViewerGateway.h"
#include "vncviewer/ViewerSocket.h"
#include "vncviewer/ViewerWindows.h"
#include "win/core/Clock.h"
#include "win/ui/MessageBox.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Window.h"
#include "win/sys/RegKey.h"

namespace {

using viewertest::Bytes;
using viewertest::PeerSide;
using viewertest::ScriptedPeer;

// Polls in real time, because the fake clock does not move while a test waits: 500 rounds of 10 ms
// are about 5 seconds. The check after the last sleep catches a condition that came true during
// it. On a timeout the result is false, so the caller's assertion reports it.
bool WaitFor(const std::function<bool()>& done, int tenMs = 500) {
  for (int i = 0; i < tenMs; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The text of the countdown window's first child. Without a window or a child the result is an
// empty string, so polls that search for a host or a time just go on until the window is there.
std::string Label() {
  const win::HWND w = ReconnectWaitWindow();
  const win::HWND label = w == nullptr ? nullptr : win::GetWindow(w, win::GW_CHILD);
  char text[600] = {};
  if (label != nullptr) win::GetWindowText(label, text, sizeof text);
  return text;
}

// The viewer application whose connects are recorded: the host, port and password of each, and
// what the next one gives. A started one ends its thread's loop at once, as a session closed later.
class RecordingApp : public VNCviewerApp32 {
 public:
  // A null argument is enough here, as the override below replaces the real connect.
  RecordingApp() : VNCviewerApp32(nullptr) {}
  bool NewConnection(const std::string& host, int port, const VNCOptions& options) override {
    std::lock_guard g(lock_);
    attempts_.push_back(host + ":" + std::to_string(port) + ":" + options.password);
    // A connect started meanwhile from the main window must not take the code as its password.
    if (!DefaultOptions().password.empty()) defaultsHeldCode_ = true;
    // WM_QUIT goes to the queue of the calling thread, so a message loop that this thread runs
    // after the successful connect returns at once instead of blocking.
    if (succeed_) win::PostQuitMessage(0);
    return succeed_;
  }
  std::vector<std::string> Attempts() {
    std::lock_guard g(lock_);
    return attempts_;
  }
  bool DefaultsHeldCode() {
    std::lock_guard g(lock_);
    return defaultsHeldCode_;
  }
  // Changes the answer from the next attempt on; attempts already recorded stay in the list.
  void Succeed() {
    std::lock_guard g(lock_);
    succeed_ = true;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> attempts_;
  bool succeed_ = false;
  bool defaultsHeldCode_ = false;
};

// Ties the countdown to a fake clock, scripted message boxes and a recording application. The
// countdown works on its own thread and outlives the call that starts it, so the tests drive it by
// moving the clock and then polling for what it did.
class Countdown : public ::testing::Test {
 protected:
  void SetUp() override { boxes_.SetAnswerer([](const win::MessageBoxRecord&) { return win::IDOK; }); }
  // The thread has to be finished here, before the fixture's members go: it may still use the
  // clock, the boxes and the application.
  void TearDown() override {
    StopReconnectWait();
    EXPECT_TRUE(WaitReconnectThreads(10000));
  }
  // Moves the clock a second at a time, giving the countdown's thread its ticks.
  void Pass(int seconds) {
    // Single steps matter, since one big jump could skip over the moments at which attempts fall
    // due. The 15 ms of real time let the other thread handle each tick, so Pass(30) takes about
    // half a second.
    for (int i = 0; i < seconds; ++i) {
      clock_.Advance(1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  }
  // An address that serves just as the identity of a session. No ClientConnection lives there, so
  // it may be compared but not dereferenced; the address of app_ plays the other session in the
  // same way.
  const ClientConnection* Old() const { return reinterpret_cast<const ClientConnection*>(&clock_); }

  // The order of declaration counts: scoped_ refers to clock_, so it is built after it and
  // destroyed before it.
  win::FakeClock clock_{5'000'000};
  win::ScopedClock scoped_{clock_};
  win::MessageBoxScript boxes_;
  RecordingApp app_;
};

TEST_F(Countdown, AttemptsStartTenSecondsAfterTheOldSessionEndedAndFailSilently) {
  StartReconnectWait(Old(), "10.0.0.7", 5901, "ABCD2345");
  ASSERT_TRUE(WaitFor([] { return ReconnectWaitWindow() != nullptr; }));
  // Both parts are polled together because the window can be found before its label has been
  // filled in.
  EXPECT_TRUE(WaitFor([] { return Label().find("10.0.0.7") != std::string::npos && Label().find("(20:00)") != std::string::npos; }))
      << Label();
  EXPECT_TRUE(IsReconnectWaitFor(Old()));
  EXPECT_FALSE(IsReconnectWaitFor(reinterpret_cast<const ClientConnection*>(&app_)));
  Pass(30);
  // 20:00 less the 30 seconds just passed is 19:30: the countdown runs from its start, whether or
  // not the old session has ended.
  EXPECT_TRUE(WaitFor([] { return Label().find("(19:30)") != std::string::npos; })) << Label();
  EXPECT_TRUE(app_.Attempts().empty()) << "the old session is still open";

  // The end of a session that this countdown does not wait for must not release the attempts.
  ReconnectWaitConnectionLost(reinterpret_cast<const ClientConnection*>(&app_));  // another session
  Pass(3);
  EXPECT_TRUE(app_.Attempts().empty());
  ReconnectWaitConnectionLost(Old());
  // Once the awaited session has reported its end, the countdown no longer waits for it, although
  // its window stays open.
  EXPECT_FALSE(IsReconnectWaitFor(Old()));
  // The old session ended 33 seconds after the start. Nine more make 42, still short of the ten
  // seconds' pause; the two after that pass 43, where the first attempt falls due.
  Pass(9);
  EXPECT_TRUE(app_.Attempts().empty()) << "not before 10 seconds";
  Pass(2);
  ASSERT_TRUE(WaitFor([&] { return app_.Attempts().size() == 1; }));
  EXPECT_EQ(app_.Attempts()[0], "10.0.0.7:5901:ABCD2345");
  EXPECT_TRUE(app_.DefaultOptions().password.empty());
  EXPECT_FALSE(app_.DefaultsHeldCode()) << "the code is the attempt's own password";
  // A failed attempt leaves the countdown running, ready for the next one.
  EXPECT_NE(ReconnectWaitWindow(), nullptr);
  // Attempts keep a distance too: eight seconds later there is still one. Three more seconds bring
  // the second, which is told to succeed and so closes the window and ends the thread.
  Pass(8);
  EXPECT_EQ(app_.Attempts().size(), 1u);
  app_.Succeed();
  Pass(3);
  ASSERT_TRUE(WaitFor([&] { return app_.Attempts().size() == 2; }));
  EXPECT_TRUE(WaitFor([] { return ReconnectWaitWindow() == nullptr; }));
  EXPECT_TRUE(WaitReconnectThreads(10000));
  EXPECT_TRUE(boxes_.Records().empty()) << "a failed attempt shows nothing";
}

TEST_F(Countdown, AfterTwentyMinutesTheBoxNamesTheHost) {
  StartReconnectWait(Old(), "equipo-7", 5900, "ABCD2345");
  ASSERT_TRUE(WaitFor([] { return ReconnectWaitWindow() != nullptr; }));
  // The window is known before its timer runs: a jump made earlier would only arm it.
  ASSERT_TRUE(clock_.WaitForTimedWaiters(1, std::chrono::seconds(10)));
  // One jump to a second before the end. The old session never reports its end in this test, so no
  // attempts fall due on the way.
  clock_.Advance(reconnectwait::kWindowMs - 1000);
  EXPECT_TRUE(WaitFor([] { return Label().find("(0:01)") != std::string::npos; })) << Label();
  EXPECT_NE(ReconnectWaitWindow(), nullptr);
  Pass(2);
  ASSERT_TRUE(boxes_.WaitForBoxes(1, std::chrono::seconds(10)));
  // The window is already gone when the box is up, so the two are not on the screen together.
  EXPECT_EQ(ReconnectWaitWindow(), nullptr);
  const auto records = boxes_.Records();
  EXPECT_EQ(records[0].caption, "Halvek Remote");
  EXPECT_EQ(records[0].text, "equipo-7 did not come back within 20 minutes. Connect again with its ID and password.");
  // The time limit holds even when the old session never ended and nothing was tried.
  EXPECT_TRUE(app_.Attempts().empty());
  EXPECT_FALSE(IsReconnectWaitFor(Old()));
}

TEST_F(Countdown, CancelAndCloseStopIt) {
  // The Cancel button and the window's close box must have the same effect. The second round also
  // shows that a new countdown can start for the same session after a cancelled one.
  for (const win::UINT how : {win::UINT(win::WM_COMMAND), win::UINT(win::WM_CLOSE)}) {
    SCOPED_TRACE(how);
    StartReconnectWait(Old(), "h", 5900, "ABCD2345");
    win::HWND w = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (w = ReconnectWaitWindow()) != nullptr; }));
    // The button's command carries its id in wParam; WM_CLOSE takes no parameters.
    win::PostMessage(w, how, how == win::WM_COMMAND ? reconnectwait::kCancelId : 0, 0);
    EXPECT_TRUE(WaitReconnectThreads(10000));
    EXPECT_FALSE(win::IsWindow(w));
    EXPECT_FALSE(IsReconnectWaitFor(Old()));
    // A late report from the old session must not revive the cancelled countdown. The 30 seconds
    // that follow are longer than any delay before a first attempt.
    ReconnectWaitConnectionLost(Old());
    Pass(30);
    EXPECT_TRUE(app_.Attempts().empty());
  }
}

TEST_F(Countdown, ASecondRestartReplacesTheFirst) {
  StartReconnectWait(Old(), "first", 5900, "AAAA2222");
  win::HWND first = nullptr;
  // The first handle is kept so that the replacement can be told from it: during the change
  // ReconnectWaitWindow may still give the old window or none.
  ASSERT_TRUE(WaitFor([&] { return (first = ReconnectWaitWindow()) != nullptr; }));
  const auto* other = reinterpret_cast<const ClientConnection*>(&app_);
  StartReconnectWait(other, "second", 5902, "BBBB3333");
  ASSERT_TRUE(WaitFor([&] { return ReconnectWaitWindow() != nullptr && ReconnectWaitWindow() != first; }));
  EXPECT_TRUE(WaitFor([&] { return !win::IsWindow(first); }));
  // The wait belongs to one session at a time, so the end of the first session no longer means
  // anything to it.
  EXPECT_FALSE(IsReconnectWaitFor(Old()));
  EXPECT_TRUE(IsReconnectWaitFor(other));
  ReconnectWaitConnectionLost(other);
  Pass(26);
  ASSERT_TRUE(WaitFor([&] { return !app_.Attempts().empty(); }));
  // The first recorded attempt already carries the second host, port and code, so nothing of the
  // replaced countdown was tried before it.
  EXPECT_EQ(app_.Attempts()[0], "second:5902:BBBB3333");
}

// The attempts of a real viewer application: a refused connect shows no box, and an attempt whose
// connect hangs (a partner whose SYNs are dropped: a full accept queue) is given up on time and
// lets Cancel through meanwhile.
TEST(CountdownAttempts, AreQuietAndBoundedAndCancelReachesThem) {
  // Without the fixture the test has to stop its countdowns itself before these locals go. The
  // clock steps are fake, but the connects are real and take real time.
  win::FakeClock clock{5'000'000};
  win::ScopedClock scoped{clock};
  win::MessageBoxScript boxes;
  boxes.SetAnswerer([](const win::MessageBoxRecord&) { return win::IDOK; });
  VNCviewerApp32 app(nullptr);
  const auto* old = reinterpret_cast<const ClientConnection*>(&clock);
  const auto pass = [&](int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock.Advance(1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  };

  // Nothing listens: refused at once, silently, and tried again.
  const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the system choose a free one, and getsockname reads it back. The socket is bound
  // but never listens, so connects are refused; keeping it open stops another program from taking
  // the port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length);
  const int closedPort = ntohs(address.sin_port);
  StartReconnectWait(old, "127.0.0.1", closedPort, "ABCD2345");
  ASSERT_TRUE(WaitFor([] { return ReconnectWaitWindow() != nullptr; }));
  ReconnectWaitConnectionLost(old);
  pass(26);  // the first attempt 25 s after the start
  // Real time for the refused connect to come back, which the fake clock cannot speed up. The next
  // 11 seconds cover a second attempt.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pass(11);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(boxes.Records().empty()) << boxes.Records()[0].text;
  EXPECT_NE(ReconnectWaitWindow(), nullptr);
  StopReconnectWait();
  ASSERT_TRUE(WaitReconnectThreads(10000));
  ::close(closed);

  // A listener whose accept queue is full: the attempt's connect hangs until Cancel.
  const int full = ::socket(AF_INET, SOCK_STREAM, 0);
  // getsockname wrote the first port into this structure, so it is cleared to get a new one.
  address.sin_port = 0;
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  length = sizeof address;
  ::getsockname(full, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, since the connects that no longer fit into the queue would otherwise hang the
    // test itself. The sockets stay open to the end, because closing them could free places in the
    // queue.
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(c);
  }
  // Lets the handshakes on the loopback settle, so that the queue is full before the attempt
  // starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  StartReconnectWait(old, "127.0.0.1", ntohs(address.sin_port), "ABCD2345");
  win::HWND w = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (w = ReconnectWaitWindow()) != nullptr; }));
  ReconnectWaitConnectionLost(old);
  pass(26);
  // Cancel has to arrive in the middle of a connect; posted earlier, it would test nothing but the
  // idle countdown.
  ASSERT_TRUE(WaitFor([] { return IsReconnectAttemptRunning(); }));
  // Measured with the real steady clock, because the fake one stands still during the connect and
  // would show no delay.
  const auto cancelled = std::chrono::steady_clock::now();
  win::PostMessage(w, win::WM_COMMAND, reconnectwait::kCancelId, 0);
  EXPECT_TRUE(WaitReconnectThreads(3000)) << "Cancel waited for the connect";
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(3));
  EXPECT_FALSE(IsReconnectWaitFor(old));
  EXPECT_TRUE(boxes.Records().empty());

  // The program's end during an attempt: the countdown's thread is done before the application goes.
  StartReconnectWait(old, "127.0.0.1", ntohs(address.sin_port), "ABCD2345");
  ASSERT_TRUE(WaitFor([] { return ReconnectWaitWindow() != nullptr; }));
  ReconnectWaitConnectionLost(old);
  pass(26);
  ASSERT_TRUE(WaitFor([] { return IsReconnectAttemptRunning(); }));
  // Follows the order of a program's end: the connections are stopped first, then the countdown's
  // thread is waited for while app still exists.
  app.StopAllConnections();
  EXPECT_TRUE(EndReconnectWait(3000));
  EXPECT_FALSE(IsReconnectAttemptRunning());
  for (int c : fillers) ::close(c);
  ::close(full);
}

// A windowed session on this thread against a served side that answers the restart request.
struct FrameCase {
  const char* name;
  // The script sends just the low byte of this value, so a case must stay below 256.
  std::uint16_t code;
  // What follows the message's header, the reconnect code if there is one. Its length is also sent
  // as one byte, so at most 255 characters.
  std::string text;
  std::string box;  // the start of the box's text; empty: none
  bool countdown;
};

TEST(RestartResult, TheFrameShowsTheRefusalOrStartsTheCountdown) {
  // Result 0 alone does not start the countdown, a code must come with it: the first two cases
  // differ in nothing else. The other results each lead to their own box.
  const FrameCase cases[] = {
      {"started", 0, "ABCD2345", "", true},
      {"started without a code", 0, "", "The remote computer is restarting. It cannot let this session reconnect", false},
      {"Lumaro", 1, "", "Restart and reconnect is not possible", false},
      {"safe mode without the service", 2, "", "Safe mode needs unattended access", false},
      {"failure", 3, "", "The remote computer could not prepare the restart.", false},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    win::MessageBoxScript boxes;
    boxes.SetAnswerer([](const win::MessageBoxRecord&) { return win::IDOK; });
    // Plays the served side's handshake up to ServerInit and then sends the result unasked. The
    // script runs apart from this thread and uses c by reference, which the array keeps alive for
    // the whole loop.
    ScriptedPeer peer([&c](PeerSide& s) {
      s.Write(viewertest::Version(8));
      s.Read(12);
      s.U32(rfb::SecTypeNone);
      s.Read(1);
      s.Write(viewertest::ServerInit(16, 16, "desk"));
      Bytes m(rfb::sz_FileTransferMsg, 0);
      m[0] = rfb::FileTransferMsg;
      m[rfb::FileTransferLayout::contentType] = rfb::FtRebootResult;
      // The fields are big-endian and the buffer starts as zeros, so writing the last byte is
      // enough: result 3 becomes 00 03, and the eight characters of "ABCD2345" give the length 00
      // 00 00 08.
      m[rfb::FileTransferLayout::contentParam + 1] = std::uint8_t(c.code);
      m[rfb::FileTransferLayout::length + 3] = std::uint8_t(c.text.size());
      m.insert(m.end(), c.text.begin(), c.text.end());
      s.Write(m);
    });
    peer.KeepOpenAfterScript();
    std::atomic<ClientConnection*> session{nullptr};
    std::atomic<bool> ended{false};
    // The session is created, run and pumped on one thread, because window messages go to the
    // thread that made the window.
    std::thread t([&] {
      auto conn = NewWindowedConnection(VNCOptions{}, 0, "127.0.0.1", peer.port(), nullptr);
      if (conn->Run() == 1) {
        // Releasing the pointer keeps this scope from deleting the session; storing it tells the
        // test's thread that the session is up.
        session = conn.release();
        RunSessionMessageLoop();
      }
      ended = true;
    });
    // The ended flag cuts the wait short when Run fails, since no session would ever be stored
    // then.
    ASSERT_TRUE(WaitFor([&] { return session.load() != nullptr || ended; }));
    if (c.countdown) {
      ASSERT_TRUE(WaitFor([] { return ReconnectWaitWindow() != nullptr; }));
      EXPECT_TRUE(IsReconnectWaitFor(session));
      EXPECT_NE(Label().find("127.0.0.1"), std::string::npos) << Label();
    } else if (!c.box.empty()) {
      ASSERT_TRUE(boxes.WaitForBoxes(1, std::chrono::seconds(10)));
      // rfind from position 0 gives 0 just when the text starts with c.box, so the rest of the
      // wording may change.
      EXPECT_EQ(boxes.Records()[0].text.rfind(c.box, 0), 0u) << boxes.Records()[0].text;
      EXPECT_EQ(boxes.Records()[0].caption, "Halvek Remote");
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(ReconnectWaitWindow() != nullptr, c.countdown);
    if (c.box.empty()) {
      EXPECT_TRUE(boxes.Records().empty());
    }
    // Closing the frame ends the session's message loop, without which the join would wait for
    // ever.
    if (ClientConnection* s = session.load()) win::PostMessage(s->FrameWindow(), win::WM_CLOSE, 0, 0);
    t.join();
    // The session may be gone by now; its address serves as a key here, as the made-up ones do in
    // the tests above.
    EXPECT_FALSE(IsReconnectWaitFor(session)) << "the session's end lets the attempts start";
    // A started countdown outlives its session, and its window would be taken for the next case's.
    StopReconnectWait();
    ASSERT_TRUE(WaitReconnectThreads(10000));
  }
}

// A code longer than the frame takes is read and dropped: the result still reaches the frame
// (without a code) and the session goes on.
TEST(RestartResult, ATooLongCodeIsDroppedAndTheSessionGoesOn) {
  win::MessageBoxScript boxes;
  boxes.SetAnswerer([](const win::MessageBoxRecord&) { return win::IDOK; });
  ScriptedPeer peer([](PeerSide& s) {
    s.Write(viewertest::Version(8));
    s.Read(12);
    s.U32(rfb::SecTypeNone);
    s.Read(1);
    s.Write(viewertest::ServerInit(16, 16, "desk"));
    Bytes m(rfb::sz_FileTransferMsg, 0);
    m[0] = rfb::FileTransferMsg;
    m[rfb::FileTransferLayout::contentType] = rfb::FtRebootResult;
    m[rfb::FileTransferLayout::contentParam + 1] = 3;  // the served side could not prepare it
    // The length's second lowest byte: 1 there means 1 * 256 + 0 = 256.
    m[rfb::FileTransferLayout::length + 2] = 1;        // 256 bytes announced
    s.Write(m);
    // These bytes must be taken off the stream. Left there, the next 'A' would be read as the type
    // of a new message and the session would break.
    s.Write(Bytes(256, 'A'));
  });
  peer.KeepOpenAfterScript();
  std::atomic<ClientConnection*> session{nullptr};
  std::atomic<bool> ended{false};
  std::thread t([&] {
    auto conn = NewWindowedConnection(VNCOptions{}, 0, "127.0.0.1", peer.port(), nullptr);
    if (conn->Run() == 1) {
      session = conn.release();
      RunSessionMessageLoop();
    }
    ended = true;
  });
  ASSERT_TRUE(WaitFor([&] { return session.load() != nullptr || ended; }));
  ASSERT_TRUE(boxes.WaitForBoxes(1, std::chrono::seconds(10)));
  EXPECT_EQ(boxes.Records()[0].text.rfind("The remote computer could not prepare the restart.", 0), 0u)
      << boxes.Records()[0].text;
  // The box alone would also appear in a session that broke down right after the header, so the
  // running loop is checked as well.
  EXPECT_FALSE(ended.load()) << "the session goes on";
  EXPECT_EQ(ReconnectWaitWindow(), nullptr);
  if (ClientConnection* s = session.load()) win::PostMessage(s->FrameWindow(), win::WM_CLOSE, 0, 0);
  t.join();
  StopReconnectWait();
  ASSERT_TRUE(WaitReconnectThreads(10000));
}

TEST(SessionEnd, TheNoteIsAskedAfterAMinuteOfAGatewaySession) {
  struct Case {
    const char* name;
    std::string host;
    bool viewOnly;
    int seconds;
    bool countdown;
    bool note;
  };
  // Each case after the first changes one condition of it, so a failure points to the condition
  // that is not kept: the length, the way of connecting, view only or a waiting countdown.
  const Case cases[] = {
      {"through the gateway after 61 s", "123456789", false, 61, false, true},
      {"after 59 s", "123456789", false, 59, false, false},
      {"a direct session", "127.0.0.1", false, 61, false, false},
      {"view only", "123456789", true, 61, false, false},
      {"a countdown waits for it", "123456789", false, 61, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    win::FakeClock clock(7'000'000);
    win::ScopedClock scoped(clock);
    win::MessageBoxScript boxes;
    boxes.SetAnswerer([](const win::MessageBoxRecord&) { return win::IDOK; });
    std::mutex lock;
    std::vector<std::string> sent;
    // Takes the place of the real sending and reports success. It is called from outside the
    // test's thread, hence the lock, and it holds references to this round's locals.
    sessionnote::SetSender([&](const std::string& text, const std::string&) {
      std::lock_guard g(lock);
      sent.push_back(text);
      return true;
    });
    vncServer server;
    // Set for the direct session too, so the host given has to decide whether the gateway is used;
    // ViaGateway is checked against it below.
    server.SetUseGateway(true);
    ScriptedPeer peer([](PeerSide& s) {
      s.Write(viewertest::Version(8));
      s.Read(12);
      s.U32(rfb::SecTypeNone);
      s.Read(1);
      s.Write(viewertest::ServerInit(16, 16, "desk"));
    });
    peer.KeepOpenAfterScript();
    viewertest::LoopbackGateway gateway(peer.port());
    VNCOptions options;
    options.viewOnly = c.viewOnly;
    std::atomic<ClientConnection*> session{nullptr};
    std::atomic<bool> ended{false};
    std::thread t([&] {
      auto conn = NewWindowedConnection(options, 0, c.host, peer.port(), &server);
      if (conn->Run() == 1) {
        session = conn.release();
        RunSessionMessageLoop();
      }
      ended = true;
    });
    ASSERT_TRUE(WaitFor([&] { return session.load() != nullptr || ended; }));
    ASSERT_NE(session.load(), nullptr);
    EXPECT_EQ(session.load()->ViaGateway(), c.host == "123456789");
    // Has to come before the close, because the session's end looks for a countdown that waits for
    // this very session.
    if (c.countdown) StartReconnectWait(session, c.host, 5900, "ABCD2345");
    // A single jump is enough, as nothing has to happen on the way: 59,000 ms and 61,000 ms lie on
    // either side of the minute.
    clock.Advance(std::uint64_t(c.seconds) * 1000);
    win::PostMessage(session.load()->FrameWindow(), win::WM_CLOSE, 0, 0);
    win::HWND note = nullptr;
    if (c.note) {
      ASSERT_TRUE(WaitFor([&] {
        note = win::FindWindow(sessionnote::kWindowClass, nullptr);
        // The window can be found before its controls exist, so a button is awaited too; otherwise
        // the text below could be set on nothing.
        return note != nullptr && win::GetDlgItem(note, sessionnote::kSkipId) != nullptr;
      }));
      EXPECT_FALSE(ended.load()) << "the session waits for the note";
      win::SetWindowText(win::GetDlgItem(note, sessionnote::kEditId), "hecho");
      win::PostMessage(note, win::WM_COMMAND, sessionnote::kSaveId, 0);
    }
    // In the cases without a note nobody answers a window, so an end in time also shows that none
    // held the session back.
    ASSERT_TRUE(WaitFor([&] { return ended.load(); }));
    t.join();
    EXPECT_EQ(win::FindWindow(sessionnote::kWindowClass, nullptr), nullptr);
    {
      std::lock_guard g(lock);
      // The message is the prefix with the partner's ID, a tab and the typed text. In the other
      // cases nothing at all may have been sent.
      EXPECT_EQ(sent, c.note ? std::vector<std::string>{"HalvekNote:123456789\thecho"} : std::vector<std::string>{});
    }
    // The sender refers to lock and sent, which go at the end of this round, so it is removed
    // first.
    sessionnote::SetSender(nullptr);
    StopReconnectWait();
    ASSERT_TRUE(WaitReconnectThreads(10000));
  }
}

}  // namespace
