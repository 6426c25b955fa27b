// The tray window on the test's own thread with an injected clock: the icon's click rules, the menu
// read and chosen through the automation socket while it is open, the close rules, the server's
// client notices and the user change.
#include <atomic>
#include <future>
#include <map>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "morvex/ProcessMode.h"
#include "shell/vncMenu.h"
#include "shell/vncPropertiesSheet.h"
#include "morvex/vncServer.h"
#include "morvex/vsocketAddresses.h"
#include "res/dialogs.h"
#include "tests/peers/support/Programs.h"
#include "tests/support/OwnAutomation.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/core/Clock.h"
#include "win/display/Screen.h"
#include "win/display/VirtualDesktop.h"
#include "win/sys/RegKey.h"
#include "win/ui/Automation.h"
#include "win/ui/Controls.h"
#include "win/res/Strings.h"
#include "win/ui/Menu.h"
#include "win/ui/MessageBox.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/RegisteredMessages.h"
#include "win/ui/Tray.h"
#include "win/ui/Window.h"

namespace {

using nlohmann::json;

// Served viewers counted by the test; the kills are only counted.
class CountedServer : public vncServer {
 public:
  int AuthClientCount() override { return auth; }
  void KillAuthClients() override { ++killsAuth; }
  void KillUnauthClients() override { ++killsUnauth; }
  std::atomic<int> auth{0};
  std::atomic<int> killsAuth{0};
  std::atomic<int> killsUnauth{0};
};

// How the program was set to start with the system.
class StartModeHost : public vncServerOnlyHost {
 public:
  int StartMode() override { return mode; }
  int mode = 0;
};

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(kPortBaseVariable, std::to_string(peers::FreeLoopbackPort()).c_str(), 1);
    auto_ = testsupport::StartOwnAutomation();
    ASSERT_NE(auto_, nullptr);
    server_.SetHost(&host_);
    tray_ = std::make_unique<vncMenu>(&server_);
    tray_->SetUserNameReader([this] { return user_; });
    ASSERT_TRUE(tray_->CreateTrayWindow());
    hwnd_ = tray_->GetTrayWindow();
    // Sees every message the window gets; an opening menu is handed to onMenu.
    g_self = this;
    old_ = reinterpret_cast<win::WNDPROC>(
        win::SetWindowLongPtr(hwnd_, win::GWLP_WNDPROC, reinterpret_cast<win::LONG_PTR>(&Tray::Spy)));
  }
  void TearDown() override {
    tray_.reset();
    server_.SetHost(nullptr);
    g_self = nullptr;
    auto_.reset();
    win::StopAutomation();
    SetRcMode(false);
    ::unsetenv(kPortBaseVariable);
  }

  static win::LRESULT Spy(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
    Tray* self = g_self;
    if (self != nullptr) {
      if (message == win::WM_COMMAND && wParam == kCmdShowMainWindow) ++self->mainWindowAsked_;
      if (message == win::WM_COMMAND || message == win::WM_USERCHANGED) {
        self->seen_.push_back(message == win::WM_COMMAND ? static_cast<unsigned>(wParam) : 0u);
        if (self->swallowCommands_ && message == win::WM_COMMAND) return 0;  // no modal dialog here
      }
      if (message == win::WM_INITMENUPOPUP) {
        ++self->menusOpened_;
        if (self->onMenu_) {
          self->onMenu_();
        } else {
          win::EndMenu();
        }
      }
    }
    return win::CallWindowProc(self != nullptr ? self->old_ : nullptr, hwnd, message, wParam, lParam);
  }

  // Runs what is due on the test's clock; true once WM_QUIT came.
  bool Pump() {
    win::MSG msg{};
    for (int n = 0; n < 1000 && win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE); ++n) {
      if (msg.message == win::WM_QUIT) quit_ = true;
      else win::DispatchMessage(&msg);
    }
    return quit_;
  }
  void Advance(std::uint64_t ms) {
    clock_.Advance(ms);
    Pump();
  }
  void Click(win::UINT mouse) {
    ASSERT_TRUE(win::ClickTrayIcon(hwnd_, kTrayIconId, mouse));
    Pump();
  }
  // The open menu's items by command, as automation reads them.
  std::map<unsigned, json> OpenMenuItems() {
    std::map<unsigned, json> items;
    const json reply = auto_->Request({{"op", "menus"}});
    for (const json& menu : reply.value("menus", json::array()))
      for (const json& item : menu.value("items", json::array()))
        if (!item.value("separator", false)) items[item["id"].get<unsigned>()] = item;
    return items;
  }
  const win::TrayIconInfo* Icon() {
    icons_ = win::GetTrayIcons();
    for (const win::TrayIconInfo& icon : icons_)
      if (icon.hwnd == hwnd_ && icon.id == kTrayIconId) return &icon;
    return nullptr;
  }

  static inline Tray* g_self = nullptr;
  uitest::TempRoot root_;
  uitest::Watchdog watchdog_{std::chrono::seconds(100)};
  win::FakeClock clock_{1000};
  win::ScopedClock scopedClock_{clock_};
  std::unique_ptr<win::AutomationClient> auto_;
  StartModeHost host_;
  CountedServer server_;
  std::string user_ = "alice";
  std::unique_ptr<vncMenu> tray_;
  win::HWND hwnd_ = nullptr;
  win::WNDPROC old_ = nullptr;
  std::function<void()> onMenu_;
  std::vector<win::TrayIconInfo> icons_;
  std::vector<unsigned> seen_;  // commands, and 0 for each WM_USERCHANGED
  bool swallowCommands_ = false;
  int mainWindowAsked_ = 0;
  int menusOpened_ = 0;
  bool quit_ = false;
};

