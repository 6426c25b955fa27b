// The steps before the mode: the interface language, the earlier product's key, the strings.
#include "shell/ProgramEntry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "shell/UiStrings.h"
#include "tests/support/TempRoot.h"
#include "win/res/Strings.h"
#include "win/sys/RegKey.h"

namespace {

using win::UiLanguage;

// A stored value decides when it begins with "es" or "en" in either case, so "ES-mx" gives Spanish
// with no locale at all and "en" beats "es_MX.UTF-8". Values such as "auto" or an empty one leave
// the choice to the locale. There the language part has to be exactly "es": "es-AR" and "es@euro"
// count, but "est_EE" does not and ends in English, as do "C" and an empty locale.
TEST(ChooseUiLanguage, TheValueThenTheUsersLanguage) {
  struct Case {
    std::string configured, userDefault;
    UiLanguage language;
  };
  const Case cases[] = {
      {"es", "en_US.UTF-8", UiLanguage::Spanish},  {"ES-mx", "", UiLanguage::Spanish},
      {"español", "en", UiLanguage::Spanish},      {"en", "es_MX.UTF-8", UiLanguage::English},
      {"EN_gb", "es", UiLanguage::English},        {"auto", "es_MX.UTF-8", UiLanguage::Spanish},
      {"", "es", UiLanguage::Spanish},             {"", "es-AR", UiLanguage::Spanish},
      {"", "es@euro", UiLanguage::Spanish},        {"", "ES_es", UiLanguage::Spanish},
      {"fr", "en_US", UiLanguage::English},        {"", "est_EE", UiLanguage::English},
      {"", "C", UiLanguage::English},              {"", "", UiLanguage::English},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured + " / " + c.userDefault);
    EXPECT_EQ(ChooseUiLanguage(c.configured, c.userDefault), c.language);
  }
}

class Environment {
 public:
  Environment(const char* language, const char* all, const char* messages, const char* lang) {
    Set("LANGUAGE", language);
    Set("LC_ALL", all);
    Set("LC_MESSAGES", messages);
    Set("LANG", lang);
  }
  // The variables are removed, not set back to what they held before, so code that runs after an
  // Environment finds the four of them unset.
  ~Environment() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(name);
  }

 private:
  // Null and "" differ here: null removes the variable, while "" leaves it present but empty. The
  // table below uses both, as an empty LANGUAGE has to be passed over just like a missing one. The
  // 1 lets setenv replace a value that is already there.
  static void Set(const char* name, const char* value) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
};

