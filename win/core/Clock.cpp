// The system's steady clock, the replaceable clock of the layer, and waits measured on it.
#include "win/core/Clock.h"

#include <set>
#include <thread>

namespace win {

namespace {

class SystemClock final : public Clock {
 public:
  std::uint64_t NowMs() const override {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  }
};

// Process-wide state is never destroyed: threads may still wait while static objects go away at exit.
SystemClock& TheSystemClock() {
  static SystemClock* clock = new SystemClock;
  return *clock;
}

std::atomic<Clock*>& CurrentClock() {
  static std::atomic<Clock*> current{&TheSystemClock()};
  return current;
}

// Every live condition, so that a clock that moves can wake all waits measured on it.
// Lock order: this mutex, then a condition's own mutex.
struct Conditions {
  std::mutex mutex;
  std::set<ClockCondition*> all;
};

Conditions& TheConditions() {
  static Conditions* conditions = new Conditions;
  return *conditions;
}

void WakeAll() {
  Conditions& c = TheConditions();
  std::lock_guard<std::mutex> guard(c.mutex);
  for (ClockCondition* condition : c.all) condition->NotifyAll();
}

// The number of threads in a wait with a deadline; a leaf lock, taken under a condition's mutex.
struct TimedWaiters {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t count = 0;
};

TimedWaiters& TheTimedWaiters() {
  static TimedWaiters* waiters = new TimedWaiters;
  return *waiters;
}

void CountTimedWaiter(bool entering) {
  TimedWaiters& w = TheTimedWaiters();
  std::lock_guard<std::mutex> guard(w.mutex);
  if (entering) {
    ++w.count;
  } else {
    --w.count;
  }
  w.changed.notify_all();
}

// Far enough for any wait of the layer, near enough that the steady clock's nanoseconds cannot overflow.
constexpr std::uint64_t kLongestWaitMs = std::uint64_t{1} << 40;

}  // namespace

void Clock::WakeWaiters() { WakeAll(); }

void FakeClock::Advance(std::uint64_t ms) {
  now_ += ms;
  WakeWaiters();
}

bool FakeClock::WaitForTimedWaiters(std::size_t n, std::chrono::milliseconds realLimit) const {
  TimedWaiters& w = TheTimedWaiters();
  std::unique_lock<std::mutex> lock(w.mutex);
  return w.changed.wait_for(lock, realLimit, [&] { return w.count >= n; });
}

Clock& GetClock() { return *CurrentClock().load(); }

ScopedClock::ScopedClock(Clock& clock) : previous_(CurrentClock().exchange(&clock)) { WakeAll(); }

ScopedClock::~ScopedClock() {
  CurrentClock().store(previous_);
  WakeAll();
}

std::uint64_t GetTickCount64() { return GetClock().NowMs(); }

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void Sleep(DWORD ms) {
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  constexpr DWORD kForever = 0xFFFFFFFF;
  // The system clock's millisecond is already partly over: one more makes the sleep last at least ms.
  const std::uint64_t extra = &GetClock() == &TheSystemClock() ? 1 : 0;
  const std::uint64_t deadline = ms == kForever ? ClockCondition::kNoDeadline : GetTickCount64() + ms + extra;
  std::mutex mutex;
  ClockCondition condition;
  std::unique_lock<std::mutex> lock(mutex);
  while (deadline == ClockCondition::kNoDeadline || GetTickCount64() < deadline) condition.WaitUntil(lock, deadline);
}

ClockCondition::ClockCondition() {
  Conditions& c = TheConditions();
  std::lock_guard<std::mutex> guard(c.mutex);
  c.all.insert(this);
}

ClockCondition::~ClockCondition() {
  Conditions& c = TheConditions();
  std::lock_guard<std::mutex> guard(c.mutex);
  c.all.erase(this);
}

void ClockCondition::NotifyAll() {
  std::lock_guard<std::mutex> guard(mutex_);
  cv_.notify_all();
}

void ClockCondition::WaitUntil(std::unique_lock<std::mutex>& lock, std::uint64_t deadlineMs) {
  // The inner mutex is taken before the caller's lock is released, so a NotifyAll or a clock
  // moving after the caller checked its state cannot be missed.
  std::unique_lock<std::mutex> inner(mutex_);
  Clock& clock = GetClock();
  const bool timed = deadlineMs != kNoDeadline;
  const std::uint64_t now = clock.NowMs();
  if (timed && now >= deadlineMs) return;
  if (timed) CountTimedWaiter(true);
  lock.unlock();
  if (timed && &clock == &TheSystemClock()) {
    const std::uint64_t deadline = deadlineMs - now > kLongestWaitMs ? now + kLongestWaitMs : deadlineMs;
    cv_.wait_until(inner, std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadline)));
  } else {
    cv_.wait(inner);
  }
  if (timed) CountTimedWaiter(false);
  inner.unlock();
  lock.lock();
}

}  // namespace win
