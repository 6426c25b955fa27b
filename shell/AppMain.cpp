// The application main: the ini switches, the single instance and the hand-over to the first one,
// the construction order, the main thread's message loop and the shut-down order.
#include "shell/AppMain.h"
#include "shell/ServiceControl.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "morvex/HalvekInfo.h"
#include "morvex/ProcessMode.h"
#include "shell/AppClientHooks.h"
#include "vncviewer/support/ReconnectWait.h"
#include "vncviewer/support/SessionNote.h"
#include "shell/ClipFilesReader.h"
#include "morvex/vncClipFiles.h"
#include "morvex/vncDesktopWallpaper.h"
#include "shell/AppHost.h"
#include "shell/AboutBox.h"
#include "shell/AppMainParts.h"
#include "shell/ReconnectAutostart.h"
#include "shell/CommandLine.h"
#include "shell/SessionDialog.h"
#include "shell/StrovinClient.h"
#include "shell/vncMenu.h"
#include "morvex/uiHelpers.h"
#include "morvex/uiTheme.h"
#include "morvex/vncClientThread.h"
#include "morvex/vncKeymap.h"
#include "morvex/vncLog.h"
#include "morvex/vncServer.h"
#include "morvex/UserDesktop.h"
#include "vncviewer/ConnectionLog.h"
#include "vncviewer/VNCviewerApp.h"
#include "vncviewer/ViewerWindows.h"
#include "win/core/Clock.h"
#include "win/display/Screen.h"
#include "win/display/X11Presenter.h"
#include "win/ui/Automation.h"
#include "win/ui/Controls.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/RemoteWindows.h"
#include "win/ui/Tray.h"
#include "win/ui/Window.h"

namespace {

constexpr win::DWORD kHandOverWaitMs = 5000;
constexpr win::DWORD kOwnHandOverDelayMs = 3000;
constexpr unsigned kReconnectEndMs = 10000;
constexpr char kStrovinControlWindow[] = "StrovinControl";
constexpr win::WPARAM kStrovinQuitCommand = 4030;

// SIGTERM and SIGINT end the program as its tray window's close would, also while sessions run.
std::atomic<bool> g_stopSignalled{false};
extern "C" void OnStopSignal(int) { g_stopSignalled = true; }

class StopSignalWatch {
 public:
  explicit StopSignalWatch(win::HWND tray) : tray_(tray), mainThread_(win::GetCurrentThreadId()) {
    thread_ = std::thread([this] {
      while (!done_) {
        if (g_stopSignalled.exchange(false)) {
          if (tray_ == nullptr || !win::PostMessage(tray_, kMsgTrayQuit, 0, 0))
            win::PostThreadMessage(mainThread_, win::WM_QUIT, 0, 0);
        }
        win::Sleep(100);
      }
    });
  }
  ~StopSignalWatch() {
    done_ = true;
    thread_.join();
  }

