// The pipe service: one conversation with Orvane per pipe connection (standby registration of its
// RFB port, settings, session notes, password-lock reports, and the hand-over of connect requests).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/internal/wire/errors.h"
#include "gateway/internal/wire/stream.h"

namespace agent {

class Agent;

// Variables Orvane sends.
inline constexpr std::string_view kVarVNCConnectPort = "VNCConnectPort";
inline constexpr std::string_view kVarHostMode = "HostMode";
inline constexpr std::string_view kVarHalvekNote = "HalvekNote";
inline constexpr std::string_view kVarHalvekAuthLock = "HalvekAuthLock";
// The settings list, in this order.
inline constexpr std::string_view kVarClientID = "ClientID";
inline constexpr std::string_view kVarNumericID = "NumericID";
inline constexpr std::string_view kVarVersion = "Version";
inline constexpr std::string_view kVarProtocol = "Protocol";

inline constexpr std::size_t kMaxNoteBytes = 4000;
inline constexpr int kMaxAuthLockMinutes = 60;
inline constexpr std::uint64_t kNoteSessionWindowMs = 24ull * 3600 * 1000;

// Serves the conversation to its end and closes the connection (after IpcConnect the outgoing
// session closes it instead).
void handleIPC(Agent& a, wire::Stream& conn);
// The settings list in one write.
wire::Error sendSettings(Agent& a, wire::Stream& conn);
// The two reports, from the variable's value; malformed values are ignored.
void sendNote(Agent& a, std::string_view value);
void sendAuthLock(Agent& a, std::string_view value);

// A VNCConnectPort value: 1 to 65535 with white space around it allowed.
std::optional<int> ParseVNCPort(std::string_view value);
// The longest prefix of a note text (at most kMaxNoteBytes, whole UTF-8 characters) whose "note"
// line for that partner and session fits the control line limit.
std::string FitNote(std::string_view text, const std::string& to, const std::string& sid);

}  // namespace agent
