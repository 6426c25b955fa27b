// The process-wide throttle of wrong passwords: recent failures in a ring of time stamps, and a
// lock that refuses every challenge for a while once too many came close together.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "win/types.h"

class vncAuthLock {
 public:
  static constexpr int kRingSize = 8;
  static constexpr int kFailuresToLock = 5;
  static constexpr std::uint64_t kFailureWindowMs = 600000;  // failures older than this do not count
  static constexpr std::uint64_t kRelockWindowMs = 3600000;  // a lock this soon after the last is long
  static constexpr int kLockMinutes = 5;
  static constexpr int kRelockMinutes = 30;
  static constexpr win::DWORD kMaxBackoffMs = 8000;

  // What one recorded failure decided.
  struct Failure {
    int recent = 0;       // failures of the last kFailureWindowMs, this one included
    int lockMinutes = 0;  // 0: no lock started
    win::DWORD backoffMs = 0;
  };

  vncAuthLock() = default;
  vncAuthLock(const vncAuthLock&) = delete;
  vncAuthLock& operator=(const vncAuthLock&) = delete;

  Failure Record();        // under the lock only; no sleep, log or notice
  void RecordSuccess();    // the count starts again; the ring and a running lock stay
  int RemainingSeconds();  // 0 when not locked; an expired lock is cleared here

 private:
  // Leaf lock: nothing is called while it is held.
  std::mutex mutex_;
  std::uint64_t ring_[kRingSize] = {};
  std::uint64_t count_ = 0;
  bool locked_ = false;
  std::uint64_t lockEnd_ = 0;
  bool lockedBefore_ = false;
  std::uint64_t lastLock_ = 0;
};

// The one lock of the process.
vncAuthLock& TheAuthLock();

void RecordAuthSuccess(vncAuthLock& lock = TheAuthLock());
// Records one failure, logs it, calls notice(minutes) when a lock started, then sleeps the
// back-off on the layer's clock.
void RecordAuthFailure(const std::function<void(int minutes)>& notice, vncAuthLock& lock = TheAuthLock());
int AuthLockRemaining(vncAuthLock& lock = TheAuthLock());
