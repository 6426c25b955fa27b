// The layer's steady millisecond clock. Tests install a FakeClock, so that timers, time-outs and
// sleeps measured on it run without real waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "win/types.h"

namespace win {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since a fixed start; never goes back.
  virtual std::uint64_t NowMs() const = 0;

 protected:
  // A clock other than the system's calls this after it moves, so that waits measured on it re-check.
  static void WakeWaiters();
};

// A clock that moves only when told to.
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::uint64_t startMs = 0) : now_(startMs) {}
  std::uint64_t NowMs() const override { return now_.load(); }
  void Advance(std::uint64_t ms);

  // Blocks for at most realLimit (real time) until at least n threads are in a wait with a
  // deadline on the layer's clock; false on time-out.
  bool WaitForTimedWaiters(std::size_t n, std::chrono::milliseconds realLimit) const;

 private:
  std::atomic<std::uint64_t> now_;
};

// The layer's clock: the system's steady clock unless a ScopedClock replaced it.
Clock& GetClock();

// Makes a clock the layer's clock while it lives; the previous one comes back afterwards.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

std::uint64_t GetTickCount64();
DWORD GetTickCount();  // the low 32 bits: wraps after 49.7 days
void Sleep(DWORD ms);  // on the layer's clock; 0 only yields

// A condition whose waits have a deadline on the layer's clock: a fake clock moving wakes them.
class ClockCondition {
 public:
  static constexpr std::uint64_t kNoDeadline = UINT64_MAX;

  ClockCondition();
  ~ClockCondition();
  ClockCondition(const ClockCondition&) = delete;
  ClockCondition& operator=(const ClockCondition&) = delete;

  // Releases lock while it waits. Returns after NotifyAll, when the clock has reached deadlineMs,
  // or spuriously: callers re-check their state.
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::uint64_t deadlineMs);
  void NotifyAll();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace win
