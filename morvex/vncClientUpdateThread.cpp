// The update thread's loop: the wait for work, one pass that collects under the update lock what
// the viewer is to get and writes it in the fixed order, and continuous re-requests.
#include "morvex/vncClientUpdateThread.h"

#include <algorithm>
#include <vector>

#include "morvex/vncBuffer.h"
#include "morvex/vncClientHooks.h"
#include "morvex/vncDesktop.h"
#include "morvex/vncLog.h"
#include "morvex/vsocket.h"
#include "rfb/ByteOrder.h"
#include "rfb/fileTransferConstants.h"
#include "rfb/messageConstants.h"

namespace {

using rfb::PutU16;
using rfb::PutU32;

// EnableUpdates re-checks at this interval whether the body has ended without reaching its wait.
constexpr std::uint32_t kSyncCheckMs = 200;

// The 12-byte header of message 7; fields the content does not use stay zero.
std::vector<std::uint8_t> Notice(std::uint8_t content, std::uint16_t param, std::uint32_t size,
                                 const std::string& text = {}) {
  namespace L = rfb::FileTransferLayout;
  std::vector<std::uint8_t> m(rfb::sz_FileTransferMsg + text.size(), 0);
  m[0] = rfb::FileTransferMsg;
  m[L::contentType] = content;
  PutU16(&m[L::contentParam], param);
  PutU32(&m[L::size], size);
  PutU32(&m[L::length], std::uint32_t(text.size()));
  std::copy(text.begin(), text.end(), m.begin() + rfb::sz_FileTransferMsg);
  return m;
}

rfb::UpdateRect Clip(const rfb::UpdateRect& r, const rfb::UpdateRect& to) {
  const rfb::UpdateRect c = r.Intersect(to);
  return c.IsEmpty() ? rfb::UpdateRect() : c;
}

// What the viewer can take now, in framebuffer coordinates: the desktop's capture rectangle (one
// shared window, or the screen), and the size it was last told from its window origin on.
rfb::UpdateRect ServedArea(vncClient& c) {
  vncDesktop* desktop = c.Desktop();
  if (desktop == nullptr) return c.ClientFramebufferRect();
  rfb::UpdateRect area = desktop->GetCaptureRect();
  const vncClient::PendingMarks& m = c.Marks();
  if (m.toldWidth >= 0 && m.toldHeight >= 0) {
    const std::int64_t s = std::max(1, c.ScaleDivisor());
    const std::int64_t x = s * c.WindowOriginX(), y = s * c.WindowOriginY();
    const std::int64_t limit = std::int64_t(1) << 30;
    const rfb::UpdateRect told(std::int32_t(std::clamp(x, -limit, limit)), std::int32_t(std::clamp(y, -limit, limit)),
                               std::int32_t(std::clamp(x + s * m.toldWidth, -limit, limit)),
                               std::int32_t(std::clamp(y + s * m.toldHeight, -limit, limit)));
    area = area.Intersect(told);
  }
  return area.IsEmpty() ? rfb::UpdateRect() : area;
}

rfb::UpdateRegion Served(vncClient& c, const rfb::UpdateRegion& region) {
  return region.Intersect(rfb::UpdateRegion(ServedArea(c)));
}

}  // namespace

class vncClientUpdateThread::Handle : public vncClient::UpdateThread {
 public:
  explicit Handle(vncClientUpdateThread* thread, vncClient& client) : thread_(thread), client_(client) {}
  ~Handle() override {
    {
      vncLockGuard g(client_.RegionLock());
      thread_->Kill();
      thread_->AwaitEnablers();
    }
    thread_->join(nullptr);  // also deletes the thread object
  }
  void EnableUpdates(bool on) override { thread_->EnableUpdates(on); }
  void Wake() override { thread_->Wake(); }

 private:
  vncClientUpdateThread* thread_;
  vncClient& client_;
};

std::unique_ptr<vncClient::UpdateThread> vncClientUpdateThread::Create(vncClient& client) {
  auto* thread = new vncClientUpdateThread();
  if (!thread->Init(&client)) {
    delete thread;  // never started
    return nullptr;
  }
  return std::make_unique<Handle>(thread, client);
}

