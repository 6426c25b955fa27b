// JSON text output with the control protocol's escaping.
#include "gateway/internal/wire/json_text.h"

namespace wire {
namespace {

// Builds JSON text straight into a caller's string, with no document tree in between.
// AppendJsonString does the quoting and escaping for member names and text values alike, and asks
// Utf8SequenceLength how far each non-ASCII character reaches. JsonObjectWriter adds the object
// syntax around it: the constructor opens the brace, Member places the comma and the name, and the
// destructor closes the brace, so the object is complete only once the writer is destroyed. Writer
// and caller share one output string, which lets a nested value be appended between two members.
constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[cp >> 12 & 0xF];
  out += kHex[cp >> 8 & 0xF];
  out += kHex[cp >> 4 & 0xF];
  out += kHex[cp & 0xF];
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = at(i);
  const std::size_t left = text.size() - i;
  const auto cont = [&](std::size_t k) { return (at(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2. The length
  // test comes before cont, which keeps the read inside text.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && at(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && at(i + 1) >= 0xA0) return 0;  // UTF-16 surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && at(i + 1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && at(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) AppendUnicodeEscape(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t len = Utf8SequenceLength(text, i);
    if (len == 0) {
      out += "\\ufffd";  // each invalid byte becomes one replacement character
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      // The two characters are E2 80 A8 and E2 80 A9, so the low bit of the third byte tells them
      // apart: A9 & 1 is 1, giving 0x2029.
      AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(text[i + 2]) & 1));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

JsonObjectWriter::JsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

JsonObjectWriter::~JsonObjectWriter() { out_ += '}'; }

// The caller must append exactly one JSON value to the returned string before the next member; the
// comma logic does not check that a value followed.
std::string& JsonObjectWriter::Member(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  AppendJsonString(out_, key);
  out_ += ':';
  return out_;
}

void JsonObjectWriter::Text(std::string_view key, std::string_view value) {
  AppendJsonString(Member(key), value);
}

void JsonObjectWriter::TextIfSet(std::string_view key, std::string_view value) {
  if (!value.empty()) Text(key, value);
}

void JsonObjectWriter::Int(std::string_view key, std::int64_t value) {
  Member(key) += std::to_string(value);
}

void JsonObjectWriter::IntIfSet(std::string_view key, std::int64_t value) {
  if (value != 0) Int(key, value);
}

void JsonObjectWriter::BoolIfSet(std::string_view key, bool value) {
  if (value) Member(key) += "true";
}

void JsonObjectWriter::TextListIfSet(std::string_view key, const std::vector<std::string>& values) {
  if (values.empty()) return;
  std::string& out = Member(key);
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    AppendJsonString(out, values[i]);
  }
  out += ']';
}

}  // namespace wire
