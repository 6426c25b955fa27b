// A viewer session's reading of server messages: the message loop's reading part, FramebufferUpdate
// with its dispatch to the decoders, NewFBSize, and the receive rate.
#include <cstdint>

#include "morvex/vncLog.h"
#include "rdr/Exception.h"
#include "rfb/ByteOrder.h"
#include "rfb/fileTransferConstants.h"
#include "rfb/rfbproto.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/Exception.h"
#include "vncviewer/support/FileTransfer.h"
#include "vncviewer/LocalFramebuffer.h"
#include "win/core/Clock.h"
#include "win/ui/MessageQueue.h"

namespace {

using rfb::U16;
using rfb::U32;

constexpr std::uint8_t kTextChatMsg = 11;
constexpr std::uint64_t kMinTimedKbits = 264;  // smaller updates say too little about the rate
constexpr std::uint64_t kFastKbits = 1000, kSlowKbits = 128;  // the autodetect's bounds
constexpr win::UINT kMsgMonitors = 34020;  // to the frame: wParam the monitor word

}  // namespace

void ClientConnection::ReadServerMessage() {
  std::uint8_t type = 0;
  ReadExact(&type, 1);
  switch (type) {
    case rfb::FramebufferUpdateMsg:
      ReadFramebufferUpdate();
      return;
    case rfb::SetColourMapEntriesMsg: {
      std::uint8_t rest[rfb::sz_SetColourMapEntriesMsg - 1];
      ReadExact(rest, sizeof rest);
      const std::uint16_t count = U16(rest + rfb::SetColourMapEntriesLayout::count - 1);
      std::uint8_t entry[rfb::sz_ColourMapEntry];
      for (unsigned i = 0; i < count; ++i) ReadExact(entry, sizeof entry);
      vnclog.Print(3, "rfbSetColourMapEntries read but not supported\n");
      return;
    }
    case rfb::ScreenSizeMsg: {
      std::uint8_t rest[rfb::sz_ScreenSizeMsg - 1];
      ReadExact(rest, sizeof rest);
      ResizeFramebuffer(U16(rest + 1), U16(rest + 3));
      return;
    }
    case rfb::BellMsg:
      m_ui.Bell();
      vnclog.Print(6, "Bell!\n");
      return;
    case rfb::ServerCutTextMsg:
      ReadServerCutText();
      return;
    case rfb::FileTransferMsg:
      ReadFileTransferMessage();
      return;
    case rfb::SessionKindMsg:
      ReadSessionKind();
      return;
    case rfb::RoleSwapMsg:
      ReadRoleSwap();
      return;
    case rfb::IgnoredMessage142: {
      std::uint8_t rest[rfb::sz_IgnoredMessage142FromServer - 1];
      ReadExact(rest, sizeof rest);
      return;
    }
    case rfb::PauseNotice:
      SendFullUpdateRequest();
      return;
    case rfb::HalvekInfoMessage:
      ReadSessionValues();
      return;
    case kTextChatMsg:
      m_pTextChat->ReceiveMessage();
      return;
    default:
      vnclog.Print(3, "Unknown message type x%02x\n", type);
      throw WarningException("Unknown message type");
  }
}

