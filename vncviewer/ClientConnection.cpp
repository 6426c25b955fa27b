// A viewer session's construction, connect, version exchange, authentication, ServerInit, role-swap
// hand-over and socket I/O.
#include "vncviewer/ClientConnection.h"
#include "vncviewer/support/ReconnectWait.h"

#include "vncviewer/support/CopyFilesReceiver.h"
#include "vncviewer/support/PasteFilesSender.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "morvex/vncLog.h"
#include "morvex/vncServer.h"
#include "morvex/vsocket.h"
#include "rdr/Exception.h"
#include "rfb/ByteOrder.h"
#include "rfb/rfbproto.h"
#include "rfb/vncauth.h"
#include "vncviewer/ConnectionLog.h"
#include "vncviewer/ConnectionRegistry.h"
#include "vncviewer/Exception.h"
#include "vncviewer/support/FileTransfer.h"
#include "vncviewer/LocalFramebuffer.h"
#include "vncviewer/ViewerGateway.h"
#include "vncviewer/ViewerSocket.h"
#include "vncviewer/ViewerTexts.h"
#include "win/ui/MessageBox.h"

namespace {

using rfb::U32;

// The partner text in the log leaves this port out: host "pc1" on 5900 is logged as "pc1", on 5901
// as "pc1:5901".
constexpr int kStandardPort = 5900;
constexpr std::size_t kGrowSlack = 256;
constexpr std::size_t kExtendedBlockSize = 64;
constexpr std::size_t kExtendedKeySize = 32;
constexpr std::size_t kAuthFieldSize = 256;
// At most this many characters go into a zero-filled field of 256, so a terminator is still there
// after the copy.
constexpr std::size_t kMaxDialogPassword = 254;
// Classic VNC authentication uses only the first eight characters of a password as its key, so
// longer ones are cut to this length.
constexpr std::size_t kVncPasswordLength = 8;
constexpr std::size_t kNameSlack = 260;
constexpr win::UINT kBoxStyle = win::MB_OK | win::MB_TOPMOST | win::MB_SETFOREGROUND;
constexpr char kGatewayCaption[] = "Halvek Remote";

// gmtime_r fills the caller's own struct; plain gmtime would share one static result between the
// threads of several sessions.
std::tm UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  return t;
}

// The writes go through a volatile pointer because the compiler may otherwise drop stores to
// memory that nobody reads again, such as a password buffer about to leave scope.
void Wipe(void* p, std::size_t n) {
  volatile auto* b = static_cast<volatile std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = 0;
}

// Replaces buffer by one of size + slack bytes when size reaches the current size.
void Grow(std::mutex& lock, std::unique_ptr<std::uint8_t[]>& buffer, std::size_t& current, std::size_t size,
          const char* what) {
  // The old contents are not carried over, so a buffer must be grown before it is filled, and a
  // pointer fetched earlier is stale afterwards. The network buffer starts at 4096 bytes: a
  // request for 4095 changes nothing, one for 4096 makes it 4352. The lock is released on return,
  // so the caller takes it again to use the buffer.
  std::lock_guard g(lock);
  if (size < current) return;
  buffer = std::make_unique<std::uint8_t[]>(size + kGrowSlack);
  current = size + kGrowSlack;
  vnclog.Print(4, "%s expanded to %zu\n", what, current);
}

}  // namespace

// Only stores the target; the connection itself is made later by Run. The host name is cut to
// kMaxHostLength, and the log text is built from the cut name.
ClientConnection::ClientConnection(const VNCOptions& options, int connectionModeChoice, const std::string& host,
                                   int port, ClientConnectionUi& ui, vncServer* server)
    : m_opts(options), m_ui(ui), m_server(server), m_info(HalvekInfo::kViewerSide, *this) {
  // Has to come before the assignments below, because it resets the socket and the port to -1.
  InitMembers();
  m_opts.SetSessionKindFromChoice(connectionModeChoice);
  m_host = host.substr(0, kMaxHostLength);
  m_startTime = UtcNow();
  m_logHost = port == kStandardPort ? m_host : m_host + ":" + std::to_string(port);
  m_port = port;
}

