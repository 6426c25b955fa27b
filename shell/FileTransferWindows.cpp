// The accept dialog, the operation question and the log windows of the served side's file
// transfer. The questions run modally on the session's protocol thread; each log window runs on a
// thread of its own, so that the session never waits for the served user's desktop.
#include "shell/FileTransferWindows.h"

#include <thread>

#include "morvex/uiHelpers.h"
#include "res/Resources.h"
#include "res/dialogs.h"
#include "res/resource.h"
#include "win/ui/Attention.h"
#include "win/ui/Controls.h"
#include "win/ui/Dialog.h"
#include "win/ui/MessageBox.h"
#include "win/ui/Timer.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace {

constexpr win::UINT_PTR kCountdownTimer = 1;
constexpr win::UINT kCountdownMs = 1000;
// Both messages carry no data. The window copies the log's current text when it handles the first,
// so posts that pile up cost a redraw and lose nothing.
constexpr win::UINT kMsgLogChanged = win::WM_APP + 41;
constexpr win::UINT kMsgLogShow = win::WM_APP + 42;
constexpr std::size_t kMaxLogText = 64 * 1024;  // the oldest lines go first
// kAnswerNo must stay 0 and the other two distinct from it: the dialog ends with these numbers and
// AskFileOperationDialog takes anything but the two consents as No.
constexpr int kAnswerYes = 1, kAnswerYesForAll = 2, kAnswerNo = 0;

// The string's first "%u" replaced by the number (the strings are data, not formats).
std::string WithCount(unsigned id, unsigned count) {
  std::string text = LoadUiString(id);
  // A string without the placeholder comes back unchanged, so a translation may leave the number
  // out.
  const std::size_t at = text.find("%u");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(count));
  return text;
}

// The focus on a button that does not consent, so that Enter given to it refuses too.
void FocusControl(win::HWND hwnd, int id) {
  if (win::HWND control = win::GetDlgItem(hwnd, id)) win::SetFocus(control);
}

}  // namespace

// ---- The timed accept dialog.

int vncAcceptDialog::DoDialog() {
  // The call returns only once the dialog has ended, so the raw pointer to this object stays valid
  // for each message DialogProc handles.
  const win::INT_PTR result = win::DialogBoxParam(&res::Module(), IDD_FTS_ACCEPT, nullptr, &vncAcceptDialog::DialogProc,
                                                  reinterpret_cast<win::LPARAM>(this));
  // Cleared so that Window() does not hand out the handle of a destroyed dialog.
  window_ = nullptr;
  // A dialog that could not be made gives another value, which counts as rejected whatever accept_
  // says.
  return result == 1 || result == 2 ? int(result) : 0;
}

// Without a timer the countdown would never end and the protocol thread would wait for a person
// who may not be there, so the time-out's answer is given at once.
void vncAcceptDialog::OnInit(win::HWND hwnd) {
  window_ = hwnd;
  if (win::SetTimer(hwnd, kCountdownTimer, kCountdownMs) == 0) {
    win::EndDialog(hwnd, accept_ ? 2 : 0);
    return;
  }
  const std::string line = (accept_ ? "AutoAccept:" : "AutoReject:") + std::to_string(start_);
  win::SetDlgItemText(hwnd, IDC_FTS_ACCEPT_COUNTDOWN, line.c_str());
  win::SetForegroundWindow(hwnd);
  win::MessageBeep(win::MB_ICONEXCLAMATION);
  if (accept_) {
    // The default button and the focus follow the time-out's direction, as the IDOK case of
    // DialogProc does: Enter accepts only where silence would accept too.
    win::SendMessage(hwnd, win::DM_SETDEFID, IDC_FTS_ACCEPT_YES, 0);
    FocusControl(hwnd, IDC_FTS_ACCEPT_YES);
  } else {
    FocusControl(hwnd, IDC_FTS_ACCEPT_NO);
  }
}

// The check comes before the decrement, so zero stays readable for one tick. With a start of 3 the
// ticks show 2, 1 and 0, and the fourth ends the dialog. A start of zero or less ends at the first
// tick.
void vncAcceptDialog::OnTimer(win::HWND hwnd) {
  if (remaining_ <= 0) {
    win::KillTimer(hwnd, kCountdownTimer);
    win::EndDialog(hwnd, accept_ ? 2 : 0);
    return;
  }
  --remaining_;
  win::SetDlgItemText(hwnd, IDC_FTS_ACCEPT_COUNTDOWN,
                      WithCount(accept_ ? IDS_FT_ACCEPT_IN : IDS_FT_REJECT_IN, unsigned(remaining_)).c_str());
}

