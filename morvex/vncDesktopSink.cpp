// The desktop's hidden sink window (clipboard chain, timer, display and palette changes, outside
// change reports), the change-hint switches, and what client threads ask of the desktop.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "morvex/globals.h"
#include "morvex/vncDesktop.h"
#include "morvex/vncClientReader.h"
#include "morvex/vncDesktopPoll.h"
#include "morvex/vncDesktopThread.h"
#include "morvex/vncLog.h"
#include "morvex/vncServer.h"
#include "win/core/LastError.h"
#include "win/core/Utf8Text.h"
#include "win/display/Hooks.h"
#include "win/display/Screen.h"
#include "win/ui/Clipboard.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/RemoteWindows.h"
#include "win/ui/Timer.h"
#include "win/ui/Window.h"

namespace {

constexpr const char* kSinkClass = "Morvex desktop sink";
constexpr win::ULONG_PTR kChangeReportData = 112233;
constexpr std::size_t kChangeReportMax = 1024;
constexpr std::size_t kChangeRecord = 20;
constexpr win::WPARAM kMonitorPower = 0xF170;
// Posted to the sink when another program of the served screen copied text.
constexpr win::UINT kMsgScreenClipboard = win::WM_APP + 0x31;

bool RegisterSinkClass() {
  static const bool registered = [] {
    win::WNDCLASS wc;
    wc.lpfnWndProc = [](win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l) -> win::LRESULT {
      return win::DefWindowProc(h, m, w, l);
    };
    wc.lpszClassName = kSinkClass;
    return win::RegisterClass(wc) != 0;
  }();
  return registered;
}

// Viewers end a session on clipboard text longer than they take; they take what we take from them.
bool FitsViewers(const std::string& text) {
  if (text.size() <= kMaxClientCutTextLength) return true;
  vnclog.Print(LL_DETAIL, VNCLOG("clipboard text of %zu bytes not sent: too long"), text.size());
  return false;
}

// Four digits at the front of a five-character field.
int FieldNumber(const char* field) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    if (field[i] < '0' || field[i] > '9') break;
    value = value * 10 + (field[i] - '0');
  }
  return value;
}

}  // namespace

bool vncDesktop::InitWindow() {
  if (!RegisterSinkClass()) {
    vnclog.Print(LL_ERROR, VNCLOG("failed to register window class"));
    return false;
  }
  win::HWND hwnd = win::CreateWindowEx(0, kSinkClass, "Morvex", win::WS_OVERLAPPED, win::CW_USEDEFAULT,
                                       win::CW_USEDEFAULT, 400, 200, nullptr, 0, nullptr);
  if (hwnd == nullptr) {
    vnclog.Print(LL_ERROR, VNCLOG("failed to create hook window"));
    return false;
  }
  win::SetWindowLongPtr(hwnd, win::GWLP_USERDATA, reinterpret_cast<win::LONG_PTR>(this));
  win::SetWindowLongPtr(hwnd, win::GWLP_WNDPROC, reinterpret_cast<win::LONG_PTR>(&vncDesktop::SinkProc));
  m_hwnd = hwnd;
  m_clipInitialised = false;
  m_hnextviewer = win::SetClipboardViewer(hwnd);
  win::AddClipboardFormatListener(hwnd);
  // A screen with a clipboard of its own (an X display) is bridged instead of the layer's text.
  std::shared_ptr<win::Screen> screen = win::CurrentScreen();
  if (screen)
    screen->WatchClipboardFiles([this, hwnd](std::vector<std::string> files) {
      {
        std::lock_guard<std::mutex> g(m_screenClipLock);
        m_screenFiles = std::move(files);
        ++m_screenClipSequence;
      }
      win::PostMessage(hwnd, kMsgScreenClipboard, 1, 0);
    });
  const bool own = screen && screen->StartClipboard([this, hwnd](std::string text) {
    {
      std::lock_guard<std::mutex> g(m_screenClipLock);
      m_screenClipText = std::move(text);
      m_screenFiles.clear();
      ++m_screenClipSequence;
    }
    win::PostMessage(hwnd, kMsgScreenClipboard, 0, 0);
  });
  std::lock_guard<std::mutex> g(m_screenClipLock);
  m_screenClip = own ? std::move(screen) : nullptr;
  return true;
}

