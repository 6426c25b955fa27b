// Per-thread queues: posting and reading, WM_QUIT, sends across threads, modal loops, thread end.
#include "win/ui/MessageQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <stdexcept>
#include <vector>

#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/core/Clock.h"
#include "win/ui/Errors.h"
#include "win/ui/Timer.h"

namespace {

using namespace win;
using namespace std::chrono_literals;
using uitest::Handler;
using uitest::LoopThread;
using uitest::MakeWindow;
using uitest::Watchdog;

// A window procedure that counts the WM_USER messages it serves.
Handler CountingUserMessages(std::atomic<int>& served) {
  // Holds the counter by reference, so the counter must outlive every window using this handler.
  // It is atomic because tests read it from a thread other than the window's.
  return [&served](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_USER) ++served;
    return DefWindowProc(h, m, w, l);
  };
}

TEST(MessageQueue, PostedMessagesComeInOrderAndWmQuitComesAfterThemWithItsCode) {
  std::vector<UINT> dispatched;
  Handler handler = [&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    // Leaves out the system messages a window gets below WM_USER, so the list compares with the
    // posted ones alone.
    if (m >= WM_USER) dispatched.push_back(m);
    return DefWindowProc(h, m, w, l);
  };
  HWND hwnd = MakeWindow(&handler);
  ASSERT_TRUE(PostMessage(hwnd, WM_USER + 1, 0, 0));
  ASSERT_TRUE(PostMessage(hwnd, WM_USER + 2, 0, 0));
  // The quit is asked for before the third post, yet it must be read last: WM_QUIT is handed out
  // only once no posted message is left.
  PostQuitMessage(7);
  ASSERT_TRUE(PostMessage(hwnd, WM_USER + 3, 0, 0));
  MSG msg;
  // Caps the loop should messages keep coming. On WM_QUIT GetMessage returns 0, which ends the
  // loop before rounds is raised and leaves the quit in msg for the checks.
  int rounds = 0;
  while (GetMessage(&msg, nullptr, 0, 0) > 0 && ++rounds < 10) DispatchMessage(&msg);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_EQ(dispatched, (std::vector<UINT>{WM_USER + 1, WM_USER + 2, WM_USER + 3}));
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));  // the quit was taken
  DestroyWindow(hwnd);
}

TEST(MessageQueue, PeekMessageRemovesOnlyWithPmRemoveAndAppliesItsFilters) {
  Handler none;
  HWND a = MakeWindow(&none);
  HWND child = MakeWindow(&none, a, WS_CHILD);
  HWND b = MakeWindow(&none);
  // Each wParam is a tag from 1 to 4 that tells the messages apart; 0 stays free to mean that
  // nothing matches.
  PostMessage(a, WM_USER, 1, 0);
  PostMessage(nullptr, WM_USER, 2, 0);  // a thread message
  PostMessage(child, WM_APP, 3, 0);
  PostMessage(b, WM_COMMAND, 4, 0);

  struct Case {
    HWND filter;
    UINT min;
    UINT max;
    WPARAM first;  // 0: nothing
  };
  // A range of 0 to 0 means no message filter. With WM_APP as both ends the first two messages are
  // skipped and 3 is found; b with WM_USER to WM_APP finds nothing, since its only message,
  // WM_COMMAND, lies below WM_USER.
  const Case cases[] = {
      {nullptr, 0, 0, 1},               {a, 0, 0, 1},         {child, 0, 0, 3},
      {b, 0, 0, 4},                     {nullptr, WM_APP, WM_APP, 3}, {nullptr, WM_COMMAND, WM_COMMAND, 4},
      {nullptr, WM_TIMER, WM_TIMER, 0}, {b, WM_USER, WM_APP, 0},
  };
  for (const Case& c : cases) {
    MSG msg{};
    // PM_NOREMOVE keeps the queue the same for every case, so the order of the cases does not
    // matter.
    const BOOL got = PeekMessage(&msg, c.filter, c.min, c.max, PM_NOREMOVE);
    EXPECT_EQ(got != FALSE, c.first != 0) << "case expecting " << c.first;
    if (got) {
      EXPECT_EQ(msg.wParam, c.first);
    }
  }
  // Nothing was removed: all four come out in order.
  std::vector<WPARAM> order;
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE) && order.size() < 10) order.push_back(msg.wParam);
  EXPECT_EQ(order, (std::vector<WPARAM>{1, 2, 3, 4}));
  DestroyWindow(a);
  DestroyWindow(b);
}