// A single left click opens the menu once 500 ms passed; a second click before that is a double
// click, which asks for the main window and opens no menu; the right button opens it at once.
TEST_F(Tray, ClicksOnTheIconFollowTheHalfSecondRule) {
  struct Step {
    std::uint64_t advanceMs;  // before the click
    win::UINT mouse;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int menusRightAfter;  // before any further time passes
    int menus;
    int mainWindow;
  };
  const Case cases[] = {
      {"single", {{0, win::WM_LBUTTONUP}}, 0, 1, 0},
      {"double within 499 ms", {{0, win::WM_LBUTTONUP}, {499, win::WM_LBUTTONUP}}, 0, 0, 1},
      {"two clicks 500 ms apart", {{0, win::WM_LBUTTONUP}, {500, win::WM_LBUTTONUP}}, 1, 2, 0},
      {"right button", {{0, win::WM_RBUTTONUP}}, 1, 1, 0},
      {"button down only", {{0, win::WM_LBUTTONDOWN}}, 0, 0, 0},
      {"triple", {{0, win::WM_LBUTTONUP}, {100, win::WM_LBUTTONUP}, {100, win::WM_LBUTTONUP}}, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    menusOpened_ = mainWindowAsked_ = 0;
    for (const Step& step : c.steps) {
      Advance(step.advanceMs);
      Click(step.mouse);
    }
    EXPECT_EQ(menusOpened_, c.menusRightAfter);
    Advance(kTrayClickMs - 1);
    const int beforeDue = menusOpened_;
    Advance(1);
    Advance(2000);  // nothing else is pending
    EXPECT_EQ(menusOpened_, c.menus);
    EXPECT_EQ(mainWindowAsked_, c.mainWindow);
    if (c.menus > c.menusRightAfter) {
      EXPECT_EQ(beforeDue, c.menus - 1) << "the menu opened before 500 ms";
    }
  }
  EXPECT_FALSE(quit_);
}

// The menu as it opens: its items and texts, Kill All Clients as the settings' own pages are
// restricted (to administrators only while "AllowProperties" is on), Close by the closing rule;
// the icon's image and tip follow the served viewers.
TEST_F(Tray, TheMenuStatesFollowTheSettingsAndTheIconTheSessions) {
  struct Case {
    const char* name;
    int clients;
    bool allowProperties;
    bool admin;
    int startMode;
    bool allowShutdown;
    bool killGrey;
    bool closeGrey;
  };
  const Case cases[] = {
      {"a session, defaults", 1, false, false, 0, true, false, false},
      {"a session, settings for administrators, a user", 1, true, false, 0, false, true, false},
      {"service installed, an administrator, shut-down forbidden", 2, true, true, 2, false, false, true},
      {"start-up shortcut, shut-down allowed", 0, false, false, 1, true, false, false},
      {"start-up shortcut, shut-down forbidden", 0, false, false, 1, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static bool admin = false;
    admin = c.admin;
    static const vncSheetSystem answers{[] { return admin; }, [] { return false; }, [] { return false; }};
    SetSheetSystem(&answers);
    server_.auth = c.clients;
    host_.mode = c.startMode;
    tray_->Properties().EditMachine().allowProperties = c.allowProperties;
    tray_->Properties().EditMachine().allowShutdown = c.allowShutdown;
    // As the server posts when a viewer comes or goes.
    win::PostMessage(hwnd_, c.clients > 0 ? kMsgClientAuthenticated : kMsgClientRemoved, 0, 0);
    Pump();
    const win::TrayIconInfo* icon = Icon();
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->icon, c.clients > 0 ? tray_->ConnectedIcon() : tray_->IdleIcon());
    // No gateway ID yet, and the listener on loopback only (the settings' default): it is reached
    // at the loopback address alone, whatever the interfaces.
    ASSERT_TRUE(server_.LoopbackOnly());
    EXPECT_EQ(icon->tip, "Halvek Remote - 127.0.0.1");

    std::map<unsigned, json> items;
    onMenu_ = [&] {
      items = OpenMenuItems();
      win::EndMenu();
    };
    Click(win::WM_RBUTTONUP);
    ASSERT_EQ(items.size(), 7u);
    EXPECT_EQ(items[40518]["text"], "Request Connection");
    EXPECT_EQ(items[40001]["text"], "&List Clients");
    EXPECT_EQ(items[2056]["text"], "&Options");
    EXPECT_EQ(items[40514]["text"], "Halvek Remote Website");
    EXPECT_EQ(items[40005]["text"], "&About Halvek Remote");
    EXPECT_EQ(items[ID_TRAY_KILL_CLIENTS]["text"], "&Kill All Clients");
    EXPECT_EQ(items[ID_TRAY_KILL_CLIENTS]["grayed"], c.killGrey);
    EXPECT_EQ(items[ID_TRAY_CLOSE]["text"], "&Close Halvek Remote");
    EXPECT_EQ(items[ID_TRAY_CLOSE]["grayed"], c.closeGrey);
    for (const auto& [id, item] : items) EXPECT_TRUE(item["ownerdraw"].get<bool>()) << id;

    // Choosing Kill All Clients, when it can be chosen, ends every served viewer.
    server_.killsAuth = server_.killsUnauth = 0;
    onMenu_ = [&] {
      const json reply = auto_->Request({{"op", "pick_menu"}, {"command", ID_TRAY_KILL_CLIENTS}});
      if (!reply.value("ok", false)) win::EndMenu();
    };
    Click(win::WM_RBUTTONUP);
    EXPECT_EQ(server_.killsAuth.load(), c.killGrey ? 0 : 1);
    EXPECT_EQ(server_.killsUnauth.load(), c.killGrey ? 0 : 1);
  }
  SetSheetSystem(nullptr);
  EXPECT_FALSE(quit_);
}

// Desktops that show the icon's menu themselves get the same popup, whose states its window sets
// as it opens (WM_INITMENUPOPUP), as the right click's popup has them.
TEST_F(Tray, TheIconCarriesItsPopupWhoseStatesAreSetAsItOpens) {
  const win::TrayIconInfo* icon = Icon();
  ASSERT_NE(icon, nullptr);
  const win::HMENU menu = icon->menu;
  ASSERT_NE(menu, nullptr);
  int commands = 0;
  for (const win::MenuItemInfo& item : win::DescribeMenu(menu))
    if ((item.flags & win::MF_SEPARATOR) == 0) ++commands;
  EXPECT_EQ(commands, 7);
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    host_.mode = 1;
    tray_->Properties().EditMachine().allowShutdown = allowed;
    win::SendMessage(hwnd_, win::WM_INITMENUPOPUP, reinterpret_cast<win::WPARAM>(menu), 0);
    EXPECT_EQ((win::GetMenuState(menu, ID_TRAY_CLOSE, win::MF_BYCOMMAND) & win::MF_GRAYED) != 0, !allowed);
  }
}

