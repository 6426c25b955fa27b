// The desktop thread: start-up hand-shake, the message pump, the capture cycle and the restart
// of the desktop after display, monitor or input-desktop changes.
#include "morvex/vncDesktopThread.h"

#include "morvex/globals.h"
#include "morvex/vncBuffer.h"
#include "morvex/vncClient.h"
#include "morvex/vncClientThread.h"
#include "morvex/vncDesktop.h"
#include "morvex/vncDesktopPoll.h"
#include "morvex/vncKeymap.h"
#include "morvex/vncLog.h"
#include "morvex/vncServer.h"
#include "win/core/Clock.h"
#include "win/display/Cursor.h"
#include "win/display/Input.h"
#include "win/display/Keys.h"
#include "win/display/Monitors.h"
#include "win/display/ScreenWindows.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Timer.h"
#include "win/ui/Window.h"

// Keeps one thread in charge of the served screen from its first start to its clean-up. Init
// starts the thread and blocks until ThreadBody reports the result of Startup through ReturnVal.
// ThreadBody then empties the message queue, turning change hints into areas in m_pending, and
// calls Cycle once the queue is empty and kCycleMs has passed. Cycle captures and compares those
// areas and passes the differences through the clipped tracker to the server's own tracker, after
// RestartSection or SharedWindowSection has dealt with a new display, monitor or shared window.
// Finish runs last, whether the body returned or threw.
std::atomic<bool> g_desktopThreadRunning{false};
std::atomic<std::uint64_t> g_lastLocalPointerMove{0};

namespace {

constexpr win::WPARAM kPauseKey = 0x13;
constexpr const char* kInfoWaitingOn = "TRUE";
constexpr const char* kInfoWaitingOff = "FALSE";

// Client-list lock, then update lock, left in reverse order.
class SectionLocks {
 public:
  SectionLocks(vncServer& server, vncDesktop& desktop) : list_(server.ClientListLock()), update_(desktop.UpdateLock()) {
    Lock();
  }
  ~SectionLocks() {
    if (held_) Unlock();
  }
  void Lock() {
    list_.Lock();
    update_.Lock();
    held_ = true;
  }
  void Unlock() {
    update_.Unlock();
    list_.Unlock();
    held_ = false;
  }

 private:
  vncLock& list_;
  vncLock& update_;
  // Lets RestartSection give the locks up early, or return without them, while the destructor
  // still releases them on the other paths and never twice.
  bool held_ = false;
};

// With the negated capture origin this turns screen coordinates into framebuffer ones: with the
// origin at (1920, 0), the screen rectangle {2000, 100, 2100, 200} becomes {80, 100, 180, 200}.
rfb::UpdateRect Offset(const rfb::UpdateRect& r, int dx, int dy) { return {r.x1 + dx, r.y1 + dy, r.x2 + dx, r.y2 + dy}; }

}  // namespace

vncDesktopThread::vncDesktopThread(vncDesktop* desktop, vncServer* server) : m_desktop(desktop), m_server(server) {
  g_desktopThreadRunning = true;
}

vncDesktopThread::~vncDesktopThread() { g_desktopThreadRunning = false; }

bool vncDesktopThread::Init(vncDesktop* desktop, vncServer* server) {
  m_desktop = desktop;
  m_server = server;
  // Must be cleared before the thread starts, or a quick result could be wiped out. The wait below
  // tests the flag under the lock, so a result set before the wait begins is seen and a spurious
  // wake-up is ignored.
  m_returnSet = false;
  start_undetached();
  omni_mutex_lock g(m_returnLock);
  while (!m_returnSet) m_returnSignal.wait();
  // The caller may go on before the failed thread has reached Finish, so the flag is lowered here
  // as well.
  if (!m_returnVal) g_desktopThreadRunning = false;
  return m_returnVal;
}

void vncDesktopThread::ReturnVal(bool result) {
  omni_mutex_lock g(m_returnLock);
  m_returnSet = true;
  m_returnVal = result;
  m_returnSignal.signal();
}

