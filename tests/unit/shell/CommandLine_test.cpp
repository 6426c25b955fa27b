// The command line as the modes read it: links, the split into words, the option map, and a
// password taken from standard input or the environment.
#include "shell/CommandLine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;

// link and id are separate results: a text can be a link and still give no usable id, as "halvek:"
// does.
struct LinkCase {
  std::string text;
  bool link;
  std::string id;
};

TEST(ParseUrlScheme, LinkForms) {
  // What follows the digits decides: a blank or '/' ends the id and keeps it, while a letter or a
  // 13th digit empties it.
  const LinkCase cases[] = {
      {"halvek://123-456-789", true, "123456789"},
      {"HALVEK:123456789", true, "123456789"},
      {"  \"halvek://123 456\"", true, "123"},                  // blanks and quotes skipped before
      {"halvek:///#12#34/rest", true, "1234"},                  // '#' and '-' skipped, '/' ends
      {"halvek://123456789012", true, "123456789012"},          // 12 digits
      {"halvek://1234567890123", true, ""},                     // a 13th digit empties it
      {"halvek://123abc", true, ""},                            // digits then a letter
      {"halvek:", true, ""},                                    // the prefix alone is a link
      {"halvek://", true, ""},
      {"halvek", false, ""},
      {"xhalvek://123", false, ""},
      {"123-456-789", false, ""},
      {"", false, ""},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Set beforehand so that a link without a usable id has to clear it; an old id left there
    // would look like a new one. For a text that is no link the id is not checked.
    std::string id = "stale";
    EXPECT_EQ(ParseUrlScheme(c.text, id), c.link);
    if (c.link) {
      EXPECT_EQ(id, c.id);
    }
  }
}

struct SplitCase {
  std::string text;
  Words words;
};

TEST(SplitCommandLine, Words) {
  // A word takes its first character whatever it is and runs to the next blank, which is
  // swallowed. In "a   b" the first blank ends "a", the second starts a word, the third ends it,
  // and "b" follows. A quote has a meaning only at the start of a word.
  const SplitCase cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"-kz -title x", {"-kz", "-title", "x"}},
      {"a  b", {"a", " b"}},                                    // the extra blank stays in front
      {"a   b", {"a", " ", "b"}},                             // a blank word, then the next
      {"\"two words\" x", {"two words", "x"}},
      {"-title \"A title\" -password pw", {"-title", "A title", "-password", "pw"}},
      {"\"unclosed x", {}},                                    // no closing quote: splitting ends
      {"a\"b c\"", {"a\"b", "c\""}},                           // a quote inside a word is a letter
      {"a ", {"a"}},
      {"a  ", {"a", " "}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The function appends and does not clear, so a word already in the list must still be in
    // front afterwards.
    Words words{"kept"};
    SplitCommandLine(c.text, words);
    Words expected{"kept"};
    expected.insert(expected.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(words, expected);
  }
}

// Holds only if words with a blank and empty words are joined in quotes. In {"", "b"} the empty
// word would otherwise be lost, or a blank would end up in the next word.
TEST(JoinCommandLine, SplitGivesTheWordsBack) {
  const Words lists[] = {{}, {"a"}, {"-kz", "-title", "A title"}, {"host", "-password", "x y"}, {"", "b"}};
  for (const Words& list : lists) {
    Words back;
    SplitCommandLine(JoinCommandLine(list), back);
    EXPECT_EQ(back, list) << JoinCommandLine(list);
  }
}

// mode is the key of the first entry, or empty if there are no words. The entries are in the order
// in which their keys first appeared.
struct MapCase {
  Words words;
  std::string mode;
  std::vector<std::pair<std::string, std::string>> entries;
};

TEST(BuildOptionMap, OptionsValuesAndPositions) {
  // A word starting with '-' opens a key and the next word without one is its value. Words with no
  // key waiting are numbered from 1: in "host -password x other", x goes to password and other
  // becomes 2.
  const MapCase cases[] = {
      {{}, "", {}},
      {{"-kz"}, "kz", {{"kz", ""}}},
      {{"-kz", "-title", "-password", "secret"}, "kz", {{"kz", ""}, {"title", ""}, {"password", "secret"}}},
      {{"123456789"}, "1", {{"1", "123456789"}}},
      {{"host", "-password", "x", "other"}, "1", {{"1", "host"}, {"password", "x"}, {"2", "other"}}},
      {{"-halveksvc"}, "halveksvc", {{"halveksvc", ""}}},
      {{"-a", "1", "-a", "2"}, "a", {{"a", "2"}}},               // a later word replaces the value
      {{" -kz"}, "1", {{"1", " -kz"}}},                         // a blank in front: positional
      {{"-", "x"}, "", {{"", "x"}}},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(JoinCommandLine(c.words));
    // An empty word list has to overwrite this as well.
    std::string mode = "stale";
    const OptionMap options = BuildOptionMap(c.words, mode);
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(options.Entries(), c.entries);
  }
}

// Get gives an empty string for a missing key, the same as for an option without a value. Only Has
// can tell the two apart.
TEST(BuildOptionMap, MissingKeyReadsEmpty) {
  std::string mode;
  const OptionMap options = BuildOptionMap({"-kz"}, mode);
  EXPECT_FALSE(options.Has("title"));
  EXPECT_EQ(options.Get("title"), "");
}

// An empty stdinLine stands for input that gave no line, and a null env for a variable that is not
// set.
struct PasswordCase {
  Words words;
  std::optional<std::string> stdinLine;
  const char* env;
  Words after;
  bool changed;
};

TEST(TakeHiddenPassword, FromStandardInputOrTheEnvironment) {
  // The value "-" asks for standard input and wins over the environment. The environment fills in
  // only where no value was given, and an empty variable counts as not set. If standard input
  // gives nothing, the "-" is still replaced, by an empty value, so it cannot be taken for the
  // password.
  const PasswordCase cases[] = {
      {{"-kz", "-password", "-"}, "fromstdin\n", nullptr, {"-kz", "-password", "fromstdin"}, true},
      {{"-kz", "-password", "-"}, "crlf\r\n", "env", {"-kz", "-password", "crlf"}, true},
      {{"-kz", "-password", "-"}, std::nullopt, nullptr, {"-kz", "-password", ""}, true},
      {{"-kz"}, std::nullopt, "fromenv", {"-kz", "-password", "fromenv"}, true},
      {{"-kz", "-password", "-title", "t"}, std::nullopt, "e", {"-kz", "-password", "e", "-title", "t"}, true},
      {{"-kz", "-password"}, std::nullopt, "e", {"-kz", "-password", "e"}, true},
      {{"-kz", "-password", "given"}, std::nullopt, "e", {"-kz", "-password", "given"}, false},
      {{"-kz"}, std::nullopt, "", {"-kz"}, false},
      {{"-kz"}, std::nullopt, nullptr, {"-kz"}, false},
      {{"host", "-password", "-"}, "p w", nullptr, {"host", "-password", "p w"}, true},
  };
  for (const PasswordCase& c : cases) {
    SCOPED_TRACE(JoinCommandLine(c.words));
    // A copy, because the words are edited in place and the case is still needed for the
    // comparison.
    Words words = c.words;
    int reads = 0;
    const bool changed = TakeHiddenPassword(
        words,
        [&]() {
          ++reads;
          return c.stdinLine;
        },
        c.env);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(words, c.after);
    // A second read would take another line from the input. No read at all is right for the cases
    // that use the environment or a given value.
    EXPECT_LE(reads, 1);
  }
}

}  // namespace
