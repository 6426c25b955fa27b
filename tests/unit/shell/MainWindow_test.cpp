// The main window on a thread of its own, as the application main runs it, driven and read through
// the automation socket: the own ID and password, the copy buttons, Connect's boxes, a session to
// x11vnc by host and port, a hand-over's session kind, the host-mode close, the refusal texts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "morvex/ProcessMode.h"
#include "shell/SessionDialog.h"
#include "morvex/uiHelpers.h"
#include "shell/StrovinClient.h"
#include "morvex/vncServer.h"
#include "res/Cursors.h"
#include "res/dialogs.h"
#include "rfb/rfbproto.h"
#include "tests/support/CentralDouble.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/support/OwnAutomation.h"
#include "tests/support/RecordingOpener.h"
#include "tests/unit/gateway/strovin/strovin_test_support.h"
#include "tests/unit/gateway/wire/child_process.h"
#include "tests/unit/morvex/server_test_support.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "vncviewer/VNCviewerApp.h"
#include "win/res/Strings.h"
#include "win/ui/AutomationClient.h"
#include "win/ui/Clipboard.h"
#include "win/ui/Dialog.h"
#include "win/ui/MessageBox.h"
#include "win/ui/MessageQueue.h"
#include "win/sys/Registry.h"

namespace {

using nlohmann::json;

constexpr char kPassword[] = "secret12";
constexpr win::UINT kRun = win::WM_USER + 1;   // lParam: a std::function<void()> to run on the window's thread
constexpr win::UINT kSync = win::WM_USER + 2;  // posted after others: they were handled

class TestServer : public vncServer {
 public:
  TestServer() { SetUseGateway(false); }
  bool IsListening() override { return listening; }
  int ListeningPort() override { return listening ? port.load() : 0; }
  std::atomic<bool> listening{true};
  std::atomic<int> port{5900};
};

// The dialog's thread: a helper window to run work on, the dialog, and the application's loop.
class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto_ = testsupport::StartOwnAutomation();
    ASSERT_NE(auto_, nullptr);
    ViewerAppShell shell;
    shell.onViewerConnected = [this] { dialog_->OnViewerConnected(); };
    shell.onConnectFailed = [this] { dialog_->OnConnectFailed(); };
    app_ = std::make_unique<VNCviewerApp32>(&server_, std::move(shell));
    dialog_ = std::make_unique<SessionDialog>(&server_);
    dialog_->SetViewerApp(app_.get());
    dialog_->SetLumaroForm(lumaro_);
    loop_ = std::make_unique<uitest::LoopThread>(
        [this](win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l) -> win::LRESULT {
          if (m == kRun) {
            (*reinterpret_cast<std::function<void()>*>(l))();
            return 0;
          }
          if (m == kSync) {
            ++syncs_;
            return 0;
          }
          return win::DefWindowProc(h, m, w, l);
        },
        [this](win::HWND) {
          ASSERT_TRUE(dialog_->Create());
          created_ = true;
          win::MSG msg{};
          while (win::GetMessage(&msg, nullptr, 0, 0) > 0) {
            if (dialog_->PreTranslate(&msg)) continue;
            win::TranslateMessage(&msg);
            win::DispatchMessage(&msg);
          }
        });
    ASSERT_TRUE(servertest::WaitUntil([&] { return created_.load(); }));
    hwnd_ = reinterpret_cast<std::uint64_t>(dialog_->GetMainWindow());
  }
  void TearDown() override {
    if (dialog_) dialog_->EndSessions();
    Run([&] { win::DestroyWindow(dialog_->GetMainWindow()); });
    loop_.reset();
    dialog_.reset();
    app_.reset();
    auto_.reset();
    win::StopAutomation();
    win::SetUiLanguage(win::UiLanguage::English);
  }

  void Run(std::function<void()> work) { win::SendMessage(loop_->hwnd(), kRun, 0, reinterpret_cast<win::LPARAM>(&work)); }
  // Everything posted to the dialog's thread before now was handled.
  bool Sync() {
    const int before = syncs_.load();
    win::PostMessage(loop_->hwnd(), kSync, 0, 0);
    return servertest::WaitUntil([&] { return syncs_.load() > before; });
  }
  json Request(const json& request) { return auto_->Request(request); }
  json Control(int id) { return Request({{"op", "get"}, {"hwnd", hwnd_}, {"id", id}}).value("window", json::object()); }
  std::string Text(int id) { return Control(id).value("text", ""); }
  void Click(int id) {
    const json reply = Request({{"op", "click"}, {"hwnd", hwnd_}, {"id", id}});
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
  }
  void SetPartner(const std::string& text) {
    EXPECT_TRUE(Request({{"op", "set_text"}, {"hwnd", hwnd_}, {"id", IDC_MAIN_PARTNER}, {"text", text}}).value("ok", false));
  }
  std::uint64_t WaitForWindow(const std::string& title) {
    std::uint64_t found = 0;
    servertest::WaitUntil([&] {
      for (const json& w : Request({{"op", "windows"}}).value("windows", json::array()))
        if (w.value("text", "") == title && w.value("visible", false)) found = w["hwnd"].get<std::uint64_t>();
      return found != 0;
    });
    return found;
  }

  strovintest::TempTree tree_;  // HALVEK_ROOT, before anything reads the registry
  uitest::Watchdog watchdog_{std::chrono::seconds(120)};
  TestServer server_;
  std::unique_ptr<win::AutomationClient> auto_;
  std::unique_ptr<VNCviewerApp32> app_;
  std::unique_ptr<SessionDialog> dialog_;
  std::unique_ptr<uitest::LoopThread> loop_;
  std::atomic<int> syncs_{0};
  std::atomic<bool> created_{false};
  std::uint64_t hwnd_ = 0;
  bool lumaro_ = false;
};