void* vncDesktopThread::run_undetached(void*) {
  m_threadId = win::GetCurrentThreadId();
  bool started = false;
  try {
    started = true;
    ThreadBody();
  } catch (...) {
    vnclog.Print(LL_ERROR, VNCLOG("DesktopThread.CATCH"));
  }
  (void)started;
  {
    // If the body threw before it reported, Init would wait for ever; this reports a failure in
    // its place. A result already given is left as it is.
    omni_mutex_lock g(m_returnLock);
    if (!m_returnSet) {
      m_returnSet = true;
      m_returnVal = false;
      m_returnSignal.signal();
    }
  }
  // Reached after a failed Startup and after an exception too. ThreadBody has then already called
  // Shutdown in the first case, so Shutdown has to bear being called twice in a row.
  Finish();
  return nullptr;
}

// Takes framebuffer coordinates and keeps what lies inside the capture area. With a capture area
// of {0, 0, 1920, 1080}, {1900, 1000, 2000, 1100} is stored as {1900, 1000, 1920, 1080}; a
// rectangle wholly outside adds nothing.
void vncDesktopThread::AddPending(const rfb::UpdateRect& rect) {
  const rfb::UpdateRect r = rect.Intersect(m_desktop->GetCaptureRect());
  if (!r.IsEmpty()) m_pending = m_pending.Union(rfb::UpdateRegion(r));
}

