// The pipe service: reads Orvane's records one after the other and acts on each; a standby
// conversation counts its Orvane as waiting until the pipe ends.
#include "gateway/internal/agent/pipe_service.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "gateway/internal/agent/agent.h"
#include "gateway/internal/agent/outgoing.h"
#include "gateway/internal/ipc/frame.h"
#include "gateway/internal/wire/conn.h"
#include "gateway/internal/wire/json_text.h"
#include "gateway/internal/wire/msg.h"
#include "gateway/internal/wire/normalize.h"

namespace agent {
namespace {

// Each run of invalid bytes becomes one '?'.
std::string ValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // A length of 0 marks a byte that starts no valid sequence; valid ones are copied whole, so
    // multi-byte characters are never split.
    const std::size_t len = wire::Utf8SequenceLength(text, i);
    if (len > 0) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    // One mark is written before the rest of the bad run is skipped, so the bytes 'a', 0xFF, 0xFE,
    // 'b' come out as "a?b".
    out += '?';
    while (i < text.size() && wire::Utf8SequenceLength(text, i) == 0) ++i;
  }
  return out;
}

// A text in double quotes with escapes, for log lines.
std::string Quote(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t len = wire::Utf8SequenceLength(text, i);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (len == 0 || c < 0x20 || c == 0x7f) {
      // Control bytes and invalid UTF-8 go out one byte at a time as two hex digits: 0x1B becomes
      // \x1b. Pipe data therefore cannot break or forge a log line.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    ++i;
  }
  return out + "\"";
}

// The whole text must be a decimal number: "12a", "+5", an empty text and a value beyond long long
// all give nullopt. White space is not skipped either, so callers trim first.
std::optional<long long> ParseInt(std::string_view text) {
  long long v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

// Used both to measure in FitNote and to send in sendNote, so the measured line has the same
// fields as the one sent.
wire::Msg NoteMsg(const std::string& to, const std::string& sid, std::string note) {
  wire::Msg m;
  m.T = std::string(wire::kind::Note);
  m.To = to;
  m.SID = sid;
  m.Note = std::move(note);
  return m;
}

}  // namespace

// The range is checked on the long long, before the cast to int could lose anything.
std::optional<int> ParseVNCPort(std::string_view value) {
  const auto v = ParseInt(wire::TrimSpace(value));
  if (!v || *v < 1 || *v > 65535) return std::nullopt;
  return static_cast<int>(*v);
}

std::string FitNote(std::string_view text, const std::string& to, const std::string& sid) {
  // The line without the note's characters: a one-letter note's encoding, its letter standing
  // for the line feed.
  const std::size_t base = wire::EncodeMsg(NoteMsg(to, sid, "x")).size();
  std::size_t lineSize = base;
  std::size_t i = 0;
  std::string escaped;
  while (i < text.size()) {
    std::size_t len = wire::Utf8SequenceLength(text, i);
    if (len == 0) len = 1;  // escaped as one replacement character
    // Stops ahead of a character that would cross the limit: at i = 3999 a two-byte character
    // would end at 4001, so the prefix stays at 3999 bytes.
    if (i + len > kMaxNoteBytes) break;
    escaped.clear();
    wire::AppendJsonString(escaped, text.substr(i, len));
    // A quote character is encoded as four characters with its enclosing quotes, so it adds 2 to
    // the line although it is 1 byte of the note.
    const std::size_t add = escaped.size() - 2;  // without the quotes
    if (lineSize + add > wire::kMaxLine) break;
    lineSize += add;
    i += len;
  }
  return std::string(text.substr(0, i));
}

// Gives the error of building the list or of the write; handleIPC ends the conversation on either.
// With no id yet, ClientID is empty and NumericID is "0".
wire::Error sendSettings(Agent& a, wire::Stream& conn) {
  const std::string id = a.ID();
  auto list = ipc::Vars({{std::string(kVarClientID), id},
                         {std::string(kVarNumericID), id.empty() ? std::string("0") : id},
                         {std::string(kVarVersion), "Strovin " + std::string(wire::kGatewayVersion)},
                         {std::string(kVarProtocol), "1"}});
  if (!list) return list.error();
  return conn.WriteText(*list).err;
}

