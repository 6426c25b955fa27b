// A viewer session's windows as the connection sees them, the password dialog and the factories.
#include "vncviewer/ViewerWindows.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "morvex/uiHelpers.h"
#include "morvex/vncLog.h"
#include "res/Resources.h"
#include "vncviewer/AccelKeys.h"
#include "vncviewer/Exception.h"
#include "win/display/Input.h"
#include "win/display/Keys.h"
#include "win/ui/Attention.h"
#include "win/ui/Dialog.h"
#include "win/ui/Flash.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Paint.h"
#include "win/ui/WindowGeometry.h"

namespace {

constexpr win::UINT kPasswordDialogId = 1080;
constexpr int kPasswordEditId = 1015;
// The size counts the terminating zero, so a password holds at most 255 characters.
constexpr int kPasswordField = 256;
constexpr win::DWORD kBellFrequency = 440, kBellDuration = 125;
constexpr win::UINT kAsteriskSound = 0x40;
constexpr win::WPARAM kSysCommandChat = 2054;
// Goes to the view window, unlike the header's kMsg messages, which go to the frame.
constexpr win::UINT kMsgUpdateDrawn = 1027;

// Lives on AskPassword's stack and reaches the dialog procedure through lParam, so it is valid
// only while the modal dialog runs.
struct PasswordRun {
  WindowedUi* ui;
  std::string text;
  bool ok = false;
};

// Clearing alone only resets the length. The writes go through a volatile pointer so the compiler
// may not drop them as dead stores.
void WipeString(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

}  // namespace

// False for every thread until CreateWindows has recorded the window thread's id.
bool WindowedUi::OnWindowThread() const { return m_windowThread == win::GetCurrentThreadId(); }

void WindowedUi::CreateWindows(ClientConnection& conn) {
  // A session's failure in a window procedure under a dialog, box or menu of the session ends
  // that session through its reading thread, as in RunSessionMessageLoop; the modal loop goes on.
  static std::once_flag handlerSet;
  // The handler and the hook are shared by the whole process, so they are set once however many
  // sessions open windows.
  std::call_once(handlerSet, [] {
    win::SetModalFailureHandler([] {
      try {
        // Rethrows the exception being handled to learn its type, so the handler must be called
        // from inside a catch block. Types other than Exception pass on to the caller.
        throw;
      } catch (const Exception& e) {
        vnclog.Print(1, "Window message failed in a modal loop: %s\n", e.Message());
      }
    });
    // The accelerators work under the session's dialogs, boxes and menus as in its main loop.
    win::SetPreTranslateHook([](win::MSG& msg) { return AccelKeys::Translate(&msg); });
  });
  // Recorded before the windows are made, so calls arriving during their creation already count as
  // on the window thread.
  m_windowThread = win::GetCurrentThreadId();
  conn.CreateWindows();
}

void WindowedUi::SetFrameTitle(const std::string& title) {
  {
    std::lock_guard g(m_lock);
    // The text is stored and the message carries none: the frame fetches it with TakeTitle, so
    // several quick changes end with the newest title.
    m_title = title;
    if (m_detached) return;
  }
  if (m_conn != nullptr && m_conn->FrameWindow() != nullptr)
    win::PostMessage(m_conn->FrameWindow(), kMsgFrameTitle, 0, 0);
}

std::string WindowedUi::TakeTitle() {
  std::lock_guard g(m_lock);
  // Returns a copy and leaves the title in place, so a second message waiting in the queue still
  // finds it.
  return m_title;
}

void WindowedUi::HideFrame() {
  if (m_conn != nullptr && m_conn->FrameWindow() != nullptr) win::ShowWindow(m_conn->FrameWindow(), win::SW_HIDE);
}

void WindowedUi::SizeWindows(ClientConnection& conn) {
  if (conn.FrameWindow() == nullptr) return;
  // The window thread lays out at once; another thread only posts, so the layout may happen after
  // this returns.
  if (OnWindowThread()) {
    conn.SizeWindows();
    return;
  }
  {
    std::lock_guard g(m_lock);
    if (m_detached) return;
  }
  win::PostMessage(conn.FrameWindow(), kMsgSizeWindows, 0, 0);
}

void WindowedUi::LayOutSession(ClientConnection& conn) {
  if (conn.FrameWindow() == nullptr) return;
  if (OnWindowThread()) {
    conn.LayOutSession();
    return;
  }
  {
    std::lock_guard g(m_lock);
    if (m_detached) return;
  }
  // wParam 1 tells the frame to do the whole session layout; SizeWindows posts the same message
  // with 0.
  win::PostMessage(conn.FrameWindow(), kMsgSizeWindows, 1, 0);
}

void WindowedUi::PostFrameMessage(unsigned message, unsigned long wParam) {
  {
    std::lock_guard g(m_lock);
    if (m_detached) return;
  }
  if (m_conn != nullptr && m_conn->FrameWindow() != nullptr) win::PostMessage(m_conn->FrameWindow(), message, wParam, 0);
}

void WindowedUi::UpdateProcessed(ClientConnection& conn) {
  {
    std::lock_guard g(m_lock);
    if (m_detached) return;
  }
  // Without a view, or when the post fails, no message would lead to the next request, so it is
  // made here directly and the updates do not stall.
  if (conn.ViewWindow() == nullptr || !win::PostMessage(conn.ViewWindow(), kMsgUpdateDrawn, 0, 0))
    conn.RequestNextUpdate();
}

// The areas gather in one rectangle, turned into view coordinates on the window thread (which
// owns the scale and the scroll offsets); one message waits at a time.
void WindowedUi::InvalidateFramebufferRect(int x, int y, int width, int height) {
  if (width <= 0 || height <= 0 || m_conn == nullptr || m_conn->ViewWindow() == nullptr) return;
  bool post = false;
  {
    std::lock_guard g(m_lock);
    if (m_detached) return;
    // An empty rectangle is replaced, not joined, because joining with all zeros would stretch the
    // area to the origin. Otherwise the box grows: {10,10,50,50} with a 30x30 area at 100,20
    // becomes {10,10,130,50}.
    if (m_dirty.right <= m_dirty.left || m_dirty.bottom <= m_dirty.top) {
      m_dirty = {x, y, x + width, y + height};
    } else {
      m_dirty.left = std::min<win::LONG>(m_dirty.left, x);
      m_dirty.top = std::min<win::LONG>(m_dirty.top, y);
      m_dirty.right = std::max<win::LONG>(m_dirty.right, x + width);
      m_dirty.bottom = std::max<win::LONG>(m_dirty.bottom, y + height);
    }
    // Only the caller that finds no message waiting posts one; TakeRepaint clears the flag again.
    // The post itself is made after the lock is released.
    post = !m_repaintPosted;
    m_repaintPosted = true;
  }
  if (post && !win::PostMessage(m_conn->FrameWindow(), kMsgRepaint, 0, 0)) {
    std::lock_guard g(m_lock);
    // The area stays gathered, and with the flag cleared the next invalidation tries to post
    // again.
    m_repaintPosted = false;
  }
}

bool WindowedUi::TakeRepaint(win::RECT& area) {
  std::lock_guard g(m_lock);
  // The flag and the area are taken under one lock, so an area that arrives later starts a new
  // rectangle and posts a new message.
  m_repaintPosted = false;
  area = m_dirty;
  m_dirty = {0, 0, 0, 0};
  return area.right > area.left && area.bottom > area.top;
}

void WindowedUi::Detach() {
  std::lock_guard g(m_lock);
  // Nothing sets this back, so a detached object cannot serve another frame.
  m_detached = true;
}

// No sound alias is registered on this platform, so the bell is always the speaker's tone.
void WindowedUi::Bell() { win::Beep(kBellFrequency, kBellDuration); }

void WindowedUi::ServerClipboardText(const char* text, std::size_t n) {
  if (m_conn != nullptr) m_conn->UpdateLocalClipboard(text, n);
}

bool WindowedUi::NoticeShown() { return m_conn != nullptr && m_conn->NoticeDialogShown(); }

void WindowedUi::OpenChat(ClientConnection& conn) {
  // Sent as a system command, so the frame's own procedure opens the chat on the window thread.
  if (conn.FrameWindow() != nullptr) win::PostMessage(conn.FrameWindow(), win::WM_SYSCOMMAND, kSysCommandChat, 0);
}

void WindowedUi::ChatAttention(win::HWND chatWindow) {
  win::FLASHWINFO flash;
  flash.hwnd = chatWindow;
  // Flashes caption and taskbar button until the window comes to the foreground, so no count is
  // needed; a timeout of 0 means the default blink rate.
  flash.dwFlags = win::FLASHW_ALL | win::FLASHW_TIMERNOFG;
  flash.uCount = 0;
  flash.dwTimeout = 0;
  win::FlashWindowEx(&flash);
  win::MessageBeep(kAsteriskSound);
}

bool WindowedUi::IsFullScreen() { return m_conn != nullptr && m_conn->IsFullScreen(); }

// The low bit is the toggle state; the high bit would only tell whether the key is held down.
bool WindowedUi::CapsLockOn() { return (win::GetKeyState(win::VK_CAPITAL) & 1) != 0; }

bool WindowedUi::StartSession(ClientConnection& conn) {
  // The key hook needs a frame to report to and is set before the reading thread starts.
  if (conn.FrameWindow() != nullptr) LowLevelKeyHook::Install(conn.FrameWindow());
  conn.StartReadingThread();
  return true;
}

namespace {

win::INT_PTR PasswordDialogProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  // Null until WM_INITDIALOG has stored the pointer, which is why WM_COMMAND checks it.
  auto* run = reinterpret_cast<PasswordRun*>(win::GetWindowLongPtr(hwnd, win::DWLP_USER));
  if (win::LONG_PTR look = 0; DialogLookMessage(hwnd, message, wParam, lParam, look)) return look;
  switch (message) {
    case win::WM_INITDIALOG: {
      run = reinterpret_cast<PasswordRun*>(lParam);
      win::SetWindowLongPtr(hwnd, win::DWLP_USER, lParam);
      // Leaves room for the terminating zero, so the text read on OK is never cut short.
      win::SendDlgItemMessage(hwnd, kPasswordEditId, win::EM_LIMITTEXT, kPasswordField - 1, 0);
      win::SetForegroundWindow(hwnd);
      win::SetFocus(win::GetDlgItem(hwnd, kPasswordEditId));
      // Returning 0 tells the dialog manager to keep the focus set above instead of choosing a
      // control itself.
      return 0;
    }
    case win::WM_COMMAND:
      if (run == nullptr) return 0;
      if (win::LOWORD(wParam) == win::IDOK) {
        char text[kPasswordField] = {};
        win::GetDlgItemText(hwnd, kPasswordEditId, text, sizeof text);
        run->text = text;
        // The buffer on the stack is zeroed once run holds the text, again through a volatile
        // pointer.
        volatile char* p = text;
        for (char& c : text) *p++ = 0, (void)c;
        run->ok = true;
        win::EndDialog(hwnd, 1);
        return 1;
      }
      if (win::LOWORD(wParam) == win::IDCANCEL) {
        win::EndDialog(hwnd, 0);
        return 1;
      }
      return 0;
    default:
      return 0;
  }
}

}  // namespace

