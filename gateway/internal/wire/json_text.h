// Hand-written JSON output for the control protocol: members in a fixed order, empty members
// left out, and text escaped so the line is safe to embed anywhere (HTML-sensitive characters
// and the JavaScript line separators escaped, invalid UTF-8 replaced by U+FFFD).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

// Length of the valid UTF-8 sequence at text[i] (i < size), or 0 when the byte there does not
// start one (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i);

// Appends text as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view text);

// Builds one JSON object member by member, in call order.
class JsonObjectWriter {
public:
  explicit JsonObjectWriter(std::string& out);
  ~JsonObjectWriter();  // writes the closing brace
  JsonObjectWriter(const JsonObjectWriter&) = delete;
  JsonObjectWriter& operator=(const JsonObjectWriter&) = delete;

  // The *IfSet forms leave the member out when the value is empty, zero or false.
  void Text(std::string_view key, std::string_view value);
  void TextIfSet(std::string_view key, std::string_view value);
  void Int(std::string_view key, std::int64_t value);
  void IntIfSet(std::string_view key, std::int64_t value);
  void BoolIfSet(std::string_view key, bool value);
  void TextListIfSet(std::string_view key, const std::vector<std::string>& values);
  // Starts a member whose value the caller appends to the output itself.
  std::string& Member(std::string_view key);

private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace wire
