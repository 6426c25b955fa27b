// The privacy thread: requests as thread messages, a 500 ms check of the input desktop, the blank
// windows (excluded from capture, else not shown at all) and the block of the physical input.
#include "shell/Privacy.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "morvex/uiHelpers.h"
#include "morvex/vncLog.h"
#include "morvex/vncServer.h"
#include "win/core/AsciiCase.h"
#include "win/display/Cursor.h"
#include "win/display/Input.h"
#include "win/display/Monitors.h"
#include "win/gdi/Blit.h"
#include "win/gdi/DcAttributes.h"
#include "win/gdi/DisplayAffinity.h"
#include "win/gdi/Font.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/PenBrush.h"
#include "win/gdi/Text.h"
#include "win/sys/Desktops.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Paint.h"
#include "win/ui/Timer.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace {

constexpr char kBlankClass[] = "HalvekPrivacyBlank";
constexpr char kCheckClass[] = "HalvekPrivacyCheck";  // the hidden carrier of the 500 ms timer
constexpr char kBlankTitle[] = "Orvane";
constexpr win::UINT kBlankTextId = 3019;
// All three channels are equal, a light grey, so the channel order of the value does not matter.
constexpr win::COLORREF kTextColour = 0xC8C8C8;
constexpr int kTextMargin = 40;
constexpr int kStartWaitMs = 5000;

// The session panel's windows stay above the blank windows, so the person at the machine sees them.
win::BOOL RaisePanel(win::HWND hwnd, win::LPARAM) {
  char name[64] = {};
  win::GetClassName(hwnd, name, sizeof name);
  if (win::EqualsIgnoreCaseAscii(name, "CCONTROL_Win") || win::EqualsIgnoreCaseAscii(name, "ClientControl_WinHandle")) {
    if (win::IsLayerWindowVisible(hwnd)) {
      // The flags leave place, size and focus alone; only the stacking changes.
      win::SetWindowPos(hwnd, win::HWND_TOPMOST, 0, 0, 0, 0, win::SWP_NOMOVE | win::SWP_NOSIZE | win::SWP_NOACTIVATE);
      win::InvalidateRect(hwnd, nullptr, win::TRUE);
    }
  }
  // TRUE goes on with the enumeration, as more than one panel may be open.
  return win::TRUE;
}

void KeepPanelsOnTop() { win::EnumWindows(RaisePanel, 0); }

win::BOOL AddMonitor(win::HMONITOR, win::HDC, win::RECT* rect, win::LPARAM data) {
  auto* rects = reinterpret_cast<std::vector<win::RECT>*>(data);
  // Monitors beyond the limit get no rectangle and therefore no blank window; the enumeration
  // still runs to its end.
  if (rects->size() < Privacy::kMaxBlankWindows) rects->push_back(*rect);
  return win::TRUE;
}

}  // namespace

// Gives "" when the desktop cannot be opened or named. Check compares the result with the name
// noted at the start, so a desktop that became unreadable counts as a change.
std::string GetInputDesktopName() {
  win::HDESK desktop = win::OpenInputDesktop(0, win::FALSE, win::DESKTOP_READOBJECTS);
  if (desktop == nullptr) return {};
  char name[256] = {};
  win::DWORD needed = 0;
  const bool ok = win::GetUserObjectInformation(desktop, win::UOI_NAME, name, sizeof name, &needed);
  win::CloseDesktop(desktop);
  return ok ? std::string(name) : std::string();
}

Privacy::Privacy(ChangeCallback changed) : changed_(std::move(changed)) {}

Privacy::~Privacy() {
  if (thread_.joinable()) {
    // WM_QUIT ends the loop in Run, which first gives back the input and the screen; the join
    // waits for that.
    win::PostThreadMessage(threadId_.load(), win::WM_QUIT, 0, 0);
    thread_.join();
  }
}

const vncClient* Privacy::Owner() {
  std::lock_guard<std::mutex> g(lock_);
  return owner_;
}

std::vector<win::HWND> Privacy::BlankWindows() {
  std::lock_guard<std::mutex> g(windowsLock_);
  return blank_;
}

void Privacy::RequestPrivacy(int flags, const vncClient* client, bool allowed) {
  flags &= kInputBlocked | kBlanked;
  bool running;
  {
    std::lock_guard<std::mutex> g(lock_);
    // The latest client to ask for something becomes the owner, in place of an earlier one; only
    // the owner's leaving ends the privacy through ReleasePrivacyOwner.
    if (flags != 0)
      owner_ = client;
    else if (owner_ == client)
      owner_ = nullptr;
    running = StartPrivacyThread();
  }
  // Called with the lock released, because Post takes lock_ itself.
  if (running) Post(flags, allowed, true);
}

