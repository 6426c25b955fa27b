// The one thread that reads the served screen: it owns the sink window and the change hints,
// collects changed areas in capture cycles and hands them to the server's update tracker.
#pragma once

#include <omnithread.h>

#include <atomic>
#include <cstdint>

#include "rfb/Rect.h"
#include "rfb/UpdateRegion.h"
#include "rfb/UpdateTracker.h"
#include "win/gdi/GdiTypes.h"
#include "win/types.h"
#include "win/ui/Messages.h"

class vncDesktop;
class vncServer;

// Set while a desktop thread object lives and its body has not ended.
extern std::atomic<bool> g_desktopThreadRunning;
// Tick of the last local pointer movement (a remote pointer event is dropped for 1000 ms after).
extern std::atomic<std::uint64_t> g_lastLocalPointerMove;

class vncDesktopThread : public omni_thread {
 public:
  static constexpr std::uint64_t kCycleMs = 33;

  // The links are given to Init; a thread made with them and never started serves DetectWindowMove.
  explicit vncDesktopThread(vncDesktop* desktop = nullptr, vncServer* server = nullptr);
  ~vncDesktopThread() override;

  // Starts the thread (undetached) and waits for the result of its first Startup. On true the
  // thread runs until WM_QUIT reaches it; join() then deletes this object.
  bool Init(vncDesktop* desktop, vncServer* server);
  void ReturnVal(bool result);
  win::DWORD ThreadId() const { return m_threadId.load(); }

  // Window moves: the foreground window's move since the last call, as a copy into tracker.
  bool DetectWindowMove(rfb::UpdateTracker& tracker);

 private:
  void* run_undetached(void*) override;
  void ThreadBody();
  void PumpMessages(bool& quit);
  void Cycle(rfb::SimpleUpdateTracker& tracker, rfb::ClippedUpdateTracker& clipped, bool& quit);
  bool RestartSection(rfb::ClippedUpdateTracker& clipped, bool& quit);
  // While a window is shared: its rectangle re-read, a new size or place told to the clients.
  void SharedWindowSection(rfb::ClippedUpdateTracker& clipped);
  void Finish();
  void AddPending(const rfb::UpdateRect& rect);

  vncDesktop* m_desktop = nullptr;
  vncServer* m_server = nullptr;
  omni_mutex m_returnLock;
  omni_condition m_returnSignal{&m_returnLock};
  bool m_returnVal = false;
  bool m_returnSet = false;
  std::atomic<win::DWORD> m_threadId{0};
  bool m_cursorShapeClients = false;

  std::uint64_t m_cycleTime = 0;
  std::uint64_t m_lastCycle = 0;
  std::uint64_t m_lastPoll = 0;
  std::uint64_t m_lastCursorMove = 0;

  rfb::UpdateRegion m_pending;  // framebuffer coordinates
  int m_lastCursorX = 0;
  int m_lastCursorY = 0;
  bool m_cursorKnown = false;  // the position above was read at least once
  bool m_cursorMoved = false;
  bool m_cursorInCopy = false;  // drawn into the copy since the last capture that could remove it
  win::HCURSOR m_cursorDrawn = nullptr;

  win::HWND m_lastForeground = nullptr;
  rfb::UpdateRect m_lastForegroundRect;

  friend class vncDesktopPoll;
};
