// The desktop object: start-up of the capture surfaces and the pixel format, monitors, the
// capture blit, the cursor drawn into the framebuffer, and the viewers' input.
#include "morvex/vncDesktop.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <thread>

#include "morvex/ProcessMode.h"
#include "morvex/vncBuffer.h"
#include "morvex/vncDesktopPoll.h"
#include "morvex/vncDesktopThread.h"
#include "morvex/vncKeymap.h"
#include "morvex/vncLog.h"
#include "morvex/vncServer.h"
#include "win/core/Clock.h"
#include "win/core/LastError.h"
#include "win/display/Cursor.h"
#include "win/display/Hooks.h"
#include "win/display/Input.h"
#include "win/display/Monitors.h"
#include "win/display/Screen.h"
#include "win/display/ScreenDC.h"
#include "win/gdi/Blit.h"
#include "win/gdi/Gdi.h"
#include "win/ui/Clipboard.h"
#include "win/ui/MessageBox.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Timer.h"
#include "win/ui/Window.h"

namespace {

// Counts up from bit 0 to the first set bit, so 0x7C00 gives 10 and 0xFF0000 gives 16. An empty
// mask gives 32, which is too large to shift a 32-bit value by; SetPixShift therefore turns zero
// masks away before it calls this.
int LowestBit(win::DWORD mask) {
  int shift = 0;
  while (shift < 32 && !(mask & (win::DWORD{1} << shift))) ++shift;
  return shift;
}

}  // namespace

vncDesktop::vncDesktop()
    : m_buffer(std::make_unique<vncBuffer>()), m_poll(std::make_unique<vncDesktopPoll>(*this)) {
  m_startTime = win::GetTickCount64();
  // The change hints are the platform's own: always present, they fail where there are none.
}

// Takes things down in order of use: the thread first, since it works on the surfaces, then the
// window and the GDI objects through Shutdown, then the poll object, which Shutdown may still
// call, and the buffer last.
vncDesktop::~vncDesktop() {
  vnclog.Print(LL_DETAIL, VNCLOG("killing screen server"));
  win::ForgetPartnerText(this);
  if (m_thread != nullptr) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The target is looked up anew on each round, because the window may appear or go while the
    // thread is starting or ending: the quit goes to the window when there is one, else to the
    // thread's own queue.
    do {
      if (win::HWND hwnd = m_hwnd.load()) {
        win::PostMessage(hwnd, win::WM_QUIT, 0, 0);
      } else if (win::DWORD id = m_thread->ThreadId()) {
        win::PostThreadMessage(id, win::WM_QUIT, 0, 0);
      }
      if (!g_desktopThreadRunning) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (g_desktopThreadRunning && std::chrono::steady_clock::now() < limit);
    // The 60 seconds bound only the posting above; join still waits for the thread's end. It also
    // deletes the thread object, so the pointer is cleared and not used again.
    m_thread->join(nullptr);
    m_thread = nullptr;
  }
  RestoreLocalScreen();
  Shutdown();
  m_poll.reset();
  {
    // The buffer lets go of its plane before the retired bitmap is deleted below, because that
    // plane may lie in the bitmap's pixels.
    vncLockGuard g(m_updateLock);
    m_buffer->Free();
  }
  if (m_retiredBitmap) win::DeleteObject(m_retiredBitmap);
}

// Sets the cursor handles and the server before the thread is initialised, so that they are in
// place when the thread begins. The thread object is owned through m_thread and ends with the join
// in the destructor.
bool vncDesktop::StartCapture(vncServer* server) {
  vnclog.Print(LL_DETAIL, VNCLOG("initialising desktop handler"));
  m_server = server;
  m_hcursor = m_hOldCursor = m_hDefaultCursor = win::LoadCursor(nullptr, win::IDC_ARROW);
  auto* thread = new vncDesktopThread();
  m_thread = thread;
  SWinit();
  return thread->Init(this, server);
}

// The steps build on one another: InitBitmap finds the display's format, ThunkBitmapInfo turns it
// into one that can be served, the DIB is made from that, and the pixel format, shifts and palette
// describe the result. EnableDIBSection has no result to test because its failure just leaves the
// slower copy path. A failed step undoes nothing here; Shutdown releases whatever handles were
// set.
bool vncDesktop::Startup(bool quiet) {
  auto fail = [&](const char* text) {
    if (!quiet) vnclog.Print(LL_DETAIL, VNCLOG("%s"), text);
    return false;
  };
  // One input desktop on this platform: the thread is always on it.
  if (!InitBitmap()) return fail("InitBitmap Failed");
  if (!ThunkBitmapInfo()) return fail("ThunkBitmapInfo Failed");
  EnableDIBSection();
  if (!SetPixFormat()) return fail("SetPixFormat Failed");
  if (!SetPixShift()) return fail("SetPixShift Failed");
  if (!SetPalette()) return fail("SetPalette Failed");
  if (!InitWindow()) return fail("InitWindow failed");
  // The timer is tied to the window, so it can be set only after InitWindow; Shutdown stops it
  // before the window is destroyed.
  m_timerid = win::SetTimer(m_hwnd.load(), kTimerId, kTimerMs);
  {
    // Rebinding the buffer and deleting the old DIB happen within one hold of the lock, so nobody
    // who holds it can meet a buffer that points into a deleted bitmap.
    vncLockGuard g(m_updateLock);
    m_buffer->SetDesktop(this);
    // The buffer holds the new DIB now; the previous one can go.
    if (m_retiredBitmap) win::DeleteObject(m_retiredBitmap);
    m_retiredBitmap = nullptr;
  }
  SetCaptureRect({0, 0, m_scrinfo.width, m_scrinfo.height}, 0, 0);  // the shared window comes with the next cycle
  return true;
}