// Takes over a socket that is already connected. m_socketGiven makes Run skip Connect and go
// straight to the version exchange, and the host and port are read back from the socket's peer
// address. The toolbar switch follows from the session kind here, whatever the options said.
ClientConnection::ClientConnection(const VNCOptions& options, int socket, int sessionKind, ClientConnectionUi& ui,
                                   vncServer* server)
    : m_opts(options), m_ui(ui), m_server(server), m_info(HalvekInfo::kViewerSide, *this) {
  InitMembers();
  m_opts.sessionKind = sessionKind;
  if (sessionKind == kKindTeamwork || sessionKind == kKindRemoteControl) m_opts.showToolbar = true;
  if (sessionKind == kKindWatching) m_opts.showToolbar = false;
  m_startTime = UtcNow();
  m_sock = socket;
  m_socketGiven = true;
  if (!viewersocket::Peer(socket, m_host, m_port)) {
    m_host = viewertext::UnknownPeer();
    m_port = 0;
  }
  m_logHost = m_port == kStandardPort ? m_host : m_host + ":" + std::to_string(m_port);
}

// The set-up shared by both constructors. The helper objects made here get a reference to this
// connection and are owned by it, so they must not be used after it is gone.
void ClientConnection::InitMembers() {
  m_sock = -1;
  m_port = -1;
  m_netbuf = std::make_unique<std::uint8_t[]>(kInitialNetBufSize);
  m_netbufsize = kInitialNetBufSize;
  m_authDialog.SetProvider([this] { return m_ui.AskPassword(); });
  m_pTextChat = std::make_unique<TextChatViewer>(nullptr, *this);
  m_pasteSender = std::make_unique<PasteFilesSender>(*this);
  m_copyReceiver = std::make_unique<CopyFilesReceiver>(*this);
  m_pFileTransfer = std::make_unique<FileTransfer>(*this);
  // Without a server, or with its gateway flag off, m_gateway stays null and Connect dials every
  // host directly.
  if (m_server != nullptr && m_server->UseGateway()) m_gateway = ViewerGateway::Current();
  if (ConnectionRegistry* registry = ConnectionRegistry::Current()) {
    // Remembered only when the table took the session, so the destructor removes no entry that was
    // not made, and Registered() can answer from the pointer alone.
    if (registry->RegisterConnection(this)) m_registry = registry;
  }
}

// Takes the session apart from the outside in: the table entry, the windows, the reading thread,
// the chat, and only then the stream and the socket that those parts use.
ClientConnection::~ClientConnection() {
  // First: the table's walkers (cancel all) find only sessions that are whole.
  if (m_registry != nullptr) m_registry->DeregisterConnection(this);
  ReconnectWaitConnectionLost(this);
  ReleaseWindows();
  JoinReadingThread();
  m_pTextChat.reset();  // ends a chat window still there while the socket is open
  DropCursorShape();
  m_is.reset();
  // After a hand-over the local server continues the session and was given the partner text and
  // start time by HandOverSocket, so no end is recorded here.
  if (!m_socketHandedOver) {
    CloseSocket();
    const std::tm end = UtcNow();
    if (!m_logHost.empty() && m_server != nullptr && m_server->ConnectionLog())
      ConnectionLog::Instance().Write(m_logHost, m_startTime, end);
    m_ui.SessionEnded(m_logHost, m_startTime, end);
  }
  Wipe(m_clearPasswd, sizeof m_clearPasswd);
  Wipe(m_extKey, sizeof m_extKey);
}

// Can be called repeatedly: a second call finds -1 and returns. It waits for the write lock, so a
// writer stuck in a send has to be woken by ShutdownSocket first, as StopReadingThread does.
void ClientConnection::CloseSocket() {
  std::lock_guard w(m_writeLock);
  std::lock_guard s(m_sockLock);
  if (m_sock < 0) return;
  if (!m_socketHandedOver) {
    viewersocket::Shutdown(m_sock);
    viewersocket::Close(m_sock);
  }
  m_sock = -1;
}

void ClientConnection::ShutdownSocket() {
  std::lock_guard s(m_sockLock);
  if (m_sock >= 0 && !m_socketHandedOver) viewersocket::Shutdown(m_sock);
}

