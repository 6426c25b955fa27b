// Classification rules of the RFB vocabulary, and compile-time checks that the layouts add up.
#include "rfb/rfbproto.h"

namespace rfb {
namespace {

// Each fixed size must equal its last field's offset plus that field's width (and padding).
// The greeting prints two three-digit numbers in place of two "%03d".
static_assert(sz_VersionMsg == sizeof(VersionFormat) - 1 - 2 * (sizeof("%03d") - 1) + 2 * 3);
// The last field starts at 20 and is a u32, which gives 24 bytes.
static_assert(sz_ServerInit == ServerInitLayout::nameLength + 4);
static_assert(sz_PixelFormat == PixelFormatLayout::blueShift + 1 + 3);
static_assert(sz_SetPixelFormatMsg == SetPixelFormatLayout::pixelFormat + sz_PixelFormat);
// The pixel format starts at 4 in the message, so this pins greyLevels to its byte 13, the first
// of the three bytes after blueShift.
static_assert(SetPixelFormatLayout::pixelFormat + PixelFormatLayout::greyLevels == 17);
// For messages with variable data the fixed size must equal the offset where that data starts,
// because a reader takes the fixed part first and the rest after it.
static_assert(sz_SetEncodingsMsg == SetEncodingsLayout::encodings);
static_assert(sz_FramebufferUpdateRequestMsg == FramebufferUpdateRequestLayout::height + 2);
static_assert(sz_KeyEventMsg == KeyEventLayout::keysym + 4);
static_assert(sz_PointerEventMsg == PointerEventLayout::y + 2);
static_assert(sz_CutTextMsg == CutTextLayout::text);
static_assert(sz_SetSingleWindowMsg == SetSingleWindowLayout::y + 2);
static_assert(sz_TextChatMsg == TextChatLayout::text);
static_assert(sz_HalvekInfoMessage == HalvekInfoLayout::records);
static_assert(sz_FileTransferMsg == FileTransferLayout::length + 4);
static_assert(sz_FramebufferUpdateMsg == FramebufferUpdateLayout::rects);
static_assert(sz_RectHeader == RectHeaderLayout::encoding + 4);
static_assert(sz_SetColourMapEntriesMsg == SetColourMapEntriesLayout::entries);
static_assert(sz_ColourMapEntry == ColourMapEntryLayout::blue + 2);
static_assert(sz_ScreenSizeMsg == ScreenSizeLayout::height + 2);
static_assert(sz_ScreenSizeExMsg == ScreenSizeExLayout::height + 2 + 2);
static_assert(sz_CopyRectData == CopyRectLayout::srcY + 2);
// This message has no layout namespace; the sums are the type byte plus a body whose length
// differs by direction.
static_assert(sz_IgnoredMessage142FromViewer == 1 + 14 && sz_IgnoredMessage142FromServer == 1 + 10);

// Minors of viewers that understand chat and the program's own messages; beyond these, any
// minor whose remainder by ExtendedMinorModulus is one of ExtendedMinorRemainders.
constexpr int ExtendedMinors[] = {4, 6, 14, 16};
constexpr int ExtendedMinorModulus = 200;
// 234 and 236 leave 34 and 36, so both current minors match, as do 34 and 434.
constexpr int ExtendedMinorRemainders[] = {34, 36};

// The range check has to precede the subtraction, which could overflow for an encoding far from a
// negative base. Level 0 is a valid result, so callers must test for a value and not for non-zero.
std::optional<int> LevelOf(std::int32_t encoding, std::int32_t base) {
  if (encoding < base || encoding > base + PseudoLevelMax) return std::nullopt;
  return int(encoding - base);
}

}  // namespace

// The listed minors are compared whole and the remainders after division: 4 matches, but 204 does
// not, since its remainder 4 is not among the accepted ones.
bool ViewerMinorIsExtended(int minor) {
  for (int m : ExtendedMinors)
    if (minor == m) return true;
  for (int r : ExtendedMinorRemainders)
    if (minor % ExtendedMinorModulus == r) return true;
  return false;
}

// Compares exactly, unlike ViewerMinorIsExtended: 434 counts as extended but gets no session
// information.
bool MinorSpeaksSessionInfo(int minor) {
  return minor == ViewerVersionMinor || minor == ServerVersionMinor;
}

// Needs its own table because type bytes are reused by direction: 4 is an 8-byte key event from a
// viewer and a 6-byte screen size from the server. For messages with variable data the result
// covers only the fixed part.
std::optional<std::size_t> ViewerMessageFixedSize(std::uint8_t type) {
  switch (type) {
    case SetPixelFormatMsg: return sz_SetPixelFormatMsg;
    case SetEncodingsMsg: return sz_SetEncodingsMsg;
    case FramebufferUpdateRequestMsg: return sz_FramebufferUpdateRequestMsg;
    case KeyEventMsg: return sz_KeyEventMsg;
    case PointerEventMsg: return sz_PointerEventMsg;
    case ClientCutTextMsg: return sz_CutTextMsg;
    case FileTransferMsg: return sz_FileTransferMsg;
    case SetScaleMessage: return sz_SetScaleMessage;
    case ServerInputMessage: return sz_ServerInputMessage;
    case SetSingleWindowMsg: return sz_SetSingleWindowMsg;
    case TextChatMsg: return sz_TextChatMsg;
    case SetScaleExMessage: return sz_SetScaleMessage;
    case SessionKindMsg: return sz_SessionKindMsg;
    case IgnoredMessage142: return sz_IgnoredMessage142FromViewer;
    case HalvekInfoMessage: return sz_HalvekInfoMessage;
    // Without a size the start of the next message cannot be found; 141 and 143 end up here, being
    // defined only from the server.
    default: return std::nullopt;
  }
}

// A size of 1, as for the bell and the pause notice, means that the type byte is the whole
// message.
std::optional<std::size_t> ServerMessageFixedSize(std::uint8_t type) {
  switch (type) {
    case FramebufferUpdateMsg: return sz_FramebufferUpdateMsg;
    case SetColourMapEntriesMsg: return sz_SetColourMapEntriesMsg;
    case BellMsg: return sz_BellMsg;
    case ServerCutTextMsg: return sz_CutTextMsg;
    case ScreenSizeMsg: return sz_ScreenSizeMsg;
    case FileTransferMsg: return sz_FileTransferMsg;
    case TextChatMsg: return sz_TextChatMsg;
    case ScreenSizeExMsg: return sz_ScreenSizeExMsg;
    case SessionKindMsg: return sz_SessionKindMsg;
    case RoleSwapMsg: return sz_SessionKindMsg;
    case IgnoredMessage142: return sz_IgnoredMessage142FromServer;
    case PauseNotice: return sz_PauseNotice;
    case HalvekInfoMessage: return sz_HalvekInfoMessage;
    default: return std::nullopt;
  }
}

// CopyRect, the pseudo-encodings and the program's own 0xFFFF.... kinds all yield false, so a new
// encoder must be added to this list to be selectable.
bool IsEncoderEncoding(std::int32_t encoding) {
  switch (encoding) {
    case RawEncoding:
    case RREEncoding:
    case CoRREEncoding:
    case HextileEncoding:
    case ZlibEncoding:
    case TightEncoding:
    case ZlibHexEncoding:
    case UltraEncoding:
    case ZRLEEncoding:
      return true;
    default:
      return false;
  }
}

// 0xFFFFFF06 gives level 6; 0xFFFFFF0A is past the last level and gives none.
std::optional<int> CompressLevelOf(std::int32_t encoding) {
  return LevelOf(encoding, CompressLevelPseudoEncoding);
}

std::optional<int> QualityLevelOf(std::int32_t encoding) {
  return LevelOf(encoding, QualityLevelPseudoEncoding);
}

// 0x30 gives 0, 0x33 gives 3 and 0x39 gives none. The lower bound keeps out the input, blanking
// and restart codes, which all lie below 0x30.
std::optional<int> MonitorOfServerInputCode(std::uint8_t code) {
  if (code < ServerInputAllMonitors || code > ServerInputAllMonitors + ServerInputMonitorsMax)
    return std::nullopt;
  return int(code - ServerInputAllMonitors);
}

}  // namespace rfb