void vncDesktopThread::ThreadBody() {
  vncDesktop& d = *m_desktop;
  d.ReconnectToConsole();
  vnclog.Print(LL_DETAIL, VNCLOG("Hook changed 1"));
  vnclog.Print(LL_DETAIL, VNCLOG("Hook changed 2"));
  d.KillScreenSaver();
  win::keybd_event(win::VK_CONTROL, 0, 0, 0);
  win::keybd_event(win::VK_CONTROL, 0, win::KEYEVENTF_KEYUP, 0);
  if (!d.Startup(false)) {
    d.Shutdown();
    ReturnVal(false);
    return;
  }
  // Cleared before the start is reported, so that a monitor choice made as soon as StartCapture
  // returns is not lost.
  d.m_SWtoDesktop = false;
  {
    vncLockGuard g(d.UpdateLock());
    d.m_SWsizeChanged = d.m_SWmoved = false;
  }
  d.m_displayChanged = false;
  {
    // Start from the cursor the screen shows now, not the default arrow: a change notice
    // comes only when the shape changes.
    win::CURSORINFO info;
    // GetCursorInfo fails unless the structure's size is filled in first. On failure or a null
    // handle the cursor already set is kept.
    info.cbSize = sizeof info;
    if (win::GetCursorInfo(&info) && info.hCursor != nullptr) d.SetCursor(info.hCursor);
  }
  {
    // The back buffer holds the screen before any viewer can ask for it, so a first full
    // update never shows a blank picture.
    vncLockGuard g(d.UpdateLock());
    const rfb::UpdateRegion all(d.GetCaptureRect());
    d.Buffer().CaptureRegion(all);
    // Both results are dropped on purpose: nothing is reported to the server here, and the whole
    // area is queued again in m_pending before the loop starts.
    rfb::UpdateRegion changed, cached;
    d.Buffer().CompareRegion(changed, cached, all);
  }
  ReturnVal(true);
  // The screen gets its time to wake from the key press here, after the start is reported: no
  // viewer's ServerInit waits for it, and the first cycle captures the whole screen again.
  win::Sleep(500);
  d.ApplyHookMechanism();
  d.m_clipboardEnabled = true;

  rfb::SimpleUpdateTracker tracker;
  tracker.EnableCopyRect(true);
  // What is added through clipped is cut to this region and lands in tracker. The region is a copy
  // of the capture area at this moment, so code that changes the capture area has to set the clip
  // region again.
  rfb::ClippedUpdateTracker clipped(tracker, rfb::UpdateRegion(d.GetCaptureRect()));
  m_pending = rfb::UpdateRegion(d.GetCaptureRect());
  m_server->SetCaptureOrigin(d.CaptureOriginX(), d.CaptureOriginY(), d.DeviceCount());
  d.m_hooksSet = false;
  d.m_poll->UseHints(false);
  // The hooks are not set here; this flag makes the first Cycle do it.
  d.m_hookRestart = true;
  m_cursorShapeClients = m_server->CursorShapesWanted();
  if (m_cursorShapeClients) m_server->TriggerAllUpdates();
  m_lastCycle = win::GetTickCount64();

  bool quit = false;
  while (!quit) {
    win::MSG msg;
    // One message is handled per turn and the loop then starts over, so a cycle begins only with
    // the queue empty and a burst of hints is gathered into one capture.
    if (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) {
      if (msg.message == g_msgUpdateDrawRect || msg.message == vncDesktop::kMsgRequestedRect) {
        // Each parameter packs two signed 16-bit coordinates, x in the low half and y in the high
        // one. The sign matters for monitors left of or above the primary: 0x0064FF80 gives x =
        // -128 and y = 100, where an unsigned reading would give x = 65408.
        auto s16 = [](win::DWORD v) { return int(std::int16_t(std::uint16_t(v))); };
        const auto w = win::DWORD(msg.wParam), l = win::DWORD(msg.lParam);
        // With the hints keeping the copy current, a viewer's whole request is served from it: a
        // capture and compare of the area would find only what the pending hints bring anyway.
        if (msg.message == g_msgUpdateDrawRect || !d.m_poll->CopyCurrent(win::GetTickCount64())) {
          const rfb::UpdateRect hint =
              Offset({s16(w), s16(w >> 16), s16(l), s16(l >> 16)}, -d.CaptureOriginX(), -d.CaptureOriginY());
          AddPending(hint);
          d.m_poll->NoteHint(hint);
        }
      } else if (msg.message == g_msgUpdateMouse) {
        d.SetCursor(reinterpret_cast<win::HCURSOR>(msg.wParam));
      } else if (msg.message == g_msgKeypressed) {
        if (msg.wParam == kPauseKey) {
          // Held across the whole loop, so that the ids and the clients they lead to come from the
          // same state of the list. An id without a client is skipped.
          vncLockGuard g(m_server->ClientListLock());
          for (std::uint16_t id : m_server->AuthClientIds())
            if (vncClient* c = m_server->GetClient(id)) c->SetUpdatesPaused(!c->UpdatesPaused());
        }
      } else if (msg.message == win::WM_QUIT) {
        quit = true;
      } else if (msg.message == win::WM_USER) {
        win::CURSORINFO info;
        info.cbSize = 20;
        if (win::GetCursorInfo(&info)) d.SetCursor(info.hCursor);
      } else if (msg.message == win::WM_USER + 2) {
        AddPending(d.GetCaptureRect());
      } else {
        win::TranslateMessage(&msg);
        win::DispatchMessage(&msg);
      }
      continue;
    }
    m_cycleTime = win::GetTickCount64();
    // Twelve milliseconds after the last cycle, for example, the thread sleeps for the remaining
    // 21 and then looks at the queue again, so hints that arrived meanwhile still join the coming
    // cycle.
    if (m_cycleTime - m_lastCycle < kCycleMs) {
      win::Sleep(win::DWORD(kCycleMs - (m_cycleTime - m_lastCycle)));
      continue;
    }
    // The time is that of the cycle's start, so the work done in a cycle counts towards the 33 ms
    // and a slow capture adds no further pause.
    m_lastCycle = m_cycleTime;
    Cycle(tracker, clipped, quit);
    if (quit) break;
    // Sleeps until a new message arrives. On a still screen it is the timer set in Cycle that
    // brings one; without it the cycles would stop. A failure ends the loop and leads to Finish.
    if (!win::WaitMessage()) {
      vnclog.Print(LL_ERROR, VNCLOG("WaitMessage() failed"));
      break;
    }
  }
}

