// Tests of the update trackers: copy merging, flushing, clipping, and a simulated screen whose
// updates must rebuild the new screen from the old one.
#include "rfb/UpdateTracker.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace rfb {
namespace {

// Builds the union one rectangle at a time, so the list may overlap, come in any order or contain
// empty rectangles.
UpdateRegion RegionOf(const UpdateRectList& rects) {
  UpdateRegion r;
  for (const UpdateRect& x : rects) r = r.Union(UpdateRegion(x));
  return r;
}

std::string Describe(const UpdateRegion& region) {
  UpdateRectList list;
  region.GetRects(list, true, true);
  std::ostringstream s;
  s << "{";
  for (const UpdateRect& r : list) s << "(" << r.x1 << "," << r.y1 << "," << r.x2 << "," << r.y2 << ")";
  s << "}";
  return s.str();
}

// Compares the pixels covered and not the lists of boxes. Both differences are needed: one alone
// would also accept a region that is merely part of the other.
bool SameSet(const UpdateRegion& a, const UpdateRegion& b) {
  return a.Subtract(b).IsEmpty() && b.Subtract(a).IsEmpty();
}

// The macro takes variable arguments because the commas inside braced rectangles would otherwise
// split them into separate parameters. actual is evaluated again for the message when the check
// fails, so it must have no side effects.
#define EXPECT_REGION(actual, ...) \
  EXPECT_TRUE(SameSet(actual, RegionOf(UpdateRectList{__VA_ARGS__}))) << #actual " is " << Describe(actual)

// Records the calls a tracker receives, in order.
class RecordingTracker : public UpdateTracker {
 public:
  // The region is held by value, so a recorded call stays valid after the tracker that made it has
  // changed. For 'h' and 'a' the offset is just the default.
  struct Call {
    char kind;  // 'h' changed, 'a' cached, 'o' copied
    UpdateRegion region;
    UpdateOffset offset;
  };
  void AddChanged(const UpdateRegion& r) override { calls.push_back({'h', r, {}}); }
  void AddCached(const UpdateRegion& r) override { calls.push_back({'a', r, {}}); }
  void AddCopied(const UpdateRegion& r, const UpdateOffset& o) override { calls.push_back({'o', r, o}); }
  std::string Kinds() const {
    std::string s;
    for (const Call& c : calls) s += c.kind;
    return s;
  }
  std::vector<Call> calls;
};

// The way a per-viewer tracker derives: it must see the changes the base routes through its slots.
class CountingTracker : public SimpleUpdateTracker {
 public:
  // Calls the base first, so the region is recorded as usual and the count is the only addition.
  void AddChanged(const UpdateRegion& r) override {
    SimpleUpdateTracker::AddChanged(r);
    ++changedCalls;
  }
  int changedCalls = 0;
};

// One scripted call for a test case. The offset means nothing for 'h' and is left at its default
// there.
struct Op {
  char kind;  // 'h' AddChanged, 'o' AddCopied
  UpdateRect rect;
  UpdateOffset offset;
};

TEST(SimpleUpdateTracker, CopyMergeRules) {
  // The offset leads from source to destination, so the source is the destination moved back by
  // it. A tracker keeps one copied region with one offset. A second move composes where its source
  // lies in the pending destination: 10 + 5 = 15. If the moves are unrelated, the later one wins
  // when its area is at least as large (200 against 200), and the loser becomes changed; 100
  // against 200 loses.
  struct Case {
    const char* what;
    bool copyOn;
    std::vector<Op> ops;
    UpdateRectList copied;
    UpdateOffset offset;
    UpdateRectList changed;
  } cases[] = {
      {"copy tracking off turns a copy into changed", false,
       {{'o', {10, 0, 30, 20}, {10, 0}}}, {}, {0, 0}, {{10, 0, 30, 20}}},
      {"empty destination changes nothing", true,
       {{'o', {10, 0, 30, 20}, {10, 0}}, {'o', {50, 50, 40, 60}, {1, 1}}, {'o', {5, 5, 5, 9}, {2, 2}}},
       {{10, 0, 30, 20}}, {10, 0}, {}},
      {"two moves of one area compose", true,
       {{'o', {10, 0, 110, 50}, {10, 0}}, {'o', {15, 0, 115, 50}, {5, 0}}},
       {{15, 0, 115, 50}}, {15, 0}, {{10, 0, 15, 50}}},
      {"unrelated move of equal area replaces the pending one", true,
       {{'o', {100, 100, 120, 110}, {0, 10}}, {'o', {0, 0, 10, 20}, {3, 0}}},
       {{0, 0, 10, 20}}, {3, 0}, {{100, 100, 120, 110}}},
      {"unrelated larger move replaces the pending one", true,
       {{'o', {100, 100, 120, 110}, {0, 10}}, {'o', {0, 0, 30, 30}, {-3, 4}}},
       {{0, 0, 30, 30}}, {-3, 4}, {{100, 100, 120, 110}}},
      {"unrelated smaller move becomes changed", true,
       {{'o', {100, 100, 120, 110}, {0, 10}}, {'o', {0, 0, 10, 10}, {3, 0}}},
       {{100, 100, 120, 110}}, {0, 10}, {{0, 0, 10, 10}}},
      {"destination with a dirty source is changed", true,
       {{'h', {0, 0, 5, 20}, {}}, {'o', {10, 0, 30, 20}, {10, 0}}},
       {{15, 0, 30, 20}}, {10, 0}, {{0, 0, 5, 20}, {10, 0, 15, 20}}},
      {"dirty pixels of a pending copy do not compose", true,
       {{'o', {10, 0, 30, 10}, {10, 0}}, {'h', {12, 0, 14, 10}, {}}, {'o', {15, 0, 35, 10}, {5, 0}}},
       {{15, 0, 17, 10}, {19, 0, 35, 10}}, {15, 0}, {{10, 0, 15, 10}, {17, 0, 19, 10}}},
      {"a move back composes to offset zero", true,
       {{'o', {0, 10, 20, 30}, {0, 10}}, {'o', {0, 0, 20, 20}, {0, -10}}},
       {{0, 0, 20, 20}}, {0, 0}, {{0, 20, 20, 30}}},
  };
  // Dirty source pixels cannot be copied, so their places in the destination become changed. In
  // the case with dirty pixels in a pending copy, 12..14 moves by 5 and makes 17..19 changed,
  // which splits the copied part in two. The strip 10..15 of the old destination is not covered by
  // the second move and becomes changed as well.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimpleUpdateTracker t;
    t.EnableCopyRect(c.copyOn);
    for (const Op& op : c.ops) {
      if (op.kind == 'h') t.AddChanged(UpdateRegion(op.rect));
      else t.AddCopied(UpdateRegion(op.rect), op.offset);
    }
    EXPECT_REGION(t.GetCopiedRegion(), c.copied);
    EXPECT_REGION(t.GetChangedRegion(), c.changed);
    // No case adds cached pixels, and merging copies must not create any.
    EXPECT_TRUE(t.GetCachedRegion().IsEmpty());
    UpdateInfo info;
    t.GetUpdate(info);
    EXPECT_EQ(info.copyOffset, c.offset);
  }
}

