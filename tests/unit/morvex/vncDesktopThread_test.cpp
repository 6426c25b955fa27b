// The desktop thread on the in-memory screen: start and stop, the restart wait after the screen
// is lost, and window moves turned into copies.
#include "morvex/vncDesktopThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "morvex/vncDesktop.h"
#include "morvex/vncServer.h"
#include "server_test_support.h"
#include "win/display/Screen.h"
#include "win/display/ScreenWindows.h"
#include "win/display/VirtualDesktop.h"
#include "win/ui/MessageQueue.h"

namespace {

// A virtual desktop that can be made unreadable (as when the workstation is locked) and that has
// one foreground window whose rectangle the test moves.
class TestScreen : public win::VirtualDesktop {
 public:
  explicit TestScreen(Config c) : VirtualDesktop(c) {}
  win::ScreenFormat Format() override {
    win::ScreenFormat f = VirtualDesktop::Format();
    if (broken) f.width = f.height = 0;
    return f;
  }
  std::vector<win::MonitorDesc> Monitors() override {
    std::vector<win::MonitorDesc> m = VirtualDesktop::Monitors();
    if (broken)
      for (win::MonitorDesc& d : m) d.rect = d.work = win::RECT{};
    return m;
  }
  std::uint64_t ForegroundWindowId() override { return window ? 7 : DesktopWindowId(); }
  bool WindowRectOf(std::uint64_t id, win::RECT& rect, bool& visible) override {
    if (id != 7) return VirtualDesktop::WindowRectOf(id, rect, visible);
    rect = windowRect;
    visible = true;
    return true;
  }
  std::atomic<bool> broken{false};
  bool window = false;
  win::RECT windowRect{};
};

std::shared_ptr<TestScreen> UseTestScreen() {
  win::VirtualDesktop::Config c;
  c.width = 160;
  c.height = 120;
  auto screen = std::make_shared<TestScreen>(c);
  win::UseScreen(screen);
  return screen;
}

class DesktopThreadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    win::MSG msg;
    while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) {
    }
    win::UseScreen(nullptr);
  }
};

TEST_F(DesktopThreadTest, StartsOnTheScreenAndStopsWithTheDesktop) {
  UseTestScreen();
  vncServer server;
  auto desktop = std::make_unique<vncDesktop>();
  ASSERT_TRUE(desktop->StartCapture(&server));
  EXPECT_TRUE(g_desktopThreadRunning);
  EXPECT_EQ(desktop->GetScreenFormat().width, 160);
  EXPECT_EQ(desktop->GetCaptureRect(), rfb::UpdateRect(0, 0, 160, 120));
  desktop.reset();
  EXPECT_FALSE(g_desktopThreadRunning);
}

TEST_F(DesktopThreadTest, AScreenThatCannotBeReadFailsTheStart) {
  auto screen = UseTestScreen();
  screen->broken = true;
  vncServer server;
  auto desktop = std::make_unique<vncDesktop>();
  EXPECT_FALSE(desktop->StartCapture(&server));
  EXPECT_FALSE(g_desktopThreadRunning);
  desktop.reset();  // joins the ended thread
}

TEST_F(DesktopThreadTest, TheRestartWaitLetsGoOfTheLocksAndEndsWhenTheDesktopIsDeleted) {
  auto screen = UseTestScreen();
  vncServer server;
  auto desktop = std::make_unique<vncDesktop>();
  ASSERT_TRUE(desktop->StartCapture(&server));
  screen->broken = true;
  desktop->SelectMonitor(0);  // a new monitor choice restarts the desktop, which now fails
  ASSERT_TRUE(servertest::WaitUntil([&] { return server.DesktopLocked(); }));
  // Between attempts both locks are free: viewers can still come and go.
  for (int i = 0; i < 3; ++i) {
    vncLockGuard list(server.ClientListLock());
    vncLockGuard update(desktop->UpdateLock());
    EXPECT_TRUE(server.DesktopLocked());
  }
  // The screen comes back: the desktop runs again.
  screen->broken = false;
  ASSERT_TRUE(servertest::WaitUntil([&] { return !server.DesktopLocked(); }));
  EXPECT_EQ(desktop->GetScreenFormat().width, 160);
  // Lost again, and the last viewer leaves during the wait: deleting the desktop ends it.
  screen->broken = true;
  desktop->SelectMonitor(1);
  ASSERT_TRUE(servertest::WaitUntil([&] { return server.DesktopLocked(); }));
  desktop.reset();
  EXPECT_FALSE(g_desktopThreadRunning);
  EXPECT_FALSE(server.DesktopLocked());
}

TEST_F(DesktopThreadTest, AMovedForegroundWindowBecomesACopy) {
  auto screen = UseTestScreen();
  vncDesktop desktop;
  ASSERT_TRUE(desktop.Startup(true));
  vncDesktopThread* thread = new vncDesktopThread(&desktop, nullptr);  // never started
  struct Step {
    win::RECT rect;
    bool moved;
    rfb::UpdateRect dest;
    rfb::UpdateOffset offset;
  };
  screen->window = true;
  const Step steps[] = {
      {{10, 10, 50, 40}, false, {}, {}},                        // first seen: only recorded
      {{10, 10, 50, 40}, false, {}, {}},                        // not moved
      {{30, 15, 70, 45}, true, {30, 15, 70, 45}, {20, 5}},      // moved right and down
      {{140, 100, 180, 130}, true, {140, 100, 160, 120}, {110, 85}},  // partly off the screen
      {{100, 100, 140, 130}, true, {100, 100, 120, 120}, {-40, 0}},   // the source is partly off: a smaller copy
      {{-200, 0, -150, 30}, false, {}, {}},                           // moved wholly off the screen
  };
  for (const Step& s : steps) {
    screen->windowRect = s.rect;
    rfb::SimpleUpdateTracker tracker;
    tracker.EnableCopyRect(true);
    EXPECT_EQ(thread->DetectWindowMove(tracker), s.moved);
    rfb::UpdateInfo info;
    tracker.GetUpdate(info);
    if (s.moved) {
      ASSERT_EQ(info.copied.size(), 1u);
      EXPECT_EQ(info.copied[0], s.dest);
      EXPECT_EQ(info.copyOffset, s.offset);
    } else {
      EXPECT_TRUE(info.copied.empty());
    }
  }
  delete thread;
}

}  // namespace