void ClientConnection::ReadFileTransferMessage() {
  std::uint8_t rest[rfb::sz_FileTransferMsg - 1];
  ReadExact(rest, sizeof rest);
  namespace L = rfb::FileTransferLayout;
  FileTransferHeader h;
  h.contentType = rest[L::contentType - 1];
  h.param[0] = rest[L::contentParam - 1];
  h.param[1] = rest[L::contentParam];
  h.size = std::int32_t(U32(rest + L::size - 1));
  h.length = U32(rest + L::length - 1);
  // The clipboard-file objects take their answers (and, while active, the transfers') first.
  if (TakeClipFilesMessage(h)) return;
  switch (h.contentType) {
    // Each module reads the data of its own content types whole (h.length bytes) or ends the session.
    // File transfer:
    case rfb::FtDirPacket: case rfb::FtFileHeader: case rfb::FtFilePacket: case rfb::FtEndOfFile:
    case rfb::FtAbort: case rfb::FtAcceptHeader: case rfb::FtCommandResult: case rfb::FtChecksums:
    case rfb::FtAccess:
      m_pFileTransfer->ReadMessage(h.contentType, h.param, h.size, h.length);
      return;
    // Files through the clipboard:
    //   21, 23 and 25, and the transfer contents while a paste or copy runs, are taken before this
    //   switch (TakeClipFilesMessage).
    // Privacy state:
    case rfb::FtPrivacyState:
      ReadPrivacyState(h);
      return;
    // Monitors of the served machine: current monitor x 256 + their number.
    case rfb::FtMonitorInfo:
      DiscardBytes(h.length);
      if (m_hwndFrame != nullptr) win::PostMessage(m_hwndFrame, kMsgMonitors, h.Param16(), 0);
      return;
    // Restart result:
    case rfb::FtRebootResult:
      ReadRestartResult(h);
      return;
    // Technician tools:
    case rfb::FtToolResult:
      ReadToolResult(h);
      return;
    default:
      DiscardBytes(h.length);
      return;
  }
}

// Any length: the data goes in pieces, so the stream stays in step whatever the sender announced.
void ClientConnection::DiscardBytes(std::uint32_t n) {
  std::uint8_t piece[4096];
  for (std::uint32_t left = n; left > 0;) {
    const std::uint32_t k = left < sizeof piece ? left : std::uint32_t(sizeof piece);
    ReadExact(piece, k);
    left -= k;
  }
}

void ClientConnection::ProtocolViolation(const char* what) {
  vnclog.Print(0, "%s\n", what);
  throw WarningException(what);
}

// A rectangle of an unknown encoding has no length: everything the server sends is dropped until
// the link has been quiet for kQuietWaits waits in a row; the message's other rectangles go with it.
void ClientConnection::DrainUnknownRectangle() {
  constexpr int kQuietWaits = 5;
  constexpr win::DWORD kAfterDataMs = 5, kQuietMs = 200;
  for (int quiet = 0; quiet < kQuietWaits;) {
    const int ready = m_is->DiscardAndWaitReadable();
    if (ready < 0) break;
    if (ready > 0) {
      std::uint8_t byte = 0;
      ReadExact(&byte, 1);
      win::Sleep(kAfterDataMs);
      quiet = 0;
    } else {
      win::Sleep(kQuietMs);
      ++quiet;
    }
  }
  vnclog.Print(0, "Buffer cleared, sync should be back OK..Continue\n");
}

