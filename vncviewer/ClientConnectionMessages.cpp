// The messages a viewer session sends: formats and encodings, update requests, pointer, keys,
// wheel, and the program's own messages.
#include <cstring>
#include <vector>

#include "morvex/vncLog.h"
#include "rfb/ByteOrder.h"
#include "rfb/rfbproto.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/Exception.h"

namespace {

using rfb::PutU16;
using rfb::PutU32;

constexpr int kMaxListedEncoding = rfb::ZRLEEncoding;  // 16 down to 0 are always listed
constexpr int kWheelStep = 120;
constexpr unsigned long kMkLButton = 0x0001, kMkRButton = 0x0002, kMkMButton = 0x0010;
// The same number as kMsgSessionEnded of the reading loop, and the two values below equal its
// kEndedWarning and kEndedStream, so the frame gets a failed send as an ended session.
constexpr unsigned kMsgSendFailed = 1128;  // to the frame window
constexpr unsigned long kPointerSendFailed = 1, kKeySendFailed = 3;
constexpr int kFirstMonitorCommand = 41110;
// Bounds for a plain string comparison, low end included and high end excluded: "1.85" and "1.85b"
// fall inside, "1.86" does not.
constexpr char kSlowVersionLow[] = "1.85";
constexpr char kSlowVersionHigh[] = "1.86";

// Tells RequestNextUpdate whether a newly chosen format differs in effect. Byte order is ignored
// at 8 bits, where a pixel is one byte, and maxima and shifts are ignored without true colour,
// where pixels are colour map indexes.
bool SameFormat(const rfb::PixelFormat& a, const rfb::PixelFormat& b) {
  if (a.bitsPerPixel != b.bitsPerPixel || a.depth != b.depth || a.trueColour != b.trueColour) return false;
  if (a.bitsPerPixel != 8 && a.bigEndian != b.bigEndian) return false;
  if (!a.trueColour) return true;
  return a.redMax == b.redMax && a.greenMax == b.greenMax && a.blueMax == b.blueMax && a.redShift == b.redShift &&
         a.greenShift == b.greenShift && a.blueShift == b.blueShift;
}

}  // namespace

// Sends two messages, the pixel format and then the encoding list. The lock keeps m_myFormat and
// the options from being changed by RequestNextUpdate or a session value in between.
void ClientConnection::SendFormatAndEncodings() {
  std::lock_guard r(m_requestLock);
  std::uint8_t spf[rfb::sz_SetPixelFormatMsg] = {rfb::SetPixelFormatMsg};
  m_myFormat.WriteTo(std::span<std::uint8_t, rfb::sz_PixelFormat>(spf + rfb::SetPixelFormatLayout::pixelFormat,
                                                                  rfb::sz_PixelFormat));
  namespace P = rfb::PixelFormatLayout;
  // The grey request travels inside the pixel format structure, so it has to be set after WriteTo
  // has filled those bytes.
  if (m_requestGrey) spf[rfb::SetPixelFormatLayout::pixelFormat + P::greyLevels] = rfb::GreyLevelsRequest;
  WriteExact(spf, sizeof spf);
  // Rounds up to whole bytes: 8 bits give 1, 16 give 2 and 32 give 4.
  m_bytesPerPixel = (m_myFormat.bitsPerPixel + 7) / 8;
  m_formatTakeOverPending = true;

  std::vector<std::int32_t> encodings;
  const int preferred = m_opts.preferredEncoding;
  // RFB servers read the list as an order of preference, so the preferred encoding goes first and
  // is skipped below. With 5 preferred the list starts 5, 16, 15 and so on down to 0. A preference
  // outside 0 to 16 is not listed.
  if (preferred >= 0 && preferred <= kMaxListedEncoding) encodings.push_back(preferred);
  for (int e = kMaxListedEncoding; e >= 0; --e)
    if (e != preferred) encodings.push_back(e);
  // A level outside 0 to PseudoLevelMax is left out, so the server is told nothing about it; the
  // quality level below works the same way.
  if (m_opts.compressLevel >= 0 && m_opts.compressLevel <= rfb::PseudoLevelMax)
    encodings.push_back(rfb::CompressLevelPseudoEncoding + m_opts.compressLevel);
  if (m_opts.remoteCursorShapes) {
    encodings.push_back(rfb::XCursorPseudoEncoding);
    encodings.push_back(rfb::RichCursorPseudoEncoding);
  }
  if (m_opts.qualityLevel >= 0 && m_opts.qualityLevel <= rfb::PseudoLevelMax)
    encodings.push_back(rfb::QualityLevelPseudoEncoding + m_opts.qualityLevel);
  encodings.push_back(rfb::XorEnablePseudoEncoding);
  encodings.push_back(rfb::LastRectPseudoEncoding);
  encodings.push_back(rfb::NewFBSizePseudoEncoding);

  // One write for header and entries, so nothing else lands in between.
  std::vector<std::uint8_t> msg(rfb::sz_SetEncodingsMsg + encodings.size() * rfb::sz_EncodingEntry);
  msg[0] = rfb::SetEncodingsMsg;
  PutU16(&msg[rfb::SetEncodingsLayout::count], static_cast<unsigned>(encodings.size()));
  for (std::size_t i = 0; i < encodings.size(); ++i)
    PutU32(&msg[rfb::SetEncodingsLayout::encodings + i * rfb::sz_EncodingEntry], std::uint32_t(encodings[i]));
  WriteExact(msg.data(), msg.size());
}

