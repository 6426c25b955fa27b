// The served viewer's state: start and kill, the pending-send marks under the update lock, the
// protocol-disable count that gates the update thread, and the peer's display name.
#include "morvex/vncClient.h"

#include <atomic>
#include <cctype>
#include <ctime>
#include <utility>

#include "morvex/HalvekInfo.h"
#include "morvex/TextChat.h"
#include "morvex/uiHelpers.h"
#include "morvex/vncBuffer.h"
#include "morvex/vncClientHooks.h"
#include "morvex/vncClientUpdateThread.h"
#include "morvex/vncDesktop.h"
#include "morvex/vncLog.h"
#include "morvex/vncServer.h"
#include "rfb/encodingConstants.h"
#include "rfb/messageConstants.h"

namespace {
constexpr std::uint8_t kSessionKindPresentationSwap = 130;
// Session events shown on the panel's status line, and the texts that lead them there.
constexpr unsigned kEventReadFile = 136, kEventWriteFile = 137, kStatusReceiving = 3008, kStatusSending = 3009;
constexpr int kMaxScale = 9;
}  // namespace

void vncClient::ClientUpdateTracker::AddChanged(const rfb::UpdateRegion& region) {
  SimpleUpdateTracker::AddChanged(region);
  client_.WakeUpdateThread();
}

void vncClient::ClientUpdateTracker::AddCached(const rfb::UpdateRegion& region) {
  SimpleUpdateTracker::AddCached(region);
  client_.WakeUpdateThread();
}

void vncClient::ClientUpdateTracker::AddCopied(const rfb::UpdateRegion& dest, const rfb::UpdateOffset& offset) {
  SimpleUpdateTracker::AddCopied(dest, offset);
  client_.WakeUpdateThread();
}

namespace {
std::atomic<int> g_liveClients{0};
}  // namespace

int vncClient::LiveCount() { return g_liveClients.load(); }

vncClient::vncClient() {
  ++g_liveClients;
  vnclog.Print(LL_DETAIL, VNCLOG("vncClient() executing..."));
  // A dropped rectangle is in the viewer's scale; it goes back to the tracker as changed.
  // Called while encoding, under the update lock.
  encodeMgr_.SetDroppedRectHandler([this](const rfb::UpdateRect& r) {
    const int s = scale_;
    tracker_.AddChanged(rfb::UpdateRegion(rfb::UpdateRect(r.x1 * s, r.y1 * s, r.x2 * s, r.y2 * s)));
  });
  textChat_ = std::make_unique<TextChat>(*this);
}

vncClient::~vncClient() {
  vnclog.Print(LL_DETAIL, VNCLOG("~vncClient() executing..."));
  EndChat();
  textChat_.reset();
  dying_ = true;
  updateThread_.reset();  // before the state it works on goes
  std::unique_ptr<VSocket> socket;
  {
    std::lock_guard<std::mutex> g(socketMutex_);
    socket = std::move(socket_);
  }
  if (socket && socketHandedOver_) {
    // The handle went to the local viewer without its object: keep it open.
    (void)socket.release();
  } else if (socket) {
    vnclog.Print(LL_DETAIL, VNCLOG("deleting socket"));
    socket.reset();
  }
  // Only a session whose socket the local viewer handed over carries a peer log name.
  if (!socketHandedOver_ && peerLogOn_ && !peerLogName_.empty()) {
    const std::time_t now = std::time(nullptr);
    std::tm end{};
    gmtime_r(&now, &end);
    ClientHooks().WriteConnectionLog(peerLogName_, startTime_, end);
  }
  --g_liveClients;
}

void vncClient::EndChat() {
  if (!textChat_) return;
  // The chat window sends through this client under its update lock. When it does not end in
  // time the socket closes so that its sends fail; Shutdown then waits for its thread.
  textChat_->RequestClose();
  if (!textChat_->WaitWindowThread(1000)) Kill();
  textChat_->Shutdown();
}

bool vncClient::Start(vncServer* server, std::unique_ptr<VSocket> socket, bool noAuth, std::uint16_t id) {
  server_ = server;
  // Read now: the server may be gone by the time this object is.
  peerLogOn_ = server_ != nullptr && server_->ConnectionLog();
  std::string peer = socket ? socket->PeerAddress() : std::string();
  name_ = (peer.empty() || peer == "<unavailable>") ? "<unknown>" : peer;
  id_ = id;
  VSocket* raw = socket.get();
  {
    std::lock_guard<std::mutex> g(socketMutex_);
    socket_ = std::move(socket);
  }
  if (server_ == nullptr || raw == nullptr) return false;
  return server_->StartClientThread(this, raw, noAuth);
}

void vncClient::Kill() {
  vnclog.Print(LL_ERROR, VNCLOG("client Kill() called"));
  KillLocked();
}

void vncClient::KillLocked() {
  std::lock_guard<std::mutex> g(socketMutex_);
  if (socket_ && !socketHandedOver_) socket_->Close();
}

