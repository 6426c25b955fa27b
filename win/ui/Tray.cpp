// The process's tray: icons by (window, id) with tip, balloon and callback message.
#include "win/ui/Tray.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "win/display/Cursor.h"
#include "win/ui/Automation.h"
#include "win/ui/BalloonWindow.h"
#include "win/ui/Errors.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/TrayHost.h"

namespace win {
namespace {

// Keeps the process's tray icons in one locked table and mirrors them to the desktop's trays once
// StartDesktopTray has made the hosts. Shell_NotifyIcon changes the table under the lock, passes
// visible changes to the hosts, and shows balloons and posts callbacks after letting the lock go.
// Clicks come back through ClickTrayIcon, which posts the icon's callback message to its window.
// Icons of destroyed windows are dropped at the next change or start, not at the moment the window
// goes.
constexpr std::size_t kMaxIcons = 256;

// xembed and bus point into hosts and own nothing, so they must be cleared under the same lock
// that empties hosts.
struct TrayState {
  std::mutex lock;
  std::vector<TrayIconInfo> icons;
  std::vector<std::unique_ptr<detail::TrayHost>> hosts;  // the desktop's trays, when started
  detail::TrayHost* xembed = nullptr;                     // of hosts
  detail::BusTray* bus = nullptr;                         // of hosts
  bool started = false;                                   // balloons show on the desktop
};

// Never destroyed, so a thread still running while the process exits can still take the lock.
TrayState& Tray() {
  static TrayState* tray = new TrayState;
  return *tray;
}

// A fixed field as text: up to its first zero, never past its end.
template <std::size_t N>
std::string Field(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// Fields without their flag keep their old values: NIF_TIP alone changes the tip and leaves icon,
// callback and balloon. NIF_INFO with empty text clears the stored balloon text.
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

detail::TrayIconView ViewOf(const TrayIconInfo& icon) {
  detail::TrayIconView view;
  view.hwnd = icon.hwnd;
  view.id = icon.id;
  view.tip = icon.tip;
  view.menu = icon.menu;
  if (icon.icon != nullptr) GetCursorImage(icon.icon, view.image);
  return view;
}

// Under the tray's lock: the hosts only queue.
void ShowOnHosts(TrayState& tray, const TrayIconInfo& icon) {
  // Spares fetching the icon's picture when no host would show it.
  if (tray.hosts.empty()) return;
  const detail::TrayIconView view = ViewOf(icon);
  for (auto& host : tray.hosts) host->Show(view);
}
void RemoveFromHosts(TrayState& tray, HWND hwnd, UINT id) {
  for (auto& host : tray.hosts) host->Remove(hwnd, id);
}
// Icons whose windows are gone go with them.
void DropDeadIcons(TrayState& tray) {
  // The predicate also tells the hosts, so an icon leaves the table and the desktop together.
  std::erase_if(tray.icons, [&](const TrayIconInfo& i) {
    if (IsWindow(i.hwnd)) return false;
    RemoveFromHosts(tray, i.hwnd, i.id);
    return true;
  });
}

}  // namespace

BOOL Shell_NotifyIcon(DWORD message, NOTIFYICONDATA* data) {
  if (data == nullptr || !IsWindow(data->hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const char* asked = std::getenv("HALVEK_AUTOMATION");
  if (asked != nullptr && std::string(asked) == "1") StartAutomation();
  // Filled under the lock and used after it, when the icon itself may already be changed or gone.
  bool balloon = false, ownBalloon = false;
  UINT callback = 0;
  detail::TrayBalloonView view;
  std::optional<RECT> anchor;  // the icon on the screen, for a balloon of the layer's own
  {
    TrayState& tray = Tray();
    std::lock_guard<std::mutex> guard(tray.lock);
    // Comes before the search and the limit check, so dead icons do not use up places.
    DropDeadIcons(tray);
    auto it = std::find_if(tray.icons.begin(), tray.icons.end(),
                           [&](const TrayIconInfo& i) { return i.hwnd == data->hWnd && i.id == data->uID; });
    switch (message) {
      case NIM_ADD: {
        if (it != tray.icons.end() || tray.icons.size() >= kMaxIcons) return FALSE;
        TrayIconInfo icon{data->hWnd, data->uID, 0, nullptr, "", "", "", 0, nullptr};
        Apply(icon, *data);
        tray.icons.push_back(icon);
        // push_back may have moved the vector's storage, so the iterator is taken anew.
        it = std::prev(tray.icons.end());
        ShowOnHosts(tray, *it);
        break;
      }
      case NIM_MODIFY:
        if (it == tray.icons.end()) return FALSE;
        Apply(*it, *data);
        // The callback message and the balloon are not part of what hosts draw, so changes to
        // those alone are not sent to them.
        if ((data->uFlags & (NIF_ICON | NIF_TIP)) != 0) ShowOnHosts(tray, *it);
        break;
      case NIM_DELETE:
        if (it == tray.icons.end()) return FALSE;
        // Must precede the erase, which ends the entry that the iterator reads.
        RemoveFromHosts(tray, it->hwnd, it->id);
        tray.icons.erase(it);
        return TRUE;
      case NIM_SETFOCUS:
      case NIM_SETVERSION:
        return it != tray.icons.end() ? TRUE : FALSE;
      default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // NIF_INFO with empty text changes the stored balloon but shows none and posts nothing.
    balloon = (data->uFlags & NIF_INFO) != 0 && data->szInfo[0] != '\0';
    callback = it->callbackMessage;
    if (balloon && tray.started) {
      view = detail::TrayBalloonView{it->balloonTitle, it->balloonText, it->balloonFlags, data->uTimeout};
      // The bus is tried first; the layer shows its own balloon when there is no bus or Notify
      // returns false.
      ownBalloon = tray.bus == nullptr || !tray.bus->Notify(data->hWnd, data->uID, view);
      if (ownBalloon && tray.xembed != nullptr) anchor = tray.xembed->IconRect(data->hWnd, data->uID);
    }
  }
  // Called without the lock: the mutex is not recursive, so a window procedure that ran here and
  // called Shell_NotifyIcon would otherwise block itself.
  if (ownBalloon) detail::ShowOwnBalloon(data->hWnd, data->uID, view, anchor);
  // Posted even when no desktop tray was started, as long as the icon has a callback message.
  if (balloon && callback != 0) PostMessage(data->hWnd, callback, data->uID, static_cast<LPARAM>(NIN_BALLOONSHOW));
  return TRUE;
}

std::vector<TrayIconInfo> GetTrayIcons() {
  TrayState& tray = Tray();
  std::lock_guard<std::mutex> guard(tray.lock);
  std::vector<TrayIconInfo> out;
  for (const TrayIconInfo& icon : tray.icons) {
    // Dead icons may still be in the table here, so they are left out of the copy.
    if (IsWindow(icon.hwnd)) out.push_back(icon);
  }
  return out;
}

bool StartDesktopTray(const std::string& display) {
  TrayState& tray = Tray();
  std::lock_guard<std::mutex> guard(tray.lock);
  // A repeated call gives the first call's outcome and tries nothing again until StopDesktopTray
  // resets started.
  if (tray.started) return !tray.hosts.empty();
  tray.started = true;
  if (auto xembed = detail::MakeXEmbedTray(display)) {
    tray.xembed = xembed.get();
    tray.hosts.push_back(std::move(xembed));
  }
  // While a StatusNotifierWatcher shows the icon, the XEmbed tray leaves it (no icon twice).
  detail::TrayHost* xembed = tray.xembed;
  auto bus = detail::MakeBusTray([xembed](bool shown) {
    TrayState& t = Tray();
    std::lock_guard<std::mutex> g(t.lock);
    // The bus may report after StopDesktopTray has cleared xembed; comparing the pointers under
    // the lock keeps a stopped tray from being touched.
    if (xembed != nullptr && t.xembed == xembed) xembed->Enable(!shown);
  });
  if (bus) {
    tray.bus = bus.get();
    tray.hosts.push_back(std::move(bus));
  }
  DropDeadIcons(tray);
  for (const TrayIconInfo& icon : tray.icons) ShowOnHosts(tray, icon);
  return !tray.hosts.empty();
}

void StopDesktopTray() {
  std::vector<std::unique_ptr<detail::TrayHost>> stopping;
  {
    TrayState& tray = Tray();
    std::lock_guard<std::mutex> guard(tray.lock);
    // The bus's handler takes this lock too, so destroying the hosts while holding it could leave
    // both threads waiting.
    stopping.swap(tray.hosts);
    tray.xembed = nullptr;
    tray.bus = nullptr;
    tray.started = false;
  }
  // Outside the lock: a host's thread may be clicking an icon as it ends.
  stopping.clear();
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
  // Zero covers both an icon that is not there and one added without NIF_MESSAGE.
  if (callback == 0) return FALSE;
  return PostMessage(hwnd, callback, id, static_cast<LPARAM>(mouseMessage));
}

BOOL SetTrayIconMenu(HWND hwnd, UINT id, HMENU menu) {
  TrayState& tray = Tray();
  std::lock_guard<std::mutex> guard(tray.lock);
  for (TrayIconInfo& icon : tray.icons) {
    if (icon.hwnd != hwnd || icon.id != id) continue;
    // Hosts hear of a changed handle only; setting the same menu again still succeeds.
    if (icon.menu != menu) {
      icon.menu = menu;
      ShowOnHosts(tray, icon);
    }
    return TRUE;
  }
  return FALSE;
}

}  // namespace win