// Closing ends the program only without sessions and while closing is allowed: with a session the
// program keeps running, and a forbidden close is greyed in the menu and ignored as a message.
TEST_F(Tray, TheCloseRules) {
  struct Case {
    const char* name;
    int clients;
    int startMode;
    bool allowShutdown;
    bool fromMenu;
  };
  const Case cases[] = {
      {"a session running", 1, 0, true, false},
      {"a session running, from the menu", 1, 0, true, true},
      {"service installed, shut-down forbidden", 0, 2, false, false},
      {"service installed, shut-down forbidden, from the menu", 0, 2, false, true},
      {"start-up shortcut, shut-down forbidden", 0, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.auth = c.clients;
    host_.mode = c.startMode;
    tray_->Properties().EditMachine().allowShutdown = c.allowShutdown;
    win::PostMessage(hwnd_, kMsgClientRemoved, 0, 0);
    Pump();
    if (c.fromMenu) {
      bool picked = false;
      onMenu_ = [&] {
        picked = auto_->Request({{"op", "pick_menu"}, {"command", ID_TRAY_CLOSE}}).value("ok", false);
        if (!picked) win::EndMenu();
      };
      Click(win::WM_RBUTTONUP);
      EXPECT_EQ(picked, c.startMode == 0 || c.allowShutdown) << "a greyed Close was chosen";
    } else {
      win::PostMessage(hwnd_, win::WM_CLOSE, 0, 0);
    }
    EXPECT_FALSE(Pump());
    EXPECT_FALSE(server_.QuitRequested());
    EXPECT_TRUE(win::IsWindow(hwnd_));
  }

  // Closing as allowed: quit flag, settings saved, WM_QUIT 0.
  server_.auth = 0;
  host_.mode = 2;
  tray_->Properties().EditMachine().allowShutdown = true;
  tray_->Properties().EditUser().connectionLogging = false;
  win::PostMessage(hwnd_, win::WM_CLOSE, 0, 0);
  EXPECT_TRUE(Pump());
  EXPECT_TRUE(server_.QuitRequested());
  win::RegKey key;
  ASSERT_EQ(key.Open(win::HKEY_CURRENT_USER, kSettingsKey, win::KEY_READ), win::ERROR_SUCCESS);
  win::DWORD value = 1, size = sizeof value, type = 0;
  ASSERT_EQ(win::RegQueryValueEx(key.Get(), "ConnectionLogging", &type, reinterpret_cast<win::BYTE*>(&value), &size),
            win::ERROR_SUCCESS);
  EXPECT_EQ(value, 0u) << "the settings were not saved on close";
}

TEST_F(Tray, AStopRequestEndsTheProgramAlsoWithASessionRunning) {
  server_.auth = 1;
  host_.mode = 2;
  tray_->Properties().EditMachine().allowShutdown = false;
  win::PostMessage(hwnd_, win::WM_CLOSE, 0, 0);
  EXPECT_FALSE(Pump());
  win::PostMessage(hwnd_, kMsgTrayQuit, 0, 0);
  EXPECT_TRUE(Pump());
  EXPECT_TRUE(server_.QuitRequested());
}

// Another logged-on user: the icon comes again and the settings are read again from the user's
// tree; the same user changes nothing.
TEST_F(Tray, AUserChangeReloadsTheSettingsAndAddsTheIconAgain) {
  ASSERT_TRUE(tray_->Properties().User().connectionLogging);
  {
    win::RegKey key;
    ASSERT_EQ(key.Create(win::HKEY_CURRENT_USER, kSettingsKey), win::ERROR_SUCCESS);
    const win::DWORD off = 0;
    ASSERT_EQ(win::RegSetValueEx(key.Get(), "ConnectionLogging", win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&off),
                                 sizeof off),
              win::ERROR_SUCCESS);
  }
  struct Case {
    const char* user;
    bool reloaded;
  };
  for (const Case& c : {Case{"alice", false}, Case{"bob", true}}) {
    SCOPED_TRACE(c.user);
    user_ = c.user;
    // Gone with a restarted shell, as it were: only a real change adds it again.
    win::NOTIFYICONDATA gone{};
    gone.hWnd = hwnd_;
    gone.uID = kTrayIconId;
    win::Shell_NotifyIcon(win::NIM_DELETE, &gone);
    win::PostMessage(hwnd_, win::WM_USERCHANGED, 0, 0);
    Pump();
    EXPECT_EQ(tray_->Properties().User().connectionLogging, !c.reloaded);
    EXPECT_EQ(Icon() != nullptr, c.reloaded);
  }
  // A restarted shell asks every program for its icon again.
  win::PostMessage(hwnd_, win::RegisterWindowMessage("TaskbarCreated"), 0, 0);
  Pump();
  EXPECT_NE(Icon(), nullptr);

  // A new tray where the layer kept the icon: it is brought up to date (a viewer came meanwhile).
  server_.auth = 1;
  win::PostMessage(hwnd_, win::RegisterWindowMessage("TaskbarCreated"), 0, 0);
  Pump();
  ASSERT_NE(Icon(), nullptr);
  EXPECT_EQ(Icon()->icon, tray_->ConnectedIcon());
  server_.auth = 0;
}