// The dialog's handle is known once it starts, so a cancel from outside reaches one that is up, and
// one that has not started yet ends at its start.
std::optional<std::string> WindowedUi::AskPassword() {
  {
    // Once EndPasswordDialog has run, this session shows no password dialog any more; nothing
    // resets the flag.
    std::lock_guard g(m_lock);
    if (m_passwordEnded) return std::nullopt;
  }
  PasswordRun run{this, {}, false};
  // A class local to a member function has that function's access, so its static procedure can use
  // the private lock and fields that PasswordDialogProc cannot.
  struct Starter {
    static win::INT_PTR Proc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
      if (message == win::WM_INITDIALOG) {
        auto* r = reinterpret_cast<PasswordRun*>(lParam);
        bool ended = false;
        {
          std::lock_guard g(r->ui->m_lock);
          // The handle is stored and the flag read under one lock: a cancel either finds the
          // handle and ends the dialog, or has set the flag already and is seen here.
          r->ui->m_passwordDialog = hwnd;
          ended = r->ui->m_passwordEnded;
        }
        const win::INT_PTR result = PasswordDialogProc(hwnd, message, wParam, lParam);
        // Ends the dialog only after its normal initialisation has run, so the procedure has its
        // run pointer for the messages that still follow.
        if (ended) win::EndDialog(hwnd, 0);
        return result;
      }
      return PasswordDialogProc(hwnd, message, wParam, lParam);
    }
  };
  const win::INT_PTR result = win::DialogBoxParam(&res::Module(), kPasswordDialogId, nullptr, &Starter::Proc,
                                                  reinterpret_cast<win::LPARAM>(&run));
  {
    std::lock_guard g(m_lock);
    // The handle is dropped under the lock, so a later cancel does not touch a dialog that is
    // gone. A cancel that arrived just after OK still wins through the flag.
    m_passwordDialog = nullptr;
    if (m_passwordEnded) run.ok = false;
  }
  // A dialog that could not be created does not return 1 either, so it counts as a cancel. Text
  // already taken over from the field is wiped.
  if (result != 1 || !run.ok) {
    WipeString(run.text);
    return std::nullopt;
  }
  std::optional<std::string> text(std::move(run.text));
  return text;
}

