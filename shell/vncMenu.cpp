// The tray window: the notification icon with its tip and menu, the click rules, the close rules,
// the hand-over from a second instance (from the same account or root only), the server's client
// notices and the messages other parts of the program send it.
#include "shell/vncMenu.h"
#include "shell/vncPropertiesSheet.h"


#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "morvex/ProcessMode.h"
#include "morvex/UserDesktop.h"
#include "morvex/globals.h"
#include "shell/SessionDialog.h"
#include "shell/StrovinClient.h"
#include "shell/ViewerEntry.h"
#include "morvex/uiHelpers.h"
#include "morvex/uiTheme.h"
#include "morvex/vncDesktopWallpaper.h"
#include "morvex/vncLog.h"
#include "morvex/vncServer.h"
#include "morvex/vsocketAddresses.h"
#include "res/Resources.h"
#include "res/dialogs.h"
#include "res/resource.h"
#include "vncviewer/VNCviewerApp.h"
#include "win/display/Cursor.h"
#include "win/sys/SysFiles.h"
#include "win/ui/Attention.h"
#include "win/ui/Controls.h"
#include "win/ui/MessageBox.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/SessionNotification.h"
#include "win/ui/RegisteredMessages.h"
#include "win/ui/Timer.h"
#include "win/ui/Tray.h"
#include "win/ui/Window.h"

#ifndef HALVEK_DOWNLOAD_HOST
// With the default empty host, SelfUpdate stops at its first check; a build can define the macro,
// and SetDownloadHost can replace the value at run time.
#define HALVEK_DOWNLOAD_HOST ""
#endif

namespace {

constexpr char kServiceHelperMessage[] = "Morvex.ServiceHelper.Message";
constexpr char kPropertiesDefaultShowMessage[] = "Morvex.Properties.Default.Show";
constexpr char kAboutBoxShowMessage[] = "Morvex.AboutBox.Show";
constexpr char kTaskbarCreatedMessage[] = "TaskbarCreated";
constexpr win::UINT kWebsiteString = 121;  // empty: nothing opens
constexpr std::size_t kMaxUserName = 256;
constexpr win::UINT kBalloonTimeoutMs = 10000;
// Short names for the session-change codes that Handle compares with the wParam of
// WM_WTSSESSION_CHANGE.
constexpr win::WPARAM kConsoleConnect = win::WTS_CONSOLE_CONNECT, kConsoleDisconnect = win::WTS_CONSOLE_DISCONNECT,
                      kSessionLock = win::WTS_SESSION_LOCK, kSessionUnlock = win::WTS_SESSION_UNLOCK;

// A partner ID for the gateway: decimal digits, '#' and blanks only, with a digit among them.
bool IsPartnerIdText(const std::string& text) {
  // The flag is needed because blanks and '#' alone are no ID: "# " passes the character test but
  // returns false, "#123 456" returns true, and "12a" fails at the 'a'. An empty string also
  // returns false.
  bool digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c != '#' && c != ' ') return false;
  }
  return digit;
}

// Another account could otherwise make this process connect wherever it likes.
bool SenderAllowed(win::DWORD uid) { return uid == 0 || uid == win::sys::FsUid(); }

// Reads the base port from the environment and falls back to the server's default when the
// variable is unset, empty or unusable. ApplySettings calls it once, so a later change of the
// variable has no effect on a running tray.
int PortBase() {
  const char* text = std::getenv(kPortBaseVariable);
  if (text == nullptr || *text == '\0') return vncServer::kDefaultPort;
  char* end = nullptr;
  const long port = std::strtol(text, &end, 10);
  // The whole text must be a number: "5901x" leaves end at the 'x' and is refused. A value too
  // large for long comes back from strtol as the largest long, so the range test catches it
  // without a look at errno, and the cast to int below cannot lose anything.
  if (*end != '\0' || port < 1 || port > 65535) {
    std::fprintf(stderr, "Orvane: %s=%s is no port; using %d\n", kPortBaseVariable, text, vncServer::kDefaultPort);
    return vncServer::kDefaultPort;
  }
  return static_cast<int>(port);
}

// Returns an empty string when the name cannot be read. The caller stores that as "no user", and
// AddTrayIcon then adds no icon.
std::string LoggedOnUserName() {
  char name[kMaxUserName + 1] = {};
  if (!GetLoggedOnUserName(name, sizeof name)) return {};
  // The bounded length keeps the read inside the buffer even if the name fills it without a
  // terminator.
  return std::string(name, strnlen(name, kMaxUserName));
}

