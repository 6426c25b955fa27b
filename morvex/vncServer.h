// The one server object of the process: the listener, the table of served viewers, the desktop
// while any viewer is authorised, the settings pushed into it, and the fan-out of changes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morvex/vncClient.h"
#include "morvex/vncDeadlineWatch.h"
#include "morvex/vncLock.h"
#include "morvex/vncSockConnect.h"
#include "rfb/UpdateTracker.h"
#include "rfb/vncauth.h"
#include "win/types.h"
#include "win/ui/Messages.h"

class vncDesktop;

// What the server asks of the application around it (tray, main window, session, gateway);
// the application main installs one. Pure where the shell gives the step; the others have the
// program's own behaviour as their default.
class vncServerHost {
 public:
  virtual ~vncServerHost() = default;
  virtual void LockWorkstation();  // the program's own: ::LockWorkstation of morvex/UserDesktop.h
  // The program's own answers: the console session's user is logged off through logind; false when
  // nobody is logged on there or it failed.
  virtual bool LogoffUser();
  virtual bool UserLoggedOn();
  virtual void SessionsEnded() = 0;  // the main window restores itself
  virtual void ShowTrayIcon(bool on) = 0;
  virtual std::string GatewayOwnId() = 0;
  virtual bool LumaroMode();  // the program's own: IsLumaroMode of morvex/ProcessMode.h
  virtual int StartMode() = 0;  // 2 service installed, 1 start-up shortcut, 0 neither
  virtual void SetStartMode(int mode) = 0;
};

// The server without the application (before SetHost): no tray icon, no main window, no gateway
// ID, no start-up mode.
class vncServerOnlyHost : public vncServerHost {
 public:
  void SessionsEnded() override {}
  void ShowTrayIcon(bool) override {}
  std::string GatewayOwnId() override { return {}; }
  int StartMode() override { return 0; }
  void SetStartMode(int) override {}
};

// The capture switches; the driver and hook switches reach the desktop by ApplyCaptureSwitches.
struct vncCaptureSwitches {
  bool pollFullScreen = true;
  bool pollForeground = false;
  bool pollUnderCursor = false;
  bool pollFurther = false;
  bool pollConsoleOnly = true;
  bool driver = false;
  bool hook = true;
  bool inputFilter = false;
  bool fineRows = false;
  bool blackByWindow = false;
};

// Messages posted to the notification windows.
constexpr win::UINT kMsgClientAdded = 1026;
constexpr win::UINT kMsgClientAuthenticated = 1027;
constexpr win::UINT kMsgClientRemoved = 1028;

class vncServer : public vncSockConnect::Acceptor {
 public:
  static constexpr std::uint16_t kMaxClients = 128;  // ids 1 to 127; entry 0 stays empty
  static constexpr int kDefaultPort = 5900;
  // Connections that have not authenticated: closed when the handshake time-out (on the layer's
  // clock) has passed; a new one is refused at once while the cap, or its address's cap, is full.
  static constexpr win::DWORD kDefaultHandshakeTimeoutMs = 30000;
  static constexpr int kDefaultMaxHandshakes = 16;
  static constexpr int kDefaultMaxHandshakesPerAddress = 4;
  // Accepted connections beyond the caps wait here, without a thread, in arrival order (as many
  // as there are client ids); when more arrive, the address with the most waiting gives up its oldest.
  static constexpr int kMaxWaiting = 128;
  // A handshake that has kept the server waiting this long on its next message, at any step,
  // may give its place to a waiting connection: the one that has sent least goes first.
  static constexpr win::DWORD kSilentCutMs = 2000;
  // Allocations from this size up are mappings of their own, returned to the system when freed.
  static constexpr int kOwnMappingBytes = 1 << 20;
  // A send that makes no progress for this long ends the session (with the idle time-out off).
  static constexpr win::DWORD kDefaultSendTimeoutMs = 30000;

  // Starts the protocol thread of a client; on true the thread owns the client and deletes it
  // when it ends (after vncServer::RemoveClient). The client protocol thread installs itself here.
  using ClientThreadStarter = std::function<bool(vncClient* client, vncServer* server, VSocket* socket, bool noAuth)>;
  using DesktopFactory = std::function<std::unique_ptr<vncDesktop>()>;
  // Makes a client's update thread on its first wake; nothing: no thread could be made. Without
  // a factory no thread is made and a wake only signals the client's wake condition.
  using UpdateThreadFactory = std::function<std::unique_ptr<vncClient::UpdateThread>(vncClient& client)>;