// The icon's record once filled: shown and removed on request; the balloon on it.
TEST_F(Tray, TheIconIsShownOnRequestAndCarriesTheBalloon) {
  ASSERT_NE(Icon(), nullptr);
  tray_->ShowTrayIcon(false);
  EXPECT_EQ(Icon(), nullptr);
  win::PostMessage(hwnd_, kMsgTrayRcMode, 0, 0);  // a second start with "rc"
  Pump();
  ASSERT_NE(Icon(), nullptr);
  tray_->ShowTrayBalloon();
  const win::TrayIconInfo* icon = Icon();
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->balloonTitle, "Halvek Remote");
  EXPECT_EQ(icon->balloonText, "Click here to share your desktop over the LAN or Internet!");
  EXPECT_EQ(icon->balloonFlags, win::NIIF_INFO);

  // A listener on every address is reached at the host's own addresses, as its interfaces list them.
  const bool loopbackOnly = server_.LoopbackOnly();
  server_.SetLoopbackOnly(false);
  win::PostMessage(hwnd_, kMsgClientRemoved, 0, 0);
  Pump();
  ASSERT_NE(Icon(), nullptr);
  ASSERT_FALSE(GetLocalAddressList().empty());
  EXPECT_EQ(Icon()->tip, "Halvek Remote - " + GetLocalAddressList());
  server_.SetLoopbackOnly(loopbackOnly);

  // Without a listener the tip says so.
  server_.SetListening(false);
  win::PostMessage(hwnd_, kMsgClientRemoved, 0, 0);
  Pump();
  ASSERT_NE(Icon(), nullptr);
  EXPECT_EQ(Icon()->tip, "Halvek Remote - Not listening");
}