// A 16 × 16 screen in a frame: the idle image dark blue, the connected one light blue with a dot.
win::HICON MakeIcon(bool connected) {
  constexpr int kSize = 16;
  // Pixels start as 0, fully transparent, so whatever the loops below leave out shows the tray
  // behind it. The painted colours carry 0xFF in the top byte and are opaque.
  std::vector<win::DWORD> argb(kSize * kSize, 0);
  const win::DWORD frame = 0xFF000000u | (22u << 16) | (40u << 8) | 74u;
  const win::DWORD screen = connected ? 0xFF000000u | (29u << 16) | (95u << 8) | 224u : 0xFF000000u | (90u << 16) | (110u << 8) | 140u;
  // Rows 1 to 11 are the screen with a one-pixel frame. The stand follows in rows 12 to 14,
  // columns 6 to 9, and the foot in row 15, columns 3 to 12; the index is y * kSize + x
  // throughout.
  for (int y = 1; y < 12; ++y)
    for (int x = 0; x < kSize; ++x) argb[y * kSize + x] = (y == 1 || y == 11 || x == 0 || x == kSize - 1) ? frame : screen;
  for (int y = 12; y < 15; ++y)
    for (int x = 6; x < 10; ++x) argb[y * kSize + x] = frame;
  for (int x = 3; x < 13; ++x) argb[15 * kSize + x] = frame;
  // The dot is painted last, over the screen colour: a 4 × 4 white square in rows 4 to 7 and
  // columns 6 to 9.
  if (connected)
    for (int y = 4; y < 8; ++y)
      for (int x = 6; x < 10; ++x) argb[y * kSize + x] = 0xFFFFFFFFu;
  // The image is built as a cursor, which is why the destructor releases both icons with
  // DestroyCursor.
  return win::CreateCursorFromImage(win::CursorFromArgb(kSize, kSize, win::POINT{0, 0}, std::move(argb)));
}

// Copies text into a fixed field of a notification record, cutting it to N - 1 bytes so that the
// terminator fits: "abcdef" in a field of 4 becomes "abc". N comes from the array type, so a plain
// pointer does not compile here.
template <std::size_t N>
void CopyField(char (&field)[N], const std::string& text) {
  const std::size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// Atomic because threads other than the tray's ask for the object through Instance. It does not
// own the object or keep it alive.
std::atomic<vncMenu*> g_tray{nullptr};

}  // namespace

vncMenu::vncMenu(vncServer* server)
    : server_(server),
      clientList_(std::make_unique<ClientListDialog>(*server)),
      updateRequired_([] {
        // The viewer application is looked up when the callback runs, not when the tray is built,
        // since it may not exist at either moment.
        if (VNCviewerApp* app = VNCviewerApp::Instance()) app->CancelAllConnections();
      }),
      readUserName_(&LoggedOnUserName),
      downloadHost_(HALVEK_DOWNLOAD_HOST) {
  g_tray = this;
}

vncMenu* vncMenu::Instance() { return g_tray; }

// The order matters. Sessions end first, while the window and server are still in use; the icon is
// removed while the window, menu and images that UpdateTrayIcon uses still exist; the window class
// goes last, after its window.
vncMenu::~vncMenu() {
  vncMenu* self = this;
  // Clears the global pointer only if it still names this object, so that a tray created later is
  // not unregistered by the end of an earlier one.
  g_tray.compare_exchange_strong(self, nullptr);
  sessions_.clear();  // each waits for its connect thread
  if (hwnd_ != nullptr) {
    DeleteTrayIcon();
    win::KillTimer(hwnd_, kTrayRefreshTimer);
    win::KillTimer(hwnd_, kTrayClickTimer);
    server_->RemNotify(hwnd_);
    win::WTSUnRegisterSessionNotification(hwnd_);
    if (server_->HideWallpaper()) RestoreDesktop();
    // Detaching the object first sends the WM_DESTROY raised by the next call to DefWindowProc.
    // Otherwise Handle would take it for an outside destruction, set the quit flag and post
    // WM_QUIT.
    win::SetWindowLongPtr(hwnd_, win::GWLP_USERDATA, 0);
    win::DestroyWindow(hwnd_);
  }
  if (menu_ != nullptr) win::DestroyMenu(menu_);
  if (idleIcon_ != nullptr) win::DestroyCursor(idleIcon_);
  if (connectedIcon_ != nullptr) win::DestroyCursor(connectedIcon_);
  win::UnregisterClass(kTrayWindowName);
}