// x11vnc on an Xvfb display, on 127.0.0.2: the main window refuses 127.0.0.1 as this machine.
class OtherLoopbackX11Vnc {
 public:
  explicit OtherLoopbackX11Vnc(const std::string& passwordFile) : display_(320, 200) {
    for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
      const int port = peers::FreeLoopbackPort();
      process_ = std::make_unique<peers::Process>(std::vector<std::string>{
          "x11vnc", "-display", display_.display(), "-rfbport", std::to_string(port), "-listen", "127.0.0.2",
          "-noipv6", "-rfbauth", passwordFile, "-forever", "-shared", "-nocursor", "-norc", "-nonap"});
      const auto line = process_->WaitForLine(
          peers::Stream::kErr, {"Listening for VNC connections on TCP port", "Address already in use"},
          peers::Millis(15000));
      if (line && line->find("Listening") != std::string::npos) port_ = port;
    }
  }
  int port() const { return port_; }

 private:
  peers::XvfbServer display_;
  std::unique_ptr<peers::Process> process_;
  int port_ = 0;
};

// A loopback port on 127.0.0.2 that nothing listens on: a connect there is refused at once.
int ClosedPort() { return peers::FreeLoopbackPort(); }

TEST_F(MainWindow, ShowsTheOwnIdGroupedAndThePasswordOfTheServersState) {
  struct IdCase {
    std::string id, shown;
  };
  for (const IdCase& c : {IdCase{"123456789", "123 456 789"}, IdCase{"1234", "1 234"}, IdCase{"12345", "12 345"},
                          IdCase{"123", "123"}, IdCase{"123456789012345", "123 456 789 012 345"},
                          IdCase{"1234567890123456", "1234567890123456"}, IdCase{"Strovin not running", "Strovin not running"},
                          IdCase{"127.0.0.1, 10.0.0.2", "127.0.0.1, 10.0.0.2"}}) {
    Run([&] { dialog_->SetIdText(c.id); });
    EXPECT_EQ(Text(IDC_MAIN_ID), c.shown) << c.id;
  }
  // Without the gateway the ID field shows the machine's addresses.
  EXPECT_NE(Text(IDC_MAIN_ID), "");
  struct PasswordCase {
    bool listening, hostMode;
    std::string shown;
  };
  for (const PasswordCase& c : {PasswordCase{true, false, server_.SessionPassword()},
                                PasswordCase{true, true, "**** (Host Mode)"},
                                PasswordCase{false, false, "no incoming connections"}}) {
    server_.listening = c.listening;
    Run([&] {
      server_.SetTrayIconVisible(c.hostMode);
      SessionDialog::UpdatePasswordField(&server_);
    });
    EXPECT_EQ(Text(IDC_MAIN_PASSWORD), c.shown);
    EXPECT_EQ(SessionDialog::PasswordFieldText(&server_), c.shown);
  }
  EXPECT_EQ(server_.SessionPassword().size(), 6u);
  Run([&] { server_.SetTrayIconVisible(false); });
}

