// Polling on the in-memory screen: tile runs, the first poll of a size, the poll interval, and the
// hinted polls between sweeps.
#include "morvex/vncDesktopPoll.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "morvex/vncBuffer.h"
#include "morvex/vncDesktop.h"
#include "morvex/vncLock.h"
#include "win/core/Clock.h"
#include "win/display/Screen.h"
#include "win/display/VirtualDesktop.h"
#include "win/ui/MessageQueue.h"

namespace {

std::vector<rfb::UpdateRect> Rects(const rfb::UpdateRegion& region) {
  rfb::UpdateRectList list;
  region.GetRects(list, true, true);
  return list;
}

class PollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win::VirtualDesktop::Config c;
    c.width = 200;
    c.height = 100;
    screen_ = std::make_shared<win::VirtualDesktop>(c);
    win::UseScreen(screen_);
    ASSERT_TRUE(desktop_.Startup(true));
  }
  void TearDown() override {
    win::MSG msg;
    while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) {
    }
    win::UseScreen(nullptr);
  }
  void Paint(const win::RECT& r, win::COLORREF c) { screen_->FillRect(r, screen_->PixelOf(c)); }

  std::shared_ptr<win::VirtualDesktop> screen_;
  vncDesktop desktop_;
};

TEST_F(PollTest, ChangedTilesBecomeBandHighRunsAndNotTheWholeScreen) {
  vncDesktopPoll poll(desktop_);
  rfb::UpdateRegion pending;
  // The first poll has no picture to compare with: a change made before it, after the copy was
  // captured, would be lost, so the whole area is to be compared with the copy.
  Paint({10, 10, 20, 20}, win::RGB(1, 2, 3));
  ASSERT_TRUE(poll.TileDetectChanges(pending, 0, 0, 200, 100));
  EXPECT_EQ(Rects(pending), (std::vector<rfb::UpdateRect>{{0, 0, 200, 100}}));

  struct Case {
    const char* name;
    std::vector<win::RECT> paint;
    std::vector<rfb::UpdateRect> expected;
  };
  const Case cases[] = {
      {"one pixel: its tile, as tall as the band", {{40, 70, 41, 71}}, {{32, 64, 64, 96}}},
      {"tiles side by side: one run", {{10, 5, 11, 6}, {40, 20, 41, 21}}, {{0, 0, 64, 32}}},
      {"a gap between tiles: two runs", {{10, 5, 11, 6}, {70, 5, 71, 6}}, {{0, 0, 32, 32}, {64, 0, 96, 32}}},
      {"the narrow last tile and the short last band", {{199, 99, 200, 100}}, {{192, 96, 200, 100}}},
      {"nothing painted", {}, {}},
  };
  win::COLORREF colour = win::RGB(10, 200, 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    colour ^= 0x00FFFFFF;  // always differs from what is there
    for (const win::RECT& r : c.paint) Paint(r, colour);
    rfb::UpdateRegion got;
    ASSERT_TRUE(poll.TileDetectChanges(got, 0, 0, 200, 100));
    EXPECT_EQ(Rects(got), c.expected);
  }
}

TEST_F(PollTest, APolledAreaOffTheOriginReportsFramebufferCoordinates) {
  vncDesktopPoll poll(desktop_);
  rfb::UpdateRegion pending;
  ASSERT_TRUE(poll.TileDetectChanges(pending, 100, 50, 200, 100));
  EXPECT_EQ(Rects(pending), (std::vector<rfb::UpdateRect>{{100, 50, 200, 100}}));
  pending.Clear();
  Paint({150, 60, 151, 61}, win::RGB(255, 0, 255));
  ASSERT_TRUE(poll.TileDetectChanges(pending, 100, 50, 200, 100));
  EXPECT_EQ(Rects(pending), (std::vector<rfb::UpdateRect>{{132, 50, 164, 82}}));
  // A new size is a first poll again: its whole area.
  rfb::UpdateRegion again;
  Paint({150, 60, 151, 61}, win::RGB(0, 0, 0));
  ASSERT_TRUE(poll.TileDetectChanges(again, 0, 0, 200, 100));
  EXPECT_EQ(Rects(again), (std::vector<rfb::UpdateRect>{{0, 0, 200, 100}}));
  EXPECT_FALSE(poll.TileDetectChanges(again, 5, 5, 5, 50));  // empty
}