// Must run on the thread that pumps messages, because the window and its timers belong to the
// thread that creates them. Each step uses what earlier ones set up: the icon needs the user name,
// the window, the settings, the images and the menu, so AddTrayIcon comes last.
bool vncMenu::CreateTrayWindow() {
  // An empty reader is allowed and counts as no logged-on user.
  userName_ = readUserName_ ? readUserName_() : std::string();
  vnclog.Print(LL_DETAIL, VNCLOG("username = %s"), userName_.c_str());
  win::WNDCLASS wc;
  wc.lpfnWndProc = &vncMenu::WndProc;
  wc.lpszClassName = kTrayWindowName;
  win::RegisterClass(wc);
  hwnd_ = win::CreateWindowEx(0, kTrayWindowName, kTrayWindowName, win::WS_OVERLAPPED, win::CW_USEDEFAULT,
                              win::CW_USEDEFAULT, 200, 200, nullptr, 0, nullptr);
  if (hwnd_ == nullptr) {
    vnclog.Print(LL_ERROR, VNCLOG("failed to create the tray window"));
    // Posted so that a message loop entered after this failure ends at once.
    win::PostQuitMessage(0);
    return false;
  }
  // Registered messages get their numbers at run time and yield the same number for the same name
  // in other programs, which is how those can address this window. Handle therefore compares them
  // with if statements, not case labels.
  taskbarCreatedMessage_ = win::RegisterWindowMessage(kTaskbarCreatedMessage);
  serviceHelperMessage_ = win::RegisterWindowMessage(kServiceHelperMessage);
  propertiesDefaultShowMessage_ = win::RegisterWindowMessage(kPropertiesDefaultShowMessage);
  aboutBoxShowMessage_ = win::RegisterWindowMessage(kAboutBoxShowMessage);
  // A second instance of another account reaches the handler, which answers to the account itself.
  win::CHANGEFILTERSTRUCT filter;
  win::ChangeWindowMessageFilterEx(hwnd_, win::WM_COPYDATA, win::MSGFLT_ALLOW, &filter);
  // From here on WndProc finds the object. Messages that arrive during window creation, before
  // this line, get the default handling.
  win::SetWindowLongPtr(hwnd_, win::GWLP_USERDATA, reinterpret_cast<win::LONG_PTR>(this));
  server_->AddNotify(hwnd_);
  win::WTSRegisterSessionNotification(hwnd_, win::NOTIFY_FOR_THIS_SESSION);
  ApplySettings();
  // Until this is set, Handle ignores the service helper's message, whose follow-up may reload the
  // settings.
  settingsReady_ = true;
  win::SetTimer(hwnd_, kTrayRefreshTimer, kTrayRefreshMs);
  idleIcon_ = MakeIcon(false);
  connectedIcon_ = MakeIcon(true);
  menu_ = win::LoadMenu(&res::Module(), IDR_TRAYMENU);
  // The program's look: every item of the pop-up drawn by the window (text kept for automation).
  if (win::HMENU popup = TrayMenu()) {
    for (int i = 0; i < win::GetMenuItemCount(popup); ++i) {
      char text[256] = {};
      win::GetMenuString(popup, static_cast<win::UINT>(i), text, sizeof text, win::MF_BYPOSITION);
      const win::UINT state = win::GetMenuState(popup, static_cast<win::UINT>(i), win::MF_BYPOSITION);
      // The item keeps its command id and its state bits, so greying by id and WM_COMMAND work as
      // before; only the drawing moves to WM_MEASUREITEM and WM_DRAWITEM. MF_POPUP is masked out
      // because the argument after the flags is a command id here, not a submenu handle.
      win::ModifyMenu(popup, static_cast<win::UINT>(i), win::MF_BYPOSITION | win::MF_OWNERDRAW | (state & ~win::MF_POPUP),
                      win::GetMenuItemID(popup, i), text);
    }
  }
  AddTrayIcon();
  return true;
}

// The settings have no port: the listener takes the first free one from the base.
void vncMenu::ApplySettings() {
  // The base and automatic choice are handed to the server before the settings are initialised,
  // since the listening state is tested right after Init. With incoming connections switched off,
  // not listening is the expected state and prints nothing.
  const int base = PortBase();
  server_->SetAutoPortBase(base);
  server_->SetAutoPort(true);
  properties_.Init(server_);
  if (properties_.Machine().incomingConnections && !server_->IsListening())
    std::fprintf(stderr, "Orvane: no free port from %d\n", base);
}

// The loaded menu is a bar whose first submenu is the pop-up. The result belongs to menu_ and is
// not destroyed separately.
win::HMENU vncMenu::TrayMenu() const { return menu_ != nullptr ? win::GetSubMenu(menu_, 0) : nullptr; }

// As the settings' own pages: restricted to administrators only while "AllowProperties" says so.
bool vncMenu::MayKillClients() {
  return !properties_.Machine().allowProperties || SheetUserIsAdmin();
}

