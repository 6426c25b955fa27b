// The RFB protocol as this system speaks it: one include for every wire constant, plus the
// sub-codes and session kinds of the program's own messages and the rules that classify them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "rfb/PixelFormat.h"
#include "rfb/encodingConstants.h"
#include "rfb/fileTransferConstants.h"
#include "rfb/handshakeConstants.h"
#include "rfb/messageConstants.h"

namespace rfb {

// ServerInputMessage: values of the ServerControlCode byte.
constexpr std::uint8_t ServerInputUnblock = 0x00;  // local keyboard and mouse work again
constexpr std::uint8_t ServerInputBlock = 0x01;
constexpr std::uint8_t ServerInputBlankOff = 0x10;
constexpr std::uint8_t ServerInputBlankOn = 0x11;
constexpr std::uint8_t ServerInputRestart = 0x20;          // restart and reconnect
constexpr std::uint8_t ServerInputRestartSafeMode = 0x21;  // safe mode with networking
constexpr std::uint8_t ServerInputAllMonitors = 0x30;      // + n: monitor n only, n = 1..8
constexpr int ServerInputMonitorsMax = 8;

// Session kinds (byte 1 of SessionKindMsg and of the handshake record). With bit 7 set the
// sender keeps its side; with it clear the roles swap and the byte is the new viewer's kind.
constexpr std::uint8_t SessionKindNoSwap = 0x80;
constexpr std::uint8_t SessionKindTeamwork = 0x81;
constexpr std::uint8_t SessionKindPresentation = 0x82;  // the partner watches, input off
constexpr std::uint8_t SessionKindRemoteControl = 0x83;
constexpr std::uint8_t SessionKindFileTransferOnly = 0x84;

constexpr bool SessionKindSwapsRoles(std::uint8_t kind) { return (kind & SessionKindNoSwap) == 0; }

// Version reply of a viewer (the minor of "RFB 003.mmm\n"): the viewer understands text chat
// and the program's own messages.
bool ViewerMinorIsExtended(int minor);
// Both sides then use the session-kind exchange and HalvekInfoMessage.
bool MinorSpeaksSessionInfo(int minor);

// Fixed size of a message by its type byte, type byte included; none for a type that this
// protocol does not define in that direction (from a viewer it ends the session).
std::optional<std::size_t> ViewerMessageFixedSize(std::uint8_t type);
std::optional<std::size_t> ServerMessageFixedSize(std::uint8_t type);

// A number in SetEncodings that names an encoder the served side can select.
bool IsEncoderEncoding(std::int32_t encoding);
// The level named by a compress or quality pseudo-encoding, 0..PseudoLevelMax.
std::optional<int> CompressLevelOf(std::int32_t encoding);
std::optional<int> QualityLevelOf(std::int32_t encoding);
// The monitor chosen by a ServerControlCode: 0 all monitors, 1..8 one monitor.
std::optional<int> MonitorOfServerInputCode(std::uint8_t code);

}  // namespace rfb
