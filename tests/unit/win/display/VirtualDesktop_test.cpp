// The virtual desktop read through the drawing calls: byte-exact capture in its three formats, the
// format queries, scan-line reads, conversion, overlapping blits, monitors and the cursor.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "tests/unit/win/display/ScreenCapture.h"
#include "win/display/Cursor.h"
#include "win/display/Hooks.h"
#include "win/display/Monitors.h"
#include "win/display/ScreenWindows.h"
#include "win/display/VirtualDesktop.h"

namespace {

using namespace win;

// Paints a virtual desktop and reads it back through the drawing calls, comparing the result with
// what the desktop itself says it holds. Use builds the desktop and makes it the current screen,
// which GetDC(nullptr), the metrics and the monitor queries then answer from, so it has to run
// before them. The desktop it returns stays usable for painting and for Pixels or PixelAt as the
// reference. That current screen is state shared beyond one test, so TearDown clears it and no
// desktop outlives its test there.
class VirtualScreen : public ::testing::Test {
 protected:
  // The monitors are set before UseScreen, so a call that reads the current screen meets the
  // finished layout. Tests that care about size and depth alone pass no monitors.
  std::shared_ptr<VirtualDesktop> Use(LONG width, LONG height, WORD bits = 32, std::vector<MonitorDesc> monitors = {}) {
    auto desktop = std::make_shared<VirtualDesktop>(width, height, bits);
    desktop->SetMonitors(std::move(monitors));
    UseScreen(desktop);
    return desktop;
  }
  void TearDown() override { UseScreen(nullptr); }

  // Random rectangles and pixels over the built-in picture.
  static void Scribble(VirtualDesktop& d, int width, int height, DWORD maxValue) {
    // The fixed seed gives the same number sequence on each run, so a mismatch at some pixel can
    // be reproduced.
    std::mt19937 random(7);
    for (int i = 0; i < 40; ++i) {
      LONG x = static_cast<LONG>(random() % width), y = static_cast<LONG>(random() % height);
      // Corners lie on the screen but sizes run to 89 × 59, so a rectangle can be empty or cross
      // the right and bottom edges: on a 203 wide screen, x = 200 with width 89 ends at 289.
      // maxValue must stay below the largest DWORD, or maxValue + 1 wraps to 0 and the modulo
      // divides by zero.
      d.FillRect(RECT{x, y, x + static_cast<LONG>(random() % 90), y + static_cast<LONG>(random() % 60)},
                 random() % (maxValue + 1));
    }
    // Single pixels come after the rectangles, which would otherwise paint over them; they make a
    // shift by one pixel or row visible.
    for (int i = 0; i < 500; ++i)
      d.PutPixel(static_cast<LONG>(random() % width), static_cast<LONG>(random() % height), random() % (maxValue + 1));
  }
};

// Runs the same paint, capture and compare round at each depth. The odd width matters: at 8 bits a
// row has 203 bytes but takes 204 in a DIB, at 16 bits 406 against 408, so the comparison holds
// only if the padding is dropped from the captured rows.
TEST_F(VirtualScreen, CaptureEqualsThePaintedScreenAndTheFormatQueryMatchesTheDepth) {
  struct Case {
    WORD bits;
    // Largest raw pixel value at this depth; Scribble draws values from 0 up to it, so at 8 bits
    // it writes palette indices, not colours.
    DWORD maxValue;
    DWORD compression;
    std::array<DWORD, 3> masks;
  };
  const Case cases[] = {
      {32, 0xFFFFFF, BI_BITFIELDS, {0xFF0000, 0xFF00, 0xFF}},
      {16, 0xFFFF, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F}},
      {8, 0xFF, BI_RGB, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    auto desktop = Use(203, 97, c.bits);
    // The two entries go in from index 3 on, so index 4 holds {40, 50, 60}, which the check of
    // system[4] below relies on.
    if (c.bits == 8) desktop->SetPaletteEntries(3, {{10, 20, 30, 0}, {40, 50, 60, 0}});
    Scribble(*desktop, 203, 97, c.maxValue);

    displaytest::Captured shot = displaytest::CaptureScreen(203, 97);
    ASSERT_TRUE(shot.ok);
    EXPECT_EQ(shot.format.bmiHeader.biBitCount, c.bits);
    EXPECT_EQ(shot.format.bmiHeader.biCompression, c.compression);
    EXPECT_EQ(shot.format.bmiHeader.biWidth, 203);
    // An 8-bit screen describes its colours by a table instead of channel masks, so the masks are
    // compared for the other two depths and the table further down.
    if (c.bits != 8) {
      EXPECT_EQ(shot.format.bmiMasks, c.masks);
    }
    EXPECT_EQ(shot.pixels, desktop->Pixels());

    HDC root = GetDC(nullptr);
    EXPECT_EQ(GetDeviceCaps(root, BITSPIXEL), c.bits);
    EXPECT_EQ(GetDeviceCaps(root, HORZRES), 203);
    EXPECT_EQ(GetDeviceCaps(root, VERTRES), 97);
    EXPECT_EQ(GetDeviceCaps(root, PLANES), 1);
    EXPECT_EQ((GetDeviceCaps(root, RASTERCAPS) & RC_PALETTE) != 0, c.bits == 8);
    EXPECT_EQ(GetDeviceCaps(root, SIZEPALETTE), c.bits == 8 ? 256 : 0);
    if (c.bits == 8) {
      std::array<PALETTEENTRY, 256> system{};
      ASSERT_EQ(GetSystemPaletteEntries(root, 0, 256, system.data()), 256u);
      EXPECT_EQ(system[4].peRed, 40);
      EXPECT_EQ(system[4].peBlue, 60);
      // Captured 8-bit pixels are indices, so they mean the right colours only if the table from
      // the format query agrees with the system palette at each index. The channels are compared
      // by name because the two structures store them in opposite order.
      for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(shot.format.bmiColors[i].rgbRed, system[i].peRed) << i;
        EXPECT_EQ(shot.format.bmiColors[i].rgbGreen, system[i].peGreen) << i;
        EXPECT_EQ(shot.format.bmiColors[i].rgbBlue, system[i].peBlue) << i;
      }
    }
    ReleaseDC(nullptr, root);
  }
}

