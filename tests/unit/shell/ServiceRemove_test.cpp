// Removing the service while it is slow to stop: from outside, a bounded wait on the layer's clock
// with the remover's mark; from the service's own child, no wait at all (the service waits for it).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "morvex/ProcessMode.h"
#include "shell/ServiceControl.h"
#include "win/core/Clock.h"
#include "win/sys/CurrentProcess.h"
#include "win/sys/Services.h"

namespace {

using namespace std::chrono_literals;

class ServiceRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the service manager's writers are root";
    char tmpl[] = "/tmp/halvek-removal-XXXXXX";
    folder_ = mkdtemp(tmpl);
    setenv("HALVEK_ROOT", folder_.c_str(), 1);
    setenv("HALVEK_SERVICE_MANAGER", "supervisor", 1);
    manager_ = win::OpenServiceManager(true);
    ASSERT_NE(manager_, nullptr);
    // A service that reports stop-pending at the stop and never ends by itself.
    win::ServiceConfig config;
    config.name = kServiceName;
    config.displayName = kServiceDisplayName;
    config.commandLine = "\"" + std::string(SERVICE_HELPER) + "\" Orvane stuck";
    ASSERT_EQ(manager_->Create(config), 0u);
    ASSERT_EQ(manager_->Start(kServiceName), 0u);
    win::ServiceInfo info;
    for (int i = 0; i < 400 && info.state != win::SERVICE_RUNNING; ++i) {
      manager_->Query(kServiceName, info);
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(info.state, win::SERVICE_RUNNING);
    pid_ = info.pid;
  }
  void TearDown() override {
    if (pid_ != 0) kill(static_cast<pid_t>(pid_), SIGKILL);
    unsetenv("HALVEK_SERVICE_MANAGER");
    unsetenv("HALVEK_ROOT");
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }

  std::string folder_;
  std::unique_ptr<win::ServiceManager> manager_;
  win::DWORD pid_ = 0;
};

TEST_F(ServiceRemoval, FromOutsideItWaitsABoundedTimeWhileTheServiceStops) {
  win::FakeClock clock;
  win::ScopedClock scoped(clock);
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> endedAt{0};
  std::thread remover([&] {
    RemoveService();
    endedAt = win::GetTickCount64();
    done = true;
  });
  bool markSeen = false;
  for (int i = 0; i < 3000 && !done; ++i) {
    if (clock.WaitForTimedWaiters(1, 100ms)) {
      markSeen = markSeen || ServiceRemovalBy() == win::GetCurrentProcessId();
      clock.Advance(1000);
    }
    std::this_thread::sleep_for(1ms);
  }
  remover.join();
  ASSERT_TRUE(done);
  EXPECT_TRUE(markSeen);
  EXPECT_GE(endedAt.load(), 30000u);  // it polled the stop-pending service once a second, 30 times
  EXPECT_EQ(ServiceRemovalBy(), 0u);
  // Still running: removed once it has ended.
  EXPECT_EQ(manager_->Delete(kServiceName), win::ERROR_SERVICE_MARKED_FOR_DELETE);
}

TEST_F(ServiceRemoval, TheServicesOwnChildRemovesItWithoutWaitingForTheStop) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(20);  // a wait on the clock below would never end
    win::FakeClock clock;
    win::ScopedClock scoped(clock);
    EnterServiceChildMode();
    RemoveService();
    if (ServiceRemovalBy() != 0) _exit(2);
    _exit(win::OpenServiceManager(true)->Delete(kServiceName) == win::ERROR_SERVICE_MARKED_FOR_DELETE ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child's removal waited for the service";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  win::ServiceInfo info;
  ASSERT_EQ(manager_->Query(kServiceName, info), 0u);
  EXPECT_EQ(info.state, win::SERVICE_STOP_PENDING);  // the stop was asked
}

}  // namespace
