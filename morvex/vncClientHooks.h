// What a served session's protocol thread asks of modules around it (desktop capture and input,
// main window, session panel, privacy, restart, file transfer, tools, chat, encoders, update
// thread, viewer application, gateway).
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

// Pure where the application gives the step (the shell's AppClientHooks: main window, panel,
// privacy, restart, file transfer, tools, gateway, viewer application); the others have the
// program's own behaviour as their default (the served side's desktop, encoders, update thread, chat).
class vncClientHooks {
 public:
  virtual ~vncClientHooks() = default;

  // Handshake.
  virtual void OfferUpdate();  // the program's own: posts 1034 to the tray window
  // The program's own answer: the Lumaro program's command-line password (morvex/ProcessMode.h).
  virtual std::string LumaroPassword();
  // A waiting reconnect code's single-use challenge for this handshake; false: a random one.
  virtual bool ReconnectChallenge(std::uint8_t* challenge) = 0;
  virtual void ReconnectChallengeDone(const std::uint8_t* challenge, bool admitted) = 0;
  virtual bool AcceptReconnectResponse(const std::uint8_t* challenge, const std::uint8_t* response) = 0;
  virtual void SendGatewayOneShot(const char* tag, const std::string& text) = 0;
  virtual void MinimizeMainWindow() = 0;  // an authorised session minimises the main window
  virtual std::string LocalAddressList();  // the desktop name of ServerInit: GetReachableAddressList

  // Desktop and input.
  // The program's own answer: an X session has one desktop, which the protocol thread is always on
  // (a locked screen is followed by the server's desktop-locked flag).
  virtual bool OnInputDesktop() { return true; }
  // The program's own answers: the X window with the focus, or the top-level window under the
  // point, is one of this process's windows (main window, session panel, their dialogs and boxes).
  virtual bool ForegroundIsOwnWindow();
  virtual bool PointIsOnMainWindow(int x, int y);
  // The program's own, to the running server's desktop and the layer's input.
  virtual bool LocalPointerHasPriority();  // a local move under 1000 ms ago
  virtual bool SharedAreaChanging();  // the running desktop's shared window or monitor is changing
  virtual void ReleaseToggleKey(int virtualKey);  // ::ReleaseToggleKey
  virtual void KickCapture();
  virtual void PostChangedRect(const rfb::UpdateRect& rect);
  virtual void SelectMonitor(int monitor);
  virtual void SetSingleWindow(int x, int y);  // vncDesktop::SetSW with the screen point
  virtual void SetBlackScreen(vncClient&, bool on) = 0;  // the viewer's wish (session value 10)
  virtual void HideDesktop();     // the program's own: ::HideDesktop
  virtual void RestoreDesktop();  // the program's own: ::RestoreDesktop

  // Encoders and updates, the program's own: the client's encoder manager and update thread, under
  // the update lock except StopUpdateThread, which waits for the thread's end and must not hold it.
  virtual bool SetClientFormat(vncClient&, const rfb::PixelFormat& format, bool greyLevels);
  virtual bool SelectEncoder(vncClient&, std::int32_t encoding);
  virtual void ApplyEncodingSettings(vncClient&, const vncEncodingSettings&);
  virtual void StopUpdateThread(vncClient&);

  // Support features.
  virtual int GetPrivacyState() = 0;
  virtual void RequestPrivacy(int state, vncClient&) = 0;
  virtual void ReleasePrivacyOwner(vncClient&) = 0;  // the client has been removed
  struct RebootResult {
    int code = 3;  // 0 started, 1 Lumaro mode, 2 safe mode without the service, 3 failure
    std::string text;
  };
  virtual RebootResult RequestReboot(bool safeMode) = 0;
  virtual int AskFileTransfer(vncClient&) = 0;  // 0 refused, 1 accepted, 2 accepted for all
  // The served side's file-transfer handlers; what a handler leaves of the payload is dropped.
  virtual bool HandleFileTransfer(vncClient&, const vncFileTransferHeader&, vncPayload&, bool permitted) = 0;
  virtual void FinishFileTransfers(vncClient&) = 0;
  // After every message the protocol thread handled, under the update lock: an idle transfer gives
  // the logged-on user's identity back once it has been held long enough.
  virtual void ReleaseFileTransferUser(vncClient&) = 0;
  // A tool request, whatever the session's input state (the tools decide what they allow).
  virtual void HandleToolRequest(vncClient&, std::uint16_t kind, const std::string& text) = 0;
  // The session ends: a running tool is ended and no result of it is queued afterwards.
  virtual void FinishToolRequests(vncClient&) = 0;
  // The program's own: the client's chat.
  virtual void ReceiveChat(vncClient& client, std::uint32_t lengthOrCode, const std::string& text);

