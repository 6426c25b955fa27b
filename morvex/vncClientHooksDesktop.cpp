// The protocol thread's default ways into the desktop: capture kicks, requested areas, the
// monitor choice, the shared window, the local pointer's priority, the toggle keys and the
// desktop name, the guard of the program's own windows and the Lumaro password.
#include "morvex/vncClientHooks.h"
#include "morvex/ProcessMode.h"
#include "morvex/vncDesktop.h"
#include "morvex/vncDesktopThread.h"
#include "morvex/vncServer.h"
#include "morvex/vsocketAddresses.h"
#include "win/core/Clock.h"
#include "win/display/Input.h"
#include "win/display/ScreenWindows.h"

namespace {

// Gives the protocol thread's hooks their default behaviour by passing each request to the running
// desktop, the server or the input layer. The desktop is looked up anew on every call through
// RunningDesktop, so desktop requests made without a server or desktop do nothing, and
// SharedAreaChanging then answers false.
constexpr std::uint64_t kLocalPointerPriorityMs = 1000;

vncDesktop* RunningDesktop() {
  vncServer* server = vncServer::Current();
  return server ? server->GetDesktopPointer() : nullptr;
}

}  // namespace

bool vncClientHooks::LocalPointerHasPriority() {
  const std::uint64_t last = g_lastLocalPointerMove.load();
  // Zero stands for no local move seen yet. With a last move at tick 5000, tick 5999 still gives
  // priority (999 < 1000) and tick 6000 no longer does.
  return last != 0 && win::GetTickCount64() - last < kLocalPointerPriorityMs;
}

void ReleaseToggleKey(int virtualKey) {
  // The low bit of GetKeyState is the toggle state, so a key that is off is left alone; pressing
  // it would turn it on.
  if ((win::GetKeyState(virtualKey) & 1) == 0) return;
  const auto vk = static_cast<win::BYTE>(virtualKey);
  win::keybd_event(vk, 0, win::KEYEVENTF_EXTENDEDKEY, 0);
  win::keybd_event(vk, 0, win::KEYEVENTF_EXTENDEDKEY | win::KEYEVENTF_KEYUP, 0);
}

// The leading :: picks the free function; without it the member would call itself endlessly.
void vncClientHooks::ReleaseToggleKey(int virtualKey) { ::ReleaseToggleKey(virtualKey); }

std::string vncClientHooks::LocalAddressList() {
  const vncServer* server = vncServer::Current();
  // Without a running server the list is asked for as not loopback-only.
  return GetReachableAddressList(server != nullptr && server->LoopbackOnly());
}

void vncClientHooks::KickCapture() {
  if (vncDesktop* d = RunningDesktop()) d->KickCapture();
}

void vncClientHooks::PostChangedRect(const rfb::UpdateRect& rect) {
  if (vncDesktop* d = RunningDesktop()) d->PostRequestedRect(rect);
}

void vncClientHooks::SelectMonitor(int monitor) {
  if (vncDesktop* d = RunningDesktop()) d->SelectMonitor(monitor);
}

bool vncClientHooks::SharedAreaChanging() {
  vncDesktop* d = RunningDesktop();
  return d != nullptr && d->SharedAreaChanging();
}

void vncClientHooks::SetSingleWindow(int x, int y) {
  if (vncDesktop* d = RunningDesktop()) d->SetSW(x, y);
}

std::string vncClientHooks::LumaroPassword() { return IsLumaroMode() ? GetLumaroTexts().password : std::string(); }

bool vncClientHooks::ForegroundIsOwnWindow() { return win::IsWindowOfThisProcess(win::GetForegroundWindow()); }

bool vncClientHooks::PointIsOnMainWindow(int x, int y) {
  return win::IsWindowOfThisProcess(win::WindowFromPoint(win::POINT{x, y}));
}
