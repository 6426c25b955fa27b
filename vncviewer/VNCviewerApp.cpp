// The viewer application: the packed session table under its lock, the default options, session
// starts to a host and port or on a socket, and the bell sound's registry entries.
#include "vncviewer/VNCviewerApp.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "morvex/uiHelpers.h"
#include "morvex/vncLog.h"
#include "morvex/vsocket.h"
#include "res/resource.h"
#include "vncviewer/AccelKeys.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/ConnectionLog.h"
#include "vncviewer/Exception.h"
#include "vncviewer/ViewerWindows.h"
#include "win/core/Clock.h"
#include "win/sys/RegKey.h"
#include "win/ui/MessageBox.h"
#include "win/ui/MessageQueue.h"

namespace {

// Both pointers refer to the same application object: g_registry through its ConnectionRegistry
// base, g_app as the application itself. The constructor sets them and the destructor clears them.
// They are atomic because session threads may read them while another thread publishes or
// withdraws the object.
std::atomic<ConnectionRegistry*> g_registry{nullptr};
std::atomic<VNCviewerApp*> g_app{nullptr};
constexpr char kProgramCaption[] = "Halvek Remote";
constexpr int kFileTransferWaitMs = 50;
// A role swap started a session on this protocol thread, whose windows it runs afterwards.
thread_local bool t_swappedSessionRuns = false;

// Null when there is no application and also when the current one is not a VNCviewerApp32, so both
// swap hooks test the result before they take the socket's handle.
VNCviewerApp32* SwapTarget() { return dynamic_cast<VNCviewerApp32*>(VNCviewerApp::Instance()); }

}  // namespace

ConnectionRegistry* ConnectionRegistry::Current() { return g_registry.load(); }
void ConnectionRegistry::Publish(ConnectionRegistry* registry) { g_registry = registry; }

std::tm UtcTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  // gmtime_r fills the caller's own struct, so threads that start sessions at the same time do not
  // share a static buffer.
  gmtime_r(&now, &t);
  return t;
}

std::tm UtcTimeOfTick(std::uint64_t tick) {
  const std::uint64_t now = win::GetTickCount64();
  // A tick of 0 or one later than now counts as no time ago, which also keeps the unsigned
  // subtraction from wrapping. With now at 100000 and tick at 40000, ago is 60 seconds.
  const std::time_t ago = static_cast<std::time_t>(tick != 0 && tick <= now ? (now - tick) / 1000 : 0);
  const std::time_t at = std::time(nullptr) - ago;
  std::tm t{};
  gmtime_r(&at, &t);
  return t;
}

VNCviewerApp::VNCviewerApp() : m_loopThread(win::GetCurrentThreadId()) {
  g_app = this;
  Publish(this);
}

VNCviewerApp::~VNCviewerApp() {
  vnclog.Print(2, "VNC viewer closing down\n");
  ConnectionRegistry* self = this;
  // Clears the pointer only if it still names this object, so an application published later stays
  // in place. The exchange needs a local variable because it overwrites the expected value when
  // the comparison fails.
  g_registry.compare_exchange_strong(self, nullptr);
  VNCviewerApp* app = this;
  g_app.compare_exchange_strong(app, nullptr);
}

VNCviewerApp* VNCviewerApp::Instance() { return g_app.load(); }

void VNCviewerApp::QuitProgram(int exitCode) {
  // The program's loop ends, not the loop of whichever session thread noticed the fault.
  if (!win::PostThreadMessage(m_loopThread, win::WM_QUIT, static_cast<win::WPARAM>(exitCode), 0))
    vnclog.Print(0, "The program's loop could not be told to quit\n");
}

bool VNCviewerApp::RegisterConnection(ClientConnection* conn) {
  {
    std::lock_guard g(m_lock);
    // The first empty slot is also the end of the packed table, so filling it leaves no gap.
    for (ClientConnection*& slot : m_slots) {
      if (slot == nullptr) {
        slot = conn;
        vnclog.Print(4, "Registered connection with app\n");
        return true;
      }
    }
  }
  // The box waits for the user: other sessions must still be able to come and go meanwhile.
  vnclog.Print(0, "Client list overflow!\n");
  win::MessageBox(nullptr, LoadUiString(IDS_CLIENT_LIST_OVERFLOW).c_str(), LoadUiString(IDS_VIEWER_ERROR_CAPTION).c_str(),
                  win::MB_OK | win::MB_ICONERROR);
  QuitProgram(1);
  return false;
}