// The value is partner, tab, text. Only the first tab separates, so later ones inside the text
// stay part of the note.
void sendNote(Agent& a, std::string_view value) {
  const std::size_t tab = value.find('\t');
  if (tab == std::string_view::npos) return;
  // Made valid before FitNote measures it, so the cut falls between whole characters.
  const std::string text = ValidUTF8(wire::TrimSpace(value.substr(tab + 1)));
  if (text.empty()) return;
  std::string_view who = wire::TrimSpace(value.substr(0, tab));
  if (!who.empty() && who.front() == '#') who.remove_prefix(1);
  const std::string id = wire::NormalizeID(who);
  if (id.empty()) return;

  const std::string sid = a.recentOutgoingWithin(id, kNoteSessionWindowMs);
  // The local shared_ptr keeps the connection object alive until the send below has returned.
  const std::shared_ptr<wire::Conn> ctrl = a.controlConn();
  if (!ctrl) {
    a.log("nota de la sesión con " + id + ": sin conexión con el servidor, no se guardó");
    return;
  }
  // The line limit is on the escaped text: a note of quotes or '<' grows up to six times.
  if (wire::Error e = ctrl->Send(NoteMsg(id, sid, FitNote(text, id, sid)))) {
    a.log("nota de la sesión con " + id + ": " + e.Message());
    return;
  }
  a.log("nota de la sesión con " + id + " enviada al servidor");
}

void sendAuthLock(Agent& a, std::string_view value) {
  const auto v = ParseInt(wire::TrimSpace(value));
  if (!v || *v < 1) return;
  // Capped before the multiplication below, which therefore cannot overflow: "90" becomes 60
  // minutes and is sent as 3600000.
  const long long minutes = std::min<long long>(*v, kMaxAuthLockMinutes);
  a.log("Orvane bloqueó los intentos de contraseña por " + std::to_string(minutes) + " min (demasiados fallos)");
  const std::shared_ptr<wire::Conn> ctrl = a.controlConn();
  if (!ctrl) return;
  wire::Msg m;
  m.T = std::string(wire::kind::AuthLock);
  m.Dur = minutes * 60000;
  ctrl->Send(m);  // a lost report is not retried
}

// Handles one frame at a time until a read fails, a close or connect request arrives, or the
// settings cannot be sent. Every such exit only leaves the loop, so the clean-up after it always
// decides about closing and deregistering.
void handleIPC(Agent& a, wire::Stream& conn) {
  bool registered = false;
  bool handedOver = false;
  for (bool more = true; more;) {
    auto frame = ipc::Read(conn);
    if (!frame) break;
    switch (frame->code) {
      case ipc::IpcHello:
        // A foreign greeting is only logged; the conversation goes on.
        if (!std::string_view(frame->payload).starts_with(ipc::kProtocolPrefix)) {
          a.log("aviso: la app no habla Halvek IPC (" + Quote(frame->payload) + "); ¿Orvane de otra versión?");
        }
        break;
      case ipc::IpcClose:
        more = false;
        break;
      case ipc::IpcConnect:
        connectOut(a, conn, frame->payload);
        // From here the stream belongs to the outgoing session, so the loop must read no further
        // frame and the end must not close it.
        handedOver = true;
        more = false;
        break;
      case ipc::IpcGetSettings:
        if (sendSettings(a, conn)) more = false;
        break;
      case ipc::IpcVar: {
        const ipc::Var var = ipc::SplitVar(frame->payload);
        if (var.name == kVarVNCConnectPort) {
          // An invalid port changes nothing, and an earlier registration stays in place.
          if (auto port = ParseVNCPort(var.value)) {
            a.registerWaiter(&conn, *port);
            registered = true;
            a.sendAvail();
          }
        } else if (var.name == kVarHalvekNote) {
          sendNote(a, var.value);
        } else if (var.name == kVarHalvekAuthLock) {
          sendAuthLock(a, var.value);
        }
        // HostMode and unknown names change nothing here.
        break;
      }
      default:
        break;
    }
  }
  if (!handedOver) conn.Close();
  if (registered) {
    // The waiter is keyed by the stream's address, so it has to go before this returns and the
    // caller may destroy the stream. This also applies after a hand-over.
    a.removeWaiter(&conn);
    a.sendAvail();
  }
}

}  // namespace agent
