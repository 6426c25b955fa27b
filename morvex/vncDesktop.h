// The served screen: capture surfaces, the pixel format every client is told, monitors, change
// sources (change hints and polling), the cursor, the clipboard sink and the desktop thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morvex/vncLock.h"
#include "rfb/PixelFormat.h"
#include "rfb/Rect.h"
#include "rfb/UpdateRegion.h"
#include "win/gdi/GdiTypes.h"
#include "win/types.h"
#include "win/ui/Messages.h"

class vncServer;
class vncBuffer;
class vncDesktopThread;
class vncDesktopPoll;
class vncDesktopScreen;
namespace win {
class Screen;
}

// The screen record handed to the buffer: framebuffer size and the RFB pixel format.
struct vncScreenFormat {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  rfb::PixelFormat format;
  friend bool operator==(const vncScreenFormat&, const vncScreenFormat&) = default;
};

class vncDesktop {
 public:
  static constexpr int kMaxMonitors = 8;
  static constexpr win::UINT_PTR kTimerId = 1;
  static constexpr win::UINT kTimerMs = 100;

  struct Monitor {
    std::string device;  // at most 32 characters
    rfb::UpdateRect rect;  // virtual-screen coordinates
    bool primary = false;
  };
  struct DisplayEntry {  // entries 1 primary, 2 second device, 3 whole virtual screen
    int width = 0, height = 0, bitsPerPixel = 0;
    std::string device;
    int x = 0, y = 0;
  };

  vncDesktop();
  virtual ~vncDesktop();
  vncDesktop(const vncDesktop&) = delete;
  vncDesktop& operator=(const vncDesktop&) = delete;

  // Starts the desktop thread and waits for its first Startup; false when the desktop cannot serve.
  virtual bool StartCapture(vncServer* server);
  // Desktop thread only.
  bool Startup(bool quiet);
  bool Shutdown();
  void SethookMechanism(bool hook, bool driver);
  void ApplyHookMechanism();
  void SetHooksState(bool on);
  void RestoreLocalScreen();
  void KillScreenSaver();
  void ReconnectToConsole();

  // From client threads: flags, the timer and posted messages only.
  void SelectMonitor(int n);
  void KickCapture();
  void PostChangedRect(const rfb::UpdateRect& rect);
  // A viewer asked for this area whole (framebuffer coordinates): captured again unless the change
  // hints keep the copy current.
  void PostRequestedRect(const rfb::UpdateRect& rect);
  // The whole captured area is captured and compared again in the next cycle (a new scale).
  void PostRepaint();
  static constexpr auto kMsgRequestedRect = win::WM_USER + 3;
  int MonitorChoice() const { return m_monitorChoice; }
  int MonitorCount() const { return m_monitorCount; }

  // Single-window sharing: one top-level window's rectangle is captured, compared and sent, and
  // the clients are told its offset. Point and window choices come from client threads and the
  // session panel; each takes the update lock.
  static constexpr int kMinSharedWidth = 128;
  static constexpr int kMinSharedHeight = 64;
  static constexpr std::size_t kMaxSharedTitle = 128;
  struct SharedSize {
    int width = 0, height = 0;
  };
  void SWinit();
  // Sets the capture rectangle: the shared window's, or the whole screen. Under the update lock.
  void GetQuarterSize();
  // The shared window's rectangle in framebuffer coordinates; false when it cannot be served.
  bool GetSharedWindowRect(rfb::UpdateRect& rect);
  // A window to share; none steps the monitor mode (1 -> 2 -> 3 -> 1).
  void SetSharedWindow(win::HWND hwnd);
  // A point in screen coordinates: its top-level window is shared, the background selects the
  // monitor under it, a point near the origin steps the monitor mode.
  void SetSW(int x, int y);
  // The first top-level window of another process whose title begins with the server's
  // single-window name, while sharing is on and no window is shared yet.
  void FindSharedWindowByName();
  bool SingleWindowOn() const;
  // While set, the viewers' pointer events are dropped; the update threads clear it after a pass.
  bool SharedAreaChanging() const { return m_sharedAreaChanging; }
  void ClearSharedAreaChanging() { m_sharedAreaChanging = false; }
  win::HWND SharedWindow() const { return m_hwndShared; }
  // Sharing ended and the desktop thread has yet to restart the desktop with the whole screen.
  bool SharingEnding() const { return m_SWtoDesktop; }
  win::POINT SharedOffset();

