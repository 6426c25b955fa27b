// The timed message box: the caller waits one second on the layer's clock while the box stays up
// on its own thread; and the server's chat refusal that shows one.
#include "morvex/vncTimedMsgBox.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvex/vncServer.h"
#include "desktop_test_support.h"
#include "res/resource.h"
#include "server_test_support.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/core/Clock.h"
#include "win/ui/MessageBox.h"
#include "win/ui/MessageQueue.h"

namespace {

constexpr win::UINT kTimedBoxType = win::MB_ICONINFORMATION | win::MB_SETFOREGROUND | win::MB_SERVICE_NOTIFICATION;

// Holds every box open until Release, handing each record to the test as it appears.
class HeldBoxes {
 public:
  HeldBoxes() {
    script_.SetAnswerer([this](const win::MessageBoxRecord& record) {
      std::unique_lock<std::mutex> lock(mutex_);
      shown_.push_back(record);
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      return win::IDOK;
    });
  }
  ~HeldBoxes() { Release(); }

  bool WaitForShown(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return shown_.size() >= n; });
  }
  std::vector<win::MessageBoxRecord> Shown() {
    std::lock_guard<std::mutex> g(mutex_);
    return shown_;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<win::MessageBoxRecord> shown_;
  bool released_ = false;
  win::MessageBoxScript script_;  // last: goes first, after the boxes were released
};

bool Returns(std::future<void>& call) { return call.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }
bool StillWaiting(std::future<void>& call) {
  return call.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
}

class TimedBox : public ::testing::Test {
 protected:
  // The caller is back after exactly 1000 ms on the clock while the box is still up; answering the
  // box ends its thread and frees its copies.
  void ExpectOneSecondThenFree(std::future<void>& call) {
    ASSERT_TRUE(boxes_.WaitForShown(1));
    ASSERT_TRUE(clock_.WaitForTimedWaiters(1, std::chrono::seconds(20)));
    clock_.Advance(999);
    EXPECT_TRUE(StillWaiting(call));
    clock_.Advance(1);
    ASSERT_TRUE(Returns(call));
    EXPECT_EQ(vncTimedMsgBoxThread::Alive(), 1) << "the box went with its caller";
    boxes_.Release();
    EXPECT_TRUE(servertest::WaitUntil([] { return vncTimedMsgBoxThread::Alive() == 0; }));
  }

  uitest::TempRoot root_;
  uitest::Watchdog watchdog_{std::chrono::seconds(100)};
  win::FakeClock clock_{1000};
  win::ScopedClock scoped_{clock_};
  HeldBoxes boxes_;
};

TEST_F(TimedBox, CallerWaitsOneSecondWhileTheBoxStaysOnItsOwnThread) {
  win::DWORD callerThread = 0;
  std::future<void> call = std::async(std::launch::async, [&] {
    callerThread = win::GetCurrentThreadId();
    std::string text = "The service was installed.";
    std::string caption = "Orvane";
    ShowTimedMsgBox(text, caption);
    // The box has copies: the caller's texts may go at once.
    text.assign(64, 'x');
    caption.assign(64, 'y');
  });
  ExpectOneSecondThenFree(call);
  const auto shown = boxes_.Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].owner, nullptr);
  EXPECT_EQ(shown[0].text, "The service was installed.");
  EXPECT_EQ(shown[0].caption, "Orvane");
  EXPECT_EQ(shown[0].type, kTimedBoxType);
  EXPECT_NE(shown[0].threadId, callerThread);
}

// A chat asked with a viewer that has none: the timed box with the server's two texts, and the
// client list is free while the caller waits.
TEST_F(TimedBox, ChatWithAViewerWithoutChatShowsTheTimedBox) {
  vncServer server;
  servertest::FakeProtocolThreads threads;
  threads.Install(server);
  server.SetDesktopFactory([] { return std::make_unique<desktoptest::RecordingDesktop>(); });
  servertest::Peer peer = servertest::Connect(server);
  ASSERT_TRUE(servertest::Authenticate(server, peer));
  {
    vncLockGuard g(server.ClientListLock());
    server.GetClient(peer.id)->SetExtendedViewer(false);
  }
  std::future<void> call = std::async(std::launch::async, [&] { server.OpenChatWith("127.0.0.1"); });
  ASSERT_TRUE(boxes_.WaitForShown(1));
  // The caller does not pass its second while the clock stands still.
  std::future<int> count = std::async(std::launch::async, [&] { return server.AuthClientCount(); });
  ASSERT_EQ(count.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the list lock is held";
  EXPECT_EQ(count.get(), 1);
  EXPECT_TRUE(StillWaiting(call));
  // Other threads of the server wait on the clock too: move it until the caller is back.
  for (int i = 0; i < 400 && StillWaiting(call); ++i) clock_.Advance(500);
  ASSERT_TRUE(Returns(call));
  EXPECT_EQ(vncTimedMsgBoxThread::Alive(), 1);
  boxes_.Release();
  EXPECT_TRUE(servertest::WaitUntil([] { return vncTimedMsgBoxThread::Alive() == 0; }));
  const auto shown = boxes_.Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "The partner's viewer does not support Text Chat.");
  EXPECT_EQ(shown[0].caption, "Unavailable Functionnality");
  EXPECT_EQ(shown[0].type, kTimedBoxType);

  server.KillAuthClients();
  EXPECT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() == 0; }));
  threads.Join();
}

}  // namespace