void vncDesktopThread::Cycle(rfb::SimpleUpdateTracker& tracker, rfb::ClippedUpdateTracker& clipped, bool& quit) {
  vncDesktop& d = *m_desktop;
  d.m_timerKicked = false;
  // An id of 0 means that no timer runs. SetTimer returns 0 when it fails, so a failed attempt is
  // repeated in the next cycle.
  if (d.m_timerid.load() == 0 && d.m_hwnd.load())
    d.m_timerid = win::SetTimer(d.m_hwnd.load(), vncDesktop::kTimerId, vncDesktop::kTimerMs);
  if (d.m_hookRestart) {
    vnclog.Print(LL_DETAIL, VNCLOG("Hook changed"));
    d.SetHooksState(d.m_hookState);
    // Forgetting the last cursor makes the shape test further down see a difference, so viewers
    // that draw the cursor themselves are told its shape again.
    if (d.m_hookState) d.m_hOldCursor = nullptr;
    d.m_hookRestart = false;
  }
  int monitorMode;
  {
    // Released again before RestartSection, which takes the client-list lock first; holding the
    // update lock into that call would reverse the lock order.
    vncLockGuard g(d.UpdateLock());
    monitorMode = d.Buffer().GetMonitorMode();
  }
  if (d.m_displayChanged || d.m_SWtoDesktop || monitorMode != d.m_monitorMode) {
    if (!RestartSection(clipped, quit)) return;
    // Whatever the tracker still held was described in terms of the old framebuffer.
    tracker.Clear();
  }
  if (d.SingleWindowOn()) SharedWindowSection(clipped);
  d.m_ultraClient = m_server->SomeClientUsesUltra();  // asked with neither lock held

  m_cursorMoved = false;
  const std::uint64_t now = win::GetTickCount64();
  // Every cycle, wanted update or not: the cursor is drawn into the copy every cycle, so a move
  // missed here would leave it drawn at its old place.
  win::POINT pos;
  if (win::GetCursorPos(&pos) && (!m_cursorKnown || pos.x != m_lastCursorX || pos.y != m_lastCursorY)) {
    // Where the cursor stands at the start is no movement (nor local input).
    m_cursorMoved = m_cursorKnown;
    m_cursorKnown = true;
    m_lastCursorX = pos.x;
    m_lastCursorY = pos.y;
    // The viewer's own injected moves are not local movement.
    if (m_cursorMoved && pos.x != g_lastInjectedPointerX && pos.y != g_lastInjectedPointerY)
      g_lastLocalPointerMove = now;
  }
  if (m_cursorMoved) m_lastCursorMove = now;
  // Without a waiting viewer this block alone is skipped: areas already in m_pending are still
  // captured and compared below.
  if (m_server->UpdateWanted()) {
    {
      vncLockGuard g(d.UpdateLock());
      d.Buffer().SetSegments(1);  // the many-segments setting is off
    }
    d.m_poll->Poll(m_pending, now, m_lastPoll, m_lastCursorMove);
  }
  // Has to come before the capture, while the cursor rectangle still gives the old place:
  // recapturing that area removes the old cursor image from the copy.
  if (m_cursorMoved) AddPending(d.GetCursorRect().Intersect(d.m_screenRect));  // where it was drawn

  // Held from the capture to the flush, so that the framebuffer copy and the update describing it
  // change together for everyone who takes these locks.
  SectionLocks locks(*m_server, d);
  vncBuffer& buffer = d.Buffer();
  if (!d.SingleWindowOn()) DetectWindowMove(clipped);
  // A newly chosen area goes to the viewers whole even when nothing in it changes: its update is
  // what lets their pointer events count again.
  const bool areaChosen = d.m_sharedAreaResend.exchange(false);
  if (areaChosen) AddPending(d.GetCaptureRect());
  buffer.CaptureRegion(m_pending);
  d.m_poll->ForgetFresh();
  d.m_poll->TakeCapturedReference(m_pending);
  m_cursorShapeClients = m_server->CursorShapesWanted();
  if (!m_cursorShapeClients || d.m_ultraClient) {
    // The cursor drawn into the copy stays there until it moves, changes shape or a capture
    // covers it: only then is it drawn again.
    const rfb::UpdateRect drawn = d.GetCursorRect();
    if (!m_cursorInCopy || m_cursorMoved || d.m_hcursor != m_cursorDrawn || drawn.IsEmpty() ||
        !m_pending.Intersect(rfb::UpdateRegion(drawn)).IsEmpty()) {
      buffer.GrabMouse();
      m_cursorDrawn = d.m_hcursor;
      m_cursorInCopy = true;
    }
    if (m_cursorMoved) {
      m_server->UpdateMouse();
      // After GrabMouse the rectangle gives the new place. The old one was queued before the
      // capture, so both ends of the move are compared.
      AddPending(d.GetCursorRect().Intersect(d.m_screenRect));
    }
  } else {
    m_cursorInCopy = false;  // captures here leave it out of the copy
    if (d.m_hcursor != d.m_hOldCursor || buffer.TakeCacheReset()) {
      d.m_hOldCursor = d.m_hcursor;
      buffer.NoteCursorShapeChanged();
      buffer.GrabMouse();
      m_server->UpdateMouse();
      AddPending(d.GetCursorRect().Intersect(d.m_screenRect));
      m_server->TriggerAllUpdates();
    }
  }
  rfb::UpdateInfo info;
  tracker.GetUpdate(info);
  // Repeats the window move inside the framebuffer copy, so that it matches what viewers hold once
  // they have carried out the same copy.
  for (const rfb::UpdateRect& r : info.copied) buffer.CopyRect(r, info.copyOffset.dx, info.copyOffset.dy);
  const rfb::UpdateRegion copied = tracker.GetCopiedRegion();
  const rfb::UpdateRegion toCompare = m_pending.Subtract(copied);
  // The copied part is not compared now but carried over, so the next cycle captures it and
  // corrects whatever the copy got wrong. With {0, 0, 100, 100} pending and {0, 0, 40, 100}
  // copied, {40, 0, 100, 100} is compared now and {0, 0, 40, 100} starts the next cycle's pending
  // region.
  m_pending = copied;
  if (!toCompare.IsEmpty()) {
    rfb::UpdateRegion changed, cached;
    buffer.CompareRegion(changed, cached, toCompare);
    if (!changed.IsEmpty()) clipped.AddChanged(changed);
    if (!cached.IsEmpty()) clipped.AddCached(cached);
  }
  if (areaChosen) clipped.AddChanged(rfb::UpdateRegion(d.GetCaptureRect()).Subtract(copied));
  tracker.FlushUpdate(m_server->GetUpdateTracker(), rfb::UpdateRegion(d.GetCaptureRect()));
  // The tracker belongs to this thread alone, so clearing it needs no lock.
  locks.Unlock();
  tracker.Clear();
}