// GetDIBits numbers its start line from the bottom of the bitmap, even when the output is asked
// for top-down; a caller that thinks in rows from the top has to convert.
TEST_F(VirtualScreen, ScanLinesOfACompatibleBitmapCountFromTheBottom) {
  // The slow capture path: blit into a compatible bitmap, read rows top..bottom with GetDIBits.
  auto desktop = Use(64, 40, 32);
  Scribble(*desktop, 64, 40, 0xFFFFFF);
  HDC root = GetDC(nullptr);
  UniqueDC mem(CreateCompatibleDC(root));
  UniqueBitmap compatible(CreateCompatibleBitmap(root, 64, 40));
  HGDIOBJ old = SelectObject(mem.get(), compatible.get());
  ASSERT_TRUE(BitBlt(mem.get(), 0, 0, 64, 40, root, 0, 0, SRCCOPY));
  BITMAPINFO bi;
  // A bit count of 0 turns the next GetDIBits into a format query that fills the header; the
  // second call, now with a bit count, adds the masks.
  bi.bmiHeader.biBitCount = 0;
  ASSERT_TRUE(GetDIBits(mem.get(), compatible.get(), 0, 1, nullptr, &bi, DIB_RGB_COLORS));
  ASSERT_TRUE(GetDIBits(mem.get(), compatible.get(), 0, 1, nullptr, &bi, DIB_RGB_COLORS));
  // The negative height asks for rows from the top down, matching the order of desktop->Pixels().
  bi.bmiHeader.biHeight = -40;
  const int top = 7, bottom = 19;
  std::vector<BYTE> dest(64 * 4 * 40, 0xEE);
  // Rows 7 to 18 are wanted: 40 - 19 = 21 is the start line counted from the bottom, which is row
  // 18 from the top, and 12 lines reach up to row 7. A row is 64 × 4 = 256 bytes, so the output
  // starts at byte 7 × 256 = 1792.
  EXPECT_EQ(GetDIBits(mem.get(), compatible.get(), 40 - bottom, bottom - top, dest.data() + top * 256, &bi,
                      DIB_RGB_COLORS),
            bottom - top);
  std::vector<BYTE> screen = desktop->Pixels();
  for (int y = 0; y < 40; ++y)
    for (int i = 0; i < 256; ++i) {
      // Rows outside the range must still hold the 0xEE filler, which catches a read that writes
      // too many lines or starts at the wrong place.
      BYTE want = y >= top && y < bottom ? screen[y * 256 + i] : 0xEE;
      ASSERT_EQ(dest[y * 256 + i], want) << y << "," << i;
    }
  SelectObject(mem.get(), old);
  ReleaseDC(nullptr, root);
}