TEST_F(PollTest, TheIntervalFollowsThePointerAndTheBlitCost) {
  vncDesktopPoll poll(desktop_);
  struct Case {
    std::uint64_t now, lastCursorMove, blitMs, interval;
  };
  const Case cases[] = {
      {1000, 0, 0, 100},     // the pointer is still
      {1000, 950, 0, 250},   // it moved 50 ms ago
      {1000, 900, 0, 250},   // 100 ms ago still counts as moving
      {1000, 899, 0, 100},
      {1000, 0, 40, 200},    // a 40 ms blit: five times that
      {1000, 950, 60, 300},
  };
  for (const Case& c : cases) {
    poll.SetLastBlitMs(c.blitMs);
    EXPECT_EQ(poll.Interval(c.now, c.lastCursorMove), c.interval) << c.now << " " << c.lastCursorMove << " " << c.blitMs;
  }
}

TEST_F(PollTest, PollsRunOnlyAfterTheIntervalOnTheLayersClock) {
  win::FakeClock clock(10000);
  win::ScopedClock use(clock);
  vncDesktopPoll poll(desktop_);
  rfb::UpdateRegion pending;
  std::uint64_t lastPoll = 0;
  poll.Poll(pending, clock.NowMs(), lastPoll, 0);  // the reference picture
  EXPECT_EQ(lastPoll, 10000u);
  EXPECT_EQ(poll.LastBlitMs(), 0u);  // the blit took no time on the fake clock
  EXPECT_EQ(Rects(pending), (std::vector<rfb::UpdateRect>{{0, 0, 200, 100}}));
  pending.Clear();
  Paint({0, 0, 1, 1}, win::RGB(1, 1, 1));
  clock.Advance(99);
  poll.Poll(pending, clock.NowMs(), lastPoll, 0);
  EXPECT_TRUE(pending.IsEmpty());
  EXPECT_EQ(lastPoll, 10000u);
  clock.Advance(1);
  poll.Poll(pending, clock.NowMs(), lastPoll, 0);
  EXPECT_EQ(lastPoll, 10100u);
  EXPECT_EQ(Rects(pending), (std::vector<rfb::UpdateRect>{{0, 0, 32, 32}}));
  // While the pointer moves, 250 ms.
  pending.Clear();
  Paint({0, 0, 1, 1}, win::RGB(2, 2, 2));
  clock.Advance(200);
  poll.Poll(pending, clock.NowMs(), lastPoll, clock.NowMs() - 10);
  EXPECT_TRUE(pending.IsEmpty());
  clock.Advance(50);
  poll.Poll(pending, clock.NowMs(), lastPoll, clock.NowMs() - 60);
  EXPECT_FALSE(pending.IsEmpty());
}

