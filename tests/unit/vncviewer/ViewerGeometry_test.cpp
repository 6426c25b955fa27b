// The session window's arithmetic, case by case: autoscale fits, sizing snaps, full-screen
// placement, scroll clamping and deltas, edge scrolling and the scaling cycle.
#include "vncviewer/ViewerGeometry.h"

#include <gtest/gtest.h>

#include "win/ui/ScrollBars.h"

namespace {

using geom::CycleStep;
using geom::Scale;
using geom::Size;

struct FitCase {
  Size picture, available;
  Scale expected;
};

TEST(ViewerGeometry, AutoscaleToWorkArea) {
  const FitCase cases[] = {
      // 1920 x 1080 in a 1600 x 860 work area with borders 16 x 39: 1584 x 821, the height limits,
      // 821 * 30 / 1080 = 22, so 22/30 = 11/15.
      {{1920, 1080}, {1600 - 16, 860 - 39}, {11, 15}},
      {{800, 600}, {1584, 821}, {1, 1}},       // smaller than the area: unscaled
      {{1584, 600}, {1584, 821}, {1, 1}},      // as wide as the area: the width limits, 30/30
      {{3000, 700}, {1500, 821}, {1, 2}},      // the width limits: 1500 * 30 / 3000 = 15
      {{1000, 2000}, {1584, 1000}, {1, 2}},    // the height limits
      {{4000, 4000}, {10, 10}, {1, 30}},       // never below one step
      {{1920, 1080}, {-5, -5}, {1, 30}},       // no room at all: the smallest step, never 0
      {{0, 0}, {1584, 821}, {1, 1}},           // an empty framebuffer is not divided by
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.picture.width << "x" << c.picture.height << " in " << c.available.width
                                    << "x" << c.available.height);
    EXPECT_EQ(geom::AutoscaleToWorkArea(c.picture, c.available), c.expected);
  }
}

TEST(ViewerGeometry, AutoscaleToAreaRoundsAndMayEnlarge) {
  const FitCase cases[] = {
      {{1920, 1080}, {1584, 821}, {23, 30}},  // (821 * 30 + 540) / 1080 = 23: rounded, not cut
      {{1920, 1080}, {1920, 1080}, {1, 1}},
      {{800, 600}, {1600, 1200}, {2, 1}},     // a larger window enlarges the picture
      {{1000, 500}, {500, 1000}, {1, 2}},     // the width limits
      {{1920, 1080}, {0, 0}, {1, 30}},        // never 0
      {{0, 600}, {800, 600}, {1, 1}},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.picture.width << "x" << c.picture.height);
    EXPECT_EQ(geom::AutoscaleToArea(c.picture, c.available), c.expected);
  }
}

TEST(ViewerGeometry, ScaleOfZeroIsNeverDividedBy) {
  EXPECT_EQ(geom::Reduce(0, 0), (Scale{1, 1}));
  EXPECT_EQ(geom::Reduce(5, 0), (Scale{1, 1}));
  EXPECT_EQ(geom::Reduce(-2, 4), (Scale{1, 1}));
  EXPECT_EQ(geom::Reduce(20, 30), (Scale{2, 3}));
  EXPECT_EQ(geom::ScaledSize({1000, 800}, {3, 0}, true), (Size{1000, 800}));
  EXPECT_EQ(geom::ScaledSize({1000, 800}, {0, 4}, true), (Size{1000, 800}));
  EXPECT_EQ(geom::ScaledSize({1000, 800}, {3, 4}, true), (Size{750, 600}));
  EXPECT_EQ(geom::ScaledSize({1000, 800}, {3, 4}, false), (Size{1000, 800}));
  EXPECT_EQ(geom::ScaledSize({65535, 65535}, {1000000, 1}, true).width, 0x7FFFFFFF);  // no overflow
  EXPECT_EQ(geom::EdgeScrollDelta(3, 100, {1600, 900}, {1, 0}), (win::POINT{-32, 0}));
}

struct SnapCase {
  const char* what;
  int edge;
  win::RECT proposed, expected;
};

