// What a served session's protocol thread asks of modules around it (desktop capture and input,
// main window, session panel, privacy, restart, file transfer, tools, chat, encoders, update
// thread, viewer application, gateway). Each default is the least those modules would do.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "rfb/PixelFormat.h"
#include "rfb/Rect.h"
#include "rfb/rfbproto.h"

class VSocket;
class vncClient;
class vncServer;
class vncPayload;
struct vncFileTransferHeader;

// The encoding choices of one SetEncodings message, for the client's encoder manager.
struct vncEncodingSettings {
  bool cache = false;
  bool xorVariants = false;
  bool zrleListed = false;
  bool tightListed = false;
  int quality = -1;
  int compression = 6;
  bool lastRect = false;
  bool xCursorShapes = false;
  bool richCursorShapes = false;
  bool copyRect = false;
  bool newFBSize = false;
  std::int32_t encoder = rfb::RawEncoding;
};

class vncClientHooks {
 public:
  virtual ~vncClientHooks() = default;

  // Handshake.
  virtual void OfferUpdate();  // posts 1034 to the tray window
  virtual std::string LumaroPassword() { return {}; }
  // A waiting reconnect code's single-use challenge for this handshake; false: a random one.
  virtual bool ReconnectChallenge(std::uint8_t* /*challenge*/) { return false; }
  virtual void ReconnectChallengeDone(const std::uint8_t* /*challenge*/, bool /*admitted*/) {}
  virtual bool AcceptReconnectResponse(const std::uint8_t*, const std::uint8_t*) { return false; }
  virtual void SendGatewayOneShot(const char* /*tag*/, const std::string& /*text*/) {}
  virtual void MinimizeMainWindow() {}
  virtual std::string LocalAddressList();  // the desktop name of ServerInit: GetReachableAddressList

  // Desktop and input.
  virtual bool OnInputDesktop() { return true; }
  virtual bool ForegroundIsOwnWindow() { return false; }  // main window or session panel
  virtual bool PointIsOnMainWindow(int /*x*/, int /*y*/) { return false; }
  virtual bool LocalPointerHasPriority();  // a local move under 1000 ms ago
  virtual bool SharedAreaChanging();  // the running desktop's shared window or monitor is changing
  virtual void ReleaseToggleKey(int virtualKey);  // ::ReleaseToggleKey
  // These four reach the running server's desktop.
  virtual void KickCapture();
  virtual void PostChangedRect(const rfb::UpdateRect& rect);
  virtual void SelectMonitor(int monitor);
  virtual void SetSingleWindow(int x, int y);  // vncDesktop::SetSW with the screen point
  virtual void SetBlackScreen(vncClient&, bool /*on*/) {}  // the viewer's wish (session value 10)
  virtual void HideDesktop();     // ::HideDesktop
  virtual void RestoreDesktop();  // ::RestoreDesktop

  // Encoders and updates: the client's encoder manager and update thread, under the update lock
  // except StopUpdateThread, which waits for the thread's end and must not hold it.
  virtual bool SetClientFormat(vncClient&, const rfb::PixelFormat& format, bool greyLevels);
  virtual bool SelectEncoder(vncClient&, std::int32_t encoding);
  virtual void ApplyEncodingSettings(vncClient&, const vncEncodingSettings&);
  virtual void StopUpdateThread(vncClient&);

  // Support features.
  virtual int GetPrivacyState() { return 0; }
  virtual void RequestPrivacy(int /*state*/, vncClient&) {}
  virtual void ReleasePrivacyOwner(vncClient&) {}  // the client has been removed
  struct RebootResult {
    int code = 3;  // 0 started, 1 Lumaro mode, 2 safe mode without the service, 3 failure
    std::string text;
  };
  virtual RebootResult RequestReboot(bool /*safeMode*/) { return {}; }
  virtual int AskFileTransfer(vncClient&) { return 0; }  // 0 refused, 1 accepted, 2 accepted for all
  // The served side's file-transfer handlers; what a handler leaves of the payload is dropped.
  virtual bool HandleFileTransfer(vncClient&, const vncFileTransferHeader&, vncPayload&, bool /*permitted*/) {
    return true;
  }
  virtual void FinishFileTransfers(vncClient&) {}
  // After every message the protocol thread handled, under the update lock: an idle transfer gives
  // the logged-on user's identity back once it has been held long enough.
  virtual void ReleaseFileTransferUser(vncClient&) {}
  // A tool request, whatever the session's input state (the tools decide what they allow).
  virtual void HandleToolRequest(vncClient&, std::uint16_t /*kind*/, const std::string& /*text*/) {}
  // The session ends: a running tool is ended and no result of it is queued afterwards.
  virtual void FinishToolRequests(vncClient&) {}
  virtual void ReceiveChat(vncClient& client, std::uint32_t lengthOrCode, const std::string& text);  // the client's chat

  // Session panel.
  virtual void StartSessionPanel(vncClient&, vncServer&) {}
  virtual void CloseSessionPanel(vncClient&) {}
  virtual void SetPanelTitle(vncClient&, const std::string& /*title*/) {}
  virtual void ShowPartnerPointer(vncClient&, int /*x*/, int /*y*/) {}
  virtual void FileTransferStarted(vncClient&) {}
  // A session event's line for the file-transfer log, a status-line text (file reads and writes,
  // the technician tools), and the buttons' state changed (pause). They post and never wait.
  virtual void SessionEvent(vncClient&, const std::string& /*text*/) {}
  virtual void ShowPanelStatus(vncClient&, const std::string& /*text*/) {}
  virtual void RebuildSessionPanel(vncClient&) {}

  // Role swap: the viewer application takes the socket. Without one the socket just closes.
  virtual void NewSocketConnection(std::unique_ptr<VSocket> /*socket*/, std::uint8_t /*kind*/) {}
  virtual void StartSocketConnection(std::unique_ptr<VSocket> /*socket*/, std::uint8_t /*kind*/,
                                     const std::string& /*peerLogName*/, std::uint64_t /*startTick*/) {}
  virtual void RunViewerMessageLoop(vncServer&) {}

  // The connection-log record of a served session that continued a viewer's (start and end UTC).
  virtual void WriteConnectionLog(const std::string& /*peerLogName*/, const std::tm& /*start*/, const std::tm& /*end*/) {}
};

// When the key's toggle state is on, one press and release (extended) turns it off.
void ReleaseToggleKey(int virtualKey);

// The hooks of every protocol thread; the application main installs its own (not owned).
void SetClientHooks(vncClientHooks* hooks);
vncClientHooks& ClientHooks();
