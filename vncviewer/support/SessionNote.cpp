/*
 * Asks the user for a note on a session with a partner and hands it to a sender function set from
 * elsewhere. ShowSessionNote runs its own message loop on the calling thread until the window
 * procedure marks the state on its stack as done, then reads the edit, destroys the window and
 * sends a note that isn't empty. The window finds that state through GWLP_USERDATA. A registry
 * value, written when the check box is ticked, keeps later windows from opening. The sender is
 * shared between threads under a lock and has to be set first, or the note goes nowhere.
 */
#include "vncviewer/support/SessionNote.h"

#include <mutex>
#include <vector>

#include "morvex/uiHelpers.h"
#include "win/display/Monitors.h"
#include "win/gdi/DrawTypes.h"
#include "win/gdi/PenBrush.h"
#include "win/sys/RegKey.h"
#include "win/ui/Attention.h"
#include "win/ui/Controls.h"
#include "win/ui/Dialog.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace {

using namespace sessionnote;

constexpr int kWidth = 480, kHeight = 300;
constexpr std::size_t kMaxQuestion = 511;
constexpr win::DWORD kExDialogModalFrame = 0x1, kExClientEdge = 0x200;

// Guards the function TheSender returns; both SetSender and SendSessionNote take it.
std::mutex senderLock;
Sender& TheSender() {
  static Sender sender;
  return sender;
}

// The open window's state, kept with the window (GWLP_USERDATA).
struct NoteWindow {
  // done ends the loop in ShowSessionNote; save tells it whether to read the edit afterwards.
  bool done = false, save = false;
  win::HWND edit = nullptr, check = nullptr;
};

// Null for a window made without a state, and before WM_NCCREATE has stored the pointer; callers
// must check.
NoteWindow* Of(win::HWND hwnd) { return reinterpret_cast<NoteWindow*>(win::GetWindowLongPtr(hwnd, win::GWLP_USERDATA)); }

void Finish(win::HWND hwnd, bool save) {
  NoteWindow* w = Of(hwnd);
  // The first decision stands: a second button press before the loop sees done changes nothing.
  if (w == nullptr || w->done) return;
  w->done = true;
  w->save = save;
  // The check box counts for Skip as well as for Save.
  if (w->check != nullptr && win::SendMessage(w->check, win::BM_GETCHECK, 0, 0) == win::BST_CHECKED) {
    win::RegKey key;
    if (key.Create(win::HKEY_CURRENT_USER, kSettingsKey) == win::ERROR_SUCCESS) key.SetDword(kNoNotesValue, 1);
  }
}

win::LRESULT WindowProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  switch (message) {
    case win::WM_NCCREATE: {
      const auto* cs = reinterpret_cast<const win::CREATESTRUCT*>(lParam);
      // The last argument of CreateWindowEx arrives here, so the controls' later messages already
      // find the state.
      win::SetWindowLongPtr(hwnd, win::GWLP_USERDATA, reinterpret_cast<win::LONG_PTR>(cs->lpCreateParams));
      return win::DefWindowProc(hwnd, message, wParam, lParam);
    }
    case win::WM_COMMAND: {
      const int id = win::LOWORD(wParam);
      // Escape arrives as IDCANCEL through IsDialogMessage and counts as Skip. Notifications from
      // the edit and the check box fall through unused.
      if (id == kSaveId || id == kSkipId || id == win::IDCANCEL) Finish(hwnd, id == kSaveId);
      return 0;
    }
    case win::WM_CLOSE:
      if (NoteWindow* w = Of(hwnd)) w->done = true;  // closing never saves nor stores the check box
      return 0;
    case win::WM_CTLCOLORSTATIC:  // labels and the check box on the window's face
      return reinterpret_cast<win::LRESULT>(win::GetSysColorBrush(win::COLOR_BTNFACE));
    default:
      return win::DefWindowProc(hwnd, message, wParam, lParam);
  }
}

void RegisterWindowClass() {
  // The static's initializer runs once per process, even when several threads open windows.
  static const bool registered = [] {
    win::WNDCLASS wc;
    wc.lpfnWndProc = &WindowProc;
    wc.lpszClassName = kWindowClass;
    wc.hbrBackground = reinterpret_cast<win::HBRUSH>(static_cast<win::UINT_PTR>(win::COLOR_BTNFACE + 1));
    return win::RegisterClass(wc) != 0;
  }();
  (void)registered;
}

win::HWND Child(win::HWND parent, const char* cls, const std::string& text, win::DWORD style, win::DWORD exStyle,
                int x, int y, int w, int h, int id) {
  const win::HWND c = win::CreateWindowEx(exStyle, cls, text.c_str(), win::WS_CHILD | win::WS_VISIBLE | style, x, y,
                                          w, h, parent, win::UINT_PTR(id < 0 ? 0 : id), nullptr);
  if (c != nullptr)
    win::SendMessage(c, win::WM_SETFONT, reinterpret_cast<win::WPARAM>(win::GetStockObject(win::DEFAULT_GUI_FONT)),
                     win::TRUE);
  return c;
}

}  // namespace

void sessionnote::SetSender(Sender sender) {
  std::lock_guard g(senderLock);
  TheSender() = std::move(sender);
}

bool SessionNotesOff() {
  win::RegKey key;
  win::DWORD off = 0;
  // A missing key or value, or a zero, means notes are on.
  return key.Open(win::HKEY_CURRENT_USER, kSettingsKey) == win::ERROR_SUCCESS &&
         key.QueryDword(kNoNotesValue, off) == win::ERROR_SUCCESS && off != 0;
}