// Run looks at the flag between the steps of the handshake. The dialog is marked closed before its
// window is ended, so that DoDialog, when the provider returns, discards any text and reports a
// cancel.
void ClientConnection::Cancel() {
  m_cancelled = true;
  m_authDialog.EndFromOutside();
  m_ui.EndPasswordDialog();
}

// Sets the flags, wakes the thread through the socket, waits for it to report its end, joins it
// and then closes the socket. On a timeout the socket is shut down but its number is kept, because
// the thread may still be using it.
bool ClientConnection::StopReadingThread() {
  m_stop = true;
  m_alive = false;
  ShutdownSocket();
  {
    std::lock_guard j(m_joinLock);
    // The reading thread itself may end up here; waiting for its own end would only run into the
    // time limit.
    if (m_readingThread.joinable() && m_readingThread.get_id() != std::this_thread::get_id()) {
      std::unique_lock g(m_finishedLock);
      // The predicate covers a thread that finished before the wait began, whose notification
      // would otherwise be missed, as well as spurious wake-ups.
      if (!m_threadFinished.wait_for(g, m_stopLimit, [this] { return m_readingDone; })) {
        vnclog.Print(0, "Update-processing thread did not finish in %lld ms\n", static_cast<long long>(m_stopLimit.count()));
        return false;
      }
    }
    // The socket is closed only once the reading thread is gone, so its number is not reused under it.
    JoinReadingThreadLocked();
  }
  CloseSocket();
  return true;
}

// Runs the handshake in protocol order: connect, versions, authentication, ClientInit, then either
// the role swap or the windows, ServerInit and the picture. Each step reads exactly its own bytes,
// so none may be moved or left out. Failures of authentication are reported here; exceptions from
// the other steps leave this method for the caller.
int ClientConnection::Run() {
  m_ui.SetStatus(viewertext::Connecting());
  // The field is zero-filled and far longer than eight characters, so the copy stays terminated:
  // "correcthorse" becomes "correcth".
  if (!m_opts.password.empty()) {
    const std::size_t n = std::min(m_opts.password.size(), kVncPasswordLength);
    std::memcpy(m_clearPasswd, m_opts.password.data(), n);
  }
  if (!m_socketGiven && !Connect()) {
    CloseSocket();
    m_port = -1;
    return 0;
  }
  // With Nagle's algorithm on, small key and pointer messages could be held back until earlier
  // data is acknowledged.
  if (!viewersocket::SetNoDelay(m_sock)) throw WarningException(viewertext::NagleError().c_str());
  m_is = std::make_unique<rdr::FdInStream>(m_sock);

  m_ui.SetStatus(viewertext::Negotiating());
  ExchangeVersion();
  if (m_cancelled) return 0;

  m_ui.SetStatus(viewertext::Authenticating());
  try {
    PerformAuthentication();
  } catch (const Exception& e) {
    // The stored password goes before the failure is reported, and the stream goes before the
    // socket that it reads from is closed.
    Wipe(m_clearPasswd, sizeof m_clearPasswd);
    e.Report();
    m_is.reset();
    CloseSocket();
    m_port = -1;
    return 0;
  }
  if (m_cancelled) return 0;

  SendClientInit();
  if (m_cancelled) return 0;

  // The peer learns of a swap only through message 140, so a swap needs the session-info exchange.
  if (m_opts.sessionKind & kKindNoSwapBit) {
    // The option and the message use the bit in opposite senses: a kind that carries it in the
    // options asks for a swap, and sending the kind without it is what SendSessionKind takes for
    // one. That message also stops all further writes, so when the hand-over then fails the
    // session cannot go on and the socket is closed.
    if (m_roleSwapCapable && m_info.IsEnabled()) {
      SendSessionKind(m_opts.sessionKind - kKindNoSwapBit);
      m_is.reset();
      if (!HandOverSocket()) {
        CloseSocket();
        return 0;
      }
      return -1;
    }
    // The partner cannot swap, so the session carries on as an ordinary remote control.
    m_opts.sessionKind = kKindRemoteControl;
  }
  // With the bit added the message only announces the kind, and writes stay open.
  if (m_roleSwapCapable) SendSessionKind(m_opts.sessionKind + kKindNoSwapBit);

  // The windows come before ServerInit because ReadServerInit already sets the frame's title,
  // sizes the windows or hides the frame.
  m_ui.CreateWindows(*this);
  ReadServerInit();
  if (m_width > 0 && m_height > 0) CreateLocalImage();
  StartAutomaticQuality();
  // A format set earlier through SetClientFormat is kept. The choice has to precede the drawing
  // surface, which is made in the requested format, and the message that tells the server about
  // it.
  if (!m_formatChosen) ChoosePixelFormat();
  CreateDrawingSurface();
  SendFormatAndEncodings();
  if (m_opts.sessionKind == kKindWatching) {
    m_opts.remoteCursorShapes = true;
    m_ui.SizeWindows(*this);
  }
  if (!m_ui.StartSession(*this)) return 0;
  m_running = true;
  return 1;
}