// Brings the framebuffer, capture area and trackers in line with a changed display or monitor
// choice. Both locks are held through Shutdown and Startup, so no holder of them meets a
// half-built framebuffer. False is returned only when WM_QUIT arrives while the screen is
// unavailable; the caller must then leave the cycle at once.
bool vncDesktopThread::RestartSection(rfb::ClippedUpdateTracker& clipped, bool& quit) {
  vncDesktop& d = *m_desktop;
  SectionLocks locks(*m_server, d);
  vncBuffer& buffer = d.Buffer();
  if (!m_server->AllEncodingsSent()) {
    win::Sleep(30);
    vnclog.Print(LL_DETAIL, VNCLOG("Wait for viewer init"));
  }
  const int newMode = buffer.GetMonitorMode();
  if (d.m_displayChanged) vnclog.Print(LL_DETAIL, VNCLOG("++++Screensize changed"));
  if (d.m_SWtoDesktop) vnclog.Print(LL_DETAIL, VNCLOG("m_SWtoDesktop"));
  if (newMode != d.m_monitorMode) vnclog.Print(LL_DETAIL, VNCLOG("desktop switch %i %i"), d.m_monitorMode, newMode);

  // Updates, pending areas and the cursor rectangle still refer to the old framebuffer, and none
  // of them may survive into the new one.
  m_server->ClearAllUpdates();
  m_pending.Clear();
  d.m_cursorRect = {};
  m_cursorInCopy = false;
  // Taken before anything is rebuilt; the size and format tests below compare the new state with
  // this copy.
  const vncScreenFormat saved = d.GetScreenFormat();
  const bool displayChanged = d.m_displayChanged;
  bool monitorSwitch = false;
  bool choiceSwitch = false;
  if (newMode != d.m_monitorMode) {
    d.GetDisplayGeometry();
    const int old = d.current_monitor;
    d.m_monitorMode = newMode;
    // Modes 2 and 3 take effect only with more than one device. With a single one, mode 2 still
    // gives 1, and if 1 was current already, no switch follows.
    int current = 1;
    if (newMode == 2 && d.m_deviceCount > 1) current = 2;
    if (newMode == 3 && d.m_deviceCount > 1) current = 3;
    d.current_monitor = current;
    vnclog.Print(LL_DETAIL, VNCLOG("OLd Current mon %i %i"), old, current);
    monitorSwitch = current != old;
    if (d.m_monitorCount > 1) {
      // With several monitors the start-up captures the monitor choice: the mode names it
      // (1 the primary, 2 the second, 3 the whole virtual screen), and the new framebuffer is it.
      const int choice = newMode == 3 ? 0 : newMode == 2 ? 2 : 1;
      choiceSwitch = choice != d.m_monitorChoice;
      d.m_monitorChoice = choice;
      // The new Startup already makes a framebuffer of just the chosen monitor, so the later step
      // that selects a part of a larger framebuffer must not run.
      monitorSwitch = false;
    }
  }
  // When only the shared window was given up, none of these is set and the existing framebuffer is
  // kept.
  if (displayChanged || monitorSwitch || choiceSwitch) {
    vnclog.Print(LL_DETAIL, VNCLOG("m_desktop->Shutdown"));
    d.Shutdown();
    vnclog.Print(LL_DETAIL, VNCLOG("m_desktop->Startup"));
    if (!d.Startup(false)) {
      d.Shutdown();  // nothing half-made stays while the locks are given up
      vnclog.Print(LL_DETAIL, VNCLOG("waiting for m_desktop->Startup()"));
      m_server->BroadcastInfoValue(kInfoWaitingOn);
      m_server->SetDesktopLocked(true);
      bool started = false;
      while (!started) {
        // Viewers may leave and the desktop may be told to stop while the screen is unavailable.
        locks.Unlock();
        win::MSG msg;
        // The filter takes out WM_QUIT alone; other messages stay queued for the main loop.
        if (win::PeekMessage(&msg, nullptr, win::WM_QUIT, win::WM_QUIT, win::PM_REMOVE)) {
          quit = true;
          m_server->SetDesktopLocked(false);
          // The locks are already released here, and SectionLocks knows it, so its destructor does
          // nothing.
          return false;
        }
        win::Sleep(100);
        locks.Lock();
        started = d.Startup(true);
        if (!started) d.Shutdown();
      }
      m_server->SetDesktopLocked(false);
      m_server->BroadcastInfoValue(kInfoWaitingOff);
      vnclog.Print(LL_DETAIL, VNCLOG("m_desktop->Startup() successful"));
    }
    m_server->SetCaptureOrigin(d.CaptureOriginX(), d.CaptureOriginY(), d.DeviceCount());
    if (displayChanged) {
      vnclog.Print(LL_DETAIL, VNCLOG("m_videodriver == NULL"));
      d.SethookMechanism(true, false);
    }
  }
  const vncScreenFormat now = d.GetScreenFormat();
  // Going back from a shared window to the desktop counts as a new size even when the framebuffer
  // kept its own, because the viewers were last told the window's size.
  const bool sizeChanged = now.width != saved.width || now.height != saved.height || d.m_SWtoDesktop;
  if (sizeChanged)
    vnclog.Print(LL_DETAIL, VNCLOG("SCR: new screen format %dx%dx%d"), now.width, now.height, now.format.bitsPerPixel);
  d.m_displayChanged = false;
  d.m_SWtoDesktop = false;
  // Hooks that were on are set again by the next Cycle; hooks that were off stay off.
  d.m_hookRestart = d.m_hookState;
  if (sizeChanged) {
    vnclog.Print(LL_DETAIL, VNCLOG("Size changed"));
    d.SWinit();
    d.GetQuarterSize();
    win::POINT pos;
    if (win::GetCursorPos(&pos)) {
      const int x = pos.x - d.CaptureOriginX(), y = pos.y - d.CaptureOriginY();
      // In framebuffer coordinates: with the origin at (1920, 0), a pointer at (2000, 50) and a 32
      // by 32 cursor, this is {80, 50, 112, 82}.
      d.m_cursorRect = {x, y, x + win::GetSystemMetrics(win::SM_CXCURSOR), y + win::GetSystemMetrics(win::SM_CYCURSOR)};
    }
    const win::POINT offset = d.SharedOffset();
    m_server->SetWindowOrigin(offset.x, offset.y);
    clipped.SetClipRegion(rfb::UpdateRegion(d.GetCaptureRect()));
    buffer.ClearCache();
  }
  if (monitorSwitch) {
    const vncDesktop::DisplayEntry& e = d.mymonitor[d.current_monitor];
    // The framebuffer begins at the virtual screen's corner, which can be negative. With that
    // corner at x = -1280, a monitor at x = 0 starts at 1280 in the framebuffer, and if it is 1920
    // wide its capture area ends at 3200.
    const int ox = e.x - win::GetSystemMetrics(win::SM_XVIRTUALSCREEN);
    const int oy = e.y - win::GetSystemMetrics(win::SM_YVIRTUALSCREEN);
    m_server->SetWindowOrigin(ox, oy);
    const rfb::UpdateRect capture(ox, oy, ox + e.width, oy + e.height);
    d.SetCaptureRect(capture, ox, oy);
    vnclog.Print(LL_DETAIL, VNCLOG("***********###############************ %i %i %i %i %i %i"), ox, oy, capture.x1,
                 capture.y1, capture.x2, capture.y2);
    AddPending(capture);
    clipped.SetClipRegion(rfb::UpdateRegion(d.GetCaptureRect()));
  }
  buffer.ClearCache();
  buffer.ClearBack();
  AddPending(d.GetCaptureRect());
  // The rest works on the local copies of the formats and on this thread's own decisions, and
  // calls the server with neither lock held.
  locks.Unlock();

  if (!(now.format == saved.format)) {
    vnclog.Print(LL_DETAIL, VNCLOG("Format changed"));
    m_server->UpdatePalette();
    m_server->UpdateLocalFormat();
  }
  if (sizeChanged) {
    m_server->SetNewScreenSize(now.width, now.height, false);
    m_server->SetCaptureOrigin(d.CaptureOriginX(), d.CaptureOriginY(), d.DeviceCount());
  }
  // If the size changed as well, the chosen monitor's size is told last and so is the one that
  // stands.
  if (monitorSwitch) {
    const vncDesktop::DisplayEntry& e = d.mymonitor[d.current_monitor];
    m_server->SetNewScreenSize(e.width, e.height, false);
  }
  return true;
}