TEST(SimpleUpdateTracker, CopyWithTrackingOffGoesThroughTheChangedSlot) {
  CountingTracker t;
  // Copy tracking starts switched off, so this copy becomes a change. It must arrive through the
  // virtual AddChanged, or a derived tracker would miss it.
  t.AddCopied(UpdateRegion(UpdateRect{0, 0, 4, 4}), {1, 1});
  EXPECT_EQ(t.changedCalls, 1);
  EXPECT_REGION(t.GetChangedRegion(), {0, 0, 4, 4});
  t.EnableCopyRect(true);
  t.AddCopied(UpdateRegion(UpdateRect{10, 10, 20, 20}), {1, 1});
  // With tracking on, the count stays at 1: the source, 9..19 on both axes, does not touch the
  // changed square, so no part of the copy has to turn into a change.
  EXPECT_EQ(t.changedCalls, 1);
  EXPECT_REGION(t.GetCopiedRegion(), {10, 10, 20, 20});
}

// Copied rectangles come out in an order that is safe for copying in place.
TEST(SimpleUpdateTracker, CopiedRectangleOrderFollowsTheOffset) {
  // Four separate boxes in two bands make both orders visible. When pixels move down (dy > 0), the
  // lower band comes first, and when they move right (dx > 0), the right box comes first. A box is
  // then read before a later copy in the same direction can overwrite it. A zero on an axis gives
  // the plain order for that axis.
  const UpdateRect tl{0, 0, 10, 10}, tr{20, 0, 30, 10}, bl{0, 20, 10, 30}, br{20, 20, 30, 30};
  struct Case {
    UpdateOffset offset;
    UpdateRectList expected;
  } cases[] = {
      {{-4, 7}, {bl, br, tl, tr}},   // left to right, bottom up
      {{4, 7}, {br, bl, tr, tl}},
      {{4, -7}, {tr, tl, br, bl}},
      {{-4, -7}, {tl, tr, bl, br}},
      {{0, 0}, {tl, tr, bl, br}},
      {{0, 3}, {bl, br, tl, tr}},
      {{3, 0}, {tr, tl, br, bl}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset.dx << "," << c.offset.dy);
    SimpleUpdateTracker t;
    t.EnableCopyRect(true);
    t.AddCopied(RegionOf({tl, tr, bl, br}), c.offset);
    UpdateInfo info;
    t.GetUpdate(info);
    EXPECT_EQ(info.copied, c.expected);
    EXPECT_EQ(info.copyOffset, c.offset);
    // Flushing takes the regions out of the tracker, so it works on a copy. info still holds the
    // earlier result, which FlushUpdate must replace and not extend.
    SimpleUpdateTracker again = t;
    again.FlushUpdate(info, UpdateRegion(UpdateRect{0, 0, 100, 100}));
    EXPECT_EQ(info.copied, c.expected);
  }
}