// Tries the gateway when it claims the host, otherwise dials directly. False means that the
// failure was reported, silenced by quietConnect or caused by a cancel; an address that cannot be
// found is thrown instead.
bool ClientConnection::Connect() {
  m_viaGateway = false;
  if (m_gateway != nullptr && m_gateway->IsTarget(m_host)) {
    m_viaGateway = true;
    std::string reason;
    const int sock = m_gateway->ConnectToPartner(m_host, reason);
    if (sock < 0) {
      // One box only: the gateway's reason says it all.
      if (!m_cancelled && !m_opts.quietConnect)
        win::MessageBox(nullptr, m_gateway->ErrorText(reason).c_str(), kGatewayCaption, kBoxStyle | win::MB_ICONWARNING);
      return false;
    }
    // Stored even when the session was cancelled meanwhile, so that Run's CloseSocket finds the
    // socket and closes it.
    m_sock = sock;
    return !m_cancelled;
  }
  if (m_gateway != nullptr) m_gateway->CloseStandby("HK_CONN_OUT");
  int sock = -1;
  // The cancel flag is combined with the caller's own wait callback. Without such a callback an
  // empty function is passed below.
  const std::function<bool()> wait = [this] { return !m_cancelled && (!m_opts.connectWait || m_opts.connectWait()); };
  const viewersocket::ConnectResult r = viewersocket::Connect(m_host, m_port, sock, m_opts.connectTimeoutMs,
                                                              m_opts.connectWait ? wait : std::function<bool()>());
  // Stored before the result is looked at, so a socket left by a failed or cancelled attempt is
  // closed by Run.
  m_sock = sock;
  if (r == viewersocket::ConnectResult::kNoAddress) throw WarningException(viewertext::NoServerAddress().c_str());
  // Checked before the failure box, so a user who cancelled is not told that the connection
  // failed.
  if (m_cancelled) return false;
  if (r != viewersocket::ConnectResult::kConnected) {
    if (!m_opts.quietConnect)
      win::MessageBox(nullptr, viewertext::ConnectFailed().c_str(), viewertext::ConnectFailedCaption().c_str(),
                      kBoxStyle | win::MB_ICONWARNING);
    return false;
  }
  return true;
}

