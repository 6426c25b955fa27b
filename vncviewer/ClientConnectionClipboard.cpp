// Clipboard text between the local clipboard and the partner: ServerCutText onto the clipboard,
// local changes (the view's place in the clipboard viewer chain) out as ClientCutText.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "morvex/vncLog.h"
#include "rfb/rfbproto.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/Exception.h"
#include "win/core/Utf8Text.h"
#include "win/ui/Clipboard.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Window.h"

namespace {

// The most clipboard text sent at once: the served side ends a session whose text is longer.
constexpr std::size_t kMaxClientCutText = 8u << 20;

}  // namespace

// The key's address is the identity the partner text is kept under, so the entry must go before
// another key can occupy that address.
ClientConnection::PartnerTextKey::~PartnerTextKey() { win::ForgetPartnerText(this); }

// n is only an upper bound: the text ends at the first NUL, if there is one.
void ClientConnection::UpdateLocalClipboard(const char* text, std::size_t n) {
  // Partners send UTF-8 (ours, x11vnc) or Latin-1 (the standard's); the clipboard holds UTF-8.
  const std::string received = win::PeerTextToUtf8(std::string_view(text, strnlen(text, n)));
  std::string converted;
  // Room for the worst case, a text of nothing but newlines; "a\nb" grows from 3 bytes to 4.
  converted.reserve(received.size() * 2 + 1);
  for (char c : received) {
    if (c == '\n') converted.push_back('\r');
    converted.push_back(c);
  }
  // Kept before the clipboard changes, and with bare newlines, because OnClipboardChanged strips
  // carriage returns before it compares.
  win::KeepPartnerText(&m_partnerTextKey, received);
  std::lock_guard g(m_clipboardLock);
  if (!win::OpenClipboard(m_clipboardWindow.load())) return;
  win::EmptyClipboard();
  win::SetClipboardData(win::CF_TEXT, converted);
  win::CloseClipboard();
}

void ClientConnection::OnClipboardChanged() {
  vnclog.Print(2, "Clipboard changed\n");
  const win::HWND owner = win::GetClipboardOwner();
  const win::HWND view = m_clipboardWindow.load();
  // EmptyClipboard gives ownership to the window that opened the clipboard, so this is how
  // UpdateLocalClipboard's own change is recognised.
  if (owner != nullptr && owner == view) {
    vnclog.Print(2, "We changed it - ignore!\n");
  } else if (!m_initialClipboardSeen) {
    vnclog.Print(2, "Don't send initial clipboard!\n");
    m_initialClipboardSeen = true;
  } else {
    std::unique_lock g(m_clipboardLock);
    std::string text;
    bool haveText = false;
    if (win::OpenClipboard(view)) {
      haveText = win::IsClipboardFormatAvailable(win::CF_TEXT) && win::GetClipboardData(win::CF_TEXT, text);
      win::CloseClipboard();
    }
    text.resize(strnlen(text.c_str(), text.size()));
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    // A partner's text (this session's or another's) is not handed on by itself.
    if (haveText && !win::IsPartnerText(&m_partnerTextKey, text)) {
      try {
        SendClientCutText(text.data(), text.size());
      } catch (const WarningException& e) {
        vnclog.Print(0, "Exception while sending clipboard text : %s\n", e.Message());
        // DestroyWindow runs the window's handlers before it returns, so the clipboard lock must
        // not be held across it.
        g.unlock();
        if (view) win::DestroyWindow(view);
      }
    }
  }
  // Reached whichever branch was taken: viewers further down the chain hear of a change only if it
  // is passed on.
  if (m_hwndNextViewer) win::PostMessage(m_hwndNextViewer, win::WM_DRAWCLIPBOARD, 0, 0);
}

void ClientConnection::SendClientCutText(const char* utf8, std::size_t bytes) {
  if (m_ui.FileTransferWindowOpen()) return;
  // RFB's clipboard text is Latin-1; only Orvane (it speaks the session-info exchange) takes UTF-8.
  const bool asIs = m_info.IsEnabled() || std::all_of(utf8, utf8 + bytes, [](char c) { return (c & 0x80) == 0; });
  const std::string latin1 = asIs ? std::string() : win::Utf8ToLatin1(std::string_view(utf8, bytes));
  const char* text = asIs ? utf8 : latin1.data();
  const std::size_t n = asIs ? bytes : latin1.size();
  // The limit applies to the bytes that go out, after conversion: "é" is two bytes in UTF-8 but
  // counts as one in Latin-1.
  if (n > kMaxClientCutText) {
    vnclog.Print(1, "Clipboard text of %zu bytes not sent: too long\n", n);
    return;
  }
  std::uint8_t header[rfb::sz_CutTextMsg] = {rfb::ClientCutTextMsg};
  std::uint8_t* p = header + rfb::CutTextLayout::length;
  const auto length = static_cast<std::uint32_t>(n);
  // Most significant byte first, whatever the host's order: 300 goes out as 0, 0, 1, 44.
  p[0] = std::uint8_t(length >> 24);
  p[1] = std::uint8_t(length >> 16);
  p[2] = std::uint8_t(length >> 8);
  p[3] = std::uint8_t(length);
  {
    // One lock spans header and text, so no other writer that takes it can put bytes between them.
    std::lock_guard w(m_writeLock);
    if (m_writesStopped) return;
    SendLocked(header, sizeof header);
    if (n > 0) SendLocked(text, n);
  }
  vnclog.Print(6, "Sent %d bytes of clipboard\n", static_cast<int>(n));
}

void ClientConnection::JoinClipboardChain() {
  if (!m_hwndView || m_inClipboardChain) return;
  // Reset before SetClipboardViewer, which itself triggers a first change notice; that one is
  // swallowed.
  m_initialClipboardSeen = false;
  m_clipboardWindow = m_hwndView.load();
  m_hwndNextViewer = win::SetClipboardViewer(m_hwndView);
  m_inClipboardChain = true;
}

void ClientConnection::LeaveClipboardChain() {
  if (!m_inClipboardChain) return;
  m_inClipboardChain = false;
  // Removes the handle that was joined, even if m_hwndView has changed since, and leaves null
  // behind.
  win::ChangeClipboardChain(m_clipboardWindow.exchange(nullptr), m_hwndNextViewer);
  m_hwndNextViewer = nullptr;
}

void ClientConnection::ClipboardChainChanged(win::HWND removed, win::HWND next) {
  // With B next and C after it, removal of B makes C the next viewer; any other removal is passed
  // along.
  if (removed == m_hwndNextViewer) {
    m_hwndNextViewer = next;
  } else if (m_hwndNextViewer) {
    win::PostMessage(m_hwndNextViewer, win::WM_CHANGECBCHAIN, reinterpret_cast<win::WPARAM>(removed),
                     reinterpret_cast<win::LPARAM>(next));
  }
}
