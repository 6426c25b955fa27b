// Interface string loading: missing entries, the 255-character cut, the connection log's header in
// both interface languages.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "morvex/uiHelpers.h"
#include "res/Resources.h"
#include "res/resource.h"
#include "win/res/Strings.h"

namespace {

using win::UiLanguage;

const std::string kEnglishHeader =
    "# Halvek Remote Logfile\n"
    "# This logfile contains all incoming and outgoing connections.\n"
    "# If you need a more detailed log analysis, we recommend to download our Halvek Remote Management tool.\n"
    "#\n"
    "# Partner            Start               End                 User\n"
    "#" + std::string(100, '=');

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class UiStrings : public testing::Test {
 protected:
  void SetUp() override { win::SetUiLanguage(UiLanguage::English); }
  void TearDown() override { win::SetUiLanguage(UiLanguage::English); }
};

TEST_F(UiStrings, AnIdWithoutEntryGivesAnEmptyText) {
  for (win::UINT id : {1u, 146u, 148u, 65535u}) {
    ASSERT_EQ(res::Module().FindString(id, UiLanguage::English), nullptr) << id;
    EXPECT_EQ(LoadUiString(id), "") << id;
  }
}

TEST_F(UiStrings, ALongEntryIsCutTo255Characters) {
  ASSERT_GT(kEnglishHeader.size(), 255u);
  EXPECT_EQ(LoadUiString(IDS_CONNECTION_LOG_HEADER), kEnglishHeader.substr(0, 255));
}

TEST_F(UiStrings, TheLanguageSettingSwitchesTheTable) {
  const std::string english = LoadUiString(IDS_CONNECTION_LOG_HEADER);
  win::SetUiLanguage(UiLanguage::Spanish);
  const std::string spanish = LoadUiString(IDS_CONNECTION_LOG_HEADER);
  EXPECT_NE(spanish, english);
  EXPECT_EQ(spanish.rfind("# Registro de conexiones de Halvek Remote\n", 0), 0u) << spanish;
  EXPECT_LE(spanish.size(), 255u);
  win::SetUiLanguage(UiLanguage::English);
  EXPECT_EQ(LoadUiString(IDS_CONNECTION_LOG_HEADER), english);
}

TEST_F(UiStrings, ConnectionLogHeaderInEnglish) {
  EXPECT_EQ(LoadConnectionLogHeader(), kEnglishHeader);
}

TEST_F(UiStrings, ConnectionLogHeaderLayoutInBothLanguages) {
  for (UiLanguage language : {UiLanguage::English, UiLanguage::Spanish}) {
    SCOPED_TRACE(static_cast<int>(language));
    win::SetUiLanguage(language);
    const std::string header = LoadConnectionLogHeader();
    ASSERT_LE(header.size(), 2047u);
    EXPECT_NE(header.back(), '\n');
    const std::vector<std::string> lines = Lines(header);
    ASSERT_EQ(lines.size(), 6u);
    for (const std::string& line : lines) EXPECT_EQ(line.rfind('#', 0), 0u) << line;
    EXPECT_EQ(lines[3], "#");
    EXPECT_EQ(lines[5], "#" + std::string(100, '='));
    // Column titles start at positions 3, 22, 42 and 62 (counted from 1), with blanks between.
    const std::string& titles = lines[4];
    std::vector<std::size_t> starts;
    for (std::size_t i = 1; i < titles.size(); ++i) {
      if (titles[i] != ' ' && titles[i - 1] == ' ') starts.push_back(i + 1);
    }
    EXPECT_EQ(starts, (std::vector<std::size_t>{3, 22, 42, 62})) << titles;
  }
}

}  // namespace