bool SendSessionNote(const std::string& partner, const std::string& note) {
  // One leading '#' is dropped: "#123" goes out as "HalvekNote:123", a tab and the note.
  const std::string id = !partner.empty() && partner[0] == '#' ? partner.substr(1) : partner;
  Sender sender;
  {
    std::lock_guard g(senderLock);
    // Copied so that the call runs without the lock: a slow sender doesn't block SetSender, and
    // one that calls SetSender doesn't deadlock.
    sender = TheSender();
  }
  return sender && sender("HalvekNote:" + id + "\t" + note, "HK_CONN_OUT");
}

namespace {

// The window and its controls; state (may be null) keeps the edit and the check box.
win::HWND MakeWindow(const std::string& partner, NoteWindow* state) {
  RegisterWindowClass();
  win::RegisterControlClasses();
  // Centred across, with a third of the spare height above: on a 1920 x 1080 screen, x is 720 and
  // y is 260.
  const int x = (win::GetSystemMetrics(win::SM_CXSCREEN) - kWidth) / 2;
  const int y = (win::GetSystemMetrics(win::SM_CYSCREEN) - kHeight) / 3;
  const win::HWND hwnd = win::CreateWindowEx(win::WS_EX_TOPMOST | kExDialogModalFrame, kWindowClass,
                                             LoadUiString(3042).c_str(),
                                             win::WS_POPUP | win::WS_BORDER | win::WS_SYSMENU | win::WS_DLGFRAME, x, y,
                                             kWidth, kHeight, nullptr, 0, state);
  if (hwnd == nullptr) return nullptr;
  std::string question = LoadUiString(3043);
  if (const auto at = question.find("%s"); at != std::string::npos) question.replace(at, 2, partner);
  // Cut after the partner is inserted, so a long partner counts towards the limit.
  if (question.size() > kMaxQuestion) question.resize(kMaxQuestion);
  Child(hwnd, "STATIC", question, win::SS_LEFT, 0, 14, 12, 440, 34, -1);
  const win::HWND edit =
      Child(hwnd, "EDIT", "", win::WS_VSCROLL | win::WS_TABSTOP | win::ES_MULTILINE | win::ES_AUTOVSCROLL | win::ES_WANTRETURN,
            kExClientEdge, 14, 50, 440, 140, kEditId);
  if (edit != nullptr) win::SendMessage(edit, win::EM_LIMITTEXT, kMaxNote, 0);
  const win::HWND check =
      Child(hwnd, "BUTTON", LoadUiString(3046), win::WS_TABSTOP | win::BS_AUTOCHECKBOX, 0, 14, 200, 220, 22, kNoAskId);
  Child(hwnd, "BUTTON", LoadUiString(3044), win::WS_TABSTOP | win::BS_DEFPUSHBUTTON, 0, 250, 228, 96, 26, kSaveId);
  Child(hwnd, "BUTTON", LoadUiString(3045), win::WS_TABSTOP | win::BS_PUSHBUTTON, 0, 356, 228, 96, 26, kSkipId);
  if (state != nullptr) {
    state->edit = edit;
    state->check = check;
  }
  return hwnd;
}

}  // namespace

win::HWND CreateSessionNotePicture(const std::string& partner, const std::string& note) {
  // With no state, the buttons and closing have no effect; the caller has to destroy the window.
  const win::HWND hwnd = MakeWindow(partner, nullptr);
  if (hwnd == nullptr) return nullptr;
  win::SetWindowText(win::GetDlgItem(hwnd, kEditId), note.c_str());
  win::ShowWindow(hwnd, win::SW_SHOW);
  return hwnd;
}

void ShowSessionNote(const std::string& partner) {
  if (partner.empty() || SessionNotesOff()) return;
  NoteWindow state;
  const win::HWND hwnd = MakeWindow(partner, &state);
  if (hwnd == nullptr) return;
  win::ShowWindow(hwnd, win::SW_SHOW);
  win::SetForegroundWindow(hwnd);
  if (state.edit != nullptr) win::SetFocus(state.edit);

  bool quit = false;
  int quitCode = 0;
  win::MSG msg{};
  while (!state.done) {
    const win::BOOL got = win::GetMessage(&msg, nullptr, 0, 0);
    // 0 is WM_QUIT, a negative result an error. Either way save is still false, so no note is
    // sent.
    if (got <= 0) {
      quit = got == 0;
      quitCode = int(msg.wParam);
      break;
    }
    // Handles Tab and Escape between the controls; messages it has used must not be dispatched
    // again.
    if (win::IsDialogMessage(hwnd, &msg)) continue;
    win::TranslateMessage(&msg);
    win::DispatchMessage(&msg);
  }
  std::string note;
  if (state.save && state.edit != nullptr) {
    // The system's code page is UTF-8 here: the edit's text is the note as it is sent.
    const int n = win::GetWindowTextLength(state.edit);
    if (n > 0) {
      // One more byte for the terminator. The reported length can exceed the real one, so the note
      // is taken up to the first zero.
      std::vector<char> text(std::size_t(n) + 1, '\0');
      win::GetWindowText(state.edit, text.data(), n + 1);
      note.assign(text.data());
    }
  }
  // Detached first, so messages sent during destruction find no state. The edit's text had to be
  // read before this.
  win::SetWindowLongPtr(hwnd, win::GWLP_USERDATA, 0);
  win::DestroyWindow(hwnd);
  if (!note.empty()) SendSessionNote(partner, note);
  // The loop above took WM_QUIT off the queue; it is posted again so that the caller's loop ends
  // too.
  if (quit) win::PostQuitMessage(quitCode);
}