// Reads the server's version, derives its capabilities from the minor number and answers with the
// version to use. The capabilities come from the number the server sent, not from the one agreed
// on.
void ClientConnection::ExchangeVersion() {
  // The message arrives without a terminator; the extra zero byte lets sscanf treat it as a
  // string.
  char pv[rfb::sz_VersionMsg + 1] = {};
  try {
    m_is->ReadBytes(pv, rfb::sz_VersionMsg);
  } catch (const rdr::Exception& e) {
    vnclog.Print(0, "Error reading protocol version: %s\n", e.what());
    throw QuietException(e.what());
  }
  int major = 0;
  int minor = 0;
  if (std::sscanf(pv, rfb::VersionFormat, &major, &minor) != 2) {
    // This greeting does not parse as a version, yet it still gets a version reply with major
    // number 2 before the session ends.
    if (pv[0] == 'Q' && pv[1] == 'Z') {
      char reply[rfb::sz_VersionMsg + 1];
      std::snprintf(reply, sizeof reply, rfb::VersionFormat, 2, rfb::ViewerVersionMinor);
      WriteExact(reply, rfb::sz_VersionMsg);
      m_ui.NotifyIncompatiblePartner();
      throw QuietException(viewertext::kIncompatibleEdition);
    }
    throw WarningException(viewertext::kInvalidProtocol);
  }
  m_majorVersion = major;
  m_minorVersion = minor;
  vnclog.Print(0, "RFB server supports protocol version %d.%d\n", major, minor);

  // The minor number works as a feature code. 234 leaves 34 modulo 200: extended authentication,
  // file transfer and role swap, plus session info from the test for 234 and 236. 236 leaves 36:
  // the same without extended authentication. 8 matches nothing.
  const int m = minor;
  if (m == 4) {
    m_extendedAuth = m_fileTransferCapable = true;
  } else if (m == 6) {
    m_fileTransferCapable = true;
  } else if (m % 200 == 34 || m == 14) {
    m_extendedAuth = m_fileTransferCapable = m_roleSwapCapable = true;
  }
  if (m % 200 == 36 || m == 16) {
    m_roleSwapCapable = m_fileTransferCapable = true;
    m_extendedAuth = false;
  }
  if (m == 234 || m == 236) m_info.SetEnabled(true);
  m_extendedServer = m % 10 == 4 || m % 10 == 6;

  // Below 3.3 the server's own numbers are kept, and PerformAuthentication later refuses a
  // password scheme on them. Otherwise the major number becomes 3.
  if (major == 3 && m < 3) {
    vnclog.Print(0, "Can't use IDEA authentication\n");
  } else {
    m_majorVersion = 3;
    // A server announcing 8 is answered with 6: from 3.7 on RFB sends a list of security types,
    // whereas PerformAuthentication reads a single four-byte scheme.
    m_minorVersion = (m == 14 || m == 16) ? m : m == 8 ? 6 : std::min(m, rfb::ViewerVersionMinor);
  }
  char reply[rfb::sz_VersionMsg + 1];
  std::snprintf(reply, sizeof reply, rfb::VersionFormat, m_majorVersion, m_minorVersion);
  WriteExact(reply, rfb::sz_VersionMsg);
  vnclog.Print(0, "Connected to RFB server, using protocol version %d.%d\n", m_majorVersion, m_minorVersion);
}