// Does nothing for a client that is not the owner. It neither starts the thread nor waits for the
// result, so a leaving session is not held up.
void Privacy::ReleasePrivacyOwner(const vncClient* client) {
  bool released = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (client != nullptr && owner_ == client) {
      owner_ = nullptr;
      released = true;
    }
  }
  if (released && threadId_.load() != 0) Post(0, true, false);
}

void Privacy::Post(int flags, bool allowed, bool wait) {
  std::unique_lock<std::mutex> g(lock_);
  // Numbered and posted under one lock, so the numbers rise in the order of the queue and applied_
  // >= number means this request was handled.
  const std::uint64_t number = ++posted_;
  // The flags sit in the low two bits and the permission in 0x100; Run takes them apart with the
  // same masks, so both places must change together.
  const win::WPARAM wanted = win::WPARAM(flags) | (allowed ? 0x100 : 0);
  if (!win::PostThreadMessage(threadId_.load(), kMsgApply, wanted, win::LPARAM(number)) || !wait) return;
  // The wait releases lock_, which Run needs to record the number. After kApplyWaitMs the caller
  // goes on without knowing whether the request was applied.
  appliedChanged_.wait_for(g, std::chrono::milliseconds(kApplyWaitMs), [&] { return applied_ >= number; });
}

// lock_ held.
bool Privacy::StartPrivacyThread() {
  if (threadId_.load() != 0) return true;
  if (thread_.joinable()) return false;  // started once and never got ready
  // Held before the thread starts, so Run cannot set ready_ and notify before the wait below has
  // begun; the wait releases it.
  std::unique_lock<std::mutex> ready(windowsLock_);
  ready_ = false;
  thread_ = std::thread([this] { Run(); });
  started_.wait_for(ready, std::chrono::milliseconds(kStartWaitMs), [this] { return ready_; });
  return threadId_.load() != 0;
}

void Privacy::Run() {
  win::HDESK desktop = win::OpenInputDesktop(0, win::FALSE, win::GENERIC_ALL_DESKTOP);
  // Has to come before any window is made: a thread that owns windows cannot change its desktop.
  if (desktop != nullptr) win::SetThreadDesktop(desktop);
  // The name every later Check compares with.
  desktopName_ = GetInputDesktopName();
  win::WNDCLASS blank;
  blank.lpfnWndProc = &Privacy::BlankProc;
  blank.lpszClassName = kBlankClass;
  win::RegisterClass(blank);  // already there for a second instance
  win::WNDCLASS check;
  check.lpfnWndProc = win::DefWindowProc;
  check.lpszClassName = kCheckClass;
  win::RegisterClass(check);
  timerWindow_ = win::CreateWindowEx(0, kCheckClass, "", win::WS_POPUP, 0, 0, 0, 0, nullptr, 0, nullptr);
  if (timerWindow_ != nullptr) win::SetTimer(timerWindow_, 1, kCheckMs);
  {
    std::lock_guard<std::mutex> g(windowsLock_);
    // Published only after the classes and the timer window were set up, so no request reaches the
    // thread before it can serve it.
    threadId_ = win::GetCurrentThreadId();
    ready_ = true;
  }
  started_.notify_all();

  win::MSG msg;
  while (win::GetMessage(&msg, nullptr, 0, 0) > 0) {
    // A thread message carries no window, which tells it from the messages of the timer and blank
    // windows.
    if (msg.hwnd == nullptr && msg.message == kMsgApply) {
      ApplyPrivacy(int(msg.wParam & 3), false, (msg.wParam & 0x100) != 0);
      {
        std::lock_guard<std::mutex> g(lock_);
        // Recorded after the change is complete, callback included, so a waiting RequestPrivacy
        // returns to a settled state.
        applied_ = std::max<std::uint64_t>(applied_, std::uint64_t(msg.lParam));
      }
      appliedChanged_.notify_all();
    } else if (msg.hwnd == timerWindow_ && msg.message == win::WM_TIMER) {
      Check();
    } else {
      win::DispatchMessage(&msg);
    }
  }
  // A thread that ended with the input blocked or the screen black would leave the person at the
  // machine locked out.
  if (state_.load() & (kInputBlocked | kBlanked)) ApplyPrivacy(0, false, true);
  if (timerWindow_ != nullptr) win::DestroyWindow(timerWindow_);
  if (desktop != nullptr) {
    // The thread leaves the desktop first, since a handle in use by a thread cannot be closed.
    win::SetThreadDesktop(win::GetThreadDesktop(0));
    win::CloseDesktop(desktop);
  }
}