// With hints on, a poll between sweeps compares the hinted tiles only; what it reports equals what a
// whole-area comparison reports for the changes that were hinted.
TEST_F(PollTest, WithHintsAPollComparesTheHintedTilesAndTheSweepFindsTheRest) {
  win::FakeClock clock(10000);
  win::ScopedClock use(clock);
  vncDesktopPoll poll(desktop_), oracle(desktop_);
  poll.UseHints(true);
  rfb::UpdateRegion pending;
  std::uint64_t lastPoll = 0;
  poll.Poll(pending, clock.NowMs(), lastPoll, 0);  // hints just began: a whole picture
  EXPECT_EQ(poll.LastSweep(), 10000u);
  ASSERT_TRUE(oracle.TileDetectChanges(pending, 0, 0, 200, 100));
  EXPECT_EQ(Rects(pending), (std::vector<rfb::UpdateRect>{{0, 0, 200, 100}}));

  struct Case {
    const char* name;
    std::vector<win::RECT> paint;
    std::vector<rfb::UpdateRect> hints;
  };
  const Case cases[] = {
      {"a hinted pixel: its band-high tile", {{40, 70, 41, 71}}, {{40, 70, 41, 71}}},
      {"a hint over two bands and the narrow last tile", {{190, 20, 200, 40}}, {{185, 20, 200, 40}}},
      {"a hint wider than its change", {{70, 5, 71, 6}}, {{0, 0, 200, 10}}},
      {"two hints, one of them unchanged", {{10, 5, 11, 6}}, {{10, 5, 11, 6}, {100, 60, 140, 90}}},
      {"a hint off the screen's edge", {{199, 99, 200, 100}}, {{198, 98, 260, 140}}},
      {"no change, no hint", {}, {}},
  };
  win::COLORREF colour = win::RGB(10, 200, 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    colour ^= 0x00FFFFFF;
    for (const win::RECT& r : c.paint) Paint(r, colour);
    for (const rfb::UpdateRect& h : c.hints) poll.NoteHint(h);
    clock.Advance(100);
    rfb::UpdateRegion got, expected;
    poll.Poll(got, clock.NowMs(), lastPoll, 0);
    ASSERT_TRUE(oracle.TileDetectChanges(expected, 0, 0, 200, 100));
    EXPECT_EQ(Rects(got), Rects(expected));
    EXPECT_EQ(lastPoll, clock.NowMs());
  }
  EXPECT_EQ(poll.LastSweep(), 10000u);  // none of them read the whole picture

  // A change no hint told waits for the sweep, which comes the sweep period after the last.
  Paint({100, 50, 101, 51}, win::RGB(1, 2, 3));
  clock.Advance(100);
  rfb::UpdateRegion unhinted;
  poll.Poll(unhinted, clock.NowMs(), lastPoll, 0);
  EXPECT_TRUE(unhinted.IsEmpty());
  clock.Advance(10000 + vncDesktopPoll::kSweepMs - clock.NowMs());
  poll.Poll(unhinted, clock.NowMs(), lastPoll, 0);
  EXPECT_EQ(Rects(unhinted), (std::vector<rfb::UpdateRect>{{96, 32, 128, 64}}));
  EXPECT_EQ(poll.LastSweep(), clock.NowMs());

  // Without hints every poll compares the whole area again.
  poll.UseHints(false);
  Paint({0, 99, 1, 100}, win::RGB(4, 5, 6));
  clock.Advance(100);
  rfb::UpdateRegion plain;
  poll.Poll(plain, clock.NowMs(), lastPoll, 0);
  EXPECT_EQ(Rects(plain), (std::vector<rfb::UpdateRect>{{0, 96, 32, 100}}));
  // Hints that begin again start with a whole comparison: a change made before them is found.
  Paint({64, 0, 65, 1}, win::RGB(7, 8, 9));
  poll.UseHints(true);
  clock.Advance(100);
  rfb::UpdateRegion resumed;
  poll.Poll(resumed, clock.NowMs(), lastPoll, 0);
  EXPECT_EQ(Rects(resumed), (std::vector<rfb::UpdateRect>{{64, 0, 96, 32}}));
}

// A viewer's whole request is served from the copy only while the copy can lag the screen by no
// more than the pending hints and the next sweep.
TEST_F(PollTest, TheCopyIsCurrentOnlyWithHintsAndASweepWithinThePeriod) {
  win::FakeClock clock(10000);
  win::ScopedClock use(clock);
  vncDesktopPoll poll(desktop_);
  rfb::UpdateRegion pending;
  std::uint64_t lastPoll = 0;
  poll.Poll(pending, clock.NowMs(), lastPoll, 0);
  EXPECT_FALSE(poll.CopyCurrent(clock.NowMs())) << "polled without hints";
  poll.UseHints(true);
  EXPECT_FALSE(poll.CopyCurrent(clock.NowMs())) << "hints begun, no sweep since";
  clock.Advance(100);
  poll.Poll(pending, clock.NowMs(), lastPoll, 0);
  const std::uint64_t swept = clock.NowMs();
  ASSERT_EQ(poll.LastSweep(), swept);
  EXPECT_TRUE(poll.CopyCurrent(swept));
  EXPECT_TRUE(poll.CopyCurrent(swept + vncDesktopPoll::kSweepMs - 1));
  EXPECT_FALSE(poll.CopyCurrent(swept + vncDesktopPoll::kSweepMs)) << "the sweep is due";
  // Hinted polls between sweeps keep the sweep's time: the period runs from the last sweep.
  clock.Advance(100);
  poll.NoteHint({0, 0, 10, 10});
  poll.Poll(pending, clock.NowMs(), lastPoll, 0);
  EXPECT_EQ(poll.LastSweep(), swept);
  EXPECT_FALSE(poll.CopyCurrent(swept + vncDesktopPoll::kSweepMs));
  poll.UseHints(false);
  EXPECT_FALSE(poll.CopyCurrent(clock.NowMs())) << "hints off";
  poll.UseHints(true);
  EXPECT_FALSE(poll.CopyCurrent(clock.NowMs())) << "hints on again before a sweep";
  clock.Advance(100);
  poll.Poll(pending, clock.NowMs(), lastPoll, 0);
  EXPECT_TRUE(poll.CopyCurrent(clock.NowMs()));
  poll.FreeTileBuffers();
  EXPECT_FALSE(poll.CopyCurrent(clock.NowMs())) << "no picture of the area";
}