// Text copied on the served screen goes to every viewer, unless a partner's text (a viewer's, put
// there by us or by a viewer session of this process) has only come back.
void vncDesktop::OnScreenClipboard() {
  std::string text;
  {
    std::lock_guard<std::mutex> g(m_screenClipLock);
    text.swap(m_screenClipText);
  }
  if (text.empty() || !m_clipboardEnabled || !m_server) return;
  if (win::IsPartnerText(this, text)) return;
  if (FitsViewers(text)) m_server->UpdateClipText(text);
}

win::LRESULT vncDesktop::SinkProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  auto* self = reinterpret_cast<vncDesktop*>(win::GetWindowLongPtr(hwnd, win::GWLP_USERDATA));
  if (self == nullptr) return win::DefWindowProc(hwnd, message, wParam, lParam);
  return self->OnSinkMessage(hwnd, message, wParam, lParam);
}

win::LRESULT vncDesktop::OnSinkMessage(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  switch (message) {
    case win::WM_DRAWCLIPBOARD: {
      if (win::GetClipboardOwner() != hwnd && m_clipInitialised && m_clipboardEnabled && m_server) {
        static const win::UINT dataObject = win::RegisterClipboardFormat("DataObject");
        if (win::IsClipboardFormatAvailable(win::CF_HDROP) || win::IsClipboardFormatAvailable(dataObject))
          m_server->NotifyClipboardFilesAll();
        std::string text;
        if (!ScreenHasClipboard() && win::GetClipboardData(win::CF_TEXT, text)) {
          text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
          text.resize(strnlen(text.c_str(), text.size()));
          if (!win::IsPartnerText(this, text) && FitsViewers(text)) m_server->UpdateClipText(text);
        }
      }
      m_clipInitialised = true;
      if (m_hnextviewer) win::PostMessage(m_hnextviewer, message, wParam, lParam);
      return 0;
    }
    case kMsgScreenClipboard:
      if (wParam == 1) {  // files copied on the served screen
        if (m_clipboardEnabled && m_server) m_server->NotifyClipboardFilesAll();
        return 0;
      }
      OnScreenClipboard();
      return 0;
    case win::WM_CLIPBOARDUPDATE: {
      if (win::GetClipboardOwner() != hwnd && m_clipboardEnabled && m_server) {
        static const win::UINT dataObject = win::RegisterClipboardFormat("DataObject");
        if (win::IsClipboardFormatAvailable(win::CF_HDROP) || win::IsClipboardFormatAvailable(dataObject))
          m_server->NotifyClipboardFilesAll();
      }
      return 0;
    }
    case win::WM_CHANGECBCHAIN: {
      auto removed = reinterpret_cast<win::HWND>(wParam);
      if (removed == m_hnextviewer) {
        m_hnextviewer = reinterpret_cast<win::HWND>(lParam);
      } else if (m_hnextviewer) {
        win::PostMessage(m_hnextviewer, message, wParam, lParam);
      }
      return 0;
    }
    case win::WM_PALETTECHANGED:
    case win::WM_SYSCOLORCHANGE:
      if (!SetPalette()) {
        win::PostQuitMessage(0);
      } else if (m_server) {
        m_server->UpdatePalette();
      }
      return 0;
    case win::WM_DISPLAYCHANGE:
      vnclog.Print(LL_DETAIL, VNCLOG("WM_DISPLAYCHANGE"));
      vnclog.Print(LL_DETAIL, VNCLOG("Resolution switch detected, driver NOT active"));
      m_displayChanged = true;
      KickCapture();
      return 0;
    case win::WM_POWERBROADCAST:
      vnclog.Print(LL_DETAIL, VNCLOG("Power3 %i %i"), int(wParam), int(lParam));
      return win::DefWindowProc(hwnd, message, wParam, lParam);
    case win::WM_POWER:
      vnclog.Print(LL_DETAIL, VNCLOG("Monitor3 %i %i"), int(wParam), int(lParam));
      return win::DefWindowProc(hwnd, message, wParam, lParam);
    case win::WM_SYSCOMMAND:
      if (wParam == kMonitorPower) vnclog.Print(LL_DETAIL, VNCLOG("Monitor2 %i"), int(lParam));
      return win::DefWindowProc(hwnd, message, wParam, lParam);
    case win::WM_COPYDATA: {
      const auto* cds = reinterpret_cast<const win::COPYDATASTRUCT*>(lParam);
      if (cds != nullptr && cds->dwData == kChangeReportData && cds->lpData != nullptr)
        OnCopyData(cds->lpData, cds->cbData);
      return 0;
    }
    default:
      return win::DefWindowProc(hwnd, message, wParam, lParam);
  }
}

