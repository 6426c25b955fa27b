// Drawing objects: selection into memory DCs, deletion rules, handle validity, palettes, regions,
// and the move-only owners.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "win/gdi/GdiHandle.h"
#include "win/gdi/GdiTable.h"

namespace win {
namespace {

// The defaults give a 4 by 4, 32-bit section whose negative height makes it top-down, so row 0
// comes first in memory. The caller owns the raw handle that comes back and must wrap it in a
// UniqueBitmap or delete it.
HBITMAP NewDib(LONG width = 4, LONG height = -4, WORD bits = 32, void** pixels = nullptr) {
  BITMAPINFO info;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biBitCount = bits;
  return CreateDIBSection(nullptr, info, DIB_RGB_COLORS, pixels);
}

TEST(GdiObjects, FreshMemoryDcHoldsTheStockMonochromeBitmap) {
  UniqueDC dc(CreateCompatibleDC(nullptr));
  ASSERT_TRUE(dc);
  EXPECT_EQ(GetObjectType(dc.get()), OBJ_MEMDC);
  UniqueBitmap dib(NewDib());
  // The displaced bitmap is kept because selecting it back is how a DC lets go of a section. The
  // owner dib is destroyed before dc, and a bitmap that is still selected refuses DeleteObject.
  HGDIOBJ stock = SelectObject(dc.get(), dib.get());
  ASSERT_NE(stock, nullptr);
  BITMAP bm;
  ASSERT_EQ(GetObject(static_cast<HBITMAP>(stock), bm), int{sizeof(BITMAP)});
  EXPECT_EQ(bm.bmWidth, 1);
  EXPECT_EQ(bm.bmHeight, 1);
  EXPECT_EQ(bm.bmBitsPixel, 1);
  DIBSECTION ds;
  EXPECT_EQ(GetObject(static_cast<HBITMAP>(stock), ds), 0);  // not a DIB section

  // The stock bitmap is shared by every fresh DC and survives DeleteObject.
  UniqueDC other(CreateCompatibleDC(dc.get()));
  ASSERT_TRUE(other);
  UniqueBitmap dib2(NewDib());
  // Getting the identical handle from a second DC shows that one stock object is shared, not one
  // made for each DC.
  EXPECT_EQ(SelectObject(other.get(), dib2.get()), stock);
  EXPECT_EQ(DeleteObject(stock), TRUE);
  EXPECT_EQ(GetObjectType(stock), OBJ_BITMAP);
  // Each swap returns the section that DC held, so the stock handle still works after DeleteObject
  // answered TRUE, and both sections are free for their owners to delete.
  EXPECT_EQ(SelectObject(dc.get(), stock), dib.get());
  EXPECT_EQ(SelectObject(other.get(), stock), dib2.get());
  EXPECT_EQ(GetPixel(dc.get(), 0, 0), CLR_INVALID);  // the stock bitmap has no pixel memory
}

TEST(GdiObjects, ABitmapIsSelectedIntoOneDcAtATime) {
  UniqueBitmap dib(NewDib());
  UniqueDC first(CreateCompatibleDC(nullptr));
  UniqueDC second(CreateCompatibleDC(nullptr));
  HGDIOBJ stock = SelectObject(first.get(), dib.get());
  ASSERT_NE(stock, nullptr);
  // The refusal is a null result and leaves the first DC's selection as it was, which the next
  // selection into first confirms.
  EXPECT_EQ(SelectObject(second.get(), dib.get()), nullptr);
  // Selecting it again into the DC that holds it is fine and returns it.
  EXPECT_EQ(SelectObject(first.get(), dib.get()), dib.get());

  // Once released from the first DC it goes into the second.
  EXPECT_EQ(SelectObject(first.get(), stock), dib.get());
  EXPECT_EQ(SelectObject(second.get(), dib.get()), stock);
  SelectObject(second.get(), stock);
}

TEST(GdiObjects, ASelectedBitmapCannotBeDeleted) {
  // A raw handle is used because the test deletes the bitmap itself; an owner would try to delete
  // it again at the end of the scope.
  HBITMAP dib = NewDib();
  UniqueDC dc(CreateCompatibleDC(nullptr));
  HGDIOBJ old = SelectObject(dc.get(), dib);
  // A refused deletion must leave the object whole, so the handle still reports its type
  // afterwards.
  EXPECT_EQ(DeleteObject(dib), FALSE);
  EXPECT_EQ(GetObjectType(dib), OBJ_BITMAP);
  // Putting the old bitmap back is what turns the same DeleteObject call from FALSE to TRUE.
  SelectObject(dc.get(), old);
  EXPECT_EQ(DeleteObject(dib), TRUE);
  EXPECT_EQ(GetObjectType(dib), 0u);
  EXPECT_EQ(DeleteObject(dib), FALSE);
}

TEST(GdiObjects, DeletingTheDcReleasesItsBitmap) {
  void* pixels = nullptr;
  UniqueBitmap dib(NewDib(2, -2, 32, &pixels));
  // The DC is held raw because the test deletes it halfway through and then keeps using the dead
  // handle on purpose.
  HDC dc = CreateCompatibleDC(nullptr);
  SelectObject(dc, dib.get());
  ASSERT_EQ(SetPixel(dc, 1, 1, RGB(9, 8, 7)), RGB(9, 8, 7));
  EXPECT_EQ(DeleteObject(dc), FALSE);  // DCs go through DeleteDC
  EXPECT_EQ(DeleteDC(dc), TRUE);
  EXPECT_EQ(GetObjectType(dc), 0u);
  EXPECT_EQ(DeleteDC(dc), FALSE);
  EXPECT_EQ(GetPixel(dc, 1, 1), CLR_INVALID);

  // The pixels stay, and the bitmap is free for another DC.
  UniqueDC next(CreateCompatibleDC(nullptr));
  HGDIOBJ old = SelectObject(next.get(), dib.get());
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(GetPixel(next.get(), 1, 1), RGB(9, 8, 7));
  // Row 1 starts at byte 2 * 4 = 8, pixel 1 of that row is 4 bytes further on, and red is the
  // third byte of a blue, green, red pixel. Byte 14 therefore holds the red value 9.
  EXPECT_EQ(static_cast<BYTE*>(pixels)[2 * 4 * 1 + 4 + 2], 9);
  SelectObject(next.get(), old);
}

TEST(GdiObjects, SelectObjectRejectsWhatItCannotSelect) {
  UniqueDC dc(CreateCompatibleDC(nullptr));
  UniqueBitmap dib(NewDib());
  LOGPALETTE lp;
  // One entry is the smallest count CreatePalette accepts, so the refusal below concerns the kind
  // of object and not a failed creation.
  lp.palNumEntries = 1;
  UniquePalette palette(CreatePalette(lp));
  UniqueRegion region(CreateRectRgn(0, 0, 2, 2));
  EXPECT_EQ(SelectObject(dc.get(), palette.get()), nullptr);
  EXPECT_EQ(SelectObject(dc.get(), region.get()), nullptr);
  EXPECT_EQ(SelectObject(dc.get(), nullptr), nullptr);
  EXPECT_EQ(SelectObject(nullptr, dib.get()), nullptr);
  EXPECT_EQ(SelectObject(reinterpret_cast<HDC>(dib.get()), dib.get()), nullptr);  // not a DC
  // A null argument means a DC compatible with the screen, but a live handle of the wrong kind is
  // an error and does not fall back to that default.
  EXPECT_EQ(CreateCompatibleDC(reinterpret_cast<HDC>(dib.get())), nullptr);
}

TEST(GdiObjects, SurfaceDcDrawsOntoABitmapOwnedElsewhere) {
  UniqueBitmap surface(NewDib(3, -3));
  // The DC draws straight into the surface without owning it. Declaring surface first makes it
  // outlive both DCs that use its pixels.
  UniqueDC window(CreateSurfaceDC(surface.get()));
  ASSERT_TRUE(window);
  EXPECT_EQ(GetObjectType(window.get()), OBJ_DC);
  EXPECT_EQ(SetPixel(window.get(), 2, 2, RGB(5, 6, 7)), RGB(5, 6, 7));
  // The surface is not selected: a memory DC can still take it, and no bitmap goes into the window DC.
  UniqueDC memory(CreateCompatibleDC(window.get()));
  HGDIOBJ old = SelectObject(memory.get(), surface.get());
  ASSERT_NE(old, nullptr);
  // The pixel written through the window DC is read through the memory DC, so both work on the
  // same memory and not on a copy.
  EXPECT_EQ(GetPixel(memory.get(), 2, 2), RGB(5, 6, 7));
  SelectObject(memory.get(), old);
  UniqueBitmap other(NewDib());
  EXPECT_EQ(SelectObject(window.get(), other.get()), nullptr);

  // A window without a surface: a DC that draws nothing.
  UniqueDC bare(CreateSurfaceDC(nullptr));
  ASSERT_TRUE(bare);
  // The DC itself is valid, so drawing reports the lack of pixels through CLR_INVALID and not
  // through a failed creation.
  EXPECT_EQ(SetPixel(bare.get(), 0, 0, RGB(1, 1, 1)), CLR_INVALID);
  EXPECT_EQ(GetPixel(bare.get(), 0, 0), CLR_INVALID);
}

TEST(GdiObjects, StaleHandlesNeverReachANewObject) {
  HRGN first = CreateRectRgn(0, 0, 1, 1);
  ASSERT_EQ(DeleteObject(first), TRUE);
  // The freed slot is reused, under a different handle.
  UniqueRegion second(CreateRectRgn(0, 0, 1, 1));
  ASSERT_TRUE(second);
  // The handle value has to change when a slot is reused. If it did not, the calls below through
  // first would act on second.
  EXPECT_NE(static_cast<HGDIOBJ>(second.get()), static_cast<HGDIOBJ>(first));
  EXPECT_EQ(GetObjectType(first), 0u);
  EXPECT_EQ(PtInRegion(first, 0, 0), FALSE);
  // Deleting through the stale handle must fail without touching the slot's new owner, which the
  // type check on second then confirms.
  EXPECT_EQ(DeleteObject(first), FALSE);
  EXPECT_EQ(GetObjectType(second.get()), OBJ_REGION);
  // Made-up handles are refused.
  for (std::uintptr_t junk : {std::uintptr_t{1}, std::uintptr_t{0xFFFF}, std::uintptr_t{0x12345678}}) {
    EXPECT_EQ(GetObjectType(reinterpret_cast<HGDIOBJ>(junk)), 0u);
    EXPECT_EQ(DeleteObject(reinterpret_cast<HGDIOBJ>(junk)), FALSE);
  }
}

TEST(GdiObjects, TheTableHasAQuota) {
  std::size_t existing;
  {
    // Count takes the guard as an argument, so it is called under the table's lock. The block ends
    // the guard's life before any object is created.
    auto guard = GdiTable::Instance().Lock();
    existing = GdiTable::Instance().Count(guard);
  }
  std::vector<UniqueRegion> regions;
  // Objects that already exist count against the quota, so filling starts from their number. With
  // 10 present, the loop adds kMaxObjects - 10 regions.
  for (std::size_t i = existing; i < GdiTable::kMaxObjects; ++i) {
    regions.emplace_back(CreateRectRgn(0, 0, 1, 1));
    ASSERT_TRUE(regions.back());
  }
  EXPECT_EQ(CreateRectRgn(0, 0, 1, 1), nullptr);
  // The quota spans all kinds together: regions filled the table, yet a DC is refused as well.
  EXPECT_EQ(CreateCompatibleDC(nullptr), nullptr);
  // Freeing a single region must make room at once for the next creation.
  regions.pop_back();
  UniqueRegion again(CreateRectRgn(0, 0, 1, 1));
  EXPECT_TRUE(again);
}

TEST(GdiObjects, ConcurrentSelectionOfOneBitmapHasOneWinner) {
  constexpr int kThreads = 8;
  // A race may not show in a single attempt, so the contest is repeated with a fresh bitmap and
  // fresh DCs each round.
  for (int round = 0; round < 20; ++round) {
    UniqueBitmap dib(NewDib());
    std::vector<UniqueDC> dcs;
    for (int i = 0; i < kThreads; ++i) dcs.emplace_back(CreateCompatibleDC(nullptr));
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is copied because the loop changes it while threads run. Everything else is
      // captured by reference, which holds because the threads are joined before those locals go
      // away.
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        // Each thread uses its own DC, so the bitmap is the only thing contended for. The winner
        // gets the stock bitmap back, and the losers get null.
        if (SelectObject(dcs[i].get(), dib.get())) ++winners;
      });
    }
    // The threads spin until this store, so that their selections start as close together as
    // possible.
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    dcs.clear();  // deleting the DCs releases the bitmap
    // release() gives up ownership first, so the destructor does not delete a second time. The
    // deletion succeeds only if no DC still holds the bitmap.
    EXPECT_EQ(DeleteObject(dib.release()), TRUE);
  }
}