// Tests and clears the handles one by one, so it can follow a Startup that stopped half way and
// can run a second time without releasing anything twice. The buffer is left alone; its old pixels
// stay valid through m_retiredBitmap.
bool vncDesktop::Shutdown() {
  if (m_timerid.load() != 0 && m_hwnd.load()) win::KillTimer(m_hwnd.load(), kTimerId);
  m_timerid = 0;
  if (win::HWND hwnd = m_hwnd.load()) {
    std::shared_ptr<win::Screen> screen;
    {
      // The pointer is swapped out under the lock, but StopClipboard is called after the lock is
      // released, so that m_screenClipLock is not held during the call. Others who take the lock
      // from then on find no screen.
      std::lock_guard<std::mutex> g(m_screenClipLock);
      screen.swap(m_screenClip);
    }
    if (screen) screen->StopClipboard();
    win::UnSetHooks(win::GetCurrentThreadId());
    m_hooksSet = false;
    if (m_poll) m_poll->UseHints(false);
    // The window has to leave the clipboard chain while its handle is still valid; the next
    // viewer's handle is passed on so that the chain closes over the gap.
    win::ChangeClipboardChain(hwnd, m_hnextviewer);
    win::RemoveClipboardFormatListener(hwnd);
    win::DestroyWindow(hwnd);
    m_hwnd = nullptr;
    m_hnextviewer = nullptr;
  }
  if (m_hrootdc) {
    // A DC from GetDC must go back through ReleaseDC, and one from CreateDC through DeleteDC;
    // InitBitmap noted in m_rootFromGetDC which of the two it used.
    const bool ok = m_rootFromGetDC ? win::ReleaseDC(nullptr, m_hrootdc) != 0 : win::DeleteDC(m_hrootdc) != 0;
    if (!ok) vnclog.Print(LL_ERROR, VNCLOG("failed to DeleteDC hrootdc"));
    m_hrootdc = nullptr;
  }
  // The memory DC goes before the bitmap, since GDI does not delete a bitmap that is still
  // selected into a DC.
  if (m_hmemdc) {
    if (!win::DeleteDC(m_hmemdc)) vnclog.Print(LL_ERROR, VNCLOG("failed to DeleteDC hmemdc"));
    m_hmemdc = nullptr;
  }
  // For example, the buffer is bound to DIB A and Shutdown retires A. If the next Startup makes B
  // but fails before SetDesktop, the following Shutdown finds A still retired and deletes B at
  // once. A later successful Startup binds C and then deletes A.
  if (m_membitmap) {
    // The buffer may still point into a DIB's pixels until the next Startup rebinds it.
    // The first retired one is the DIB the buffer was bound to; later ones were never bound.
    if (m_DIBbits && m_retiredBitmap == nullptr) {
      m_retiredBitmap = m_membitmap;
    } else if (!win::DeleteObject(m_membitmap)) {
      vnclog.Print(LL_ERROR, VNCLOG("failed to DeleteObject"));
    }
    m_membitmap = nullptr;
  }
  m_DIBbits = nullptr;
  return true;
}

// Fills m_monitors through a callback that gets this object by way of the LPARAM, then sorts:
// primary first, the others from left to right and then from top to bottom. With the primary at x
// 0 and others at -1920 and 1920, the order is 0, -1920, 1920. InitBitmap's monitor choice counts
// in this order from 1, so changing the sort changes which screen a choice means.
void vncDesktop::EnumMonitors() {
  struct Ctx {
    vncDesktop* self;
    int count;
  } ctx{this, 0};
  auto proc = [](win::HMONITOR monitor, win::HDC, win::RECT*, win::LPARAM data) -> win::BOOL {
    auto* c = reinterpret_cast<Ctx*>(data);
    // Returning FALSE ends the enumeration, which keeps the count within the array; further
    // monitors are left out.
    if (c->count >= kMaxMonitors) return win::FALSE;
    win::MONITORINFOEX info;
    if (win::GetMonitorInfo(monitor, &info)) {
      Monitor& m = c->self->m_monitors[c->count++];
      // The length is bounded because the name may fill the whole field with no terminating zero.
      m.device.assign(info.szDevice, strnlen(info.szDevice, win::CCHDEVICENAME));
      m.rect = {info.rcMonitor.left, info.rcMonitor.top, info.rcMonitor.right, info.rcMonitor.bottom};
      m.primary = (info.dwFlags & win::MONITORINFOF_PRIMARY) != 0;
    }
    return win::TRUE;
  };
  win::EnumDisplayMonitors(nullptr, nullptr, proc, reinterpret_cast<win::LPARAM>(&ctx));
  std::stable_sort(m_monitors, m_monitors + ctx.count, [](const Monitor& a, const Monitor& b) {
    if (a.primary != b.primary) return a.primary;
    if (a.rect.x1 != b.rect.x1) return a.rect.x1 < b.rect.x1;
    return a.rect.y1 < b.rect.y1;
  });
  m_monitorCount = ctx.count;
}