  // Keeps a region forwarded to every authorised client's tracker, each under its update lock.
  class ServerUpdateTracker : public rfb::UpdateTracker {
   public:
    void AddChanged(const rfb::UpdateRegion& region) override;
    void AddCached(const rfb::UpdateRegion& region) override;
    void AddCopied(const rfb::UpdateRegion& dest, const rfb::UpdateOffset& offset) override;
    void SetServer(vncServer* server) { server_ = server; }

   private:
    vncServer* server_ = nullptr;
  };

  vncServer();
  ~vncServer() override;
  vncServer(const vncServer&) = delete;
  vncServer& operator=(const vncServer&) = delete;

  // Seams wired by the application main (and by tests).
  void SetClientThreadStarter(ClientThreadStarter starter);
  bool StartClientThread(vncClient* client, VSocket* socket, bool noAuth);
  void SetDesktopFactory(DesktopFactory factory);  // default: the in-memory desktop
  void SetUpdateThreadFactory(UpdateThreadFactory factory);
  bool HasUpdateThreadFactory();
  std::unique_ptr<vncClient::UpdateThread> MakeUpdateThread(vncClient& client);
  void SetHost(vncServerHost* host) { host_.store(host); }  // not owned; sessions' threads read it
  vncServerHost& Host() {
    vncServerHost* host = host_.load();
    return host ? *host : nullHost_;
  }

  // Clients.
  virtual std::uint16_t AddClient(std::unique_ptr<VSocket> socket, bool noAuth,
                                  const std::string& logName, const std::tm& startTime);
  std::uint16_t AddClient(std::unique_ptr<VSocket> socket) override;  // accept form
  virtual std::uint16_t AddClient(std::unique_ptr<VSocket> socket, bool noAuth);  // short form
  virtual bool Authenticated(std::uint16_t id);
  virtual void KillClient(const std::string& name);
  virtual void KillClient(std::uint16_t id);
  virtual void OpenChatWith(const std::string& name);
  virtual int AuthClientCount();
  virtual int UnauthClientCount();
  virtual void KillAuthClients();
  virtual std::vector<std::string> AuthClientNames();
  virtual void WaitUntilAuthEmpty();
  virtual void KillUnauthClients();
  virtual void WaitUntilUnauthEmpty();
  virtual bool UpdateWanted();
  // Some authorised client has sent with Zlib, Tight or ZRLE for over 10 s of its session / uses Ultra.
  virtual bool SomeClientCompresses();
  virtual bool SomeClientUsesUltra();
  virtual bool RemoteEventReceived();
  virtual vncClient* GetClient(std::uint16_t id);  // nothing above 127; caller holds the list lock
  virtual std::vector<std::uint16_t> AuthClientIds();
  virtual void SetKeyboardEnabled(std::uint16_t id, bool on);
  virtual void SetPointerEnabled(std::uint16_t id, bool on);
  virtual std::string GetClientName(std::uint16_t id);
  virtual void RemoveClient(std::uint16_t id, bool keepDesktop);
  virtual void AddNotify(win::HWND hwnd);
  virtual void RemNotify(win::HWND hwnd);
  virtual vncDesktop* GetDesktopPointer() { return desktopView_.load(); }  // no lock taken
  virtual void SetNewScreenSize(int width, int height, bool reselect);
  virtual void SetWindowOrigin(int x, int y);
  virtual void SetCaptureOrigin(int x, int y, int mode);
  virtual bool AllEncodingsSent();
  virtual void NotifyWindows(win::UINT message, win::WPARAM wParam, win::LPARAM lParam);
  virtual rfb::UpdateTracker& GetUpdateTracker() { return tracker_; }
  virtual void UpdateMouse();
  virtual void UpdateClipText(const std::string& text);
  virtual void UpdatePalette();
  virtual void UpdateLocalFormat();
  virtual void UpdateLocalClipText(const std::string& text);  // from a viewer
  virtual void UpdateLocalClipFiles(const std::vector<std::string>& files);
  // The served clipboard's file list and its content's sequence number (vncDesktop::ClipboardFiles).
  virtual bool LocalClipFiles(std::vector<std::string>& files, std::uint64_t& sequence);
  virtual void DisableCacheForAllClients();
  virtual void ClearAllUpdates();
  virtual void TriggerAllUpdates();
  bool IsLiveClient(const vncClient* client);
  void BroadcastInfoValue(const std::string& text);  // session value 12; seam: stored per client
  void NotifyClipboardFilesAll();
  void NotifyPrivacyAll();

