// The kill and service-helper modes against windows of the tray window's class in other processes.
#include "shell/RunningInstances.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/peers/support/Process.h"
#include "tests/support/TempRoot.h"
#include "win/core/DebugOutput.h"
#include "win/ui/Window.h"

namespace {

using peers::Millis;

// The child's "ready" line has to come first, or the search for its window could run before the
// window exists. Ten seconds without it, or another line, gives false.
bool Ready(peers::Process& tray) { return tray.ReadLine(Millis(10000)) == std::optional<std::string>("ready"); }

TEST(KillRunningInstances, ClosesEveryInstanceOneARound) {
  peers::Process first({HALVEK_TRAY_CHILD}), second({HALVEK_TRAY_CHILD});
  ASSERT_TRUE(Ready(first));
  ASSERT_TRUE(Ready(second));
  int rounds = 0;
  // Each round waits until the instance it asked has ended, so the next round sees the other one.
  EXPECT_TRUE(KillRunningInstances(kKillRounds, [&] {
    ++rounds;
    int ended = 0;
    for (int i = 0; i < 200 && ended < rounds; ++i) {
      // Counts the children that have ended, giving each up to 25 ms per turn and about ten
      // seconds in all. Returning earlier could let the next round find the same closing window
      // again.
      ended = int(first.Wait(Millis(25)).has_value()) + int(second.Wait(Millis(25)).has_value());
    }
    EXPECT_EQ(ended, rounds);
  }));
  EXPECT_EQ(rounds, 2);
  // Exit code 0 shows that the instance ended by itself and was not killed.
  EXPECT_EQ(first.Wait(Millis(0)), 0);
  EXPECT_EQ(second.Wait(Millis(0)), 0);
  EXPECT_EQ(win::FindWindow(kTrayWindowClass, nullptr), nullptr);
}

TEST(KillRunningInstances, GivesUpOnAnInstanceThatDoesNotClose) {
  peers::Process tray({HALVEK_TRAY_CHILD, "stubborn"});
  ASSERT_TRUE(Ready(tray));
  int rounds = 0;
  // The callback runs after each request, so three rounds mean three calls before the result is
  // false.
  EXPECT_FALSE(KillRunningInstances(3, [&] { ++rounds; }));
  EXPECT_EQ(rounds, 3);
  EXPECT_FALSE(tray.Wait(Millis(200)).has_value());  // still running, still asked no more
}

TEST(KillRunningInstances, NothingRunningEndsAtOnce) {
  int rounds = 0;
  EXPECT_TRUE(KillRunningInstances(kKillRounds, [&] { ++rounds; }));
  EXPECT_EQ(rounds, 0);
}

TEST(PostServiceHelper, PostsItsProcessIdToTheTrayWindow) {
  peers::Process tray({HALVEK_TRAY_CHILD});
  ASSERT_TRUE(Ready(tray));
  // The waits are handed to the callback and only noted, so the test takes no real time.
  std::vector<win::DWORD> sleeps;
  EXPECT_TRUE(PostServiceHelper([&](win::DWORD ms) { sleeps.push_back(ms); }));
  EXPECT_EQ(tray.ReadLine(Millis(10000)), "servicehelper 0 " + std::to_string(getpid()));
  EXPECT_EQ(sleeps, std::vector<win::DWORD>{5000});
}

TEST(PostServiceHelper, LooksSixMoreTimesThenEnds) {
  std::vector<win::DWORD> sleeps;
  EXPECT_FALSE(PostServiceHelper([&](win::DWORD ms) { sleeps.push_back(ms); }));
  // Seven looks in all: one at once and one after each 10-second wait. The closing 5 seconds come
  // after a failure too.
  EXPECT_EQ(sleeps, (std::vector<win::DWORD>{10000, 10000, 10000, 10000, 10000, 10000, 5000}));
}

TEST(PostServiceHelper, FindsATrayWindowThatAppearsLater) {
  // Declared outside the callback, so the child lives on until its output is read. It starts
  // during the second wait, so the third look finds it: two waits of 10 seconds, then the closing
  // 5.
  std::optional<peers::Process> tray;
  std::vector<win::DWORD> sleeps;
  EXPECT_TRUE(PostServiceHelper([&](win::DWORD ms) {
    sleeps.push_back(ms);
    if (sleeps.size() == 2) {
      tray.emplace(std::vector<std::string>{HALVEK_TRAY_CHILD});
      ASSERT_TRUE(Ready(*tray));
    }
  }));
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->ReadLine(Millis(10000)), "servicehelper 0 " + std::to_string(getpid()));
  EXPECT_EQ(sleeps, (std::vector<win::DWORD>{10000, 10000, 5000}));
}

}  // namespace
