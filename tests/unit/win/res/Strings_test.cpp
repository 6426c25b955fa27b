// The string loader over hand-made tables: buffer sizes and cutting, missing and empty entries,
// UTF-8 characters at the cut, the interface-language setting.
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>

#include "win/res/Strings.h"

namespace win {
namespace {

using namespace std::string_view_literals;

constexpr std::array<StringEntry, 4> kEnglish{{
    {1, "Hello"sv}, {2, ""sv}, {7, "a\303\261b"sv}, {9, "only English"sv},  // "añb"
}};
constexpr std::array<StringEntry, 3> kSpanish{{{1, "Hola"sv}, {2, ""sv}, {7, "\342\202\254x"sv}}};  // "€x"

class StringsTest : public testing::Test {
 protected:
  void SetUp() override { SetUiLanguage(UiLanguage::English); }
  void TearDown() override { SetUiLanguage(UiLanguage::English); }
  ResourceModule module_{kEnglish, kSpanish};
};

TEST_F(StringsTest, BufferSizesAndCutting) {
  struct Case {
    UINT id;
    int size;
    int copied;
    const char* text;
  };
  const Case cases[] = {
      {1, 64, 5, "Hello"}, {1, 6, 5, "Hello"}, {1, 5, 4, "Hell"}, {1, 2, 1, "H"}, {1, 1, 0, ""},
      // The two bytes of ñ fit whole or not at all.
      {7, 5, 4, "a\303\261b"}, {7, 4, 3, "a\303\261"}, {7, 3, 1, "a"}, {7, 2, 1, "a"},
      // No entry, or an empty one: nothing copied, an empty text.
      {3, 64, 0, ""}, {2, 64, 0, ""}, {0, 64, 0, ""}, {100000, 64, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "id " << c.id << " size " << c.size);
    std::string buffer(80, 'X');
    EXPECT_EQ(LoadString(module_, c.id, buffer.data(), c.size), c.copied);
    EXPECT_STREQ(buffer.c_str(), c.text);
    EXPECT_EQ(buffer[static_cast<std::size_t>(c.size)], 'X');  // nothing written past the buffer
  }
  char untouched = 'X';
  EXPECT_EQ(LoadString(module_, 1, &untouched, 0), 0);
  EXPECT_EQ(untouched, 'X');
  EXPECT_EQ(LoadString(module_, 1, nullptr, 10), 0);
}

TEST_F(StringsTest, StringFormHoldsTheWholeEntry) {
  EXPECT_EQ(LoadString(module_, 7), "a\303\261b");
  EXPECT_EQ(LoadString(module_, 3), "");
  EXPECT_EQ(LoadString(module_, 2), "");
}

TEST_F(StringsTest, TheLanguageSettingSwitchesTheTable) {
  EXPECT_EQ(GetUiLanguage(), UiLanguage::English);
  EXPECT_EQ(LoadString(module_, 1), "Hello");
  SetUiLanguage(UiLanguage::Spanish);
  EXPECT_EQ(GetUiLanguage(), UiLanguage::Spanish);
  EXPECT_EQ(LoadString(module_, 1), "Hola");
  char buffer[3];
  EXPECT_EQ(LoadString(module_, 7, buffer, sizeof buffer), 0);  // € takes three bytes
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(LoadString(module_, 9), "");  // each language has only its own table
  SetUiLanguage(UiLanguage::English);
  EXPECT_EQ(LoadString(module_, 9), "only English");
  EXPECT_EQ(static_cast<LANGID>(UiLanguage::Spanish), 2058);
  EXPECT_EQ(static_cast<LANGID>(UiLanguage::English), 1033);
}

TEST_F(StringsTest, TablesMustBeSortedWithoutRepeats) {
  constexpr std::array<StringEntry, 2> unsorted{{{5, "b"sv}, {4, "a"sv}}};
  constexpr std::array<StringEntry, 2> repeated{{{4, "a"sv}, {4, "b"sv}}};
  EXPECT_THROW(ResourceModule(unsorted, kSpanish), std::invalid_argument);
  EXPECT_THROW(ResourceModule(kEnglish, repeated), std::invalid_argument);
  EXPECT_NO_THROW(ResourceModule({}, {}));
}

}  // namespace
}  // namespace win