  // Session panel.
  virtual void StartSessionPanel(vncClient&, vncServer&) = 0;
  virtual void CloseSessionPanel(vncClient&) = 0;
  virtual void SetPanelTitle(vncClient&, const std::string& title) = 0;
  virtual void ShowPartnerPointer(vncClient&, int x, int y) = 0;
  virtual void FileTransferStarted(vncClient&) = 0;
  // A session event's line for the file-transfer log, a status-line text (file reads and writes,
  // the technician tools), and the buttons' state changed (pause). They post and never wait.
  virtual void SessionEvent(vncClient&, const std::string& text) = 0;
  virtual void ShowPanelStatus(vncClient&, const std::string& text) = 0;
  virtual void RebuildSessionPanel(vncClient&) = 0;

  // Role swap: the viewer application takes the socket.
  virtual void NewSocketConnection(std::unique_ptr<VSocket> socket, std::uint8_t kind) = 0;
  virtual void StartSocketConnection(std::unique_ptr<VSocket> socket, std::uint8_t kind,
                                     const std::string& peerLogName, std::uint64_t startTick) = 0;
  virtual void RunViewerMessageLoop(vncServer&) = 0;

  // The connection-log record of a served session that continued a viewer's (start and end UTC).
  virtual void WriteConnectionLog(const std::string& peerLogName, const std::tm& start, const std::tm& end) = 0;
};

// The served side on its own, without the shell around it (what ClientHooks gives before
// SetClientHooks): no main window, panel, privacy, restart, file transfer, tools or gateway.
// Base: vncClientHooks, or one that gives the viewer application's steps already.
template <typename Base = vncClientHooks>
class vncWithoutShell : public Base {
 public:
  using RebootResult = vncClientHooks::RebootResult;
  bool ReconnectChallenge(std::uint8_t*) override { return false; }
  void ReconnectChallengeDone(const std::uint8_t*, bool) override {}
  bool AcceptReconnectResponse(const std::uint8_t*, const std::uint8_t*) override { return false; }
  void SendGatewayOneShot(const char*, const std::string&) override {}
  void MinimizeMainWindow() override {}
  void SetBlackScreen(vncClient&, bool) override {}
  int GetPrivacyState() override { return 0; }
  void RequestPrivacy(int, vncClient&) override {}
  void ReleasePrivacyOwner(vncClient&) override {}
  RebootResult RequestReboot(bool) override { return {}; }
  int AskFileTransfer(vncClient&) override { return 0; }
  bool HandleFileTransfer(vncClient&, const vncFileTransferHeader&, vncPayload&, bool) override { return true; }
  void FinishFileTransfers(vncClient&) override {}
  void ReleaseFileTransferUser(vncClient&) override {}
  void HandleToolRequest(vncClient&, std::uint16_t, const std::string&) override {}
  void FinishToolRequests(vncClient&) override {}
  void StartSessionPanel(vncClient&, vncServer&) override {}
  void CloseSessionPanel(vncClient&) override {}
  void SetPanelTitle(vncClient&, const std::string&) override {}
  void ShowPartnerPointer(vncClient&, int, int) override {}
  void FileTransferStarted(vncClient&) override {}
  void SessionEvent(vncClient&, const std::string&) override {}
  void ShowPanelStatus(vncClient&, const std::string&) override {}
  void RebuildSessionPanel(vncClient&) override {}
};

// ... and without the viewer application: a swapped socket just closes.
class vncServerOnlyHooks : public vncWithoutShell<> {
 public:
  void NewSocketConnection(std::unique_ptr<VSocket>, std::uint8_t) override {}
  void StartSocketConnection(std::unique_ptr<VSocket>, std::uint8_t, const std::string&, std::uint64_t) override {}
  void RunViewerMessageLoop(vncServer&) override {}
  void WriteConnectionLog(const std::string&, const std::tm&, const std::tm&) override {}
};

// When the key's toggle state is on, one press and release (extended) turns it off.
void ReleaseToggleKey(int virtualKey);

// The hooks of every protocol thread; the application main installs its own (not owned).
void SetClientHooks(vncClientHooks* hooks);
vncClientHooks& ClientHooks();