// Entry 1 becomes the primary display, entry 2 the first other one and entry 3 the whole virtual
// desktop. Mirroring drivers are not counted. The resulting m_deviceCount also decides how
// InjectPointerEvent scales positions, so this has an effect beyond the capture.
void vncDesktop::GetDisplayGeometry() {
  for (int i = 1; i <= 3; ++i) mymonitor[i] = DisplayEntry{};
  std::vector<win::DISPLAY_DEVICE> attached;
  win::DISPLAY_DEVICE dd;
  for (win::DWORD i = 0; i < 64 && win::EnumDisplayDevices(nullptr, i, &dd, 0); ++i) {
    if ((dd.StateFlags & win::DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) &&
        !(dd.StateFlags & win::DISPLAY_DEVICE_MIRRORING_DRIVER))
      attached.push_back(dd);
    dd = win::DISPLAY_DEVICE{};
  }
  m_deviceCount = int(attached.size());
  if (m_deviceCount < 1) return;
  // When the settings can't be read, the entry stays cleared, with an empty device name;
  // InitBitmap takes that as the sign to use the screen DC from GetDC.
  auto fill = [](DisplayEntry& e, const char* device) {
    win::DEVMODE mode;
    if (!win::EnumDisplaySettings(device, win::ENUM_CURRENT_SETTINGS, &mode)) return;
    e.x = mode.dmPosition.x;
    e.y = mode.dmPosition.y;
    e.width = int(mode.dmPelsWidth);
    e.height = int(mode.dmPelsHeight);
    e.bitsPerPixel = int(mode.dmBitsPerPel);
    if (device) e.device.assign(device, strnlen(device, 32));
  };
  auto primary = std::find_if(attached.begin(), attached.end(), [](const win::DISPLAY_DEVICE& d) {
    return (d.StateFlags & win::DISPLAY_DEVICE_PRIMARY_DEVICE) != 0;
  });
  fill(mymonitor[1], primary != attached.end() ? primary->DeviceName : nullptr);
  if (m_deviceCount > 1) {
    auto second = std::find_if(attached.begin(), attached.end(), [](const win::DISPLAY_DEVICE& d) {
      return (d.StateFlags & win::DISPLAY_DEVICE_PRIMARY_DEVICE) == 0;
    });
    // Several devices but none besides the primary: the count is set back to 1, so later code does
    // not look for a second display in entry 2.
    if (second == attached.end()) {
      m_deviceCount = 1;
      return;
    }
    fill(mymonitor[2], second->DeviceName);
  }
  // The left and top edges may be negative, when a monitor lies to the left of the primary or
  // above it.
  mymonitor[3].x = win::GetSystemMetrics(win::SM_XVIRTUALSCREEN);
  mymonitor[3].y = win::GetSystemMetrics(win::SM_YVIRTUALSCREEN);
  mymonitor[3].width = win::GetSystemMetrics(win::SM_CXVIRTUALSCREEN);
  mymonitor[3].height = win::GetSystemMetrics(win::SM_CYVIRTUALSCREEN);
  mymonitor[3].bitsPerPixel = mymonitor[1].bitsPerPixel;
}