void Privacy::Check() {
  const std::uint32_t state = state_.load();
  if (!(state & (kInputBlocked | kBlanked))) return;
  // Where Ctrl+Alt+Del switches no desktop (X), the layer ends the block or lights the monitors
  // itself when the person types it; the rest ends here as for a desktop switch.
  const bool chord = ((state & kInputBlocked) && !win::LocalInputBlocked()) || (outputsDark_ && win::BlankEndedLocally());
  if (chord || !win::EqualsIgnoreCaseAscii(GetInputDesktopName(), desktopName_)) {
    {
      std::lock_guard<std::mutex> g(lock_);
      // With the owner gone, a later ReleasePrivacyOwner from that client posts nothing.
      owner_ = nullptr;
    }
    vnclog.Print(LL_DETAIL, chord ? VNCLOG("privacy ended: Ctrl+Alt+Del at the machine")
                                  : VNCLOG("privacy ended: the input desktop changed"));
    ApplyPrivacy(0, true, true);
  } else if (state & kBlanked) {
    KeepPanelsOnTop();
  }
}

// Runs on the privacy thread and acts only on differences: if the input is already blocked and
// both are asked for, only the blanking is started. Turning on needs allowed; turning off does
// not. No caller holds lock_ here, as the callback at the end may ask for Owner(). The callback
// must not call RequestPrivacy, whose wait could only time out because this very thread has to
// answer it.
void Privacy::ApplyPrivacy(int flags, bool desktopChanged, bool allowed) {
  const std::uint32_t old = state_.load();
  bool input = (old & kInputBlocked) != 0;
  bool blanked = (old & kBlanked) != 0;
  if (!(flags & kInputBlocked) && input) {
    win::BlockInput(win::FALSE);
    input = false;
  } else if ((flags & kInputBlocked) && !input) {
    input = allowed && win::BlockInput(win::TRUE);
    if (!input) vnclog.Print(LL_ERROR, VNCLOG("privacy: the local input could not be blocked"));
  }
  std::uint32_t state = desktopChanged ? kDesktopChanged : 0;
  if ((flags & kBlanked) && !blanked) {
    blanked = allowed && CreatePrivacyBlankWindows();
    if (!blanked) {
      state |= kBlankFailed;
      vnclog.Print(LL_ERROR, VNCLOG("privacy: the screen could not be blacked out"));
    }
  } else if (!(flags & kBlanked) && blanked) {
    DestroyPrivacyBlankWindows();
    blanked = false;
  }
  // Built from what was achieved, not from what was asked, so a refused block shows as a missing
  // bit. kDesktopChanged and kBlankFailed describe this one change and are gone at the next.
  state |= (input ? kInputBlocked : 0) | (blanked ? kBlanked : 0) | (blanked && outputsDark_ ? kDarkWithoutText : 0);
  state_.exchange(state);
  KeepPanelsOnTop();
  if (changed_) changed_(state);
}

// All or nothing: one window that cannot be kept out of the capture discards all of them, and
// darkening the monitors is tried instead. True means the screen is covered in one of the two
// ways.
bool Privacy::CreatePrivacyBlankWindows() {
  text_ = "Halvek Remote\n\n" + LoadUiString(kBlankTextId);
  std::vector<win::RECT> monitors;
  win::EnumDisplayMonitors(nullptr, nullptr, AddMonitor, reinterpret_cast<win::LPARAM>(&monitors));
  std::vector<win::HWND> made;
  bool excluded = true;
  for (const win::RECT& r : monitors) {
    win::HWND hwnd = win::CreateWindowEx(
        win::WS_EX_TOPMOST | win::WS_EX_TOOLWINDOW | win::WS_EX_TRANSPARENT | win::WS_EX_LAYERED | win::WS_EX_NOACTIVATE,
        kBlankClass, kBlankTitle, win::WS_POPUP, r.left, r.top, r.right - r.left, r.bottom - r.top, nullptr, 0, nullptr);
    if (hwnd == nullptr) continue;
    // Stored before the first painting, because BlankProc reads the text through it.
    win::SetWindowLongPtr(hwnd, win::GWLP_USERDATA, reinterpret_cast<win::LONG_PTR>(this));
    made.push_back(hwnd);
    // Kept out of the capture before it is ever shown: the technician must keep seeing the desktop.
    win::InvalidateRect(hwnd, nullptr, win::TRUE);
    win::UpdateWindow(hwnd);
    if (!win::SetWindowDisplayAffinity(hwnd, win::WDA_EXCLUDEFROMCAPTURE)) {
      excluded = false;
      break;
    }
  }
  if (made.empty() || !excluded) {
    for (win::HWND hwnd : made) {
      win::SetWindowDisplayAffinity(hwnd, win::WDA_NONE);
      win::DestroyWindow(hwnd);
    }
    // A screen that draws every window into its picture (X) may still darken its monitors while
    // the captured picture stays the desktop's; the person there then sees no text.
    outputsDark_ = win::BlankMonitors(win::TRUE) != win::FALSE;
    return outputsDark_;
  }
  // No window is shown until each one made was excluded from the capture.
  for (win::HWND hwnd : made) {
    win::ShowWindow(hwnd, win::SW_SHOWNOACTIVATE);
    win::UpdateWindow(hwnd);
    win::SetWindowDisplayAffinity(hwnd, win::WDA_EXCLUDEFROMCAPTURE);  // the picture as now painted
  }
  {
    std::lock_guard<std::mutex> g(windowsLock_);
    blank_ = std::move(made);
  }
  KeepPanelsOnTop();
  return true;
}