// Asks for the area from the origin; x and y stay zero from the array's initialisation. While the
// file-transfer window is open nothing is sent, and a failed write is not passed on to the caller.
void ClientConnection::SendFramebufferUpdateRequest(int width, int height, bool incremental) {
  if (m_ui.FileTransferWindowOpen()) return;
  std::uint8_t msg[rfb::sz_FramebufferUpdateRequestMsg] = {rfb::FramebufferUpdateRequestMsg};
  namespace L = rfb::FramebufferUpdateRequestLayout;
  msg[L::incremental] = incremental ? 1 : 0;
  PutU16(msg + L::width, unsigned(width));
  PutU16(msg + L::height, unsigned(height));
  try {
    WriteExact(msg, sizeof msg);
  } catch (const Exception&) {
    // The reading loop notices the dead connection.
  }
}

void ClientConnection::SendFullUpdateRequest() {
  std::lock_guard r(m_requestLock);
  SendFramebufferUpdateRequest(m_width, m_height, false);
  // Allows incremental requests again for the partners that get one after each full request.
  m_updateRequestFlag = true;
}

void ClientConnection::SendIncrementalUpdateRequest() {
  std::lock_guard r(m_requestLock);
  if (m_updateRequestFlag) SendFramebufferUpdateRequest(m_width, m_height, true);
  // Partners of these versions answer one incremental request after each full one only.
  const std::string version = m_info.GetInfoValue(kInfoKeyVersion);
  if (!version.empty() && version >= kSlowVersionLow && version < kSlowVersionHigh) m_updateRequestFlag = false;
}

// Runs on the reading thread and on the chat window's thread.
void ClientConnection::RequestNextUpdate() {
  // The methods called below lock m_requestLock again on this same thread, which works only with a
  // recursive mutex. Holding it here keeps the format change and the request that follows it
  // together.
  std::lock_guard r(m_requestLock);
  if (m_pendingFormatChange) {
    vnclog.Print(3, "Requesting new pixel format\n");
    const rfb::PixelFormat old = m_myFormat;
    if (!m_formatChosen) ChoosePixelFormat();
    // The order matters: the surface is made for the chosen format, and the server learns of the
    // format before it is asked for pixels.
    CreateDrawingSurface();
    DropCursorShape();  // its colours were of the old format; the server sends it again
    SendFormatAndEncodings();
    // Cleared after the sends, so an exception on the way leaves the change pending.
    m_pendingFormatChange = false;
    if (SameFormat(m_myFormat, old) && !m_fullUpdateNeeded)
      SendIncrementalUpdateRequest();
    else
      SendFullUpdateRequest();
    // This branch ignores m_dormant: a pending format change is sent and followed by a request
    // even in dormant mode.
    m_fullUpdateNeeded = false;
  } else if (!m_dormant) {
    SendIncrementalUpdateRequest();
  }
}

// For callers on a window's thread: failures are logged here and not thrown into window code.
// Shutting down the socket makes the reading thread's blocked read return, and that thread then
// ends the session.
void ClientConnection::RequestNextUpdateFromWindow() {
  try {
    RequestNextUpdate();
  } catch (const Exception& e) {
    vnclog.Print(1, "Update request failed, the session ends: %s\n", e.Message());
    ShutdownSocket();
  } catch (const std::exception& e) {
    vnclog.Print(1, "Update request failed, the session ends: %s\n", e.what());
    ShutdownSocket();
  }
}

void ClientConnection::SetDormant(bool on) {
  vnclog.Print(5, "%s dormant mode\n", on ? "Entering" : "Leaving");
  std::lock_guard r(m_requestLock);
  m_dormant = on;
  // No request went out through RequestNextUpdate while dormant, so no update may be on its way to
  // trigger the next one; this restarts the cycle.
  if (!on) SendIncrementalUpdateRequest();
}