TEST_F(MainWindow, CopiesOnlyAnIdOrAPasswordAndSaysSo) {
  struct Case {
    int field, button;
    std::string text, clipboard, status;
  };
  const Case cases[] = {
      {IDC_MAIN_ID, IDC_MAIN_COPY_ID, "123 456 789", "123456789", "ID copied"},
      {IDC_MAIN_ID, IDC_MAIN_COPY_ID, "Strovin not running", "", ""},
      {IDC_MAIN_ID, IDC_MAIN_COPY_ID, "127.0.0.1, 10.0.0.2", "", ""},
      {IDC_MAIN_PASSWORD, IDC_MAIN_COPY_PASSWORD, "F6DPAE", "F6DPAE", "Password copied"},
      {IDC_MAIN_PASSWORD, IDC_MAIN_COPY_PASSWORD, "**** (Host Mode)", "", ""},
      {IDC_MAIN_PASSWORD, IDC_MAIN_COPY_PASSWORD, "no incoming connections", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Run([&] {
      win::SetDlgItemText(dialog_->GetMainWindow(), c.field, c.text.c_str());
      win::SetDlgItemText(dialog_->GetMainWindow(), IDC_MAIN_STATUS, "");
      ASSERT_TRUE(win::OpenClipboard(nullptr));
      win::EmptyClipboard();
      win::SetClipboardData(win::CF_TEXT, "before");
      win::CloseClipboard();
    });
    Click(c.button);
    ASSERT_TRUE(Sync());
    std::string clip;
    win::GetClipboardData(win::CF_TEXT, clip);
    EXPECT_EQ(clip, c.clipboard.empty() ? "before" : c.clipboard);
    EXPECT_EQ(Text(IDC_MAIN_STATUS), c.status);
  }
}

// Each box of Connect, and back to idle: Connect shown, Abort hidden, the radios enabled.
TEST_F(MainWindow, ConnectRefusesWithItsBoxesAndGoesBackToIdle) {
  struct Case {
    std::string partner, box, caption;
  };
  const Case cases[] = {
      {"", "Please enter your partner's ID to connect.", "No Connection"},
      {"host:abc", "Invalid VNC server specified.\n\rServer should be of the form host:display.", "No Connection"},
      {"host::70000", "The port 70000 is not valid: a port is a number from 1 to 65535.", "No Connection"},
      {"host::0", "The port 0 is not valid: a port is a number from 1 to 65535.", "No Connection"},
      {"127.0.0.1", "Please enter your partner's ID to connect.", "No Connection"},
      {"localhost::5900", "Please enter your partner's ID to connect.", "No Connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partner);
    win::MessageBoxScript boxes;
    boxes.Push(win::IDOK);
    SetPartner(c.partner);
    Click(win::IDOK);
    ASSERT_TRUE(boxes.WaitForBoxes(1, std::chrono::seconds(10)));
    ASSERT_TRUE(Sync());
    const auto records = boxes.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, c.box);
    EXPECT_EQ(records[0].caption, c.caption);
    EXPECT_FALSE(dialog_->Connecting());
    EXPECT_TRUE(Control(win::IDOK).value("visible", false));
    EXPECT_FALSE(Control(IDC_MAIN_ABORT).value("visible", true));
    EXPECT_TRUE(Control(IDC_MAIN_KIND_CONTROL).value("enabled", false));
    EXPECT_EQ(app_->ConnectionCount(), 0);
    // The partner field has the keyboard again for the corrected text.
    bool focused = false, enabled = false;
    Run([&] {
      const win::HWND partner = win::GetDlgItem(dialog_->GetMainWindow(), IDC_MAIN_PARTNER);
      const win::HWND focus = win::GetFocus();
      focused = focus != nullptr && (focus == partner || win::GetParent(focus) == partner);
      enabled = win::IsWindowEnabled(dialog_->GetMainWindow()) != win::FALSE;
    });
    EXPECT_TRUE(focused);
    EXPECT_TRUE(enabled);
  }
}

// Another server on this machine is a partner: only the own server's port is refused as this
// machine, and a loopback address on another port is dialled.
TEST_F(MainWindow, ALoopbackPartnerOnAnotherPortIsDialled) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  win::MessageBoxScript boxes;
  boxes.SetAnswerer([](const win::MessageBoxRecord&) { return win::IDOK; });
  SetPartner("127.0.0.1::" + std::to_string(port));
  Click(win::IDOK);
  timeval wait{10, 0};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const int accepted = ::accept(listener, nullptr, nullptr);
  EXPECT_GE(accepted, 0) << "the loopback partner was not dialled";
  if (accepted >= 0) ::close(accepted);  // no greeting: the attempt fails
  ::close(listener);
  ASSERT_TRUE(servertest::WaitUntil([&] { return !dialog_->Connecting(); }));
  for (const auto& box : boxes.Records()) EXPECT_NE(box.text, "Please enter your partner's ID to connect.");
  dialog_->EndSessions();
}

