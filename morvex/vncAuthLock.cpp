// Failure ring, lock timing and back-off of the wrong-password throttle, on the layer's clock.
#include "morvex/vncAuthLock.h"

#include <algorithm>

#include "morvex/vncLog.h"
#include "win/core/Clock.h"

// Each failure is stamped into a ring, counted against the recent window and turned into a
// back-off and perhaps a lock. Record decides this under the mutex; RecordAuthFailure logs,
// notifies and sleeps after Record has released it, so a long back-off does not hold up other
// threads. RemainingSeconds reports a running lock and clears an expired one.
vncAuthLock::Failure vncAuthLock::Record() {
  const std::uint64_t now = win::GetTickCount64();
  Failure f;
  std::lock_guard<std::mutex> guard(mutex_);
  ring_[count_ % kRingSize] = now;
  ++count_;
  const std::uint64_t stored = std::min<std::uint64_t>(count_, kRingSize);
  for (std::uint64_t i = 0; i < stored; ++i)
    if (now - ring_[i] < kFailureWindowMs) ++f.recent;
  if (f.recent >= kFailuresToLock) {
    const bool relock = lockedBefore_ && now - lastLock_ < kRelockWindowMs;
    f.lockMinutes = relock ? kRelockMinutes : kLockMinutes;
    lockedBefore_ = true;
    locked_ = true;
    lastLock_ = now;
    // Five new failures are now needed for the next lock: stamps left in the ring no longer count,
    // since only the first count_ slots are read.
    count_ = 0;
    lockEnd_ = now + std::uint64_t(f.lockMinutes) * 60000;
  }
  // 1 s for the first recent failure, doubling up to the cap.
  const int shift = std::clamp(f.recent - 1, 0, 3);
  f.backoffMs = std::min<win::DWORD>(win::DWORD(1000) << shift, kMaxBackoffMs);
  return f;
}

void vncAuthLock::RecordSuccess() {
  std::lock_guard<std::mutex> guard(mutex_);
  count_ = 0;
}

int vncAuthLock::RemainingSeconds() {
  const std::uint64_t now = win::GetTickCount64();
  std::lock_guard<std::mutex> guard(mutex_);
  if (!locked_) return 0;
  const std::int64_t remaining = std::int64_t(lockEnd_ - now);
  // The added 1 keeps a running lock from reporting 0: 500 ms left gives 1, 1500 ms gives 2.
  if (remaining > 0) return int(remaining / 1000 + 1);
  locked_ = false;
  return 0;
}

vncAuthLock& TheAuthLock() {
  static vncAuthLock lock;
  return lock;
}

void RecordAuthSuccess(vncAuthLock& lock) { lock.RecordSuccess(); }

void RecordAuthFailure(const std::function<void(int minutes)>& notice, vncAuthLock& lock) {
  const vncAuthLock::Failure f = lock.Record();
  vnclog.Print(LL_ERROR, VNCLOG("Orvane: contrasena incorrecta (%d en 10 min)%s"), f.recent,
               f.lockMinutes > 0 ? ", bloqueado" : "");
  if (f.lockMinutes > 0 && notice) notice(f.lockMinutes);
  win::Sleep(f.backoffMs);
}

int AuthLockRemaining(vncAuthLock& lock) { return lock.RemainingSeconds(); }