// A null or unregistered pointer is treated as a fatal error: it is logged and the program's loop
// is told to quit with code 1.
void VNCviewerApp::DeregisterConnection(ClientConnection* conn) {
  {
    std::lock_guard g(m_lock);
    auto it = std::find(m_slots.begin(), m_slots.end(), conn);
    if (it != m_slots.end() && conn != nullptr) {
      // Closes the gap by moving the later entries down one slot: A, B, C without B becomes A, C.
      // The last slot is then cleared, since after the move a full table would hold its last entry
      // twice. The count and the walks below stop at the first null and rely on this.
      std::move(it + 1, m_slots.end(), it);
      m_slots.back() = nullptr;
      vnclog.Print(4, "Deregistered connection from app\n");
      return;
    }
  }
  vnclog.Print(0, "Client not found for deregistering!\n");
  QuitProgram(1);
}

int VNCviewerApp::ConnectionCount() {
  std::lock_guard g(m_lock);
  // The index of the first null is the count. In a full table the search ends at end(), which
  // gives kMaxConnections.
  return static_cast<int>(std::find(m_slots.begin(), m_slots.end(), nullptr) - m_slots.begin());
}

ClientConnection* VNCviewerApp::ConnectionAt(int slot) {
  std::lock_guard g(m_lock);
  return slot >= 0 && slot < kMaxConnections ? m_slots[static_cast<std::size_t>(slot)] : nullptr;
}

// Under the lock: a session deregisters before any of its parts goes, so each one walked is whole.
void VNCviewerApp::CancelAllConnections() {
  std::lock_guard g(m_lock);
  for (ClientConnection* conn : m_slots) {
    if (conn == nullptr) break;
    // Runs with m_lock held, and std::mutex is not recursive: Cancel must not reach
    // RegisterConnection or DeregisterConnection on this thread, or it would deadlock.
    conn->Cancel();
  }
}

void VNCviewerApp::StopAllConnections() {
  std::lock_guard g(m_lock);
  for (ClientConnection* conn : m_slots) {
    if (conn == nullptr) break;
    conn->Cancel();
    conn->StopReadingThread();
  }
}

VNCviewerApp32::VNCviewerApp32(vncServer* server, ViewerAppShell shell) : m_server(server), m_shell(std::move(shell)) {
  if (!m_shell.portable) RegisterBellSound();
}

VNCviewerApp32::~VNCviewerApp32() = default;

// Takes no lock itself, because OptionsForSession calls it while already holding m_optionsLock.
void VNCviewerApp32::ApplyServerDefaults() { ApplyServerDefaultsTo(m_options); }

void VNCviewerApp32::ApplyServerDefaultsTo(VNCOptions& options) const {
  if (m_shell.viewerDefaults) {
    // OptionsForSession reaches this hook with m_optionsLock held, so the hook must not call back
    // into the methods that take that lock.
    const ViewerDefaults d = m_shell.viewerDefaults();
    // A preset given as a quick option keeps its preset, compression and colour choice; the
    // settings below are copied in either case.
    if (!options.quickOptionGiven) {
      options.preset = d.preset;
      options.compressionChoice = d.compressionChoice;
      options.colourMode = d.colourMode;
    }
    options.serverScale = d.serverScale;
    options.viewOnly = d.viewOnly;
    options.removeWallpaper = d.removeWallpaper;
    options.disableRemoteInput = d.disableRemoteInput;
    options.blackScreen = d.blackScreen;
    options.clientScaling = d.clientScaling;
    options.autoScale = d.autoScale;
    options.scalePercent = d.scalePercent;
    options.SetCursorOption(d.showRemoteCursor);
  }
  if (options.scalePercent <= 0) options.scalePercent = 100;  // a scale of 0 is never kept
  // Runs after the copying, so that it works on the preset finally chosen.
  options.ApplyQuickOption();
  options.NormaliseScale();
}

