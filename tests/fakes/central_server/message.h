// The double's own reading and writing of control-protocol lines: one JSON object per line,
// keys matched without regard to case, a field of the wrong JSON type making the line invalid.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace central {

// The fields the double acts on; absent ones stay empty or zero.
struct Message {
  std::string t, key, ver, id, to, sid, error, note, from;
  std::int64_t proto = 0, e2e = 0, p2p = 0, port = 0, dur = 0;
  bool on = false;
  bool hasInv = false;
  std::vector<std::string> cands;
};

// Empty when the line is no JSON object with a text "t" or a field has the wrong type;
// then `why` says what was wrong.
std::optional<Message> ParseMessage(const std::string& line, std::string& why);

// Compact JSON text of a reply, without line feed.
std::string Line(const nlohmann::ordered_json& object);

// The line as logged: a "key" value is replaced by "sha256:" and its hex SHA-256, so the
// device key never reaches the log while tests can still match it.
std::string Redacted(const std::string& line);

std::string Sha256Hex(const std::string& text);

}  // namespace central
