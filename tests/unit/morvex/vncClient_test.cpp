// The client object: the peer's display name, the protocol-disable count, the wake of the
// update thread by its tracker, the pause notice, kill and the socket hand-over.
#include "morvex/vncClient.h"

#include <gtest/gtest.h>

#include "morvex/vncDesktop.h"
#include "desktop_test_support.h"
#include "morvex/vncServer.h"
#include "rfb/messageConstants.h"
#include "server_test_support.h"

namespace {

// Each row feeds a name, a gateway flag, an ID and a user name to the formatter. The user name
// comes first and the ID or address goes in parentheses after it. An ID of digits is grouped by
// threes from the right, so 1234567 becomes "1 234 567", and a local address is dropped when a
// user name is there to show.
TEST(PeerDisplayName, FollowsTheGatewayIdAndTheUserName) {
  struct Case {
    const char* name;
    bool gateway;
    const char* id;
    const char* user;
    const char* expected;
  };
  const Case cases[] = {
      {"10.0.0.5", true, "1234567", "Ana", "Ana (1 234 567)"},
      {"127.0.0.1", false, "1234567", "Ana", "Ana"},
      {"127.0.0.1", true, "", "Ana", "Ana"},
      {"::1", false, "", "Ana", "Ana"},
      {"10.0.0.5", false, "", "Ana", "Ana (10.0.0.5)"},
      {"10.0.0.5", false, "", "", "10.0.0.5"},
      {"10.0.0.5", true, "123456789", "", "123 456 789"},
      {"10.0.0.5", true, "1234", "", "1 234"},
      {"10.0.0.5", true, "123", "", "123"},                          // too short to group
      {"10.0.0.5", true, "1234567890123456", "", "1234567890123456"},  // too long
      {"10.0.0.5", true, "12a45", "Bo", "Bo (12a45)"},
      {"10.0.0.5", true, "127.0.0.9", "Bo", "Bo"},  // an ID that reads as local
  };
  for (const Case& c : cases) {
    // Several rows share the same address, so the failure message prints the inputs together to
    // tell which row broke.
    EXPECT_EQ(vncClient::FormatPeerDisplayName(c.name, c.gateway, c.id, c.user), c.expected)
        << c.name << " " << c.gateway << " " << c.id << " " << c.user;
  }
}

// A client started by hand: the "protocol thread" is the test, which keeps ownership.
class ClientTest : public ::testing::Test {
 protected:
  // The thread starter is replaced before Start, so no real protocol thread competes with the test
  // for the client. The buffer is attached last, once the capture runs, because from then on the
  // client shares the desktop's update lock.
  void SetUp() override {
    server_.SetClientThreadStarter([](vncClient*, vncServer*, VSocket*, bool) { return true; });
    socktest::TcpPair pair = socktest::MakeTcpPair();
    ASSERT_TRUE(pair.socket);
    peer_ = std::move(pair.peer);
    ASSERT_TRUE(client_->Start(&server_, std::move(pair.socket), false, 5));
    ASSERT_TRUE(desktop_.StartCapture(&server_));
    ASSERT_TRUE(client_->AttachBuffer(desktop_));
  }