// Start mode 0 may be closed freely; any other mode needs the machine setting. This governs both
// the greyed Close item and OnClose, so a WM_CLOSE from elsewhere meets the same rule.
bool vncMenu::ClosingAllowed() { return server_->GetStartMode() == 0 || properties_.Machine().allowShutdown; }

bool vncMenu::ClientsConnected() { return server_->AuthClientCount() > 0; }

// Counts both directions: clients connected to this server and viewer connections going out from
// this program.
bool vncMenu::SessionsRunning() {
  VNCviewerApp* app = VNCviewerApp::Instance();
  return ClientsConnected() || (app != nullptr && app->ConnectionCount() > 0);
}

// The gateway's own ID, then the IPv4 addresses the server is reached at (loopback when it listens on
// loopback only, else the interfaces' own: nothing is looked up).
std::string vncMenu::AddressText() {
  std::string text;
  const StrovinClient* client = StrovinClient::Existing();
  const std::string id = client != nullptr ? client->OwnId() : std::string();
  if (!id.empty()) text = id + ", ";
  std::string host;
  // The host name serves only as a check that the machine has one; it does not appear in the text.
  // If the lookup fails, the address list is skipped and a gateway ID, if there is one, stands
  // alone.
  if (!win::sys::HostName(host)) {
    if (id.empty()) text = LoadUiString(IDS_TRAY_NO_HOST_NAME);
  } else if (const std::string addresses = GetReachableAddressList(server_ != nullptr && server_->LoopbackOnly());
             !addresses.empty()) {
    text += addresses;
  } else if (id.empty()) {
    text = LoadUiString(IDS_TRAY_NO_ADDRESS);
  }
  // Removes the separator left when an ID was found but no address followed: "123456, " becomes
  // "123456".
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, ", ") == 0) text.resize(text.size() - 2);
  if (text.size() > kMaxTrayAddressText) text.resize(kMaxTrayAddressText);
  return text;
}

// Rebuilds the whole record from the current state and passes it to the shell with the given
// operation (add, modify or delete). The window handle and kTrayIconId identify the icon, so they
// must be the same in every call.
void vncMenu::UpdateTrayIcon(win::DWORD operation) {
  const bool connected = ClientsConnected();
  iconRecord_ = win::NOTIFYICONDATA{};
  iconRecord_.hWnd = hwnd_;
  iconRecord_.uID = kTrayIconId;
  iconRecord_.uFlags = win::NIF_ICON | win::NIF_MESSAGE | win::NIF_TIP;
  iconRecord_.uCallbackMessage = kMsgTrayIcon;
  iconRecord_.hIcon = connected ? connectedIcon_ : idleIcon_;
  std::string tip = LoadUiString(IDS_TRAY_TIP);
  if (!tip.empty())
    tip += " - " + (server_->IsListening() ? AddressText() : LoadUiString(IDS_TRAY_NOT_LISTENING));
  CopyField(iconRecord_.szTip, tip);
  // Set before the shell answers: it says that the record has contents, not that an icon is
  // showing. ShowTrayIcon and ShowTrayBalloon do nothing until then.
  recordFilled_ = true;
  const bool ok = win::Shell_NotifyIcon(operation, &iconRecord_) != 0;
  if (ok) {
    UpdateMenuStates();
    // Desktops that show the icon's menu themselves read the same popup.
    if (operation == win::NIM_ADD) win::SetTrayIconMenu(hwnd_, kTrayIconId, TrayMenu());
  } else if (operation == win::NIM_ADD && !IsServiceMode()) {
    vnclog.Print(LL_DETAIL, VNCLOG("The tray icon couldn't be created"));
  }
}

void vncMenu::UpdateMenuStates() {
  if (menu_ == nullptr) return;
  // The ids are looked up by command, which also searches submenus, so the top-level handle is
  // enough.
  win::EnableMenuItem(menu_, ID_TRAY_CLOSE, ClosingAllowed() ? win::MF_ENABLED : win::MF_GRAYED);
  win::EnableMenuItem(menu_, ID_TRAY_KILL_CLIENTS, MayKillClients() ? win::MF_ENABLED : win::MF_GRAYED);
}

void vncMenu::AddTrayIcon() {
  if (userName_.empty() || IsLumaroMode()) return;
  // Set before the attempt, so an add that fails for want of a tray is tried again when
  // TaskbarCreated arrives.
  iconWanted_ = true;
  UpdateTrayIcon(win::NIM_ADD);
}

void vncMenu::DeleteTrayIcon() {
  iconWanted_ = false;
  UpdateTrayIcon(win::NIM_DELETE);
}

void vncMenu::ShowTrayIcon(bool show) {
  if (!recordFilled_) return;
  if (show) {
    AddTrayIcon();
  } else {
    DeleteTrayIcon();
  }
}