TEST(ViewerGeometry, SnapSizingKeepsTheAspectForEveryEdgeAndCorner) {
  // A 1920 x 1080 picture: steps of 64 x 36 client pixels; borders 16 x 39; work area 1600 x 860,
  // so at most 1584 x 821 client: 22 steps (24 by the width, 22 by the height), 1408 x 792.
  const Size border{16, 39}, picture{1920, 1080}, work{1600, 860};
  // The frame now: 10 steps, 640 x 360 client at (100, 50): window 656 x 399.
  const SnapCase cases[] = {
      // Right edge dragged to a 700-pixel client width (10.94 steps: 11): 704 x 396, the bottom follows.
      {"right", geom::WMSZ_RIGHT, {100, 50, 100 + 700 + 16, 50 + 399}, {100, 50, 100 + 704 + 16, 50 + 396 + 39}},
      // Just below half a step rounds down: 640 + 31 = 671 client.
      {"right, below half", geom::WMSZ_RIGHT, {100, 50, 100 + 671 + 16, 449}, {100, 50, 100 + 640 + 16, 50 + 360 + 39}},
      // Exactly half a step rounds up: 640 + 32.
      {"right, half", geom::WMSZ_RIGHT, {100, 50, 100 + 672 + 16, 449}, {100, 50, 100 + 704 + 16, 50 + 396 + 39}},
      // The left edge moves itself; the bottom follows.
      {"left", geom::WMSZ_LEFT, {20, 50, 756, 449}, {756 - 704 - 16, 50, 756, 50 + 396 + 39}},
      // The bottom edge: the height decides (432 = 12 steps) and the right edge follows.
      {"bottom", geom::WMSZ_BOTTOM, {100, 50, 756, 50 + 430 + 39}, {100, 50, 100 + 768 + 16, 50 + 432 + 39}},
      // The top edge moves itself (410 client rows: 11 steps); the right edge follows.
      {"top", geom::WMSZ_TOP, {100, 0, 756, 449}, {100, 449 - 396 - 39, 100 + 704 + 16, 449}},
      // Corners: the smaller number of steps decides, the corner's own edges move.
      {"bottom right", geom::WMSZ_BOTTOMRIGHT, {100, 50, 100 + 900 + 16, 50 + 400 + 39},
       {100, 50, 100 + 704 + 16, 50 + 396 + 39}},
      {"top left", geom::WMSZ_TOPLEFT, {0, 0, 756, 449}, {756 - 704 - 16, 449 - 396 - 39, 756, 449}},
      {"top right", geom::WMSZ_TOPRIGHT, {100, 0, 100 + 900 + 16, 449}, {100, 449 - 396 - 39, 100 + 704 + 16, 449}},
      {"bottom left", geom::WMSZ_BOTTOMLEFT, {0, 50, 756, 50 + 700 + 39}, {756 - 768 - 16, 50, 756, 50 + 432 + 39}},
      // Beyond the work area: held at the largest size that fits.
      {"right, too wide", geom::WMSZ_RIGHT, {0, 0, 3000, 399}, {0, 0, 1408 + 16, 792 + 39}},
      // Dragged to nothing: one step remains.
      {"left, to nothing", geom::WMSZ_LEFT, {700, 50, 700, 449}, {700 - 64 - 16, 50, 700, 50 + 36 + 39}},
  };
  for (const SnapCase& c : cases) {
    SCOPED_TRACE(c.what);
    const win::RECT r = geom::SnapSizing(c.edge, c.proposed, border, picture, work);
    EXPECT_EQ(r, c.expected) << r.left << "," << r.top << "," << r.right << "," << r.bottom;
    // The client size keeps the picture's aspect exactly, in whole steps.
    const int cw = r.right - r.left - border.width, ch = r.bottom - r.top - border.height;
    EXPECT_EQ(cw % 64, 0);
    EXPECT_EQ(cw / 64, ch / 36);
  }
}

TEST(ViewerGeometry, SnapSizingStopsAtThePictureSize) {
  // A small picture in a large work area: at most 30 steps, the picture itself.
  const win::RECT r = geom::SnapSizing(geom::WMSZ_BOTTOMRIGHT, {0, 0, 5000, 5000}, {8, 30}, {600, 300}, {1920, 1080});
  EXPECT_EQ(r, (win::RECT{0, 0, 608, 330}));
}

TEST(ViewerGeometry, LimitSizingHoldsBackOnlyTheDraggedEdges) {
  const Size max{800, 600};
  struct Case {
    int edge;
    win::RECT proposed, expected;
  } cases[] = {
      {geom::WMSZ_RIGHT, {10, 10, 1000, 500}, {10, 10, 810, 500}},
      {geom::WMSZ_LEFT, {0, 10, 1000, 500}, {200, 10, 1000, 500}},
      {geom::WMSZ_TOP, {10, 0, 500, 900}, {10, 300, 500, 900}},
      {geom::WMSZ_BOTTOM, {10, 0, 500, 900}, {10, 0, 500, 600}},
      {geom::WMSZ_BOTTOMRIGHT, {0, 0, 900, 900}, {0, 0, 800, 600}},
      {geom::WMSZ_TOPLEFT, {0, 0, 900, 900}, {100, 300, 900, 900}},
      {geom::WMSZ_RIGHT, {10, 10, 500, 400}, {10, 10, 500, 400}},  // within the limit: unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edge);
    EXPECT_EQ(geom::LimitSizing(c.edge, c.proposed, max), c.expected);
  }
}

TEST(ViewerGeometry, FullScreenRectAndViewPlacement) {
  EXPECT_EQ(geom::FullScreenRect({0, 0, 1600, 900}), (win::RECT{-1, -1, 1602, 902}));
  EXPECT_EQ(geom::FullScreenRect({1600, 0, 3520, 1080}), (win::RECT{1599, -1, 3522, 1082}));
  // A small picture is centred on the monitor in full screen (plus the frame's one pixel).
  EXPECT_EQ(geom::ViewPlacement(true, {1600, 900}, {800, 600}), (win::POINT{401, 151}));
  // Wider than the monitor: at the left; lower: centred vertically.
  EXPECT_EQ(geom::ViewPlacement(true, {1600, 900}, {1920, 600}), (win::POINT{0, 151}));
  EXPECT_EQ(geom::ViewPlacement(false, {1600, 900}, {800, 600}), (win::POINT{0, 0}));
  EXPECT_EQ(geom::MaxFrameSize({1920, 1080}, {16, 39}, {1600, 860}), (Size{1600, 860}));
  EXPECT_EQ(geom::MaxFrameSize({800, 600}, {16, 39}, {1600, 860}), (Size{816, 639}));
}