void ClientConnection::SendPointerEvent(int x, int y, int buttonMask) {
  if (m_ui.FileTransferWindowOpen()) return;
  // Position and mask are kept as passed in, before clamping, because SendWheelClicks repeats its
  // clicks there. A failed write throws, unlike in SendKeyEvent.
  m_lastX = x;
  m_lastY = y;
  m_lastMask = buttonMask;
  MoveLocalCursor(x, y);
  std::uint8_t msg[rfb::sz_PointerEventMsg] = {rfb::PointerEventMsg};
  namespace L = rfb::PointerEventLayout;
  msg[L::buttonMask] = std::uint8_t(buttonMask);
  PutU16(msg + L::x, unsigned(x < 0 ? 0 : x));
  PutU16(msg + L::y, unsigned(y < 0 ? 0 : y));
  WriteExact(msg, sizeof msg);
}

void ClientConnection::TranslatePointerEvent(int x, int y, unsigned long flags) {
  const int num = m_opts.scaleNumerator > 0 ? m_opts.scaleNumerator : 1;
  const int den = m_opts.scaleDenominator > 0 ? m_opts.scaleDenominator : 1;
  // The same mapping as in PaintView: at scale 1/2, x 100 with scroll 20 becomes 240. The 64-bit
  // product avoids overflow before the division.
  const int rx = int((std::int64_t(x) + m_hScrollPos) * den / num);
  const int ry = int((std::int64_t(y) + m_vScrollPos) * den / num);
  int mask = 0;
  if (flags & kMkLButton) mask |= rfb::PointerButtonLeft;
  if (flags & kMkMButton) mask |= rfb::PointerButtonMiddle;
  if (flags & kMkRButton) mask |= rfb::PointerButtonRight;
  // The high word is a signed wheel delta: 0xFF88 becomes -120, a turn down.
  const auto wheel = static_cast<std::int16_t>((flags >> 16) & 0xFFFF);
  if (wheel > 0) mask |= rfb::PointerWheelUp;
  if (wheel < 0) mask |= rfb::PointerWheelDown;
  if (m_inputSendFailed) return;
  try {
    SendPointerEvent(rx, ry, mask);
    // RFB sends a wheel step as a button press, so a second event has to release it.
    if (wheel != 0) SendPointerEvent(rx, ry, 0);
  } catch (const Exception& e) {
    ReportInputSendFailure(e, kPointerSendFailed);
  }
}

// The first failed input send ends the session; later input sends nothing and shows no box. The
// box's loop runs as a session modal: a close that arrives meanwhile waits until it has returned.
void ClientConnection::ReportInputSendFailure(const Exception& e, unsigned long ended) {
  // The exchange lets one caller through even if two sends fail at the same moment.
  if (m_inputSendFailed.exchange(true)) return;
  if (m_windows)
    RunSessionModal([&e] { e.Report(); });
  else
    e.Report();
  m_ui.PostFrameMessage(kMsgSendFailed, ended);
}

void ClientConnection::SendWheelClicks(int delta) {
  // INT32_MIN has no positive counterpart, so negating it would overflow.
  if (delta == 0 || delta == INT32_MIN) return;
  const int magnitude = delta < 0 ? -delta : delta;
  // Rounds up, so a small turn still counts: 1 and 120 give one click, 121 and 240 give two.
  const int clicks = (magnitude - 1) / kWheelStep + 1;
  const int bit = delta > 0 ? rfb::PointerWheelUp : rfb::PointerWheelDown;
  // Copied first because SendPointerEvent overwrites these members. Clearing just the wheel bit
  // keeps buttons that are held down pressed through the clicks.
  const int x = m_lastX, y = m_lastY, mask = m_lastMask & ~bit;
  for (int i = 0; i < clicks; ++i) {
    SendPointerEvent(x, y, mask | bit);
    SendPointerEvent(x, y, mask);
  }
}

void ClientConnection::SendKeyEvent(std::uint32_t keysym, bool down) {
  if (m_ui.FileTransferWindowOpen()) return;
  std::uint8_t msg[rfb::sz_KeyEventMsg] = {rfb::KeyEventMsg};
  msg[rfb::KeyEventLayout::down] = down ? 1 : 0;
  PutU32(msg + rfb::KeyEventLayout::keysym, keysym);
  if (m_inputSendFailed) return;
  // Noted after the early returns, so a key that was not sent is not listed as held.
  // ReleaseHeldKeys works on a copy of the list because this call changes it.
  NoteKeyHeld(keysym, down);
  try {
    WriteExact(msg, sizeof msg);
  } catch (const Exception& e) {
    // The failure is not thrown, so loops such as the one in ProcessKeyEvent run on; their later
    // calls return at the m_inputSendFailed test.
    ReportInputSendFailure(e, kKeySendFailed);
  }
}

