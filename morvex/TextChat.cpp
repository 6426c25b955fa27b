// The served side's chat: message 11 in both directions and the chat window's thread. The window
// is touched from the protocol thread only through window messages.
#include "morvex/TextChat.h"

#include <chrono>
#include <fstream>

#include "morvex/HalvekInfo.h"
#include "morvex/uiHelpers.h"
#include "morvex/vncClient.h"
#include "morvex/vncLog.h"
#include "res/Resources.h"
#include "rfb/messageConstants.h"
#include "win/core/Utf8Cut.h"
#include "win/ui/Attention.h"
#include "win/ui/Dialog.h"
#include "win/ui/MessageBox.h"
#include "win/ui/RichEdit.h"
#include "win/ui/WindowGeometry.h"

namespace {

constexpr win::UINT kTechnicianString = 3018;
constexpr win::UINT kTitleString = 41048;
constexpr std::size_t kTitleLimit = 255;
// One byte less than the limit below leaves room for the added newline, so either way at most
// 16383 bytes are sent.
constexpr int kInputReadSend = 16382;    // the Send button adds "\n"
constexpr int kInputReadUpdate = 16383;

std::string Kept(const std::string& text) { return std::string(win::Utf8PrefixBytes(text, kChatLabelSize - 1)); }

// The layer offers no computer name; the kernel's host name is the same thing here.
std::string ComputerName() {
  std::ifstream in("/proc/sys/kernel/hostname");
  std::string name;
  std::getline(in, name);
  return name;
}

// The type byte is followed by three zero bytes and then the length or control code, high byte
// first: 300 gives 00 00 01 2C.
std::string Header(std::uint32_t lengthOrCode) {
  std::string h(rfb::sz_TextChatMsg, '\0');
  h[0] = static_cast<char>(rfb::TextChatMsg);
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>((lengthOrCode >> (24 - 8 * i)) & 0xFF);
  return h;
}

// "%s" of a table text filled with value (the table text is ours; value is never a format).
std::string Fill(const std::string& pattern, const std::string& value) {
  std::string out = pattern;
  const std::size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

std::string ReadInput(win::HWND hwnd, int limit) {
  std::string buffer(static_cast<std::size_t>(limit) + 1, '\0');
  const win::UINT n = win::GetDlgItemText(hwnd, kChatInputId, buffer.data(), limit + 1);
  buffer.resize(n);
  return buffer;
}

}  // namespace

TextChat::TextChat(vncClient& client) : client_(client) {
  partnerLabel_ = Kept(LoadUiString(kTechnicianString));
  std::string own = GetLocalInfoValue(kInfoKeyUserName);
  if (own.empty()) own = GetLocalInfoValue(kInfoKeyId);
  if (own.empty()) own = ComputerName();
  ownLabel_ = Kept(own);
}

TextChat::~TextChat() { Shutdown(); }

// Setting shutDown_ under threadMutex_ first bars StartWindowThread from starting another thread.
// A window still being made finds closeRequested_ in OnInitDialog and closes itself. A second call
// finds no joinable thread, so the destructor may follow an explicit call.
void TextChat::Shutdown() {
  {
    std::lock_guard<std::mutex> g(threadMutex_);
    shutDown_ = true;
  }
  open_ = false;
  closeRequested_ = true;
  win::HWND w = window_.load();
  // Synchronous, so that close and finished are out before the thread is joined.
  if (w != nullptr && win::IsWindow(w)) win::SendMessage(w, win::WM_COMMAND, win::IDCANCEL, 0);
  std::thread t;
  {
    std::lock_guard<std::mutex> g(threadMutex_);
    // Taken out under the lock but joined without it: WindowThread needs threadMutex_ to clear
    // running_, and a join holding it would deadlock.
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

// The field carries either a control code or a text's length, so the codes are matched first.
// Texts that come while no window is up are dropped.
void TextChat::ReceiveMessage(std::uint32_t lengthOrCode, const std::string& text) {
  switch (lengthOrCode) {
    case kChatCodeOpen:
      if (!open_) StartWindowThread();
      return;
    case kChatCodeClose:
      if (open_) {
        // A window still being made takes it up once it is there.
        partnerClosed_ = true;
        if (win::HWND w = window_.load()) win::PostMessage(w, win::WM_COMMAND, win::IDOK, 0);
      }
      return;
    case kChatCodeFinished:
      return;
    case kChatCodeClear:
      ClearChatHistory(history_.load());
      return;
    default:
      break;
  }
  if (lengthOrCode > kChatBufferSize) return;  // the reader dropped it already
  // The received buffer is zero-terminated: a text ends at its first zero byte.
  const std::string received(text.c_str());
  if (!open_ || window_.load() == nullptr) return;
  RestoreOrMinimize(true);
  std::string label;
  {
    std::lock_guard<std::mutex> g(labelMutex_);
    label = partnerLabel_;
  }
  AppendHistory(received, label, kChatPartnerColour);
  ChatBeep();
}

void TextChat::SendControl(std::uint32_t code) {
  if (client_.FileTransferMark()) return;
  SendBytes(Header(code));
}

bool TextChat::SendBytes(const std::string& bytes) { return client_.SendToViewer(bytes.data(), bytes.size()); }

// Posts the close and returns without waiting for it. If there is no window yet, OnInitDialog acts
// on closeRequested_.
void TextChat::RequestClose() {
  open_ = false;
  closeRequested_ = true;
  if (win::HWND w = window_.load()) win::PostMessage(w, win::WM_COMMAND, win::IDCANCEL, 0);
}

// True at once when no thread is running, false on timeout. running_ is cleared shortly before the
// thread returns, so the thread still has to be joined afterwards.
bool TextChat::WaitWindowThread(unsigned timeoutMs) {
  std::unique_lock<std::mutex> g(threadMutex_);
  return threadEnded_.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return !running_; });
}

// Claims open_ under the lock, makes the texts without it, then takes it again to start the
// thread.
void TextChat::StartWindowThread() {
  std::thread previous;
  {
    std::lock_guard<std::mutex> g(threadMutex_);
    if (open_ || shutDown_) return;
    open_ = true;  // before the thread starts: a second open makes no second window
    closeRequested_ = false;
    partnerClosed_ = false;
    // Moved out so that the join below runs without threadMutex_, which the ending thread still
    // needs; assigning to a std::thread that is still joinable would terminate the process.
    previous = std::move(thread_);
  }
  // A window that just ended: its thread is on its way out.
  if (previous.joinable()) previous.join();
  // The session's values belong to the protocol thread, so both texts are made here.
  std::string partner;
  std::string peerName = client_.ClientName();
  if (HalvekInfo* info = client_.SessionInfo()) {
    partner = info->GetInfoValue(kInfoKeyUserName);
    if (partner.empty()) partner = info->GetInfoValue(kInfoKeyId);
    peerName = client_.PeerDisplayName(*info);
  }
  if (partner.empty()) partner = client_.ClientName();
  const std::string title(win::Utf8PrefixBytes(Fill(LoadUiString(kTitleString), peerName), kTitleLimit));
  {
    std::lock_guard<std::mutex> g(labelMutex_);
    pendingPartnerLabel_ = ChatLabel(partner);
    title_ = title;
  }
  std::lock_guard<std::mutex> g(threadMutex_);
  // Shutdown may have run while the lock was free and found no thread to join, so none may start
  // now.
  if (shutDown_) return;
  running_ = true;
  thread_ = std::thread(&TextChat::WindowThread, this);
}

void TextChat::WindowThread() {
  // A close request may have cleared open_ since StartWindowThread set it; the window comes up all
  // the same and OnInitDialog then closes it.
  open_ = true;
  win::DialogBoxParam(&res::Module(), kChatDialogId, nullptr, &TextChat::DialogProc,
                      reinterpret_cast<win::LPARAM>(this));
  window_ = nullptr;
  history_ = nullptr;
  {
    std::lock_guard<std::mutex> g(threadMutex_);
    running_ = false;
  }
  threadEnded_.notify_all();
}

void TextChat::SendText(const std::string& text) {
  if (client_.FileTransferMark()) return;  // the text stays in the box
  AppendHistory(text, ownLabel_, kChatOwnColour);
  SendBytes(Header(static_cast<std::uint32_t>(text.size())) + text);
  // Emptying the box may bring an EN_UPDATE, which finds no newline and sends nothing.
  if (win::HWND w = window_.load()) win::SetDlgItemText(w, kChatInputId, "");
}

void TextChat::AppendHistory(const std::string& text, const std::string& label, win::COLORREF colour) {
  AppendChatHistory(history_.load(), text, label, colour);
}

void TextChat::SetTextColour(win::COLORREF colour) { SetChatTextColour(history_.load(), colour); }

void TextChat::RestoreOrMinimize(bool restore) {
  win::HWND w = window_.load();
  if (w == nullptr) return;
  win::ShowWindow(w, restore ? win::SW_RESTORE : win::SW_MINIMIZE);
  BringToForeground(w);
}

void TextChat::BringToForeground(win::HWND hwnd) { win::SetForegroundWindow(hwnd); }

void TextChat::ChatBeep() { win::MessageBeep(win::MB_ICONASTERISK); }

win::LONG_PTR TextChat::DialogProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == win::WM_INITDIALOG) {
    auto* chat = reinterpret_cast<TextChat*>(lParam);
    // Later messages find the object through DWLP_USER; those arriving before this one see null
    // and are left unhandled.
    win::SetWindowLongPtr(hwnd, win::DWLP_USER, lParam);
    return chat != nullptr ? chat->OnInitDialog(hwnd) : win::FALSE;
  }
  auto* chat = reinterpret_cast<TextChat*>(win::GetWindowLongPtr(hwnd, win::DWLP_USER));
  if (chat == nullptr) return win::FALSE;
  if (win::LONG_PTR look = 0; DialogLookMessage(hwnd, message, wParam, lParam, look)) return look;
  switch (message) {
    case win::WM_COMMAND:
      chat->OnCommand(hwnd, win::LOWORD(wParam), win::HIWORD(wParam));
      return win::TRUE;
    case win::WM_SYSCOMMAND:
      // The system uses the low four bits of wParam itself, so they are masked off before
      // comparing.
      if ((wParam & 0xFFF0) == win::SC_RESTORE) {
        chat->RestoreOrMinimize(true);
        // A dialog procedure gives its result through DWLP_MSGRESULT; returning TRUE keeps the
        // default restore from running too.
        win::SetWindowLongPtr(hwnd, win::DWLP_MSGRESULT, 0);
        return win::TRUE;
      }
      return win::FALSE;
    case win::WM_DESTROY:
      // The exchange clears history_ before the control is destroyed, so other threads no longer
      // pick up its handle.
      if (win::HWND h = chat->history_.exchange(nullptr)) win::DestroyWindow(h);
      chat->open_ = false;
      return win::FALSE;
    default:
      return win::FALSE;
  }
}