vncClientUpdateThread::vncClientUpdateThread() = default;

vncClientUpdateThread::~vncClientUpdateThread() {
  vnclog.Print(LL_DETAIL, VNCLOG("update thread gone"));
}

bool vncClientUpdateThread::Init(vncClient* client) {
  vnclog.Print(LL_DETAIL, VNCLOG("init update thread"));
  m_client = client;
  if (m_client == nullptr || m_client->UpdateWakeCondition() == nullptr) return false;
  vncLockGuard g(m_client->RegionLock());
  m_sync = std::make_unique<vncCondition>(m_client->RegionLock());
  m_tracker = std::make_unique<rfb::SimpleUpdateTracker>();
  m_tracker->EnableCopyRect(true);
  m_active = true;
  m_enabled = m_client->ProtocolDisableCount() == 0;
  m_running = true;
  try {
    start_undetached();
  } catch (const omni_thread_fatal&) {
    m_active = false;
    m_running = false;
    return false;
  }
  return true;
}

void vncClientUpdateThread::Wake() {
  if (m_client->ProtocolDisableCount() == 0) m_client->UpdateWakeCondition()->Broadcast();
}

void vncClientUpdateThread::EnableUpdates(bool on) {
  vnclog.Print(LL_DETAIL, on ? VNCLOG("enable update thread") : VNCLOG("disable update thread"));
  m_enabled = on;
  const std::uint64_t generation = ++m_enableGeneration;
  m_client->UpdateWakeCondition()->Broadcast();
  if (omni_thread::self() == this) return;  // the thread itself never waits for its own sleep
  // Bounded re-checks, so that a body ended by an exception does not leave the caller waiting. A
  // thread being stopped is not waited for: its end deletes this object, once no caller waits.
  ++m_enablers;
  while (m_running && m_active && m_syncedGeneration < generation) m_sync->WaitFor(kSyncCheckMs);
  vnclog.Print(LL_DETAIL, VNCLOG("enable/disable synced"));
  if (--m_enablers == 0) m_sync->Broadcast();
}

void vncClientUpdateThread::Kill() {
  vnclog.Print(LL_DETAIL, VNCLOG("kill update thread"));
  vncLockGuard g(m_client->RegionLock());
  m_active = false;
  m_client->UpdateWakeCondition()->Broadcast();
  m_sync->Broadcast();
}

void vncClientUpdateThread::AwaitEnablers() {
  while (m_enablers > 0) m_sync->WaitFor(kSyncCheckMs);
}

void* vncClientUpdateThread::run_undetached(void*) {
  ThreadBody();
  return nullptr;
}

std::uint32_t vncClientUpdateThread::ThreadBody() {
  vnclog.Print(LL_DETAIL, VNCLOG("starting update thread"));
  try {
    for (;;) {
      if (!Pass()) break;
      omni_thread::yield();
      bool active = false;
      {
        vncLockGuard g(m_client->RegionLock());
        active = m_active;
      }
      if (!active) break;
      if (m_client->ContinuousUpdates()) ContinuousUpdates();
      // The viewer has what the last change of the shared area brought: its pointer counts again.
      if (vncDesktop* desktop = m_client->Desktop()) desktop->ClearSharedAreaChanging();
    }
  } catch (...) {
    vnclog.Print(LL_ERROR, VNCLOG("ClientUpdateThread.CATCH"));
  }
  vnclog.Print(LL_DETAIL, VNCLOG("stopping update thread"));
  vnclog.Print(LL_ERROR, VNCLOG("client sent %lu updates"), static_cast<unsigned long>(m_updatesSent));
  vncLockGuard g(m_client->RegionLock());
  m_running = false;
  m_sync->Broadcast();
  return 0;
}

