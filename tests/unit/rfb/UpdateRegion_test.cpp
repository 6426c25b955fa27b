// Tests of UpdateRect and UpdateRegion, checked against a brute-force pixel-set model.
#include "rfb/UpdateRegion.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>

namespace rfb {
namespace {

using Pixels = std::set<std::pair<int, int>>;  // (x, y)

// Right and bottom edges are exclusive, so an empty or inverted rectangle yields no pixels without
// a special case. Each pixel becomes a set entry, so only small rectangles are practical.
Pixels PixelsOf(const UpdateRect& r) {
  Pixels p;
  for (int y = r.y1; y < r.y2; ++y)
    for (int x = r.x1; x < r.x2; ++x) p.insert({x, y});
  return p;
}

std::string Describe(const UpdateRectList& list) {
  std::ostringstream s;
  for (const UpdateRect& r : list) s << "(" << r.x1 << "," << r.y1 << "," << r.x2 << "," << r.y2 << ")";
  return s.str();
}

// GetRects appends, so it gets a fresh list. The fixed order, left to right and top down, lets
// tests compare the result with a literal list.
UpdateRectList RectsOf(const UpdateRegion& region) {
  UpdateRectList list;
  region.GetRects(list, true, true);
  return list;
}

// Checks that every GetRects order lists non-overlapping banded boxes covering exactly model,
// in the asked order, and that the other queries agree with the model.
void ExpectMatches(const UpdateRegion& region, const Pixels& model) {
  // The ASSERT macros leave only this function, not the test that called it. A caller that must
  // stop on a failure has to ask HasFatalFailure afterwards.
  ASSERT_EQ(region.IsEmpty(), model.empty());
  // An empty region must report a default-constructed rectangle as its bounds, so this value stays
  // as it is when the model is empty.
  UpdateRect bounds;
  if (!model.empty()) {
    // Starting from inverted extremes lets the first pixel set all four edges. The + 1 below turns
    // the last pixel into an exclusive edge: a single pixel (3, 4) gives {3, 4, 4, 5}.
    bounds = {INT_MAX, INT_MAX, INT_MIN, INT_MIN};
    for (auto [x, y] : model) bounds = {std::min(bounds.x1, x), std::min(bounds.y1, y),
                                        std::max(bounds.x2, x + 1), std::max(bounds.y2, y + 1)};
  }
  EXPECT_EQ(region.GetBoundingRect(), bounds);

  for (bool ltr : {true, false}) {
    for (bool td : {true, false}) {
      SCOPED_TRACE(testing::Message() << "left_to_right=" << ltr << " top_down=" << td);
      UpdateRectList list;
      EXPECT_EQ(region.GetRects(list, ltr, td), !model.empty());
      ASSERT_EQ(int(list.size()), region.NumRects());
      Pixels covered;
      for (std::size_t i = 0; i < list.size(); ++i) {
        const UpdateRect& r = list[i];
        ASSERT_FALSE(r.IsEmpty()) << Describe(list);
        // insert reports false for a pixel that an earlier box already covered, which is how an
        // overlap is found.
        for (auto p : PixelsOf(r)) ASSERT_TRUE(covered.insert(p).second) << "overlap in " << Describe(list);
        if (i == 0) continue;
        const UpdateRect& q = list[i - 1];
        // Two neighbours in the list with the same top edge belong to one band. They must then
        // share the bottom edge too, and follow each other horizontally in the asked direction;
        // otherwise the whole next band must lie beyond the previous one. Touching edges are
        // allowed, as edges are exclusive.
        if (q.y1 == r.y1) {
          ASSERT_EQ(q.y2, r.y2) << "band with two heights: " << Describe(list);
          ASSERT_TRUE(ltr ? q.x2 <= r.x1 : r.x2 <= q.x1) << Describe(list);
        } else {
          ASSERT_TRUE(td ? q.y2 <= r.y1 : r.y2 <= q.y1) << "bands out of order: " << Describe(list);
        }
      }
      // The checks above rule out overlap and disorder; this one rules out missing and surplus
      // pixels.
      ASSERT_EQ(covered, model) << Describe(list);
    }
  }
}

TEST(UpdateRect, EmptinessIntersectionAndArea) {
  // An inverted rectangle has area 0, not a negative or wrapped product. In the last case the
  // width alone is 4294967295, which no signed 32-bit value holds, so it must be worked out in a
  // wider type before it is multiplied.
  struct Case {
    UpdateRect r;
    bool empty;
    std::uint64_t area;
  } cases[] = {
      {{0, 0, 10, 5}, false, 50},
      {{3, 0, 3, 5}, true, 0},     // x1 = x2
      {{0, 4, 10, 4}, true, 0},    // y1 = y2
      {{9, 0, 2, 5}, true, 0},     // inverted
      {{0, 9, 5, 2}, true, 0},
      {{-5, -5, -1, -2}, false, 12},
      {{-32768, -32768, 32767, 32767}, false, 4294836225u},  // does not overflow 32 bits
      {{INT32_MIN, 0, INT32_MAX, 2}, false, 2 * std::uint64_t(UINT32_MAX)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.r.IsEmpty(), c.empty) << Describe({c.r});
    EXPECT_EQ(c.r.Area(), c.area) << Describe({c.r});
  }
  EXPECT_EQ(UpdateRect(0, 0, 10, 10).Intersect({5, 2, 20, 8}), UpdateRect(5, 2, 10, 8));
  // Disjoint rectangles give an unnormalised but empty result.
  const UpdateRect apart = UpdateRect(0, 0, 10, 10).Intersect({20, 0, 30, 10});
  // Intersect takes the larger left and top and the smaller right and bottom: x1 = max(0, 20) = 20
  // and x2 = min(10, 30) = 10. Callers must test the result with IsEmpty and not compare it with a
  // default rectangle.
  EXPECT_EQ(apart, UpdateRect(20, 0, 10, 10));
  EXPECT_TRUE(apart.IsEmpty());
}

TEST(UpdateOffset, ComposesAndNegatesWithoutOverflow) {
  EXPECT_EQ(UpdateOffset(10, 0) + UpdateOffset(5, -3), UpdateOffset(15, -3));
  EXPECT_EQ(-UpdateOffset(-4, 7), UpdateOffset(4, -7));
  // The negative of INT32_MIN does not fit in 32 bits, so it is held at INT32_MAX. Sums are held
  // at the limits in the same way, on each axis by itself.
  EXPECT_EQ(-UpdateOffset(INT32_MIN, 0), UpdateOffset(INT32_MAX, 0));
  EXPECT_EQ(UpdateOffset(INT32_MAX, INT32_MIN) + UpdateOffset(1, -1), UpdateOffset(INT32_MAX, INT32_MIN));
}

// Inverted rectangles are empty, and edges beyond 16 bits are clipped instead of wrapping.
TEST(UpdateRegion, ResetWithInvertedAndOversizedRectangles) {
  // Edges are clipped to -32768..32767. A rectangle wholly outside ends up with both edges on the
  // same limit and is therefore empty: 40000 and 50000 both become 32767.
  struct Case {
    const char* what;
    UpdateRect in;
    UpdateRect box;  // empty when no box is expected
  } cases[] = {
      {"plain", {2, 3, 7, 9}, {2, 3, 7, 9}},
      {"negative coordinates", {-6, -4, -1, 2}, {-6, -4, -1, 2}},
      {"width 0", {5, 0, 5, 10}, {}},
      {"height 0", {0, 5, 10, 5}, {}},
      {"right left of left", {10, 0, 4, 10}, {}},
      {"bottom above top", {0, 10, 10, 4}, {}},
      {"both inverted", {10, 10, 0, 0}, {}},
      // Truncated to 16 bits this width would be -4 and make an inverted box.
      {"inverted by more than 16 bits", {10, 0, -65530, 5}, {}},
      // Truncated to 16 bits this width would be 0 and lose the rectangle.
      {"width 65536", {0, 0, 65536, 10}, {0, 0, 32767, 10}},
      {"right edge past the range", {100, 0, 70000, 10}, {100, 0, 32767, 10}},
      {"left edge below the range", {-40000, -5, 10, 5}, {-32768, -5, 10, 5}},
      {"whole 32-bit plane", {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, {-32768, -32768, 32767, 32767}},
      {"wholly beyond the range", {40000, 0, 50000, 10}, {}},
      {"wholly below the range", {0, -50000, 10, -40000}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The region starts non-empty so that Reset has old contents to drop, also when the new
    // rectangle turns out empty.
    UpdateRegion region(UpdateRect{0, 0, 3, 3});
    region.Reset(c.in);
    if (c.box.IsEmpty()) {
      EXPECT_TRUE(region.IsEmpty());
      EXPECT_EQ(region.NumRects(), 0);
      EXPECT_EQ(region.GetBoundingRect(), UpdateRect());
    } else {
      EXPECT_EQ(RectsOf(region), UpdateRectList{c.box});
      EXPECT_EQ(region.GetBoundingRect(), c.box);
    }
    // Both ways of setting a region from a rectangle must clip and reject alike.
    EXPECT_EQ(RectsOf(UpdateRegion(c.in)), RectsOf(region)) << "constructor and Reset differ";
  }
}

TEST(UpdateRegion, TranslateDropsWhatLeavesTheRange) {
  UpdateRegion two(UpdateRect{32000, 0, 32700, 10});
  two = two.Union(UpdateRegion(UpdateRect{0, 20, 100, 30}));
  // Each box is clipped on its own after the move. By 100, the first runs from 32100 to 32800 and
  // is cut at 32767. By 1000, it would start at 33000 and vanishes while the other stays. By
  // -64800, it starts at -32800 and is cut at -32768, and the other is gone.
  struct Case {
    const char* what;
    UpdateOffset by;
    UpdateRectList expected;
  } cases[] = {
      {"inside", {-50, 5}, {{31950, 5, 32650, 15}, {-50, 25, 50, 35}}},
      {"one box partly out", {100, 0}, {{32100, 0, 32767, 10}, {100, 20, 200, 30}}},
      {"one box wholly out", {1000, -20}, {{1000, 0, 1100, 10}}},
      {"all out downwards", {0, 40000}, {}},
      {"far left", {-64800, 0}, {{-32768, 0, -32100, 10}}},
      {"extreme offset", {INT32_MIN, INT32_MAX}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh copy, because clipped pixels are lost for good and moving back would
    // not restore them.
    UpdateRegion r = two;
    r.Translate(c.by);
    EXPECT_EQ(RectsOf(r), c.expected) << Describe(RectsOf(r));
  }
  UpdateRegion empty;
  empty.Translate({7, 7});
  EXPECT_TRUE(empty.IsEmpty());
}

TEST(UpdateRegion, CopiesAreDeep) {
  UpdateRegion a(UpdateRect{0, 0, 10, 10});
  // Changing b by a move and then by a union must leave a alone, so the two may not share box
  // storage that is modified in place.
  UpdateRegion b = a;
  b.Translate({5, 5});
  b = b.Union(UpdateRegion(UpdateRect{50, 50, 60, 60}));
  EXPECT_EQ(RectsOf(a), (UpdateRectList{{0, 0, 10, 10}}));

  UpdateRegion c;
  c = a;
  c.Clear();
  EXPECT_TRUE(c.IsEmpty());
  EXPECT_FALSE(a.IsEmpty());

  // Assigning a region to itself, through Assign or the operator, must keep its contents.
  // Releasing the old boxes before copying would lose them.
  a.Assign(a);
  a = *&a;
  EXPECT_EQ(RectsOf(a), (UpdateRectList{{0, 0, 10, 10}}));

  c.Assign(b);
  EXPECT_EQ(RectsOf(c), RectsOf(b));
  b.Clear();
  EXPECT_FALSE(c.IsEmpty());

  UpdateRegion moved(UpdateRect{1, 1, 2, 2});
  // The target's earlier box must be gone after the move. c is not read again, as only its former
  // contents matter.
  moved = std::move(c);
  EXPECT_EQ(RectsOf(moved), (UpdateRectList{{5, 5, 15, 15}, {50, 50, 60, 60}}));
}

TEST(UpdateRegion, GetRectsAppends) {
  UpdateRectList list{{9, 9, 10, 10}};
  // The result tells whether the list holds anything after the call, not whether the region added
  // something. An empty region thus returns true here because of the entry already present, and
  // false for the empty list below.
  EXPECT_TRUE(UpdateRegion().GetRects(list, true, true));
  EXPECT_EQ(list.size(), 1u);
  UpdateRectList none;
  EXPECT_FALSE(UpdateRegion().GetRects(none, false, false));
  EXPECT_TRUE(UpdateRegion(UpdateRect{0, 0, 1, 1}).GetRects(list, true, true));
  EXPECT_EQ(list, (UpdateRectList{{9, 9, 10, 10}, {0, 0, 1, 1}}));
}

// Random unions, intersections, subtractions, translations and copies against a pixel set.
TEST(UpdateRegion, RandomOperationsMatchPixelModel) {
  constexpr int kSlots = 4;
  constexpr int kSteps = 3000;
  // A fixed seed makes a failing step come back on the next run of the same build.
  std::mt19937 rng(1140);
  auto num = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // Edges drawn independently, so some rectangles are inverted or empty.
  auto rect = [&] { return UpdateRect{num(-3, 20), num(-3, 16), num(-3, 20), num(-3, 16)}; };

  UpdateRegion regions[kSlots];
  Pixels models[kSlots];
  for (int step = 0; step < kSteps; ++step) {
    const int i = num(0, kSlots - 1), j = num(0, kSlots - 1);
    const int op = num(0, 8);
    SCOPED_TRACE(testing::Message() << "step " << step << " op " << op << " slots " << i << "," << j);
    UpdateRegion& r = regions[i];
    Pixels& m = models[i];
    // This must be a copy. i and j may be the same slot, and then the subtraction in case 5 would
    // erase from the very set it is walking through.
    const Pixels other = models[j];
    const UpdateRect rr = rect();
    const Pixels rp = PixelsOf(rr);
    Pixels out;
    switch (op) {
      case 0:
        r = r.Union(UpdateRegion(rr));
        m.insert(rp.begin(), rp.end());
        break;
      case 1:
        r = r.Intersect(UpdateRegion(rr));
        // The kept pixels go into a second set, since erasing from a set while a range loop walks
        // it would invalidate the iterator.
        for (auto p : m) if (rp.count(p)) out.insert(p);
        m = out;
        break;
      case 2:
        r = r.Subtract(UpdateRegion(rr));
        for (auto p : rp) m.erase(p);
        break;
      case 3:
        r = r.Union(regions[j]);
        m.insert(other.begin(), other.end());
        break;
      case 4:
        r = r.Intersect(regions[j]);
        for (auto p : m) if (other.count(p)) out.insert(p);
        m = out;
        break;
      case 5:
        r = r.Subtract(regions[j]);
        for (auto p : other) m.erase(p);
        break;
      case 6: {
        const UpdateOffset by{num(-5, 5), num(-5, 5)};
        r.Translate(by);
        for (auto [x, y] : m) out.insert({x + by.dx, y + by.dy});
        m = out;
        break;
      }
      case 7:
        // Picks either form of assignment at random. When i equals j this is also a
        // self-assignment.
        if (num(0, 1)) r = regions[j]; else r.Assign(regions[j]);
        m = other;
        break;
      case 8:
        r.Reset(rr);
        m = rp;
        break;
    }
    // Keep the slots on a small grid so that they keep meeting.
    const UpdateRect b = r.GetBoundingRect();
    // Moves add up over the steps and could carry a region away from where new rectangles appear.
    // Region and model must be cleared together or the next comparison fails.
    if (b.x1 < -20 || b.y1 < -20 || b.x2 > 40 || b.y2 > 40) {
      r.Clear();
      m.clear();
    }
    ExpectMatches(r, m);
    // The second operand is checked as well, because an operation must not alter the region it
    // only reads.
    ExpectMatches(regions[j], models[j]);
    // A failed ASSERT inside ExpectMatches returns only from there. Without this line the loop
    // would go on with a region and model that no longer agree.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace rfb