// Returns only when the server needs no authentication or accepted the password; every other
// outcome is an exception, which Run reports.
void ClientConnection::PerformAuthentication() {
  std::uint8_t word[4];
  ReadExact(word, sizeof word);
  const std::uint32_t scheme = U32(word);
  if (scheme == rfb::SecTypeConnFailed) {
    ReadExact(word, sizeof word);
    const std::uint32_t n = U32(word);
    // The length comes from the server, so it is limited before it decides the size of a buffer.
    if (n > kMaxReasonLength) throw WarningException("Connection failed - reason text too long");
    // Must come before the lock below: it takes the same non-recursive mutex itself. The extra
    // byte is for the terminator that ReadString writes.
    CheckBufferSize(std::size_t{n} + 1);
    std::lock_guard g(m_netbufLock);
    ReadString(reinterpret_cast<char*>(m_netbuf.get()), static_cast<int>(n));
    const char* reason = reinterpret_cast<const char*>(m_netbuf.get());
    vnclog.Print(0, "RFB connection failed, reason: %s\n", reason);
    throw WarningException(reason);
  }
  if (scheme == rfb::SecTypeNone) {
    vnclog.Print(0, "No authentication needed\n");
    return;
  }
  if (scheme != rfb::SecTypeVncAuth) {
    vnclog.Print(0, "Unknown authentication scheme from RFB server: %d\n", static_cast<int>(scheme));
    throw ErrorException(viewertext::UnknownScheme().c_str());
  }
  if (m_majorVersion == 3 && m_minorVersion < 3) {
    vnclog.Print(0, "Can't use IDEA authentication\n");
    win::MessageBox(nullptr, viewertext::OldAuthScheme().c_str(), viewertext::OldAuthCaption().c_str(), kBoxStyle | win::MB_ICONERROR);
    throw WarningException(viewertext::kNoIdea);
  }

  char passwd[AuthDialog::kFieldSize] = {};
  // Clears the local copy on every way out, including the exceptions for a cancelled dialog, an
  // empty password or a broken connection.
  struct WipeOnExit {
    char* p;
    ~WipeOnExit() { Wipe(p, AuthDialog::kFieldSize); }
  } wipePasswd{passwd};
  // With extended authentication a password from the options is discarded, so the dialog is shown.
  if (m_extendedAuth) Wipe(m_clearPasswd, sizeof m_clearPasswd);
  if (m_clearPasswd[0] != '\0') {
    std::memcpy(passwd, m_clearPasswd, std::min(sizeof passwd - 1, std::strlen(m_clearPasswd)));
    Wipe(m_clearPasswd, sizeof m_clearPasswd);
  } else {
    if (m_authDialog.DoDialog() == 0) throw QuietException(viewertext::AuthCanceled().c_str());
    std::memcpy(passwd, m_authDialog.m_passwd, std::min(kMaxDialogPassword, std::strlen(m_authDialog.m_passwd)));
    m_authDialog.Wipe();
  }
  // The dialog's user name is always empty, so the plain password rules always apply.
  if (passwd[0] == '\0') {
    vnclog.Print(0, "Password had zero length\n");
    throw WarningException(viewertext::EmptyPassword().c_str());
  }
  // Done before both uses below, so the extended key and the challenge response come from the same
  // eight characters.
  if (std::strlen(passwd) > kVncPasswordLength) passwd[kVncPasswordLength] = '\0';
  if (m_extendedAuth) rfb::EncryptStoredPassword32(m_extKey, passwd);

  // The extended form puts a 64-byte block ahead of the usual challenge. Both are read before
  // anything is written.
  std::uint8_t block[kExtendedBlockSize] = {};
  if (m_extendedAuth) ReadExact(block, sizeof block);
  std::uint8_t challenge[rfb::sz_VncChallenge];
  ReadExact(challenge, sizeof challenge);
  if (m_extendedAuth) {
    // Only the first 32 bytes are combined with the key; bytes 32 to 63 go back as they came. The
    // whole extended reply is 256 + 256 + 64 bytes, followed by the 16 of the encrypted challenge.
    for (std::size_t i = 0; i < kExtendedKeySize; ++i) block[i] ^= m_extKey[i];
    Wipe(m_extKey, sizeof m_extKey);
    const std::uint8_t zeros[kAuthFieldSize] = {};
    WriteExact(zeros, sizeof zeros);  // user name
    WriteExact(zeros, sizeof zeros);  // domain
    WriteExact(block, sizeof block);
  }
  rfb::EncryptChallenge(challenge, passwd);
  // The password is no longer needed, so it does not stay in memory during the wait for the
  // server's verdict.
  Wipe(passwd, sizeof passwd);
  WriteExact(challenge, sizeof challenge);

  ReadExact(word, sizeof word);
  const std::uint32_t result = U32(word);
  switch (result) {
    case rfb::SecResultOK:
      vnclog.Print(0, "VNC authentication succeeded\n");
      return;
    case rfb::SecResultFailed:
      vnclog.Print(0, "VNC authentication failed!\n");
      // Caps Lock is a likely cause of a wrong password, so the text mentions it when the key is
      // on.
      throw WarningException((m_ui.CapsLockOn() ? viewertext::AuthFailedCapsLock() : viewertext::AuthFailed()).c_str());
    case rfb::SecResultTooMany:
      throw WarningException(viewertext::AuthTooMany().c_str());
    default:
      vnclog.Print(0, "Unknown VNC authentication result: %d\n", static_cast<int>(result));
      throw ErrorException(viewertext::AuthUnknownResult().c_str());
  }
}

void ClientConnection::SendClientInit() {
  // A shared flag of 1 asks the server to leave its other clients connected.
  const std::uint8_t shared = 1;
  WriteExact(&shared, sizeof shared);
}