  // Input from viewers; the key goes through the key map, the pointer to the platform's mouse.
  virtual void InjectKeyEvent(std::uint32_t keysym, bool down);
  // x, y in virtual-screen pixels; lastMask is this viewer's previous mask, moved whether the
  // position differs from its last one.
  virtual void InjectPointerEvent(int x, int y, std::uint8_t buttonMask, std::uint8_t lastMask, bool moved);
  // The viewer's clipboard onto the served one (owned by the sink window, so it is not echoed).
  virtual void SetClipboardText(const std::string& text);
  virtual void SetClipboardFiles(const std::vector<std::string>& files);
  // The served clipboard's file list now and the sequence number of its content (any change of
  // the clipboard counts); false when it holds no file list.
  virtual bool ClipboardFiles(std::vector<std::string>& files, std::uint64_t& sequence);
  // The server's driver and hook switches.
  virtual void SetCaptureSwitches(bool driver, bool hook);

  // What the buffer and the encoders call, under the update lock; virtual for test doubles.
  virtual bool CopyToBuffer(const rfb::UpdateRect& rect, std::uint8_t* dest);
  virtual void DrawCursorIntoBuffer(std::uint8_t* dest);
  virtual rfb::UpdateRect GetCursorRect();
  virtual rfb::UpdateRect GetCaptureRect();
  virtual vncScreenFormat GetScreenFormat();
  virtual std::size_t BufferSize();
  virtual std::uint8_t* DIBbits();  // null: no DIB section, the buffer owns its capture plane
  virtual bool UltraClient() { return m_ultraClient; }  // the desktop's own state, read by the buffer
  // The cursor image in the framebuffer's format, width × height × 4 bytes at dest.
  virtual bool GetRichCursorData(std::uint8_t* dest, win::HCURSOR cursor, int width, int height);
  virtual win::HCURSOR CurrentCursor() { return m_hcursor; }
  void SetCursor(win::HCURSOR cursor);  // desktop thread; takes the update lock

  // The screen without a desktop: size and bits per pixel (24 reported as 32); false when unreadable.
  static bool ReadScreenInfo(int& width, int& height, int& bitsPerPixel);

  vncLock& UpdateLock() { return m_updateLock; }
  vncBuffer& Buffer() { return *m_buffer; }

  // Convenience for the server: framebuffer size and format of the running desktop.
  int Width() { return GetScreenFormat().width; }
  int Height() { return GetScreenFormat().height; }
  rfb::PixelFormat GetPixelFormat() { return GetScreenFormat().format; }
  rfb::UpdateRect FramebufferRect() { return {0, 0, Width(), Height()}; }
  int CaptureOriginX() const { return m_captureOrigin.x1; }
  int CaptureOriginY() const { return m_captureOrigin.y1; }
  int DeviceCount() const { return m_deviceCount; }