  // Identity, settings and state.
  virtual void SetAppName(const std::string& name) { appName_ = name; }
  virtual void SetPorts(int port, int secondPort);
  virtual int GetPort() const { return port_; }
  virtual int GetSecondPort() const { return secondPort_; }
  virtual void SetAutoPort(bool on);
  virtual bool AutoPort() const { return autoPort_; }
  void SetAutoPortBase(int firstPort) { autoPortBase_ = firstPort; }  // 5900 unless overridden
  virtual void StorePassword(const std::uint8_t password[rfb::StoredPasswordSize]);
  virtual std::array<std::uint8_t, rfb::StoredPasswordSize> GetStoredPassword();
  virtual void SetInputsEnabled(bool on);
  virtual bool InputsEnabled() const { return inputsEnabled_; }
  virtual void SetConnectPriority(int priority) { connectPriority_ = priority; }
  virtual int ConnectPriority() const { return connectPriority_; }
  virtual bool SetListening(bool on);
  virtual bool IsListening();
  virtual int ListeningPort();  // 0 while not listening
  virtual void SetLoopbackOnly(bool on);
  virtual bool LoopbackOnly() const { return loopbackOnly_; }
  virtual bool GetScreenInfo(int& width, int& height, int& bitsPerPixel);
  virtual void SetLockSetting(int value) { lockSetting_ = value; }
  virtual int LockSetting() const { return lockSetting_; }
  virtual void SetIdleTimeout(int seconds) { idleTimeout_ = seconds; }
  virtual int IdleTimeout() const { return idleTimeout_; }
  // For connections added from now on; a test's fake clock measures it.
  void SetHandshakeTimeout(win::DWORD ms) { handshakeTimeoutMs_ = ms; }
  win::DWORD HandshakeTimeout() const { return handshakeTimeoutMs_; }
  void SetHandshakeLimits(int total, int perAddress);
  int WaitingCount();  // accepted connections waiting for a place in the handshake
  // Tells the connections of Orvane's own gateway (loopback, from its registered process): the
  // per-address cap does not count them. Default: IsGatewayConnection.
  using GatewayCheck = std::function<bool(const VSocket& socket)>;
  void SetGatewayCheck(GatewayCheck check);
  void SetSendTimeout(win::DWORD ms) { sendTimeoutMs_ = ms; }
  win::DWORD SendTimeout() const { return sendTimeoutMs_; }
  // The receive and send time-outs of an authenticated session: the idle time-out (0: none), and
  // for sends at most the send time-out.
  win::DWORD SessionReceiveTimeout() const;
  win::DWORD SessionSendTimeout() const;
  virtual void SetFileTransferMode(int mode) { fileTransferMode_ = mode; }
  virtual int FileTransferMode() const { return fileTransferMode_; }
  virtual void SetPartnerMayBlockInput(bool on) { partnerMayBlock_ = on; }
  virtual bool PartnerMayBlockInput() const { return partnerMayBlock_; }
  virtual void SetHideWallpaper(bool on) { hideWallpaper_ = on; }
  virtual bool HideWallpaper() const { return hideWallpaper_; }
  virtual bool BlackScreenRequested() const { return blackRequested_; }
  virtual void SetBlackScreenRequested(bool on) { blackRequested_ = on; }
  virtual bool BlackScreenOn() const { return blackOn_; }
  virtual void SetBlackScreenOn(bool on) { blackOn_ = on; }
  virtual void SetCursorShapesWanted(bool on) { cursorShapesWanted_ = on; }
  virtual bool CursorShapesWanted() const { return cursorShapesWanted_; }
  virtual int InitialScale() const { return 1; }
  virtual bool QuitRequested() const { return quit_; }
  virtual void SetQuitRequested(bool on) { quit_ = on; }
  void SetDesktopLocked(bool on) { desktopLocked_ = on; }  // by the desktop thread
  bool DesktopLocked() const { return desktopLocked_; }
  void SetIdentityName(const char* name);  // nothing for a missing name
  void SetLogging(bool on);
  bool Logging() const { return logging_; }
  void SetLogFilePath(const std::string& path) { logFilePath_ = path; }  // else DefaultLogFilePath
  // Orvane_Logfile.log on the desktop of the account the program runs as; beside the program
  // when running as the service or when that folder is not there.
  static std::string DefaultLogFilePath();
  void SetTrayIconVisible(bool on);
  bool TrayIconVisible() const { return trayIconVisible_; }  // also the host-mode flag
  void SetUseGateway(bool on);
  bool UseGateway() const { return useGateway_; }
  void SetConnectionLog(bool on) { connectionLog_ = on; }
  bool ConnectionLog() const { return connectionLog_; }
  void SetMainWindow(win::HWND hwnd) { mainWindow_ = hwnd; }
  win::HWND MainWindow() const { return mainWindow_; }

