// Field extraction for the control-protocol lines the double receives.
#include "message.h"

#include <openssl/sha.h>

#include <cctype>

namespace central {

namespace {

// Both texts must end together: "ID" matches "id", but "i" does not, because b still has a
// character left. The casts matter since tolower is undefined for negative char values.
bool SameKey(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return i == a.size() && b[i] == '\0';
}

// Last matching key wins, as a decoder filling one record would leave it.
const nlohmann::json* Find(const nlohmann::json& object, const char* key) {
  // The result points into object and is valid only while that object lives; null means no key
  // matched.
  const nlohmann::json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (SameKey(it.key(), key)) found = &it.value();
  }
  return found;
}

// An absent or null field counts as success and leaves out as it was, so the default in Message
// stays. Only a value of another type fails.
bool Text(const nlohmann::json& o, const char* key, std::string& out) {
  const nlohmann::json* v = Find(o, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// The number must be written as an integer: 1 passes, while 1.0 and "1" make the line invalid.
bool Int(const nlohmann::json& o, const char* key, std::int64_t& out) {
  const nlohmann::json* v = Find(o, key);
  if (!v || v->is_null()) return true;
  if (!v->is_number_integer()) return false;
  out = v->get<std::int64_t>();
  return true;
}

}  // namespace

std::optional<Message> ParseMessage(const std::string& line, std::string& why) {
  // With exceptions turned off, a syntax error yields a discarded value, which the next check
  // turns into a plain refusal.
  const nlohmann::json o = nlohmann::json::parse(line, nullptr, false);
  if (o.is_discarded() || !o.is_object()) {
    why = "invalid json";
    return std::nullopt;
  }
  Message m;
  // The chain stops at the first field of the wrong type. The fields after it stay unset, which
  // does no harm because the half-filled message is not returned.
  bool ok = Text(o, "t", m.t) && Text(o, "key", m.key) && Text(o, "ver", m.ver) && Text(o, "id", m.id) &&
            Text(o, "to", m.to) && Text(o, "sid", m.sid) && Text(o, "error", m.error) &&
            Text(o, "note", m.note) && Text(o, "from", m.from) && Int(o, "proto", m.proto) &&
            Int(o, "e2e", m.e2e) && Int(o, "p2p", m.p2p) && Int(o, "port", m.port) && Int(o, "dur", m.dur);
  // Testing ok first keeps an earlier failure from being overwritten by a valid field here.
  if (const nlohmann::json* on = Find(o, "on"); ok && on && !on->is_null()) {
    ok = on->is_boolean();
    if (ok) m.on = on->get<bool>();
  }
  // Only the presence of the object is kept; its contents are not looked at.
  if (const nlohmann::json* inv = Find(o, "inv"); ok && inv && !inv->is_null()) {
    ok = inv->is_object();
    m.hasInv = ok;
  }
  if (const nlohmann::json* cands = Find(o, "cands"); ok && cands && !cands->is_null()) {
    ok = cands->is_array();
    // One entry that is not a string rejects the whole line, not just that entry.
    for (std::size_t i = 0; ok && i < cands->size(); ++i) {
      ok = (*cands)[i].is_string();
      if (ok) m.cands.push_back((*cands)[i].get<std::string>());
    }
  }
  if (!ok) {
    why = "field of the wrong type";
    return std::nullopt;
  }
  // Catches "t" being absent, null or an empty string, since all three leave m.t empty.
  if (m.t.empty()) {
    why = "no message kind";
    return std::nullopt;
  }
  return m;
}

std::string Line(const nlohmann::ordered_json& object) {
  // Line feeds inside strings are written escaped, so the result stays one line. Invalid UTF-8 is
  // replaced, where the default handler would throw.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string Sha256Hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    // High half first: byte 0xaf becomes "af", and the 32 digest bytes give 64 digits.
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0f]);
  }
  return hex;
}

std::string Redacted(const std::string& line) {
  // The ordered type keeps the fields in the order they were sent, so a rewritten line still reads
  // like the original.
  nlohmann::ordered_json o = nlohmann::ordered_json::parse(line, nullptr, false);
  if (o.is_discarded() || !o.is_object()) return line;
  bool changed = false;
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (SameKey(it.key(), "key") && it.value().is_string()) {
      it.value() = "sha256:" + Sha256Hex(it.value().get<std::string>());
      changed = true;
    }
  }
  // A line without a text "key" is logged exactly as received, spacing included; only a changed
  // one is written anew.
  return changed ? o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) : line;
}

}  // namespace central
