// Flashes and tones: recorded for tests, bounded however many a peer asks for.
#include "win/ui/Flash.h"

#include <gtest/gtest.h>

#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/ui/Attention.h"

namespace {

using namespace win;

// Both tone records are emptied first, so entries left by earlier tests cannot count here. All
// 5000 calls must succeed although only 1024 tones are kept: reaching the limit is not an error
// for the caller.
TEST(Flash, EndlessBellsKeepABoundedRecord) {
  TakeBeeps();
  TakeMessageBeeps();
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(Beep(800, 10));
  const std::vector<BeepRecord> tones = TakeBeeps();
  EXPECT_EQ(tones.size(), 1024u);
  EXPECT_EQ(tones.front().frequency, 800u);
  EXPECT_LE(TakeMessageBeeps().size(), 1024u);
  ASSERT_TRUE(Beep(440, 20));
  EXPECT_EQ(TakeBeeps().size(), 1u) << "taking the records makes room again";

  uitest::Handler none;
  HWND hwnd = uitest::MakeWindow(&none);
  FLASHWINFO info{};
  info.hwnd = hwnd;
  // Emptied first, so the 1024 counted below come from this loop alone.
  TakeFlashRequests();
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(FlashWindowEx(&info));
  EXPECT_EQ(TakeFlashRequests().size(), 1024u);
  DestroyWindow(hwnd);
}

}  // namespace