  // Single-window sharing, capture switches and the remaining values of the settings.
  void SetSingleWindow(bool on) { singleWindow_ = on; }
  bool SingleWindow() const { return singleWindow_; }
  void SetSingleWindowHandle(win::HWND hwnd) { singleWindowHandle_ = hwnd; }
  win::HWND SingleWindowHandle() const { return singleWindowHandle_; }
  void SetSingleWindowName(const std::string& name);  // up to 254 characters; clears the pick mark
  std::string GetSingleWindowName();
  bool SingleWindowPickPending() const { return singleWindowPick_; }
  void SetSingleWindowPickPending(bool on) { singleWindowPick_ = on; }
  vncCaptureSwitches GetCaptureSwitches();
  void SetCaptureSwitches(const vncCaptureSwitches& switches);  // marks driver or hook changes
  void ApplyCaptureSwitches();
  void SetAcceptDefault(int answer) { acceptDefault_ = answer; }  // 0 refuse, 1 accept
  int AcceptDefault() { return Host().LumaroMode() ? 1 : acceptDefault_.load(); }
  void SetAcceptTimeout(int seconds) { acceptTimeout_ = seconds; }
  int AcceptTimeout() { return Host().LumaroMode() ? 8 : acceptTimeout_.load(); }
  void SetOpenAcceptQuestions(int n) { openAcceptQuestions_ = n; }
  int OpenAcceptQuestions() const { return openAcceptQuestions_; }
  void SetImpersonateForFiles(bool on) { impersonateForFiles_ = on; }
  bool ImpersonateForFiles() const { return impersonateForFiles_; }
  bool LoopbackViewersAllowed() const { return true; }
  bool LogonAuthentication() const { return false; }
  int GetStartMode() { return Host().StartMode(); }
  bool SetStartMode(int mode);  // always true
  // The one server of the process (the privacy module reaches it here); null when none lives.
  static vncServer* Current();

  // The session password shown in the main window; empty when the random source failed.
  const std::string& SessionPassword() const { return sessionPassword_; }

  vncLock& DesktopLock() { return desktopLock_; }
  vncLock& ClientListLock() { return clientsLock_; }

 private:
  bool ListenLocked();  // opens the listener per the settings
  void StopListening();
  void RestartListening();
  void KillAllClientsAndWait();  // every client of the table, also those in neither list
  template <typename F> void ForEachAuth(F f);  // under the client-list lock
  bool HandshakeCapReached(const std::string& address);  // under the client-list lock
  std::uint64_t ExpireHandshakes();  // closes late ones, admits waiting ones; the next deadline
  // Under the client-list lock: the handshake's protocol thread started, or kNoClient.
  std::uint16_t StartHandshake(std::unique_ptr<VSocket> socket, bool noAuth, bool capped, bool counted,
                               const std::string& address, const std::string& logName, const std::tm& startTime);
  bool FromGateway(const VSocket& socket);  // takes the client-list lock only to read the check
  void Park(std::unique_ptr<VSocket> socket, const std::string& address);  // under the client-list lock
  void StartHandshakeWatch();  // under the client-list lock
  std::uint64_t AdmitWaiting(std::uint64_t now);  // under the client-list lock; the next check

  // What the handshake limits know of a connection in the unauthorised list.
  struct Handshake {
    std::uint64_t deadline = 0;  // on the layer's clock
    std::string address;
    bool capped = false;   // counts against the caps (not a socket handed over by our viewer)
    bool expired = false;  // closed for being late; its protocol thread is ending
    bool counted = true;   // counts against the per-address cap (not the gateway's)
    VSocket* socket = nullptr;  // the client's: what the peer has sent, and since when it owes more
  };
  struct Waiting {
    std::unique_ptr<VSocket> socket;
    std::string address;
    std::uint64_t since = 0;
  };