// Opens the root DC in one of two ways. With several monitors, m_monitorChoice decides: 0 is the
// whole virtual desktop, 1 and up a place in m_monitors. With one monitor, or when that DC could
// not be opened, the second block picks a display by the buffer's monitor mode. Then come the
// size, the memory DC, the bitmap and its format. m_captureOrigin keeps the desktop position of
// the bitmap's top left pixel.
bool vncDesktop::InitBitmap() {
  FindSharedWindowByName();
  m_wholeVirtual = false;
  m_rootFromGetDC = false;
  rfb::UpdateRect monitorRect;
  if (m_hrootdc == nullptr) {
    EnumMonitors();
    if (m_monitorCount > 1) {
      GetDisplayGeometry();
      m_monitorMode = m_buffer->GetMonitorMode();
      current_monitor = 1;
      int choice = m_monitorChoice;
      if (choice < 0 || choice > m_monitorCount) m_monitorChoice = choice = 1;
      if (choice >= 1) {
        const Monitor& m = m_monitors[choice - 1];
        m_hrootdc = win::CreateDC("DISPLAY", m.device.c_str(), nullptr, nullptr);
        m_captureOrigin = {m.rect.x1, m.rect.y1, m.rect.x1, m.rect.y1};
        monitorRect = m.rect;
      } else {
        m_hrootdc = win::CreateDC("DISPLAY", nullptr, nullptr, nullptr);
        const int vx = win::GetSystemMetrics(win::SM_XVIRTUALSCREEN);
        const int vy = win::GetSystemMetrics(win::SM_YVIRTUALSCREEN);
        m_captureOrigin = {vx, vy, vx, vy};
        // Moves the DC's origin to the virtual desktop's corner, so that CopyToBuffer can use the
        // same coordinates for source and bitmap. With vx at -1920, logical x 0 reads desktop x
        // -1920.
        if (m_hrootdc) win::SetViewportOrgEx(m_hrootdc, vx, vy, nullptr);
        m_wholeVirtual = true;
      }
      vnclog.Print(LL_DETAIL, VNCLOG("Orvane: monitor %d de %d, origen %d,%d"), choice, m_monitorCount,
                   m_captureOrigin.x1, m_captureOrigin.y1);
      // Without clearing m_wholeVirtual, the size worked out below would be the whole virtual
      // desktop's, although the DC opened next shows a single display.
      if (m_hrootdc == nullptr) {
        m_wholeVirtual = false;
        m_monitorChoice = 1;
      }
    }
  }
  if (m_hrootdc == nullptr) {
    vnclog.Print(LL_DETAIL, VNCLOG("No driver used"));
    GetDisplayGeometry();
    m_monitorMode = m_buffer->GetMonitorMode();
    current_monitor = (m_monitorMode == 2 && m_deviceCount > 1) ? 2 : 1;
    const DisplayEntry& e = mymonitor[current_monitor];
    vnclog.Print(LL_DETAIL, VNCLOG("current_monitor = %d, mymonitor[%d] = %s"), current_monitor, current_monitor,
                 e.device.c_str());
    if (!e.device.empty()) m_hrootdc = win::CreateDC("DISPLAY", e.device.c_str(), nullptr, nullptr);
    if (m_hrootdc == nullptr) {
      // Reached with an empty device name as well as after a failed CreateDC. monitorRect is not
      // set here, unlike in the other branch.
      m_hrootdc = win::GetDC(nullptr);
      m_rootFromGetDC = m_hrootdc != nullptr;
    } else {
      monitorRect = {e.x, e.y, e.x + e.width, e.y + e.height};
    }
    vnclog.Print(LL_DETAIL, VNCLOG("m_hrootdc = %d, lasterror = %d"), m_hrootdc ? 1 : 0, int(win::GetLastError()));
    m_captureOrigin = {e.x, e.y, e.x, e.y};
    if (m_hrootdc == nullptr) {
      vnclog.Print(LL_ERROR, VNCLOG("Failed m_rootdc"));
      return false;
    }
  }
  // The rectangle starts at 0,0 wherever the monitor lies: one that spans x 1920 to 3840 gives a
  // width of 1920, while its place is kept in m_captureOrigin.
  if (m_wholeVirtual) {
    m_screenRect = {0, 0, win::GetSystemMetrics(win::SM_CXVIRTUALSCREEN), win::GetSystemMetrics(win::SM_CYVIRTUALSCREEN)};
  } else if (!monitorRect.IsEmpty()) {
    m_screenRect = {0, 0, monitorRect.x2 - monitorRect.x1, monitorRect.y2 - monitorRect.y1};
  } else {
    m_screenRect = {0, 0, win::GetDeviceCaps(m_hrootdc, win::HORZRES), win::GetDeviceCaps(m_hrootdc, win::VERTRES)};
  }
  vnclog.Print(LL_DETAIL, VNCLOG("bitmap dimensions are %d x %d"), m_screenRect.x2, m_screenRect.y2);
  // The limit also keeps both sides within the 16-bit fields that SetPixFormat casts them to.
  if (m_screenRect.IsEmpty() || m_screenRect.x2 > 32767 || m_screenRect.y2 > 32767) return false;

  m_hmemdc = win::CreateCompatibleDC(m_hrootdc);
  if (m_hmemdc == nullptr) {
    vnclog.Print(LL_ERROR, VNCLOG("failed to create compatibleDC(%d)"), int(win::GetLastError()));
    return false;
  }
  if (!(win::GetDeviceCaps(m_hrootdc, win::RASTERCAPS) & win::RC_BITBLT)) {
    win::MessageBox(nullptr,
                    "vncDesktop : root device doesn't support BitBlt\nMorvex cannot be used with this graphic device driver",
                    "Orvane", win::MB_ICONERROR | win::MB_OK);
    return false;
  }
  if (!(win::GetDeviceCaps(m_hmemdc, win::RASTERCAPS) & win::RC_DI_BITMAP)) {
    win::MessageBox(nullptr,
                    "vncDesktop : memory device doesn't support GetDIBits\nMorvex cannot be used with this graphics device driver",
                    "Orvane", win::MB_ICONERROR | win::MB_OK);
    return false;
  }
  // Made to match the root DC, not the memory DC: a new memory DC holds a one-pixel monochrome
  // bitmap, and a bitmap made to match it would be monochrome too.
  m_membitmap = win::CreateCompatibleBitmap(m_hrootdc, m_screenRect.x2, m_screenRect.y2);
  if (m_membitmap == nullptr) {
    vnclog.Print(LL_ERROR, VNCLOG("failed to create memory bitmap(%d)"), int(win::GetLastError()));
    return false;
  }
  vnclog.Print(LL_DETAIL, VNCLOG("created memory bitmap"));
  m_bminfo = win::BITMAPINFO{};
  // With a bit count of 0, the first GetDIBits fills in just the header. The second call then
  // finds the bit count set and adds the colour masks or the colour table, which SetPixShift
  // reads.
  m_bminfo.bmiHeader.biBitCount = 0;
  if (!win::GetDIBits(m_hmemdc, m_membitmap, 0, 1, nullptr, &m_bminfo, win::DIB_RGB_COLORS)) {
    vnclog.Print(LL_ERROR, VNCLOG("unable to get display format"));
    return false;
  }
  if (!win::GetDIBits(m_hmemdc, m_membitmap, 0, 1, nullptr, &m_bminfo, win::DIB_RGB_COLORS)) {
    vnclog.Print(LL_ERROR, VNCLOG("unable to get display colour info"));
    return false;
  }
  vnclog.Print(LL_DETAIL, VNCLOG("got bitmap format"));
  // A negative height means rows stored from the top down, so row 0 of the DIB is the top row of
  // the screen, as RowsToPlane expects.
  m_bminfo.bmiHeader.biHeight = -std::abs(m_bminfo.bmiHeader.biHeight);
  m_truecolour = !(win::GetDeviceCaps(m_hmemdc, win::RASTERCAPS) & win::RC_PALETTE);
  return true;
}

// Widens formats that are not served as they are: 1 and 4 bits become 8 with a palette, 24 becomes
// 32. The sizes 8, 16 and 32 pass unchanged, and SetPixFormat refuses whatever else remains. The
// pixel count is made positive because InitBitmap left the height negative: 1920 by -1080 gives
// 2073600 pixels, or 8294400 bytes at 32 bits.
bool vncDesktop::ThunkBitmapInfo() {
  win::BITMAPINFOHEADER& h = m_bminfo.bmiHeader;
  const std::int64_t pixels = std::abs(std::int64_t(h.biWidth) * h.biHeight);
  if (h.biBitCount == 1 || h.biBitCount == 4) {
    vnclog.Print(LL_DETAIL, VNCLOG("DBG:used/bits/planes/comp/size = %d/%d/%d/%d/%d"), int(h.biClrUsed),
                 int(h.biBitCount), int(h.biPlanes), int(h.biCompression), int(h.biSizeImage));
    h.biBitCount = 8;
    h.biPlanes = 1;
    h.biCompression = win::BI_RGB;
    h.biClrUsed = 0;
    h.biSizeImage = win::DWORD(pixels);
    m_truecolour = false;
  } else if (h.biBitCount == 24) {
    h.biBitCount = 32;
    h.biPlanes = 1;
    h.biCompression = win::BI_RGB;
    h.biSizeImage = win::DWORD(pixels * 4);
  }
  return true;
}