void ClientConnection::ReadFramebufferUpdate() {
  m_is->StartRateTiming();
  std::uint8_t header[rfb::sz_FramebufferUpdateMsg - 1];
  ReadExact(header, sizeof header);
  const std::uint16_t count = U16(header + rfb::FramebufferUpdateLayout::rectCount - 1);

  for (unsigned i = 0; i < count; ++i) {
    std::uint8_t rect[rfb::sz_RectHeader];
    ReadExact(rect, sizeof rect);
    namespace L = rfb::RectHeaderLayout;
    const int x = U16(rect + L::x), y = U16(rect + L::y);
    const int w = U16(rect + L::width), h = U16(rect + L::height);
    const auto encoding = static_cast<std::int32_t>(U32(rect + L::encoding));

    if (m_formatTakeOverPending) {
      std::lock_guard r(m_requestLock);
      if (m_formatTakeOverPending.exchange(false)) m_usedFormat = m_myFormat;
    }
    if (encoding == rfb::LastRectPseudoEncoding) break;
    if (encoding == rfb::NewFBSizePseudoEncoding) {
      ReadNewFramebufferSize(w, h);
      break;
    }
    if (encoding == rfb::XCursorPseudoEncoding || encoding == rfb::RichCursorPseudoEncoding) {
      DecodeCursorShape(x, y, w, h, encoding);
      continue;
    }
    // The queue and CacheZip headers carry counts and sizes; their decoders check each record.
    const bool listHeader = encoding == rfb::CacheZipEncoding || encoding == rfb::ZlibQueueEncoding ||
                            encoding == rfb::UltraQueueEncoding;
    if (!listHeader && !IsRectInFramebuffer(x, y, w, h)) ProtocolViolation("Rectangle outside the framebuffer");
    m_directDraw = encoding == rfb::UltraEncoding || encoding == rfb::UltraQueueEncoding;
    std::vector<win::RECT> drawn;
    // The soft cursor leaves the area drawn into and comes back after the rectangle. CopyRect's
    // source and the queue kinds' rectangles are not known yet: the whole framebuffer then.
    const bool anywhere = encoding == rfb::CopyRectEncoding || encoding == rfb::CacheZipEncoding ||
                          encoding == rfb::ZlibQueueEncoding || encoding == rfb::UltraQueueEncoding ||
                          encoding == rfb::CacheEncoding;
    if (anywhere)
      HideCursorInArea(0, 0, m_width, m_height);
    else
      HideCursorInArea(x, y, w, h);
    struct CursorBack {
      ClientConnection* c;
      ~CursorBack() { c->RestoreCursor(); }
    } cursorBack{this};
    bool unknown = false;
    switch (encoding) {
      case rfb::RawEncoding:
        DecodeRaw(x, y, w, h);
        break;
      case rfb::CopyRectEncoding:
        CopyRect(x, y, w, h);
        break;
      case rfb::RREEncoding:
        DecodeRRE(x, y, w, h);
        break;
      case rfb::CoRREEncoding:
        DecodeCoRRE(x, y, w, h);
        break;
      case rfb::HextileEncoding:
        DecodeHextile(x, y, w, h);
        break;
      case rfb::ZlibEncoding:
      case rfb::XorZlibEncoding:
      case rfb::TwoColourZlibEncoding:
      case rfb::BackgroundMaskZlibEncoding:
        DecodeZlib(x, y, w, h, encoding);
        break;
      case rfb::TightEncoding:
        DecodeTight(x, y, w, h);
        break;
      case rfb::ZlibHexEncoding:
        DecodeZlibHex(x, y, w, h);
        break;
      case rfb::UltraEncoding:
        DecodeUltra(x, y, w, h);
        break;
      case rfb::ZRLEEncoding:
        DecodeZRLE(x, y, w, h);
        break;
      case rfb::CacheEncoding:
        DecodeCache(x, y, w, h);
        break;
      case rfb::SolidColourEncoding:
        DecodeSolidColor(x, y, w, h);
        break;
      case rfb::CacheZipEncoding:
        DecodeCacheZip(x, y, w, h, drawn);
        break;
      case rfb::ZlibQueueEncoding:
        DecodeZlibQueue(x, y, w, h, drawn);
        break;
      case rfb::UltraQueueEncoding:
        DecodeUltraQueue(x, y, w, h, drawn);
        break;
      default:
        vnclog.Print(0, "Unknown encoding %d\n", static_cast<int>(encoding));
        DrainUnknownRectangle();
        unknown = true;
        break;
    }
    if (unknown) break;
    switch (encoding) {
      case rfb::RawEncoding: case rfb::RREEncoding: case rfb::CoRREEncoding: case rfb::HextileEncoding:
      case rfb::ZlibEncoding: case rfb::TightEncoding: case rfb::ZlibHexEncoding: case rfb::UltraEncoding:
      case rfb::ZRLEEncoding:
        m_lastEncoding = encoding;
        break;
      default:
        break;
    }
    if (encoding == rfb::CacheZipEncoding || encoding == rfb::ZlibQueueEncoding || encoding == rfb::UltraQueueEncoding) {
      for (const win::RECT& r : drawn) InvalidateFramebufferRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
      continue;
    }
    InvalidateFramebufferRect(x, y, w, h);
  }

  const std::uint64_t kbits = m_is->StopRateTiming();
  if (kbits > kMinTimedKbits) {
    m_kbitsPerSec = m_is->RateKbitPerSecond();
    const std::uint64_t kBps = m_kbitsPerSec.load() / 8;
    if (m_countKBps == 0 || kBps < m_minKBps) m_minKBps = kBps;
    if (kBps > m_maxKBps) m_maxKBps = kBps;
    m_sumKBps += kBps;
    ++m_countKBps;
  }
  AutodetectEncoding();
  m_ui.UpdateProcessed(*this);
}