  // Members are destroyed in reverse order: the client goes before the desktop, whose lock it
  // shares, and before the server it was started with.
  vncServer server_;
  desktoptest::RecordingDesktop desktop_{64, 32};
  std::unique_ptr<vncClient> client_ = std::make_unique<vncClient>();
  // The viewer's end of the connection. Tests read it to see what the client sent, or to see the
  // end of the stream when the client closes.
  socktest::UniqueFd peer_;
};

TEST_F(ClientTest, StartTakesThePeerAddressAndTheId) {
  EXPECT_EQ(client_->ClientName(), "127.0.0.1");
  EXPECT_EQ(client_->GetClientId(), 5);
  EXPECT_EQ(&client_->RegionLock(), &desktop_.UpdateLock());
}

// The disable count is 1 after construction and updates flow at 0. Two suspends raise it to 2, so
// the add after the first resume still finds it at 1 and wakes nobody.
TEST_F(ClientTest, UpdatesFlowOnlyWhenEverySuspendWasResumed) {
  const rfb::UpdateRegion r(rfb::UpdateRect(0, 0, 4, 4));
  vncLock& lock = client_->RegionLock();
  auto add = [&] {
    vncLockGuard g(lock);
    client_->Tracker().AddChanged(r);
  };
  add();
  EXPECT_EQ(client_->WakeCount(), 0u);  // disabled from construction
  client_->ResumeProtocol();            // the first resume enables updates
  EXPECT_EQ(client_->ProtocolDisableCount(), 0);
  std::uint64_t woken = client_->WakeCount();
  // The resume wakes by itself for the change that was already pending. How often it does so is
  // left open, so the later checks count from this value.
  EXPECT_GE(woken, 1u);
  add();
  EXPECT_EQ(client_->WakeCount(), woken + 1);

  client_->SuspendProtocol();
  client_->SuspendProtocol();
  add();
  client_->ResumeProtocol();
  add();
  EXPECT_EQ(client_->WakeCount(), woken + 1);
  client_->ResumeProtocol();
  add();
  // Greater than, not equal: the last resume may wake as well as the add that follows it.
  EXPECT_GT(client_->WakeCount(), woken + 1);
  EXPECT_FALSE(socktest::Readable(peer_.Get(), 0));
}

// The first resume takes the count from 1 to 0. The second has no suspend to match, so the client
// logs the mismatch and drops the connection instead of going on with a wrong count.
TEST_F(ClientTest, OneResumeTooManyClosesTheConnection) {
  socktest::LogCapture log;
  client_->ResumeProtocol();
  client_->ResumeProtocol();
  EXPECT_TRUE(log.Contains("protocol enabled too many times!"));
  ASSERT_TRUE(socktest::Readable(peer_.Get(), 5000));
  // A socket that is readable but yields no byte has reached its end, which tells a closed
  // connection from one that merely sent data.
  EXPECT_TRUE(socktest::ReadRaw(peer_.Get(), 1, std::chrono::milliseconds(100)).empty());
}

TEST_F(ClientTest, TheTrackerWakesAWaitingUpdateThread) {
  client_->ResumeProtocol();
  vncLock& lock = client_->RegionLock();
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    vncLockGuard g(lock);
    vncCondition* wake = client_->UpdateWakeCondition();
    // The tracker is examined under the same lock the adder takes, so a change added before this
    // thread gets here is seen at once without waiting. The limit of 200 rounds keeps a failure
    // from hanging the test.
    for (int i = 0; i < 200 && client_->Tracker().IsEmpty(); ++i) wake->WaitFor(50);
    woke = !client_->Tracker().IsEmpty();
  });
  {
    vncLockGuard g(lock);
    client_->Tracker().AddCopied(rfb::UpdateRegion(rfb::UpdateRect(10, 0, 20, 10)), rfb::UpdateOffset(10, 0));
  }
  // The join comes before the check, so the flag holds the waiter's final answer.
  waiter.join();
  EXPECT_TRUE(woke);
}

// The request covers 0 to 16 on both axes. A change at 30 to 40 does not touch it, so the client
// still waits; one at 15 to 17 overlaps its corner, and the wait is over.
TEST_F(ClientTest, WaitingForAnUpdateMeansAskedForWithNothingPending) {
  EXPECT_FALSE(client_->WaitsForUpdate());
  {
    vncLockGuard g(client_->RegionLock());
    client_->RequestedRegion() = rfb::UpdateRegion(rfb::UpdateRect(0, 0, 16, 16));
  }
  EXPECT_TRUE(client_->WaitsForUpdate());
  {
    vncLockGuard g(client_->RegionLock());
    client_->Tracker().AddCached(rfb::UpdateRegion(rfb::UpdateRect(30, 30, 40, 40)));
  }
  EXPECT_TRUE(client_->WaitsForUpdate());  // outside the request
  {
    vncLockGuard g(client_->RegionLock());
    client_->Tracker().AddCached(rfb::UpdateRegion(rfb::UpdateRect(15, 15, 17, 17)));
  }
  EXPECT_FALSE(client_->WaitsForUpdate());
}

// With kind 3 the pause is ignored and no byte goes out. With kind 130 it holds, and the viewer
// gets the same one-byte notice both for pausing and for going on.
TEST_F(ClientTest, PausingAppliesOnlyToAWatchedPresentation) {
  client_->SetSessionKind(3);
  client_->SetUpdatesPaused(true);
  EXPECT_FALSE(client_->UpdatesPaused());
  EXPECT_FALSE(socktest::Readable(peer_.Get(), 20));

  client_->SetSessionKind(130);
  client_->SetUpdatesPaused(true);
  EXPECT_TRUE(client_->UpdatesPaused());
  EXPECT_EQ(socktest::ReadRaw(peer_.Get(), 1), std::vector<std::uint8_t>{rfb::PauseNotice});
  client_->SetUpdatesPaused(false);
  EXPECT_FALSE(client_->UpdatesPaused());
  EXPECT_EQ(socktest::ReadRaw(peer_.Get(), 1), std::vector<std::uint8_t>{rfb::PauseNotice});
}