// Replaces the compatible bitmap by a DIB whose pixels can be read straight from memory. On
// failure the first bitmap stays and m_DIBbits is null, which is what sends RowsToPlane to
// GetDIBits.
void vncDesktop::EnableDIBSection() {
  vnclog.Print(LL_DETAIL, VNCLOG("attempting to enable DIBsection blits"));
  void* bits = nullptr;
  win::HBITMAP dib = win::CreateDIBSection(m_hmemdc, m_bminfo, win::DIB_RGB_COLORS, &bits);
  if (dib == nullptr || bits == nullptr) {
    vnclog.Print(LL_DETAIL, VNCLOG("failed to build DIB section - reverting to slow blits"));
    m_DIBbits = nullptr;
    return;
  }
  // The old bitmap can be deleted at this point because it has not been selected into the memory
  // DC yet; CopyToBuffer does that selection later.
  win::DeleteObject(m_membitmap);
  m_membitmap = dib;
  m_DIBbits = static_cast<std::uint8_t*>(bits);
  // DIB rows are padded to a multiple of 4 bytes, while m_bytesPerRow has no padding. A width of
  // 1366 at 8 bits has a stride of 1368 against 1366, so the two must not be mixed.
  m_dibStride = win::DibStride(m_bminfo.bmiHeader.biWidth, m_bminfo.bmiHeader.biBitCount);
  vnclog.Print(LL_DETAIL, VNCLOG("enabled fast DIBsection blits OK"));
}

bool vncDesktop::SetPixFormat() {
  if (m_DIBbits == nullptr) {
    vnclog.Print(LL_DETAIL, VNCLOG("DBG:display context has %d planes!"), win::GetDeviceCaps(m_hrootdc, win::PLANES));
    vnclog.Print(LL_DETAIL, VNCLOG("DBG:memory context has %d planes!"), win::GetDeviceCaps(m_hmemdc, win::PLANES));
    if (win::GetDeviceCaps(m_hmemdc, win::PLANES) > 1) {
      win::MessageBox(nullptr,
                      "vncDesktop : current display is PLANAR, not CHUNKY!\nMorvex cannot be used with this graphics device driver",
                      "Orvane", win::MB_ICONERROR | win::MB_OK);
      return false;
    }
  }
  const int bits = m_bminfo.bmiHeader.biBitCount;
  if (bits != 8 && bits != 16 && bits != 32) return false;
  m_scrinfo.width = std::uint16_t(m_screenRect.x2);
  m_scrinfo.height = std::uint16_t(m_screenRect.y2);
  m_scrinfo.format = rfb::PixelFormat{};
  m_scrinfo.format.bitsPerPixel = std::uint8_t(bits);
  // Provisional: SetPixShift replaces the depth for the formats that have colour masks, and a
  // palette screen keeps this value.
  m_scrinfo.format.depth = std::uint8_t(bits);
  m_scrinfo.format.bigEndian = 0;
  m_scrinfo.format.trueColour = m_truecolour ? 1 : 0;
  m_bytesPerRow = bits * m_screenRect.x2 / 8;
  return true;
}

// Derives shift and maximum from the colour masks. The preset masks hold unless the bitmap carries
// its own: with a green mask of 0x07E0 the shift is 5 and the maximum 63. With 0xF800 and 0x001F
// beside it, the depth comes to 5 + 6 + 5 = 16, while the preset 16-bit masks give 15 and the
// 32-bit ones 24. Palette screens need no shifts and return early.
bool vncDesktop::SetPixShift() {
  const int bits = m_scrinfo.format.bitsPerPixel;
  win::DWORD masks[3];
  if (bits == 16) {
    masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
  } else if (bits == 32) {
    masks[0] = 0xFF0000, masks[1] = 0x00FF00, masks[2] = 0x0000FF;
  } else if (!m_scrinfo.format.trueColour) {
    return true;
  } else {
    vnclog.Print(LL_ERROR, VNCLOG("unsupported truecolour pixel format for setpixshifts"));
    return false;
  }
  if (m_bminfo.bmiHeader.biCompression == win::BI_BITFIELDS)
    for (int i = 0; i < 3; ++i) masks[i] = m_bminfo.bmiMasks[i];
  std::uint8_t* shifts[3] = {&m_scrinfo.format.redShift, &m_scrinfo.format.greenShift, &m_scrinfo.format.blueShift};
  std::uint16_t* maxima[3] = {&m_scrinfo.format.redMax, &m_scrinfo.format.greenMax, &m_scrinfo.format.blueMax};
  int colourBits = 0;
  for (int i = 0; i < 3; ++i) {
    if (masks[i] == 0) return false;
    const int shift = LowestBit(masks[i]);
    *shifts[i] = std::uint8_t(shift);
    *maxima[i] = std::uint16_t(masks[i] >> shift);
    colourBits += std::popcount(*maxima[i]);
  }
  // The depth told is the colour the pixel carries, not its size: a viewer that keeps this format
  // reads ZRLE's and Tight's 3-byte pixels of a 32-bit screen by it, as the encoders write them.
  m_scrinfo.format.depth = std::uint8_t(colourBits);
  return true;
}

