// The service's session watcher on a fake clock with real child processes: the restart back-off,
// a switch of the console session in the layer's session table, no child without a session, a child
// that removes the service; and the launch of the session child with the session's environment.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/SessionWatcher.h"
#include "win/core/Clock.h"
#include "win/sys/Process.h"
#include "win/sys/Sessions.h"

namespace {

using namespace std::chrono_literals;

// Session ids no other test uses, so that ending "Strovin" there reaches only this test's processes.
constexpr win::DWORD kFirst = 41, kSecond = 42;

struct TempRoot {
  std::string path;
  TempRoot() {
    char tmpl[] = "/tmp/halvek-watcher-XXXXXX";
    path = mkdtemp(tmpl);
    setenv("HALVEK_ROOT", path.c_str(), 1);
    unsetenv("HALVEK_SESSION");
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    unsetenv("HALVEK_ROOT");
  }
};

void SetConsole(win::DWORD console) {
  win::SessionTable table;
  table.console = console;
  table.sessions = {{kFirst, false, 0, ""}, {kSecond, false, 0, ""}};
  ASSERT_EQ(win::WriteSessionTable(table), 0u);
}

bool Alive(win::Process& p) { return p.Wait(0) == win::WAIT_TIMEOUT; }

class Watcher : public ::testing::Test {
 protected:
  struct Launch {
    win::DWORD session;
    std::uint64_t at;
    win::DWORD pid;
  };

  void SetUp() override { SetConsole(kFirst); }
  void TearDown() override {
    if (thread_.joinable()) {
      watcher_->Stop();
      for (int i = 0; i < 400 && !done_; ++i) {
        clock_.Advance(1000);
        std::this_thread::sleep_for(5ms);
      }
      thread_.join();
    }
  }

  // Hooks of the machine (the session table, Strovin's end) with a launcher of sleeping processes.
  SessionWatcherHooks Hooks() {
    SessionWatcherHooks h = DefaultSessionWatcherHooks();
    h.launch = [this](win::DWORD session, win::Process& child) {
      std::lock_guard g(lock_);
      if (failLaunches_ > 0) {
        --failLaunches_;
        launches_.push_back({session, win::GetTickCount64(), 0});
        return false;
      }
      win::ProcessStart start;
      start.program = "sleep";
      start.args = {"600"};
      start.session = session;
      if (child.Start(start) != 0) return false;
      launches_.push_back({session, win::GetTickCount64(), child.Id()});
      return true;
    };
    h.removalBy = [this] { return removalBy_.load(); };
    return h;
  }

  void StartWatcher() {
    watcher_ = std::make_unique<SessionWatcher>(Hooks());
    thread_ = std::thread([this] {
      watcher_->Run();
      done_ = true;
    });
    WaitForPass(0);
  }