 private:
  win::HWND tray_;
  win::DWORD mainThread_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// A later instance's request goes to the first instance's tray window. A missing
// window is no error: the first instance may still be starting.
int HandOverToFirstInstance(const std::string* modeWord, const std::string* handover) {
  if (IsServiceMode()) return 0;
  const win::HWND tray = win::FindWindow(kTrayWindowName, kTrayWindowName);
  const std::string mode = modeWord != nullptr ? *modeWord : std::string();
  if (mode == "1") {
    const std::string text = handover != nullptr ? *handover : std::string();
    win::COPYDATASTRUCT data{0, static_cast<win::DWORD>(text.size() + 1), const_cast<char*>(text.c_str())};
    if (tray != nullptr) win::SendMessage(tray, win::WM_COPYDATA, 0, reinterpret_cast<win::LPARAM>(&data));
    win::Sleep(kHandOverWaitMs);
    return 0;
  }
  if (mode == "rc") {
    if (tray != nullptr) win::SendMessage(tray, kMsgTrayRcMode, 0, 0);
    win::Sleep(kHandOverWaitMs);
    return 0;
  }
  if (tray != nullptr) win::PostMessage(tray, win::WM_COMMAND, kCmdShowMainWindow, 0);
  return 0;
}

// Whether this process started Strovin: only a gateway client that exists can have done so.
bool StartedStrovin() {
  const StrovinClient* client = StrovinClient::Existing();
  return client != nullptr && client->StartedGateway();
}

void TellStrovinToQuit(vncServer& server) {
  if (!ShouldTellStrovinToQuit(server.UseGateway(), StartedStrovin(), IsOneShotPartnerMode())) return;
  if (win::HWND control = win::FindWindow(kStrovinControlWindow, kStrovinControlWindow))
    win::PostMessage(control, win::WM_COMMAND, kStrovinQuitCommand, 0);
}

}  // namespace

bool PasswordAnnounceAsked() {
  const char* asked = std::getenv(kPrintPasswordVariable);
  return asked != nullptr && std::string(asked) == "1";
}

namespace {

// The listening port on stdout; the session password too when asked (a start from a terminal or a
// script): an autostart's stdout ends in a session log or the journal.
void Announce(vncServer& server) {
  if (!server.IsListening()) return;
  if (server.SessionPassword().empty()) std::fprintf(stderr, "Orvane: no session password could be made\n");
  std::printf("port %d\n", server.ListeningPort());
  if (PasswordAnnounceAsked()) std::printf("password %s\n", server.SessionPassword().c_str());
  std::fflush(stdout);
}

int RunMessageLoop(vncServer& server, SessionDialog& mainWindow) {
  win::MSG msg{};
  while (!server.QuitRequested()) {
    const win::BOOL got = win::GetMessage(&msg, nullptr, 0, 0);
    if (got == 0) return static_cast<int>(msg.wParam);
    if (got < 0) break;
    if (mainWindow.PreTranslate(&msg)) continue;  // the main window's dialog keys
    win::TranslateMessage(&msg);
    win::DispatchMessage(&msg);
  }
  return 0;
}

}  // namespace

int AppMain(const std::string* modeWord, const OptionMap* options, const std::string* handover) {
  const std::string mode = modeWord != nullptr ? *modeWord : std::string();
  ApplyIniSwitches(ReadIniSwitches(GetProgramFolder() + kIniFileName), IsLumaroMode());
  // A one-shot partner viewer may run beside the interactive instance.
  if (!CreateInstanceLock() && !IsOneShotPartnerMode()) return HandOverToFirstInstance(modeWord, handover);
  // This start is the one a past restart's one-shot autostart entry asked for (or made it needless).
  if (!IsServiceMode() && !IsOneShotPartnerMode()) restart::ForgetReconnectStart();
  CatchStopSignals();
  // Losing the X display (log-out, the X server ended) ends the program as the stop signal does.
  win::SetDisplayLostHandler([] { g_stopSignalled = true; });
  // Asked for by tests: boxes of any thread (a viewer's refusal, say) wait for their answer there.
  if (const char* asked = std::getenv("HALVEK_AUTOMATION"); asked != nullptr && std::string(asked) == "1")
    win::StartAutomation();
  InstallUserImpersonation();  // look-ups of user folders act as the console user in service mode
  RestoreDesktopLeftHidden();  // a run that crashed while sessions hid the wallpaper
  SetInfoValue(kInfoKeyVersion, GetVersionString());
  auto server = std::make_unique<vncServer>();
  vncClientThread::Install(*server);
  // A partner's Ctrl+Alt+Del reaches the logon desktop's windows as the system's own sequence, and
  // the display as the chord, where the desktop's own handler takes it.
  vncKeymap::SetCtrlAltDelHandler([] {
    SimulateCtrlAltDel();
    InjectCtrlAltDel();
  });
  server->SetAppName("Orvane");
  vnclog.Print(LL_ERROR, VNCLOG("server created ok"));
  // Under the service the records go to the console user's folder, written as that user.
  ConnectionLog::Instance().SetServiceMode(IsServiceMode());
  ConnectionLog::Instance().SetImpersonation({&BeginUserImpersonation, &EndImpersonation});
  // The shared drawing objects: made once, kept until the process ends.
  UiBackgroundBitmap();
  UiMenuBrush();
  UiHighlightBrush();
  // The tray window gives the server its settings: the listener opens here.
  AppHost appHost(server.get());
  server->SetHost(&appHost);
  // The gateway client is made when the settings first apply; the viewer reaches it through this.
  StrovinClient::SetInstanceHooks(appHost.GatewayHooks());
  static AppViewerGateway viewerGateway;
  ViewerGateway::Install(&viewerGateway);
  auto tray = std::make_unique<vncMenu>(server.get());
  appHost.SetTray(tray.get());
  tray->Properties().SetHost(&appHost);
  tray->CreateTrayWindow();
  if (IsOneShotPartnerMode()) server->SetListening(false);  // that process only views
  const bool presenter = win::StartPresenter();
  if (presenter) win::StartDesktopTray();  // the icon added above shows on the desktop's tray
  win::RegisterControlClasses();  // from here on message boxes show on the display
  ViewerAppShell shell;
  shell.serviceMode = [] { return IsServiceMode(); };
  shell.portable = IsNoSaveMode();
  shell.viewerDefaults = [&appHost] { return appHost.CurrentViewerDefaults(); };
  shell.launchVisor = [](const std::string& host, int) { return HalvekLaunchVisor(host); };
  shell.onViewerConnected = [] {
    if (SessionDialog* dialog = SessionDialog::Current()) dialog->OnViewerConnected();
  };
  shell.onStatusText = [](const std::string& text) {
    if (SessionDialog* dialog = SessionDialog::Current()) dialog->SetStatusText(text);
  };
  shell.onSessionEnded = [] {
    if (SessionDialog* dialog = SessionDialog::Current()) dialog->OnSessionEnded();
  };
  shell.onConnectFailed = [] {
    if (SessionDialog* dialog = SessionDialog::Current()) dialog->OnConnectFailed();
  };
  shell.reconnectAttempt = [] { return IsReconnectAttemptRunning(); };
  sessionnote::SetSender([](const std::string& text, const std::string& tag) {
    StrovinClient* client = StrovinClient::Existing();
    return client != nullptr && client->SendOneShot(text, tag);
  });
  auto viewerApp = std::make_unique<VNCviewerApp32>(server.get(), std::move(shell));
  SetAboutBoxHook([about = std::make_shared<AboutBox>()] { about->Show(); });  // a session frame's command 137
  SetClientHooks(&TheAppClientHooks());
  AppClientHooks::ConnectFileTransferLog();
  vncClipFiles::SetUserReader(ReadClipFilesAsUser);  // the service reads the user's clipboard through a child
  if (mode == "installation") ApplyInstallation(tray->Properties(), options);
  InitDpiScale();
  tray->ShowTrayIcon((server->TrayIconVisible() || IsRcMode()) && !IsOneShotPartnerMode());
  auto mainWindow = std::make_unique<SessionDialog>(server.get());
  mainWindow->SetViewerApp(viewerApp.get());
  // A partner given at the start goes through the tray window, as a second instance's does.
  if (mode == "1") {
    win::Sleep(kOwnHandOverDelayMs);
    mainWindow->Create();
    const std::string text = handover != nullptr ? *handover : std::string();
    win::COPYDATASTRUCT data{0, static_cast<win::DWORD>(text.size()), const_cast<char*>(text.c_str())};
    if (tray->GetTrayWindow() != nullptr)
      win::SendMessage(tray->GetTrayWindow(), win::WM_COPYDATA, 0, reinterpret_cast<win::LPARAM>(&data));
  } else {
    mainWindow->Create();
  }
  const bool screenSaverOff = SuspendScreenSaver();
  Announce(*server);

  int exitCode = 0;
  {
    StopSignalWatch signals(tray->GetTrayWindow());
    exitCode = RunMessageLoop(*server, *mainWindow);
  }

  // Shut-down, in order.
  vnclog.Print(LL_ERROR, VNCLOG("shutting down server"));
  if (screenSaverOff) RestoreScreenSaver();
  EndServiceSwitch();  // a pending switch's answer would reach the settings that go now
  appHost.SetTray(nullptr);
  tray.reset();                 // its viewer sessions end with it
  if (StrovinClient* client = StrovinClient::Existing()) client->Shutdown();  // its close tag goes first
  TellStrovinToQuit(*server);
  mainWindow->EndSessions();  // the main window's connect threads, before their application goes
  // The countdown's attempts use the application (and through it the server): they end first.
  viewerApp->StopAllConnections();
  if (!EndReconnectWait(kReconnectEndMs)) vnclog.Print(LL_ERROR, VNCLOG("reconnect countdown did not end"));
  viewerApp.reset();
  SetAboutBoxHook(nullptr);
  sessionnote::SetSender(nullptr);
  ViewerGateway::Install(nullptr);
  StrovinClient::DestroyInstance();
  CloseInstanceLock();
  mainWindow.reset();
  // The bitmap and brushes live until the process ends.
  server->SetHost(nullptr);
  server.reset();  // each served session's end still closes its panel, transfers and tools
  SetClientHooks(nullptr);
  if (presenter) {
    win::StopDesktopTray();
    win::StopPresenter();
  }
  win::SetDisplayLostHandler(nullptr);
  return exitCode;
}
