// Posting, getting, waiting and sending on the per-thread queues of the window table.
#include "win/ui/MessageQueue.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "win/ui/Errors.h"
#include "win/ui/KeyboardState.h"
#include "win/ui/RemoteWindows.h"
#include "win/ui/MouseTrack.h"
#include "win/ui/UiState.h"
#include "win/ui/Window.h"
#include "win/ui/WindowFrame.h"
#include "win/ui/WindowGeometry.h"

namespace win {

using detail::SentMessage;
using detail::State;
using detail::ThreadQueue;
using detail::UiState;
using detail::Window;

namespace {

// Both bounds 0 mean no filter. Otherwise both ends count: 0x100 to 0x108 lets 0x100 and 0x108
// through, while a minimum of 5 with a maximum of 0 lets nothing through.
bool InRange(UINT message, UINT filterMin, UINT filterMax) {
  return (filterMin == 0 && filterMax == 0) || (message >= filterMin && message <= filterMax);
}

// Under the lock: whether a message for hwnd passes a window filter.
bool PassesWindowFilter(UiState& state, HWND hwnd, HWND filter) {
  if (filter == nullptr) return true;
  // Climbs from the message's window through its parents, so a filter on a dialog also takes the
  // messages of its controls. A window that is no longer in the table ends the climb and its
  // message does not pass.
  for (Window* w = state.Find(hwnd); w != nullptr; w = state.Find(w->parent)) {
    if (w->handle == filter) return true;
  }
  return false;
}

// Under the lock: runs sent messages, then takes the next message that passes the filters.
bool NextMessage(ThreadQueue& queue, std::unique_lock<std::mutex>& lock, MSG* msg, HWND filter, UINT filterMin,
                 UINT filterMax, bool remove) {
  // Runs before any filter is looked at, so a sender on another thread gets its answer even from a
  // get or peek that matches nothing.
  detail::ServeIncoming(queue, lock);
  UiState& state = State();
  // Marks everything queued so far as seen, including messages the filters skip or a peek leaves
  // behind. WaitMessage then blocks until something newer arrives.
  queue.newInput = false;
  for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
    if (InRange(it->message, filterMin, filterMax) && PassesWindowFilter(state, it->hwnd, filter)) {
      *msg = *it;
      if (remove) queue.posted.erase(it);
      return true;
    }
  }
  const std::uint64_t now = GetTickCount64();
  // WM_QUIT is a flag and not a queue entry: it comes out once no posted message matches, so
  // messages posted before or after PostQuitMessage are delivered first. A get limited to one
  // window does not see it.
  if (queue.quitPosted && filter == nullptr && InRange(WM_QUIT, filterMin, filterMax)) {
    *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue.quitCode), 0, static_cast<DWORD>(now)};
    if (remove) queue.quitPosted = false;
    return true;
  }
  // WM_PAINT stays pending until the window is validated, and comes before timers.
  if (InRange(WM_PAINT, filterMin, filterMax)) {
    if (HWND paint = detail::PendingPaint(state, queue, filter)) {
      *msg = MSG{paint, WM_PAINT, 0, 0, static_cast<DWORD>(now)};
      return true;
    }
  }
  if (!InRange(WM_TIMER, filterMin, filterMax)) return false;
  detail::Timer* due = nullptr;
  // Picks the most overdue timer: at 1000, one due at 970 wins over one due at 990. On a tie the
  // earlier in the list wins.
  for (detail::Timer& timer : queue.timers) {
    if (timer.dueMs <= now && (due == nullptr || timer.dueMs < due->dueMs) &&
        PassesWindowFilter(state, timer.hwnd, filter)) {
      due = &timer;
    }
  }
  if (due == nullptr) return false;
  *msg = MSG{due->hwnd, WM_TIMER, due->id, 0, static_cast<DWORD>(now)};
  // Counted from now and not from the missed time: with a period of 100, a timer due at 1000 and
  // taken at 1350 is next due at 1450. A peek without removal leaves the timer due.
  if (remove) due->dueMs = now + due->periodMs;  // a late timer does not catch up: one message
  return true;
}

