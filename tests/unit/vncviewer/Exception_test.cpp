// What each viewer exception shows when reported.
#include "vncviewer/Exception.h"

#include <gtest/gtest.h>

#include "tests/support/TempRoot.h"
#include "win/ui/MessageBox.h"

namespace {

// Reports one exception of each class through the base reference and compares the message boxes a
// script recorded: a warning and an error each show one topmost box without an owner, differing in
// icon, while a quiet one shows none. A second test checks that the message text belongs to the
// exception.
TEST(ViewerException, EachClassDecidesWhatTheUserSees) {
  struct Case {
    const char* name;
    const Exception& e;
    bool shown;
    win::UINT icon;
  };
  const WarningException warning("Halvek Remote authentication failed!", 10054);
  const QuietException quiet("Authentication canceled");
  const ErrorException error("Unknown authentication scheme!");
  const Case cases[] = {{"warning", warning, true, win::MB_ICONWARNING},
                        {"quiet", quiet, false, 0},
                        {"error", error, true, win::MB_ICONERROR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new script for each case, so the records hold only this report.
    win::MessageBoxScript script;
    const Exception& caught = c.e;  // reported through the base, as the catchers do
    caught.Report();
    const auto records = script.Records();
    if (!c.shown) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, c.e.Message());
    EXPECT_EQ(records[0].caption, " Halvek Remote Info");
    EXPECT_EQ(records[0].type & win::MB_ICONMASK, c.icon);
    EXPECT_EQ(records[0].owner, nullptr);
    EXPECT_NE(records[0].type & win::MB_TOPMOST, 0u);
    EXPECT_NE(records[0].type & win::MB_SETFOREGROUND, 0u);
  }
}

TEST(ViewerException, CopiesCarryTheirOwnMessage) {
  std::string text = "WriteExact: Socket error while writing.";
  WarningException original(text.c_str());
  // Overwrites the caller's buffer in place with the same length; an exception that kept only the
  // pointer would now show x's.
  text.assign(text.size(), 'x');
  const WarningException copy = original;
  EXPECT_STREQ(copy.Message(), "WriteExact: Socket error while writing.");
  EXPECT_STREQ(original.Message(), copy.Message());
}

}  // namespace