bool vncClientUpdateThread::NothingToSend() {
  vncClient& c = *m_client;
  const rfb::UpdateRegion req = Served(c, c.RequestedRegion());
  const rfb::SimpleUpdateTracker& t = c.Tracker();
  if (!req.Intersect(t.GetChangedRegion()).IsEmpty() || !req.Intersect(t.GetCachedRegion()).IsEmpty() ||
      !req.Intersect(t.GetCopiedRegion()).IsEmpty())
    return false;
  const vncClient::PendingMarks& m = c.Marks();
  if (m.clipTextPending || m.clipFilesPending || m.privacyPending || m.toolResultPending) return false;
  if (m_updatesSent > 0) {
    if (m.newFBSize) return false;
    vncEncodeMgr& mgr = c.EncodeMgr();
    vncBuffer* buffer = mgr.GetBuffer();
    if ((mgr.IsXCursorEnabled() || mgr.IsRichCursorEnabled()) && buffer != nullptr &&
        buffer->CursorShapeChanges() != m_cursorShapesSeen)
      return false;
  }
  return true;
}

void vncClientUpdateThread::WaitForWork() {
  while (m_active) {
    const bool idle = m_broken || m_client->FileTransferMark() || !m_enabled || m_client->UpdatesPaused() ||
                      NothingToSend();
    // A viewer whose output buffer is full gets nothing new until it drains: what changes
    // meanwhile stays in the tracker and goes out with the next update.
    const bool backlogged = !idle && m_client->OutputBacklogged();
    if (!idle && !backlogged) return;
    m_syncedGeneration = m_enableGeneration;
    m_sync->Broadcast();
    if (backlogged) {
      m_client->UpdateWakeCondition()->WaitFor(vncClient::kBacklogRetryMs);
    } else {
      m_client->UpdateWakeCondition()->Wait();
    }
  }
}