TEST(MessageQueue, PostFailures) {
  Handler none;
  HWND hwnd = MakeWindow(&none);
  // Fills the queue exactly to its limit: posts 0 to kMaxPostedMessages - 1 must succeed, and the
  // next one is the first to be refused.
  for (std::size_t i = 0; i < kMaxPostedMessages; ++i) ASSERT_TRUE(PostMessage(hwnd, WM_USER, i, 0));
  EXPECT_FALSE(PostMessage(hwnd, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
  DestroyWindow(hwnd);  // takes its posted messages with it
  MSG msg;
  // The null filter looks at the whole thread queue, so one message surviving its window would be
  // found here.
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_FALSE(PostMessage(hwnd, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

  // A thread that has touched no window or message call has no queue.
  std::promise<DWORD> id;
  // Keeps the idle thread alive during the post, so the failure comes from its having no queue and
  // not from the thread being gone.
  std::promise<void> release;
  std::thread idle([&] {
    id.set_value(GetCurrentThreadId());
    release.get_future().wait();
  });
  const DWORD idleId = id.get_future().get();
  EXPECT_FALSE(PostThreadMessage(idleId, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  release.set_value();
  idle.join();
}

TEST(MessageQueue, ThreadMessagesReachTheThreadsLoop) {
  Watchdog watchdog;
  // A promise takes one value only; a second matching message would make set_value throw on the
  // loop's thread.
  std::promise<WPARAM> received;
  LoopThread loop(nullptr, [&](HWND) {
    MSG msg;
    while (GetMessage(&msg, nullptr, 0, 0) > 0) {
      // A thread message carries no window, so DispatchMessage would have no procedure to call;
      // the loop has to pick it out itself.
      if (msg.hwnd == nullptr && msg.message == WM_APP) received.set_value(msg.wParam);
    }
  });
  ASSERT_TRUE(PostThreadMessage(loop.threadId(), WM_APP, 55, 0));
  EXPECT_EQ(received.get_future().get(), 55u);
}

TEST(MessageQueue, WaitMessageWaitsForSomethingNewNotForMessagesAlreadySeen) {
  Watchdog watchdog;
  // Time stands still until Advance is called, so the timer below can come due only through the
  // advancer thread.
  FakeClock clock;
  ScopedClock use(clock);
  Handler none;
  HWND hwnd = MakeWindow(&none);
  PostMessage(hwnd, WM_USER, 0, 0);
  EXPECT_TRUE(WaitMessage());  // new since the last look
  MSG msg;
  // Looking without removing is the point: the message stays queued but no longer counts as new,
  // so it must not end the next WaitMessage.
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE));
  // The message is still there but has been seen: only the timer, due in 100 ms, ends the wait.
  SetTimer(hwnd, 1, 100);
  // Advances only once a timed waiter exists, that is, once WaitMessage is really blocked. Moving
  // the clock earlier would let the timer be due before the wait began, and the test would not
  // show that the seen message leaves it waiting.
  std::thread advancer([&] {
    if (clock.WaitForTimedWaiters(1, 10s)) clock.Advance(100);
  });
  EXPECT_TRUE(WaitMessage());
  advancer.join();
  EXPECT_GE(GetTickCount64(), 100u);
  DestroyWindow(hwnd);
}

TEST(MessageQueue, SameThreadSendCallsTheProcedureDirectly) {
  // Needs no atomic: the procedure runs on the sending thread, inside the SendMessage call.
  DWORD ranOn = 0;
  Handler handler = [&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m != WM_USER) return DefWindowProc(h, m, w, l);
    ranOn = GetCurrentThreadId();
    return static_cast<LRESULT>(w + static_cast<WPARAM>(l));
  };
  HWND hwnd = MakeWindow(&handler);
  EXPECT_EQ(SendMessage(hwnd, WM_USER, 40, 2), 42);
  EXPECT_EQ(ranOn, GetCurrentThreadId());
  DWORD_PTR result = 0;
  // A timeout of 0 does no harm here because a send on the same thread is a direct call and never
  // waits. The return value reports success, while the procedure's answer, 1 + 1 = 2, comes
  // through result.
  EXPECT_TRUE(SendMessageTimeout(hwnd, WM_USER, 1, 1, SMTO_NORMAL, 0, &result));
  EXPECT_EQ(result, 2u);
  DestroyWindow(hwnd);
}

// Answers WM_USER with wParam * 2, noting the thread it ran on.
struct Doubler {
  // Written on the loop's thread and read by the sender.
  std::atomic<DWORD> ranOn{0};
  // Captures this, so a Doubler must stay in place and outlive the loop that uses its handler; the
  // tests declare it before the loop for that reason.
  Handler handler = [this](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m != WM_USER) return DefWindowProc(h, m, w, l);
    ranOn = GetCurrentThreadId();
    return static_cast<LRESULT>(w * 2);
  };
};

TEST(MessageQueue, CrossThreadSendIsServedInsideGetMessage) {
  Watchdog watchdog;
  Doubler doubler;
  LoopThread loop(doubler.handler);
  EXPECT_EQ(SendMessage(loop.hwnd(), WM_USER, 21, 0), 42);
  // The procedure ran on the window's own thread although the call came from this one.
  EXPECT_EQ(doubler.ranOn.load(), loop.threadId());
  DWORD_PTR result = 0;
  EXPECT_TRUE(SendMessageTimeout(loop.hwnd(), WM_USER, 50, 0, SMTO_NORMAL, 1000, &result));
  EXPECT_EQ(result, 100u);
}

TEST(MessageQueue, CrossThreadSendIsServedInsidePeekMessage) {
  Watchdog watchdog;
  // Set inside the procedure and read by the polling loop below, which it ends.
  std::atomic<bool> served{false};
  Handler handler = [&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m != WM_USER) return DefWindowProc(h, m, w, l);
    served = true;
    return 7;
  };
  LoopThread loop(handler, [&](HWND) {
    MSG msg;
    // Polls, never blocking in GetMessage; bounded in time.
    const auto end = std::chrono::steady_clock::now() + 15s;
    // The send is never returned as an MSG: PeekMessage runs the procedure itself before it looks
    // for posted messages, so its result is ignored. Without a served send the loop gives up after
    // 15 seconds.
    while (!served && std::chrono::steady_clock::now() < end) {
      PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_EQ(SendMessage(loop.hwnd(), WM_USER, 0, 0), 7);
}

TEST(MessageQueue, CrossThreadSendIsServedInsideAModalLoop) {
  Watchdog watchdog;
  std::atomic<bool> inModal{false};
  std::atomic<bool> servedInModal{false};
  // A plain bool is enough, as the procedure and the loop's end condition both run on the loop's
  // thread.
  bool ended = false;
  std::promise<bool> loopResult;
  Handler handler = [&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_USER) {
      // Notes the state at the moment of serving, so the later check proves the send was handled
      // between the start and the end of RunModalLoop.
      servedInModal = inModal.load();
      return 11;
    }
    if (m == WM_COMMAND) ended = true;  // as a dialog's OK button would end it
    return DefWindowProc(h, m, w, l);
  };
  LoopThread loop(handler, [&](HWND) {
    inModal = true;
    loopResult.set_value(RunModalLoop([&] { return ended; }));
    inModal = false;
  });
  EXPECT_EQ(SendMessage(loop.hwnd(), WM_USER, 0, 0), 11);
  EXPECT_TRUE(servedInModal);
  // Posted only after the send has been answered, so the modal loop is still running when the send
  // arrives. Dispatching it sets ended, and the loop then returns true.
  PostMessage(loop.hwnd(), WM_COMMAND, IDOK, 0);
  EXPECT_TRUE(loopResult.get_future().get());
}

TEST(MessageQueue, ThreadsSendingToEachOtherDoNotDeadlock) {
  Watchdog watchdog;
  constexpr int kRounds = 300;
  const DWORD main = GetCurrentThreadId();
  MSG msg;
  // Without a queue here the PostThreadMessage calls that report the sums would fail and the loop
  // below would wait for them in vain.
  PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);  // gives this thread its queue
  // Filled in after both loops exist, since each handler needs the other's window, and read on
  // both loop threads, hence atomic.
  std::atomic<HWND> peers[2] = {nullptr, nullptr};

  // On WM_APP each side sends kRounds messages to the other, which answer while they send themselves;
  // WM_USER + 1 goes back to the sender's own window from inside the other's procedure.
  auto makeHandler = [&](int self) {
    return Handler([&, self](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      HWND other = peers[1 - self];
      // One round nests three deep. A sends 1 to B, B sends WM_USER + 1 back to A, and A must
      // answer that 1 while still waiting in its own SendMessage. B then returns 1 + 1 = 2, so 300
      // rounds sum to 600.
      if (m == WM_USER) return static_cast<LRESULT>(w) + SendMessage(other, WM_USER + 1, 0, 0);
      if (m == WM_USER + 1) return 1;
      if (m == WM_APP) {
        LRESULT sum = 0;
        for (int i = 0; i < kRounds; ++i) sum += SendMessage(other, WM_USER, 1, 0);
        PostThreadMessage(main, WM_APP + 1, static_cast<WPARAM>(self), sum);
        return 0;
      }
      return DefWindowProc(h, m, w, l);
    });
  };
  LoopThread a(makeHandler(0));
  LoopThread b(makeHandler(1));
  peers[0] = a.hwnd();
  peers[1] = b.hwnd();
  // Both starts are posted, not sent, so the two sides run at the same time; peers must be set by
  // now, or a handler would send to a null window.
  PostMessage(a.hwnd(), WM_APP, 0, 0);
  PostMessage(b.hwnd(), WM_APP, 0, 0);
  LPARAM sums[2] = {0, 0};
  // Counts only the reports, since other messages may be read too. The wParam of a report is the
  // index of its side, so either side may finish first.
  for (int done = 0; done < 2;) {
    ASSERT_GT(GetMessage(&msg, nullptr, 0, 0), 0);
    if (msg.message == WM_APP + 1) {
      sums[msg.wParam] = msg.lParam;
      ++done;
    }
  }
  EXPECT_EQ(sums[0], 2 * kRounds);
  EXPECT_EQ(sums[1], 2 * kRounds);
}

TEST(MessageQueue, SendToAWindowWhoseThreadEndedFailsAtOnce) {
  Watchdog watchdog;
  FakeClock clock;  // never advanced: a send that waited would never return
  ScopedClock use(clock);
  Doubler doubler;
  // Held by pointer so that the thread can be ended in the middle of the test, after its handle
  // and id have been saved.
  auto loop = std::make_unique<LoopThread>(doubler.handler);
  HWND hwnd = loop->hwnd();
  const DWORD threadId = loop->threadId();
  loop.reset();
  EXPECT_FALSE(IsWindow(hwnd));
  SetLastError(0);
  EXPECT_EQ(SendMessage(hwnd, WM_USER, 1, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // Starts at 1 so that the check below shows the failed call setting it to 0.
  DWORD_PTR result = 1;
  EXPECT_FALSE(SendMessageTimeout(hwnd, WM_USER, 1, 0, SMTO_NORMAL, 5000, &result));
  EXPECT_EQ(result, 0u);
  EXPECT_FALSE(PostThreadMessage(threadId, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(MessageQueue, AWaitingSendFailsWhenTheTargetThreadEnds) {
  Watchdog watchdog;
  FakeClock clock;
  ScopedClock use(clock);
  std::atomic<int> served{0};
  Handler handler = CountingUserMessages(served);
  std::promise<void> release;
  // Blocks in a future instead of a message call, so nothing on this thread can serve the send.
  LoopThread target(handler, [&](HWND) { release.get_future().wait(); });  // never reads its queue
  std::promise<std::pair<LRESULT, DWORD>> outcome;
  std::thread sender([&] {
    DWORD_PTR result = 0;
    const LRESULT ok = SendMessageTimeout(target.hwnd(), WM_USER, 0, 0, SMTO_NORMAL, 60000, &result);
    // The last error belongs to the calling thread, so it is read here on the sender and handed
    // over together with the result.
    outcome.set_value({ok, GetLastError()});
  });
  // Waits until the sender is blocked in its timed wait. Ending the target any earlier would test
  // a send to a dead window instead. As the clock is never advanced, the 60000 ms timeout cannot
  // be what ends the send.
  ASSERT_TRUE(clock.WaitForTimedWaiters(1, 10s));
  release.set_value();
  target.Join();
  const auto [ok, error] = outcome.get_future().get();
  sender.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(served.load(), 0);
}

TEST(MessageQueue, SendMessageTimeoutTimesOutOnABlockedTargetAndWithdrawsTheMessage) {
  Watchdog watchdog;
  FakeClock clock;
  ScopedClock use(clock);
  std::atomic<int> served{0};
  Handler handler = CountingUserMessages(served);
  std::promise<void> release;
  LoopThread target(handler, [&](HWND) {
    release.get_future().wait();  // blocked, as a hung window would be
    MSG msg;
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);  // would run a message still waiting
  });
  // The clock moves by exactly the timeout, and only once the send is waiting, so the test takes
  // no real five seconds.
  std::thread advancer([&] {
    if (clock.WaitForTimedWaiters(1, 10s)) clock.Advance(5000);
  });
  DWORD_PTR result = 1;
  SetLastError(0);
  EXPECT_FALSE(SendMessageTimeout(target.hwnd(), WM_USER, 0, 0, SMTO_NORMAL, 5000, &result));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_EQ(result, 0u);
  advancer.join();
  // Released only after the timeout has been reported, so the target's PeekMessage runs when the
  // send is already over. A message left in the queue would be served there and raise the counter.
  release.set_value();
  target.Join();
  EXPECT_EQ(served.load(), 0);
}

TEST(MessageQueue, ModalLoopEndsWhenDoneAndPassesMessagesToPreTranslateFirst) {
  bool done = false;
  std::vector<WPARAM> dispatched;
  Handler handler = [&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_USER) {
      dispatched.push_back(w);
      if (w == 3) done = true;
    }
    return DefWindowProc(h, m, w, l);
  };
  HWND hwnd = MakeWindow(&handler);
  for (WPARAM w : {1, 2, 3, 4}) PostMessage(hwnd, WM_USER, w, 0);
  std::vector<WPARAM> offered;
  // The end condition is checked again after each message: dispatching 3 sets done, so 4 is
  // neither offered nor removed. Returning true for 2 keeps it from the window procedure.
  EXPECT_TRUE(RunModalLoop([&] { return done; }, [&](MSG& msg) {
    offered.push_back(msg.wParam);
    return msg.wParam == 2;  // taken, as a dialog's keyboard handling would
  }));
  EXPECT_EQ(offered, (std::vector<WPARAM>{1, 2, 3}));
  EXPECT_EQ(dispatched, (std::vector<WPARAM>{1, 3}));
  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));  // the rest stays for the outer loop
  EXPECT_EQ(msg.wParam, 4u);
  DestroyWindow(hwnd);
}

// A modal loop's failure handler that keeps the codes of the int exceptions it is given.
std::function<void()> KeepIntFailures(std::vector<int>& codes) {
  // The bare throw raises the current exception again, so this may be called only while one is
  // being handled. An int is kept in codes; anything else leaves the handler and goes on to its
  // caller.
  return [&codes] {
    try {
      throw;
    } catch (int code) {
      codes.push_back(code);
    }
  };
}

// A window procedure that throws under a modal loop: the handler takes what it knows and the loop
// goes on; what it rethrows, or everything without a handler, leaves the loop.
TEST(MessageQueue, AModalLoopHandsAFailingProcedureToTheFailureHandler) {
  // Messages 1, 2 and 3 stand for the three outcomes: an int the handler takes, an exception it
  // does not know, and a normal end of the loop.
  bool done = false;
  std::vector<WPARAM> dispatched;
  Handler handler = [&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m != WM_USER) return DefWindowProc(h, m, w, l);
    dispatched.push_back(w);
    if (w == 1) throw 7;
    if (w == 2) throw std::runtime_error("not for the handler");
    done = true;
    return 0;
  };
  HWND hwnd = MakeWindow(&handler);
  std::vector<int> handled;
  SetModalFailureHandler(KeepIntFailures(handled));
  for (WPARAM w : {1, 3}) PostMessage(hwnd, WM_USER, w, 0);
  EXPECT_TRUE(RunModalLoop([&] { return done; }));
  EXPECT_EQ(dispatched, (std::vector<WPARAM>{1, 3}));
  EXPECT_EQ(handled, std::vector<int>{7});
  // Must be reset, or the next loop would find its end condition already met instead of reaching
  // message 2.
  done = false;
  PostMessage(hwnd, WM_USER, 2, 0);
  EXPECT_THROW(RunModalLoop([&] { return done; }), std::runtime_error);
  // With no handler set, even the int from message 1 has to come out of RunModalLoop. Clearing it
  // also drops the reference to the local handled.
  SetModalFailureHandler(nullptr);
  PostMessage(hwnd, WM_USER, 1, 0);
  EXPECT_THROW(RunModalLoop([&] { return done; }), int);
  DestroyWindow(hwnd);
}

// The application's hook sees a modal loop's messages before the loop's own translation: what it
// handles goes no further, and what it throws goes to the failure handler with the loop going on.
TEST(MessageQueue, AModalLoopRunsTheApplicationsHookFirst) {
  bool done = false;
  std::vector<WPARAM> dispatched, translated, hooked;
  Handler handler = [&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m != WM_USER) return DefWindowProc(h, m, w, l);
    dispatched.push_back(w);
    // Only message 4 ends the loop, so 1 and 2, which never reach this procedure, must not stop it
    // from going on.
    done = w == 4;
    return 0;
  };
  HWND hwnd = MakeWindow(&handler);
  std::vector<int> handled;
  SetModalFailureHandler(KeepIntFailures(handled));
  SetPreTranslateHook([&](MSG& msg) {
    if (msg.message != WM_USER) return false;
    // Recorded before the throw, so 2 appears among the hooked messages although its hook call
    // fails.
    hooked.push_back(msg.wParam);
    // A throwing hook uses its message up: 2 goes to the failure handler as code 9 and is neither
    // translated nor dispatched. Message 1 stops here too, because the hook returns true for it.
    if (msg.wParam == 2) throw 9;
    return msg.wParam == 1;
  });
  for (WPARAM w : {1, 2, 3, 4}) PostMessage(hwnd, WM_USER, w, 0);
  EXPECT_TRUE(RunModalLoop([&] { return done; }, [&](MSG& msg) {
    if (msg.message == WM_USER) translated.push_back(msg.wParam);
    return false;
  }));
  // Both callbacks hold references to locals of this test, so they are removed before it ends.
  SetPreTranslateHook(nullptr);
  SetModalFailureHandler(nullptr);
  EXPECT_EQ(hooked, (std::vector<WPARAM>{1, 2, 3, 4}));
  EXPECT_EQ(translated, (std::vector<WPARAM>{3, 4}));
  EXPECT_EQ(dispatched, (std::vector<WPARAM>{3, 4}));
  EXPECT_EQ(handled, std::vector<int>{9});
  DestroyWindow(hwnd);
}

TEST(MessageQueue, WmQuitEndsAModalLoopAndReachesTheOuterLoop) {
  PostQuitMessage(3);
  // The condition never becomes true, so only the quit can end the loop; false tells the caller
  // that it ended that way.
  EXPECT_FALSE(RunModalLoop([] { return false; }));
  MSG msg;
  // The modal loop has already met the quit, so it must leave or put back a WM_QUIT with the same
  // code, or the outer loop would never end.
  EXPECT_EQ(GetMessage(&msg, nullptr, 0, 0), FALSE);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 3u);
}