 private:
  friend class vncDesktopThread;
  friend class vncDesktopPoll;
  bool InitBitmap();
  bool ThunkBitmapInfo();
  void EnableDIBSection();
  bool SetPixFormat();
  bool SetPixShift();
  bool SetPalette();
  bool InitWindow();
  void EnumMonitors();
  void GetDisplayGeometry();
  void RowsToPlane(const rfb::UpdateRect& rect, std::uint8_t* dest);
  void SetCaptureRect(const rfb::UpdateRect& rect, int offsetX, int offsetY);
  void SetMonitorMode(int mode);  // under the update lock: the buffer's two flags
  static win::LRESULT SinkProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam);
  win::LRESULT OnSinkMessage(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam);
  void OnCopyData(const void* data, std::size_t size);
  void OnScreenClipboard();
  bool ScreenHasClipboard() {
    std::lock_guard<std::mutex> g(m_screenClipLock);
    return m_screenClip != nullptr;
  }

  vncServer* m_server = nullptr;
  vncDesktopThread* m_thread = nullptr;  // deleted by its join
  std::unique_ptr<vncBuffer> m_buffer;
  std::unique_ptr<vncDesktopPoll> m_poll;
  vncLock m_updateLock{vncLockLevel::kUpdate, "update lock"};

  // Capture surfaces, made by Startup on the desktop thread.
  win::HDC m_hrootdc = nullptr;
  bool m_rootFromGetDC = false;
  win::HDC m_hmemdc = nullptr;
  win::HBITMAP m_membitmap = nullptr;
  win::HBITMAP m_retiredBitmap = nullptr;  // the last DIB, kept until the buffer has let go of it
  std::uint8_t* m_DIBbits = nullptr;
  std::size_t m_dibStride = 0;
  win::BITMAPINFO m_bminfo;
  bool m_wholeVirtual = false;
  std::uint64_t m_startTime = 0;

  rfb::UpdateRect m_screenRect;
  rfb::UpdateRect m_captureOrigin;  // x1, y1 only
  // The capture rectangle and the shared offset are read by every thread: a leaf lock guards them.
  std::mutex m_captureLock;
  rfb::UpdateRect m_captureRect;
  win::POINT m_SWoffset;
  rfb::UpdateRect m_cursorRect;
  vncScreenFormat m_scrinfo;
  int m_bytesPerRow = 0;
  bool m_truecolour = true;

  Monitor m_monitors[kMaxMonitors];
  int m_monitorCount = 0;
  std::atomic<int> m_monitorChoice{1};
  DisplayEntry mymonitor[4];
  int m_deviceCount = 0;
  int current_monitor = 3;
  int m_monitorMode = 1;

  bool m_hookState = false;
  bool m_hookRestart = false;
  bool m_hooksSet = false;

  bool m_hookSwitch = true;  // the server's switches, as last handed over
  bool m_driverSwitch = false;

  std::atomic<win::HWND> m_hwnd{nullptr};
  win::HWND m_hnextviewer = nullptr;
  bool m_clipInitialised = false;
  std::atomic<bool> m_clipboardEnabled{false};
  // The served screen's own clipboard (an X display's selection) while the sink window lives;
  // null when the layer's clipboard is the screen's. The lock guards it and the copied text.
  std::mutex m_screenClipLock;
  std::shared_ptr<win::Screen> m_screenClip;
  std::string m_screenClipText;
  std::vector<std::string> m_screenFiles;  // the screen's file list, guarded by the lock
  std::uint64_t m_screenClipSequence = 0;  // every change of the screen's clipboard
  std::atomic<win::UINT_PTR> m_timerid{0};
  std::atomic<bool> m_timerKicked{false};

  // Written under the update lock; read under it, or by the desktop thread, which alone writes.
  win::HCURSOR m_hcursor = nullptr;
  win::HCURSOR m_hOldCursor = nullptr;
  win::HCURSOR m_hDefaultCursor = nullptr;

  std::atomic<bool> m_displayChanged{false};
  std::atomic<bool> m_SWtoDesktop{false};
  std::atomic<bool> m_ultraClient{false};
  // Single-window state: written under the update lock (the handle also read without it).
  std::atomic<win::HWND> m_hwndShared{nullptr};
  std::atomic<bool> m_sharedAreaChanging{false};
  std::atomic<bool> m_sharedAreaResend{false};  // the next capture cycle sends the whole area
  bool m_SWsizeChanged = false;
  bool m_SWmoved = false;
  SharedSize m_SWsize;
};