// Does nothing for true colour. Otherwise the system palette goes into the DIB's colour table or,
// without a DIB, into a logical palette for the memory DC. Missing entries are made up for the
// DIB, so there a read of 0 is no failure; the other path has nothing to fall back on and fails.
bool vncDesktop::SetPalette() {
  if (m_scrinfo.format.trueColour) {
    vnclog.Print(LL_DETAIL, VNCLOG("no palette data for truecolour display"));
    return true;
  }
  win::PALETTEENTRY entries[256];
  const win::UINT read = win::GetSystemPaletteEntries(m_hrootdc, 0, 256, entries);
  if (m_DIBbits != nullptr) {
    vnclog.Print(LL_DETAIL, VNCLOG("framebuffer has %u palette entries"), read);
    win::RGBQUAD colours[256];
    for (win::UINT i = 0; i < 256; ++i) {
      if (i < read) {
        colours[i] = {entries[i].peBlue, entries[i].peGreen, entries[i].peRed, 0};
      } else {
        // The lowest three bits of the index switch blue, green and red. Index 5 has bits 1 and 4
        // set and so becomes full blue and red without green.
        colours[i] = {win::BYTE((i & 1) ? 255 : 0), win::BYTE((i & 2) ? 255 : 0), win::BYTE((i & 4) ? 255 : 0), 0};
      }
      m_bminfo.bmiColors[i] = colours[i];
    }
    // A colour table can be set only through a DC that has the DIB selected. The old bitmap is put
    // back afterwards, because a bitmap can be in one DC at a time and CopyToBuffer needs this one
    // in m_hmemdc.
    win::HDC temp = win::CreateCompatibleDC(nullptr);
    if (temp == nullptr) {
      vnclog.Print(LL_ERROR, VNCLOG("unable to create temporary DC(%d)"), int(win::GetLastError()));
      return false;
    }
    win::HGDIOBJ old = win::SelectObject(temp, m_membitmap);
    bool ok = old != nullptr;
    if (!ok) vnclog.Print(LL_ERROR, VNCLOG("unable to select DIB section into temporary DC(%d)"), int(win::GetLastError()));
    if (ok && win::SetDIBColorTable(temp, 0, 256, colours) == 0) {
      vnclog.Print(LL_ERROR, VNCLOG("unable to set DIB section palette(%d)"), int(win::GetLastError()));
      ok = false;
    }
    if (old && win::SelectObject(temp, old) == nullptr) {
      vnclog.Print(LL_ERROR, VNCLOG("unable to restore temporary DC bitmap(%d)"), int(win::GetLastError()));
      ok = false;
    }
    win::DeleteDC(temp);
    if (!ok) return false;
  } else {
    if (read == 0) {
      vnclog.Print(LL_ERROR, VNCLOG("unable to get system palette entries"));
      return false;
    }
    win::LOGPALETTE logical;
    logical.palNumEntries = 256;
    for (win::UINT i = 0; i < 256 && i < read; ++i) logical.palPalEntry[i] = entries[i];
    win::HPALETTE palette = win::CreatePalette(logical);
    if (palette == nullptr) {
      vnclog.Print(LL_ERROR, VNCLOG("unable to create HPALETTE"));
      return false;
    }
    win::SelectPalette(m_hmemdc, palette, win::FALSE);
    if (win::RealizePalette(m_hmemdc) == win::GDI_ERROR)
      vnclog.Print(8, VNCLOG("warning - failed to RealizePalette"));
  }
  vnclog.Print(LL_DETAIL, VNCLOG("initialised palette OK"));
  return true;
}

// Copies a rectangle from the capture bitmap to the same place in the plane. dest is the start of
// the whole plane, not of the rectangle, and its rows are m_bytesPerRow apart. The rectangle must
// already be clipped to the screen, as both callers do.
void vncDesktop::RowsToPlane(const rfb::UpdateRect& rect, std::uint8_t* dest) {
  if (dest == nullptr || rect.IsEmpty()) return;
  const int bpp = m_scrinfo.format.bitsPerPixel / 8;
  if (m_DIBbits != nullptr) {
    // The plane is the DIB itself, handed out by DIBbits, so the pixels are already in place.
    if (dest == m_DIBbits && m_dibStride == std::size_t(m_bytesPerRow)) return;
    const std::size_t offset = std::size_t(rect.x1) * bpp;
    const std::size_t bytes = std::size_t(rect.x2 - rect.x1) * bpp;
    for (int y = rect.y1; y < rect.y2; ++y)
      std::memcpy(dest + std::size_t(y) * m_bytesPerRow + offset, m_DIBbits + std::size_t(y) * m_dibStride + offset,
                  bytes);
    return;
  }
  // Rows of the bitmap count from its bottom; top-down rows land at the rectangle's top row.
  win::BITMAPINFO info = m_bminfo;
  info.bmiHeader.biHeight = -std::abs(info.bmiHeader.biHeight);
  const int height = m_screenRect.y2;
  // The start row is counted from the bottom: on a screen 1080 high, rows 100 to 200 start at 880
  // and number 100. Whole rows are fetched here, whatever the rectangle's x1 and x2.
  win::GetDIBits(m_hmemdc, m_membitmap, win::UINT(height - rect.y2), win::UINT(rect.y2 - rect.y1),
                 dest + std::size_t(rect.y1) * m_bytesPerRow, &info, win::DIB_RGB_COLORS);
}

// Captures in two stages, from the screen into the bitmap and from there into the buffer's plane.
// The rectangle is in bitmap coordinates and is clipped first; false means that nothing was left
// of it, the surfaces are absent or the blit failed. The poll object's CopyFresh is tried first,
// and BitBlt runs when it gives nothing.
bool vncDesktop::CopyToBuffer(const rfb::UpdateRect& rect, std::uint8_t* dest) {
  const rfb::UpdateRect r = rect.Intersect(m_screenRect);
  if (r.IsEmpty() || m_hmemdc == nullptr || m_hrootdc == nullptr) return false;
  win::SelectObject(m_hmemdc, m_membitmap);
  const win::DWORD rop = win::SRCCOPY | (IsCaptureBltDisabled() ? 0 : win::CAPTUREBLT);
  if ((m_poll == nullptr || !m_poll->CopyFresh(r, m_hmemdc)) &&
      !win::BitBlt(m_hmemdc, r.x1, r.y1, r.x2 - r.x1, r.y2 - r.y1, m_hrootdc, r.x1, r.y1, rop))
    return false;
  // GDI may hold drawing calls back in a batch; they must be finished before RowsToPlane reads the
  // DIB's memory directly.
  win::GdiFlush();
  RowsToPlane(r, dest);
  return true;
}