std::unique_ptr<VSocket> vncClient::ReleaseSocket() {
  // The protocol thread alone changes socket_, and it is the caller.
  if (VSocket* socket = socket_.get()) (void)socket->StopSendBuffer();
  vncLockGuard u(RegionLock());
  std::lock_guard<std::mutex> g(socketMutex_);
  socketHandedOver_ = true;
  return std::move(socket_);
}

bool vncClient::SendToViewer(const void* data, std::size_t n) {
  vncLockGuard g(RegionLock());
  return socket_ != nullptr && socket_->SendAll(data, n);
}

bool vncClient::StartSending(win::DWORD stallMs) {
  std::lock_guard<std::mutex> g(socketMutex_);
  return socket_ != nullptr && !socketHandedOver_ && socket_->StartSendBuffer(kSendBufferLimit, stallMs);
}

bool vncClient::OutputBacklogged() {
  vncLockGuard g(RegionLock());
  return socket_ != nullptr && socket_->SendBufferFull();
}

bool vncClient::AttachBuffer(vncDesktop& desktop) {
  // The client's marks move from its own lock to the desktop's; nothing else holds them yet.
  vncLockGuard g(desktop.UpdateLock());
  desktop_ = &desktop;
  wake_ = std::make_unique<vncCondition>(desktop.UpdateLock());
  encodeMgr_.SetBuffer(&desktop.Buffer(), &desktop);
  return encodeMgr_.EnsureClientBuffer();
}

vncLock& vncClient::RegionLock() {
  vncDesktop* d = desktop_.load();
  return d ? d->UpdateLock() : ownLock_;
}

void vncClient::NoteCursorMoved() {
  vncLockGuard g(RegionLock());
  if (marks_.cursorMoved || marks_.cursorSent) return;
  marks_.cursorMoved = true;
}

void vncClient::QueueClipText(const std::string& text) {
  vncLockGuard g(RegionLock());
  marks_.clipText = text;
  marks_.clipTextPending = true;
  WakeUpdateThread();
}

void vncClient::NotePaletteChanged() {
  vncLockGuard g(RegionLock());
  marks_.paletteChanged = true;
}

void vncClient::ApplyLocalFormat() {
  SuspendProtocol();
  vnclog.Print(LL_ERROR, VNCLOG("updating local pixel format"));
  {
    vncLockGuard g(RegionLock());
    encodeMgr_.RefreshLocalFormat();
  }
  ResumeProtocol();
}

bool vncClient::WaitsForUpdate() {
  vncLockGuard g(RegionLock());
  if (requested_.IsEmpty()) return false;
  return requested_.Intersect(tracker_.GetChangedRegion()).IsEmpty() &&
         requested_.Intersect(tracker_.GetCachedRegion()).IsEmpty() &&
         requested_.Intersect(tracker_.GetCopiedRegion()).IsEmpty();
}

bool vncClient::TakeRemoteInputMark() { return remoteInput_.exchange(false); }

void vncClient::SuspendProtocol() {
  vncLockGuard g(RegionLock());
  if (disableCount_++ == 0 && updateThread_) updateThread_->EnableUpdates(false);
}

void vncClient::ResumeProtocol() {
  vncLockGuard g(RegionLock());
  if (disableCount_ > 0) {
    if (--disableCount_ == 0) {
      if (updateThread_) updateThread_->EnableUpdates(true);
      WakeUpdateThread();  // the update thread looks at what waited
    }
    return;
  }
  vnclog.Print(LL_ERROR, VNCLOG("protocol enabled too many times!"));
  KillLocked();
}

bool vncClient::NewScreenSize(int width, int height, bool reselect) {
  {
    vncLockGuard g(RegionLock());
    if (!marks_.newFBSizeAllowed) return false;
  }
  SuspendProtocol();
  vnclog.Print(LL_ERROR, VNCLOG("updating local pixel format and buffer size"));
  {
    vncLockGuard g(RegionLock());
    encodeMgr_.RefreshLocalFormat();
    marks_.paletteChanged = true;
    if (reselect) encodeMgr_.SelectEncoder(encodeMgr_.GetEncoding(), true);
    marks_.newWidth = width;
    marks_.newHeight = height;
    marks_.newFBSize = true;
  }
  ResumeProtocol();
  return true;
}

void vncClient::SetWindowOrigin(int x, int y) {
  vncLockGuard g(RegionLock());
  windowX_ = x;
  windowY_ = y;
  encodeMgr_.SetRectOrigin(x, y);
}

void vncClient::SetCaptureOrigin(int x, int y, int mode) {
  vncLockGuard g(RegionLock());
  captureX_ = x;
  captureY_ = y;
  captureMode_ = mode;
}

void vncClient::SetCacheEnabled(bool on) {
  vncLockGuard g(RegionLock());
  cacheEnabled_ = on;
  encodeMgr_.EnableCache(on);
  if (vncBuffer* buffer = encodeMgr_.GetBuffer()) buffer->SetCacheEnabled(on);
}