bool vncClientUpdateThread::Pass() {
  vncClient& c = *m_client;
  vncLockGuard g(c.RegionLock());
  c.RequestedRegion() = c.RequestedRegion().Union(m_updateRegion);
  WaitForWork();
  if (!m_active) return false;

  vncClient::PendingMarks& m = c.Marks();
  VSocket* socket = c.Socket();
  vncDesktop* desktop = c.Desktop();
  vncBuffer* buffer = c.EncodeMgr().GetBuffer();
  if (socket == nullptr) return false;

  if (m.resizePending) {
    // Sizes, not edges: a served monitor or window does not start at the screen's corner.
    const rfb::UpdateRect server = buffer != nullptr ? buffer->GetServerRect() : rfb::UpdateRect();
    const rfb::UpdateRect scaled = buffer != nullptr ? buffer->GetScaledSize() : rfb::UpdateRect();
    std::uint8_t msg[rfb::sz_ScreenSizeExMsg] = {};
    std::size_t n = 0;
    if (m.longResize) {
      msg[0] = rfb::ScreenSizeExMsg;
      PutU16(msg + 2, std::uint32_t(server.x2 - server.x1));
      PutU16(msg + 4, std::uint32_t(server.y2 - server.y1));
      PutU16(msg + 6, std::uint32_t(scaled.x2 - scaled.x1));
      PutU16(msg + 8, std::uint32_t(scaled.y2 - scaled.y1));
      n = rfb::sz_ScreenSizeExMsg;
    } else {
      msg[0] = rfb::ScreenSizeMsg;
      PutU16(msg + 2, std::uint32_t(scaled.x2 - scaled.x1));
      PutU16(msg + 4, std::uint32_t(scaled.y2 - scaled.y1));
      n = rfb::sz_ScreenSizeMsg;
    }
    (void)socket->SendAll(msg, n);  // a broken connection shows at the next write or read
    if (buffer != nullptr) buffer->ClearCache();
    m.resizePending = false;
    m.longResize = false;
  }

  const bool palette = m.paletteChanged;
  m.paletteChanged = false;
  m_updateRegion = Served(c, c.RequestedRegion());
  c.RequestedRegion().Clear();

  std::string clipText;
  const bool clipTaken = m.clipTextPending;
  if (clipTaken) clipText.swap(m.clipText);
  m.clipTextPending = false;
  const bool clipFiles = m.clipFilesPending;
  const bool privacy = m.privacyPending;
  m.clipFilesPending = m.privacyPending = false;

  c.Tracker().FlushUpdate(*m_tracker, m_updateRegion);

  if (buffer != nullptr) {
    const std::uint64_t changes = buffer->CursorShapeChanges();
    if (m_updatesSent > 1) {
      if (changes != m_cursorShapesSeen) m.cursorUpdatePending = true;
      m_cursorShapesSeen = changes;
    } else if (m_updatesSent == 1) {
      m.cursorUpdatePending = true;  // the viewer gets the shape with its second update
      m_cursorShapesSeen = changes;
    }
  }

  if (!m.cursorSent && !m.cursorUpdatePending && m.cursorMoved && buffer != nullptr) {
    // A viewer that draws no cursor of its own gets the old and the new position repainted.
    const rfb::UpdateRect fb = ServedArea(c);
    const rfb::UpdateRect old = Clip(m.oldCursorRect, fb);
    if (!old.IsEmpty()) m_tracker->AddChanged(rfb::UpdateRegion(old));
    m.oldCursorRect = buffer->GetCursorRect();
    const rfb::UpdateRect now = Clip(m.oldCursorRect, fb);
    if (!now.IsEmpty()) m_tracker->AddChanged(rfb::UpdateRegion(now));
    m.cursorMoved = false;
  }

  // Standard viewers end the connection on an unknown message type: notices only for our own.
  const bool notices = c.SessionInfoFlag();
  bool ok = true;
  if (clipTaken) {
    ok = c.SendMessageHeader(std::uint32_t(clipText.size())) &&
         (clipText.empty() || socket->SendAll(clipText.data(), clipText.size()));
    if (!ok) socket->Close();
  }
  if (ok && notices && clipFiles) {
    const std::vector<std::uint8_t> n = Notice(rfb::FtClipboardHasFiles, 0, 0);
    ok = socket->SendAll(n.data(), n.size());
  }
  if (ok && notices && desktop != nullptr) {
    const std::int32_t word = (desktop->MonitorChoice() & 0xFF) * 256 + desktop->MonitorCount();
    if (word != m.lastMonitorWord) {
      m.lastMonitorWord = word;
      const std::vector<std::uint8_t> n = Notice(rfb::FtMonitorInfo, std::uint16_t(word), 0);
      ok = socket->SendAll(n.data(), n.size());
    }
  }
  if (ok && m.toolResultPending) {
    m.toolResultPending = false;
    std::string text;
    text.swap(m.toolText);
    if (notices) {
      const std::vector<std::uint8_t> n = Notice(rfb::FtToolResult, m.toolKind, m.toolStatus, text);
      ok = socket->SendAll(n.data(), n.size());
    }
  }
  if (ok && notices && privacy) {
    const std::vector<std::uint8_t> n = Notice(rfb::FtPrivacyState, std::uint16_t(ClientHooks().GetPrivacyState()), 0);
    ok = socket->SendAll(n.data(), n.size());
  }
  if (!ok) {
    socket->Close();  // the protocol thread's next read ends the session
    m_broken = true;
    return true;
  }
  if (palette) c.SendColourMap();
  if (c.SendFramebufferUpdate(*m_tracker)) {
    ++m_updatesSent;
    m_updateRegion.Clear();
  } else if (socket->Closing()) {
    m_broken = true;  // the areas went back to the client; the session is ending
  }
  return true;
}

void vncClientUpdateThread::ContinuousUpdates() {
  vncClient& c = *m_client;
  vncLockGuard g(c.RegionLock());
  const int s = c.ScaleDivisor();
  const rfb::UpdateRect fb = c.ClientFramebufferRect();
  const std::int64_t x = std::int64_t(s) * c.WindowOriginX();
  const std::int64_t y = std::int64_t(s) * c.WindowOriginY();
  const rfb::UpdateRect all = Clip(rfb::UpdateRect(std::int32_t(x), std::int32_t(y),
                                                   std::int32_t(x + (fb.x2 - fb.x1)), std::int32_t(y + (fb.y2 - fb.y1))),
                                   fb);
  if (!all.IsEmpty()) c.RequestedRegion() = c.RequestedRegion().Union(rfb::UpdateRegion(all));
  if (vncDesktop* desktop = c.Desktop()) desktop->KickCapture();
  c.WakeUpdateThread();
}