// The reference takes the picture the copy captured: a change back to the reference's older
// picture is still found, and so is a change made right after the capture.
TEST_F(PollTest, TheReferenceShowsWhatTheCopyCaptured) {
  vncDesktopPoll poll(desktop_);
  rfb::UpdateRegion pending;
  ASSERT_TRUE(poll.TileDetectChanges(pending, 0, 0, 200, 100));
  const win::RECT area{40, 30, 120, 70};
  const rfb::UpdateRegion region(rfb::UpdateRect(40, 30, 120, 70));
  const win::COLORREF red = win::RGB(200, 30, 90), green = win::RGB(20, 200, 90);
  Paint(area, red);
  ASSERT_TRUE(poll.TileDetectChanges(pending, 0, 0, 200, 100));  // the reference: red
  Paint(area, green);                                           // captured for a hint or a request
  desktop_.Buffer().CaptureRegion(region);
  poll.TakeCapturedReference(region);
  Paint(area, red);  // back to what the poll saw last
  rfb::UpdateRegion got;
  ASSERT_TRUE(poll.TileDetectChanges(got, 0, 0, 200, 100));
  EXPECT_EQ(Rects(got), (std::vector<rfb::UpdateRect>{{32, 0, 128, 96}}));
  // Captured red, then green at once: the screen differs from the copy, so the poll finds it.
  desktop_.Buffer().CaptureRegion(region);
  Paint(area, green);
  poll.TakeCapturedReference(region);
  rfb::UpdateRegion after;
  ASSERT_TRUE(poll.TileDetectChanges(after, 0, 0, 200, 100));
  EXPECT_EQ(Rects(after), (std::vector<rfb::UpdateRect>{{32, 0, 128, 96}}));
  // A region off the polled area, or no reference yet, changes nothing.
  poll.TakeCapturedReference(rfb::UpdateRegion(rfb::UpdateRect(300, 300, 400, 400)));
  vncDesktopPoll fresh(desktop_);
  fresh.TakeCapturedReference(region);
  rfb::UpdateRegion none;
  ASSERT_TRUE(poll.TileDetectChanges(none, 0, 0, 200, 100));
  EXPECT_TRUE(none.IsEmpty());
}

TEST_F(PollTest, InGreyModeAnUnchangedScreenComparesEqualToTheGreyCopy) {
  vncDesktopPoll poll(desktop_);
  {
    vncLockGuard g(desktop_.UpdateLock());
    desktop_.Buffer().SetGreyMode(true);
  }
  Paint({0, 0, 100, 100}, win::RGB(200, 30, 90));
  Paint({100, 0, 200, 100}, win::RGB(20, 200, 250));
  rfb::UpdateRegion pending;
  ASSERT_TRUE(poll.TileDetectChanges(pending, 0, 0, 200, 100));
  const rfb::UpdateRegion all(rfb::UpdateRect(0, 0, 200, 100));
  {
    vncLockGuard g(desktop_.UpdateLock());
    desktop_.Buffer().CaptureRegion(all);  // the copy turns grey
  }
  poll.TakeCapturedReference(all);
  rfb::UpdateRegion none;
  ASSERT_TRUE(poll.TileDetectChanges(none, 0, 0, 200, 100));
  EXPECT_TRUE(none.IsEmpty()) << Rects(none).size() << " areas reported though nothing changed";
  // A change that shows in grey is still found.
  Paint({10, 10, 20, 20}, win::RGB(255, 255, 255));
  rfb::UpdateRegion changed;
  ASSERT_TRUE(poll.TileDetectChanges(changed, 0, 0, 200, 100));
  EXPECT_EQ(Rects(changed), (std::vector<rfb::UpdateRect>{{0, 0, 32, 32}}));
}

TEST_F(PollTest, SamplingMarksTheWindowUnderAChangedSample) {
  vncDesktopPoll poll(desktop_);
  rfb::UpdateRegion pending;
  const rfb::UpdateRect all(0, 0, 200, 100);
  for (int g = 0; g < 8; ++g) poll.PixelsGrids(pending, all);  // every grid takes its samples
  EXPECT_TRUE(pending.IsEmpty());
  // Grid 0 samples (0, 0), (32, 0), ...; the only window here is the desktop, which is not marked.
  Paint({0, 0, 1, 1}, win::RGB(9, 9, 9));
  poll.PixelsGrids(pending, all);
  EXPECT_TRUE(pending.IsEmpty());
}

}  // namespace