// Paints the cursor over the captured picture and copies that area to the plane, leaving its place
// in m_cursorRect for GetCursorRect. The bitmap itself is changed, so the cursor stays there until
// that area is captured again.
void vncDesktop::DrawCursorIntoBuffer(std::uint8_t* dest) {
  win::POINT pos;
  if (m_hcursor == nullptr || m_hmemdc == nullptr || !win::GetCursorPos(&pos)) return;
  win::ICONINFO icon;
  int hotX = 0, hotY = 0;
  if (win::GetIconInfo(m_hcursor, &icon)) {
    hotX = int(icon.xHotspot);
    hotY = int(icon.yHotspot);
    // GetIconInfo creates both bitmaps for its caller; left undeleted, they would use up GDI
    // handles with each drawn cursor.
    if (icon.hbmMask) win::DeleteObject(icon.hbmMask);
    if (icon.hbmColor) win::DeleteObject(icon.hbmColor);
  }
  // From desktop to bitmap coordinates: a pointer at x 2000 with the origin at 1920 and a hotspot
  // of 4 is drawn at 76.
  const int x = pos.x - m_captureOrigin.x1 - hotX;
  const int y = pos.y - m_captureOrigin.y1 - hotY;
  win::SelectObject(m_hmemdc, m_membitmap);
  win::DrawIconEx(m_hmemdc, x, y, m_hcursor, 0, 0, 0, nullptr, win::DI_NORMAL | win::DI_COMPAT | win::DI_DEFAULTSIZE);
  // DrawIconEx was given no size and DI_DEFAULTSIZE, so it draws at the system's cursor size; the
  // rectangle uses the same metrics to cover what was painted.
  m_cursorRect = rfb::UpdateRect(x, y, x + win::GetSystemMetrics(win::SM_CXCURSOR),
                                 y + win::GetSystemMetrics(win::SM_CYCURSOR))
                     .Intersect(m_screenRect);
  if (m_cursorRect.IsEmpty()) {
    m_cursorRect = {};
    return;
  }
  RowsToPlane(m_cursorRect, dest);
}

rfb::UpdateRect vncDesktop::GetCursorRect() { return m_cursorRect; }

// More than a getter: when no single window is shared, it also resets m_SWoffset under the capture
// lock before it returns the whole screen.
rfb::UpdateRect vncDesktop::GetCaptureRect() {
  const bool shared = SingleWindowOn();
  std::lock_guard<std::mutex> g(m_captureLock);
  if (shared) return m_captureRect;
  m_SWoffset = {};
  return {0, 0, m_scrinfo.width, m_scrinfo.height};
}

vncScreenFormat vncDesktop::GetScreenFormat() { return m_scrinfo; }

std::size_t vncDesktop::BufferSize() {
  // The first factor is widened to size_t so that the whole product is worked out in that type.
  // Rows are counted without padding, as in m_bytesPerRow.
  return std::size_t(m_scrinfo.height) * (m_scrinfo.format.bitsPerPixel / 8) * m_scrinfo.width;
}

std::uint8_t* vncDesktop::DIBbits() {
  // The buffer can use the DIB as its plane only when the rows have no padding.
  return m_dibStride == std::size_t(m_bytesPerRow) ? m_DIBbits : nullptr;
}

// Draws the cursor's image into a bitmap of its own and reads it back from the top down in the
// screen's pixel format. dest must hold width * height * 4 bytes whatever the depth, since that
// much is cleared before the read.
bool vncDesktop::GetRichCursorData(std::uint8_t* dest, win::HCURSOR cursor, int width, int height) {
  vncLockGuard g(m_updateLock);
  if (dest == nullptr || width <= 0 || height <= 0 || width > win::kMaxCursorSide || height > win::kMaxCursorSide ||
      m_hrootdc == nullptr)
    return false;
  win::HBITMAP bitmap = win::CreateCompatibleBitmap(m_hrootdc, width, height);
  win::HDC dc = win::CreateCompatibleDC(m_hrootdc);
  if (bitmap == nullptr || dc == nullptr) {
    vnclog.Print(LL_ERROR, VNCLOG("calloc == NULL"));
    if (dc) win::DeleteDC(dc);
    if (bitmap) win::DeleteObject(bitmap);
    return false;
  }
  win::HGDIOBJ old = win::SelectObject(dc, bitmap);
  win::DrawIconEx(dc, 0, 0, cursor, 0, 0, 0, nullptr, win::DI_IMAGE);
  std::memset(dest, 0, std::size_t(width) * height * 4);
  // A copy, so that the cursor's size does not overwrite the screen's header. The image size is
  // zeroed because the copied value belongs to the whole screen.
  win::BITMAPINFO info = m_bminfo;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biSizeImage = 0;
  // GetDIBits requires that the bitmap is not selected into a DC, so it is taken out before the
  // read.
  win::SelectObject(dc, old);
  const bool ok = win::GetDIBits(dc, bitmap, 0, win::UINT(height), dest, &info, win::DIB_RGB_COLORS) != 0;
  win::DeleteDC(dc);
  win::DeleteObject(bitmap);
  return ok;
}

void vncDesktop::SetCursor(win::HCURSOR cursor) {
  // The encoders read the handle under the update lock while they send a cursor shape.
  vncLockGuard g(m_updateLock);
  if (cursor != nullptr) {
    m_hOldCursor = m_hcursor;
    m_hcursor = cursor;
  } else {
    // Null brings back the default cursor, and m_hOldCursor keeps its value in that case.
    m_hcursor = m_hDefaultCursor;
  }
}

