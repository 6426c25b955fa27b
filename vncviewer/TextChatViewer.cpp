// The viewer's chat: what the reading thread does with message 11, and the chat window's
// procedure, which runs on the connection's window thread.
#include "vncviewer/TextChatViewer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>

#include "morvex/ChatHistory.h"
#include "morvex/HalvekInfo.h"
#include "morvex/uiHelpers.h"
#include "morvex/vncLog.h"
#include "res/Resources.h"
#include "rfb/ByteOrder.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/Exception.h"
#include "win/display/ScreenWindows.h"
#include "win/ui/Attention.h"
#include "win/ui/Dialog.h"
#include "win/ui/RichEdit.h"
#include "win/ui/WindowGeometry.h"

namespace {

using rfb::U32;

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kTypeRead = 1;  // the reading loop has taken the type byte
constexpr std::size_t kTitleMax = 255;
constexpr char kTitleFormat[] = " Chat <%s> - Halvek Remote";
constexpr unsigned kSessionEndedMessage = 1128;  // to the frame window: the session ends
constexpr unsigned long kChatSendFailed = 3;

// The machine's name, for the own label when no session value names this end.
std::string ComputerName() {
  std::ifstream in("/proc/sys/kernel/hostname");
  std::string name;
  std::getline(in, name);
  return name;
}

std::string Header(std::uint32_t length) {
  return std::string{char(11), 0, 0, 0, char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
}

TextChatViewer* FromWindow(win::HWND hwnd) {
  return reinterpret_cast<TextChatViewer*>(win::GetWindowLongPtr(hwnd, win::DWLP_USER));
}

void MakeTopmost(win::HWND hwnd) {
  win::SetWindowLongPtr(hwnd, win::GWL_EXSTYLE, win::GetWindowLongPtr(hwnd, win::GWL_EXSTYLE) | win::WS_EX_TOPMOST);
  win::SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, win::SWP_NOMOVE | win::SWP_NOSIZE | win::SWP_SHOWWINDOW);
}

// The window comes to the foreground (the window manager activates it on the display) and typing
// goes to its input box.
void BringForward(win::HWND hwnd) {
  win::ShowWindow(hwnd, win::SW_SHOW);
  win::SetForegroundWindow(hwnd);
  win::SetFocus(win::GetDlgItem(hwnd, kChatInputId));
}

}  // namespace

TextChatViewer::TextChatViewer(win::HINSTANCE application, ClientConnection& connection)
    : m_application(application != nullptr ? application : &res::Module()), m_conn(connection) {
  std::string own = GetLocalInfoValue(kInfoKeyUserName);
  if (own.empty()) own = GetLocalInfoValue(kInfoKeyId);
  if (own.empty()) own = ComputerName();
  m_ownLabel = own.substr(0, kChatLabelSize - 1);
}

TextChatViewer::~TextChatViewer() {
  m_fTextChatRunning = false;
  // A window past its start is ended here; one still starting sees the closing flag and ends
  // itself, so a window thread never stays in its loop after this.
  win::HWND hwnd = nullptr;
  std::thread thread;
  {
    std::lock_guard g(m_threadLock);
    m_closing = true;
    hwnd = m_hWnd.load();
    thread = std::move(m_windowThread);
  }
  // Command 1 ends the window without telling the partner; the send waits until it was handled.
  if (hwnd != nullptr && win::IsWindow(hwnd)) win::SendMessage(hwnd, win::WM_COMMAND, win::IDOK, 0);
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  if (thread.joinable()) thread.detach();
}

std::string TextChatViewer::PartnerLabel() const {
  std::lock_guard g(m_labelLock);
  return m_partnerLabel;
}

win::HWND TextChatViewer::History() const {
  const win::HWND hwnd = m_hWnd.load();
  return hwnd != nullptr ? win::GetDlgItem(hwnd, kChatHistoryId) : nullptr;
}

void TextChatViewer::RunDialog() {
  // A window that could not be made leaves no open chat behind, or none could open again.
  if (win::DialogBoxParam(m_application, kChatDialogId, nullptr, &TextChatViewer::DialogProc,
                          reinterpret_cast<win::LPARAM>(this)) == -1)
    m_fTextChatRunning = false;
}

bool TextChatViewer::OpenOnOwnThread() {
  const bool wasOpen = m_fTextChatRunning.exchange(true);
  std::lock_guard g(m_threadLock);
  // With the flag clear, a window already destroyed is only at the end of its thread: the
  // partner's open makes a new window after it instead of bringing forward one that is gone.
  if (wasOpen || (m_windowRunning && !m_windowEnded)) {
    // Brought forward by its own thread; a window still starting shows by itself.
    if (const win::HWND hwnd = m_hWnd.load(); hwnd != nullptr)
      win::PostMessage(hwnd, win::WM_SYSCOMMAND, win::SC_RESTORE, 0);
    return false;
  }
  // The thread of a window that ended is at its very end: joining it is quick.
  if (m_windowThread.joinable()) m_windowThread.join();
  m_windowEnded = false;
  m_windowRunning = true;
  m_windowThread = std::thread([this] {
    RunDialog();
    m_windowRunning = false;
  });
  return true;
}