// The variables are asked in the order LANGUAGE, LC_ALL, LC_MESSAGES, LANG. LANGUAGE may hold a
// list divided by colons, of which the first entry is taken: "es_MX:en" gives "es_MX". The locale
// text is otherwise returned whole, with its encoding, and is empty when no variable is set.
TEST(UserDefaultUiLanguage, FirstSetOfTheLocaleVariables) {
  struct Case {
    const char *language, *all, *messages, *lang;
    std::string expected;
  };
  const Case cases[] = {
      {"es_MX:en", "en_US", "en_US", "en_US", "es_MX"},
      {"", "es_ES.UTF-8", "en_US", "en_US", "es_ES.UTF-8"},
      {nullptr, nullptr, "es", "en_US", "es"},
      {nullptr, nullptr, nullptr, "es_MX.UTF-8", "es_MX.UTF-8"},
      {nullptr, nullptr, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    Environment env(c.language, c.all, c.messages, c.lang);
    EXPECT_EQ(UserDefaultUiLanguage(), c.expected);
  }
}

// A failed ASSERT returns from this helper only; the calling test goes on and fails at its own
// checks.
void SetValue(win::HKEY root, const std::string& path, const std::string& name, const std::string& text) {
  win::RegKey key;
  ASSERT_EQ(key.Create(root, path), 0);
  ASSERT_EQ(key.SetString(name, text), 0);
}

// The steps build on each other: first no value is stored, then the machine's, then the user's on
// top of it. Each check relies on what the step before left in the registry.
TEST(SelectUiLanguage, CurrentUserThenMachineThenTheUsersLanguage) {
  Environment env(nullptr, nullptr, nullptr, "es_MX.UTF-8");
  // Both keys have to be gone, or a value left by another test would win over LANG in the first
  // check.
  win::RegDeleteTree(win::HKEY_CURRENT_USER, "Software\\Orvane");
  win::RegDeleteTree(win::HKEY_LOCAL_MACHINE, "Software\\Orvane");
  SelectUiLanguage();
  EXPECT_EQ(win::GetUiLanguage(), UiLanguage::Spanish);

  SetValue(win::HKEY_LOCAL_MACHINE, "Software\\Orvane", "Language", "en");
  SelectUiLanguage();
  EXPECT_EQ(win::GetUiLanguage(), UiLanguage::English);

  // The machine's "en" is still stored, so Spanish here shows that the user's value is asked
  // first.
  SetValue(win::HKEY_CURRENT_USER, "Software\\Orvane", "Language", "Es");
  SelectUiLanguage();
  EXPECT_EQ(win::GetUiLanguage(), UiLanguage::Spanish);

  // Another type, or a text longer than 15 bytes, is no value: the machine's "en" counts.
  {
    win::RegKey key;
    ASSERT_EQ(key.Create(win::HKEY_CURRENT_USER, "Software\\Orvane"), 0);
    ASSERT_EQ(key.SetString("Language", "es", win::REG_EXPAND_SZ), 0);
  }
  EXPECT_EQ(ConfiguredUiLanguage(), "en");
  // With its zero this text takes 18 bytes. It is dropped whole, not cut to a usable "es...", so
  // the lookup moves on to the machine's value.
  SetValue(win::HKEY_CURRENT_USER, "Software\\Orvane", "Language", "es-too-long-value");
  EXPECT_EQ(ConfiguredUiLanguage(), "en");
  SetValue(win::HKEY_CURRENT_USER, "Software\\Orvane", "Language", "es-just-fits!");  // 14 bytes and its zero
  EXPECT_EQ(ConfiguredUiLanguage(), "es-just-fits!");

  win::RegDeleteTree(win::HKEY_CURRENT_USER, "Software\\Orvane");
  win::RegDeleteTree(win::HKEY_LOCAL_MACHINE, "Software\\Orvane");
  // The interface language is shared by the whole process, so it is put back for the tests that
  // follow.
  win::SetUiLanguage(UiLanguage::English);
}

// The two marker texts let a check tell a missing key from a key that lacks the value.
std::string ReadString(const std::string& path, const std::string& name) {
  win::RegKey key;
  if (key.Open(win::HKEY_CURRENT_USER, path) != 0) return "<no key>";
  std::string text;
  if (key.QueryString(name, text) != 0) return "<no value>";
  return text;
}

// The copy takes subkeys along and leaves the source in place. Whether it runs at all hangs on the
// new key being absent, which is why that key is deleted first.
TEST(MigrateOldRegistryKey, CopiesTheOldTreeWhenTheNewKeyIsMissing) {
  win::RegDeleteTree(win::HKEY_CURRENT_USER, "Software\\Orvane");
  SetValue(win::HKEY_CURRENT_USER, "Software\\FennikRemote", "Language", "es");
  SetValue(win::HKEY_CURRENT_USER, "Software\\FennikRemote\\Recent", "host1", "10.0.0.1");
  MigrateOldRegistryKey();
  EXPECT_EQ(ReadString("Software\\Orvane", "Language"), "es");
  EXPECT_EQ(ReadString("Software\\Orvane\\Recent", "host1"), "10.0.0.1");
  EXPECT_EQ(ReadString("Software\\FennikRemote", "Language"), "es");  // the old key stays

  // Once the new key exists, nothing is copied again.
  SetValue(win::HKEY_CURRENT_USER, "Software\\FennikRemote", "Language", "en");
  // The changed "Language" would show an overwrite and the added "Extra" a merge; neither may
  // happen.
  SetValue(win::HKEY_CURRENT_USER, "Software\\FennikRemote", "Extra", "x");
  MigrateOldRegistryKey();
  EXPECT_EQ(ReadString("Software\\Orvane", "Language"), "es");
  EXPECT_EQ(ReadString("Software\\Orvane", "Extra"), "<no value>");
  win::RegDeleteTree(win::HKEY_CURRENT_USER, "Software\\Orvane");
  win::RegDeleteTree(win::HKEY_CURRENT_USER, "Software\\FennikRemote");
}

// The result must be "<no key>" and not "<no value>": an empty new key would count as existing and
// keep a later call from copying.
TEST(MigrateOldRegistryKey, NothingWithoutAnOldKey) {
  win::RegDeleteTree(win::HKEY_CURRENT_USER, "Software\\Orvane");
  win::RegDeleteTree(win::HKEY_CURRENT_USER, "Software\\FennikRemote");
  MigrateOldRegistryKey();
  EXPECT_EQ(ReadString("Software\\Orvane", "Language"), "<no key>");
}

TEST(UiStrings, CutToTheirBuffersAndLoadedWhenFirstNeeded) {
  // Static, because the loaded module is kept by address, as ProgramInstance() shows, and has to
  // outlive this test's body.
  static const std::string longText(300, 'y');
  static const win::StringEntry english2[] = {
      {215, "english"}, {41001, "Orvane usage"}, {41014, longText}, {50000, "not preloaded"}};
  static const win::StringEntry spanish[] = {
      {215, "es"}, {41001, "Uso de Orvane"}, {41014, longText}, {50000, "no precargado"}};
  static const win::ResourceModule module(english2, spanish);
  // The language is chosen before loading, as the strings are fetched in the language set at that
  // time.
  win::SetUiLanguage(UiLanguage::English);
  LoadUiStrings(&module);
  EXPECT_EQ(ProgramInstance(), &module);
  // A capacity counts the closing zero: 4 leaves three characters, "eng" of "english", and 126
  // leaves 125 of the 300 'y'. An id without a buffer has capacity 0, yet its text is still found
  // on request and then comes uncut.
  EXPECT_EQ(UiStringCapacity(215), 4u);
  EXPECT_EQ(UiStringCapacity(41014), 126u);
  EXPECT_EQ(UiStringCapacity(122), 2048u);
  EXPECT_EQ(UiStringCapacity(50000), 0u);
  EXPECT_EQ(UiString(215), "eng");
  EXPECT_EQ(UiString(41001), "Orvane usage");
  EXPECT_EQ(UiString(41014), std::string(125, 'y'));
  EXPECT_EQ(UiString(50000), "not preloaded");  // whole, in the language chosen before
  // An id that the module does not hold gives an empty text.
  EXPECT_EQ(UiString(60000), "");
}

}  // namespace