void ClientConnection::ReadServerInit() {
  std::uint8_t init[rfb::sz_ServerInit];
  ReadExact(init, sizeof init);
  namespace L = rfb::ServerInitLayout;
  // The sizes are big-endian: bytes 0x07 and 0x80 give 7 * 256 + 128 = 1920.
  m_width = init[L::width] << 8 | init[L::width + 1];
  m_height = init[L::height] << 8 | init[L::height + 1];
  m_serverFormat = rfb::PixelFormat::ReadFrom(
      std::span<const std::uint8_t, rfb::sz_PixelFormat>(init + L::pixelFormat, rfb::sz_PixelFormat));
  const std::uint32_t nameLength = U32(init + L::nameLength);
  // The name length, pixel depth and picture size are all checked before the name is allocated or
  // any picture memory is made from them.
  if (nameLength > kMaxDesktopNameLength) throw WarningException("Connection failed - desktop name too long");
  const int bpp = m_serverFormat.bitsPerPixel;
  if (bpp != 8 && bpp != 16 && bpp != 32) throw ErrorException("Connection failed - invalid pixel format");
  // Counted at four bytes a pixel and in 64 bits: 65535 x 65535 pixels come to 17,179,344,900
  // bytes, which would wrap around in 32 bits.
  if (std::uint64_t(m_width) * std::uint64_t(m_height) * 4 > MaxFramebufferBytes())
    throw WarningException("Connection failed - framebuffer too large");

  // ReadString writes a terminator behind the name; the slack leaves room for it, also when the
  // name is empty.
  std::unique_ptr<char[]> name = std::make_unique<char[]>(std::size_t{nameLength} + kNameSlack);
  ReadString(name.get(), static_cast<int>(nameLength));
  m_desktopName = name.get();
  if (m_opts.sessionKind == kKindWatching) {
    m_ui.SizeWindows(*this);
    m_title.clear();
  } else {
    m_title = m_desktopName + " ";
    m_ui.SetFrameTitle(m_title);
    vnclog.Print(0, "Desktop name \"%s\"\n", m_desktopName.c_str());
    vnclog.Print(1, "Geometry %d x %d depth %d\n", m_width, m_height, m_serverFormat.depth);
  }
  if (m_height == 0) m_ui.HideFrame();
}

// Under the write lock no writer is inside a send, and every later one finds the socket gone.
bool ClientConnection::HandOverSocket() {
  if (m_server == nullptr) return false;
  auto socket = std::make_unique<VSocket>();
  {
    std::lock_guard w(m_writeLock);
    std::lock_guard s(m_sockLock);
    // When the socket cannot be attached nothing has changed yet: it still belongs to this
    // connection, and Run closes it.
    if (m_sock < 0 || !socket->AttachHandle(m_sock)) return false;
    m_socketHandedOver = true;
    m_writesStopped = true;
    m_sock = -1;
  }
  // Called after both locks are released, so the server's work does not run under them.
  m_server->AddClient(std::move(socket), true, m_logHost, m_startTime);
  return true;
}

void ClientConnection::SendSessionKind(int kind) {
  if (!m_info.IsEnabled()) return;
  const std::uint8_t msg[rfb::sz_SessionKindMsg] = {rfb::SessionKindMsg, std::uint8_t(kind), 0, 0};
  // A swap stops the writes with this message, in one hold of the write lock: nothing follows it.
  const bool swaps = static_cast<std::int8_t>(kind) >= 0;
  std::lock_guard w(m_writeLock);
  if (m_writesStopped) return;
  // Whichever side asked, the server's 141 answers this swap: it is awaited before it can come.
  if (swaps) m_swapAnswerAwaited = true;
  SendLocked(msg, sizeof msg);
  if (swaps) m_writesStopped = true;
}

// Blocks until all n bytes are there. Stream exceptions are turned into the viewer's own kind, so
// callers handle one family; a missing stream, as after a failed authentication, ends the same
// way.
void ClientConnection::ReadExact(void* buffer, std::size_t n) {
  if (!m_is) throw QuietException("no connection");
  try {
    m_is->ReadBytes(buffer, n);
  } catch (const rdr::Exception& e) {
    vnclog.Print(0, "rdr::Exception (2): %s\n", e.what());
    throw QuietException(e.what());
  }
}