void TextChatViewer::DestroyChatWindow() {
  if (const win::HWND hwnd = m_hWnd.load(); hwnd != nullptr) win::DestroyWindow(hwnd);
}

void TextChatViewer::RestoreOrMinimize(bool restore) {
  const win::HWND hwnd = m_hWnd.load();
  if (hwnd == nullptr) return;
  win::ShowWindow(hwnd, restore ? win::SW_RESTORE : win::SW_MINIMIZE);
  if (restore) {
    BringForward(hwnd);
    if (m_conn.Ui().IsFullScreen()) MakeTopmost(hwnd);
  } else {
    m_conn.RequestNextUpdateFromWindow();
  }
}

void TextChatViewer::DropBytes(std::uint32_t n) {
  // Read in bounded pieces: the peer's length never sizes an allocation.
  std::uint8_t piece[4096];
  for (std::uint32_t left = n; left > 0;) {
    const std::uint32_t k = std::min<std::uint32_t>(left, sizeof piece);
    m_conn.ReadExact(piece, k);
    left -= k;
  }
}

void TextChatViewer::ReceiveMessage() {
  std::uint8_t rest[kHeaderSize - kTypeRead];
  m_conn.ReadExact(rest, sizeof rest);
  const std::uint32_t length = U32(rest + 3);
  switch (length) {
    case kChatCodeOpen:
      m_conn.Ui().OpenChat(m_conn);
      return;
    case kChatCodeClose:
      if (m_fTextChatRunning)
        if (const win::HWND hwnd = m_hWnd.load(); hwnd != nullptr) win::PostMessage(hwnd, win::WM_COMMAND, win::IDOK, 0);
      return;
    case kChatCodeFinished:
      if (m_fTextChatRunning.exchange(false)) m_conn.RequestNextUpdate();
      return;
    case kChatCodeClear:
      if (const win::HWND history = History(); history != nullptr) ClearChatHistory(history);
      return;
    default:
      break;
  }
  if (length > kChatBufferSize) {
    DropBytes(length);
    return;
  }
  std::string text(length, '\0');
  m_conn.ReadExact(text.data(), length);
  const win::HWND hwnd = m_hWnd.load();
  if (hwnd == nullptr) return;
  AppendHistory(text, PartnerLabel(), kChatPartnerColour);
  if (win::IsIconic(hwnd)) {
    win::ShowWindow(hwnd, win::SW_SHOWNOACTIVATE);
  } else if (!win::IsWindowVisible(hwnd)) {
    win::ShowWindow(hwnd, win::SW_SHOWNA);
  }
  if (win::GetForegroundWindow() != hwnd) m_conn.Ui().ChatAttention(hwnd);
}

void TextChatViewer::SendBytes(const std::string& bytes) {
  // A failed write ends the session, as a failed key or pointer event does: the reading thread
  // may go on waiting on a socket that can still be read.
  try {
    m_conn.WriteExactChecked(bytes.data(), bytes.size());
  } catch (const Exception& e) {
    vnclog.Print(1, "Chat not sent: %s\n", e.Message());
    m_conn.Ui().PostFrameMessage(kSessionEndedMessage, kChatSendFailed);
  }
}

void TextChatViewer::SendControl(std::uint32_t code) { SendBytes(Header(code)); }

void TextChatViewer::SendText() {
  const std::string text(m_input.get(), ::strnlen(m_input.get(), kChatMaxSendLength));
  AppendHistory(text, m_ownLabel, kChatOwnColour);
  // Header and text in one write, so nothing else the connection sends falls between them.
  SendBytes(Header(std::uint32_t(text.size())) + text);
  if (const win::HWND hwnd = m_hWnd.load(); hwnd != nullptr) win::SetDlgItemText(hwnd, kChatInputId, "");
}

void TextChatViewer::AppendHistory(const std::string& text, const std::string& label, win::COLORREF colour) {
  const win::HWND history = History();
  if (history == nullptr) return;
  if (label.empty()) {
    // The label part is written even when empty. An empty entry first lets the shared append
    // replace an about-full history, so the bare prefix is not lost to that afterwards.
    AppendChatHistory(history, "", "", colour);
    const win::LPARAM end = win::GetWindowTextLength(history);
    win::SendMessage(history, win::EM_SETSEL, win::WPARAM(end), end);
    SetChatTextColour(history, colour);
    const std::string prefix = ChatLabelPrefix(label);
    win::SendMessage(history, win::EM_REPLACESEL, win::FALSE, reinterpret_cast<win::LPARAM>(prefix.c_str()));
  }
  AppendChatHistory(history, text, label, colour);
}