// Uses a screen DC of its own, so it also works before InitBitmap has run. The results are 0 on
// failure, and 24 bits are told as 32, in line with ThunkBitmapInfo.
bool vncDesktop::ReadScreenInfo(int& width, int& height, int& bitsPerPixel) {
  width = height = bitsPerPixel = 0;
  win::HDC dc = win::GetDC(nullptr);
  if (dc == nullptr) {
    vnclog.Print(LL_ERROR, VNCLOG("Failed rootdc "));
    return false;
  }
  width = win::GetDeviceCaps(dc, win::HORZRES);
  height = win::GetDeviceCaps(dc, win::VERTRES);
  bitsPerPixel = win::GetDeviceCaps(dc, win::BITSPIXEL);
  if (bitsPerPixel == 24) bitsPerPixel = 32;
  win::ReleaseDC(nullptr, dc);
  return true;
}

// Input from viewers.

void vncDesktop::InjectKeyEvent(std::uint32_t keysym, bool down) {
  // Never logged: what a viewer types may be a password.
  vncKeymap::Instance().InjectKeyEvent(keysym, down);
}

// Turns a viewer's button mask into mouse input. Button events come from the difference to the
// last mask: from 1 to 5 just bit 4 changes, which presses the right button while the left one
// stays down. So lastMask must be the mask of the preceding event, or presses and releases no
// longer pair up.
void vncDesktop::InjectPointerEvent(int x, int y, std::uint8_t mask, std::uint8_t lastMask, bool moved) {
  win::DWORD flags = win::MOUSEEVENTF_ABSOLUTE;
  if (moved) flags |= win::MOUSEEVENTF_MOVE;
  // Windows swaps the buttons of injected input too when this setting is on; sending the opposite
  // button makes the result the one the viewer pressed.
  const bool swapped = win::GetSystemMetrics(win::SM_SWAPBUTTON) != 0;
  const std::uint8_t changed = mask ^ lastMask;
  if (changed & 1) {
    const bool down = mask & 1;
    flags |= swapped ? (down ? win::MOUSEEVENTF_RIGHTDOWN : win::MOUSEEVENTF_RIGHTUP)
                     : (down ? win::MOUSEEVENTF_LEFTDOWN : win::MOUSEEVENTF_LEFTUP);
  }
  if (changed & 4) {
    const bool down = mask & 4;
    flags |= swapped ? (down ? win::MOUSEEVENTF_LEFTDOWN : win::MOUSEEVENTF_LEFTUP)
                     : (down ? win::MOUSEEVENTF_RIGHTDOWN : win::MOUSEEVENTF_RIGHTUP);
  }
  if (changed & 2) flags |= (mask & 2) ? win::MOUSEEVENTF_MIDDLEDOWN : win::MOUSEEVENTF_MIDDLEUP;
  win::DWORD wheel = 0;
  // The wheel bits are taken from the mask itself, not from the change, so a call with one of them
  // set turns the wheel by one step. Bit 16 goes before bit 8 when both are set.
  if (mask & 16) {
    wheel = win::DWORD(-win::WHEEL_DELTA);
    flags |= win::MOUSEEVENTF_WHEEL;
  } else if (mask & 8) {
    wheel = win::DWORD(win::WHEEL_DELTA);
    flags |= win::MOUSEEVENTF_WHEEL;
  }
  if (m_deviceCount <= 1) {
    // Absolute positions run from 0 to 65535 across the screen: at a width of 1920, x 1919 gives
    // 65535 and x 960 gives 32784. The minimum of 2 keeps the divisor from being 0, and 64 bits
    // keep the product from overflowing.
    const std::int64_t w = std::max(2, win::GetSystemMetrics(win::SM_CXSCREEN));
    const std::int64_t h = std::max(2, win::GetSystemMetrics(win::SM_CYSCREEN));
    win::mouse_event(flags, win::DWORD(std::int64_t(x) * 65535 / (w - 1)), win::DWORD(std::int64_t(y) * 65535 / (h - 1)),
                     wheel, 0);
    return;
  }
  // With several displays the scale spans the whole virtual desktop, so x and y are desktop
  // positions and may be negative. With a left edge of -1920 and a width of 3840, x 0 gives 1920 *
  // 65535 / 3839 = 32776. MOUSEEVENTF_VIRTUALDESK must go with this scale; without it the values
  // would be taken as positions on the primary display.
  const std::int64_t vx = win::GetSystemMetrics(win::SM_XVIRTUALSCREEN);
  const std::int64_t vy = win::GetSystemMetrics(win::SM_YVIRTUALSCREEN);
  const std::int64_t vw = std::max(2, win::GetSystemMetrics(win::SM_CXVIRTUALSCREEN));
  const std::int64_t vh = std::max(2, win::GetSystemMetrics(win::SM_CYVIRTUALSCREEN));
  win::INPUT input;
  input.type = win::INPUT_MOUSE;
  input.mi.dx = win::LONG((x - vx) * 65535 / (vw - 1));
  input.mi.dy = win::LONG((y - vy) * 65535 / (vh - 1));
  input.mi.mouseData = wheel;
  input.mi.dwFlags = flags | win::MOUSEEVENTF_VIRTUALDESK;
  win::SendInput(1, &input, sizeof(input));
}

// Keeps both switches and passes them on at once. SethookMechanism takes the hook first and the
// driver second, the reverse of the order here; both are bool, so the compiler would not notice a
// mix-up.
void vncDesktop::SetCaptureSwitches(bool driver, bool hook) {
  m_driverSwitch = driver;
  m_hookSwitch = hook;
  SethookMechanism(hook, driver);
}