// Takes a size the server announced: checked against the limit, then both images rebuilt.
void ClientConnection::AdoptFramebufferSize(int width, int height) {
  if (std::uint64_t(width) * std::uint64_t(height) * 4 > MaxFramebufferBytes())
    ProtocolViolation("Connection failed - framebuffer too large");
  m_width = width;
  m_height = height;
  if (width > 0 && height > 0) {
    CreateLocalImage();
  } else {
    std::lock_guard g(m_bitmapdcMutex);
    m_localImage.reset();
  }
  CreateDrawingSurface();
}

void ClientConnection::ReadNewFramebufferSize(int width, int height) {
  {
    std::lock_guard r(m_requestLock);
    AdoptFramebufferSize(width, height);
    SendFullUpdateRequest();
    m_pendingFormatChange = true;
    m_fullUpdateNeeded = true;
    RequestNextUpdate();
  }
  // The session's layout again for the new size: autoscale, windows, centring, full screen.
  m_ui.LayOutSession(*this);
}

// Message 4: a new size; the next update request resends format and encodings.
void ClientConnection::ResizeFramebuffer(int width, int height) {
  {
    std::lock_guard r(m_requestLock);  // the windows read the size under it
    AdoptFramebufferSize(width, height);
  }
  m_pendingFormatChange = true;
  m_ui.LayOutSession(*this);
  m_ui.InvalidateFramebufferRect(0, 0, m_width, m_height);
}

void ClientConnection::InvalidateFramebufferRect(int x, int y, int width, int height) {
  m_ui.InvalidateFramebufferRect(x, y, width, height);
}

// With the automatic preset and nothing measured yet, the session is served as a fast link is: a
// quiet screen sends updates too small to time (a whole one arrives with its type byte), so a fast
// link would otherwise never leave 256 colours. The measurement takes it down when the link is slow.
void ClientConnection::StartAutomaticQuality() {
  std::lock_guard r(m_requestLock);
  if (m_opts.preset != kPresetAutomatic || m_autodetectTime != 0) return;
  if (m_opts.preferredEncoding != rfb::TightEncoding || m_opts.colourMode != 1) return;  // not the preset's own
  m_opts.preferredEncoding = rfb::ZRLEEncoding;
  m_opts.colourMode = 0;
}

// Once per connection, with the automatic preset: a fast link gets ZRLE in full colour, a slow one
// Tight with 256 colours at the highest compression; a link in between gets the preset's own Tight
// with 256 colours, and the next measured update decides.
bool ClientConnection::AutodetectEncoding() {
  std::lock_guard r(m_requestLock);
  if (m_opts.preset != 0 || m_autodetectTime != 0 || m_kbitsPerSec == 0 || m_ui.FileTransferWindowOpen())
    return false;
  if (m_kbitsPerSec >= kFastKbits) {
    m_opts.preferredEncoding = rfb::ZRLEEncoding;
    m_opts.colourMode = 0;
  } else if (m_kbitsPerSec < kSlowKbits) {
    m_opts.preferredEncoding = rfb::TightEncoding;
    m_opts.colourMode = 1;
    m_opts.compressLevel = 9;
  } else {
    if (m_opts.preferredEncoding != rfb::TightEncoding || m_opts.colourMode != 1) {
      m_opts.preferredEncoding = rfb::TightEncoding;
      m_opts.colourMode = 1;
      m_formatChosen = false;
      m_pendingFormatChange = true;
    }
    return false;
  }
  m_formatChosen = false;
  m_pendingFormatChange = true;
  m_autodetectTime = win::GetTickCount64();
  if (m_autodetectTime == 0) m_autodetectTime = 1;
  vnclog.Print(0, "Autodetect: kbitsPerSecond= %d\n", int(m_kbitsPerSec));
  return true;
}