void TextChatViewer::SetTextColour(win::COLORREF colour) {
  if (const win::HWND history = History(); history != nullptr) SetChatTextColour(history, colour);
}

win::LONG_PTR TextChatViewer::OnInitDialog(win::HWND hwnd) {
  // The input buffer is the window's own: made with its first window, on the window's thread.
  if (!m_input) m_input.reset(new (std::nothrow) char[kChatBufferSize + 1]);
  if (!m_input) {
    win::EndDialog(hwnd, 0);
    return 1;
  }
  {
    std::lock_guard g(m_threadLock);
    if (m_closing) {
      win::EndDialog(hwnd, 0);
      return 1;
    }
    m_hWnd = hwnd;
  }
  if (m_conn.Ui().IsFullScreen()) MakeTopmost(hwnd);

  std::string partner = m_conn.Info().GetInfoValue(kInfoKeyUserName);
  if (partner.empty()) partner = m_conn.Info().GetInfoValue(kInfoKeyId);
  if (partner.empty()) partner = m_conn.Host();
  partner = ChatLabel(partner);
  CreateChatHistoryControl(hwnd);

  char title[kTitleMax + 1];
  std::snprintf(title, sizeof title, kTitleFormat, m_conn.WindowTitle().c_str());
  win::SetWindowText(hwnd, title);

  // A name followed by a blank and a bracketed ID keeps only the name.
  if (const std::size_t bracket = partner.find('('); bracket != std::string::npos)
    partner.resize(bracket == 0 ? 0 : bracket - 1);
  {
    std::lock_guard g(m_labelLock);
    m_partnerLabel = partner;
  }

  SetTextColour(kChatTextColour);
  if (const win::HWND history = History(); history != nullptr)
    win::SendMessage(history, win::EM_SETBKGNDCOLOR, 0, win::LPARAM(win::RGB(255, 255, 255)));
  std::memset(m_input.get(), 0, kChatBufferSize + 1);
  win::SetDlgItemText(hwnd, kChatInputId, "");
  if (const win::HWND history = History(); history != nullptr) {
    ClearChatHistory(history);
    ScrollChatHistoryToBottom(history);
  }
  SendControl(kChatCodeOpen);
  BringForward(hwnd);
  return 0;  // the focus was set here
}

win::LONG_PTR TextChatViewer::OnCommand(win::HWND hwnd, int id, int code) {
  switch (id) {
    case win::IDCANCEL:
      SendControl(kChatCodeClose);
      [[fallthrough]];
    case win::IDOK:
      // No finished from this end: the partner answers close with its own.
      win::EndDialog(hwnd, id);
      return 1;
    case kChatSendId: {
      std::memset(m_input.get(), 0, kChatBufferSize + 1);
      win::GetDlgItemText(hwnd, kChatInputId, m_input.get(), int(kChatMaxSendLength));
      const std::size_t n = std::strlen(m_input.get());
      if (n == 0) return 0;
      m_input[n] = '\n';
      SendText();
      win::SetFocus(win::GetDlgItem(hwnd, kChatInputId));
      return 1;
    }
    case kChatInputId:
      if (code != win::EN_UPDATE) return 0;
      std::memset(m_input.get(), 0, kChatBufferSize + 1);
      win::GetDlgItemText(hwnd, kChatInputId, m_input.get(), int(kChatMaxSendLength + 1));
      if (std::strchr(m_input.get(), '\n') != nullptr) SendText();
      return 1;
    case kChatMinimizeId:
      RestoreOrMinimize(false);
      return 1;
    default:
      return 0;
  }
}

win::LONG_PTR TextChatViewer::DialogProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == win::WM_INITDIALOG) {
    win::SetWindowLongPtr(hwnd, win::DWLP_USER, lParam);
    auto* chat = reinterpret_cast<TextChatViewer*>(lParam);
    return chat != nullptr ? chat->OnInitDialog(hwnd) : 1;
  }
  TextChatViewer* chat = FromWindow(hwnd);
  if (chat == nullptr) return 0;
  if (win::LONG_PTR look = 0; DialogLookMessage(hwnd, message, wParam, lParam, look)) return look;
  switch (message) {
    case win::WM_COMMAND:
      return chat->OnCommand(hwnd, win::LOWORD(wParam), win::HIWORD(wParam));
    case win::WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) != win::SC_RESTORE) return 0;
      chat->RestoreOrMinimize(true);
      return 1;
    case win::WM_DESTROY: {
      if (chat->m_hWnd.load() != nullptr) win::EndDialog(hwnd, 0);
      std::lock_guard g(chat->m_threadLock);
      chat->m_hWnd = nullptr;
      chat->m_windowEnded = true;
      return 0;
    }
    default:
      return 0;
  }
}