// Without timers this gives kNoDeadline, so the waits below end only by a wake.
std::uint64_t NextTimerDue(const ThreadQueue& queue) {
  std::uint64_t next = ClockCondition::kNoDeadline;
  for (const detail::Timer& timer : queue.timers) next = std::min(next, timer.dueMs);
  return next;
}

bool AnyTimerDue(const ThreadQueue& queue) { return NextTimerDue(queue) <= GetTickCount64(); }

// Under the lock.
BOOL PostTo(ThreadQueue& queue, const MSG& msg, DWORD goneError) {
  // A queue that is ending takes nothing more. The caller picks the error, as it knows whether a
  // window or a thread id was addressed.
  if (queue.ending) {
    SetLastError(goneError);
    return FALSE;
  }
  // A full queue refuses the new message and keeps the older ones.
  if (queue.posted.size() >= kMaxPostedMessages) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  queue.posted.push_back(msg);
  // Set before the wake and under the same lock, so a thread in WaitMessage finds it true when it
  // looks again.
  queue.newInput = true;
  queue.wake.NotifyAll();
  return TRUE;
}

// Takes one of three routes: RemoteSend for a remote window, a direct call for a window of this
// thread, or the owner thread's incoming list, where the sender waits for the answer. The deadline
// has no effect on the direct call.
bool Send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, std::uint64_t deadline,
          LRESULT* result) {
  *result = 0;
  if (detail::IsRemoteWindow(hwnd)) {
    const std::uint64_t now = GetTickCount64();
    // Turns the absolute deadline into a remaining time: 5000 at 4700 gives 300. A passed deadline
    // gives 0, as the unsigned subtraction would wrap to a huge wait. Even a send without a
    // deadline is limited here, by kRemoteSendLimitMs.
    const UINT timeoutMs = deadline == ClockCondition::kNoDeadline ? kRemoteSendLimitMs
                           : deadline <= now                     ? 0
                           : static_cast<UINT>(std::min<std::uint64_t>(deadline - now, 0xFFFFFFFF));
    return detail::RemoteSend(hwnd, message, wParam, lParam, flags, timeoutMs, result);
  }
  UiState& state = State();
  std::shared_ptr<ThreadQueue> target;
  WNDPROC proc = nullptr;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    Window* window = state.FindOrFail(hwnd);
    if (window == nullptr) return false;
    if (window->queue->threadId == GetCurrentThreadId()) {
      proc = window->proc;
    } else {
      target = window->queue;
    }
  }
  // Called after the lock is released, because a window procedure may itself send, post or get
  // messages, which take the same lock.
  if (proc != nullptr) {
    *result = proc(hwnd, message, wParam, lParam);
    return true;
  }

  const std::shared_ptr<ThreadQueue>& self = detail::CurrentQueue();
  std::unique_lock<std::mutex> lock(state.lock);
  Window* window = state.Find(hwnd);
  // The lock was free since the first lookup, so the window may have gone or its handle may now
  // belong to another queue. An ending queue would leave the sender waiting.
  if (window == nullptr || window->queue != target || target->ending) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  // Shared by both threads: the sender may time out and leave while the receiver is still working
  // on the message.
  auto sent = std::make_shared<SentMessage>(SentMessage{hwnd, message, wParam, lParam, self});
  target->incoming.push_back(sent);
  target->wake.NotifyAll();
  // Serving while waiting keeps two threads that send to each other from blocking: if A sends to B
  // and B's handler sends back to A, A answers from inside this loop. SMTO_BLOCK gives that up.
  const bool serve = (flags & SMTO_BLOCK) == 0;
  for (;;) {
    // Checked before the deadline, so an answer that is already there counts even when time has
    // run out.
    if (sent->state == SentMessage::State::Done) {
      *result = sent->result;
      return true;
    }
    if (sent->state == SentMessage::State::Failed) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    if (serve && !self->incoming.empty()) {
      detail::ServeIncoming(*self, lock);
      continue;
    }
    if (deadline != ClockCondition::kNoDeadline && GetTickCount64() >= deadline) {
      // A message not yet started is withdrawn and will not run. One already started runs to its
      // end, and its result is dropped.
      if (sent->state == SentMessage::State::Queued) std::erase(target->incoming, sent);
      SetLastError(ERROR_TIMEOUT);
      return false;
    }
    self->wake.WaitUntil(lock, deadline);
  }
}

}  // namespace