// Undoes whichever way CreatePrivacyBlankWindows took; with dark monitors the window list is
// empty.
void Privacy::DestroyPrivacyBlankWindows() {
  if (outputsDark_) {
    if (!win::BlankMonitors(win::FALSE)) vnclog.Print(LL_ERROR, VNCLOG("privacy: the monitors could not be lit again"));
    outputsDark_ = false;
  }
  std::vector<win::HWND> windows;
  {
    std::lock_guard<std::mutex> g(windowsLock_);
    // Taken out under the lock first, so BlankWindows does not list handles that are being
    // destroyed.
    windows.swap(blank_);
  }
  for (win::HWND hwnd : windows) {
    win::SetWindowDisplayAffinity(hwnd, win::WDA_NONE);
    win::DestroyWindow(hwnd);
  }
}

win::LRESULT Privacy::BlankProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  // Claims the background as erased; WM_PAINT fills the whole area black itself, which avoids a
  // flash of another colour.
  if (message == win::WM_ERASEBKGND) return 1;
  if (message != win::WM_PAINT) return win::DefWindowProc(hwnd, message, wParam, lParam);
  const auto* self = reinterpret_cast<const Privacy*>(win::GetWindowLongPtr(hwnd, win::GWLP_USERDATA));
  win::PAINTSTRUCT paint;
  win::HDC hdc = win::BeginPaint(hwnd, &paint);
  if (hdc == nullptr) return 0;
  win::RECT client;
  win::GetClientRect(hwnd, &client);
  win::FillRect(hdc, client, static_cast<win::HBRUSH>(win::GetStockObject(win::BLACK_BRUSH)));
  if (self != nullptr && !self->text_.empty()) {
    win::LOGFONT lf;
    // 16 points in pixels, negative for the character height: at 96 dpi -16 * 96 / 72 gives -21,
    // at 144 dpi -32.
    lf.lfHeight = -16 * win::GetDeviceCaps(hdc, win::LOGPIXELSY) / 72;
    lf.lfWeight = win::FW_NORMAL;
    lf.lfQuality = 5;  // ClearType
    std::snprintf(lf.lfFaceName, sizeof lf.lfFaceName, "%s", "Segoe UI");
    win::HFONT font = win::CreateFontIndirect(lf);
    win::HGDIOBJ old = win::SelectObject(hdc, font);
    win::SetTextColor(hdc, kTextColour);
    win::SetBkMode(hdc, win::TRANSPARENT);
    const win::UINT format = win::DT_WORDBREAK | win::DT_CENTER | win::DT_NOPREFIX;
    win::RECT measure{client.left + kTextMargin, client.top, client.right - kTextMargin, client.bottom};
    // Only measures: the wrapped text's height comes back in the rectangle and nothing is drawn.
    win::DrawText(hdc, self->text_.c_str(), -1, &measure, format | win::DT_CALCRECT);
    const int height = measure.bottom - measure.top;
    // Centred by hand, as the text has several lines. In a client area 1080 high a text of 100
    // starts at 490, and the bottom becomes 600 with the 10 spare pixels.
    win::RECT place{client.left + kTextMargin, client.top + (client.bottom - client.top - height) / 2,
                    client.right - kTextMargin, 0};
    place.bottom = place.top + height + 10;
    win::DrawText(hdc, self->text_.c_str(), -1, &place, format);
    // A font still selected into the device context must not be deleted, so the old one goes back
    // first.
    win::SelectObject(hdc, old);
    win::DeleteObject(font);
  }
  win::EndPaint(hwnd, &paint);
  return 0;
}

Privacy& ThePrivacy() {
  // Lives until the process ends, like its thread; the current server broadcasts each change.
  static auto* privacy = new Privacy([](std::uint32_t) {
    // Runs on the privacy thread at the end of ApplyPrivacy; without a current server nobody is
    // told.
    if (vncServer* server = vncServer::Current()) server->NotifyPrivacyAll();
  });
  return *privacy;
}