// What other parts of the program and other processes ask by registered message.
TEST_F(Tray, RegisteredMessagesBecomeTheirCommands) {
  struct Case {
    const char* message;
    std::vector<unsigned> seen;
  };
  const Case cases[] = {
      {"Morvex.Properties.Default.Show", {static_cast<unsigned>(kCmdDefaultProperties)}},
      {"Morvex.AboutBox.Show", {static_cast<unsigned>(ID_TRAY_ABOUT)}},
      {"Morvex.ServiceHelper.Message", {0u}},  // the user of that process: a user change
      {"Zentavo.Viewer.FileTransferSendPacketMessage", {}},
  };
  swallowCommands_ = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    seen_.clear();
    win::PostMessage(hwnd_, win::RegisterWindowMessage(c.message), 0, static_cast<win::LPARAM>(getpid()));
    Pump();
    EXPECT_EQ(seen_, c.seen);
  }
  EXPECT_FALSE(quit_);
}

// The server's notices of viewers coming and going: the wallpaper is hidden while one is connected
// and a session asked for it, and comes back with the last one gone; without the request it stays.
TEST_F(Tray, TheWallpaperFollowsTheClientNoticesOnlyWhenASessionAskedForIt) {
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked);
    auto desktop = std::make_shared<win::VirtualDesktop>(64, 48, 32, true);
    win::UseScreen(desktop);
    const auto picture = desktop->Pixels();
    server_.SetHideWallpaper(asked);
    server_.auth = 1;
    win::PostMessage(hwnd_, kMsgClientAuthenticated, 0, 0);
    Pump();
    if (asked) {
      EXPECT_EQ(desktop->PixelAt(5, 5), desktop->PixelOf(0));
    } else {
      EXPECT_EQ(desktop->Pixels(), picture);
    }
    server_.auth = 0;
    win::PostMessage(hwnd_, kMsgClientRemoved, 0, 0);
    Pump();
    EXPECT_EQ(desktop->Pixels(), picture);
    EXPECT_FALSE(server_.HideWallpaper()) << "the request outlived the last viewer";
    win::UseScreen(nullptr);
  }
}

