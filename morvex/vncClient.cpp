// The served viewer's state: start and kill, the pending-send marks under the update lock, the
// protocol-disable count that gates the update thread, and the peer's display name.
#include "morvex/vncClient.h"

#include <cctype>
#include <utility>

#include "morvex/HalvekInfo.h"
#include "morvex/uiHelpers.h"
#include "morvex/vncDesktop.h"
#include "morvex/vncLog.h"
#include "morvex/vncServer.h"
#include "rfb/messageConstants.h"

namespace {
constexpr std::uint8_t kSessionKindPresentationSwap = 130;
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

vncClient::vncClient() { vnclog.Print(LL_DETAIL, VNCLOG("vncClient() executing...")); }

vncClient::~vncClient() {
  vnclog.Print(LL_DETAIL, VNCLOG("~vncClient() executing..."));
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
}

bool vncClient::Start(vncServer* server, std::unique_ptr<VSocket> socket, bool noAuth, std::uint16_t id) {
  server_ = server;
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
  std::lock_guard<std::mutex> g(socketMutex_);
  socketHandedOver_ = true;
  return std::move(socket_);
}

bool vncClient::AttachBuffer(vncDesktop& desktop) {
  // The client's marks move from its own lock to the desktop's; nothing else holds them yet.
  vncLockGuard g(desktop.UpdateLock());
  desktop_ = &desktop;
  wake_ = std::make_unique<vncCondition>(desktop.UpdateLock());
  return true;
}

vncLock& vncClient::RegionLock() {
  vncDesktop* d = desktop_.load();
  return d ? d->UpdateLock() : ownLock_;
}

void vncClient::NoteCursorMoved() {
  vncLockGuard g(RegionLock());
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

bool vncClient::NewScreenSize(int width, int height, bool /*reselect*/) {
  {
    vncLockGuard g(RegionLock());
    if (!marks_.newFBSizeAllowed) return false;
  }
  SuspendProtocol();
  vnclog.Print(LL_ERROR, VNCLOG("updating local pixel format and buffer size"));
  {
    vncLockGuard g(RegionLock());
    marks_.paletteChanged = true;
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
}

void vncClient::WakeUpdateThread() {
  if (!updateThread_ && server_ != nullptr && server_->HasUpdateThreadFactory()) {
    updateThread_ = server_->MakeUpdateThread(*this);
    if (!updateThread_) {
      Kill();
      return;
    }
    if (disableCount_ != 0) updateThread_->EnableUpdates(false);
  }
  if (disableCount_ != 0) return;
  ++wakeCount_;
  if (wake_) wake_->Broadcast();
}

std::unique_ptr<vncClient::UpdateThread> vncClient::TakeUpdateThread() {
  vncLockGuard g(RegionLock());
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
  marks_.resizePending = true;
  WakeUpdateThread();
  return true;
}

void vncClient::SetUpdatesPaused(bool on) {
  if (sessionKind_ != kSessionKindPresentationSwap) return;
  vncLockGuard g(RegionLock());
  paused_ = on;
  WakeUpdateThread();
  SendPauseNotice();
}

bool vncClient::SendPauseNotice() {
  vncLockGuard g(RegionLock());
  std::lock_guard<std::mutex> s(socketMutex_);
  if (!socket_ || socketHandedOver_) return false;
  const std::uint8_t message = rfb::PauseNotice;
  return socket_->SendAll(&message, sizeof message);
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

void vncClient::LogSessionEvent(unsigned stringId, const std::string& text1, const std::string& text2) {
  std::string event = LoadUiString(stringId);
  auto replaceFirst = [&event](const std::string& what, const std::string& with) {
    std::size_t at = event.find(what);
    if (at != std::string::npos) event.replace(at, what.size(), with);
  };
  replaceFirst("{1}", text1);
  replaceFirst("{2}", text2);
  vnclog.Print(LL_DETAIL, VNCLOG("Filetransfer: %s"), event.c_str());
  // The session panel's status lines are its own module's; no panel exists yet.
}
