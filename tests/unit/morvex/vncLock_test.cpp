// The served side's re-entrant lock: re-entry, exclusion, conditions that release every level,
// and the debug check of the lock order.
#include "morvex/vncLock.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(vncLock, IsReentrantAndExcludesOtherThreadsUntilFullyReleased) {
  vncLock lock(vncLockLevel::kClientList, "list");
  std::mutex m;
  std::vector<std::string> events;
  auto note = [&](const char* e) {
    std::lock_guard<std::mutex> g(m);
    events.push_back(e);
  };
  lock.Lock();
  lock.Lock();
  EXPECT_TRUE(lock.HeldByMe());
  std::thread other([&] {
    vncLockGuard g(lock);
    note("other has it");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  lock.Unlock();
  EXPECT_TRUE(lock.HeldByMe());
  note("main releases");
  lock.Unlock();
  other.join();
  EXPECT_FALSE(lock.HeldByMe());
  EXPECT_EQ(events, (std::vector<std::string>{"main releases", "other has it"}));
}

TEST(vncLock, AConditionWaitReleasesEveryLevelAndRestoresThem) {
  vncLock lock(vncLockLevel::kUpdate, "update");
  vncCondition cond(lock);
  bool ready = false;
  vncLockGuard outer(lock);
  vncLockGuard inner(lock);
  std::thread signaller([&] {
    vncLockGuard g(lock);  // only possible while the waiter gave up both levels
    ready = true;
    cond.Signal();
  });
  for (int i = 0; i < 100 && !ready; ++i) cond.WaitFor(100);
  signaller.join();
  EXPECT_TRUE(ready);
  EXPECT_TRUE(lock.HeldByMe());
  lock.Unlock();
  EXPECT_TRUE(lock.HeldByMe());  // the second level came back too
  lock.Lock();
}

// The thread that takes the lock next may destroy it at once, as the server does at its end
// while a protocol thread still returns from its last call.
TEST(vncLock, TheNextOwnerMayDestroyTheLockAsSoonAsItHasIt) {
  for (int round = 0; round < 300; ++round) {
    auto lock = std::make_unique<vncLock>(vncLockLevel::kClientList, "list");
    std::atomic<bool> held{false};
    std::thread leaving([&] {
      lock->Lock();
      held = true;
      lock->Unlock();
    });
    for (int i = 0; i < 100000000 && !held; ++i) std::this_thread::yield();
    lock->Lock();
    lock->Unlock();
    lock.reset();
    leaving.join();
  }
}

TEST(vncLock, AWaitWithoutASignalTimesOut) {
  vncLock lock(vncLockLevel::kLeaf, "leaf");
  vncCondition cond(lock);
  vncLockGuard g(lock);
  EXPECT_FALSE(cond.WaitFor(10));
  EXPECT_TRUE(lock.HeldByMe());
}

class LockOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vncLock::OrderCheckEnabled()) GTEST_SKIP() << "the order is checked in debug builds";
    vncLock::SetViolationHandler([this](const vncLock& held, const vncLock& wanted) {
      violations.push_back(std::string(wanted.Name()) + " after " + held.Name());
    });
  }
  void TearDown() override { vncLock::SetViolationHandler(nullptr); }

  std::vector<std::string> violations;
  vncLock desktop{vncLockLevel::kDesktop, "desktop"};
  vncLock clients{vncLockLevel::kClientList, "clients"};
  vncLock update{vncLockLevel::kUpdate, "update"};
  vncLock update2{vncLockLevel::kUpdate, "update2"};
  vncLock leaf{vncLockLevel::kLeaf, "leaf"};
};

TEST_F(LockOrder, TheOrderOfTheServedSideAndReentryPass) {
  {
    vncLockGuard a(desktop);
    vncLockGuard b(clients);
    vncLockGuard c(update);
    vncLockGuard again(clients);  // a client walk under the update lock re-enters the list lock
    vncLockGuard d(leaf);
  }
  {
    vncLockGuard b(clients);  // starting lower in the order is fine
    vncLockGuard d(leaf);
  }
  EXPECT_TRUE(violations.empty());
}

TEST_F(LockOrder, AWrongOrderIsReported) {
  struct Case {
    vncLock* first;
    vncLock* second;
    const char* expected;
  };
  const Case cases[] = {
      {&clients, &desktop, "desktop after clients"},
      {&update, &clients, "clients after update"},
      {&update, &update2, "update2 after update"},
      {&leaf, &update, "update after leaf"},
  };
  for (const Case& c : cases) {
    violations.clear();
    vncLockGuard a(*c.first);
    vncLockGuard b(*c.second);
    EXPECT_EQ(violations, std::vector<std::string>{c.expected});
  }
  // Releases leave the held list exact: a correct order afterwards is not reported.
  violations.clear();
  vncLockGuard a(desktop);
  vncLockGuard b(update);
  EXPECT_TRUE(violations.empty());
}

TEST(LockOrderDeathTest, AWrongOrderAbortsADebugBuild) {
  if (!vncLock::OrderCheckEnabled()) GTEST_SKIP() << "the order is checked in debug builds";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        vncLock clients(vncLockLevel::kClientList, "client-list lock");
        vncLock update(vncLockLevel::kUpdate, "update lock");
        vncLockGuard a(update);
        vncLockGuard b(clients);
      },
      "");
}

}  // namespace