void WindowedUi::EndPasswordDialog() {
  std::lock_guard g(m_lock);
  m_passwordEnded = true;
  // The lock is held across the call, so AskPassword cannot clear the handle between the test and
  // its use.
  if (m_passwordDialog != nullptr) win::EndDialog(m_passwordDialog, 0);
}

namespace {

}  // namespace

std::unique_ptr<ClientConnection> NewWindowedConnection(const VNCOptions& options, int connectionModeChoice,
                                                        const std::string& host, int port, vncServer* server) {
  auto ui = std::make_unique<WindowedUi>();
  WindowedUi* raw = ui.get();
  // The order matters: the connection takes the interface by reference, so that exists first; it
  // then learns its connection, and last the connection takes ownership. Moving the pointer does
  // not move the object, so raw and the reference stay valid, and both live as long as the
  // connection.
  auto conn = std::make_unique<ClientConnection>(options, connectionModeChoice, host, port, *raw, server);
  raw->Attach(conn.get());
  conn->OwnUi(std::move(ui));
  return conn;
}

std::unique_ptr<ClientConnection> NewWindowedConnection(const VNCOptions& options, int socket, int sessionKind,
                                                        vncServer* server) {
  auto ui = std::make_unique<WindowedUi>();
  WindowedUi* raw = ui.get();
  // The same wiring for a session built on an existing socket instead of a host and port.
  auto conn = std::make_unique<ClientConnection>(options, socket, sessionKind, *raw, server);
  raw->Attach(conn.get());
  conn->OwnUi(std::move(ui));
  return conn;
}

int RunSessionMessageLoop() {
  win::MSG msg{};
  // GetMessage gives 0 for WM_QUIT and -1 for an error; both end the loop.
  while (win::GetMessage(&msg, nullptr, 0, 0) > 0) {
    // A session's failure in a window procedure (a write to a server that is gone) ends that
    // session through its reading thread; it must not end the loop, which serves the others too.
    // An accelerator's command runs the frame's procedure as well.
    try {
      // A message used up as an accelerator must not be dispatched as well, or the key would act
      // twice.
      if (AccelKeys::Translate(&msg)) continue;
      win::TranslateMessage(&msg);
      win::DispatchMessage(&msg);
    } catch (const Exception& e) {
      vnclog.Print(1, "Window message %u failed: %s\n", unsigned(msg.message), e.Message());
    }
  }
  // After an error the last message is not WM_QUIT, so the exit code is 0.
  return msg.message == win::WM_QUIT ? static_cast<int>(msg.wParam) : 0;
}
