// The protocol thread's encoder and update-thread calls as the client's own modules answer them:
// the encoder manager takes formats, encodings and their settings; the update thread is stopped.
#include <memory>

#include "morvex/vncBuffer.h"
#include "morvex/vncClient.h"
#include "morvex/vncClientHooks.h"

bool vncClientHooks::SetClientFormat(vncClient& client, const rfb::PixelFormat& format, bool greyLevels) {
  vncLockGuard g(client.RegionLock());
  if (vncBuffer* buffer = client.EncodeMgr().GetBuffer()) buffer->SetGreyMode(greyLevels);
  return client.EncodeMgr().SetClientFormat(format);
}

bool vncClientHooks::SelectEncoder(vncClient& client, std::int32_t encoding) {
  vncLockGuard g(client.RegionLock());
  return client.EncodeMgr().SelectEncoder(encoding, false);
}

void vncClientHooks::ApplyEncodingSettings(vncClient& client, const vncEncodingSettings& s) {
  vncLockGuard g(client.RegionLock());
  vncEncodeMgr& mgr = client.EncodeMgr();
  mgr.EnableXORZlib(s.xorVariants);
  mgr.SetZRLEListed(s.zrleListed);
  mgr.SetTightListed(s.tightListed);
  mgr.SetQualityLevel(s.quality);
  mgr.SetCompressLevel(s.compression);
  mgr.EnableLastRect(s.lastRect);
  vncClient::PendingMarks& m = client.Marks();
  m.cursorUpdatePending = false;
  m.cursorSent = false;
  // Ultra viewers get neither cursor shapes nor cache rectangles, wherever they listed them.
  const bool ultra = mgr.IsUltra();
  mgr.EnableXCursor(s.xCursorShapes && !ultra);
  mgr.EnableRichCursor(s.richCursorShapes && !ultra);
  if (ultra && client.CacheEnabled()) client.SetCacheEnabled(false);
}

void vncClientHooks::StopUpdateThread(vncClient& client) {
  // Destroying the handle stops the thread and waits for its end, outside the update lock.
  std::unique_ptr<vncClient::UpdateThread> thread = client.TakeUpdateThread();
  thread.reset();
}