void vncMenu::ShowTrayBalloon() {
  if (!recordFilled_) return;
  // Works on a copy with only NIF_INFO set, so the shell leaves image, tip and callback alone and
  // the stored record keeps its own flags.
  win::NOTIFYICONDATA balloon = iconRecord_;
  balloon.uFlags = win::NIF_INFO;
  CopyField(balloon.szInfoTitle, LoadUiString(IDS_TRAY_BALLOON_TITLE));
  CopyField(balloon.szInfo, LoadUiString(IDS_TRAY_BALLOON_TEXT));
  balloon.dwInfoFlags = win::NIIF_INFO;
  balloon.uTimeout = kBalloonTimeoutMs;
  win::Shell_NotifyIcon(win::NIM_MODIFY, &balloon);
}

void vncMenu::ShowTrayMenu(win::POINT at) {
  win::HMENU popup = TrayMenu();
  if (popup == nullptr) return;
  // A pop-up from a notification icon closes on a click elsewhere only if its owner window is in
  // the foreground.
  win::SetForegroundWindow(hwnd_);
  win::TrackPopupMenu(popup, win::TPM_LEFTALIGN | win::TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd_, nullptr);
}

void vncMenu::RestoreWallpaper() {
  if (server_->HideWallpaper()) RestoreDesktop();
}

// Ends the program without asking whether sessions run or closing is allowed. OnClose makes those
// checks first; kMsgTrayQuit comes here directly. The settings are saved before WM_QUIT is posted,
// ahead of the end of the message loop.
void vncMenu::Quit() {
  server_->SetQuitRequested(true);
  RestoreWallpaper();
  properties_.Save();
  win::PostQuitMessage(0);
}

void vncMenu::OnClose() {
  // Running sessions are tested before the start mode, so a close request during a session
  // minimises the main window even where closing is allowed.
  if (SessionsRunning()) {
    if (SessionDialog* dialog = SessionDialog::Current()) dialog->MinimizeMainWindow();
    vnclog.Print(LL_DETAIL, VNCLOG("close while sessions run: the main window is minimised"));
    return;
  }
  if (!ClosingAllowed()) {
    vnclog.Print(LL_DETAIL, VNCLOG("close ignored: the program starts with the system"));
    return;
  }
  Quit();
}

// Tells one left click from two by the release of the button. A release at 0 ms starts the 500 ms
// timer; another at 300 ms stops it and opens the main window. If the second comes at 700 ms, the
// timer has already asked for the menu, and that release counts as a new first click.
void vncMenu::OnIconCallback(win::LPARAM mouse) {
  if (mouse == win::WM_RBUTTONUP) {
    win::POINT at{};
    win::GetCursorPos(&at);
    ShowTrayMenu(at);
    return;
  }
  if (mouse != win::WM_LBUTTONUP) return;
  if (clickPending_) {
    // The second click within the time: the main window.
    clickPending_ = false;
    win::KillTimer(hwnd_, kTrayClickTimer);
    win::SendMessage(hwnd_, win::WM_COMMAND, kCmdShowMainWindow, 0);
    return;
  }
  // The position is kept because the pointer may have moved by the time the timer opens the menu.
  win::GetCursorPos(&clickAt_);
  clickPending_ = true;
  win::SetTimer(hwnd_, kTrayClickTimer, kTrayClickMs);
}

void vncMenu::OnClientsChanged() {
  UpdateTrayIcon(win::NIM_MODIFY);
  const bool connected = ClientsConnected();
  if (!server_->HideWallpaper()) return;
  if (connected) {
    HideDesktop();
  } else {
    // Once no authenticated client is left, the wallpaper returns and the request to hide it is
    // cleared. Quit and the destructor test the same flag and so do not restore it a second time.
    // While one of two clients remains, the other branch runs and the wallpaper stays hidden.
    RestoreDesktop();
    server_->SetHideWallpaper(false);
  }
}

void vncMenu::OnUserChanged() {
  const std::string name = readUserName_ ? readUserName_() : std::string();
  // In service mode this runs after each refresh tick, so an unchanged name must end here;
  // otherwise the icon would be removed and the settings reloaded every five seconds.
  if (name == userName_) return;
  vnclog.Print(LL_DETAIL, VNCLOG("usernames : old=\"%s\", new=\"%s\""), userName_.c_str(), name.c_str());
  userName_ = name;
  // The new name is stored before the icon is removed and added, because AddTrayIcon tests it:
  // after a log-off the name is empty and the icon stays away.
  DeleteTrayIcon();
  AddTrayIcon();
  UpdateTrayIcon(win::NIM_MODIFY);
  properties_.Load();
}

