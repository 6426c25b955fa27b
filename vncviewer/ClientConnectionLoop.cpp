// A viewer session's reading thread: the values that open a session, the loop over server
// messages, the acting on session values, the window title and the end of the session.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "morvex/HalvekInfo.h"
#include "morvex/UserDesktop.h"
#include "morvex/vncLog.h"
#include "morvex/vncServer.h"
#include "rdr/Exception.h"
#include "rfb/rfbproto.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/support/FileTransfer.h"
#include "vncviewer/Exception.h"
#include "vncviewer/ViewerSocket.h"
#include "vncviewer/ViewerTexts.h"
#include "win/core/Clock.h"
#include "win/ui/MessageBox.h"

namespace {

constexpr unsigned kMsgSessionEnded = 1128;  // to the frame window
constexpr win::UINT kMsgOfferUpdate = 1034;   // to the tray window
constexpr unsigned long kEndedWarning = 1, kEndedQuiet = 2, kEndedStream = 3;
constexpr char kProgramVersion[] = "2.43b";
constexpr char kErrorCaption[] = "Halvek Remote Error";
constexpr char kErrorPrefix[] = "Error: ";
constexpr std::size_t kMinGroupedId = 4, kMaxGroupedId = 15;
constexpr std::uint64_t kMsPerHour = 3600000;
constexpr win::WPARAM kSysCommandFileTransfer = 2046;  // opens the file-transfer window
// The largest server clipboard text taken; a longer one ends the session.
constexpr std::uint32_t kMaxServerCutText = 16u << 20;

std::atomic<int> g_openSessions{0};

std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

bool ClientConnectionUi::AskYesNo(const std::string& text, const std::string& caption) {
  return win::MessageBox(nullptr, text.c_str(), caption.c_str(),
                         win::MB_YESNO | win::MB_ICONQUESTION | win::MB_DEFBUTTON2 | win::MB_TOPMOST |
                             win::MB_SETFOREGROUND) == win::IDYES;
}

void ClientConnectionUi::NotifyIncompatiblePartner() { PostToTray(kMsgOfferUpdate, 0, 0); }

void ClientConnectionUi::ErrorBox(const std::string& text, const std::string& caption) {
  win::MessageBox(nullptr, text.c_str(), caption.c_str(), win::MB_OK | win::MB_ICONERROR | win::MB_TASKMODAL);
}

int ClientConnection::OpenSessionCount() { return g_openSessions.load(); }

void ClientConnection::StartReadingThread() {
  std::lock_guard j(m_joinLock);
  if (m_readingThread.joinable()) return;
  {
    std::lock_guard g(m_finishedLock);
    m_readingDone = false;
  }
  ++g_openSessions;
  m_readingThread = std::thread([this] { run_undetached(); });
}

void ClientConnection::RunMessageLoop() {
  bool threaded = false;
  {
    std::lock_guard j(m_joinLock);
    threaded = m_readingThread.joinable();
  }
  if (threaded) {
    std::unique_lock g(m_finishedLock);
    m_threadFinished.wait(g, [this] { return m_readingDone; });
    return;
  }
  ++g_openSessions;
  run_undetached();
}

// The socket is shut down first so a blocked read returns; the reading thread never joins itself.
void ClientConnection::JoinReadingThread() {
  std::lock_guard j(m_joinLock);
  JoinReadingThreadLocked();
}

void ClientConnection::JoinReadingThreadLocked() {
  if (!m_readingThread.joinable() || m_readingThread.get_id() == std::this_thread::get_id()) return;
  m_stop = true;
  ShutdownSocket();
  m_readingThread.join();
}

ClientConnection* ClientConnection::run_undetached() {
  vnclog.Print(9, "Update-processing thread started\n");
  m_readingRunning = true;
  unsigned long ended = 0;
  try {
    if (m_opts.serverScale > 1) SendScale(m_opts.serverScale);
    if (m_opts.sessionKind != kKindFileTransferOnly && m_height != 0) m_ui.LayOutSession(*this);
    m_alive = true;
    m_ui.InvalidateFramebufferRect(0, 0, m_width, m_height);
    m_startTick = win::GetTickCount64();
    SetInfoValue(kInfoKeyVersion, kProgramVersion);
    if (m_opts.sessionKind != kKindWatching && m_opts.sessionKind != kKindFileTransferOnly) {
      m_info.AppendRecordString(kInfoKeyHideWallpaper, m_opts.removeWallpaper ? kInfoTrue : kInfoFalse);
      m_info.AppendRecordString(kInfoKeyBlackScreen, m_opts.blackScreen ? kInfoTrue : kInfoFalse);
      SendServerInput(m_opts.disableRemoteInput);
    }
    if (m_info.IsEnabled()) m_info.Flush();
    if (m_opts.sessionKind == kKindFileTransferOnly)
      m_ui.PostFrameMessage(win::WM_SYSCOMMAND, kSysCommandFileTransfer);
    else
      SendFullUpdateRequest();
    while (!m_stop) ReadServerMessage();
  } catch (const WarningException&) {
    ended = kEndedWarning;
  } catch (const QuietException&) {
    ended = kEndedQuiet;
  } catch (const Exception&) {
    ended = kEndedWarning;
  } catch (const rdr::Exception& e) {
    vnclog.Print(0, "rdr::Exception (1): %s\n", e.what());
    ended = kEndedStream;
  } catch (const std::exception& e) {
    // Anything else (an allocation that failed, say) ends this session only.
    vnclog.Print(0, "Session ended: %s\n", e.what());
    ended = kEndedWarning;
  }
  // Not stopped from this side, nor ended for a swap of roles: the partner ended the session or
  // the link broke.
  if (ended != 0 && !m_stop && !m_socketHandedOver && !m_writesStopped) m_lostByPeer = true;
  if (ended != 0) m_ui.PostFrameMessage(kMsgSessionEnded, ended);

  vnclog.Print(4, "Update-processing thread finishing\n");
  {
    std::lock_guard g(m_finishedLock);
    m_readingDone = true;
  }
  m_threadFinished.notify_all();
  --g_openSessions;
  // The chat is closed for good: only the partner's finished would clear the flag otherwise.
  if (m_pTextChat) m_pTextChat->SetOpen(false);
  // The file-transfer window has nothing left to talk to.
  if (m_pFileTransfer) m_pFileTransfer->CloseDialog();
  m_readingRunning = false;
  m_sessionMs = m_startTick == 0 ? 0 : win::GetTickCount64() - m_startTick;
  vnclog.Print(3, "%s\n", ConnectionTimeText(m_sessionMs).c_str());
  return this;
}

std::string ClientConnection::ConnectionTimeText(std::uint64_t durationMs) {
  const std::uint64_t hours = durationMs / kMsPerHour;
  std::uint64_t seconds = durationMs / 1000 - hours * 3600;
  const std::uint64_t minutes = seconds / 60;
  seconds %= 60;
  char text[96];
  std::snprintf(text, sizeof text, "Connection time: %ih, %i min, %i sec", int(hours), int(minutes), int(seconds));
  return text;
}

// Message 140: with bit 7 set the server asks to swap roles; this side swaps only when the
// technician agrees, and the following update request is then suppressed by the stopped writes.
void ClientConnection::ReadSessionKind() {
  std::uint8_t rest[rfb::sz_SessionKindMsg - 1];
  ReadExact(rest, sizeof rest);
  if ((rest[0] & kKindNoSwapBit) && ConsentToServerSwap()) {
    SendSessionKind(rest[0] - kKindNoSwapBit);
    // The server answers with 141 and then speaks as a viewer: the socket changes hands there.
    if (m_writesStopped && m_server == nullptr) ProtocolViolation("Role swap failed: no local server");
  }
  SendFullUpdateRequest();
}

// Message 141: the server's answer to the swap this side asked for or agreed to hands the socket
// to the local server; any other is refused and the session goes on.
void ClientConnection::ReadRoleSwap() {
  std::uint8_t rest[rfb::sz_SessionKindMsg - 1];
  ReadExact(rest, sizeof rest);
  if (!(rest[0] & kKindNoSwapBit)) return;
  if (!m_swapAnswerAwaited.exchange(false)) {
    RefuseUnsolicitedRoleSwap();
    return;
  }
  if (!HandOverSocket()) ProtocolViolation("Role swap failed: no local server");
  m_stop = true;
  m_ui.PostFrameMessage(kMsgSessionEnded, kEndedStream);
}

void ClientConnection::ReadServerCutText() {
  vnclog.Print(6, "Read remote clipboard change\n");
  std::uint8_t rest[rfb::sz_CutTextMsg - 1];
  ReadExact(rest, sizeof rest);
  const std::uint8_t* p = rest + rfb::CutTextLayout::length - 1;
  const std::uint32_t n = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  if (n > kMaxServerCutText) ProtocolViolation("Remote clipboard text too long");
  std::vector<std::uint8_t> text;
  ReadArriving(text, n);
  text.push_back('\0');
  m_ui.ServerClipboardText(reinterpret_cast<const char*>(text.data()), n);
}

void ClientConnection::ReadSessionValues() {
  std::uint8_t head[rfb::sz_HalvekInfoMessage] = {rfb::HalvekInfoMessage};
  ReadExact(head + 1, sizeof head - 1);
  std::vector<std::uint16_t> keys;
  if (!m_info.ReadMessage(head, sizeof head, keys)) ProtocolViolation("Invalid session values");
  for (const std::uint16_t key : keys) HandleSessionValue(key);
}

void ClientConnection::HandleSessionValue(std::uint16_t key) {
  const std::string value = m_info.GetInfoValue(key);
  switch (key) {
    case kInfoKeyId:
    case kInfoKeyUserName:
      m_title = BuildWindowTitle();
      m_ui.SetFrameTitle(m_title);
      return;
    case kInfoKeyState:
      m_alive = false;
      m_ui.ErrorBox(value == kInfoStateLocked ? viewertext::RemoteLocked() : kErrorPrefix + value, kErrorCaption);
      return;
    case kInfoKeyService:
      // The toolbar is rebuilt with the windows.
      m_ui.SizeWindows(*this);
      return;
    case kInfoKeyEncoding: {
      std::lock_guard r(m_requestLock);
      int encoding = 0, mode = 0;
      char tail = 0;
      if (std::sscanf(value.c_str(), "%d,%d%c", &encoding, &mode, &tail) != 2) return;
      m_opts.preferredEncoding = encoding;
      m_opts.colourMode = mode;
      m_pendingFormatChange = true;
      m_ui.InvalidateFramebufferRect(0, 0, m_width, m_height);
      return;
    }
    case kInfoKeyOverlay:
      m_ui.ShowInaccessibleNotice(value == kInfoTrue);
      return;
    default:
      return;
  }
}

std::string ClientConnection::GroupIdDigits(const std::string& id) {
  if (id.size() < kMinGroupedId || id.size() > kMaxGroupedId) return id;
  for (const char c : id)
    if (!std::isdigit(static_cast<unsigned char>(c))) return id;
  std::string grouped;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i > 0 && (id.size() - i) % 3 == 0) grouped += ' ';
    grouped += id[i];
  }
  return grouped;
}

std::string ClientConnection::BuildWindowTitle() const {
  std::string title = TrimRight(m_desktopName);
  const std::string id = m_info.GetInfoValue(kInfoKeyId);
  if (m_server != nullptr && m_server->UseGateway() && !id.empty()) title = GroupIdDigits(id);
  const std::string user = m_info.GetInfoValue(kInfoKeyUserName);
  if (!user.empty()) title = user + " (" + title + ")";
  return title;
}