bool vncClient::IsCompressingEncoding() {
  vncLockGuard g(RegionLock());
  const std::int32_t e = encodeMgr_.GetEncoding();
  return encodeMgr_.CurrentEncoder() != nullptr &&
         (e == rfb::ZlibEncoding || e == rfb::TightEncoding || e == rfb::ZRLEEncoding);
}

bool vncClient::IsUltraEncoding() {
  vncLockGuard g(RegionLock());
  return encodeMgr_.CurrentEncoder() != nullptr && encodeMgr_.GetEncoding() == rfb::UltraEncoding;
}

void vncClient::QueueToolResult(std::uint16_t kind, std::uint32_t status, const std::string& text) {
  vncLockGuard g(RegionLock());
  marks_.toolResultPending = true;
  marks_.toolKind = kind;
  marks_.toolStatus = status;
  marks_.toolText = text;
  WakeUpdateThread();
}

void vncClient::WakeUpdateThread() {
  // Before the client is attached there is nothing to send and no lock to wait on.
  if (!updateThread_ && server_ != nullptr && wake_ && !dying_ && !updateThreadStopped_) {
    updateThread_ = server_->MakeUpdateThread(*this);
    if (!updateThread_) {
      Kill();
      return;
    }
  }
  if (disableCount_ != 0) return;
  ++wakeCount_;
  if (wake_) wake_->Broadcast();
}

std::unique_ptr<vncClient::UpdateThread> vncClient::TakeUpdateThread() {
  vncLockGuard g(RegionLock());
  updateThreadStopped_ = true;  // the session is ending: no thread is made again
  return std::move(updateThread_);
}

void vncClient::TriggerUpdate() {
  vncLockGuard g(RegionLock());
  WakeUpdateThread();
}

bool vncClient::ApplyScale(int divisor) {
  if (divisor < 1 || divisor > kMaxScale) return false;
  vncLockGuard g(RegionLock());
  scale_ = divisor;
  if (vncBuffer* buffer = encodeMgr_.GetBuffer()) buffer->SetScale(divisor);
  marks_.resizePending = true;
  // The scaled plane starts empty: the whole screen is captured into it and sent again.
  tracker_.AddChanged(rfb::UpdateRegion(clientFramebuffer_));
  if (vncDesktop* desktop = Desktop()) desktop->PostRepaint();
  WakeUpdateThread();
  return true;
}

void vncClient::SetUpdatesPaused(bool on) {
  if (sessionKind_ != kSessionKindPresentationSwap) return;
  vncLockGuard g(RegionLock());
  paused_ = on;
  WakeUpdateThread();
  SendPauseNotice();
  ClientHooks().RebuildSessionPanel(*this);
}

bool vncClient::SendPauseNotice() {
  const std::uint8_t message = rfb::PauseNotice;
  return SendToViewer(&message, sizeof message);
}

void vncClient::SetPeerLog(const std::string& logName, const std::tm& startTime) {
  peerLogName_ = logName;
  startTime_ = startTime;
}

std::string vncClient::FormatPeerDisplayName(const std::string& name, bool gatewayInUse,
                                             const std::string& id, const std::string& user) {
  std::string text = name;
  if (gatewayInUse && !id.empty()) {
    bool digits = id.size() >= 4 && id.size() <= 15;
    for (char c : id) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits) {
      text.clear();
      for (std::size_t i = 0; i < id.size(); ++i) {
        if (i > 0 && (id.size() - i) % 3 == 0) text += ' ';
        text += id[i];
      }
    } else {
      text = id;
    }
  }
  const bool local = text.rfind("127.", 0) == 0 || text == "::1";
  if (!user.empty()) text = local ? user : user + " (" + text + ")";
  return text;
}

std::string vncClient::PeerDisplayName(const HalvekInfo& peer) const {
  return FormatPeerDisplayName(name_, server_ != nullptr && server_->UseGateway(), peer.GetInfoValue(kInfoKeyId),
                               peer.GetInfoValue(kInfoKeyUserName));
}

void vncClient::ReleaseFileTransferUser() {
  ClientHooks().ReleaseFileTransferUser(*this);  // takes the update lock only when an identity is held
}

void vncClient::LogSessionEvent(unsigned stringId, const std::string& text1, const std::string& text2) {
  std::string event = LoadUiString(stringId);
  auto replaceFirst = [&event](const std::string& what, const std::string& with) {
    std::size_t at = event.find(what);
    if (at != std::string::npos) event.replace(at, what.size(), with);
  };
  replaceFirst("{1}", text1);
  replaceFirst("{2}", text2);
  vnclog.Print(LL_DETAIL, VNCLOG("Filetransfer: %s"), event.c_str());
  // Reading and writing a file show on the panel's status line by the file's name.
  if (stringId == kEventReadFile || stringId == kEventWriteFile) {
    const std::size_t cut = text1.find_last_of("\\/");
    const std::string name = cut == std::string::npos ? text1 : text1.substr(cut + 1);
    ClientHooks().ShowPanelStatus(*this, LoadUiString(stringId == kEventReadFile ? kStatusSending : kStatusReceiving) + name);
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  ClientHooks().SessionEvent(*this, std::string(clock) + ": " + event + "\r\n");
}
