// The process's window and queue table, the per-thread queues and their end with the thread.
#include "win/ui/UiState.h"

#include <unistd.h>

#include "win/core/AsciiCase.h"
#include "win/ui/Errors.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Window.h"

namespace win {

// Keeps the table of windows and thread queues behind one lock and ties each queue to its thread.
// A thread's first CurrentQueue call makes a QueueOwner, which enters the queue in the table; as
// the thread ends, its destructor fails waiting senders, destroys the thread's windows and takes
// the queue out. ServeIncoming runs the messages sent to a queue, and Complete wakes their
// senders. The helpers that take the state or a queue expect the lock to be held already. The
// thread id is asked from the system once per thread.
DWORD GetCurrentThreadId() {
  thread_local const DWORD id = static_cast<DWORD>(gettid());
  return id;
}

namespace detail {

namespace {

void FailIncoming(ThreadQueue& queue) {
  for (auto& sent : queue.incoming) Complete(*sent, SentMessage::State::Failed, 0);
  queue.incoming.clear();
}

// The first top-level window of the queue's thread; children go with their parents.
HWND FirstTopLevelWindow(UiState& state, const ThreadQueue& queue) {
  for (auto& [key, window] : state.windows) {
    if (window.queue.get() == &queue && window.parent == nullptr && !window.destroying) return window.handle;
  }
  return nullptr;
}

// Lives in thread-local storage: its destructor runs as the thread ends.
class QueueOwner {
 public:
  QueueOwner() : queue_(std::make_shared<ThreadQueue>(GetCurrentThreadId())) {
    UiState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.queues[queue_->threadId] = queue_;
  }

  ~QueueOwner() {
    UiState& state = State();
    std::unique_lock<std::mutex> lock(state.lock);
    queue_->ending = true;
    FailIncoming(*queue_);
    // Searched afresh each round, because DestroyWindow runs with the lock released and other
    // windows may come or go meanwhile.
    for (HWND hwnd = FirstTopLevelWindow(state, *queue_); hwnd != nullptr;
         hwnd = FirstTopLevelWindow(state, *queue_)) {
      lock.unlock();
      const BOOL destroyed = DestroyWindow(hwnd);
      lock.lock();
      // A window that refuses to go would be found again forever; the sweep below removes it
      // instead.
      if (!destroyed) break;
    }
    // Whatever is left (a window whose destruction was under way) cannot outlive its thread.
    std::vector<HWND> left;
    // Collected first, since RemoveWindow erases from the map this loop walks.
    for (auto& [key, window] : state.windows) {
      if (window.queue == queue_) left.push_back(window.handle);
    }
    for (HWND hwnd : left) RemoveWindow(state, hwnd);
    // Messages may have been queued while the lock was open for DestroyWindow, so their senders
    // are released too.
    FailIncoming(*queue_);
    queue_->posted.clear();
    queue_->timers.clear();
    auto it = state.queues.find(queue_->threadId);
    // The entry is erased only if it is still this queue, not another one under the same id.
    if (it != state.queues.end() && it->second == queue_) state.queues.erase(it);
  }

  QueueOwner(const QueueOwner&) = delete;
  QueueOwner& operator=(const QueueOwner&) = delete;

  std::shared_ptr<ThreadQueue> queue_;
};

}  // namespace

void RemoveWindow(UiState& state, HWND hwnd) {
  Window* window = state.Find(hwnd);
  if (window == nullptr) return;
  --window->windowClass->windows;
  for (auto& [key, other] : state.windows) {
    // Windows owned by this one stay and merely lose their owner.
    if (other.owner == hwnd) other.owner = nullptr;
  }
  auto& timers = window->queue->timers;
  std::erase_if(timers, [hwnd](const Timer& t) { return t.hwnd == hwnd; });
  std::erase_if(window->queue->posted, [hwnd](const MSG& m) { return m.hwnd == hwnd; });
  // Comes last, as window points into the entry being erased.
  state.windows.erase(reinterpret_cast<std::uintptr_t>(hwnd));
}

// Leaves the last error alone, unlike FindOrFail. The pointer holds only while the entry exists,
// so look it up again after releasing the lock.
Window* UiState::Find(HWND hwnd) {
  auto it = windows.find(reinterpret_cast<std::uintptr_t>(hwnd));
  return it == windows.end() ? nullptr : &it->second;
}

Window* UiState::FindOrFail(HWND hwnd) {
  Window* w = Find(hwnd);
  if (w == nullptr) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

UiState& State() {
  // Never destroyed: threads may still end, and destroy their windows, while static objects go away.
  static UiState* state = new UiState;
  return *state;
}

const std::shared_ptr<ThreadQueue>& CurrentQueue() {
  thread_local QueueOwner owner;
  return owner.queue_;
}

void Complete(SentMessage& sent, SentMessage::State state, LRESULT result) {
  sent.result = result;
  sent.state = state;
  // The sender waits on its own queue, so that queue is the one woken.
  sent.sender->wake.NotifyAll();
}

void ServeIncoming(ThreadQueue& queue, std::unique_lock<std::mutex>& lock) {
  UiState& state = State();
  while (!queue.incoming.empty()) {
    std::shared_ptr<SentMessage> sent = std::move(queue.incoming.front());
    // Taken off before the call, so a nested ServeIncoming cannot run the same message twice.
    queue.incoming.pop_front();
    Window* window = state.Find(sent->hwnd);
    if (window == nullptr) {
      Complete(*sent, SentMessage::State::Failed, 0);
      continue;
    }
    // Copied while locked, because the window may be destroyed once the lock is open.
    WNDPROC proc = window->proc;
    sent->state = SentMessage::State::Running;
    lock.unlock();
    LRESULT result = 0;
    try {
      result = proc(sent->hwnd, sent->message, sent->wParam, sent->lParam);
    } catch (...) {
      // The sender gets 0 and does not wait forever, and the lock is held again as the exception
      // leaves, as the caller expects.
      lock.lock();
      Complete(*sent, SentMessage::State::Done, 0);
      throw;
    }
    lock.lock();
    Complete(*sent, SentMessage::State::Done, result);
  }
}

std::string LowerAscii(const char* text) { return FoldCaseAscii(text != nullptr ? text : ""); }

}  // namespace detail
}  // namespace win