TEST(ViewerGeometry, ScrollClampingAndBarDeltas) {
  // 2000 scaled pixels, 800 visible: offsets 0 .. 1200.
  EXPECT_EQ(geom::ClampScroll(0, -10, 2000, 800), 0);
  EXPECT_EQ(geom::ClampScroll(0, 50, 2000, 800), 50);
  EXPECT_EQ(geom::ClampScroll(1190, 50, 2000, 800), 10);
  EXPECT_EQ(geom::ClampScroll(100, -500, 2000, 800), -100);
  EXPECT_EQ(geom::ClampScroll(0, 50, 600, 800), 0);  // nothing to scroll
  EXPECT_EQ(geom::ClampOffset(5000, 2000, 800), 1200);
  EXPECT_EQ(geom::ClampOffset(300, 600, 800), 0);

  struct Case {
    int code, thumb, offset, visible, expected;
  } cases[] = {
      {win::SB_LINEUP, 0, 100, 800, -2},     {win::SB_LINEDOWN, 0, 100, 800, 2},
      {win::SB_PAGEUP, 0, 100, 800, -200},   {win::SB_PAGEDOWN, 0, 100, 800, 200},
      {win::SB_THUMBTRACK, 350, 100, 800, 250}, {win::SB_THUMBPOSITION, 40, 100, 800, -60},
      {win::SB_ENDSCROLL, 0, 100, 800, 0},   {win::SB_TOP, 0, 100, 800, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(geom::ScrollBarDelta(c.code, c.thumb, c.offset, c.visible), c.expected);
  }
}

TEST(ViewerGeometry, EdgeScrollNearTheMonitorEdges) {
  const Size monitor{1600, 900};
  struct Case {
    int x, y;
    Scale scale;
    win::POINT expected;
  } cases[] = {
      {3, 400, {1, 1}, {-32, 0}},     // the Part's case: x = 3 scrolls left by 32
      {7, 400, {1, 1}, {-32, 0}},     {8, 400, {1, 1}, {0, 0}},
      {1592, 400, {1, 1}, {32, 0}},   {1591, 400, {1, 1}, {0, 0}},
      {800, 2, {1, 1}, {0, -8}},      {800, 895, {1, 1}, {0, 8}},
      {0, 0, {1, 1}, {-32, -8}},      {1599, 899, {1, 2}, {16, 4}},
      {3, 400, {3, 2}, {-48, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(geom::EdgeScrollDelta(c.x, c.y, monitor, c.scale), c.expected);
  }
}

TEST(ViewerGeometry, CycleDecisionAndTooltip) {
  const Size monitor{1600, 900};
  struct Case {
    bool fullScreen, autoscaling;
    Size picture;
    int percent;
    CycleStep step;
    int tooltip;
  } cases[] = {
      {true, false, {1920, 1080}, 100, CycleStep::LeaveFullScreen, 205},
      {true, true, {800, 600}, 100, CycleStep::LeaveFullScreen, 205},
      {false, true, {1920, 1080}, 100, CycleStep::NormalScaling, 206},
      {false, false, {1920, 1080}, 100, CycleStep::EnterFullScreen, 207},
      {false, false, {1600, 900}, 100, CycleStep::EnterFullScreen, 207},   // exactly the monitor
      {false, false, {1920, 1080}, 50, CycleStep::Autoscale, 205},         // at 50 % it is smaller
      {false, false, {800, 600}, 200, CycleStep::EnterFullScreen, 207},    // at 200 % it covers it
      {false, false, {800, 600}, 100, CycleStep::Autoscale, 205},
      {false, false, {1920, 800}, 100, CycleStep::Autoscale, 205},         // lower than the monitor
      {false, false, {1920, 1080}, 0, CycleStep::EnterFullScreen, 207},    // 0 % counts as 100 %
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fullScreen << c.autoscaling << " " << c.picture.width << " " << c.percent);
    const CycleStep step = geom::NextCycleStep(c.fullScreen, c.autoscaling, c.picture, c.percent, monitor);
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(geom::CycleTooltipId(step), c.tooltip);
  }
  // Maximising: a small picture without autoscaling is fitted, not made full screen.
  EXPECT_FALSE(geom::MaximiseEntersFullScreen(false, {800, 600}, monitor));
  EXPECT_TRUE(geom::MaximiseEntersFullScreen(true, {800, 600}, monitor));
  EXPECT_TRUE(geom::MaximiseEntersFullScreen(false, {1600, 900}, monitor));
  EXPECT_FALSE(geom::MaximiseEntersFullScreen(false, {1600, 899}, monitor));
}

}  // namespace
