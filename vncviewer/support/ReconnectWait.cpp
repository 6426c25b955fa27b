#include "vncviewer/support/ReconnectWait.h"

#include <condition_variable>
#include <memory>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "morvex/uiHelpers.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/VNCviewerApp.h"
#include "vncviewer/ViewerWindows.h"
#include "win/core/Clock.h"
#include "win/display/Cursor.h"
#include "win/display/Monitors.h"
#include "win/gdi/DrawTypes.h"
#include "win/gdi/PenBrush.h"
#include "win/ui/Controls.h"
#include "win/ui/MessageBox.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Timer.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace {

using namespace reconnectwait;

constexpr char kCaption[] = "Halvek Remote";
constexpr int kWidth = 440, kHeight = 150;
constexpr std::size_t kMaxHost = 255, kMaxLabel = 599;
constexpr win::DWORD kExDialogModalFrame = 0x1;
constexpr win::UINT kMsgStop = win::WM_USER + 1;  // a countdown replaced or stopped from another thread

// The countdown, shared by the window threads of the sessions and the countdown's own thread.
struct Countdown {
  std::mutex lock;
  bool active = false, retry = false, attemptRunning = false;
  const ClientConnection* connection = nullptr;
  std::string host, code;
  int port = 0;
  std::uint64_t startTick = 0, nextTick = 0;
  std::uint64_t generation = 0;
  win::HWND window = nullptr;
  win::HWND label = nullptr;
  int threads = 0;
  std::vector<win::DWORD> threadIds;  // the countdown threads running their loops
  std::condition_variable threadsDone;
};

Countdown& State() {
  static auto* s = new Countdown;  // threads may outlive static destruction
  return *s;
}

void WipeBuffer(char* p, std::size_t n) {
  volatile char* v = p;
  for (std::size_t i = 0; i < n; ++i) v[i] = 0;
}

void WipeText(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// Under the lock: the countdown ends; its window is told when it lives on another thread.
win::HWND StopLocked(Countdown& s) {
  s.active = s.retry = false;
  s.connection = nullptr;
  WipeText(s.code);
  ++s.generation;
  const win::HWND w = s.window;
  s.window = s.label = nullptr;
  return w;
}

void EndWindow(win::HWND w) {
  if (w == nullptr) return;
  win::KillTimer(w, kTimerId);
  if (win::GetWindowThreadProcessId(w, nullptr) == win::GetCurrentThreadId())
    win::DestroyWindow(w);
  else
    win::PostMessage(w, kMsgStop, 0, 0);
}

void RefreshLabel(Countdown& s, std::uint64_t now) {
  const std::uint64_t end = s.startTick + kWindowMs;
  if (s.label != nullptr) win::SetWindowText(s.label, ReconnectWaitText(s.host, now < end ? end - now : 0).c_str());
}

// While an attempt's connect waits, the countdown's window stays live (Cancel, the label); false
// once the countdown ended. A WM_QUIT seen here is left for the thread's loop.
bool KeepWaiting() {
  win::MSG msg{};
  while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) {
    if (msg.message == win::WM_QUIT) {
      win::PostQuitMessage(static_cast<int>(msg.wParam));
      return false;
    }
    win::TranslateMessage(&msg);
    win::DispatchMessage(&msg);
  }
  Countdown& s = State();
  std::lock_guard g(s.lock);
  return s.active;
}

// One connect with the code as the password; true when the session started (its windows are then
// on this thread). It is quiet: a partner that is still rebooting shows no box, and its connect is
// bounded.
bool Attempt() {
  Countdown& s = State();
  std::string host, code;
  int port = 0;
  {
    std::lock_guard g(s.lock);
    if (s.attemptRunning || !s.active) return false;
    s.attemptRunning = true;
    host = s.host;
    code = s.code;
    port = s.port;
  }
  bool started = false;
  if (auto* app = dynamic_cast<VNCviewerApp32*>(VNCviewerApp::Instance())) {
    // The code is this connection's password only: a connect started meanwhile keeps its own.
    VNCOptions options = app->OptionsForSession();
    options.password = code;
    options.quietConnect = true;
    options.connectTimeoutMs = static_cast<int>(kAttemptConnectMs);
    options.connectWait = KeepWaiting;
    WipeText(code);
    started = app->NewConnection(host, port, options);
    WipeText(options.password);
  }
  WipeText(code);
  std::lock_guard g(s.lock);
  s.attemptRunning = false;
  return started;
}