  vncLock desktopLock_{vncLockLevel::kDesktop, "desktop lock"};
  vncLock clientsLock_{vncLockLevel::kClientList, "client-list lock"};
  vncCondition clientLeft_{clientsLock_};
  std::array<vncClient*, kMaxClients> clients_{};  // not owned: each protocol thread owns its client
  std::vector<std::uint16_t> unauth_;
  std::vector<std::uint16_t> auth_;
  std::array<Handshake, kMaxClients> handshakes_{};  // under the client-list lock
  std::unique_ptr<vncDeadlineWatch> handshakeWatch_;  // made with the first client
  std::deque<Waiting> waiting_;                       // under the client-list lock
  std::map<std::string, bool> newestTurn_;            // likewise: addresses whose newest waiting starts next
  GatewayCheck gatewayCheck_;                         // likewise
  std::vector<win::HWND> notify_;
  std::unique_ptr<vncDesktop> desktop_;  // under the desktop lock
  std::atomic<vncDesktop*> desktopView_{nullptr};  // the same, for readers that hold no lock
  std::unique_ptr<vncSockConnect> listener_;
  ServerUpdateTracker tracker_;
  ClientThreadStarter threadStarter_;
  DesktopFactory desktopFactory_;
  std::mutex updateFactoryMutex_;  // leaf: guards the factory only
  UpdateThreadFactory updateThreadFactory_;
  vncServerOnlyHost nullHost_;
  std::atomic<vncServerHost*> host_{nullptr};

  std::string appName_;
  std::array<std::uint8_t, rfb::StoredPasswordSize> storedPassword_{};
  std::string sessionPassword_;
  std::string logFilePath_;
  // The settings below are set by the main thread and read by the protocol, desktop and chat
  // threads without a lock.
  std::atomic<int> port_{kDefaultPort};
  std::atomic<int> secondPort_{kDefaultPort - 100};
  int autoPortBase_ = vncSockConnect::kFirstAutoPort;
  std::atomic<bool> autoPort_{true};
  std::atomic<bool> loopbackOnly_{false};
  std::atomic<bool> inputsEnabled_{true};
  std::atomic<int> connectPriority_{0};
  std::atomic<int> lockSetting_{0};
  std::atomic<int> idleTimeout_{0};
  std::atomic<win::DWORD> handshakeTimeoutMs_{kDefaultHandshakeTimeoutMs};
  std::atomic<win::DWORD> sendTimeoutMs_{kDefaultSendTimeoutMs};
  int maxHandshakes_ = kDefaultMaxHandshakes;                      // under the client-list lock
  int maxHandshakesPerAddress_ = kDefaultMaxHandshakesPerAddress;  // likewise
  std::atomic<int> fileTransferMode_{1};
  std::atomic<bool> partnerMayBlock_{false};
  std::atomic<bool> hideWallpaper_{false};
  std::atomic<bool> blackRequested_{false};
  std::atomic<bool> blackOn_{false};
  std::atomic<bool> cursorShapesWanted_{false};
  std::atomic<bool> quit_{false};
  std::atomic<bool> desktopLocked_{false};
  std::atomic<bool> logging_{false};
  std::atomic<bool> trayIconVisible_{false};
  std::atomic<bool> useGateway_{false};
  std::atomic<bool> connectionLog_{true};
  std::atomic<win::HWND> mainWindow_{nullptr};
  std::atomic<bool> singleWindow_{false};
  std::atomic<win::HWND> singleWindowHandle_{nullptr};
  std::string singleWindowName_;  // under the client-list lock
  std::atomic<bool> singleWindowPick_{false};
  vncCaptureSwitches capture_;  // under the desktop lock
  bool captureChangePending_ = false;
  std::atomic<int> acceptDefault_{0};
  std::atomic<int> acceptTimeout_{10};
  std::atomic<int> openAcceptQuestions_{0};
  std::atomic<bool> impersonateForFiles_{true};
};

const char* GetVersionString();  // "2.43b"
std::string GetUserDisplayName();
// Six characters of the unambiguous alphabet from the cryptographic random source; empty when
// the source failed (no pseudo-random fallback).
std::string MakeSessionPassword();