// Called in each cycle while a window is shared. The window is read again and its offset told even
// if nothing changed; a new size or place also resets the clip region, clears the cache and back
// copy and queues the whole area.
void vncDesktopThread::SharedWindowSection(rfb::ClippedUpdateTracker& clipped) {
  vncDesktop& d = *m_desktop;
  vncBuffer& buffer = d.Buffer();
  bool sizeChange = false;
  {
    SectionLocks locks(*m_server, d);
    auto tellOffset = [&] {
      const win::POINT offset = d.SharedOffset();
      m_server->SetWindowOrigin(offset.x, offset.y);
    };
    d.GetQuarterSize();
    tellOffset();
    if (d.m_SWsizeChanged) {
      d.m_SWsizeChanged = false;
      d.GetQuarterSize();
      AddPending(d.GetCaptureRect());
      clipped.SetClipRegion(rfb::UpdateRegion(d.GetCaptureRect()));
      tellOffset();
      buffer.ClearCache();
      buffer.ClearBack();
      sizeChange = true;
    }
    if (d.m_SWmoved) {
      d.m_SWmoved = false;
      clipped.SetClipRegion(rfb::UpdateRegion(d.GetCaptureRect()));
      tellOffset();
      AddPending(d.GetCaptureRect());
      buffer.ClearCache();
      buffer.ClearBack();
    }
  }
  // Sharing may have ended once the locks were released, so it is asked again. The size is copied
  // under the update lock and told to the server without it.
  if (sizeChange && d.SingleWindowOn()) {
    const vncDesktop::SharedSize size = [&] {
      vncLockGuard g(d.UpdateLock());
      return d.m_SWsize;
    }();
    m_server->SetNewScreenSize(size.width, size.height, false);
    m_server->SetCaptureOrigin(d.CaptureOriginX(), d.CaptureOriginY(), d.DeviceCount());
  }
}

