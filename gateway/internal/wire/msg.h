// One control-protocol message and its JSON line text: the kind in "t", every other member left
// out when empty, zero or false, members always in the order below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/internal/wire/inventory.h"
#include "gateway/internal/wire/errors.h"

namespace wire {

constexpr std::string_view kGatewayVersion = "0.4.0";
constexpr std::int32_t kProtoVersion = 1;

// Message kinds ("t").
namespace kind {
constexpr std::string_view Hello = "hello", Welcome = "welcome", Avail = "avail", Ping = "ping",
                           Inv = "inv", Cands = "cands", P2PEnd = "p2pend", Note = "note",
                           AuthLock = "authlock", Bye = "bye", Upd = "upd", Wake = "wake",
                           Incoming = "incoming", Accept = "accept", Connect = "connect", Ok = "ok",
                           Update = "update";
}  // namespace kind

// Error text of "bye" when another gateway took this machine's ID.
constexpr std::string_view kByeReplaced = "replaced";

struct Msg {
  std::string T;
  std::int32_t Proto = 0;
  std::string Key;
  std::string Ver;
  std::string ID;
  bool On = false;
  std::string To;
  std::string SID;
  std::string Error;
  std::string Note;
  std::string Tag;
  std::string Acct;
  std::int32_t E2E = 0;
  std::string From;
  std::int32_t P2P = 0;
  std::vector<std::string> Cands;  // "host:port", "[v6]:port"
  std::int32_t Port = 0;
  std::int64_t Dur = 0;            // milliseconds
  std::string Inst;
  std::string Upd;
  std::int64_t Size = 0;
  std::string Sha;                 // lower-case hex SHA-256
  std::string Sig;                 // base64 ed25519 signature
  std::optional<Inventory> Inv;
  std::int32_t Wol = 0;
  std::vector<std::string> MACs;
  bool operator==(const Msg&) const = default;
};

// The JSON text of the message, without the line feed.
std::string EncodeMsg(const Msg& m);
// Parses one JSON object (surrounding white space allowed) into a fresh Msg.
Result<Msg> DecodeMsg(std::string_view text);

}  // namespace wire
