// Monitors and display devices of the current screen, one device per monitor, and the metrics.
#include "win/display/Monitors.h"

#include <algorithm>
#include <cstring>

#include "win/display/Screen.h"

namespace win {
namespace {

// Handles are positions in the screen's monitor list, from 1.
HMONITOR ToHandle(std::size_t index) { return reinterpret_cast<HMONITOR>(index + 1); }

// Cuts the name to N - 1 bytes to leave room for the terminator: a 40-byte name in a 32-byte field
// keeps its first 31.
template <std::size_t N>
void CopyName(char (&out)[N], const std::string& name) {
  std::size_t n = std::min(name.size(), N - 1);
  std::memcpy(out, name.data(), n);
  out[n] = '\0';
}

// Without a monitor marked primary the first one serves; null means an empty list. The result
// points into the caller's vector, which must outlive its use.
const MonitorDesc* Primary(const std::vector<MonitorDesc>& monitors) {
  for (const MonitorDesc& m : monitors)
    if (m.primary) return &m;
  return monitors.empty() ? nullptr : &monitors.front();
}

}  // namespace

BOOL EnumDisplayMonitors(HDC hdc, const RECT* clip, MONITORENUMPROC proc, LPARAM data) {
  if (hdc || clip || !proc) return FALSE;
  std::vector<MonitorDesc> monitors = CurrentScreen()->Monitors();
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    // The callback gets a copy, so what it writes through the pointer does not reach the list.
    RECT rect = monitors[i].rect;
    if (!proc(ToHandle(i), nullptr, &rect, data)) break;
  }
  return TRUE;
}

BOOL GetMonitorInfo(HMONITOR monitor, MONITORINFOEX* info) {
  // The caller must leave cbSize at the structure's size; any other value is refused before a
  // field is written.
  if (!info || info->cbSize != sizeof(MONITORINFOEX)) return FALSE;
  std::vector<MonitorDesc> monitors = CurrentScreen()->Monitors();
  auto index = reinterpret_cast<std::uintptr_t>(monitor);
  // Null fails here, as does a handle kept from a longer list. An old handle still in range names
  // whichever monitor has that position now.
  if (index < 1 || index > monitors.size()) return FALSE;
  const MonitorDesc& m = monitors[index - 1];
  info->rcMonitor = m.rect;
  info->rcWork = m.work;
  info->dwFlags = m.primary ? MONITORINFOF_PRIMARY : 0;
  CopyName(info->szDevice, m.device);
  return TRUE;
}

BOOL EnumDisplayDevices(const char* device, DWORD index, DISPLAY_DEVICE* out, DWORD) {
  if (device || !out) return FALSE;
  std::vector<MonitorDesc> monitors = CurrentScreen()->Monitors();
  // The refusal past the last monitor is what ends a caller's loop that counts index up from 0.
  if (index >= monitors.size()) return FALSE;
  const MonitorDesc& m = monitors[index];
  *out = DISPLAY_DEVICE{};
  CopyName(out->DeviceName, m.device);
  CopyName(out->DeviceString, "Halvek screen");
  out->StateFlags = DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | (m.primary ? DISPLAY_DEVICE_PRIMARY_DEVICE : 0);
  return TRUE;
}

BOOL EnumDisplaySettings(const char* device, DWORD, DEVMODE* out) {
  if (!out) return FALSE;
  // Held in a local so that the monitors and the pixel format below come from the same screen,
  // even if the current one changes in between.
  std::shared_ptr<Screen> screen = CurrentScreen();
  std::vector<MonitorDesc> monitors = screen->Monitors();
  const MonitorDesc* found = nullptr;
  if (!device) {
    found = Primary(monitors);
  } else {
    for (const MonitorDesc& m : monitors)
      if (m.device == device) found = &m;
  }
  if (!found) return FALSE;
  *out = DEVMODE{};
  CopyName(out->dmDeviceName, found->device);
  out->dmPosition = POINT{found->rect.left, found->rect.top};
  // The size is the rectangle's extent: left 1920 and right 3840 give a width of 1920.
  out->dmPelsWidth = static_cast<DWORD>(found->rect.right - found->rect.left);
  out->dmPelsHeight = static_cast<DWORD>(found->rect.bottom - found->rect.top);
  out->dmBitsPerPel = screen->Format().bitsPerPixel;
  // A fixed rate, not one asked of the screen.
  out->dmDisplayFrequency = 60;
  return TRUE;
}

int GetSystemMetrics(int index) {
  std::shared_ptr<Screen> screen = CurrentScreen();
  switch (index) {
    case SM_CXSCREEN:
    case SM_CYSCREEN: {
      std::vector<MonitorDesc> monitors = screen->Monitors();
      const MonitorDesc* p = Primary(monitors);
      // A screen without monitors has a primary size of 0.
      if (!p) return 0;
      return index == SM_CXSCREEN ? p->rect.right - p->rect.left : p->rect.bottom - p->rect.top;
    }
    case SM_CXCURSOR:
    case SM_CYCURSOR:
      return 32;
    case SM_SWAPBUTTON:
      return 0;
    case SM_XVIRTUALSCREEN:
    case SM_YVIRTUALSCREEN:
      return 0;  // the screen's coordinates start at its top-left corner
    case SM_CXVIRTUALSCREEN:
      return screen->Format().width;
    case SM_CYVIRTUALSCREEN:
      return screen->Format().height;
    case SM_CMONITORS:
      return static_cast<int>(screen->Monitors().size());
    default:
      return 0;
  }
}

BOOL BlankMonitors(BOOL on) { return CurrentScreen()->BlankOutputs(on != FALSE) ? TRUE : FALSE; }

bool BlankEndedLocally() { return CurrentScreen()->BlankEndedLocally(); }

}  // namespace win