win::LONG_PTR vncAcceptDialog::DialogProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == win::WM_INITDIALOG) {
    win::SetWindowLongPtr(hwnd, win::DWLP_USER, lParam);
    if (auto* d = reinterpret_cast<vncAcceptDialog*>(lParam)) d->OnInit(hwnd);
    return win::FALSE;  // the focus was set
  }
  auto* d = reinterpret_cast<vncAcceptDialog*>(win::GetWindowLongPtr(hwnd, win::DWLP_USER));
  // Messages that arrive before WM_INITDIALOG find no object stored yet.
  if (d == nullptr) return win::FALSE;
  // A non-zero look is this message's whole answer; zero lets the switch below handle it.
  if (win::LONG_PTR look = 0; DialogLookMessage(hwnd, message, wParam, lParam, look)) return look;
  switch (message) {
    case win::WM_TIMER:
      if (wParam == kCountdownTimer) d->OnTimer(hwnd);
      return win::TRUE;
    case win::WM_COMMAND:
      switch (win::LOWORD(wParam)) {
        case IDC_FTS_ACCEPT_YES: win::EndDialog(hwnd, 1); return win::TRUE;
        case win::IDOK: win::EndDialog(hwnd, d->accept_ ? 1 : 0); return win::TRUE;  // Enter
        case IDC_FTS_ACCEPT_NO:
        case win::IDCANCEL: win::EndDialog(hwnd, 0); return win::TRUE;
        default: return win::FALSE;
      }
    case win::WM_CLOSE:
      win::EndDialog(hwnd, 0);
      return win::TRUE;
    // The Yes, No and close paths end the dialog with the timer still running, so it is stopped
    // here for them.
    case win::WM_DESTROY:
      win::KillTimer(hwnd, kCountdownTimer);
      return win::FALSE;
    default:
      return win::FALSE;
  }
}

// ---- The operation question.

win::LONG_PTR FileOperationDialogProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == win::WM_INITDIALOG) {
    // The string belongs to the caller of AskFileOperationDialog and is read only here, while that
    // call is still waiting.
    if (const auto* text = reinterpret_cast<const std::string*>(lParam))
      win::SetDlgItemText(hwnd, IDC_FTS_OPERATION_TEXT, text->c_str());
    win::SetForegroundWindow(hwnd);
    FocusControl(hwnd, IDC_FTS_OPERATION_NO);
    // FALSE keeps the focus just set on No; TRUE would let the dialog manager choose the first
    // control instead.
    return win::FALSE;
  }
  if (win::LONG_PTR look = 0; DialogLookMessage(hwnd, message, wParam, lParam, look)) return look;
  switch (message) {
    case win::WM_COMMAND:
      switch (win::LOWORD(wParam)) {
        case IDC_FTS_OPERATION_YES: win::EndDialog(hwnd, kAnswerYes); return win::TRUE;
        case IDC_FTS_OPERATION_YES_ALL: win::EndDialog(hwnd, kAnswerYesForAll); return win::TRUE;
        case IDC_FTS_OPERATION_NO:
        case win::IDOK:  // Enter consents to nothing
        case win::IDCANCEL: win::EndDialog(hwnd, kAnswerNo); return win::TRUE;
        default: return win::FALSE;
      }
    case win::WM_CLOSE:
      win::EndDialog(hwnd, kAnswerNo);
      return win::TRUE;
    default:
      return win::FALSE;
  }
}

// Blocks the calling thread until the answer. A box that could not be shown falls through to No,
// so a failure never consents.
vncFileTransferUi::Answer AskFileOperationDialog(const std::string& text) {
  const win::INT_PTR result = win::DialogBoxParam(&res::Module(), IDD_FTS_OPERATION, nullptr, &FileOperationDialogProc,
                                                  reinterpret_cast<win::LPARAM>(&text));
  if (result == kAnswerYes) return vncFileTransferUi::Answer::Yes;
  if (result == kAnswerYesForAll) return vncFileTransferUi::Answer::YesForAll;
  return vncFileTransferUi::Answer::No;
}