TEST(GdiObjects, PalettesKeepTheirEntries) {
  LOGPALETTE lp;
  lp.palNumEntries = 3;
  lp.palPalEntry[0] = {255, 0, 0, 0};
  lp.palPalEntry[1] = {0, 255, 0, 0};
  lp.palPalEntry[2] = {0, 0, 255, 0};
  UniquePalette palette(CreatePalette(lp));
  ASSERT_TRUE(palette);
  EXPECT_EQ(GetObjectType(palette.get()), OBJ_PAL);
  WORD count = 0;
  // For a palette, GetObject writes the number of entries as a WORD and returns the bytes written,
  // not the count.
  EXPECT_EQ(GetObject(palette.get(), count), int{sizeof(WORD)});
  EXPECT_EQ(count, 3);
  PALETTEENTRY entries[4];
  // Four entries are asked for from index 1, but only 1 and 2 exist, so two are copied. entries[0]
  // is then palette entry 1, the green one.
  EXPECT_EQ(GetPaletteEntries(palette.get(), 1, 4, entries), 2u);
  EXPECT_EQ(entries[0].peGreen, 255);
  EXPECT_EQ(entries[1].peBlue, 255);
  // Index 3 is just past the last entry, so nothing is copied and the result is 0.
  EXPECT_EQ(GetPaletteEntries(palette.get(), 3, 1, entries), 0u);

  // The accepted range is 1 to 256 entries; the cases below test both ends and the first value
  // outside each.
  lp.palNumEntries = 0;
  EXPECT_EQ(CreatePalette(lp), nullptr);
  lp.palNumEntries = 257;
  EXPECT_EQ(CreatePalette(lp), nullptr);
  lp.palNumEntries = 256;
  UniquePalette full(CreatePalette(lp));
  EXPECT_TRUE(full);
}

