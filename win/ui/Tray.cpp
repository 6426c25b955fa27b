// The process's tray: icons by (window, id) with tip, balloon and callback message.
#include "win/ui/Tray.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "win/ui/Automation.h"
#include "win/ui/Errors.h"
#include "win/ui/MessageQueue.h"

namespace win {
namespace {

constexpr std::size_t kMaxIcons = 256;

struct TrayState {
  std::mutex lock;
  std::vector<TrayIconInfo> icons;
};

TrayState& Tray() {
  static TrayState* tray = new TrayState;
  return *tray;
}

// A fixed field as text: up to its first zero, never past its end.
template <std::size_t N>
std::string Field(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

void Apply(TrayIconInfo& icon, const NOTIFYICONDATA& data) {
  if ((data.uFlags & NIF_MESSAGE) != 0) icon.callbackMessage = data.uCallbackMessage;
  if ((data.uFlags & NIF_ICON) != 0) icon.icon = data.hIcon;
  if ((data.uFlags & NIF_TIP) != 0) icon.tip = Field(data.szTip);
  if ((data.uFlags & NIF_INFO) != 0) {
    icon.balloonText = Field(data.szInfo);
    icon.balloonTitle = Field(data.szInfoTitle);
    icon.balloonFlags = data.dwInfoFlags;
  }
}

}  // namespace

BOOL Shell_NotifyIcon(DWORD message, NOTIFYICONDATA* data) {
  if (data == nullptr || !IsWindow(data->hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const char* asked = std::getenv("HALVEK_AUTOMATION");
  if (asked != nullptr && std::string(asked) == "1") StartAutomation();
  bool balloon = false;
  UINT callback = 0;
  {
    TrayState& tray = Tray();
    std::lock_guard<std::mutex> guard(tray.lock);
    std::erase_if(tray.icons, [](const TrayIconInfo& i) { return !IsWindow(i.hwnd); });  // gone with their windows
    auto it = std::find_if(tray.icons.begin(), tray.icons.end(),
                           [&](const TrayIconInfo& i) { return i.hwnd == data->hWnd && i.id == data->uID; });
    switch (message) {
      case NIM_ADD: {
        if (it != tray.icons.end() || tray.icons.size() >= kMaxIcons) return FALSE;
        TrayIconInfo icon{data->hWnd, data->uID, 0, nullptr, "", "", "", 0};
        Apply(icon, *data);
        tray.icons.push_back(icon);
        it = std::prev(tray.icons.end());
        break;
      }
      case NIM_MODIFY:
        if (it == tray.icons.end()) return FALSE;
        Apply(*it, *data);
        break;
      case NIM_DELETE:
        if (it == tray.icons.end()) return FALSE;
        tray.icons.erase(it);
        return TRUE;
      case NIM_SETFOCUS:
      case NIM_SETVERSION:
        return it != tray.icons.end() ? TRUE : FALSE;
      default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    balloon = (data->uFlags & NIF_INFO) != 0 && data->szInfo[0] != '\0';
    callback = it->callbackMessage;
  }
  if (balloon && callback != 0) PostMessage(data->hWnd, callback, data->uID, static_cast<LPARAM>(NIN_BALLOONSHOW));
  return TRUE;
}

std::vector<TrayIconInfo> GetTrayIcons() {
  TrayState& tray = Tray();
  std::lock_guard<std::mutex> guard(tray.lock);
  std::vector<TrayIconInfo> out;
  for (const TrayIconInfo& icon : tray.icons) {
    if (IsWindow(icon.hwnd)) out.push_back(icon);
  }
  return out;
}

BOOL ClickTrayIcon(HWND hwnd, UINT id, UINT mouseMessage) {
  UINT callback = 0;
  {
    TrayState& tray = Tray();
    std::lock_guard<std::mutex> guard(tray.lock);
    for (const TrayIconInfo& icon : tray.icons) {
      if (icon.hwnd == hwnd && icon.id == id) callback = icon.callbackMessage;
    }
  }
  if (callback == 0) return FALSE;
  return PostMessage(hwnd, callback, id, static_cast<LPARAM>(mouseMessage));
}

}  // namespace win