win::LONG_PTR TextChat::OnInitDialog(win::HWND hwnd) {
  ended_ = false;
  std::string title;
  {
    std::lock_guard<std::mutex> g(labelMutex_);
    partnerLabel_ = pendingPartnerLabel_;
    title = title_;
  }
  if (CreateChatHistoryControl(hwnd) == kChatHistoryMade) history_ = win::GetDlgItem(hwnd, kChatHistoryId);
  win::SetWindowText(hwnd, title.c_str());
  win::SetDlgItemText(hwnd, kChatInputId, "");
  SetTextColour(kChatTextColour);
  if (win::HWND h = history_.load()) win::SendMessage(h, win::EM_SETBKGNDCOLOR, 0, win::RGB(255, 255, 255));
  ScrollChatHistoryToBottom(history_.load());
  BringToForeground(hwnd);
  // Set only now, so ReceiveMessage shows no text in a half-made window, and before the flags are
  // read: closers set their flag first and then read window_, so a close at this moment is seen by
  // one side or both.
  window_ = hwnd;
  // A close asked for, or the partner's close, while the window was being made.
  if (closeRequested_) win::PostMessage(hwnd, win::WM_COMMAND, win::IDCANCEL, 0);
  if (partnerClosed_) win::PostMessage(hwnd, win::WM_COMMAND, win::IDOK, 0);
  return win::TRUE;
}

// Closing here sends close and then finished; a close from the partner comes as IDOK and sends
// finished alone. ended_ goes up before EndDialog, so a further IDCANCEL or IDOK neither ends the
// dialog nor reports again.
void TextChat::OnCommand(win::HWND hwnd, int id, int code) {
  switch (id) {
    case win::IDCANCEL:
      if (ended_) return;
      SendControl(kChatCodeClose);
      [[fallthrough]];
    case win::IDOK:
      if (ended_) return;
      ended_ = true;
      win::EndDialog(hwnd, win::IDOK);
      open_ = false;
      SendControl(kChatCodeFinished);
      return;
    case kChatSendId: {
      SendText(ReadInput(hwnd, kInputReadSend) + "\n");
      win::SetFocus(win::GetDlgItem(hwnd, kChatInputId));
      return;
    }
    case kChatInputId:
      // A newline in the box, typed or pasted, sends the whole content without the Send button.
      if (code == win::EN_UPDATE) {
        const std::string text = ReadInput(hwnd, kInputReadUpdate);
        if (text.find('\n') != std::string::npos) SendText(text);
      }
      return;
    case kChatMinimizeId:
      RestoreOrMinimize(false);
      return;
    default:
      return;
  }
}
