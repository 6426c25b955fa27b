// Internal to win/ui: the process's table of window classes, windows and thread queues, all
// guarded by one lock that is never held while a window procedure runs.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "win/core/Clock.h"
#include "win/ui/Messages.h"
#include "win/ui/WindowFrame.h"

namespace win::detail {

class ThreadQueue;

// A message sent from another thread, waiting for the target thread to run its procedure.
struct SentMessage {
  enum class State { Queued, Running, Done, Failed };
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  std::shared_ptr<ThreadQueue> sender;
  LRESULT result = 0;
  State state = State::Queued;
};

struct Timer {
  HWND hwnd;
  UINT_PTR id;
  std::uint64_t periodMs;
  std::uint64_t dueMs;  // on the layer's clock
};

class ThreadQueue {
 public:
  explicit ThreadQueue(DWORD id) : threadId(id) {}

  const DWORD threadId;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMessage>> incoming;
  std::vector<Timer> timers;  // in the order they were set
  bool quitPosted = false;
  int quitCode = 0;
  bool newInput = false;  // something was posted since the last GetMessage or PeekMessage
  bool ending = false;    // the thread is ending: posts and sends to it fail
  HWND focus = nullptr;   // the thread's window with the keyboard focus
  ClockCondition wake;    // notified whenever any of the above changes
};

struct WindowClass {
  std::string name;
  UINT style;
  WNDPROC proc;
  int extraBytes;
  ATOM atom;
  void* background = nullptr;  // WNDCLASS::hbrBackground
  HICON icon = nullptr;
  HCURSOR cursor = nullptr;
  int windows = 0;
};

struct Window {
  HWND handle;
  std::shared_ptr<WindowClass> windowClass;
  std::shared_ptr<ThreadQueue> queue;  // of the thread that created it
  WNDPROC proc;
  HWND parent;  // child windows only
  HWND owner;   // top-level windows only
  UINT_PTR id;
  DWORD style;
  DWORD exStyle;
  std::string text;
  LONG_PTR userData = 0;
  std::vector<unsigned char> extra;
  bool destroying = false;
  WindowFrame frame;  // place, update area, surface
  HICON bigIcon = nullptr, smallIcon = nullptr;  // WM_SETICON
  POINT minTrack{};                               // WM_GETMINMAXINFO's, when last shown
  RECT managerFrame{};  // the window manager's frame around it (border widths); see GetManagerFrame
  bool managerFramed = false;
};

struct UiState {
  std::mutex lock;
  std::map<std::uintptr_t, Window> windows;  // by handle, which is also the order of creation
  std::map<std::string, std::shared_ptr<WindowClass>> classes;  // by lower-case name
  std::unordered_map<DWORD, std::shared_ptr<ThreadQueue>> queues;
  std::uintptr_t nextHandle = 0x10010;
  ATOM nextAtom = 0xC000;

  Window* Find(HWND hwnd);
  // Find, failing with ERROR_INVALID_WINDOW_HANDLE as the last error.
  Window* FindOrFail(HWND hwnd);
};

UiState& State();

// Under the lock: takes a window out of the table with its timers and posted messages.
void RemoveWindow(UiState& state, HWND hwnd);

// The calling thread's queue, made on first use; the thread's windows are destroyed when it ends.
// Never call it while holding the lock.
const std::shared_ptr<ThreadQueue>& CurrentQueue();

// Runs every message sent to the queue by other threads. The lock is held on entry and on return
// and released around each procedure.
void ServeIncoming(ThreadQueue& queue, std::unique_lock<std::mutex>& lock);

// Under the lock: ends a sent message and wakes its sender.
void Complete(SentMessage& sent, SentMessage::State state, LRESULT result);

std::string LowerAscii(const char* text);

}  // namespace win::detail