  // Until the watcher has done more than `passes` passes and waits again.
  void WaitForPass(std::uint64_t passes) {
    for (int i = 0; i < 2000 && watcher_->Passes() <= passes; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GT(watcher_->Passes(), passes);
    ASSERT_TRUE(clock_.WaitForTimedWaiters(1, 10s));
  }

  // One second on the clock: one pass.
  void Step() {
    const std::uint64_t passes = watcher_->Passes();
    clock_.Advance(1000);
    WaitForPass(passes);
  }

  // After Stop: the first round of waiting for a child that removes the service.
  void WaitForRemovalWait(std::uint64_t passes) { WaitForPass(passes); }
  // A quarter second on the clock: one round of that wait, or the end of the run.
  void RemovalStep() {
    const std::uint64_t passes = watcher_->Passes();
    clock_.Advance(250);
    for (int i = 0; i < 2000 && watcher_->Passes() <= passes && !done_; ++i) std::this_thread::sleep_for(1ms);
    if (!done_) {
      ASSERT_TRUE(clock_.WaitForTimedWaiters(1, 10s));
    }
  }

  std::vector<Launch> Launches() {
    std::lock_guard g(lock_);
    return launches_;
  }

  // Steps until a launch beyond `count` happens (at most `limit` steps).
  bool StepUntilLaunch(std::size_t count, int limit) {
    for (int i = 0; i < limit && Launches().size() <= count; ++i) Step();
    return Launches().size() > count;
  }

  static void Kill(win::DWORD pid) {
    win::Process p;
    ASSERT_EQ(p.Open(pid), 0u);
    p.Terminate(1);
    ASSERT_EQ(p.Wait(10000), win::WAIT_OBJECT_0);
  }

  TempRoot root_;
  win::FakeClock clock_{1'000'000};
  win::ScopedClock scoped_{clock_};
  std::mutex lock_;
  std::vector<Launch> launches_;
  int failLaunches_ = 0;
  std::atomic<win::DWORD> removalBy_{0};
  std::unique_ptr<SessionWatcher> watcher_;
  std::thread thread_;
  std::atomic<bool> done_{false};
};

TEST_F(Watcher, AChildThatKeepsEndingComesBackAfterAGrowingDelayAndAfterTwoSecondsOnceItLived) {
  StartWatcher();
  ASSERT_EQ(Launches().size(), 1u);
  EXPECT_EQ(Launches()[0].session, kFirst);

  const std::uint64_t delays[] = {2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (std::uint64_t delay : delays) {
    SCOPED_TRACE(delay);
    const std::size_t count = Launches().size();
    Kill(Launches().back().pid);
    Step();  // the pass that sees the end
    const std::uint64_t ended = clock_.NowMs();
    ASSERT_TRUE(StepUntilLaunch(count, 70));
    EXPECT_EQ(Launches().back().at - ended, delay);
  }

  // A child that ran 15 s was fine: the next one comes after 2 s, then the delay grows again.
  for (int i = 0; i < 15; ++i) Step();
  for (std::uint64_t delay : {2000, 4000}) {
    const std::size_t count = Launches().size();
    Kill(Launches().back().pid);
    Step();
    const std::uint64_t ended = clock_.NowMs();
    ASSERT_TRUE(StepUntilLaunch(count, 70));
    EXPECT_EQ(Launches().back().at - ended, delay);
  }
}

TEST_F(Watcher, ASessionSwitchEndsTheOldChildAndItsStrovinAndStartsANewChildAtOnce) {
  // Stand-ins for Strovin: a program file named so, in each session.
  const std::string strovin = root_.path + "/Strovin";
  std::filesystem::copy_file(std::filesystem::canonical("/bin/sleep"), strovin);
  auto inSession = [&](win::DWORD session) {
    win::ProcessStart start;
    start.program = strovin;
    start.args = {"600"};
    start.session = session;
    return start;
  };
  win::Process gateway1, gateway2;
  ASSERT_EQ(gateway1.Start(inSession(kFirst)), 0u);
  ASSERT_EQ(gateway2.Start(inSession(kSecond)), 0u);

  StartWatcher();
  ASSERT_EQ(Launches().size(), 1u);
  win::Process first;
  ASSERT_EQ(first.Open(Launches()[0].pid), 0u);
  Step();
  EXPECT_EQ(Launches().size(), 1u);  // same session: nothing to do
  EXPECT_TRUE(Alive(first));

  SetConsole(kSecond);
  Step();
  const std::vector<Launch> launches = Launches();
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[1].session, kSecond);
  EXPECT_EQ(launches[1].at, clock_.NowMs());  // in the same pass
  EXPECT_EQ(first.Wait(5000), win::WAIT_OBJECT_0);
  EXPECT_EQ(gateway1.Wait(5000), win::WAIT_OBJECT_0);
  EXPECT_TRUE(Alive(gateway2));
  gateway2.Terminate(1);
  gateway2.Wait(5000);

  // The stop ends the child, and Strovin of its session.
  win::Process second;
  ASSERT_EQ(second.Open(launches[1].pid), 0u);
  watcher_->Stop();
  thread_.join();
  EXPECT_EQ(second.Wait(5000), win::WAIT_OBJECT_0);
}

TEST_F(Watcher, NoChildWithoutASessionAndAFailedLaunchIsRetriedAfterTenSeconds) {
  SetConsole(win::kNoConsoleSession);
  StartWatcher();
  for (int i = 0; i < 20; ++i) Step();
  EXPECT_TRUE(Launches().empty());

  {
    std::lock_guard g(lock_);
    failLaunches_ = 1;
  }
  SetConsole(kFirst);
  Step();
  ASSERT_EQ(Launches().size(), 1u);
  const std::uint64_t failed = Launches()[0].at;
  ASSERT_TRUE(StepUntilLaunch(1, 20));
  EXPECT_EQ(Launches()[1].at - failed, 10000u);
  EXPECT_NE(Launches()[1].pid, 0u);

  // The session goes away: the child ends and none follows.
  win::Process child;
  ASSERT_EQ(child.Open(Launches()[1].pid), 0u);
  SetConsole(win::kNoConsoleSession);
  Step();
  EXPECT_EQ(child.Wait(5000), win::WAIT_OBJECT_0);
  for (int i = 0; i < 20; ++i) Step();
  EXPECT_EQ(Launches().size(), 2u);
}

TEST_F(Watcher, AStopBeforeTheRunStartsNothing) {
  SessionWatcher watcher(Hooks());
  watcher.Stop();
  watcher.Run();
  EXPECT_TRUE(Launches().empty());
}

TEST_F(Watcher, AChildRemovingTheServiceIsEndedOnlyAfterTheRemoval) {
  StartWatcher();
  win::Process child;
  ASSERT_EQ(child.Open(Launches()[0].pid), 0u);
  removalBy_ = child.Id();
  const std::uint64_t passes = watcher_->Passes();
  watcher_->Stop();
  WaitForRemovalWait(passes);
  for (int i = 0; i < 40; ++i) RemovalStep();  // 10 s of the clock
  EXPECT_TRUE(Alive(child));
  EXPECT_FALSE(done_);
  removalBy_ = 0;  // the removal is over
  clock_.Advance(250);
  EXPECT_EQ(child.Wait(10000), win::WAIT_OBJECT_0);
  thread_.join();
}

TEST_F(Watcher, TheWaitForARemovingChildIsBounded) {
  StartWatcher();
  win::Process child;
  ASSERT_EQ(child.Open(Launches()[0].pid), 0u);
  removalBy_ = child.Id();
  const std::uint64_t passes = watcher_->Passes();
  watcher_->Stop();
  WaitForRemovalWait(passes);
  std::uint64_t waited = 0;
  for (int i = 0; i < 200 && !done_; ++i) {
    EXPECT_TRUE(Alive(child)) << waited;
    RemovalStep();
    waited += 250;
  }
  thread_.join();
  EXPECT_EQ(child.Wait(10000), win::WAIT_OBJECT_0);
  EXPECT_EQ(waited, SessionWatcher::kRemovalWaitMs);
}

TEST(SessionChild, StartsInTheSessionWithItsDisplayAndUserEnvironment) {
  TempRoot root;
  const std::string out = root.path + "/env.txt";
  const std::string program = root.path + "/child.sh";
  std::ofstream(program) << "#!/bin/sh\necho \"arg $1\" > " << out << "\nenv >> " << out << "\n";
  std::filesystem::permissions(program, std::filesystem::perms(0755));
  win::SessionTable table;
  table.console = kFirst;
  table.sessions = {{kFirst, true, 0, "root", ":7"}};
  ASSERT_EQ(win::WriteSessionTable(table), 0u);
  setenv("HALVEK_SERVICE_NAME", "Orvane", 1);  // the service's own, not the child's
  setenv("DISPLAY", ":99", 1);
  win::Process child;
  const bool launched = LaunchSessionProgram(program, kFirst, child);
  unsetenv("HALVEK_SERVICE_NAME");
  unsetenv("DISPLAY");
  ASSERT_TRUE(launched);
  ASSERT_EQ(child.Wait(10000), win::WAIT_OBJECT_0);
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  const std::string env = "\n" + text.str();
  EXPECT_NE(env.find("\narg -servicechild\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nHALVEK_SESSION=41\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nDISPLAY=:7\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nUSER=root\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nHOME=/root\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nHALVEK_ROOT=" + root.path + "\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("HALVEK_SERVICE_NAME="), std::string::npos) << env;
}

}  // namespace