VNCOptions VNCviewerApp32::OptionsForSession() {
  std::lock_guard g(m_optionsLock);
  ApplyServerDefaults();
  // The copy is made before the guard releases the lock, so a concurrent SetDefaultOptions cannot
  // change it halfway.
  return m_options;
}

void VNCviewerApp32::SetDefaultOptions(const VNCOptions& options) {
  std::lock_guard g(m_optionsLock);
  m_options = options;
}

void VNCviewerApp32::KeepCommandPreset(const VNCOptions& command) {
  if (!command.quickOptionGiven) return;
  std::lock_guard g(m_optionsLock);
  // With this flag set, later calls of ApplyServerDefaultsTo leave the kept preset alone instead
  // of copying the settings' one over it.
  m_options.quickOptionGiven = true;
  m_options.preset = command.preset;
  m_options.ApplyQuickOption();
}

bool VNCviewerApp32::NewConnection(const std::string& host, int port) {
  return NewConnection(host, port, OptionsForSession());
}

bool VNCviewerApp32::NewConnection(const std::string& host, int port, const VNCOptions& given) {
  VNCOptions options = given;
  ApplyServerDefaultsTo(options);
  if (m_shell.serviceMode && m_shell.serviceMode()) {
    if (!m_shell.launchVisor || !m_shell.launchVisor(host, port))
      win::MessageBox(nullptr, LoadUiString(IDS_SERVICE_NO_USER).c_str(), kProgramCaption,
                      win::MB_OK | win::MB_ICONINFORMATION);
    // Called whether or not the launch worked: no session runs in this process, so the attempt is
    // over here and the result is false.
    if (m_shell.onConnectFailed) m_shell.onConnectFailed();
    return false;
  }
  std::unique_ptr<ClientConnection> conn =
      NewWindowedConnection(options, m_connectionModeChoice, host, port, m_server);
  if (auto* ui = dynamic_cast<WindowedUi*>(&conn->Ui())) ui->SetShellHooks(m_shell.onStatusText, m_shell.onSessionEnded);
  m_connecting = true;
  try {
    const int result = conn->Run();
    m_connecting = false;
    if (result == 1) {
      // Comes before HostSession, which for a session without windows returns only after that
      // session has ended.
      if (m_shell.onViewerConnected) m_shell.onViewerConnected();
      HostSession(std::move(conn));
      return true;
    }
    conn.reset();
    // For -1 the shell is told of a connection although no session is left to host, so the caller
    // still gets false. Other results count as a failed connect.
    if (result == -1) {
      if (m_shell.onViewerConnected) m_shell.onViewerConnected();
    } else if (m_shell.onConnectFailed) {
      m_shell.onConnectFailed();
    }
    return false;
  } catch (const Exception& e) {
    // The shell hears of the failure first, since the next step may wait as long as a
    // file-transfer window stays open.
    if (m_shell.onConnectFailed) m_shell.onConnectFailed();
    // The connection is closed first: a hostile server's socket does not stay open behind the box.
    EndFailedConnection(conn);
    if (!options.quietConnect && !(m_shell.reconnectAttempt && m_shell.reconnectAttempt())) e.Report();
    return false;
  }
}

void VNCviewerApp32::NewSocketConnection(int socket, int sessionKind) {
  StartSocketConnection(socket, sessionKind, std::string(), UtcTimeNow(), 0);
}

bool VNCviewerApp32::StartSocketConnection(int socket, int sessionKind, const std::string& logHost,
                                           const std::tm& start, int swapKind) {
  std::unique_ptr<ClientConnection> conn = NewWindowedConnection(OptionsForSession(), socket, sessionKind, m_server);
  if (auto* ui = dynamic_cast<WindowedUi*>(&conn->Ui())) ui->SetShellHooks(m_shell.onStatusText, m_shell.onSessionEnded);
  conn->SetSwapKind(swapKind);
  m_connecting = true;
  try {
    const int result = conn->Run();
    m_connecting = false;
    if (result != 1) return false;
    // Must precede HostSession, which gives up or frees the connection.
    if (!logHost.empty()) conn->SetLogRecord(logHost, start);
    HostSession(std::move(conn));
    return true;
  } catch (const Exception& e) {
    EndFailedConnection(conn);
    e.Report();
    return false;
  }
}