// A 32-bit screen is blitted into a 16-bit DIB with 5, 6 and 5 bits for red, green and blue, so
// the pixel bytes can't just be copied.
TEST_F(VirtualScreen, BlitsConvertThroughTheColourWhenFormatsDiffer) {
  auto desktop = Use(32, 8, 32);
  Scribble(*desktop, 32, 8, 0xFFFFFF);
  HDC root = GetDC(nullptr);
  UniqueDC mem(CreateCompatibleDC(root));
  BITMAPINFO bi;
  bi.bmiHeader.biWidth = 32;
  bi.bmiHeader.biHeight = -8;
  bi.bmiHeader.biBitCount = 16;
  bi.bmiHeader.biCompression = BI_BITFIELDS;
  bi.bmiMasks = {0xF800, 0x07E0, 0x001F};
  void* bits = nullptr;
  UniqueBitmap dib(CreateDIBSection(mem.get(), bi, DIB_RGB_COLORS, &bits));
  SelectObject(mem.get(), dib.get());
  ASSERT_TRUE(BitBlt(mem.get(), 0, 0, 32, 8, root, 0, 0, SRCCOPY));
  for (LONG y = 0; y < 8; ++y)
    for (LONG x = 0; x < 32; ++x) {
      DWORD v = desktop->PixelAt(x, y);
      // Each channel loses its low bits without rounding. For 0x123456, red 0x12 becomes 2, green
      // 0x34 becomes 13 and blue 0x56 becomes 10, giving 0x11AA.
      DWORD want = ((v >> 19) & 0x1F) << 11 | ((v >> 10) & 0x3F) << 5 | ((v >> 3) & 0x1F);
      // 32 pixels of 2 bytes make a 64-byte row, already a multiple of four, so no padding enters
      // the offset.
      const BYTE* p = static_cast<const BYTE*>(bits) + y * 64 + x * 2;
      ASSERT_EQ(DWORD(p[0] | p[1] << 8), want) << x << "," << y;
    }
  ReleaseDC(nullptr, root);
}

TEST_F(VirtualScreen, ScreenBlitsAreClippedToTheScreen) {
  auto desktop = Use(20, 10, 32);
  desktop->FillRect(RECT{0, 0, 20, 10}, 0x123456);
  HDC root = GetDC(nullptr);
  UniqueDC mem(CreateCompatibleDC(root));
  BITMAPINFO bi;
  bi.bmiHeader.biWidth = 8;
  bi.bmiHeader.biHeight = -8;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  UniqueBitmap dib(CreateDIBSection(mem.get(), bi, DIB_RGB_COLORS, &bits));
  SelectObject(mem.get(), dib.get());
  // Source (-2, 6): the first two columns and the rows below 10 are outside the screen.
  ASSERT_TRUE(BitBlt(mem.get(), 0, 0, 8, 8, root, -2, 6, SRCCOPY));
  auto* px = static_cast<const std::uint32_t*>(bits);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(px[y * 8 + x], x >= 2 && y < 4 ? 0x123456u : 0u) << x << "," << y;
  ReleaseDC(nullptr, root);
}

// Copies a 5 × 4 block by one pixel down-right, then up-left, within a 6 × 5 bitmap. Each
// direction breaks a different fixed copying order, so both are needed.
TEST_F(VirtualScreen, OverlappingBlitsWithinOneBitmapCopyAsIfThroughACopy) {
  Use(16, 16, 32);
  for (int shift : {1, -1}) {
    SCOPED_TRACE(shift);
    UniqueDC mem(CreateCompatibleDC(nullptr));
    BITMAPINFO bi;
    bi.bmiHeader.biWidth = 6;
    bi.bmiHeader.biHeight = -5;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    UniqueBitmap dib(CreateDIBSection(mem.get(), bi, DIB_RGB_COLORS, &bits));
    SelectObject(mem.get(), dib.get());
    auto* px = static_cast<std::uint32_t*>(bits);
    // Distinct values show which source pixel arrived. Shifted down-right, px[14] must get the old
    // px[7], 8; a plain forward copy would already have overwritten px[7] with 1 and pass that on.
    for (std::uint32_t i = 0; i < 30; ++i) px[i] = i + 1;
    std::vector<std::uint32_t> before(px, px + 30);
    int from = shift > 0 ? 0 : 1, to = shift > 0 ? 1 : 0;
    ASSERT_TRUE(BitBlt(mem.get(), to, to, 5, 4, mem.get(), from, from, SRCCOPY));
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) EXPECT_EQ(px[(y + to) * 6 + x + to], before[(y + from) * 6 + x + from]);
  }
}