void Tick(win::HWND hwnd) {
  Countdown& s = State();
  bool attempt = false, gaveUp = false;
  std::string host;
  {
    std::lock_guard g(s.lock);
    if (!s.active || s.window != hwnd) return;
    const std::uint64_t now = win::GetTickCount64();
    if (now - s.startTick < kWindowMs + 1) {
      RefreshLabel(s, now);
      if (s.retry && now >= s.nextTick && !s.attemptRunning) {
        s.nextTick = now + kRetryMs;
        attempt = true;
      }
    } else {
      host = s.host;
      StopLocked(s);
      gaveUp = true;
    }
  }
  if (gaveUp) {
    win::KillTimer(hwnd, kTimerId);
    win::DestroyWindow(hwnd);
    std::string text = LoadUiString(3036);
    if (const auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, host);
    win::MessageBox(nullptr, text.c_str(), kCaption, win::MB_OK | win::MB_ICONINFORMATION);
    return;
  }
  if (attempt && Attempt()) {
    win::HWND w = nullptr;
    {
      std::lock_guard g(s.lock);
      if (s.window == hwnd) w = StopLocked(s);
    }
    win::KillTimer(hwnd, kTimerId);
    // The new session's windows keep this thread's loop running.
    win::SetWindowLongPtr(hwnd, win::GWLP_USERDATA, 1);
    if (w != nullptr || win::IsWindow(hwnd)) win::DestroyWindow(hwnd);
  }
}

void CancelFrom(win::HWND hwnd) {
  Countdown& s = State();
  {
    std::lock_guard g(s.lock);
    if (s.window == hwnd) StopLocked(s);
  }
  win::KillTimer(hwnd, kTimerId);
  win::DestroyWindow(hwnd);
}

win::LRESULT WindowProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  switch (message) {
    case win::WM_TIMER:
      if (wParam == kTimerId) Tick(hwnd);
      return 0;
    case win::WM_COMMAND:
      if (win::LOWORD(wParam) == kCancelId || win::LOWORD(wParam) == win::IDCANCEL) CancelFrom(hwnd);
      return 0;
    case win::WM_CLOSE:
      CancelFrom(hwnd);
      return 0;
    case kMsgStop:
      win::DestroyWindow(hwnd);
      return 0;
    case win::WM_DESTROY:
      // A connected attempt leaves the loop to the new session.
      if (win::GetWindowLongPtr(hwnd, win::GWLP_USERDATA) == 0) win::PostQuitMessage(0);
      return 0;
    case win::WM_CTLCOLORSTATIC:  // labels and the check box on the window's face
      return reinterpret_cast<win::LRESULT>(win::GetSysColorBrush(win::COLOR_BTNFACE));
    default:
      return win::DefWindowProc(hwnd, message, wParam, lParam);
  }
}

void RegisterWindowClass() {
  static const bool registered = [] {
    win::WNDCLASS wc;
    wc.lpfnWndProc = &WindowProc;
    wc.lpszClassName = kWindowClass;
    wc.hbrBackground = reinterpret_cast<win::HBRUSH>(static_cast<win::UINT_PTR>(win::COLOR_BTNFACE + 1));
    return win::RegisterClass(wc) != 0;
  }();
  (void)registered;
}

// The window and its two controls; the label is the window's first child.
win::HWND MakeWindow(win::HWND& label) {
  RegisterWindowClass();
  win::RegisterControlClasses();
  const int x = (win::GetSystemMetrics(win::SM_CXSCREEN) - kWidth) / 2;
  const int y = (win::GetSystemMetrics(win::SM_CYSCREEN) - kHeight) / 3;
  const win::HWND hwnd =
      win::CreateWindowEx(win::WS_EX_TOPMOST | kExDialogModalFrame, kWindowClass, kCaption,
                          win::WS_POPUP | win::WS_BORDER | win::WS_SYSMENU | win::WS_DLGFRAME, x, y, kWidth, kHeight,
                          nullptr, 0, nullptr);
  if (hwnd == nullptr) return nullptr;
  const win::HGDIOBJ font = win::GetStockObject(win::DEFAULT_GUI_FONT);
  label = win::CreateWindowEx(0, "STATIC", "", win::WS_CHILD | win::WS_VISIBLE | win::SS_LEFT, 16, 14, 400, 60, hwnd, 0,
                              nullptr);
  const win::HWND cancel = win::CreateWindowEx(0, "BUTTON", LoadUiString(3037).c_str(),
                                               win::WS_CHILD | win::WS_VISIBLE | win::WS_TABSTOP | win::BS_PUSHBUTTON,
                                               320, 78, 96, 26, hwnd, kCancelId, nullptr);
  for (win::HWND c : {label, cancel})
    if (c != nullptr) win::SendMessage(c, win::WM_SETFONT, reinterpret_cast<win::WPARAM>(font), win::TRUE);
  return hwnd;
}

void CountdownThread(std::uint64_t generation) {
  Countdown& s = State();
  {
    win::MSG msg{};
    win::PeekMessage(&msg, nullptr, 0, 0, win::PM_NOREMOVE);  // the queue, before anyone posts to it
    std::lock_guard g(s.lock);
    s.threadIds.push_back(win::GetCurrentThreadId());
  }
  win::HWND label = nullptr;
  const win::HWND hwnd = MakeWindow(label);
  if (hwnd != nullptr) {
    bool current = false;
    {
      std::lock_guard g(s.lock);
      current = s.active && s.generation == generation;
      if (current) {
        s.window = hwnd;
        s.label = label;
        RefreshLabel(s, win::GetTickCount64());
      }
    }
    if (current) {
      win::ShowWindow(hwnd, win::SW_SHOWNOACTIVATE);
      win::SetTimer(hwnd, kTimerId, 1000);
      RunSessionMessageLoop();
    } else {
      win::DestroyWindow(hwnd);
    }
  }
  std::lock_guard g(s.lock);
  std::erase(s.threadIds, win::GetCurrentThreadId());
  --s.threads;
  s.threadsDone.notify_all();
}

}  // namespace