// Returns true even when the server lacks the extensions and nothing is sent, so the result does
// not prove delivery. A failed write throws.
bool ClientConnection::SendOwnMessage(const std::uint8_t* bytes, std::size_t n) {
  if (!m_extendedServer) return true;
  WriteExact(bytes, n);
  return true;
}

bool ClientConnection::SendScale(int divisor) {
  if (divisor < rfb::ScaleDivisorMin || divisor > rfb::ScaleDivisorMax) return false;
  const std::uint8_t msg[rfb::sz_SetScaleMessage] = {rfb::SetScaleMessage, std::uint8_t(divisor), 0, 0};
  return SendOwnMessage(msg, sizeof msg);
}

// Lets a failed write through to the caller; at session start this ends the session in
// run_undetached. SendBlackScreen, SendRestart and SendMonitor swallow it and return true.
bool ClientConnection::SendServerInput(bool disabled) {
  const std::uint8_t msg[rfb::sz_ServerInputMessage] = {
      rfb::ServerInputMessage, disabled ? rfb::ServerInputBlock : rfb::ServerInputUnblock, 0, 0};
  return SendOwnMessage(msg, sizeof msg);
}

bool ClientConnection::SendBlackScreen(bool on) {
  if (m_opts.viewOnly) return true;
  const std::uint8_t msg[rfb::sz_ServerInputMessage] = {
      rfb::ServerInputMessage, on ? rfb::ServerInputBlankOn : rfb::ServerInputBlankOff, 0, 0};
  try {
    return SendOwnMessage(msg, sizeof msg);
  } catch (const Exception&) {
    return true;
  }
}

bool ClientConnection::SendRestart(bool safeMode) {
  if (m_opts.viewOnly) return true;
  const std::uint8_t msg[rfb::sz_ServerInputMessage] = {
      rfb::ServerInputMessage, safeMode ? rfb::ServerInputRestartSafeMode : rfb::ServerInputRestart, 0, 0};
  try {
    return SendOwnMessage(msg, sizeof msg);
  } catch (const Exception&) {
    return true;
  }
}

bool ClientConnection::SendMonitor(int choice) {
  if (m_monitorCount <= 1) return true;
  // Command 41110 gives 0, which sends ServerInputAllMonitors itself; 41112 gives 2. The range
  // test keeps the sum below within the defined codes, and the monitor already shown is not
  // requested again.
  const int monitor = choice - kFirstMonitorCommand;
  if (monitor < 0 || monitor > rfb::ServerInputMonitorsMax || monitor == m_currentMonitor) return true;
  const std::uint8_t msg[rfb::sz_ServerInputMessage] = {
      rfb::ServerInputMessage, std::uint8_t(rfb::ServerInputAllMonitors + monitor), 0, 0};
  try {
    return SendOwnMessage(msg, sizeof msg);
  } catch (const Exception&) {
    return true;
  }
}

bool ClientConnection::SendSingleWindow(int x, int y) {
  constexpr int kWholeDesktop = 9999;
  int rx, ry;
  // Both coordinates must be 9999 to mean the whole desktop; this marker skips the scaling that a
  // real point goes through.
  if (x == kWholeDesktop && y == kWholeDesktop) {
    rx = ry = rfb::SingleWindowDesktopPoint;
  } else {
    const int num = m_opts.scaleNumerator > 0 ? m_opts.scaleNumerator : 1;
    const int den = m_opts.scaleDenominator > 0 ? m_opts.scaleDenominator : 1;
    rx = int((std::int64_t(x) + m_hScrollPos) * den / num);
    ry = int((std::int64_t(y) + m_vScrollPos) * den / num);
  }
  std::uint8_t msg[rfb::sz_SetSingleWindowMsg] = {rfb::SetSingleWindowMsg};
  PutU16(msg + rfb::SetSingleWindowLayout::x, unsigned(rx < 0 ? 0 : rx));
  PutU16(msg + rfb::SetSingleWindowLayout::y, unsigned(ry < 0 ? 0 : ry));
  return SendOwnMessage(msg, sizeof msg);
}

void ClientConnection::SendToolRequest(std::uint16_t kind, const std::string& text) {
  // The vector starts zeroed, so header bytes not set below go out as 0. The text follows the
  // header without a terminator, its length being given at offset 8.
  std::vector<std::uint8_t> msg(rfb::sz_FileTransferMsg + text.size());
  msg[0] = rfb::FileTransferMsg;
  msg[1] = rfb::FtToolRequest;
  PutU16(&msg[2], kind);
  PutU32(&msg[8], std::uint32_t(text.size()));
  std::memcpy(msg.data() + rfb::sz_FileTransferMsg, text.data(), text.size());
  try {
    WriteExactChecked(msg.data(), msg.size());
  } catch (const Exception&) {
  }
}