// host:port to a real x11vnc: while its password is asked the attempt is under way (a second
// Connect gets its box, the connect controls are swapped); the password given, the session runs
// and the window goes back to idle; the typed text heads the recent partners.
TEST_F(MainWindow, ConnectsByHostAndPortToX11VncAndRefusesASecondConnectMeanwhile) {
  peers::TempDir dir;
  const std::string passwordFile = dir.path() + "/passwd";
  peers::MakePasswordFile(passwordFile, kPassword);
  OtherLoopbackX11Vnc x11vnc(passwordFile);
  ASSERT_NE(x11vnc.port(), 0);
  const std::string partner = "127.0.0.2::" + std::to_string(x11vnc.port());
  SetPartner(partner);
  Click(win::IDOK);
  const std::uint64_t ask = WaitForWindow("Halvek Remote - Session password");
  ASSERT_NE(ask, 0u);
  EXPECT_TRUE(dialog_->Connecting());
  EXPECT_FALSE(Control(win::IDOK).value("visible", true));
  EXPECT_TRUE(Control(IDC_MAIN_ABORT).value("visible", false));
  EXPECT_FALSE(Control(IDC_MAIN_KIND_CONTROL).value("enabled", true));
  {
    win::MessageBoxScript boxes;
    boxes.Push(win::IDOK);
    // Connect is hidden: the command comes as the keyboard's Enter or a hand-over would send it.
    Run([&] { win::PostMessage(dialog_->GetMainWindow(), win::WM_COMMAND, win::IDOK, 0); });
    ASSERT_TRUE(boxes.WaitForBoxes(1, std::chrono::seconds(10)));
    EXPECT_EQ(boxes.Records()[0].text,
              "Halvek Remote is already creating a connection. Please try again when the connection has been established.");
    EXPECT_EQ(boxes.Records()[0].caption, "Already connecting");
  }
  EXPECT_TRUE(dialog_->Connecting());
  EXPECT_TRUE(Request({{"op", "set_text"}, {"hwnd", ask}, {"id", 1015}, {"text", kPassword}}).value("ok", false));
  EXPECT_TRUE(Request({{"op", "click"}, {"hwnd", ask}, {"id", win::IDOK}}).value("ok", false));
  ASSERT_TRUE(servertest::WaitUntil([&] { return !dialog_->Connecting() && app_->ConnectionCount() == 1; }));
  ASSERT_TRUE(Sync());
  EXPECT_TRUE(Control(win::IDOK).value("visible", false));
  EXPECT_FALSE(Control(IDC_MAIN_ABORT).value("visible", true));
  json items = Request({{"op", "get"}, {"hwnd", hwnd_}, {"id", IDC_MAIN_PARTNER}}).value("window", json::object());
  EXPECT_EQ(items.value("text", ""), partner);
  dialog_->EndSessions();
  EXPECT_TRUE(servertest::WaitUntil([&] { return app_->ConnectionCount() == 0; }));
}