// A null hwnd posts to the calling thread's own queue. For a local window the lock is held from
// the lookup through the posting, so the window cannot leave the table in between.
BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (detail::IsRemoteWindow(hwnd)) return detail::RemotePost(hwnd, message, wParam, lParam);
  std::shared_ptr<ThreadQueue> queue;
  if (hwnd == nullptr) queue = detail::CurrentQueue();
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (hwnd != nullptr) {
    Window* window = state.FindOrFail(hwnd);
    if (window == nullptr) return FALSE;
    queue = window->queue;
  }
  return PostTo(*queue, MSG{hwnd, message, wParam, lParam, GetTickCount()}, ERROR_INVALID_WINDOW_HANDLE);
}

// Posts like PostMessage, but to local windows only and with the keysym carried in the message.
BOOL detail::PostKeyMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, DWORD keysym) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* window = state.FindOrFail(hwnd);
  if (window == nullptr) return FALSE;
  MSG msg{hwnd, message, wParam, lParam, GetTickCount()};
  msg.keysym = keysym;
  return PostTo(*window->queue, msg, ERROR_INVALID_WINDOW_HANDLE);
}

BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  auto it = state.queues.find(threadId);
  // A thread without a queue is refused; none is created for it here.
  if (it == state.queues.end()) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  return PostTo(*it->second, MSG{nullptr, message, wParam, lParam, GetTickCount()}, ERROR_INVALID_THREAD_ID);
}

void PostQuitMessage(int exitCode) {
  const auto& queue = detail::CurrentQueue();
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  // Bypasses PostTo, so a full queue cannot refuse it. A second call before WM_QUIT is taken
  // replaces the exit code, and only one WM_QUIT comes out.
  queue->quitPosted = true;
  queue->quitCode = exitCode;
  queue->newInput = true;
  queue->wake.NotifyAll();
}

// Gives -1 on failure, 0 for WM_QUIT and TRUE otherwise. A loop that tests only for nonzero would
// run on after a failure with a message that was not filled in.
BOOL GetMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  if (msg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  const auto& queue = detail::CurrentQueue();
  UiState& state = State();
  std::unique_lock<std::mutex> lock(state.lock);
  for (;;) {
    if (hwnd != nullptr && state.Find(hwnd) == nullptr) {  // also when it went while waiting
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return -1;
    }
    if (NextMessage(*queue, lock, msg, hwnd, filterMin, filterMax, true)) {
      detail::NoteKeyMessage(*msg);
      return msg->message == WM_QUIT ? FALSE : TRUE;
    }
    // Sleeps until a wake or the earliest timer, then starts over with the window check, since a
    // wake does not say what came.
    queue->wake.WaitUntil(lock, NextTimerDue(*queue));
  }
}