// The buffer needs n + 1 bytes because of the terminator. A zero or negative n reads nothing and
// gives an empty string.
void ClientConnection::ReadString(char* buffer, int n) {
  if (n > 0) ReadExact(buffer, static_cast<std::size_t>(n));
  buffer[n > 0 ? n : 0] = '\0';
  vnclog.Print(10, "Read a %d-byte string\n", n);
}

// The lock is held for the whole buffer, so messages from different threads do not mix on the
// wire. A message split over several calls has no such protection. Once writes are stopped the
// data is dropped silently, not reported as an error.
void ClientConnection::WriteExact(const void* buffer, std::size_t n) {
  if (n == 0) return;
  std::lock_guard g(m_writeLock);
  if (m_writesStopped) return;
  SendLocked(buffer, n);
}

void ClientConnection::SendLocked(const void* buffer, std::size_t n) {
  m_bytesSent += n;
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  // A send may take only part of the data, so the loop goes on from where it stopped. A socket
  // already closed counts as a failure with the preset EBADF.
  while (n > 0) {
    int error = EBADF;
    const long sent = m_sock >= 0 ? viewersocket::Send(m_sock, p, n, error) : -1;
    if (sent <= 0) {
      vnclog.Print(1, "Socket error %d: %s\n", error, viewersocket::ErrorText(error).c_str());
      m_alive = false;
      throw WarningException(viewertext::kWriteError);
    }
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
}

// Takes no lock, so the answer holds only for this moment; another writer may fill the socket's
// buffer right after.
bool ClientConnection::WriteWouldNotWait() const {
  const int sock = m_sock.load();
  return sock >= 0 && viewersocket::Writable(sock);
}

void ClientConnection::WriteExactChecked(const void* buffer, std::size_t n) { WriteExact(buffer, n); }

// An announced length alone does not reserve memory. For 150000 bytes the vector grows by 65536,
// 65536 and 18928, each step only after the previous piece has arrived.
void ClientConnection::ReadArriving(std::vector<std::uint8_t>& out, std::size_t n) {
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  out.clear();
  while (out.size() < n) {
    const std::size_t at = out.size();
    out.resize(at + std::min(kPiece, n - at));
    ReadExact(out.data() + at, out.size() - at);
  }
}

void ClientConnection::CheckBufferSize(std::size_t size) {
  Grow(m_netbufLock, m_netbuf, m_netbufsize, size, "bufsize");
}
void ClientConnection::CheckZipBufferSize(std::size_t size) {
  Grow(m_zipbufLock, m_zipbuf, m_zipbufsize, size, "zipbufsize");
}
void ClientConnection::CheckZlibTightBufferSize(std::size_t size) {
  Grow(m_zlibbufLock, m_zlibbuf, m_zlibbufsize, size, "zipbufsize");
}
void ClientConnection::CheckFileChunkBufferSize(std::size_t size) {
  Grow(m_filechunkLock, m_filechunkbuf, m_filechunkbufsize, size, "m_filechunkbufsize");
}

// HalvekInfo works with results instead of exceptions, so a viewer exception becomes false here.
// True also covers data dropped because writes were stopped.
bool ClientConnection::WriteBytes(const void* data, std::size_t n) {
  try {
    WriteExact(data, n);
    return true;
  } catch (const Exception&) {
    return false;
  }
}

bool ClientConnection::ReadBytes(void* data, std::size_t n) {
  try {
    ReadExact(data, n);
    return true;
  } catch (const Exception&) {
    return false;
  }
}

// Nothing is switched here; only the user's answer is returned, and a refusal is logged.
bool ClientConnection::ConsentToServerSwap() {
  if (m_ui.AskYesNo(viewertext::kSwapRequest, viewertext::kProgramCaption)) return true;
  vnclog.Print(0, "Role swap requested by the server refused\n");
  return false;
}

// Leaves the socket and all flags untouched, so the session keeps its role.
void ClientConnection::RefuseUnsolicitedRoleSwap() {
  vnclog.Print(0, "Unsolicited role swap from the server refused\n");
}