void vncMenu::OnCommand(win::WPARAM id) {
  SessionDialog* dialog = SessionDialog::Current();
  // The high word of wParam tells where a command came from, so only the low word is compared.
  switch (win::LOWORD(id)) {
    case kCmdShowMainWindow:
      vnclog.Print(LL_DETAIL, VNCLOG("main window requested"));
      if (dialog != nullptr) {
        dialog->RestoreMainWindowIfIdle();
        dialog->ShowMainWindow();
      }
      break;
    case ID_TRAY_LIST_CLIENTS:
      clientList_->Show();
      break;
    case ID_TRAY_KILL_CLIENTS:
      if (!MayKillClients()) break;  // a greyed item's command from elsewhere
      server_->KillAuthClients();
      // Clients that have not yet authenticated are ended too; ClientsConnected does not count
      // them.
      server_->KillUnauthClients();
      break;
    case ID_TRAY_OPTIONS:
      vnclog.Print(LL_DETAIL, VNCLOG("show user properties requested"));
      if (dialog != nullptr) {
        dialog->RestoreMainWindowIfIdle();
        dialog->ShowMainWindow();
      }
      properties_.Show(0);
      // Settings may change the tip and the rules for closing, so both are refreshed at once and
      // not at the next timer tick.
      UpdateTrayIcon(win::NIM_MODIFY);
      break;
    case kCmdDefaultProperties:
      vnclog.Print(LL_DETAIL, VNCLOG("show default properties requested"));
      properties_.Show(0);
      UpdateTrayIcon(win::NIM_MODIFY);
      break;
    case kCmdUserPropertiesRefresh:
      vnclog.Print(LL_DETAIL, VNCLOG("show user properties requested"));
      UpdateTrayIcon(win::NIM_MODIFY);
      break;
    case ID_TRAY_WEBSITE:
      // The website's address is empty: nothing opens.
      if (!LoadUiString(kWebsiteString).empty()) vnclog.Print(LL_DETAIL, VNCLOG("website requested"));
      break;
    case ID_TRAY_ABOUT:
      about_.Show();
      break;
    case ID_TRAY_CLOSE:
      // Posted, so the close goes through WM_CLOSE and the checks in OnClose after this command
      // has returned.
      win::PostMessage(hwnd_, win::WM_CLOSE, 0, 0);
      break;
    default:
      break;
  }
}

// No download runs unchecked: the only road this build has is a plain-HTTP GET, which carries no
// signed manifest, so an update is refused unless it arrives verified (Ed25519 and SHA-256) through
// Strovin's signed-update road.
void vncMenu::SelfUpdate() {
  // A configured host changes only the log text and the state of the dialog: neither branch
  // downloads anything, and both close the dialog.
  if (downloadHost_.empty()) {
    vnclog.Print(8, VNCLOG("Update disabled: HALVEK_DOWNLOAD_HOST not set"));
    updateRequired_.Close();
    return;
  }
  vnclog.Print(LL_ERROR, VNCLOG("Update refused: a plain-HTTP download from %s is not verified"), downloadHost_.c_str());
  std::fprintf(stderr, "Orvane: update refused: a plain-HTTP download from %s is not verified\n", downloadHost_.c_str());
  updateRequired_.SetFailed();
  updateRequired_.Close();
}

win::LRESULT vncMenu::WndProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  auto* self = reinterpret_cast<vncMenu*>(win::GetWindowLongPtr(hwnd, win::GWLP_USERDATA));
  // The pointer is null while the window is being created and again once the destructor has
  // detached the object.
  if (self == nullptr) return win::DefWindowProc(hwnd, message, wParam, lParam);
  return self->Handle(message, wParam, lParam);
}