win::HWND CreateReconnectWaitPicture(const std::string& host, std::uint64_t remainingMs) {
  win::HWND label = nullptr;
  const win::HWND hwnd = MakeWindow(label);
  if (label != nullptr) win::SetWindowText(label, ReconnectWaitText(host, remainingMs).c_str());
  if (hwnd != nullptr) win::ShowWindow(hwnd, win::SW_SHOWNOACTIVATE);
  return hwnd;
}

std::string ReconnectWaitText(const std::string& host, std::uint64_t remainingMs) {
  const std::uint64_t seconds = remainingMs / 1000;
  std::string format = LoadUiString(3035);
  // The table's text is not used as a format: the host and the two numbers are put in place.
  char time[32];
  std::snprintf(time, sizeof time, "%d:%02d", int(seconds / 60), int(seconds % 60));
  if (const auto at = format.find("%d:%02d"); at != std::string::npos) format.replace(at, 7, time);
  if (const auto at = format.find("%s"); at != std::string::npos) format.replace(at, 2, host);
  if (format.size() > kMaxLabel) format.resize(kMaxLabel);
  return format;
}

void StartReconnectWait(const ClientConnection* connection, const std::string& host, int port,
                        const std::string& code) {
  Countdown& s = State();
  win::HWND old = nullptr;
  std::uint64_t generation = 0;
  {
    std::lock_guard g(s.lock);
    old = StopLocked(s);
    s.connection = connection;
    s.host = host.substr(0, kMaxHost);
    s.port = port;
    s.code = code;
    s.active = true;
    s.retry = false;
    s.startTick = win::GetTickCount64();
    s.nextTick = s.startTick + kFirstAttemptMs;
    generation = s.generation;
    ++s.threads;
  }
  EndWindow(old);
  try {
    std::thread(CountdownThread, generation).detach();
  } catch (const std::system_error&) {
    std::lock_guard g(s.lock);
    --s.threads;
    StopLocked(s);
  }
}

void ReconnectWaitConnectionLost(const ClientConnection* connection) {
  Countdown& s = State();
  std::lock_guard g(s.lock);
  if (!s.active || connection == nullptr || s.connection != connection) return;
  s.connection = nullptr;
  s.retry = true;
  const std::uint64_t now = win::GetTickCount64();
  if (s.nextTick < now + kRetryMs) s.nextTick = now + kRetryMs;
}

bool IsReconnectWaitFor(const ClientConnection* connection) {
  Countdown& s = State();
  std::lock_guard g(s.lock);
  return s.active && connection != nullptr && s.connection == connection;
}

bool IsReconnectAttemptRunning() {
  Countdown& s = State();
  std::lock_guard g(s.lock);
  return s.attemptRunning;
}

void StopReconnectWait() {
  Countdown& s = State();
  win::HWND w = nullptr;
  {
    std::lock_guard g(s.lock);
    w = StopLocked(s);
  }
  EndWindow(w);
}

bool EndReconnectWait(unsigned limitMs) {
  StopReconnectWait();
  Countdown& s = State();
  std::unique_lock g(s.lock);
  // A thread whose attempt became a session runs that session's loop: it ends too.
  for (win::DWORD id : s.threadIds) win::PostThreadMessage(id, win::WM_QUIT, 0, 0);
  return s.threadsDone.wait_for(g, std::chrono::milliseconds(limitMs), [&] { return s.threads == 0; });
}

win::HWND ReconnectWaitWindow() {
  Countdown& s = State();
  std::lock_guard g(s.lock);
  return s.window;
}

bool WaitReconnectThreads(unsigned limitMs) {
  Countdown& s = State();
  std::unique_lock g(s.lock);
  return s.threadsDone.wait_for(g, std::chrono::milliseconds(limitMs), [&] { return s.threads == 0; });
}

// The served side's answer to a restart request: its code in the parameter, the one-time code as data.
void ClientConnection::ReadRestartResult(const FileTransferHeader& h) {
  constexpr std::uint32_t kMaxRestartText = 64;
  constexpr win::UINT kMsgRestartResult = 34019;
  // A longer code is read and dropped: the frame then gets an empty one.
  const std::uint32_t kept = h.length > kMaxRestartText ? 0 : h.length;
  if (kept != h.length) DiscardBytes(h.length);
  auto text = std::make_unique<char[]>(kept + 1);
  if (kept > 0) ReadExact(text.get(), kept);
  text[kept] = '\0';
  if (m_hwndFrame == nullptr) {
    WipeBuffer(text.get(), kept);
    return;
  }
  char* raw = text.release();
  if (!win::PostMessage(m_hwndFrame, kMsgRestartResult, h.Param16(), reinterpret_cast<win::LPARAM>(raw))) {
    WipeBuffer(raw, kept);
    delete[] raw;
  }
}
