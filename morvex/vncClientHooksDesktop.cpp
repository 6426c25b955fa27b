// The protocol thread's default ways into the desktop: capture kicks, requested areas, the
// monitor choice and the local pointer's priority.
#include "morvex/vncClientHooks.h"
#include "morvex/vncDesktop.h"
#include "morvex/vncDesktopThread.h"
#include "morvex/vncServer.h"
#include "win/core/Clock.h"

namespace {

constexpr std::uint64_t kLocalPointerPriorityMs = 1000;

vncDesktop* RunningDesktop() {
  vncServer* server = vncServer::Current();
  return server ? server->GetDesktopPointer() : nullptr;
}

}  // namespace

bool vncClientHooks::LocalPointerHasPriority() {
  const std::uint64_t last = g_lastLocalPointerMove.load();
  return last != 0 && win::GetTickCount64() - last < kLocalPointerPriorityMs;
}

void vncClientHooks::KickCapture() {
  if (vncDesktop* d = RunningDesktop()) d->KickCapture();
}

void vncClientHooks::PostChangedRect(const rfb::UpdateRect& rect) {
  if (vncDesktop* d = RunningDesktop()) d->PostChangedRect(rect);
}

void vncClientHooks::SelectMonitor(int monitor) {
  if (vncDesktop* d = RunningDesktop()) d->SelectMonitor(monitor);
}