// Takes the pointer by reference, so the caller's connection is already gone when it reports the
// exception. The window is polled every kFileTransferWaitMs, and m_connecting stays true until the
// wait is over.
void VNCviewerApp32::EndFailedConnection(std::unique_ptr<ClientConnection>& conn) {
  while (conn->Ui().FileTransferWindowOpen()) std::this_thread::sleep_for(std::chrono::milliseconds(kFileTransferWaitMs));
  conn.reset();
  m_connecting = false;
}

// From here the frame's WM_DESTROY deletes the session. A session without windows has nothing to
// host it: it runs to its end on this thread, whose loop is then told that nothing is left to run.
void VNCviewerApp32::HostSession(std::unique_ptr<ClientConnection> conn) {
  if (conn->FrameWindow() != nullptr) {
    conn.release();
    return;
  }
  // Reading has to start before the loop, which occupies this thread until the session ends.
  conn->StartReadingThread();
  conn->RunMessageLoop();
  conn.reset();
  // The caller still gets true and may enter a message loop; this quit message makes that loop end
  // instead of waiting for windows that never existed.
  win::PostQuitMessage(0);
}

// HKCU entries that let the user pick the bell's sound; a key that cannot be made ends it quietly.
void VNCviewerApp32::RegisterBellSound() {
  const win::HKEY user = win::HKEY_CURRENT_USER;
  win::RegKey label;
  if (label.Create(user, "AppEvents\\EventLabels\\VNCviewerBell") != win::ERROR_SUCCESS) return;
  label.SetString("", "Bell");
  win::RegKey app;
  if (app.Create(user, "AppEvents\\Schemes\\Apps\\VNCviewer") != win::ERROR_SUCCESS) return;
  win::RegKey bell;
  if (bell.Create(app.Get(), "VNCviewerBell") != win::ERROR_SUCCESS) return;
  bell.SetString("", "Bell");
  for (const char* scheme : {".current", ".default"}) {
    win::RegKey existing;
    // A scheme key that already exists is left untouched, so a sound the user picked survives the
    // next start.
    if (existing.Open(bell.Get(), scheme) == win::ERROR_SUCCESS) continue;
    win::RegKey sound;
    if (sound.Create(bell.Get(), scheme) != win::ERROR_SUCCESS) return;
    sound.SetString("", "ding.wav");
  }
}

void ViewerAppClientHooks::NewSocketConnection(std::unique_ptr<VSocket> socket, std::uint8_t kind) {
  VNCviewerApp32* app = SwapTarget();
  // The handle leaves the VSocket only when there is an application to take it. Otherwise the
  // socket object keeps it and goes with the unique_ptr when this method returns.
  const int handle = app != nullptr && socket ? socket->ReleaseHandle() : -1;
  if (handle < 0) return;
  t_swappedSessionRuns = app->StartSocketConnection(handle, kind, std::string(), UtcTimeNow(), 0);
}

void ViewerAppClientHooks::StartSocketConnection(std::unique_ptr<VSocket> socket, std::uint8_t kind,
                                                 const std::string& peerLogName, std::uint64_t startTick) {
  VNCviewerApp32* app = SwapTarget();
  const int handle = app != nullptr && socket ? socket->ReleaseHandle() : -1;
  if (handle < 0) return;
  // Unlike NewSocketConnection, this passes the partner's log name and start time for the
  // connection log, and hands kind on a second time as the swap kind.
  t_swappedSessionRuns = app->StartSocketConnection(handle, kind, peerLogName, UtcTimeOfTick(startTick), kind);
}

void ViewerAppClientHooks::RunViewerMessageLoop(vncServer& /*server*/) {
  if (!t_swappedSessionRuns) return;
  // Cleared before the loop runs, so one started session leads to one loop and a later call
  // without a new swap returns at once.
  t_swappedSessionRuns = false;
  RunSessionMessageLoop();
}

void ViewerAppClientHooks::WriteConnectionLog(const std::string& peerLogName, const std::tm& start, const std::tm& end) {
  ConnectionLog::Instance().Write(peerLogName, start, end);
}
