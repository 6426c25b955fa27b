// Cutting UTF-8 texts by bytes and by characters: never inside a character of 2, 3 or 4 bytes;
// bytes that start no character count alone.
#include "win/core/Utf8Cut.h"

#include <gtest/gtest.h>

namespace {

std::string Times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Utf8Cut, ByBytesEndsBetweenWholeCharacters) {
  struct Case {
    std::string text;
    std::size_t maxBytes;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"", 0, ""},
      {"a\xC3\xB1", 2, "a"},                          // ñ would need 3
      {"a\xC3\xB1", 3, "a\xC3\xB1"},
      {Times("\xE2\x82\xAC", 3), 8, Times("\xE2\x82\xAC", 2)},  // €: one and two bytes over
      {Times("\xE2\x82\xAC", 3), 7, Times("\xE2\x82\xAC", 2)},
      {Times("\xE2\x82\xAC", 3), 6, Times("\xE2\x82\xAC", 2)},
      {"x\xF0\x9F\x98\x80y", 4, "x"},                 // an emoji of 4 bytes
      {"x\xF0\x9F\x98\x80y", 5, "x\xF0\x9F\x98\x80"},
      {"\xC3\xB1", 1, ""},
      {"ab\x80\x80\x80\x80\x80", 4, "ab\x80\x80"},    // stray continuation bytes count alone
      {"a\xE2\x82z", 3, "a\xE2\x82"},                // a lead short of its last byte ends early
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text.size() << " bytes to " << c.maxBytes);
    EXPECT_EQ(win::Utf8PrefixBytes(c.text, c.maxBytes), c.want);
  }
}

TEST(Utf8Cut, ByCharactersCountsEachWholeCharacterOnce) {
  struct Case {
    std::string text;
    std::size_t maxChars;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 2, "ab"},
      {"abc", 9, "abc"},
      {Times("\xC3\xA9", 5), 3, Times("\xC3\xA9", 3)},          // é
      {"a\xE2\x82\xAC" "b\xF0\x9F\x98\x80" "c", 4, "a\xE2\x82\xAC" "b\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98\x80", 0, ""},
      {"\x80\x80z", 2, "\x80\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text.size() << " bytes to " << c.maxChars << " characters");
    EXPECT_EQ(win::Utf8PrefixChars(c.text, c.maxChars), c.want);
  }
}

}  // namespace