// A hand-over's options: the host and port go to the partner field and the kind checks exactly its
// radio; the kind a command string does not name stays the application's (file transfer here).
TEST_F(MainWindow, ConnectToIdWritesThePartnerAndChecksOnlyTheKindsRadio) {
  const int port = ClosedPort();
  struct Case {
    int kind;
    std::string text, partner;
    int radio;
  };
  const Case cases[] = {
      {kKindFileTransferOnly, "127.0.0.2::" + std::to_string(port), "127.0.0.2::" + std::to_string(port),
       IDC_MAIN_KIND_FILETRANSFER},
      {kKindRemoteControl, "-mode presentation 127.0.0.2::" + std::to_string(port),
       "127.0.0.2::" + std::to_string(port), IDC_MAIN_KIND_PRESENTATION},
      {kKindPresentation, "-mode remotecontrol 127.0.0.2", "127.0.0.2", IDC_MAIN_KIND_CONTROL},
      // A port below 100 stays a port (one colon would make it display 99, port 5999).
      {kKindRemoteControl, "127.0.0.2::99 -password handed", "127.0.0.2::99", IDC_MAIN_KIND_CONTROL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    VNCOptions options = app_->OptionsForSession();
    options.sessionKind = c.kind;
    app_->SetDefaultOptions(options);
    win::MessageBoxScript boxes;
    boxes.SetAnswerer([](const win::MessageBoxRecord&) { return win::IDOK; });
    Run([&] {
      win::CheckRadioButton(dialog_->GetMainWindow(), IDC_MAIN_KIND_PRESENTATION, IDC_MAIN_KIND_FILETRANSFER,
                            c.radio == IDC_MAIN_KIND_CONTROL ? IDC_MAIN_KIND_FILETRANSFER : IDC_MAIN_KIND_CONTROL);
      dialog_->ConnectToId(c.text);
    });
    // Nothing listens there: the attempt fails and the window is idle again.
    ASSERT_TRUE(servertest::WaitUntil([&] { return !dialog_->Connecting(); }));
    ASSERT_TRUE(Sync());
    EXPECT_EQ(Text(IDC_MAIN_PARTNER), c.partner);
    for (int radio : {IDC_MAIN_KIND_PRESENTATION, IDC_MAIN_KIND_CONTROL, IDC_MAIN_KIND_FILETRANSFER}) {
      win::UINT checked = 0;
      Run([&] { checked = win::IsDlgButtonChecked(dialog_->GetMainWindow(), radio); });
      EXPECT_EQ(checked, radio == c.radio ? win::BST_CHECKED : win::BST_UNCHECKED) << radio;
    }
    // The hand-over's options were that connection's: a later Connect answers with no old password.
    EXPECT_EQ(app_->OptionsForSession().password, "");
    dialog_->EndSessions();
  }
}

// A hand-over that chose "Optimize quality" (-quickoption 2): the next connection of this run, to the
// same partner or another, is made with that quality too; the handed-over password is not kept.
TEST_F(MainWindow, AHandedOverQualityStaysForTheNextConnectionsAndItsPasswordDoesNot) {
  const int port = ClosedPort();
  EXPECT_EQ(app_->OptionsForSession().preset, 0) << "automatic by default";
  win::MessageBoxScript boxes;
  boxes.SetAnswerer([](const win::MessageBoxRecord&) { return win::IDOK; });
  Run([&] { dialog_->ConnectToId("-quickoption 2 -password handed 127.0.0.2::" + std::to_string(port)); });
  ASSERT_TRUE(servertest::WaitUntil([&] { return !dialog_->Connecting(); }));
  ASSERT_TRUE(Sync());
  const VNCOptions next = app_->OptionsForSession();
  EXPECT_EQ(next.preset, 1);
  EXPECT_EQ(next.preferredEncoding, rfb::ZRLEEncoding);
  EXPECT_EQ(next.colourMode, 0) << "full colour";
  EXPECT_EQ(next.password, "");
  dialog_->EndSessions();
}

// In host mode the close box and minimise only hide the window; otherwise the close goes to the
// tray window (none here), and the window stays.
TEST_F(MainWindow, HostModeCloseAndMinimiseHideTheWindow) {
  struct Case {
    bool hostMode;
    json request;
    bool visibleAfter;
  };
  const Case cases[] = {
      {true, {{"op", "close"}}, false},
      {true, {{"op", "menu_click"}, {"command", win::SC_MINIMIZE}}, false},
      {false, {{"op", "close"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    Run([&] {
      server_.SetTrayIconVisible(c.hostMode);
      dialog_->ShowMainWindow();
    });
    ASSERT_TRUE(Request({{"op", "get"}, {"hwnd", hwnd_}}).value("window", json::object()).value("visible", false));
    json request = c.request;
    request["hwnd"] = hwnd_;
    Request(request);
    if (c.request.value("op", "") == "menu_click") {
      // No system menu item in the layer for minimise: the command as the frame would send it.
      Run([&] { win::PostMessage(dialog_->GetMainWindow(), win::WM_SYSCOMMAND, win::SC_MINIMIZE, 0); });
    }
    ASSERT_TRUE(Sync());
    EXPECT_EQ(Request({{"op", "get"}, {"hwnd", hwnd_}}).value("window", json::object()).value("visible", !c.visibleAfter),
              c.visibleAfter);
  }
  Run([&] { server_.SetTrayIconVisible(false); });
}

// Without a gateway ID there is nobody to invite: the box says so and nothing opens.
TEST_F(MainWindow, InvitingWithoutAGatewayIdShowsTheBoxAndOpensNothing) {
  std::atomic<int> opened{0};
  SessionDialog::SetOpenAddress([&](const std::string&) { ++opened; });
  win::MessageBoxScript boxes;
  boxes.Push(win::IDOK);
  Run([&] { dialog_->InvitePartner("Help", "Call me: $$link$$"); });
  ASSERT_EQ(boxes.Records().size(), 1u);
  EXPECT_EQ(boxes.Records()[0].text, "You have to use Strovin in order to invite other Halvek Remote users");
  EXPECT_EQ(boxes.Records()[0].caption, " Halvek Remote Info");
  EXPECT_EQ(opened.load(), 0);
  SessionDialog::SetOpenAddress({});
}

// The real Strovin, registered for this process, with the double as its server: the window's
// gateway tick starts it and shows what it gives.
class MainWindowGateway : public MainWindow {
 protected:
  void SetUp() override {
    ASSERT_TRUE(central_.Ok());
    strovintest::WriteFile(tree_.Bin() / "strovin.json", halvektest::RelayOnlyConfig(central_));
    const auto strovin = tree_.Bin() / "Strovin";
    std::error_code ec;
    std::filesystem::copy_file(STROVIN_EXE, strovin, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::filesystem::permissions(strovin, std::filesystem::perms::owner_all);
    win::HKEY key = nullptr;
    // A root process takes the gateway only from the machine-wide registration.
    const win::HKEY hive = geteuid() == 0 ? win::HKEY_LOCAL_MACHINE : win::HKEY_CURRENT_USER;
    ASSERT_EQ(win::RegCreateKeyEx(hive, StrovinClient::kGateKey, win::KEY_ALL_ACCESS, &key), 0);
    const std::string path = strovin.string();
    win::RegSetValueEx(key, "AppPath", win::REG_SZ, reinterpret_cast<const win::BYTE*>(path.c_str()),
                       static_cast<win::DWORD>(path.size() + 1));
    win::RegCloseKey(key);
    StrovinHooks hooks;
    hooks.serverPort = [] { return 5917; };
    StrovinClient::SetInstanceHooks(hooks);
    server_.SetUseGateway(true);
    MainWindow::SetUp();
  }
  void TearDown() override {
    MainWindow::TearDown();
    if (StrovinClient* client = StrovinClient::Existing()) {
      client->Shutdown();
      client->KillGatewayProcess(true);
    }
    StrovinClient::DestroyInstance();
    StrovinClient::SetInstanceHooks({});
  }

  halvektest::CentralDouble central_;
};

TEST_F(MainWindowGateway, ShowsTheGatewayIdGroupedCopiesItAndInvitesWithIt) {
  std::string id;
  ASSERT_TRUE(servertest::WaitUntil(
      [&] {
        const StrovinClient* client = StrovinClient::Existing();
        id = client != nullptr && client->GetNumericID() != 0 ? client->OwnId() : std::string();
        return !id.empty() && Text(IDC_MAIN_ID) == SessionDialog::GroupIdText(id);
      },
      std::chrono::seconds(60)))
      << Text(IDC_MAIN_ID);
  EXPECT_GE(id.size(), 4u);
  EXPECT_NE(Text(IDC_MAIN_ID), id) << "grouped by three";
  EXPECT_EQ(Text(IDC_MAIN_PASSWORD), server_.SessionPassword());
  EXPECT_EQ(Text(IDC_MAIN_READY), "Ready to connect");

  Click(IDC_MAIN_COPY_ID);
  ASSERT_TRUE(Sync());
  std::string clip;
  ASSERT_TRUE(win::GetClipboardData(win::CF_TEXT, clip));
  EXPECT_EQ(clip, id);
  EXPECT_EQ(Text(IDC_MAIN_STATUS), "ID copied");

  std::vector<std::string> opened;
  SessionDialog::SetOpenAddress([&](const std::string& address) { opened.push_back(address); });
  Run([&] {
    dialog_->InvitePartner("Help", "Call me: $$link$$ ($$link$$)");
    dialog_->InvitePartner();
  });
  SessionDialog::SetOpenAddress({});
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], "mailto:?subject=Help&body=Call me: " + id + " ($$link$$)");
  EXPECT_EQ(opened[1].rfind("mailto:?subject=Halvek Remote session&body=", 0), 0u) << opened[1];
  EXPECT_NE(opened[1].find("Lumaro"), std::string::npos) << opened[1];
}

// Without a test hook the invitation goes to the desktop's handler: a recording xdg-open first on
// PATH gets the mail address as its one argument; an invitation whose text would add a mail header
// of its own (an attachment) starts nothing.
TEST_F(MainWindowGateway, InvitationGoesToXdgOpenAsOneMailAddress) {
  std::string id;
  ASSERT_TRUE(servertest::WaitUntil(
      [&] {
        const StrovinClient* client = StrovinClient::Existing();
        id = client != nullptr && client->GetNumericID() != 0 ? client->OwnId() : std::string();
        return !id.empty();
      },
      std::chrono::seconds(60)));
  testsupport::RecordingOpener opener;
  ASSERT_TRUE(opener.Ready());
  Run([&] {
    dialog_->InvitePartner("Help&attach=/home/user/.ssh/id_rsa", "Call me: $$link$$");
    dialog_->InvitePartner("Help", "Call me: $$link$$ 'now'; $(id) & more");
  });
  const auto calls = opener.WaitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].args.size(), 1u);
  EXPECT_EQ(calls[0].args[0], "mailto:?subject=Help&body=Call me: " + id + " 'now'; $(id) & more");
}

// The Lumaro dialog: a custom logo beside the program is shown at its size and left in place, the
// custom texts replace the explanation and the title, and the link opens the product's address
// (none in this build), never its own text.
class MainWindowLumaro : public MainWindow {
 protected:
  void SetUp() override {
    logo_ = GetProgramFolder() + "logo.bmp";
    // The logo lies beside the executable, which every case's process shares: one case at a time.
    folderLock_ = open((logo_ + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(folderLock_, 0);
    ASSERT_EQ(flock(folderLock_, LOCK_EX), 0);
    WriteLogo(logo_, 40, 30);
    LumaroTexts texts;
    texts.explanation = "Call 555-0100 and read out the ID.";
    texts.title = "Example Support";
    EnterLumaroMode(texts);
    lumaro_ = true;
    MainWindow::SetUp();
  }
  void TearDown() override {
    MainWindow::TearDown();
    std::remove(logo_.c_str());
    if (folderLock_ >= 0) close(folderLock_);
  }
  // A 24-bit bottom-up picture, rows padded to four bytes.
  static void WriteLogo(const std::string& path, int width, int height) {
    const int stride = (width * 3 + 3) & ~3;
    std::string bytes(54 + static_cast<std::size_t>(stride * height), '\0');
    auto put = [&](std::size_t at, std::uint32_t v, int n) {
      for (int i = 0; i < n; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    bytes[0] = 'B';
    bytes[1] = 'M';
    put(2, static_cast<std::uint32_t>(bytes.size()), 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, static_cast<std::uint32_t>(width), 4);
    put(22, static_cast<std::uint32_t>(height), 4);
    put(26, 1, 2);
    put(28, 24, 2);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) put(54 + static_cast<std::size_t>(y * stride + x * 3), 0x2040E0, 3);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  std::string logo_;
  int folderLock_ = -1;
};

TEST_F(MainWindowLumaro, ShowsTheLogoAndCustomTextsKeepsTheFileAndTheLinkOpensNoText) {
  win::RECT logo{};
  Run([&] { win::GetClientRect(win::GetDlgItem(dialog_->GetMainWindow(), IDC_LUMARO_LOGO), &logo); });
  EXPECT_EQ(logo.right, 40);
  EXPECT_EQ(logo.bottom, 30);
  EXPECT_TRUE(FileExists(logo_)) << "the custom logo is read, not deleted";
  EXPECT_EQ(Text(IDC_LUMARO_EXPLANATION), "Call 555-0100 and read out the ID.");
  EXPECT_EQ(Request({{"op", "get"}, {"hwnd", hwnd_}}).value("window", json::object()).value("text", ""),
            "Example Support");
  std::vector<std::string> opened;
  std::mutex lock;
  SessionDialog::SetOpenAddress([&](const std::string& address) {
    std::lock_guard g(lock);
    opened.push_back(address);
  });
  Click(IDC_LUMARO_LINK);
  ASSERT_TRUE(Sync());
  SessionDialog::SetOpenAddress({});
  EXPECT_TRUE(opened.empty()) << opened.front();
}

// Over the link the pointer is the hand (the dialog answers the link's WM_SETCURSOR), over other
// controls their class's arrow; the window carries the program's icon.
TEST_F(MainWindowLumaro, TheLinkShowsTheHandAndTheWindowHasTheIcon) {
  win::HCURSOR overLink = nullptr, overId = nullptr;
  win::HICON icon = nullptr;
  Run([&] {
    const win::HWND main = dialog_->GetMainWindow();
    const win::LPARAM move = win::MAKELPARAM(static_cast<int>(win::HTCLIENT), static_cast<int>(win::WM_MOUSEMOVE));
    const win::HWND link = win::GetDlgItem(main, IDC_LUMARO_LINK);
    win::SetCursor(nullptr);
    win::SendMessage(link, win::WM_SETCURSOR, reinterpret_cast<win::WPARAM>(link), move);
    overLink = win::SetCursor(nullptr);
    const win::HWND id = win::GetDlgItem(main, IDC_LUMARO_EXPLANATION);
    win::SendMessage(id, win::WM_SETCURSOR, reinterpret_cast<win::WPARAM>(id), move);
    overId = win::SetCursor(nullptr);
    icon = reinterpret_cast<win::HICON>(win::SendMessage(main, win::WM_GETICON, win::ICON_BIG, 0));
  });
  EXPECT_EQ(overLink, win::LoadCursor(nullptr, win::IDC_HAND));
  EXPECT_EQ(overId, win::LoadCursor(nullptr, win::IDC_ARROW));
  EXPECT_EQ(icon, res::LoadIcon(res::kAppIcon));
  EXPECT_NE(icon, nullptr);
}

// The refusal texts of the gateway's connect reasons, as a connect by ID shows them, in both languages.
TEST(MainWindowTexts, RefusalTextOfEachConnectReason) {
  struct Case {
    std::string reason, english, spanish;
  };
  const Case cases[] = {
      {"offline", "The partner ID is not online.\n\nCheck the ID and that Halvek Remote is open on the other computer.",
       "El ID del equipo remoto no está en línea.\n\nCompruebe el ID y que Halvek Remote esté abierto en el otro equipo."},
      {"rate_limit", "Too many connection attempts. Wait a minute and try again.",
       "Demasiados intentos de conexión. Espere un minuto y vuelva a intentarlo."},
      {"timeout", "The partner did not respond. Try again.", "El equipo remoto no respondió. Vuelva a intentarlo."},
      {"security", "The secure connection with the partner could not be verified. The connection was cancelled.",
       "No se pudo verificar la conexión segura con el equipo remoto. Se canceló la conexión."},
      {"no_e2e", "The secure connection with the partner could not be verified. The connection was cancelled.",
       "No se pudo verificar la conexión segura con el equipo remoto. Se canceló la conexión."},
      {"no_server", "Not connected to the Halvek server. Check your Internet connection.",
       "Sin conexión con el servidor de Halvek. Compruebe su conexión a Internet."},
      {"no_gate", "The connection agent Strovin is not responding. Close and open Halvek Remote again.",
       "El agente de conexión Strovin no responde. Cierre y vuelva a abrir Halvek Remote."},
      {"something new", "Could not connect to the partner.", "No se pudo conectar con el equipo remoto."},
  };
  for (const Case& c : cases) {
    win::SetUiLanguage(win::UiLanguage::English);
    EXPECT_EQ(SessionDialog::ConnectRefusalText(c.reason), c.english) << c.reason;
    win::SetUiLanguage(win::UiLanguage::Spanish);
    EXPECT_EQ(SessionDialog::ConnectRefusalText(c.reason), c.spanish) << c.reason;
  }
  win::SetUiLanguage(win::UiLanguage::English);
}

TEST(MainWindowTexts, PartnerTextTypedInGroupsLosesItsBlanks) {
  struct Case {
    std::string typed, read;
  };
  for (const Case& c : {Case{"123 456 789", "123456789"}, Case{"#12 34", "#1234"}, Case{"  ", "  "},
                        Case{"my host:1", "my host:1"}, Case{"12 34:1", "12 34:1"}, Case{"#", "#"}}) {
    EXPECT_EQ(SessionDialog::NormalisePartnerText(c.typed), c.read) << c.typed;
  }
}

}  // namespace