void vncDesktop::OnCopyData(const void* data, std::size_t size) {
  // Records of four five-character fields; the text is cut to 1 KiB and the last record must fit.
  char text[kChangeReportMax];
  const std::size_t n = std::min(size, sizeof text);
  std::memcpy(text, data, n);
  for (std::size_t at = 0; at + kChangeRecord <= n; at += kChangeRecord) {
    const char* r = text + at;
    PostChangedRect({FieldNumber(r), FieldNumber(r + 5), FieldNumber(r + 10), FieldNumber(r + 15)});
  }
}

void vncDesktop::SetClipboardText(const std::string& wire) {
  // Viewers send UTF-8 (ours, x11vnc's) or Latin-1 (the standard's); the clipboards hold UTF-8.
  const std::string text = win::PeerTextToUtf8(std::string_view(wire.c_str()));
  win::KeepPartnerText(this, text);
  std::shared_ptr<win::Screen> screen;
  {
    std::lock_guard<std::mutex> g(m_screenClipLock);  // not held into the screen: its thread takes it
    screen = m_screenClip;
    if (screen) {
      m_screenFiles.clear();
      ++m_screenClipSequence;
    }
  }
  if (screen) {
    screen->SetClipboardText(text);
    return;
  }
  std::string converted;
  converted.reserve(text.size());
  for (char c : text) {
    if (c == '\n') converted.push_back('\r');
    converted.push_back(c);
  }
  if (!win::OpenClipboard(m_hwnd.load())) return;
  win::EmptyClipboard();
  win::SetClipboardData(win::CF_TEXT, converted);
  win::CloseClipboard();
}

bool vncDesktop::ClipboardFiles(std::vector<std::string>& files, std::uint64_t& sequence) {
  {
    std::lock_guard<std::mutex> g(m_screenClipLock);
    if (m_screenClip) {
      files = m_screenFiles;
      sequence = m_screenClipSequence;
      return !files.empty();
    }
  }
  sequence = win::GetClipboardSequenceNumber();
  // Files a window of this process put there (a viewer session's copy, our own paste) are no
  // served user's copy: like a partner's text, they are not offered back.
  std::string drop;
  files.clear();
  if (win::GetClipboardOwner() == nullptr && win::GetClipboardData(win::CF_HDROP, drop)) files = win::DecodeDropFiles(drop);
  return !files.empty();
}

void vncDesktop::SetClipboardFiles(const std::vector<std::string>& files) {
  std::shared_ptr<win::Screen> screen;
  {
    std::lock_guard<std::mutex> g(m_screenClipLock);
    if (m_screenClip) {
      screen = m_screenClip;
      m_screenFiles = files;
      ++m_screenClipSequence;
    }
  }
  if (screen) {
    screen->SetClipboardFiles(files);
    return;
  }
  if (!win::OpenClipboard(m_hwnd.load())) return;
  win::EmptyClipboard();
  if (win::SetClipboardData(win::CF_HDROP, win::EncodeDropFiles(files))) {
    static const win::UINT dropEffect = win::RegisterClipboardFormat("Preferred DropEffect");
    const std::string one("\x01\x00\x00\x00", 4);  // DROPEFFECT_COPY, 32 bits little-endian
    win::SetClipboardData(dropEffect, one);
  }
  win::CloseClipboard();
}

// Client threads: flags, the timer and posted messages only.

void vncDesktop::SelectMonitor(int n) {
  if (n < 0 || n > kMaxMonitors || n == m_monitorChoice) return;
  m_monitorChoice = n;
  m_displayChanged = true;
  KickCapture();
}