win::LRESULT vncMenu::Handle(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  switch (message) {
    case win::WM_CLOSE:
      OnClose();
      // Returning without DefWindowProc matters: the default handling of WM_CLOSE would destroy
      // the window even when OnClose refused.
      return 0;
    case kMsgTrayQuit:
      Quit();
      return 0;
    case win::WM_DESTROY:
      vnclog.Print(LL_DETAIL, VNCLOG("quitting from WM_DESTROY"));
      // Reached when something other than the destructor destroys the window, as that detaches the
      // object first.
      server_->SetQuitRequested(true);
      win::PostQuitMessage(0);
      return 0;
    case win::WM_QUERYENDSESSION:
    case win::WM_ENDSESSION:
      vnclog.Print(LL_ERROR, VNCLOG("session end message %u"), message);
      // Leaves the switch so that DefWindowProc gives the answer; the tray does not hold up the
      // end of the session.
      break;
    case win::WM_INITMENUPOPUP:
      // Recomputed just before the menu opens, so the greyed items match the present settings and
      // not the last refresh.
      if (reinterpret_cast<win::HMENU>(wParam) == TrayMenu()) UpdateMenuStates();
      return 0;
    case win::WM_MEASUREITEM:
      MeasureMenuItem(hwnd_, TrayMenu(), reinterpret_cast<win::MEASUREITEMSTRUCT*>(lParam));
      return win::TRUE;
    case win::WM_DRAWITEM:
      DrawMenuItem(reinterpret_cast<const win::DRAWITEMSTRUCT*>(lParam));
      return win::TRUE;
    case win::WM_COPYDATA:
      OnHandOver(reinterpret_cast<const win::COPYDATASTRUCT*>(lParam));
      return 0;
    case win::WM_USERCHANGED:
      OnUserChanged();
      return 0;
    case win::WM_COMMAND:
      OnCommand(wParam);
      return 0;
    case win::WM_TIMER:
      if (wParam == kTrayClickTimer) {
        clickPending_ = false;
        // Win32 timers repeat, so it must be stopped here, before the menu opens, or it would ask
        // for the menu again every 500 ms.
        win::KillTimer(hwnd_, kTrayClickTimer);
        ShowTrayMenu(clickAt_);
      } else if (wParam == kTrayRefreshTimer) {
        if (IsServiceMode()) {
          AddTrayIcon();
          // The user may change while a service runs, so each tick also has the name read again
          // through OnUserChanged.
          win::PostMessage(hwnd_, win::WM_USERCHANGED, 0, 0);
        }
        UpdateTrayIcon(win::NIM_MODIFY);
      }
      return 0;
    case win::WM_WTSSESSION_CHANGE:
      if (wParam == kConsoleConnect) {
        vnclog.Print(LL_ERROR, VNCLOG("++++++++++++++++++++++++++++++++++++WTS_CONSOLE_CONNECT"));
      } else if (wParam == kConsoleDisconnect) {
        vnclog.Print(LL_ERROR, VNCLOG("WTS_CONSOLE_DISCONNECT"));
        // Only authenticated clients are dropped when the console is disconnected; the lock and
        // unlock codes are merely logged.
        server_->KillAuthClients();
      } else if (wParam == kSessionLock) {
        vnclog.Print(LL_ERROR, VNCLOG("WTS_SESSION_LOCK"));
      } else if (wParam == kSessionUnlock) {
        vnclog.Print(LL_ERROR, VNCLOG("WTS_SESSION_UNLOCK"));
      }
      break;
    case kMsgTrayIcon:
      OnIconCallback(lParam);
      return 0;
    case kMsgClientAuthenticated:
    case kMsgClientRemoved:
      OnClientsChanged();
      return 0;
    case kMsgTrayRcMode:
      SetRcMode(true);
      ShowTrayIcon(true);
      return 0;
    case kMsgTraySelfUpdate:
      SelfUpdate();
      return 0;
    case kMsgTrayUpdateRequired:
      updateRequired_.Show(hwnd_);
      return 0;
    case kMsgTrayHandOverRefused: {
      SessionDialog* dialog = SessionDialog::Current();
      const win::HWND owner = dialog != nullptr ? dialog->GetMainWindow() : nullptr;
      win::MessageBox(owner, LoadUiString(win::UINT(wParam)).c_str(), LoadUiString(IDS_TRAY_TIP).c_str(),
                      win::MB_OK | win::MB_ICONWARNING | win::MB_TOPMOST | win::MB_SETFOREGROUND);
      return 0;
    }
    default:
      break;
  }
  // The test against 0 is needed because these members start at 0, and registration returns 0 when
  // it fails; without it, WM_NULL would match.
  if (message == taskbarCreatedMessage_ && message != 0) {
    // A new tray: the icon is added again, or brought up to date where the layer kept it for the
    // new tray (an add would fail there and log a failure that did not happen).
    const std::vector<win::TrayIconInfo> held = win::GetTrayIcons();
    const bool kept = std::any_of(held.begin(), held.end(), [this](const win::TrayIconInfo& icon) {
      return icon.hwnd == hwnd_ && icon.id == kTrayIconId;
    });
    // An icon the program took away (the main window shows it outside host mode) stays away.
    if (kept) {
      UpdateTrayIcon(win::NIM_MODIFY);
    } else if (iconWanted_) {
      AddTrayIcon();
    }
    return 0;
  }
  if (message == propertiesDefaultShowMessage_ && message != 0) {
    // Posting lets this handler return before the properties open, so a program that sent the
    // message is not kept waiting for them.
    win::PostMessage(hwnd_, win::WM_COMMAND, kCmdDefaultProperties, 0);
    return 0;
  }
  if (message == aboutBoxShowMessage_ && message != 0) {
    win::PostMessage(hwnd_, win::WM_COMMAND, ID_TRAY_ABOUT, 0);
    return 0;
  }
  if (message == serviceHelperMessage_ && message != 0) {
    if (!settingsReady_) return 0;
    // lParam carries a process id. The user-changed message follows so that the name is read again
    // after the token has been taken.
    TakeUserTokenFromProcess(static_cast<win::DWORD>(lParam));
    win::PostMessage(hwnd_, win::WM_USERCHANGED, 0, 0);
    return 0;
  }
  if (message == g_msgFileTransferSendPacket && message != 0) {
    // The served side's file transfer sends its packets itself; nothing waits for this.
    return 0;
  }
  return win::DefWindowProc(hwnd_, message, wParam, lParam);
}