// Compares the foreground window's top-left corner with that of the last call and reports a shift
// as a copy. A resize by the right or bottom edge leaves the corner in place and counts as no
// move. The stored rectangle is renewed on every path, so each shift is measured from the previous
// call.
bool vncDesktopThread::DetectWindowMove(rfb::UpdateTracker& tracker) {
  vncDesktop& d = *m_desktop;
  win::HWND fg = win::GetForegroundWindow();
  win::RECT wr;
  const bool visible = fg && win::GetShownWindowRect(fg, &wr);
  const rfb::UpdateRect now =
      visible ? Offset({wr.left, wr.top, wr.right, wr.bottom}, -d.CaptureOriginX(), -d.CaptureOriginY()) : rfb::UpdateRect{};
  // Another window has come to the front: its place is only recorded, since the old rectangle
  // belongs to a different window.
  if (fg != m_lastForeground) {
    m_lastForeground = fg;
    m_lastForegroundRect = now;
    return false;
  }
  if (!visible) {
    // Forgetting the rectangle keeps a window that is shown again later from being copied from a
    // place it no longer occupied.
    m_lastForegroundRect = {};
    return false;
  }
  const rfb::UpdateRect old = m_lastForegroundRect;
  m_lastForegroundRect = now;
  if (old.IsEmpty() || now.IsEmpty()) return false;
  const int dx = now.x1 - old.x1, dy = now.y1 - old.y1;
  if (dx == 0 && dy == 0) return false;
  // Source and target are both cut to the screen. On a 1920 by 1080 screen, a window going from
  // {1600, 100, 2000, 400} to {1500, 100, 1900, 400} gives dx = -100, source {1600, 100, 1920,
  // 400} and target {1500, 100, 1820, 400}. The strip from 1820 to 1900 was off the screen before,
  // so no copy can supply it.
  rfb::UpdateRect dest = now.Intersect(d.m_screenRect);
  const rfb::UpdateRect src = Offset(dest, -dx, -dy).Intersect(d.m_screenRect);
  dest = Offset(src, dx, dy);
  d.Buffer().ClearCacheRect(src);
  d.Buffer().ClearCacheRect(dest);
  if (src.IsEmpty() || dest.IsEmpty()) return false;
  tracker.AddCopied(rfb::UpdateRegion(dest), rfb::UpdateOffset(dx, dy));
  return true;
}

void vncDesktopThread::Finish() {
  vncDesktop& d = *m_desktop;
  d.m_clipboardEnabled = false;
  vnclog.Print(LL_DETAIL, VNCLOG("quitting desktop server thread"));
  d.RestoreLocalScreen();
  d.Shutdown();
  if (m_server) m_server->SetSingleWindow(false);
  // A modifier a viewer still held when the thread ends would otherwise stay pressed on the served
  // machine.
  vncKeymap::ReleaseAllModifiers();
  // Lowered after Shutdown, so on a normal end the flag still reads true while the desktop is
  // being taken down.
  g_desktopThreadRunning = false;
  // Posted rather than sent, so the ending thread does not wait for the window's owner to answer.
  if (win::HWND black = win::FindWindow("blackscreen", nullptr)) win::PostMessage(black, win::WM_CLOSE, 0, 0);
}
