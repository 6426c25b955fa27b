// The process-wide current screen and the description of its native format.
#include "win/display/Screen.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <utility>

#include "win/display/RemoteDesktop.h"
#include "win/display/SessionType.h"
#include "win/display/VirtualDesktop.h"
#include "win/display/X11Screen.h"
#include "win/gdi/Bitmap.h"

namespace win {
namespace {

std::mutex& CurrentMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<Screen>& Current() {
  static std::shared_ptr<Screen> current;
  return current;
}

// The screen made so far, or null: never opens the default one.
std::shared_ptr<Screen> MadeScreen() {
  std::lock_guard<std::mutex> lock(CurrentMutex());
  return Current();
}

std::mutex& RefusalMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& Refusal() {
  static std::string reasons;
  return reasons;
}

bool& DeniedByPerson() {
  static bool denied = false;
  return denied;
}

// A Wayland session: mutter's remote desktop, else the portal's; null (the reasons kept) when
// neither serves, and the X display (XWayland's, refused) is taken.
std::shared_ptr<Screen> OpenWaylandScreen() {
  std::string reasons;
  RemoteDesktopDenial denial = RemoteDesktopDenial::kNone;
  using Opener = std::function<std::shared_ptr<RemoteDesktopSession>(std::string&)>;
  const Opener portal = [&denial](std::string& reason) { return OpenPortalSession(reason, denial); };
  for (const Opener& open : {Opener{OpenMutterSession}, portal}) {
    std::string reason;
    if (std::shared_ptr<RemoteDesktopSession> session = open(reason)) {
      if (std::shared_ptr<Screen> screen = OpenRemoteDesktopScreen(session)) return screen;
      reason = session->Name() + " sent no picture of the screen.";
    }
    if (!reason.empty()) reasons += (reasons.empty() ? "" : " ") + reason;
  }
  std::fprintf(stderr, "Orvane: the Wayland desktop cannot be served: %s\n", reasons.c_str());
  std::lock_guard<std::mutex> lock(RefusalMutex());
  Refusal() = reasons;
  DeniedByPerson() = denial == RemoteDesktopDenial::kByPerson;
  return nullptr;
}

std::shared_ptr<Screen> MakeDefault() {
  const char* name = std::getenv("DISPLAY");
  if (name && *name) {
    if (std::shared_ptr<Screen> x11 = OpenX11Screen(name)) return x11;
  }
  return std::make_shared<VirtualDesktop>();
}

// Large DIB sections take the current screen's capture memory; none is made for them.
std::shared_ptr<BYTE[]> CurrentScreenPixels(std::size_t bytes) {
  const std::shared_ptr<Screen> screen = MadeScreen();
  return screen ? screen->SharedPixels(bytes) : nullptr;
}

void InstallPixelSource() {
  static std::once_flag once;
  std::call_once(once, [] { Bitmap::SetScreenPixelSource(CurrentScreenPixels); });
}

}  // namespace

BITMAPINFO ScreenBitmapInfo(Screen& screen, LONG width, LONG height) {
  ScreenFormat format = screen.Format();
  BITMAPINFO info;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biBitCount = format.bitsPerPixel;
  if (format.palette) {
    std::vector<PALETTEENTRY> palette = screen.Palette();
    info.bmiHeader.biClrUsed = static_cast<DWORD>(palette.size());
    for (std::size_t i = 0; i < palette.size() && i < info.bmiColors.size(); ++i)
      info.bmiColors[i] = RGBQUAD{palette[i].peBlue, palette[i].peGreen, palette[i].peRed, 0};
  } else {
    info.bmiHeader.biCompression = BI_BITFIELDS;
    info.bmiMasks = format.masks;
  }
  return info;
}

std::shared_ptr<Screen> CurrentScreen() {
  InstallPixelSource();
  std::lock_guard<std::mutex> lock(CurrentMutex());
  if (!Current()) Current() = MakeDefault();
  return Current();
}

void UseScreen(std::shared_ptr<Screen> screen) {
  InstallPixelSource();
  std::shared_ptr<Screen> previous;
  {
    std::lock_guard<std::mutex> lock(CurrentMutex());
    previous = std::exchange(Current(), std::move(screen));
  }
  if (previous) previous->StopHints();
}

bool UseRemoteDesktopScreen() {
  static std::mutex opening;  // one opening at a time; the others then find its screen
  std::lock_guard<std::mutex> once(opening);
  {
    // Only XWayland's display (or a session that ended) is replaced; the virtual desktop serves as it is.
    std::shared_ptr<Screen> current = CurrentScreen();
    if (!WaylandSession() || !current) return true;
    const bool remote = IsRemoteDesktopScreen(*current);
    if (remote ? !RemoteDesktopScreenEnded(*current) : !IsX11Screen(*current)) return true;
  }
  std::shared_ptr<Screen> screen = OpenWaylandScreen();
  if (!screen) return false;
  UseScreen(std::move(screen));
  return true;
}

std::string RemoteDesktopRefusal() {
  std::lock_guard<std::mutex> lock(RefusalMutex());
  return Refusal();
}

bool RemoteDesktopDeniedByPerson() {
  std::lock_guard<std::mutex> lock(RefusalMutex());
  return DeniedByPerson();
}

bool CurrentScreenViewOnly() {
  // Asked by every session at its start: only a screen already made is looked at (a view-only one
  // is made by UseRemoteDesktopScreen), never the default opened here from a session's thread.
  const std::shared_ptr<Screen> screen = MadeScreen();
  return screen && RemoteDesktopViewOnly(*screen);
}

bool UseX11Display(const std::string& name) {
  std::shared_ptr<Screen> x11 = OpenX11Screen(name);
  if (!x11) return false;
  UseScreen(std::move(x11));
  return true;
}

}  // namespace win