void vncDesktop::KickCapture() {
  if (m_timerKicked.exchange(true)) return;
  win::HWND hwnd = m_hwnd.load();
  if (hwnd == nullptr) return;
  if (m_timerid.exchange(0) != 0) win::KillTimer(hwnd, kTimerId);
  win::PostMessage(hwnd, win::WM_TIMER, kTimerId, 0);
}

namespace {

void PostRect(win::HWND hwnd, win::UINT message, const rfb::UpdateRect& rect) {
  if (hwnd == nullptr) return;
  auto pack = [](int high, int low) {
    return (win::DWORD(std::uint16_t(high)) << 16) | std::uint16_t(low);
  };
  win::PostMessage(hwnd, message, pack(rect.y1, rect.x1), win::LPARAM(pack(rect.y2, rect.x2)));
}

}  // namespace

void vncDesktop::PostChangedRect(const rfb::UpdateRect& rect) { PostRect(m_hwnd.load(), g_msgUpdateDrawRect, rect); }

void vncDesktop::PostRequestedRect(const rfb::UpdateRect& rect) { PostRect(m_hwnd.load(), kMsgRequestedRect, rect); }

void vncDesktop::PostRepaint() {
  if (win::HWND hwnd = m_hwnd.load()) win::PostMessage(hwnd, win::WM_USER + 2, 0, 0);
}

// Change hints.

void vncDesktop::SethookMechanism(bool hook, bool driver) {
  vnclog.Print(LL_DETAIL, VNCLOG("SethookMechanism called"));
  // Full-screen polling is on from the start and nothing turns it off, so neither switch off
  // leaves changes unseen; no display driver exists, so the hints are wanted unless it is chosen.
  if (!hook && !driver) hook = true;
  const bool wanted = driver ? false : hook;
  m_hookRestart = wanted != m_hookState;
  m_hookState = wanted;
  vnclog.Print(LL_DETAIL, VNCLOG("Sethook_restart_wanted hook=%d driver=%d"), wanted ? 1 : 0, 0);
  if (m_hookRestart) vnclog.Print(LL_DETAIL, VNCLOG("Hookdll status changed"));
}

void vncDesktop::ApplyHookMechanism() { SethookMechanism(m_hookSwitch, m_driverSwitch); }

void vncDesktop::SetHooksState(bool on) {
  const win::DWORD thread = win::GetCurrentThreadId();
  if (on) {
    if (win::SetHooks(thread, g_msgUpdateDrawRect, g_msgUpdateCopyRect, g_msgUpdateMouse, g_msgKeypressed, 0)) {
      vnclog.Print(LL_DETAIL, VNCLOG("set hooks OK"));
      m_hooksSet = true;
    } else {
      // Polling, on from the start, finds the changes.
      vnclog.Print(LL_ERROR, VNCLOG("failed to set system hooks"));
      m_hooksSet = false;
    }
    win::SetKeyboardFilterHook(win::FALSE);
    win::SetMouseFilterHook(win::FALSE);
  } else if (m_hooksSet) {
    vnclog.Print(LL_DETAIL, win::UnSetHooks(thread) ? VNCLOG("Unsethooks OK") : VNCLOG("Unsethooks Failed"));
    m_hooksSet = false;
  }
  m_poll->UseHints(m_hooksSet);
}

void vncDesktop::RestoreLocalScreen() {
  if (m_server == nullptr || !m_server->PartnerMayBlockInput()) return;
  // Power-off of the display is not modelled here; the monitor is woken through the sink window.
  win::HWND hwnd = m_hwnd.load();
  if (hwnd && m_thread && m_thread->ThreadId() == win::GetCurrentThreadId())
    win::SendMessage(hwnd, win::WM_SYSCOMMAND, kMonitorPower, -1);
}

void vncDesktop::KillScreenSaver() {
  vnclog.Print(LL_DETAIL, VNCLOG("KillScreenSaver..."));
  // There is no screen-saver desktop to open on this platform.
  win::SetLastError(0);
}

void vncDesktop::ReconnectToConsole() {
  // One session here: the process is always the console's.
}
