// The viewer application: default options, the table of open viewer sessions and the ways to start
// one (to a host and port, on a handed-over socket). One object per program.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "morvex/vncClientHooks.h"
#include "vncviewer/ConnectionRegistry.h"
#include "vncviewer/VNCOptions.h"
#include "win/ui/Messages.h"

class ClientConnection;
class VSocket;
class vncServer;

// Outlives every session entered in its table: sessions leave it in their destructor.
class VNCviewerApp : public ConnectionRegistry {
 public:
  static constexpr int kMaxConnections = 128;

  VNCviewerApp();
  ~VNCviewerApp() override;
  VNCviewerApp(const VNCviewerApp&) = delete;
  VNCviewerApp& operator=(const VNCviewerApp&) = delete;

  // The process's viewer application, or null.
  static VNCviewerApp* Instance();

  bool RegisterConnection(ClientConnection* conn) override;
  void DeregisterConnection(ClientConnection* conn) override;
  int ConnectionCount();
  // Sets every registered session's cancelled flag and closes its password dialog.
  void CancelAllConnections();
  // At the program's end: stops the reading of every session (each then ends as its partner had gone).
  void StopAllConnections();
  // The session in a slot (null when the slot is empty), for the session lists and tests.
  ClientConnection* ConnectionAt(int slot);

  // The thread that runs the program's loop, which the quit ending the program goes to; the
  // constructing thread unless set.
  void SetProgramLoopThread(win::DWORD threadId) { m_loopThread = threadId; }
  win::DWORD ProgramLoopThread() const { return m_loopThread; }

  VNCOptions& DefaultOptions() { return m_options; }

 protected:
  void QuitProgram(int exitCode);
  VNCOptions m_options;

 private:
  std::mutex m_lock;
  std::array<ClientConnection*, kMaxConnections> m_slots{};
  win::DWORD m_loopThread = 0;
};

// The viewer defaults of the settings object (RemoteControl* values).
struct ViewerDefaults {
  int preset = 0;  // RemoteControlQuality
  int compressionChoice = 2;  // RemoteControlCompression
  int colourMode = 0;  // RemoteControlColors
  int serverScale = 1;  // RemoteControlServerScale
  bool viewOnly = false;  // RemoteControlViewOnly
  bool removeWallpaper = false;  // RemoteControlWallpaper
  bool disableRemoteInput = false;  // RemoteControlDisableInput
  bool blackScreen = false;  // RemoteControlBlackScreen
  bool clientScaling = false;  // RemoteControlScaling
  bool autoScale = false;  // RemoteControlAutoscaling
  int scalePercent = 100;  // RemoteControlScaleBy
  bool showRemoteCursor = true;  // RemoteControlShowRemoteCursor
};

// What the viewer application asks of the program around it; the later shell fills these.
struct ViewerAppShell {
  // The settings object's viewer defaults; without it the default options stay as they are.
  std::function<ViewerDefaults()> viewerDefaults;
  // Service mode (the service process or its session child): no viewer window can be shown here.
  std::function<bool()> serviceMode;
  // Asks the service to start the viewer for the partner in the signed-in user's session.
  std::function<bool(const std::string& host, int port)> launchVisor;
  // The main window: a session started, a connect attempt is over.
  std::function<void()> onViewerConnected;
  std::function<void()> onConnectFailed;
  // The main window's status line while a connect runs, and a session that ended (any thread).
  std::function<void(const std::string&)> onStatusText;
  std::function<void()> onSessionEnded;
  // A reconnect attempt of the reconnect countdown runs: exceptions of a connect stay silent.
  std::function<bool()> reconnectAttempt;
  // Portable (no-save) mode: nothing goes to the registry.
  bool portable = false;
};

class VNCviewerApp32 : public VNCviewerApp {
 public:
  explicit VNCviewerApp32(vncServer* server, ViewerAppShell shell = {});
  ~VNCviewerApp32() override;

  // Copies the viewer defaults of the server's settings into the default options.
  void ApplyServerDefaults();
  // ApplyServerDefaults, then a copy of the default options for a new session (session starts run on
  // several threads).
  VNCOptions OptionsForSession();
  // Replaces the default options while sessions may be starting on other threads.
  void SetDefaultOptions(const VNCOptions& options);
  // A preset that a viewer command string gave (its quick option) becomes the default one for the
  // later sessions of this run; the rest of the command stays its own session's.
  void KeepCommandPreset(const VNCOptions& command);

  // On the calling thread, which becomes the session's window thread: true when the session runs
  // (the thread then runs RunSessionMessageLoop until WM_QUIT).
  // The session gets a copy of the default options.
  bool NewConnection(const std::string& host, int port);
  // The same with options of this connection only (a hand-over's, a reconnect attempt's code): the
  // default options stay as they are.
  virtual bool NewConnection(const std::string& host, int port, const VNCOptions& options);
  virtual void NewSocketConnection(int socket, int sessionKind);
  // A session on a connected socket. A non-empty log host text and its start time become the
  // session's connection-log record; swapKind is kept for the role-swap command.
  bool StartSocketConnection(int socket, int sessionKind, const std::string& logHost, const std::tm& start,
                             int swapKind);

  // The main window's connection-mode choice (1 presentation, 3 file transfer, else remote control).
  void SetConnectionModeChoice(int choice) { m_connectionModeChoice = choice; }
  bool Connecting() const { return m_connecting; }
  vncServer* Server() const { return m_server; }

 private:
  void RegisterBellSound();
  void ApplyServerDefaultsTo(VNCOptions& options) const;
  void HostSession(std::unique_ptr<ClientConnection> conn);
  // Waits for its file-transfer window, then closes and frees the connection.
  void EndFailedConnection(std::unique_ptr<ClientConnection>& conn);

  vncServer* m_server;
  ViewerAppShell m_shell;
  std::mutex m_optionsLock;
  std::atomic<int> m_connectionModeChoice{0};
  std::atomic<bool> m_connecting{false};
};

// The served side's role swaps routed to the process's viewer application: the socket becomes a
// viewer session on the protocol thread, which then runs that session's windows until WM_QUIT.
// Without an application the socket closes. The shell's hooks derive from this.
class ViewerAppClientHooks : public vncClientHooks {
 public:
  void NewSocketConnection(std::unique_ptr<VSocket> socket, std::uint8_t kind) override;
  void StartSocketConnection(std::unique_ptr<VSocket> socket, std::uint8_t kind, const std::string& peerLogName,
                             std::uint64_t startTick) override;
  void RunViewerMessageLoop(vncServer& server) override;
  void WriteConnectionLog(const std::string& peerLogName, const std::tm& start, const std::tm& end) override;
};

// The current UTC time, and a tick of win::GetTickCount64 as that UTC time.
std::tm UtcTimeNow();
std::tm UtcTimeOfTick(std::uint64_t tick);
