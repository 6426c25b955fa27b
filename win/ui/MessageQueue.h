// Per-thread message queues: posting, getting and dispatching, sending across threads, modal loops.
#pragma once

#include <cstddef>
#include <functional>

#include "win/ui/Messages.h"

namespace win {

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT PM_NOYIELD = 0x0002;

constexpr UINT SMTO_NORMAL = 0x0000;
constexpr UINT SMTO_BLOCK = 0x0001;  // run no sent messages while waiting
constexpr UINT SMTO_ABORTIFHUNG = 0x0002;
constexpr UINT SMTO_NOTIMEOUTIFNOTHUNG = 0x0008;

// Posted messages waiting in one queue; a post beyond fails with ERROR_NOT_ENOUGH_QUOTA.
constexpr std::size_t kMaxPostedMessages = 10000;

DWORD GetCurrentThreadId();

// A thread gets its queue with its first window or its first call below that reads, waits or sends.

// Queues a message for the window's thread; a null window posts a thread message to the caller.
BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Fails with ERROR_INVALID_THREAD_ID when that thread has no queue.
BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
namespace detail {
// A key message of the X keyboard, with the keysym its layout gave the key (KeyMessageKeysym).
BOOL PostKeyMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, DWORD keysym);
}  // namespace detail
void PostQuitMessage(int exitCode);

// Messages that other threads sent are run first; then come posted messages in order, then WM_QUIT,
// then WM_TIMER of a due timer. A window filter takes that window and its children (no thread
// messages); filterMin = filterMax = 0 takes every message. GetMessage waits, and gives > 0, 0 for
// WM_QUIT (wParam holds the exit code), or -1 for an invalid window filter.
BOOL GetMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax);
BOOL PeekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
// Waits until something was posted after the last GetMessage or PeekMessage or a timer is due,
// running sent messages meanwhile.
BOOL WaitMessage();
BOOL TranslateMessage(const MSG* msg);  // nothing to translate: always FALSE
// Calls the procedure of a window of the calling thread; thread messages go nowhere.
LRESULT DispatchMessage(const MSG* msg);

// Same thread: calls the procedure. Another thread's window: waits for its result and runs the
// messages sent to this thread meanwhile, so threads sending to each other do not block; 0 at once
// when the window is gone or its thread is ending, and when that thread ends before answering.
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// As SendMessage, giving non-zero with the result in *result, or 0 with ERROR_TIMEOUT when no
// result came within timeoutMs on the layer's clock. A message not yet begun is then withdrawn; one
// already running finishes later, so what lParam points to must outlive it. For a window of another
// process the time-out runs in real time.
LRESULT SendMessageTimeout(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs,
                           DWORD_PTR* result);

// The loop of modal dialogs and boxes: gets and dispatches the thread's messages until done() holds,
// checked before each message (another thread that makes it hold posts a message to wake the loop).
// preTranslate sees each message after the application's hook and returns true for those it handled. WM_QUIT ends the loop
// and is posted again for the outer loop; the result is then false.
bool RunModalLoop(const std::function<bool()>& done, const std::function<bool(MSG&)>& preTranslate = nullptr);
// An exception that leaves a window procedure dispatched by RunModalLoop goes to this handler,
// called inside the catch (it may rethrow with `throw;` what it does not handle); the loop then
// goes on. Without a handler the exception leaves the loop. Process-wide; null removes it.
void SetModalFailureHandler(std::function<void()> handler);
// The application's own translation of the messages its main loop gets (its accelerators): every
// modal loop runs it first too, so the application's shortcuts work while a dialog, box or menu
// is up. It returns true for a message it handled, which goes no further. Its exceptions go to the
// failure handler above. Process-wide; null removes it.
void SetPreTranslateHook(std::function<bool(MSG&)> hook);

}  // namespace win