TEST_F(VirtualScreen, MonitorsDevicesSettingsAndMonitorDCs) {
  RECT left{0, 0, 100, 60}, right{100, 0, 200, 60};
  auto desktop = Use(200, 60, 32, {{"\\\\.\\DISPLAY1", left, left, true}, {"\\\\.\\DISPLAY2", right, right, false}});
  desktop->FillRect(RECT{100, 0, 200, 60}, 0xABCDEF);
  EXPECT_EQ(GetSystemMetrics(SM_CMONITORS), 2);
  // SM_CXSCREEN is the width of the primary monitor, while the virtual screen spans both, hence
  // 100 against 200.
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 100);
  EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 200);
  EXPECT_EQ(GetSystemMetrics(SM_CYVIRTUALSCREEN), 60);

  std::vector<MONITORINFOEX> seen;
  // The callback hands its results back through the LPARAM, which carries the vector's address;
  // returning TRUE keeps the enumeration going.
  EnumDisplayMonitors(nullptr, nullptr, [](HMONITOR m, HDC, RECT*, LPARAM data) -> BOOL {
    MONITORINFOEX info;
    if (GetMonitorInfo(m, &info)) reinterpret_cast<std::vector<MONITORINFOEX>*>(data)->push_back(info);
    return TRUE;
  }, reinterpret_cast<LPARAM>(&seen));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].dwFlags, MONITORINFOF_PRIMARY);
  EXPECT_EQ(seen[1].rcMonitor, right);
  EXPECT_STREQ(seen[1].szDevice, "\\\\.\\DISPLAY2");

  DISPLAY_DEVICE device;
  ASSERT_TRUE(EnumDisplayDevices(nullptr, 1, &device, 0));
  EXPECT_STREQ(device.DeviceName, "\\\\.\\DISPLAY2");
  // Equality, not a bit test: the second monitor must not carry the primary flag as well.
  EXPECT_EQ(device.StateFlags, DISPLAY_DEVICE_ATTACHED_TO_DESKTOP);
  EXPECT_FALSE(EnumDisplayDevices(nullptr, 2, &device, 0));
  DEVMODE mode;
  ASSERT_TRUE(EnumDisplaySettings("\\\\.\\DISPLAY2", ENUM_CURRENT_SETTINGS, &mode));
  EXPECT_EQ(mode.dmPelsWidth, 100u);
  EXPECT_EQ(mode.dmPosition, (POINT{100, 0}));
  EXPECT_EQ(mode.dmBitsPerPel, 32u);

  // A monitor's DC starts at its corner and has its size.
  UniqueDC second(CreateDC("DISPLAY", "\\\\.\\DISPLAY2", nullptr, nullptr));
  ASSERT_TRUE(second);
  EXPECT_EQ(GetDeviceCaps(second.get(), HORZRES), 100);
  EXPECT_EQ(CreateDC("DISPLAY", "\\\\.\\DISPLAY9", nullptr, nullptr), nullptr);
  UniqueDC mem(CreateCompatibleDC(second.get()));
  UniqueBitmap bitmap(CreateCompatibleBitmap(second.get(), 4, 4));
  SelectObject(mem.get(), bitmap.get());
  // Point (0, 0) of this DC is (100, 0) on the screen. Just the right half was filled, so a DC
  // that started at the screen's own corner would read the built-in picture instead.
  ASSERT_TRUE(BitBlt(mem.get(), 0, 0, 4, 4, second.get(), 0, 0, SRCCOPY));
  // The screen value has red in its high byte and a COLORREF has it in the low one, so 0xABCDEF
  // reads back as 0xEFCDAB.
  EXPECT_EQ(GetPixel(mem.get(), 0, 0), RGB(0xAB, 0xCD, 0xEF));
}

TEST_F(VirtualScreen, TheDefaultPictureHasStructureAndBadConfigurationsFallBack) {
  // Width 0 and depth 12 are unusable; the height of 5 isn't kept either, as the size falls back
  // as a whole.
  auto desktop = Use(0, 5, 12);
  ScreenFormat f = desktop->Format();
  EXPECT_EQ(f.width, 1024);
  EXPECT_EQ(f.height, 768);
  EXPECT_EQ(f.bitsPerPixel, 32);
  std::set<DWORD> colours;
  // The steps give 110 rows of 205 samples, 22550 in place of 786432 pixels, still plenty to tell
  // a structured picture from a flat one.
  for (LONG y = 0; y < 768; y += 7)
    for (LONG x = 0; x < 1024; x += 5) colours.insert(desktop->PixelAt(x, y));
  EXPECT_GT(colours.size(), 1000u);
}

// One window stands for the whole screen: it is the foreground window, the one found at a point,
// and as large as the desktop. A null handle has no rectangle.
TEST_F(VirtualScreen, WindowsAndHints) {
  Use(50, 40);
  HWND desk = GetDesktopWindow();
  EXPECT_TRUE(IsScreenWindow(desk));
  EXPECT_EQ(GetForegroundWindow(), desk);
  EXPECT_EQ(WindowFromPoint(POINT{3, 3}), desk);
  RECT r;
  ASSERT_TRUE(GetWindowRect(desk, &r));
  EXPECT_EQ(r, (RECT{0, 0, 50, 40}));
  EXPECT_TRUE(IsWindowVisible(desk));
  EXPECT_FALSE(GetWindowRect(nullptr, &r));
  // No change hints here: the desktop polls.
  EXPECT_FALSE(SetHooks(1234, 0xC001, 0xC002, 0xC003, 0xC004, 0));
  EXPECT_FALSE(UnSetHooks(1234));
}

}  // namespace