TEST(MessageQueue, AThreadsWindowsAreDestroyedWhenItEnds) {
  Watchdog watchdog;
  struct Event {
    HWND hwnd;
    UINT message;
    DWORD thread;
  };
  std::mutex mutex;
  std::vector<Event> events;
  Handler handler = [&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_DESTROY || m == WM_NCDESTROY) {
      std::lock_guard<std::mutex> guard(mutex);
      events.push_back({h, m, GetCurrentThreadId()});
    }
    return DefWindowProc(h, m, w, l);
  };
  HWND top = nullptr, child = nullptr, popup = nullptr;
  DWORD threadId = 0;
  // The thread is joined in the same statement, so the handles, the id and the events below are
  // read only after its windows are gone.
  std::thread([&] {
    top = MakeWindow(&handler);
    child = MakeWindow(&handler, top, WS_CHILD);
    popup = MakeWindow(&handler);
    // Leaves a timer running, so the thread ends with one still attached to its window.
    SetTimer(top, 1, 100);
    threadId = GetCurrentThreadId();
  }).join();
  for (HWND h : {top, child, popup}) EXPECT_FALSE(IsWindow(h));
  // Three windows with WM_DESTROY and WM_NCDESTROY each make six events, so a window destroyed
  // twice, once with its parent and once by itself, would be noticed.
  ASSERT_EQ(events.size(), 6u);
  auto position = [&](HWND h, UINT m) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].hwnd == h && events[i].message == m) return static_cast<int>(i);
    }
    // A missing event gives -1, which would pass as the smaller side of a comparison; the loop
    // below therefore first checks that each WM_DESTROY was found.
    return -1;
  };
  for (HWND h : {top, child, popup}) {
    EXPECT_GE(position(h, WM_DESTROY), 0);
    EXPECT_LT(position(h, WM_DESTROY), position(h, WM_NCDESTROY));
  }
  // WM_DESTROY goes to the parent before the child, WM_NCDESTROY to the child before the parent,
  // so the child's whole end lies within the parent's.
  EXPECT_LT(position(top, WM_DESTROY), position(child, WM_DESTROY));
  EXPECT_LT(position(child, WM_NCDESTROY), position(top, WM_NCDESTROY));
  // The procedures must run on the ending thread itself, not on the one that joins it.
  for (const Event& e : events) EXPECT_EQ(e.thread, threadId);
  EXPECT_FALSE(PostThreadMessage(threadId, WM_USER, 0, 0));
}

}  // namespace