// ---- The log windows.

struct FileTransferWindows::Log {
  // Started by the first Show and joined by Closed or the destructor; not joinable for a session
  // whose log was never shown.
  std::thread thread;
  // Written by the window's thread and read by the others; null before the window exists and after
  // it has ended.
  std::atomic<win::HWND> hwnd{nullptr};
  std::atomic<bool> ending{false};
  std::mutex m;  // leaf: the lines and the transfer
  std::string text;
  // Not owned. Null before Opened and again from Closed on, so the button handlers must test it.
  vncFileTransfer* transfer = nullptr;

  // The lock covers only the reading of the pointer. A handler may go on using it because Closed
  // joins this thread before it returns; the transfer therefore has to outlive the call of Closed.
  vncFileTransfer* Transfer() {
    std::lock_guard<std::mutex> g(m);
    return transfer;
  }
  void Run() {
    win::DialogBoxParam(&res::Module(), IDD_FTS_LOG, nullptr, &FileTransferWindows::LogProc,
                        reinterpret_cast<win::LPARAM>(this));
    // The modal loop above is the thread's whole work. Once it is over, later posts must not go to
    // the dead handle.
    hwnd = nullptr;
  }
};

win::LONG_PTR FileTransferWindows::LogProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == win::WM_INITDIALOG) {
    win::SetWindowLongPtr(hwnd, win::DWLP_USER, lParam);
    auto* log = reinterpret_cast<Log*>(lParam);
    if (log == nullptr) return win::TRUE;
    // The handle is published before ending is read, while Closed and the destructor set ending
    // before they read the handle. Whichever side comes second sees the other's write, so a window
    // made during the close still ends and the join does not hang.
    log->hwnd = hwnd;
    // Lines added before the handle was published had no window to be posted to; this first
    // message brings them in.
    win::PostMessage(hwnd, kMsgLogChanged, 0, 0);
    if (log->ending) win::EndDialog(hwnd, 0);  // the session ended while the window was made
    return win::TRUE;
  }
  if (win::LONG_PTR look = 0; DialogLookMessage(hwnd, message, wParam, lParam, look)) return look;
  auto* log = reinterpret_cast<Log*>(win::GetWindowLongPtr(hwnd, win::DWLP_USER));
  if (log == nullptr) return win::FALSE;
  switch (message) {
    case kMsgLogChanged: {
      std::string text;
      {
        // Only the copy is made under the lock, so AddLine on a session's thread does not wait
        // while the control takes the text.
        std::lock_guard<std::mutex> g(log->m);
        text = log->text;
      }
      win::SetDlgItemText(hwnd, IDC_FTS_LOG_TEXT, text.c_str());
      // An empty selection at the end puts the caret behind the newest line.
      win::SendDlgItemMessage(hwnd, IDC_FTS_LOG_TEXT, win::EM_SETSEL, text.size(), win::LPARAM(text.size()));
      return win::TRUE;
    }
    case kMsgLogShow:
      // A window that is already visible is left as it is.
      if (win::IsIconic(hwnd) || !win::IsLayerWindowVisible(hwnd)) win::ShowWindow(hwnd, win::SW_SHOWNOACTIVATE);
      return win::TRUE;
    case win::WM_COMMAND:
      switch (win::LOWORD(wParam)) {
        case IDC_FTS_LOG_FORBID:
          if (vncFileTransfer* t = log->Transfer()) t->Forbid();
          return win::TRUE;
        case win::IDCANCEL:
        case win::IDOK:
          // Closing only minimises it; Yes for All of the operation question ends with it.
          win::ShowWindow(hwnd, win::SW_MINIMIZE);
          if (vncFileTransfer* t = log->Transfer()) t->ClearAcceptAll();
          return win::TRUE;
        default:
          return win::FALSE;
      }
    case win::WM_CLOSE:
      // The close box takes the same way as Escape, so both minimise and both clear the accept-all
      // state. The window itself ends only through EndDialog from Closed, the destructor or the
      // check at its start.
      win::SendMessage(hwnd, win::WM_COMMAND, win::IDCANCEL, 0);
      return win::TRUE;
    default:
      return win::FALSE;
  }
}