// A second clipboard text replaces the first, so the mark holds "dos". The divisors 0 and 10 are
// refused and leave nothing behind; 3 is taken and is the value read at the end.
TEST_F(ClientTest, MarksAndValuesSetByTheOtherThreads) {
  client_->QueueClipText("uno");
  client_->QueueClipText("dos");
  client_->NotePaletteChanged();
  client_->NoteCursorMoved();
  EXPECT_FALSE(client_->ApplyScale(0));
  EXPECT_FALSE(client_->ApplyScale(10));
  EXPECT_TRUE(client_->ApplyScale(3));
  vncLockGuard g(client_->RegionLock());
  EXPECT_TRUE(client_->Marks().clipTextPending);
  EXPECT_EQ(client_->Marks().clipText, "dos");
  EXPECT_TRUE(client_->Marks().paletteChanged);
  EXPECT_TRUE(client_->Marks().cursorMoved);
  EXPECT_TRUE(client_->Marks().resizePending);
  EXPECT_EQ(client_->ScaleDivisor(), 3);
}

TEST_F(ClientTest, NewScreenSizeIsRefusedWhenTheViewerCannotFollow) {
  {
    vncLockGuard g(client_->RegionLock());
    client_->Marks().newFBSizeAllowed = false;
  }
  EXPECT_FALSE(client_->NewScreenSize(800, 600, false));
  {
    vncLockGuard g(client_->RegionLock());
    EXPECT_FALSE(client_->Marks().newFBSize);
    client_->Marks().newFBSizeAllowed = true;
  }
  EXPECT_TRUE(client_->NewScreenSize(800, 600, true));
  // No test step resumed the client, so the count began at 1. Finding 1 again shows that any
  // suspend made during the size change was paired with a resume.
  EXPECT_EQ(client_->ProtocolDisableCount(), 1);  // back where it was
}

TEST_F(ClientTest, KillClosesTheSocket) {
  client_->Kill();
  ASSERT_TRUE(socktest::Readable(peer_.Get(), 5000));
  EXPECT_TRUE(socktest::ReadRaw(peer_.Get(), 1, std::chrono::milliseconds(100)).empty());
}

TEST_F(ClientTest, AHandedOverSocketOutlivesTheClient) {
  // Ownership moves to the caller here. From now on neither Kill nor the client's destruction may
  // close the connection.
  std::unique_ptr<VSocket> socket = client_->ReleaseSocket();
  ASSERT_TRUE(socket);
  EXPECT_TRUE(client_->SocketHandedOver());
  client_->Kill();  // does not reach the handed-over socket
  client_.reset();
  // A closed connection would show as readable, so silence here means the socket is still open.
  // The byte sent next proves that it still carries data.
  EXPECT_FALSE(socktest::Readable(peer_.Get(), 20));
  const std::uint8_t byte = 42;
  ASSERT_TRUE(socket->SendAll(&byte, 1));
  EXPECT_EQ(socktest::ReadRaw(peer_.Get(), 1), std::vector<std::uint8_t>{42});
}

}  // namespace

namespace {

// Notes each switch of updates in a vector owned by the test. It keeps a reference, so the vector
// must outlive it.
class RecordingUpdateThread : public vncClient::UpdateThread {
 public:
  explicit RecordingUpdateThread(std::vector<bool>& calls) : calls_(calls) {}
  void EnableUpdates(bool on) override { calls_.push_back(on); }

 private:
  std::vector<bool>& calls_;
};

TEST_F(ClientTest, TheUpdateThreadIsMadeOnTheFirstWakeAndFollowsTheDisableCount) {
  std::vector<bool> calls;
  int made = 0;
  server_.SetUpdateThreadFactory([&](vncClient&) {
    ++made;
    return std::make_unique<RecordingUpdateThread>(calls);
  });
  EXPECT_EQ(client_->GetUpdateThread(), nullptr);
  client_->ResumeProtocol();  // enables, then wakes: the thread is made
  EXPECT_EQ(made, 1);
  ASSERT_NE(client_->GetUpdateThread(), nullptr);
  client_->SuspendProtocol();
  client_->SuspendProtocol();
  client_->ResumeProtocol();
  client_->ResumeProtocol();
  client_->TriggerUpdate();
  EXPECT_EQ(made, 1);
  // The first resume came before the thread existed, so it is not recorded. Of the counts 0, 1, 2,
  // 1, 0 that follow, just the step away from 0 and the step back to it reach the thread.
  EXPECT_EQ(calls, (std::vector<bool>{false, true}));
  // The thread is taken out before the test body ends, because it refers to the local vector while
  // the client lives on in the fixture.
  EXPECT_NE(client_->TakeUpdateThread(), nullptr);
}

// A factory that returns null leaves the client without an update thread. It closes the
// connection, since a viewer would otherwise wait for updates that nobody sends.
TEST_F(ClientTest, AnUpdateThreadThatCannotBeMadeEndsTheSession) {
  server_.SetUpdateThreadFactory([](vncClient&) { return nullptr; });
  client_->ResumeProtocol();
  EXPECT_EQ(client_->GetUpdateThread(), nullptr);
  ASSERT_TRUE(socktest::Readable(peer_.Get(), 5000));
  EXPECT_TRUE(socktest::ReadRaw(peer_.Get(), 1, std::chrono::milliseconds(100)).empty());
}

}  // namespace