void vncMenu::OnHandOver(const win::COPYDATASTRUCT* data) {
  // Limits the data to 1 to 4096 bytes before anything is copied or parsed.
  if (data == nullptr || data->lpData == nullptr || data->cbData < 1 || data->cbData > kMaxHandOverBytes) return;
  win::DWORD pid = 0, uid = 0;
  const bool fromOtherProcess = win::GetCopyDataSender(data, &pid, &uid) != 0;
  if (fromOtherProcess && !SenderAllowed(uid)) {
    vnclog.Print(LL_ERROR, VNCLOG("hand-over from process %lu of user %lu refused"), static_cast<unsigned long>(pid),
                 static_cast<unsigned long>(uid));
    std::fprintf(stderr, "Orvane: hand-over from process %lu of user %lu refused\n", static_cast<unsigned long>(pid),
                 static_cast<unsigned long>(uid));
    return;
  }
  const char* bytes = static_cast<const char*>(data->lpData);
  // Built with an explicit length, so the sender need not end the text with a null byte. If there
  // is one, the text is cut at the first, and then blanks at both ends go: "  123 456 " followed
  // by a null and more bytes becomes "123 456".
  std::string text(bytes, data->cbData);
  text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
  const std::size_t first = text.find_first_not_of(' ');
  text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
  if (text.empty()) return;
  const bool partnerId = IsPartnerIdText(text);
  if (partnerId) std::erase(text, ' ');  // an ID given in groups ("123 456 789") is one ID
  // An elevated instance takes only partner IDs from another account's processes; its own user's
  // text (a second start of the same account) is taken as it is.
  if (fromOtherProcess && !partnerId && IsProcessElevated() && uid != win::sys::FsUid()) {
    vnclog.Print(LL_ERROR, VNCLOG("hand-over dropped: an elevated instance takes partner IDs only"));
    std::fprintf(stderr, "Orvane: hand-over dropped: an elevated instance takes partner IDs only\n");
    return;
  }
  if (partnerId && !server_->UseGateway()) {
    // Partner IDs are reached only through the gateway client.
    vnclog.Print(LL_ERROR, VNCLOG("partner ID %s needs the gateway: not in use"), text.c_str());
    std::fprintf(stderr, "Orvane: partner ID %s needs the gateway: not in use\n", text.c_str());
    // The box comes after the sender's message is answered: it waits for the reply.
    win::PostMessage(hwnd_, kMsgTrayHandOverRefused, IDS_CONNECT_NO_GATE, 0);
    return;
  }
  SessionDialog* dialog = SessionDialog::Current();
  // The main window handles partner IDs and other text alike through ConnectToId; the parsing
  // below serves only when there is no such window.
  if (dialog != nullptr && dialog->GetMainWindow() != nullptr) {
    dialog->ShowMainWindow();
    dialog->ConnectToId(text);
    return;
  }
  // Without a main window: a viewer session of its own.
  std::string error;
  std::optional<ViewerCommand> command = ReadViewerCommand(text, &error);
  auto* app = dynamic_cast<VNCviewerApp32*>(VNCviewerApp::Instance());
  // Either failure stops the hand-over: text that gives no command, or no viewer application of
  // the needed type. The cast of a null instance is null as well, so one test covers both cases.
  if (!command || app == nullptr) {
    // The reason may quote the text, and a command string may hold a password.
    if (error.empty() || error.find(text) != std::string::npos) error = "the hand-over names no partner";
    std::fprintf(stderr, "Orvane: %s\n", error.c_str());
    return;
  }
  std::fprintf(stderr, "Orvane: connecting to %s::%d\n", command->options.host.c_str(), command->options.port);
  // The handle is kept so that the session lives on after this function returns; the destructor
  // clears the list before it takes down the window.
  sessions_.push_back(StartViewerSession(*app, *command));
}