TEST(SimpleUpdateTracker, UpdateInfoNeverListsCopiedPixelsAsChanged) {
  SimpleUpdateTracker t;
  t.EnableCopyRect(true);
  t.AddCopied(UpdateRegion(UpdateRect{0, 0, 20, 20}), {5, 0});
  t.AddChanged(UpdateRegion(UpdateRect{10, 0, 30, 10}));
  t.AddCached(UpdateRegion(UpdateRect{40, 40, 50, 50}));
  UpdateInfo info;
  info.changed.push_back({1, 1, 2, 2});  // stale content is dropped
  t.GetUpdate(info);
  // The changed box overlaps the copy in {10, 0, 20, 10}. That part is left out of the copied
  // list, because its pixels are sent anew anyway.
  EXPECT_REGION(RegionOf(info.copied), {0, 0, 10, 10}, {0, 10, 20, 20});
  EXPECT_REGION(RegionOf(info.changed), {10, 0, 30, 10});
  EXPECT_EQ(info.cached, (UpdateRectList{{40, 40, 50, 50}}));
  // GetUpdate leaves the tracker as it was; the copied region still holds the changed part.
  EXPECT_REGION(t.GetCopiedRegion(), {0, 0, 20, 20});

  t.FlushUpdate(info, UpdateRegion(UpdateRect{0, 0, 15, 100}));
  EXPECT_REGION(RegionOf(info.copied), {0, 0, 10, 10}, {0, 10, 15, 20});
  EXPECT_REGION(RegionOf(info.changed), {10, 0, 15, 10});
  EXPECT_TRUE(info.cached.empty());
  EXPECT_EQ(info.copyOffset, UpdateOffset(5, 0));
  // Unlike GetUpdate, a flush also takes the overlap out of the tracker's own copied region.
  // Outside the clip 15..20 by 0..20 remains, and its upper half is listed as changed, so only
  // {15, 10, 20, 20} is left.
  EXPECT_REGION(t.GetCopiedRegion(), {15, 10, 20, 20});
  EXPECT_REGION(t.GetChangedRegion(), {15, 0, 30, 10});
  EXPECT_REGION(t.GetCachedRegion(), {40, 40, 50, 50});
}