BOOL PeekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
  if (msg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto& queue = detail::CurrentQueue();
  UiState& state = State();
  std::unique_lock<std::mutex> lock(state.lock);
  if (hwnd != nullptr && state.Find(hwnd) == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const bool remove = (removeFlags & PM_REMOVE) != 0;
  if (!NextMessage(*queue, lock, msg, hwnd, filterMin, filterMax, remove)) return FALSE;
  // Only a message that is taken is noted, so a key that is first peeked and then removed counts
  // once.
  if (remove) detail::NoteKeyMessage(*msg);
  return TRUE;
}

BOOL WaitMessage() {
  const auto& queue = detail::CurrentQueue();
  UiState& state = State();
  std::unique_lock<std::mutex> lock(state.lock);
  for (;;) {
    detail::ServeIncoming(*queue, lock);
    // The flag is not cleared here: repeated calls return at once until the thread gets or peeks.
    if (queue->newInput || AnyTimerDue(*queue)) return TRUE;
    queue->wake.WaitUntil(lock, NextTimerDue(*queue));
  }
}

// Makes no character message from a key; a loop behaves the same with or without this call.
BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessage(const MSG* msg) {
  // Thread messages and WM_QUIT have no window, so a loop must handle them before it dispatches.
  if (msg == nullptr || msg->hwnd == nullptr) return 0;
  WNDPROC proc = nullptr;
  {
    UiState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    Window* window = state.Find(msg->hwnd);
    if (window == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    if (window->queue->threadId != GetCurrentThreadId()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
    proc = window->proc;
  }
  // Answered here and not passed on to the window's procedure.
  if (msg->message == detail::kSizedByDisplay) {
    detail::AnswerSizing(msg->hwnd, msg->wParam);
    return 0;
  }
  // The pointer's shape is asked for before each move and press the display gives the window
  // under it; a move with a button held belongs to the press, which keeps its shape.
  const bool move = msg->message == WM_MOUSEMOVE && (msg->wParam & (MK_LBUTTON | MK_RBUTTON | MK_MBUTTON)) == 0;
  const bool press = msg->message == WM_LBUTTONDOWN || msg->message == WM_RBUTTONDOWN || msg->message == WM_MBUTTONDOWN;
  if ((move || press) && detail::WindowUnderPointer() == msg->hwnd)
    SendMessage(msg->hwnd, WM_SETCURSOR, reinterpret_cast<WPARAM>(msg->hwnd),
                MAKELPARAM(static_cast<int>(HTCLIENT), static_cast<int>(msg->message)));
  return proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  // A failed send also gives 0, which the caller cannot tell from a procedure that answered 0.
  Send(hwnd, message, wParam, lParam, SMTO_NORMAL, ClockCondition::kNoDeadline, &result);
  return result;
}

LRESULT SendMessageTimeout(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs,
                           DWORD_PTR* result) {
  LRESULT value = 0;
  // With a timeout of 0 the deadline is already reached, so a message to another local thread is
  // normally withdrawn unless it is answered at once.
  const bool ok = Send(hwnd, message, wParam, lParam, flags, GetTickCount64() + timeoutMs, &value);
  if (result != nullptr) *result = static_cast<DWORD_PTR>(value);
  return ok ? TRUE : FALSE;
}

namespace {
std::mutex modalFailureLock;
std::function<void()> modalFailureHandler;  // guarded by modalFailureLock
std::function<bool(MSG&)> preTranslateHook;  // guarded by modalFailureLock
}  // namespace

void SetPreTranslateHook(std::function<bool(MSG&)> hook) {
  std::lock_guard<std::mutex> guard(modalFailureLock);
  preTranslateHook = std::move(hook);
}

void SetModalFailureHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> guard(modalFailureLock);
  modalFailureHandler = std::move(handler);
}

// True once done() holds, false after WM_QUIT or a failed get. done() is tested only between
// messages, so whoever makes it true from outside the loop must also post one to this thread, or
// the loop sleeps on.
bool RunModalLoop(const std::function<bool()>& done, const std::function<bool(MSG&)>& preTranslate) {
  MSG msg;
  while (!done()) {
    const BOOL got = GetMessage(&msg, nullptr, 0, 0);
    if (got == 0) {
      // Posted again because taking it cleared the flag: each enclosing loop, out to the thread's
      // main one, has to see it and end too.
      PostQuitMessage(static_cast<int>(msg.wParam));
      return false;
    }
    if (got < 0) return false;
    std::function<bool(MSG&)> hook;
    {
      std::lock_guard<std::mutex> guard(modalFailureLock);
      // Copied and then called without the lock, as the hook may replace itself or open another
      // modal loop, which takes this lock. A new hook applies from the next message on.
      hook = preTranslateHook;
    }
    // The loop's own translation dispatches too (a dialog's keys to its controls): it fails as
    // a dispatch does.
    try {
      if (hook && hook(msg)) continue;
      if (preTranslate && preTranslate(msg)) continue;
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    } catch (...) {
      std::function<void()> handler;
      {
        std::lock_guard<std::mutex> guard(modalFailureLock);
        handler = modalFailureHandler;
      }
      // Without a handler the exception leaves the loop. With one, it runs inside the catch, so it
      // can rethrow to inspect the exception; if it returns, the loop goes on with the next
      // message.
      if (!handler) throw;
      handler();
    }
  }
  return true;
}

}  // namespace win