TEST(GdiObjects, RectangleRegions) {
  UniqueRegion region(CreateRectRgn(10, 20, 4, 8));  // corners given the wrong way round
  ASSERT_TRUE(region);
  struct Point {
    int x, y;
    BOOL inside;
  };
  // The corners are put in order as left 4, top 8, right 10, bottom 20. Left and top are inside
  // while right and bottom are not, so (9, 19) is the last point in, and (10, 19) and (9, 20) are
  // out.
  const Point points[] = {{4, 8, TRUE}, {9, 19, TRUE}, {10, 19, FALSE}, {9, 20, FALSE}, {3, 8, FALSE}};
  for (const Point& p : points) EXPECT_EQ(PtInRegion(region.get(), p.x, p.y), p.inside) << p.x << "," << p.y;
  // Left equals right, so the region has no width. It is still a valid object, only one that
  // contains no point.
  UniqueRegion empty(CreateRectRgn(5, 5, 5, 9));
  ASSERT_TRUE(empty);
  EXPECT_EQ(PtInRegion(empty.get(), 5, 5), FALSE);
}

TEST(GdiObjects, OwnersFreeTheirHandleOnce) {
  // The raw copy of the handle lets the test ask about the object after its owners are gone.
  HRGN raw = CreateRectRgn(0, 0, 1, 1);
  {
    UniqueRegion owner(raw);
    UniqueRegion moved(std::move(owner));
    EXPECT_FALSE(owner);  // NOLINT(bugprone-use-after-move): a moved-from owner is empty
    EXPECT_EQ(moved.get(), raw);
    EXPECT_EQ(GetObjectType(raw), OBJ_REGION);
  }
  // The region outlived the move and ended with the block, when the destructor of moved deleted
  // it.
  EXPECT_EQ(GetObjectType(raw), 0u);
}

}  // namespace
}  // namespace win
