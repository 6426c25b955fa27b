// The desktop's own trays behind the process's tray: each host shows the icons the process keeps
// and turns the person's clicks on them into the icons' callback messages (ClickTrayIcon).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "win/display/ScreenTypes.h"
#include "win/ui/Tray.h"
#include "win/ui/Window.h"

namespace win::detail {

struct TrayIconView {
  HWND hwnd = nullptr;
  UINT id = 0;
  CursorImage image;  // empty when the icon has none
  std::string tip;
  HMENU menu = nullptr;  // the icon's popup, read on the host's thread (DescribeMenu)
};

struct TrayBalloonView {
  std::string title;
  std::string text;
  DWORD flags = 0;   // NIIF_*
  UINT timeoutMs = 0;
};

// Called from the threads that change icons: every call only queues its work and returns.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  virtual void Show(const TrayIconView& icon) = 0;  // added or changed
  virtual void Remove(HWND hwnd, UINT id) = 0;
  // Off: the icons leave this tray (another shows them) until it is on again. The default is the
  // bus's tray's own: its item stays registered and the watcher decides where it shows.
  virtual void Enable(bool on) { (void)on; }
  // The icon's rectangle on the screen while this tray shows it. The default is the bus's tray's
  // own: a StatusNotifierItem is told no geometry.
  virtual std::optional<RECT> IconRect(HWND hwnd, UINT id) {
    (void)hwnd;
    (void)id;
    return std::nullopt;
  }
};

// The session bus's desktop services: the icon as a StatusNotifierItem while a
// StatusNotifierWatcher runs (shown says whether one holds it), and balloons as notifications.
class BusTray : public TrayHost {
 public:
  // False when no notification service is there (the caller shows a balloon of its own).
  virtual bool Notify(HWND hwnd, UINT id, const TrayBalloonView& balloon) = 0;
};
using ItemShownHandler = std::function<void(bool shown)>;  // called on the bus's thread
// Null without a session bus (DBUS_SESSION_BUS_ADDRESS) or when it cannot be reached.
std::unique_ptr<BusTray> MakeBusTray(ItemShownHandler shown);

// The freedesktop system tray (XEmbed) on the display named (empty: $DISPLAY); null when the
// display cannot be opened.
std::unique_ptr<TrayHost> MakeXEmbedTray(const std::string& display);

}  // namespace win::detail
