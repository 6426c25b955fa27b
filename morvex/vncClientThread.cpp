// The served session's protocol thread: the session's start, its message loop and its end. The
// reader parses each message; the handlers here act on it through the client, the server and
// the hooks of modules around them.
#include "morvex/vncClientThread.h"

#include "morvex/vncClipFiles.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "morvex/vncBuffer.h"
#include "morvex/vncClient.h"
#include "morvex/vncDesktop.h"
#include "morvex/vncHeap.h"
#include "morvex/vncLog.h"
#include "morvex/vncServer.h"
#include "morvex/vsocket.h"
#include "res/resource.h"
#include "rfb/ByteOrder.h"
#include "rfb/UpdateRegion.h"
#include "win/core/Clock.h"
#include "win/core/LastError.h"
#include "win/display/RemoteDesktop.h"
#include "win/display/SessionType.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Window.h"

std::atomic<int> g_lastInjectedPointerX{-1};
std::atomic<int> g_lastInjectedPointerY{-1};

namespace {

using rfb::PutU16;
using rfb::PutU32;

constexpr win::DWORD kStateNoticeWaitMs = 1000;
constexpr win::DWORD kDesktopRetryMs = 100;
constexpr int kVkCapital = 0x14;
constexpr int kVkScroll = 0x91;
constexpr std::uint8_t kKindPresentationSwap = 0x82;
// The server's file-transfer switch: 0 off, 1 allowed, 2 the served user is asked.
constexpr int kFileTransferAllowed = 1;
constexpr int kFileTransferAsk = 2;
constexpr int kAnswerRefused = 0;
constexpr int kAnswerAcceptAll = 2;

// One decimal number as %d reads it (leading blanks, a sign), saturated to the int range; the
// rest of the text in *end. False when no digits start it.
bool ReadClampedInt(const char* text, int& out, const char** end) {
  char* stop = nullptr;
  const long long v = std::strtoll(text, &stop, 10);
  if (stop == text) return false;
  out = int(std::clamp<long long>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  *end = stop;
  return true;
}

// (v + both origins) × scale in 64 bits, clamped to the int range a window message carries.
int ToScreenCoordinate(int v, int captureOrigin, int windowOrigin, int scale) {
  const std::int64_t mapped = (std::int64_t(v) + captureOrigin + windowOrigin) * scale;
  return int(std::clamp<std::int64_t>(mapped, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// "x,y" as the viewer sends its pointer position.
bool ParsePointerText(const std::string& text, int& x, int& y) {
  const char* rest = nullptr;
  if (!ReadClampedInt(text.c_str(), x, &rest) || *rest != ',') return false;
  return ReadClampedInt(rest + 1, y, &rest);
}

}  // namespace

class vncClientThread::Session : public vncClientSource, public HalvekInfo::Transport, public vncAuthHost {
 public:
  Session(vncClient& client, vncServer& server) : client_(client), server_(server) {}

  // Reads are the protocol thread's alone; writes come from any thread (the server's value
  // broadcast among them) and never reach a socket that was handed over.
  bool ReadBytes(void* data, std::size_t n) override {
    VSocket* socket = client_.Socket();
    return socket != nullptr && socket->ReadAll(data, n);
  }
  std::size_t PeekArrived(void* data, std::size_t n) override {
    VSocket* socket = client_.Socket();
    return socket != nullptr ? socket->PeekArrived(data, n) : 0;
  }
  bool WriteBytes(const void* data, std::size_t n) override { return client_.SendToViewer(data, n); }

  void OfferUpdate() override { ClientHooks().OfferUpdate(); }
  std::string LumaroPassword() const override { return ClientHooks().LumaroPassword(); }
  bool HostMode() const override { return server_.TrayIconVisible(); }
  bool StoredFixedPassword(std::uint8_t stored[8]) const override {
    std::array<std::uint8_t, rfb::StoredPasswordSize> p = server_.GetStoredPassword();
    const bool set = std::any_of(p.begin(), p.end(), [](std::uint8_t b) { return b != 0; });
    std::copy(p.begin(), p.end(), stored);
    std::fill(p.begin(), p.end(), std::uint8_t(0));
    return set;
  }
  std::string SessionPassword() const override { return server_.SessionPassword(); }
  bool ReconnectChallenge(std::uint8_t challenge[16]) override { return ClientHooks().ReconnectChallenge(challenge); }
  void ReconnectChallengeDone(const std::uint8_t challenge[16], bool admitted) override {
    ClientHooks().ReconnectChallengeDone(challenge, admitted);
  }
  bool AcceptReconnectResponse(const std::uint8_t challenge[16], const std::uint8_t response[16]) override {
    return ClientHooks().AcceptReconnectResponse(challenge, response);
  }
  int ConnectPriority() const override { return server_.ConnectPriority(); }
  bool OtherClientAuthorised() const override { return server_.AuthClientCount() > 0; }
  void KillAuthClients() override { server_.KillAuthClients(); }
  bool Authenticated() override { return server_.Authenticated(client_.GetClientId()); }
  void SendGatewayOneShot(const char* tag, const std::string& text) override {
    ClientHooks().SendGatewayOneShot(tag, text);
  }

 private:
  vncClient& client_;
  vncServer& server_;
};

bool vncClientThread::Launch(vncClient* client, vncServer* server, VSocket* socket, bool noAuth) {
  if (!client || !server || !socket) return false;
  auto* thread = new vncClientThread(client, server, socket, noAuth);
  try {
    thread->start();
  } catch (const omni_thread_fatal&) {
    (void)thread->client_.release();  // stays with the caller
    delete thread;
    return false;
  }
  return true;
}

void vncClientThread::Install(vncServer& server) { server.SetClientThreadStarter(&vncClientThread::Launch); }

vncClientThread::vncClientThread(vncClient* client, vncServer* server, VSocket* socket, bool noAuth)
    : client_(client), server_(server), socket_(socket), noAuth_(noAuth) {
  session_ = std::make_unique<Session>(*client_, *server_);
  info_ = std::make_unique<HalvekInfo>(HalvekInfo::kServerSide, *session_);
  client_->SetSessionInfo(info_.get());  // the server's broadcast and the chat read the peer's values
}

vncClientThread::~vncClientThread() {
  info_.reset();
  session_.reset();
  client_.reset();
  // The last session gone: what the sessions' buffers and the desktop held, left free in the
  // threads' heaps, goes back to the system.
  if (vncClient::LiveCount() == 0) heap::GiveFreeMemoryBack();
}

bool vncClientThread::Write(const void* data, std::size_t n) { return client_->SendToViewer(data, n); }

void vncClientThread::run(void*) {
  vnclog.Print(1, VNCLOG("client connected : %s (%hd)"), client_->ClientName().c_str(),
               static_cast<short>(client_->GetClientId()));
  // Each read and send of the handshake is bounded; the server closes the whole handshake when
  // it has not ended by its deadline.
  if (!socket_->SetIoTimeout(server_->HandshakeTimeout()))
    vnclog.Print(LL_ERROR, VNCLOG("failed to set socket timeout(%d)"), static_cast<int>(win::GetLastError()));

  bool authenticated = false;
  if (NegotiateVersion()) {
    vnclog.Print(LL_DETAIL, VNCLOG("negotiated version"));
    try {
      authenticated = InitAuthenticate();
    } catch (...) {
      vnclog.Print(LL_ERROR, VNCLOG("ClientThread.CATCH2"));
      authenticated = false;
    }
  }
  if (!authenticated) {
    server_->RemoveClient(client_->GetClientId(), false);
    return;
  }

  ClientHooks().MinimizeMainWindow();
  // A viewer may stay silent (the idle time-out, often none), but one that stops reading ends
  // its session at the send time-out instead of blocking the sends of every session.
  if (!socket_->SetIoTimeouts(server_->SessionReceiveTimeout(), server_->SessionSendTimeout()))
    vnclog.Print(LL_ERROR, VNCLOG("failed to set socket timeout(%d)"), static_cast<int>(win::GetLastError()));
  vnclog.Print(LL_DETAIL, VNCLOG("authenticated connection"));

  bool loop = true;
  if (client_->SessionInfoFlag()) loop = ExchangeSessionKind();
  // A desktop that shares its screen alone: the partner's input is off, and both are told.
  if (loop && win::CurrentScreenViewOnly()) {
    client_->SetPointerAllowed(false);
    client_->SetKeyboardAllowed(false);
    TellViewOnlySession();
  }
  if (loop) {
    client_->SetSessionStartTick(win::GetTickCount64());
    // No write of this session waits for its viewer from here on, under any lock.
    if (!client_->StartSending(server_->SessionSendTimeout()))
      vnclog.Print(LL_ERROR, VNCLOG("failed to start the output buffer - sending directly"));
    // This session's refusal, else the state every session is told (the locked desktop).
    const std::string refusal = session_->Refusal();
    const std::string state = refusal.empty() ? GetLocalInfoValue(kInfoKeyState) : refusal;
    if (!SendServerInit(state)) {
      server_->RemoveClient(client_->GetClientId(), false);
      return;
    }
    vnclog.Print(LL_DETAIL, VNCLOG("sent pixel format to client"));
    if (!state.empty()) {
      vnclog.Print(LL_ERROR, VNCLOG("qzError = %s"), state.c_str());
      info_->AppendRecordString(kInfoKeyState, state);
      info_->Flush();
      if (refusal.empty()) SetInfoValue(kInfoKeyState, "");
      win::Sleep(kStateNoticeWaitMs);
      server_->RemoveClient(client_->GetClientId(), false);
      return;
    }
    SendOpeningValues();
    client_->ResumeProtocol();
    {
      vncLockGuard g(client_->RegionLock());
      client_->Tracker().AddChanged(rfb::UpdateRegion(framebuffer_));
    }
    if (client_->IsKeyboardAllowed()) {
      ClientHooks().ReleaseToggleKey(kVkCapital);
      ClientHooks().ReleaseToggleKey(kVkScroll);
    }
    ClientHooks().StartSessionPanel(*client_, *server_);
    try {
      set_priority(PRIORITY_HIGH);
    } catch (const omni_thread_fatal&) {
      // The system may refuse a higher priority; the session runs at the normal one.
    }
    try {
      MessageLoop();
    } catch (...) {
      vnclog.Print(LL_ERROR, VNCLOG("ClientThread.CATCH"));
    }
  }
  EndSession();
}

bool vncClientThread::NegotiateVersion() {
  if (!::NegotiateVersion(*socket_, *session_, version_)) return false;
  client_->SetExtendedViewer(version_.extendedViewer);
  if (version_.sessionInfo) {
    client_->SetSessionInfoFlag(true);
    info_->SetEnabled(true);
  }
  return true;
}

bool vncClientThread::InitAuthenticate() {
  // The X display of a Wayland session holds only XWayland's windows: the compositor's remote
  // desktop serves it, else the viewer is refused, never served black.
  if (win::WaylandSession() && !win::UseRemoteDesktopScreen()) {
    RefuseWaylandSession(*socket_);
    return false;
  }
  return ::InitAuthenticate(*socket_, *session_, noAuth_);
}

bool vncClientThread::ExchangeSessionKind() {
  std::uint8_t record[rfb::sz_SessionKindMsg];
  if (!socket_->ReadAll(record, sizeof record)) return false;
  const std::uint8_t kind = record[rfb::SessionKindLayout::kind];
  if (rfb::SessionKindSwapsRoles(kind)) {
    ClientHooks().NewSocketConnection(client_->ReleaseSocket(), kind);
    socket_ = nullptr;
    handedOver_ = true;
    return false;
  }
  client_->SetSessionKind(kind);
  if (kind == kKindPresentationSwap) {
    client_->SetPointerAllowed(false);
    client_->SetKeyboardAllowed(false);
  }
  return true;
}

bool vncClientThread::SendServerInit(const std::string& state) {
  std::uint8_t init[rfb::sz_ServerInit] = {};
  vncDesktop* desktop = client_->Desktop();
  if (state.empty() && desktop) {
    vncLockGuard g(client_->RegionLock());
    framebuffer_ = desktop->FramebufferRect();
    client_->SetClientFramebufferRect(framebuffer_);
    // The shared copy may still be scaled for an earlier viewer: every session starts at the
    // server's initial scale and tells the size scaled by it.
    rfb::UpdateRect told = framebuffer_;
    if (vncBuffer* buffer = client_->EncodeMgr().GetBuffer()) {
      buffer->SetScale(server_->InitialScale());
      client_->SetScaleDivisor(buffer->GetScale());
      const rfb::UpdateRect scaled = buffer->GetScaledSize();
      if (!scaled.IsEmpty()) told = scaled;
    }
    PutU16(init + rfb::ServerInitLayout::width, std::uint16_t(told.x2 - told.x1));
    PutU16(init + rfb::ServerInitLayout::height, std::uint16_t(told.y2 - told.y1));
    desktop->GetPixelFormat().WriteTo(
        std::span<std::uint8_t, rfb::sz_PixelFormat>(init + rfb::ServerInitLayout::pixelFormat, rfb::sz_PixelFormat));
  }
  const std::string name = ClientHooks().LocalAddressList();
  PutU32(init + rfb::ServerInitLayout::nameLength, std::uint32_t(name.size()));
  std::vector<std::uint8_t> message(init, init + sizeof init);
  message.insert(message.end(), name.begin(), name.end());
  return Write(message.data(), message.size());
}

void vncClientThread::SendOpeningValues() {
  SetInfoValue(kInfoKeyVersion, GetVersionString());
  const bool viewOnly = client_->GetSessionKind() == kKindPresentationSwap || win::CurrentScreenViewOnly();
  SetInfoValue(kInfoKeyViewOnly, viewOnly ? kInfoTrue : kInfoFalse);
  info_->QueueLocalValue(kInfoKeyAll);
  info_->AppendRecord(std::uint16_t(kInfoRequestBase + kInfoKeyAll), 0, nullptr);
  info_->Flush();
}

void vncClientThread::MessageLoop() {
  vncClientReader reader(*session_, *this);
  for (;;) {
    if (!ClientHooks().OnInputDesktop()) {
      win::Sleep(kDesktopRetryMs);
      if (server_->DesktopLocked()) continue;
      break;
    }
    const bool goOn = reader.ReadMessage();
    client_->ReleaseFileTransferUser();
    if (!goOn || endAfterMessage_ || handedOver_) break;
  }
}

void vncClientThread::EndSession() {
  vnclog.Print(1, VNCLOG("client disconnected : %s (%hd)"), client_->ClientName().c_str(),
               static_cast<short>(client_->GetClientId()));
  ClientHooks().FinishFileTransfers(*client_);
  ClientHooks().FinishToolRequests(*client_);
  client_->EndChat();
  client_->SuspendProtocol();
  ClientHooks().StopUpdateThread(*client_);
  // The panel's thread reaches the server: it ends while the server still counts this client.
  ClientHooks().CloseSessionPanel(*client_);
  server_->RemoveClient(client_->GetClientId(), handedOver_);
  ClientHooks().ReleasePrivacyOwner(*client_);
  if (handedOver_) ClientHooks().RunViewerMessageLoop(*server_);
}

void vncClientThread::BeginMessage(std::uint8_t /*type*/, bool fileTransfer) {
  if (!fileTransferMark_ && fileTransfer) {
    ClientHooks().FileTransferStarted(*client_);
    client_->LogSessionEvent(IDS_FILETRANSFER_STARTED, "", "");
    fileTransferMark_ = true;
    client_->SetFileTransferMark(true);
  } else if (fileTransferMark_ && !fileTransfer) {
    client_->LogSessionEvent(IDS_FILETRANSFER_FINISHED, "", "");
    fileTransferMark_ = false;
    client_->SetFileTransferMark(false);
    client_->TriggerUpdate();  // what waited during the transfer goes out now
  }
}

bool vncClientThread::OnSetPixelFormat(const rfb::PixelFormat& format, bool greyLevels) {
  client_->SuspendProtocol();
  if (!ClientHooks().SetClientFormat(*client_, format, greyLevels)) {
    vnclog.Print(LL_ERROR, VNCLOG("remote pixel format invalid"));
    endAfterMessage_ = true;
  }
  client_->NotePaletteChanged();
  client_->ResumeProtocol();
  return true;
}

bool vncClientThread::OnSetEncodings(const std::vector<std::int32_t>& encodings) {
  vncEncodingSettings s;  // every message starts from the defaults
  client_->SetCacheEnabled(false);
  server_->SetCursorShapesWanted(false);
  client_->SuspendProtocol();
  bool chosen = false;
  for (std::int32_t e : encodings) {
    if (e == rfb::CopyRectEncoding) {
      s.copyRect = true;
    } else if (e == rfb::NewFBSizePseudoEncoding) {
      s.newFBSize = true;
    } else if (e == rfb::CacheEnablePseudoEncoding) {
      s.cache = true;
      vnclog.Print(LL_DETAIL, VNCLOG("Cache protocol extension enabled"));
    } else if (e == rfb::XorEnablePseudoEncoding) {
      s.xorVariants = true;
      vnclog.Print(LL_DETAIL, VNCLOG("XOR protocol extension enabled"));
    } else if (std::optional<int> level = rfb::CompressLevelOf(e)) {
      s.compression = *level;
      vnclog.Print(LL_DETAIL, VNCLOG("compression level requested: %d"), *level);
    } else if (std::optional<int> quality = rfb::QualityLevelOf(e)) {
      s.quality = *quality;
      vnclog.Print(LL_DETAIL, VNCLOG("image quality level requested: %d"), *quality);
    } else if (e == rfb::LastRectPseudoEncoding) {
      s.lastRect = true;
      vnclog.Print(LL_DETAIL, VNCLOG("LastRect protocol extension enabled"));
    } else if (e == rfb::XCursorPseudoEncoding || e == rfb::RichCursorPseudoEncoding) {
      (e == rfb::XCursorPseudoEncoding ? s.xCursorShapes : s.richCursorShapes) = true;
      server_->SetCursorShapesWanted(true);
      vnclog.Print(LL_DETAIL, e == rfb::XCursorPseudoEncoding ? VNCLOG("X-style cursor shape updates enabled")
                                                              : VNCLOG("Full-color cursor shape updates enabled"));
    } else {
      if (e == rfb::ZRLEEncoding) {
        s.zrleListed = true;
        vnclog.Print(LL_DETAIL, VNCLOG("ZRLE found "));
      } else if (e == rfb::TightEncoding) {
        s.tightListed = true;
        vnclog.Print(LL_DETAIL, VNCLOG("Tight found"));
      }
      if (!chosen) {
        vncLockGuard g(client_->RegionLock());
        if (ClientHooks().SelectEncoder(*client_, e)) {
          chosen = true;
          s.encoder = e;
        }
      }
    }
  }
  if (!chosen) {
    vnclog.Print(LL_DETAIL, VNCLOG("defaulting to raw encoder"));
    vncLockGuard g(client_->RegionLock());
    if (!ClientHooks().SelectEncoder(*client_, rfb::RawEncoding)) {
      vnclog.Print(LL_ERROR, VNCLOG("failed to select raw encoder!"));
      endAfterMessage_ = true;
    }
    s.encoder = rfb::RawEncoding;
  }
  {
    vncLockGuard g(client_->RegionLock());
    client_->Tracker().EnableCopyRect(s.copyRect);
    if (s.newFBSize) client_->Marks().newFBSizeAllowed = true;
    client_->SetCacheEnabled(s.cache);
    ClientHooks().ApplyEncodingSettings(*client_, s);
  }
  tightListed_ = s.tightListed;
  xorVariants_ = s.xorVariants;
  if (server_->AuthClientCount() > 1) server_->DisableCacheForAllClients();
  client_->SetEncodingsSent(true);
  client_->ResumeProtocol();
  return true;
}

bool vncClientThread::OnUpdateRequest(bool incremental, std::uint16_t x, std::uint16_t y, std::uint16_t w,
                                      std::uint16_t h) {
  // 64-bit so that no origin or scale can overflow; then clipped to what the viewer was told (in
  // ServerInit, or in the last NewFBSize).
  const std::int64_t scale = client_->ScaleDivisor();
  const std::int64_t left = (std::int64_t(x) + client_->WindowOriginX()) * scale;
  const std::int64_t top = (std::int64_t(y) + client_->WindowOriginY()) * scale;
  const std::int64_t right = (std::int64_t(x) + w + client_->WindowOriginX()) * scale;
  const std::int64_t bottom = (std::int64_t(y) + h + client_->WindowOriginY()) * scale;
  vncLockGuard g(client_->RegionLock());
  const rfb::UpdateRect fb = client_->ClientFramebufferRect();
  const rfb::UpdateRect r(std::int32_t(std::clamp<std::int64_t>(left, fb.x1, fb.x2)),
                          std::int32_t(std::clamp<std::int64_t>(top, fb.y1, fb.y2)),
                          std::int32_t(std::clamp<std::int64_t>(right, fb.x1, fb.x2)),
                          std::int32_t(std::clamp<std::int64_t>(bottom, fb.y1, fb.y2)));
  {
    if (!r.IsEmpty()) {
      const rfb::UpdateRegion region(r);
      client_->RequestedRegion() = client_->RequestedRegion().Union(region);
      if (!incremental) {
        client_->Tracker().AddChanged(region);
        ClientHooks().PostChangedRect(r);
      }
    }
    if (!continuousUpdates_) {
      const std::string peerVersion = info_->GetInfoValue(kInfoKeyVersion);
      if (!peerVersion.empty() && peerVersion >= kContinuousUpdatesVersion) {
        continuousUpdates_ = true;
        client_->SetContinuousUpdates(true);
      }
      ClientHooks().KickCapture();
      client_->WakeUpdateThread();
    }
  }
  return true;
}

void vncClientThread::OnKeyEvent(std::uint32_t keysym, bool down) {
  if (!client_->IsKeyboardAllowed() || ClientHooks().ForegroundIsOwnWindow()) return;
  if (vncDesktop* desktop = client_->Desktop()) desktop->InjectKeyEvent(keysym, down);
  client_->NoteRemoteInput();
}

void vncClientThread::OnPointerEvent(std::uint8_t buttonMask, std::uint16_t x, std::uint16_t y) {
  if (ClientHooks().SharedAreaChanging() || !client_->IsPointerAllowed() || ClientHooks().LocalPointerHasPriority())
    return;
  const int scale = client_->ScaleDivisor();
  const int px = std::int16_t((x + client_->CaptureOriginX() + client_->WindowOriginX()) * scale);
  const int py = std::int16_t((y + client_->CaptureOriginY() + client_->WindowOriginY()) * scale);
  std::uint8_t mask = ClientHooks().PointIsOnMainWindow(px, py) ? 0 : buttonMask;
  // A viewer that lists Tight without the XOR variants repeats wheel bits: only new ones count.
  constexpr std::uint8_t kWheel = rfb::PointerWheelUp | rfb::PointerWheelDown;
  if (tightListed_ && !xorVariants_) mask = std::uint8_t(mask & ~(lastMask_ & kWheel));
  // Told before the move: the desktop thread may see the pointer there before this returns, and
  // must not take it for the local person's movement.
  g_lastInjectedPointerX = px;
  g_lastInjectedPointerY = py;
  if (vncDesktop* desktop = client_->Desktop())
    desktop->InjectPointerEvent(px, py, mask, lastMask_, px != lastX_ || py != lastY_);
  lastMask_ = buttonMask;
  lastX_ = px;
  lastY_ = py;
  client_->NoteRemoteInput();
  ClientHooks().KickCapture();
}

bool vncClientThread::OnClientCutText(std::string text) {
  server_->UpdateLocalClipText(text);
  return true;
}

bool vncClientThread::OnFileTransfer(const vncFileTransferHeader& header, vncPayload& payload) {
  bool permitted = client_->GetFileTransferPermission() == 1;
  if (header.contentType == rfb::FtClipboardFilesQuery) {
    // Asked after every click in the viewer: answered from the settled permission, never a question.
    permitted = permitted || (client_->GetFileTransferPermission() == 0 &&
                              server_->FileTransferMode() == kFileTransferAllowed);
    bool goOn = true;
    vncClipFiles::Handle(*client_, header, payload, permitted, goOn);
    return goOn;
  }
  if (client_->GetFileTransferPermission() == 0) {  // a forbidden session stays forbidden
    switch (server_->FileTransferMode()) {
      case kFileTransferAllowed:
        client_->SetFileTransferPermission(1);
        permitted = true;
        break;
      case kFileTransferAsk: {
        const int answer = ClientHooks().AskFileTransfer(*client_);
        if (answer == kAnswerAcceptAll) client_->SetFileTransferPermission(1);  // no further question
        permitted = answer != kAnswerRefused;
        if (!permitted && client_->GetSessionKind() == rfb::SessionKindFileTransferOnly) client_->Kill();
        break;
      }
      default:
        break;  // unsettled: the handlers refuse
    }
  }
  // The clipboard-file handlers reach the desktop's clipboard, whose lock comes before the update
  // lock: they take the update lock only for their writes.
  bool goOn = true;
  if (vncClipFiles::Handle(*client_, header, payload, permitted, goOn)) return goOn;  // 20, 22
  vncLockGuard g(client_->RegionLock());
  return ClientHooks().HandleFileTransfer(*client_, header, payload, permitted);
}

bool vncClientThread::OnToolRequest(std::uint16_t kind, std::string text) {
  ClientHooks().HandleToolRequest(*client_, kind, text);
  return true;
}

void vncClientThread::OnSetScale(std::uint8_t divisor, bool ex) {
  if (ex) {
    vncLockGuard g(client_->RegionLock());
    client_->Marks().longResize = true;
  }
  if (divisor >= rfb::ScaleDivisorMin && divisor <= rfb::ScaleDivisorMax) client_->ApplyScale(divisor);
}

bool vncClientThread::OnServerInput(std::uint8_t code) {
  if (std::optional<int> monitor = rfb::MonitorOfServerInputCode(code)) {
    ClientHooks().SelectMonitor(*monitor);
    return true;
  }
  if (!client_->IsKeyboardAllowed()) return true;
  if (code == rfb::ServerInputRestart || code == rfb::ServerInputRestartSafeMode) {
    const bool safe = code == rfb::ServerInputRestartSafeMode;
    const vncClientHooks::RebootResult result = ClientHooks().RequestReboot(safe);
    vnclog.Print(LL_DETAIL, VNCLOG("Orvane: reinicio pedido (modo seguro=%d) resultado=%d"), safe ? 1 : 0,
                 result.code);
    const std::string text = result.code == 0 ? result.text : std::string();
    std::vector<std::uint8_t> m(rfb::sz_FileTransferMsg + text.size(), 0);
    m[0] = rfb::FileTransferMsg;
    m[rfb::FileTransferLayout::contentType] = rfb::FtRebootResult;
    PutU16(&m[rfb::FileTransferLayout::contentParam], std::uint16_t(result.code));
    PutU32(&m[rfb::FileTransferLayout::length], std::uint32_t(text.size()));
    std::copy(text.begin(), text.end(), m.begin() + rfb::sz_FileTransferMsg);
    return Write(m.data(), m.size());
  }
  int state = ClientHooks().GetPrivacyState() & 3;
  switch (code) {
    case rfb::ServerInputUnblock: state &= ~1; break;
    case rfb::ServerInputBlock: state |= 1; break;
    case rfb::ServerInputBlankOff: state &= ~2; break;
    case rfb::ServerInputBlankOn: state |= 2; break;
    default: break;
  }
  ClientHooks().RequestPrivacy(state, *client_);
  return true;
}

void vncClientThread::OnSetSingleWindow(std::uint16_t x, std::uint16_t y) {
  int px = rfb::SingleWindowDesktopPoint;
  int py = rfb::SingleWindowDesktopPoint;
  if (x > rfb::SingleWindowDesktopMaxCoord || y > rfb::SingleWindowDesktopMaxCoord) {
    const int scale = client_->ScaleDivisor();
    px = (x + client_->CaptureOriginX() + client_->WindowOriginX()) * scale;
    py = (y + client_->CaptureOriginY() + client_->WindowOriginY()) * scale;
  }
  ClientHooks().SetSingleWindow(px, py);
}

bool vncClientThread::OnTextChat(std::uint32_t lengthOrCode, const std::string& text) {
  ClientHooks().ReceiveChat(*client_, lengthOrCode, text);
  return true;
}

bool vncClientThread::OnSessionKind(std::uint8_t kind) {
  if (!rfb::SessionKindSwapsRoles(kind)) return true;
  client_->SuspendProtocol();
  ClientHooks().StopUpdateThread(*client_);
  const std::uint8_t reply[rfb::sz_SessionKindMsg] = {rfb::RoleSwapMsg, std::uint8_t(kind | rfb::SessionKindNoSwap),
                                                      0, 0};
  const std::string logName = client_->PeerLogName();
  const std::uint64_t start = client_->GetSessionStartTick();
  std::unique_ptr<VSocket> socket;
  {
    // The reply is the old session's last byte: no chat text or session value comes after it.
    vncLockGuard g(client_->RegionLock());
    Write(reply, sizeof reply);
    socket = client_->ReleaseSocket();
  }
  socket_ = nullptr;
  handedOver_ = true;
  ClientHooks().StartSocketConnection(std::move(socket), kind, logName, start);
  return false;
}

bool vncClientThread::OnSessionInfo(const std::uint8_t head[8]) {
  std::vector<std::uint16_t> keys;
  if (!info_->ReadMessage(head, rfb::sz_HalvekInfoMessage, keys)) return false;
  for (std::uint16_t key : keys) {
    const std::string value = info_->GetInfoValue(key);
    if (key == kInfoKeyId || key == kInfoKeyUserName) {
      ClientHooks().SetPanelTitle(*client_, client_->PeerDisplayName(*info_));
    } else if (key == kInfoKeyPointer) {
      int x = 0;
      int y = 0;
      if (ParsePointerText(value, x, y)) {
        const int scale = client_->ScaleDivisor();
        ClientHooks().ShowPartnerPointer(
            *client_, ToScreenCoordinate(x, client_->CaptureOriginX(), client_->WindowOriginX(), scale),
            ToScreenCoordinate(y, client_->CaptureOriginY(), client_->WindowOriginY(), scale));
      }
    } else if (key == kInfoKeyHideWallpaper) {
      const bool hide = value == kInfoTrue;
      server_->SetHideWallpaper(hide);
      hide ? ClientHooks().HideDesktop() : ClientHooks().RestoreDesktop();
    } else if (key == kInfoKeyBlackScreen) {
      const bool black = value == kInfoTrue;
      server_->SetBlackScreenRequested(black);
      ClientHooks().SetBlackScreen(*client_, black);
    }
  }
  return true;
}

// Defaults of the hooks.

namespace {
// Never destroyed: a detached protocol thread still ending at exit may call it.
vncClientHooks& DefaultHooks() {
  static vncClientHooks* hooks = new vncServerOnlyHooks;
  return *hooks;
}
std::atomic<vncClientHooks*> g_hooks{nullptr};
constexpr win::UINT kMsgOfferUpdate = 1034;
constexpr char kTrayWindowTitle[] = "Orvane Tray Icon";
}  // namespace

void SetClientHooks(vncClientHooks* hooks) { g_hooks = hooks; }
vncClientHooks& ClientHooks() {
  vncClientHooks* h = g_hooks.load();
  return h ? *h : DefaultHooks();
}

void vncClientHooks::OfferUpdate() {
  if (win::HWND tray = win::FindWindow(nullptr, kTrayWindowTitle)) win::PostMessage(tray, kMsgOfferUpdate, 0, 0);
}

