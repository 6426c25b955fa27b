// Re-entrant served-side locks: ownership by thread id and depth, the per-thread list of held
// locks that the debug order check walks, and conditions that release every level while waiting.
#include "morvex/vncLock.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "morvex/vncLog.h"

namespace {

#ifdef NDEBUG
constexpr bool kCheckOrder = false;
#else
constexpr bool kCheckOrder = true;
#endif

// Locks this thread owns, in the order it took them (first acquisitions only).
thread_local std::vector<const vncLock*> t_held;

std::mutex g_handlerMutex;  // leaf: guards the handler only
vncLock::ViolationHandler g_handler;

void ReportViolation(const vncLock& held, const vncLock& wanted) {
  vncLock::ViolationHandler handler;
  {
    std::lock_guard<std::mutex> g(g_handlerMutex);
    handler = g_handler;
  }
  if (handler) {
    handler(held, wanted);
    return;
  }
  vnclog.Print(LL_ERROR, VNCLOG("lock order broken: %s taken while holding %s"), wanted.Name(), held.Name());
  std::abort();
}

void CheckOrder(const vncLock& wanted) {
  if (!kCheckOrder) return;
  for (const vncLock* held : t_held) {
    if (static_cast<int>(held->Level()) >= static_cast<int>(wanted.Level())) {
      ReportViolation(*held, wanted);
      return;
    }
  }
}

void NoteHeld(const vncLock* lock) {
  if (kCheckOrder) t_held.push_back(lock);
}

void NoteReleased(const vncLock* lock) {
  if (!kCheckOrder) return;
  auto it = std::find(t_held.rbegin(), t_held.rend(), lock);
  if (it != t_held.rend()) t_held.erase(std::next(it).base());
}

}  // namespace

vncLock::vncLock(vncLockLevel level, const char* name) : level_(level), name_(name) {}

vncLock::~vncLock() = default;

bool vncLock::OrderCheckEnabled() { return kCheckOrder; }

void vncLock::SetViolationHandler(ViolationHandler handler) {
  std::lock_guard<std::mutex> g(g_handlerMutex);
  g_handler = std::move(handler);
}

void vncLock::Lock() {
  std::unique_lock<std::mutex> inner(inner_);
  if (owner_ == std::this_thread::get_id()) {
    ++depth_;
    return;
  }
  inner.unlock();
  CheckOrder(*this);  // outside the inner mutex: the handler may log
  inner.lock();
  Acquire(inner, 1);
  NoteHeld(this);
}

void vncLock::Unlock() {
  std::unique_lock<std::mutex> inner(inner_);
  if (owner_ != std::this_thread::get_id() || depth_ <= 0) return;  // not ours: ignore
  if (--depth_ == 0) {
    owner_ = std::thread::id();
    // Notified before the inner mutex goes: the next owner may destroy the lock (a server that
    // waited for its last client) as soon as it has it.
    free_.notify_one();
    inner.unlock();
    NoteReleased(this);
  }
}

bool vncLock::HeldByMe() const {
  std::lock_guard<std::mutex> inner(inner_);
  return owner_ == std::this_thread::get_id();
}

void vncLock::Acquire(std::unique_lock<std::mutex>& inner, int depth) {
  free_.wait(inner, [this] { return owner_ == std::thread::id(); });
  owner_ = std::this_thread::get_id();
  depth_ = depth;
}

int vncLock::ReleaseAll(std::unique_lock<std::mutex>&) {
  int depth = depth_;
  depth_ = 0;
  owner_ = std::thread::id();
  free_.notify_one();
  return depth;
}

void vncCondition::Wait() {
  std::unique_lock<std::mutex> inner(lock_.inner_);
  if (lock_.owner_ != std::this_thread::get_id()) return;  // a wait without the lock is a no-op
  std::uint64_t seen = signals_;
  int depth = lock_.ReleaseAll(inner);
  cv_.wait(inner, [&] { return signals_ != seen; });
  lock_.Acquire(inner, depth);
}

bool vncCondition::WaitFor(std::uint32_t milliseconds) {
  std::unique_lock<std::mutex> inner(lock_.inner_);
  if (lock_.owner_ != std::this_thread::get_id()) return false;
  std::uint64_t seen = signals_;
  int depth = lock_.ReleaseAll(inner);
  bool signalled = cv_.wait_for(inner, std::chrono::milliseconds(milliseconds), [&] { return signals_ != seen; });
  lock_.Acquire(inner, depth);
  return signalled;
}

void vncCondition::Signal() {
  std::lock_guard<std::mutex> inner(lock_.inner_);
  ++signals_;
  cv_.notify_one();
}

void vncCondition::Broadcast() {
  std::lock_guard<std::mutex> inner(lock_.inner_);
  ++signals_;
  cv_.notify_all();
}