TEST(SimpleUpdateTracker, FlushIntoTrackerMovesTheClippedParts) {
  SimpleUpdateTracker t;
  t.EnableCopyRect(true);
  t.AddCopied(UpdateRegion(UpdateRect{0, 0, 20, 20}), {0, 5});
  t.AddChanged(UpdateRegion(UpdateRect{30, 0, 40, 40}));
  t.AddCached(UpdateRegion(UpdateRect{0, 30, 10, 40}));

  RecordingTracker r;
  t.FlushUpdate(r, UpdateRegion(UpdateRect{0, 0, 35, 25}));
  // The copy is passed on before the changes, since a receiver that paints first could overwrite
  // pixels the copy still has to read. A part that is empty after clipping causes no call.
  ASSERT_EQ(r.Kinds(), "oh");  // nothing of the cached region lies in the clip
  EXPECT_REGION(r.calls[0].region, {0, 0, 20, 20});
  EXPECT_EQ(r.calls[0].offset, UpdateOffset(0, 5));
  EXPECT_REGION(r.calls[1].region, {30, 0, 35, 25});
  EXPECT_TRUE(t.GetCopiedRegion().IsEmpty());
  // What lies outside the clip stays pending: the strip right of x = 35 over the full height, and
  // the part of 30..35 below y = 25.
  EXPECT_REGION(t.GetChangedRegion(), {35, 0, 40, 40}, {30, 25, 35, 40});
  EXPECT_REGION(t.GetCachedRegion(), {0, 30, 10, 40});

  r.calls.clear();
  t.FlushUpdate(r, UpdateRegion(UpdateRect{0, 0, 100, 100}));
  // The copied region was flushed completely the first time, so this flush has only changed and
  // cached parts left to pass on.
  EXPECT_EQ(r.Kinds(), "ha");
  EXPECT_TRUE(t.IsEmpty());
  UpdateInfo info;
  t.GetUpdate(info);
  EXPECT_EQ(info.copyOffset, UpdateOffset(0, 5));  // the offset stays

  r.calls.clear();
  t.AddCopied(UpdateRegion(UpdateRect{0, 0, 4, 4}), {1, 0});
  t.AddChanged(UpdateRegion(UpdateRect{50, 50, 60, 60}));
  t.AddCached(UpdateRegion(UpdateRect{70, 70, 80, 80}));
  t.GetUpdate(r);
  EXPECT_EQ(r.Kinds(), "oha");
  // GetUpdate only reads the tracker, so everything is still pending until Clear drops it.
  EXPECT_FALSE(t.IsEmpty());
  t.Clear();
  EXPECT_TRUE(t.IsEmpty());
  t.AddCopied(UpdateRegion(UpdateRect{0, 0, 4, 4}), {1, 0});
  EXPECT_FALSE(t.GetCopiedRegion().IsEmpty()) << "Clear must keep copy tracking on";
}

