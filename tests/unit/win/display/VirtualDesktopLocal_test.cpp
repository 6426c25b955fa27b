// The virtual desktop's local side: its compositor shows windows on the monitors and leaves those
// kept out of capture out of Capture only; the local person's input is dropped while blocked.
#include <gtest/gtest.h>

#include "win/display/Input.h"
#include "win/display/Screen.h"
#include "win/display/VirtualDesktop.h"

namespace {

TEST(VirtualDesktopCompositor, WindowsKeptOutOfCaptureShowOnlyLocally) {
  win::VirtualDesktop d(8, 4, 32, false);
  d.FillRect(win::RECT{0, 0, 8, 4}, 0x101010);
  const std::vector<win::BYTE> plain = d.Pixels();
  ASSERT_TRUE(d.ComposeWindow(1, win::RECT{0, 0, 2, 2}, std::vector<win::DWORD>(4, 0xAA0000), false));
  ASSERT_TRUE(d.ComposeWindow(2, win::RECT{6, 2, 10, 6}, std::vector<win::DWORD>(16, 0x00BB00), true));
  EXPECT_EQ(d.ComposedWindowCount(), 2u);

  std::vector<win::BYTE> captured(8 * 4 * 4);
  ASSERT_TRUE(d.Capture(win::RECT{0, 0, 8, 4}, captured.data(), 8 * 4));
  const std::vector<win::BYTE> local = d.LocalPixels();
  auto at = [](const std::vector<win::BYTE>& p, int x, int y) {
    const std::size_t i = (std::size_t(y) * 8 + x) * 4;
    return win::DWORD(p[i]) | win::DWORD(p[i + 1]) << 8 | win::DWORD(p[i + 2]) << 16;
  };
  EXPECT_EQ(at(captured, 1, 1), 0xAA0000u) << "a window not kept out is in the served picture";
  EXPECT_EQ(at(captured, 7, 3), 0x101010u) << "a window kept out is not";
  EXPECT_EQ(at(local, 1, 1), 0xAA0000u);
  EXPECT_EQ(at(local, 7, 3), 0x00BB00u);
  EXPECT_EQ(at(local, 4, 1), 0x101010u);
  // A part of the screen is captured with the same rule, at its own origin.
  std::vector<win::BYTE> part(2 * 2 * 4);
  ASSERT_TRUE(d.Capture(win::RECT{1, 1, 3, 3}, part.data(), 2 * 4));
  EXPECT_EQ(win::DWORD(part[2]) << 16, 0xAA0000u);
  EXPECT_EQ(d.Pixels(), plain) << "the screen's own pixels are untouched";

  // A picture that does not fit its rectangle is refused; removal takes the window off.
  EXPECT_FALSE(d.ComposeWindow(3, win::RECT{0, 0, 2, 2}, std::vector<win::DWORD>(3, 0), true));
  EXPECT_FALSE(d.ComposeWindow(3, win::RECT{2, 2, 2, 3}, {}, true));
  d.RemoveComposedWindow(1);
  d.RemoveComposedWindow(2);
  EXPECT_EQ(d.LocalPixels(), plain);
}

TEST(VirtualDesktopCompositor, PhysicalInputIsDroppedWhileBlocked) {
  auto d = std::make_shared<win::VirtualDesktop>(16, 16, 32, false);
  win::UseScreen(d);
  ASSERT_TRUE(win::BlockInput(win::TRUE));
  d->PhysicalKey('B', false, true);
  d->PhysicalMove(win::POINT{3, 3});
  d->Key('C', false, true);  // injected
  std::vector<win::VirtualDesktop::InputEvent> seen = d->TakeInput();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].vk, 'C');
  EXPECT_FALSE(d->KeyDown('B'));
  EXPECT_NE(d->CursorPos().x, 3);
  ASSERT_TRUE(win::BlockInput(win::FALSE));
  d->PhysicalKey('B', false, true);
  seen = d->TakeInput();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].physical);
  EXPECT_TRUE(d->KeyDown('B'));
  EXPECT_EQ(d->BlockRequests(), (std::vector<bool>{true, false}));
  EXPECT_EQ(d->DroppedPhysicalEvents(), 2u);
  win::UseScreen(nullptr);
}

}  // namespace
