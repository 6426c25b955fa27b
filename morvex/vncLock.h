// The served side's re-entrant locks with their place in the one lock order, and the conditions
// bound to them. A debug build checks on every first acquisition that no later lock is held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

// Outer to inner: a thread may take a lock only while every lock it holds has a lower level.
enum class vncLockLevel : int {
  kDesktop = 1,     // the server's desktop lock
  kClientList = 2,  // the server's client-list lock
  kUpdate = 3,      // the update lock of the desktop (or of a client not attached yet)
  kLeaf = 4,        // locks that call nothing while held
};

class vncLock {
 public:
  vncLock(vncLockLevel level, const char* name);
  ~vncLock();
  vncLock(const vncLock&) = delete;
  vncLock& operator=(const vncLock&) = delete;

  void Lock();    // re-entrant for the owning thread
  void Unlock();  // one level of Lock
  bool HeldByMe() const;
  vncLockLevel Level() const { return level_; }
  const char* Name() const { return name_; }

  // Whether this build checks the order (debug builds).
  static bool OrderCheckEnabled();
  // Called instead of the default (log and abort) when the order is broken; empty restores it.
  using ViolationHandler = std::function<void(const vncLock& held, const vncLock& wanted)>;
  static void SetViolationHandler(ViolationHandler handler);

 private:
  friend class vncCondition;
  void Acquire(std::unique_lock<std::mutex>& inner, int depth);  // waits until free, then owns
  int ReleaseAll(std::unique_lock<std::mutex>& inner);           // gives up every level

  const vncLockLevel level_;
  const char* const name_;
  mutable std::mutex inner_;
  std::condition_variable free_;
  std::thread::id owner_;
  int depth_ = 0;
};

// Holds a vncLock for one scope.
class vncLockGuard {
 public:
  explicit vncLockGuard(vncLock& lock) : lock_(lock) { lock_.Lock(); }
  ~vncLockGuard() { lock_.Unlock(); }
  vncLockGuard(const vncLockGuard&) = delete;
  vncLockGuard& operator=(const vncLockGuard&) = delete;

 private:
  vncLock& lock_;
};

// A condition bound to one vncLock. Waiting gives up every level the caller holds and takes
// them all back before returning; the caller must hold the lock.
class vncCondition {
 public:
  explicit vncCondition(vncLock& lock) : lock_(lock) {}
  vncCondition(const vncCondition&) = delete;
  vncCondition& operator=(const vncCondition&) = delete;

  void Wait();
  bool WaitFor(std::uint32_t milliseconds);  // false when the time ran out without a signal
  void Signal();
  void Broadcast();

 private:
  vncLock& lock_;
  std::condition_variable cv_;
  std::uint64_t signals_ = 0;  // guarded by the lock's inner mutex
};