TEST(ClippedUpdateTracker, PassesOnlyWhatLiesInsideTheClip) {
  const UpdateRegion screen(UpdateRect{0, 0, 1024, 768});
  // The source is the destination minus the offset. In the partly outside case it spans x =
  // -20..30; the 20 columns left of the screen land on 0..20 and must be drawn as changed, while
  // 20..50 can be copied. A destination off the screen causes no call, even if its source is
  // visible.
  struct Case {
    const char* what;
    UpdateRect dest;
    UpdateOffset offset;
    std::string kinds;
    UpdateRect copied, changed;
  } cases[] = {
      {"source inside", {1000, 0, 1100, 100}, {100, 0}, "o", {1000, 0, 1024, 100}, {}},
      {"source outside", {1000, 0, 1100, 100}, {-100, 0}, "h", {}, {1000, 0, 1024, 100}},
      {"source partly outside", {0, 0, 50, 10}, {20, 0}, "oh", {20, 0, 50, 10}, {0, 0, 20, 10}},
      {"destination outside", {2000, 0, 2100, 100}, {1500, 0}, "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingTracker child;
    ClippedUpdateTracker clipped(child, screen);
    clipped.AddCopied(UpdateRegion(c.dest), c.offset);
    // The order of the kinds counts too: the copied part is forwarded before the part that became
    // changed.
    ASSERT_EQ(child.Kinds(), c.kinds);
    for (const auto& call : child.calls) {
      EXPECT_TRUE(SameSet(call.region, UpdateRegion(call.kind == 'o' ? c.copied : c.changed)))
          << call.kind << " " << Describe(call.region);
      if (call.kind == 'o') {
        EXPECT_EQ(call.offset, c.offset);
      }
    }
  }

  RecordingTracker child;
  ClippedUpdateTracker clipped(child, screen);
  clipped.AddChanged(UpdateRegion(UpdateRect{2000, 0, 2010, 10}));  // forwarded even when empty
  clipped.AddCached(UpdateRegion(UpdateRect{1020, 760, 1030, 770}));
  ASSERT_EQ(child.Kinds(), "ha");
  EXPECT_TRUE(child.calls[0].region.IsEmpty());
  EXPECT_REGION(child.calls[1].region, {1020, 760, 1024, 768});

  // A new clip region applies to later calls only; what the child already received stays as it
  // was.
  clipped.SetClipRegion(UpdateRegion(UpdateRect{0, 0, 10, 10}));
  clipped.AddChanged(UpdateRegion(UpdateRect{5, 5, 50, 50}));
  EXPECT_REGION(child.calls.back().region, {5, 5, 10, 10});
}

// A small screen of ints: each step paints or moves a random rectangle. The update taken at the
// end of a round, applied to the screen of the round's start (copies in place, in the listed
// order, then the changed pixels), must give the screen at the round's end. The changes pass
// through the chain the server uses: a clipping tracker, a desktop tracker drained into a
// per-viewer tracker now and then, and the update taken from that one.
TEST(SimpleUpdateTracker, UpdatesRebuildTheScreenOverRandomMovesAndPaints) {
  constexpr int W = 24, H = 16, kRounds = 300, kMaxSteps = 12;
  using Screen = std::vector<int>;
  std::mt19937 rng(140);
  auto num = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto inside = [](int x, int y) { return x >= 0 && x < W && y >= 0 && y < H; };
  const UpdateRegion screenRegion(UpdateRect{0, 0, W, H});

  int next = 0;
  Screen screen(W * H);
  // Each pixel starts with a value of its own, and each paint uses new ones. A copy from a wrong
  // place therefore cannot match by chance.
  for (int& v : screen) v = next++;

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    // Every tenth round runs without copy tracking, so the same screen must also be rebuilt from
    // changed pixels alone.
    const bool copyOn = round % 10 != 9;
    SimpleUpdateTracker desktop, viewer;
    desktop.EnableCopyRect(copyOn);
    viewer.EnableCopyRect(copyOn);
    ClippedUpdateTracker clipped(desktop, screenRegion);
    const Screen old = screen;

    const int steps = num(1, kMaxSteps);
    for (int s = 0; s < steps; ++s) {
      // Rectangles may stick out of the screen; the clipping tracker removes what does.
      const int x = num(-3, W - 1), y = num(-3, H - 1);
      const UpdateRect r{x, y, x + num(1, 12), y + num(1, 8)};
      // One step in three paints and the others move, which gives copies a good chance to meet and
      // compose.
      if (num(0, 2) == 0) {
        for (int py = r.y1; py < r.y2; ++py)
          for (int px = r.x1; px < r.x2; ++px)
            if (inside(px, py)) screen[py * W + px] = next++;
        clipped.AddChanged(UpdateRegion(r));
      } else {
        const UpdateOffset by{num(-6, 6), num(-6, 6)};
        // The move reads from a snapshot. Source and destination may overlap, and reading the live
        // screen would pick up pixels already moved.
        const Screen before = screen;
        for (int py = r.y1 + by.dy; py < r.y2 + by.dy; ++py) {
          for (int px = r.x1 + by.dx; px < r.x2 + by.dx; ++px) {
            if (!inside(px, py)) continue;
            const int sx = px - by.dx, sy = py - by.dy;
            // A source off the screen shows something unknown.
            screen[py * W + px] = inside(sx, sy) ? before[sy * W + sx] : next++;
          }
        }
        UpdateRegion dest(r);
        // AddCopied wants the destination, so the source rectangle is moved first. It is passed on
        // unclipped, and the clipping tracker sorts out both edges.
        dest.Translate(by);
        clipped.AddCopied(dest, by);
      }
      // Drains after about a quarter of the steps, and always after the last one so that nothing
      // is left behind in the desktop tracker when the update is taken.
      if (num(0, 3) == 0 || s == steps - 1) {
        // Both ways must hand over the same content. GetUpdate leaves the tracker full, so it
        // needs the Clear after it; without that, the next drain would report the same move a
        // second time.
        if (num(0, 1)) {
          desktop.GetUpdate(viewer);
          desktop.Clear();
        } else {
          desktop.FlushUpdate(viewer, screenRegion);
        }
        ASSERT_TRUE(desktop.IsEmpty());
      }
    }

    UpdateInfo info;
    viewer.GetUpdate(info);
    UpdateInfo flushed;
    // A flush over the whole screen has to list exactly what GetUpdate lists and leave the tracker
    // empty. The copy keeps viewer itself untouched.
    SimpleUpdateTracker copy = viewer;
    copy.FlushUpdate(flushed, screenRegion);
    EXPECT_TRUE(copy.IsEmpty());
    EXPECT_EQ(flushed.copied, info.copied);
    EXPECT_EQ(flushed.changed, info.changed);
    EXPECT_EQ(flushed.copyOffset, info.copyOffset);
    if (!copyOn) {
      EXPECT_TRUE(info.copied.empty());
    }

    std::vector<char> listed(W * H, 0);
    Screen rebuilt = old;
    const UpdateOffset by = info.copyOffset;
    for (const UpdateRect& r : info.copied) {
      // The snapshot is taken again for each rectangle and includes the rectangles copied before
      // it. A wrong order in the list thus reads overwritten pixels and shows up in the final
      // comparison.
      const Screen before = rebuilt;  // one rectangle copies as one block, overlap allowed
      for (int py = r.y1; py < r.y2; ++py) {
        for (int px = r.x1; px < r.x2; ++px) {
          // Must come before the indexing below, which would otherwise read or write outside the
          // vectors. It demands that both ends of each copied pixel lie on the screen.
          ASSERT_TRUE(inside(px, py) && inside(px - by.dx, py - by.dy)) << "copy leaves the screen";
          // The increment yields the old count, so the check fails on the second visit to a pixel.
          // The counts carry on into the changed loop, which thereby finds overlap between the two
          // lists.
          ASSERT_EQ(listed[py * W + px]++, 0) << "pixel copied twice";
          rebuilt[py * W + px] = before[(py - by.dy) * W + (px - by.dx)];
        }
      }
    }
    for (const UpdateRect& r : info.changed) {
      for (int py = r.y1; py < r.y2; ++py) {
        for (int px = r.x1; px < r.x2; ++px) {
          ASSERT_TRUE(inside(px, py));
          ASSERT_EQ(listed[py * W + px]++, 0) << "pixel listed as copied and changed";
          // Changed pixels come from the final screen, as a sender would read them when it draws
          // the update.
          rebuilt[py * W + px] = screen[py * W + px];
        }
      }
    }
    // Pixels in neither list keep their old value here, so equality also proves that no altered
    // pixel was left out. Pixels listed as changed without need would not be noticed.
    ASSERT_EQ(rebuilt, screen);
  }
}

}  // namespace
}  // namespace rfb
