// The least tray window: the hand-over from a second instance (from the same account or root only),
// the rc switch, the close, and the settings given to the server.
#include "morvex/shell/vncMenu.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "morvex/ProcessMode.h"
#include "morvex/shell/ViewerEntry.h"
#include "morvex/vncLog.h"
#include "morvex/vncServer.h"
#include "vncviewer/VNCviewerApp.h"
#include "win/sys/SysFiles.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/RegisteredMessages.h"
#include "win/ui/Window.h"

namespace {

constexpr char kServiceHelperMessage[] = "Morvex.ServiceHelper.Message";

// A partner ID for the gateway: decimal digits, '#' and blanks only, with a digit among them.
bool IsPartnerIdText(const std::string& text) {
  bool digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c != '#' && c != ' ') return false;
  }
  return digit;
}

// Another account could otherwise make this process connect wherever it likes.
bool SenderAllowed(win::DWORD uid) { return uid == 0 || uid == win::sys::FsUid(); }

int PortBase() {
  const char* text = std::getenv(kPortBaseVariable);
  if (text == nullptr || *text == '\0') return vncServer::kDefaultPort;
  char* end = nullptr;
  const long port = std::strtol(text, &end, 10);
  if (*end != '\0' || port < 1 || port > 65535) {
    std::fprintf(stderr, "Orvane: %s=%s is no port; using %d\n", kPortBaseVariable, text, vncServer::kDefaultPort);
    return vncServer::kDefaultPort;
  }
  return static_cast<int>(port);
}

std::atomic<vncMenu*> g_tray{nullptr};

}  // namespace

vncMenu::vncMenu(vncServer* server) : server_(server) { g_tray = this; }

vncMenu* vncMenu::Instance() { return g_tray; }

void vncMenu::ShowTrayIcon(bool /*show*/) {}
void vncMenu::ShowTrayBalloon() {}

vncMenu::~vncMenu() {
  vncMenu* self = this;
  g_tray.compare_exchange_strong(self, nullptr);
  sessions_.clear();  // each waits for its connect thread
  if (hwnd_ != nullptr) {
    server_->RemNotify(hwnd_);
    win::SetWindowLongPtr(hwnd_, win::GWLP_USERDATA, 0);
    win::DestroyWindow(hwnd_);
  }
  win::UnregisterClass(kTrayWindowName);
}

bool vncMenu::CreateTrayWindow() {
  win::WNDCLASS wc;
  wc.lpfnWndProc = &vncMenu::WndProc;
  wc.lpszClassName = kTrayWindowName;
  win::RegisterClass(wc);
  hwnd_ = win::CreateWindowEx(0, kTrayWindowName, kTrayWindowName, win::WS_OVERLAPPED, win::CW_USEDEFAULT,
                              win::CW_USEDEFAULT, 200, 200, nullptr, 0, nullptr);
  if (hwnd_ == nullptr) {
    vnclog.Print(LL_ERROR, VNCLOG("failed to create the tray window"));
    win::PostQuitMessage(0);
    return false;
  }
  // A second instance of another account reaches the handler, which answers to the account itself.
  win::CHANGEFILTERSTRUCT filter;
  win::ChangeWindowMessageFilterEx(hwnd_, win::WM_COPYDATA, win::MSGFLT_ALLOW, &filter);
  serviceHelperMessage_ = win::RegisterWindowMessage(kServiceHelperMessage);
  win::SetWindowLongPtr(hwnd_, win::GWLP_USERDATA, reinterpret_cast<win::LONG_PTR>(this));
  server_->AddNotify(hwnd_);
  ApplySettings();
  return true;
}

// The settings have no port: the listener takes the first free one from the base.
void vncMenu::ApplySettings() {
  const int base = PortBase();
  server_->SetAutoPortBase(base);
  server_->SetAutoPort(true);
  properties_.Init(server_);
  if (properties_.Machine().incomingConnections && !server_->IsListening())
    std::fprintf(stderr, "Orvane: no free port from %d\n", base);
}

win::LRESULT vncMenu::WndProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  auto* self = reinterpret_cast<vncMenu*>(win::GetWindowLongPtr(hwnd, win::GWLP_USERDATA));
  if (self == nullptr) return win::DefWindowProc(hwnd, message, wParam, lParam);
  return self->Handle(message, wParam, lParam);
}

win::LRESULT vncMenu::Handle(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  switch (message) {
    case win::WM_CLOSE:
      server_->SetQuitRequested(true);
      win::PostQuitMessage(0);
      return 0;
    case win::WM_DESTROY:
      vnclog.Print(LL_DETAIL, VNCLOG("quitting from WM_DESTROY"));
      server_->SetQuitRequested(true);
      win::PostQuitMessage(0);
      return 0;
    case win::WM_COPYDATA:
      OnHandOver(reinterpret_cast<const win::COPYDATASTRUCT*>(lParam));
      return 0;
    case kMsgTrayRcMode:
      SetRcMode(true);
      ShowTrayIcon(true);
      return 0;
    case win::WM_COMMAND:
      // The main window is still to come.
      if (wParam == kCmdShowMainWindow) vnclog.Print(LL_DETAIL, VNCLOG("main window requested"));
      return 0;
    default:
      break;
  }
  // The service helper's user change is taken once the service exists.
  if (message == serviceHelperMessage_ && serviceHelperMessage_ != 0) return 0;
  return win::DefWindowProc(hwnd_, message, wParam, lParam);
}

void vncMenu::OnHandOver(const win::COPYDATASTRUCT* data) {
  if (data == nullptr || data->lpData == nullptr || data->cbData < 1 || data->cbData > kMaxHandOverBytes) return;
  win::DWORD pid = 0, uid = 0;
  if (win::GetCopyDataSender(data, &pid, &uid) && !SenderAllowed(uid)) {
    vnclog.Print(LL_ERROR, VNCLOG("hand-over from process %lu of user %lu refused"), static_cast<unsigned long>(pid),
                 static_cast<unsigned long>(uid));
    std::fprintf(stderr, "Orvane: hand-over from process %lu of user %lu refused\n", static_cast<unsigned long>(pid),
                 static_cast<unsigned long>(uid));
    return;
  }
  const char* bytes = static_cast<const char*>(data->lpData);
  std::string text(bytes, data->cbData);
  text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
  const std::size_t first = text.find_first_not_of(' ');
  text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
  if (text.empty()) return;
  if (IsPartnerIdText(text) && !server_->UseGateway()) {
    // Partner IDs are reached only through the gateway client; the viewer's connect takes that road.
    vnclog.Print(LL_ERROR, VNCLOG("partner ID %s needs the gateway: not in use"), text.c_str());
    std::fprintf(stderr, "Orvane: partner ID %s needs the gateway: not in use\n", text.c_str());
    return;
  }
  if (IsPartnerIdText(text)) std::erase(text, ' ');  // an ID as the main window groups it
  std::string error;
  std::optional<ViewerCommand> command = ReadViewerCommand(text, &error);
  auto* app = dynamic_cast<VNCviewerApp32*>(VNCviewerApp::Instance());
  if (!command || app == nullptr) {
    // The reason may quote the text, and a command string may hold a password.
    if (error.empty() || error.find(text) != std::string::npos) error = "the hand-over names no partner";
    std::fprintf(stderr, "Orvane: %s\n", error.c_str());
    return;
  }
  std::fprintf(stderr, "Orvane: connecting to %s::%d\n", command->options.host.c_str(), command->options.port);
  sessions_.push_back(StartViewerSession(*app, *command));
}
