// The program's own string tables as built: both languages hold the same identifiers, every text
// is valid UTF-8, and the named identifiers are the tables' numbers.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "res/Resources.h"
#include "res/resource.h"

namespace {

using win::UiLanguage;

// Lead bytes and continuation bytes only; overlong three- and four-byte forms are not checked.
bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    if (c < 0x80) {
      extra = 0;
    } else if (c >= 0xC2 && c < 0xE0) {
      extra = 1;
    } else if (c >= 0xE0 && c < 0xF0) {
      extra = 2;
    } else if (c >= 0xF0 && c < 0xF5) {
      extra = 3;
    } else {
      return false;
    }
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

std::vector<win::UINT> Ids(UiLanguage language) {
  std::vector<win::UINT> ids;
  for (const win::StringEntry& entry : res::Module().Strings(language)) ids.push_back(entry.id);
  return ids;
}

TEST(StringTables, BothLanguagesHoldTheSameIdentifiers) {
  EXPECT_FALSE(Ids(UiLanguage::English).empty());
  EXPECT_EQ(Ids(UiLanguage::English), Ids(UiLanguage::Spanish));
}

TEST(StringTables, TextsAreUtf8) {
  for (UiLanguage language : {UiLanguage::English, UiLanguage::Spanish}) {
    for (const win::StringEntry& entry : res::Module().Strings(language)) {
      EXPECT_TRUE(IsUtf8(entry.text)) << "entry " << entry.id;
      EXPECT_EQ(entry.text.find('\0'), std::string_view::npos) << "entry " << entry.id;
    }
  }
  EXPECT_TRUE(IsUtf8("a\303\261"));
  EXPECT_FALSE(IsUtf8("a\303"));
  EXPECT_FALSE(IsUtf8("\261a"));
}

TEST(StringTables, NamedIdentifiers) {
  static_assert(IDS_CONNECTION_LOG_HEADER == 147);
  EXPECT_NE(res::Module().FindString(IDS_CONNECTION_LOG_HEADER, UiLanguage::English), nullptr);
  EXPECT_NE(res::Module().FindString(IDS_CONNECTION_LOG_HEADER, UiLanguage::Spanish), nullptr);
}

}  // namespace