// "Update" in the Update Required dialog: without a download host the dialog closes; with one the
// plain download is refused; the program keeps running either way.
TEST_F(Tray, TheSelfUpdateNeverRunsAnUncheckedDownload) {
  for (const char* host : {"", "downloads.invalid"}) {
    SCOPED_TRACE(host);
    tray_->SetDownloadHost(host);
    std::future<bool> pressed = std::async(std::launch::async, [] {
      std::string error;
      std::unique_ptr<win::AutomationClient> client = win::AutomationClient::Connect(static_cast<win::DWORD>(getpid()), &error);
      if (client == nullptr) return false;
      for (int round = 0; round < 400; ++round) {
        for (const json& w : client->Request({{"op", "windows"}}).value("windows", json::array())) {
          if (w.value("text", "") == "Update Required" && w.value("visible", false))
            return client->Request({{"op", "click"}, {"hwnd", w["hwnd"]}, {"id", IDC_UPDATE_NOW}}).value("ok", false);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      return false;
    });
    win::PostMessage(hwnd_, kMsgTrayUpdateRequired, 0, 0);
    EXPECT_FALSE(Pump());  // returns once the dialog closed
    EXPECT_TRUE(pressed.get());
    EXPECT_FALSE(server_.QuitRequested());
    EXPECT_TRUE(win::IsWindow(hwnd_));
  }
}

}  // namespace

// A partner ID handed over while the gateway is not in use is answered with a box, in the
// interface's language, once the hand-over's message returned; nothing is connected.
TEST_F(Tray, APartnerIdHandedOverWithoutTheGatewayIsAnsweredWithABox) {
  struct Case {
    win::UiLanguage language;
    const char* box;
  };
  const Case cases[] = {
      {win::UiLanguage::English,
       "The connection agent Strovin is not responding. Close and open Halvek Remote again."},
      {win::UiLanguage::Spanish,
       "El agente de conexi\u00f3n Strovin no responde. Cierre y vuelva a abrir Halvek Remote."},
  };
  struct Language {
    ~Language() { win::SetUiLanguage(win::UiLanguage::English); }
  } restore;
  server_.SetUseGateway(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    win::SetUiLanguage(c.language);
    win::MessageBoxScript boxes;
    char text[] = "123 456 789";
    win::COPYDATASTRUCT data{};
    data.cbData = sizeof text;
    data.lpData = text;
    EXPECT_EQ(win::SendMessage(hwnd_, win::WM_COPYDATA, 0, reinterpret_cast<win::LPARAM>(&data)), 0);
    EXPECT_TRUE(boxes.Records().empty()) << "no box while the sender waits";
    Pump();
    const auto records = boxes.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, c.box);
    EXPECT_EQ(records[0].caption, "Halvek Remote");
  }
}