FileTransferWindows::~FileTransferWindows() {
  std::map<vncClient*, std::shared_ptr<Log>> logs;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // The entries are taken out under the lock and joined without it, so the mutex is not held
    // while windows end.
    logs.swap(logs_);
  }
  for (auto& [client, log] : logs) {
    log->ending = true;
    if (win::HWND w = log->hwnd.load()) win::EndDialog(w, 0);
    if (log->thread.joinable()) log->thread.join();
  }
}

int FileTransferWindows::AskAccess(vncClient&, int seconds, bool acceptOnTimeout) {
  vncAcceptDialog dialog(seconds, acceptOnTimeout);
  return dialog.DoDialog();
}

vncFileTransferUi::Answer FileTransferWindows::AskOperation(vncClient&, const std::string& text) {
  return AskFileOperationDialog(text);
}

// Makes the entry when it is missing, so Opened and Show work in either order. The shared pointer
// keeps the Log alive even if Closed erases the entry meanwhile.
std::shared_ptr<FileTransferWindows::Log> FileTransferWindows::Entry(vncClient& client) {
  std::lock_guard<std::mutex> g(mutex_);
  auto& slot = logs_[&client];
  if (!slot) slot = std::make_shared<Log>();
  return slot;
}

void FileTransferWindows::Opened(vncClient& client, vncFileTransfer& transfer) {
  const auto log = Entry(client);
  // Entry has released mutex_ by now; the two locks are taken one after the other, never nested.
  std::lock_guard<std::mutex> g(log->m);
  log->transfer = &transfer;
}

// Looks the session up with find instead of Entry, since a late line after Closed would otherwise
// make a new entry that nobody removes.
void FileTransferWindows::AddLine(vncClient& client, const std::string& line) {
  std::shared_ptr<Log> log;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = logs_.find(&client);
    if (it == logs_.end()) return;  // not opened yet, or the session ended
    log = it->second;
  }
  {
    std::lock_guard<std::mutex> g(log->m);
    log->text += line;
    if (log->text.size() > kMaxLogText) {
      // Cuts at a line's end where there is one. At 100 bytes over the limit the search starts at
      // offset 100; a line break at 130 removes 131 bytes, so the text begins with a whole line.
      // Without a break exactly 100 bytes go.
      const std::size_t cut = log->text.find('\n', log->text.size() - kMaxLogText);
      log->text.erase(0, cut == std::string::npos ? log->text.size() - kMaxLogText : cut + 1);
    }
  }
  // Posted, not sent: the session's thread goes on without waiting for the window.
  if (win::HWND w = log->hwnd.load()) win::PostMessage(w, kMsgLogChanged, 0, 0);
}

void FileTransferWindows::Show(vncClient& client) {
  const auto log = Entry(client);
  std::lock_guard<std::mutex> g(mutex_);  // one start of the thread
  // Closed sets ending under the same mutex, so a Show that fetched its entry just before cannot
  // start a thread after the join was decided.
  if (log->ending) return;
  if (!log->thread.joinable()) {
    // The captured shared pointer keeps the Log alive for as long as the thread runs.
    log->thread = std::thread([log] { log->Run(); });
    return;
  }
  // Between the thread's start and the handle's publication there is nothing to post to, and the
  // window is on its way anyway.
  if (win::HWND w = log->hwnd.load()) win::PostMessage(w, kMsgLogShow, 0, 0);
}

win::HWND FileTransferWindows::LogWindow(vncClient& client) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = logs_.find(&client);
  return it == logs_.end() ? nullptr : it->second->hwnd.load();
}

// The order matters: the entry leaves the map, the transfer is cleared, the window is told to end,
// and the join comes last with no lock held. After the return no button handler can still reach
// the transfer. It must not be called on the log window's own thread, which would then join
// itself. A second call finds no entry and does nothing.
void FileTransferWindows::Closed(vncClient& client) {
  std::shared_ptr<Log> log;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = logs_.find(&client);
    if (it == logs_.end()) return;
    log = it->second;
    logs_.erase(it);
    log->ending = true;
  }
  {
    std::lock_guard<std::mutex> g(log->m);
    log->transfer = nullptr;
  }
  if (win::HWND w = log->hwnd.load()) win::EndDialog(w, 0);
  if (log->thread.joinable()) log->thread.join();
}
