// The virtual desktop's cursor (handles, masks, colour bitmaps, drawing), its recorded input and
// key state, and the US layout's answers.
#include <gtest/gtest.h>

#include "win/display/Cursor.h"
#include "win/display/Input.h"
#include "win/display/Keys.h"
#include "win/display/VirtualDesktop.h"
#include "win/gdi/Blit.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/GdiHandle.h"

namespace {

using namespace win;
using Event = VirtualDesktop::InputEvent;

// Sends cursor shapes, mouse motion, buttons and keys into a 640 × 480 virtual desktop through the
// Windows-style calls and checks what comes back. SetUp makes desktop_ the current screen and
// TearDown clears it; since each test gets a new fixture, cursor position, key state and recorded
// events start afresh. Injected input shows up twice, as state in GetCursorPos and
// GetAsyncKeyState and as a list in TakeInput. The layout test stands apart: it passes its own
// key-state arrays instead of reading the desktop's.
class VirtualInput : public ::testing::Test {
 protected:
  void SetUp() override { UseScreen(desktop_); }
  void TearDown() override { UseScreen(nullptr); }
  std::shared_ptr<VirtualDesktop> desktop_ =
      std::make_shared<VirtualDesktop>(640, 480, 32, false);
};

TEST_F(VirtualInput, TheArrowReadsBackAsAMonochromeMaskPair) {
  CURSORINFO info;
  info.cbSize = sizeof(CURSORINFO);
  ASSERT_TRUE(GetCursorInfo(&info));
  EXPECT_EQ(info.flags, CURSOR_SHOWING);
  // The cursor starts in the middle of the 640 × 480 screen; the recorded events further down
  // count on this position too.
  EXPECT_EQ(info.ptScreenPos, (POINT{320, 240}));
  EXPECT_EQ(info.hCursor, GetCursor()) << "one handle while the shape stays";
  ASSERT_NE(LoadCursor(nullptr, IDC_ARROW), nullptr);

  ICONINFO icon;
  ASSERT_TRUE(GetIconInfo(info.hCursor, &icon));
  // GetIconInfo makes bitmaps that belong to the caller, so the mask goes into an owner that frees
  // it.
  UniqueBitmap mask(icon.hbmMask);
  EXPECT_EQ(icon.hbmColor, nullptr);
  EXPECT_EQ(icon.xHotspot, 0u);
  BITMAP bm;
  ASSERT_TRUE(GetObject(mask.get(), bm));
  EXPECT_EQ(bm.bmWidth, 32);
  // Without a colour bitmap the mask holds two pictures of 32 rows: the AND mask on top and the
  // XOR mask below, which is why the XOR rows are read at 32 + row.
  EXPECT_EQ(bm.bmHeight, 64);
  EXPECT_EQ(bm.bmPlanes, 1);
  EXPECT_EQ(bm.bmBitsPixel, 1);
  EXPECT_EQ(bm.bmWidthBytes, 4);
  std::vector<BYTE> bits(4 * 64);
  ASSERT_EQ(GetBitmapBits(mask.get(), static_cast<LONG>(bits.size()), bits.data()), 256);
  // Row 0 is one black outline pixel; row 2 is outline, white fill, outline ("X.X").
  EXPECT_EQ(bits[0], 0x7F);
  EXPECT_EQ(bits[32 * 4], 0x00);
  // The high bit is the leftmost pixel. AND 0x1F clears the first three bits, so three pixels are
  // drawn; XOR 0x40 sets the second, making it white between two black ones. AND 1 with XOR 0
  // leaves the screen as it is.
  EXPECT_EQ(bits[2 * 4], 0x1F);
  EXPECT_EQ(bits[(32 + 2) * 4], 0x40);
  EXPECT_EQ(bits[31 * 4], 0xFF) << "the bottom rows are transparent";
}

// Follows one shape through handle, bitmaps and drawing. The handle has to change with the shape,
// because a caller that compares handles would otherwise keep showing the old cursor.
TEST_F(VirtualInput, AColourCursorGetsANewHandleAndReadsBackWithAlpha) {
  HCURSOR before = GetCursor();
  std::vector<DWORD> argb(8 * 4, 0);
  // Rows are 8 pixels wide, so index 0 is (0, 0), index 9 is (1, 1) and index 31 is (7, 3); the
  // remaining pixels are fully clear.
  argb[0] = 0xFF112233;
  argb[9] = 0x80FFFFFF;  // half transparent: a colour cursor
  argb[31] = 0xFF000000;
  CursorImage image = CursorFromArgb(8, 4, POINT{3, 2}, argb);
  ASSERT_FALSE(image.monochrome);
  desktop_->SetCursorShape(image);
  HCURSOR after = GetCursor();
  ASSERT_NE(after, before);

  ICONINFO icon;
  ASSERT_TRUE(GetIconInfo(after, &icon));
  UniqueBitmap mask(icon.hbmMask), colour(icon.hbmColor);
  EXPECT_EQ(icon.xHotspot, 3u);
  EXPECT_EQ(icon.yHotspot, 2u);
  BITMAP bm;
  ASSERT_TRUE(GetObject(colour.get(), bm));
  EXPECT_EQ(bm.bmBitsPixel, 32);
  BITMAPINFO bi;
  bi.bmiHeader.biWidth = 8;
  bi.bmiHeader.biHeight = -4;
  bi.bmiHeader.biBitCount = 32;
  std::vector<DWORD> read(32);
  UniqueDC dc(CreateCompatibleDC(nullptr));
  ASSERT_EQ(GetDIBits(dc.get(), colour.get(), 0, 4, read.data(), &bi, DIB_RGB_COLORS), 4);
  // The alpha byte must survive the read, not just the colour.
  EXPECT_EQ(read, argb);
  std::vector<BYTE> maskBits(4 * 4);
  ASSERT_EQ(GetBitmapBits(mask.get(), 16, maskBits.data()), 16);
  EXPECT_EQ(maskBits[0], 0x7F) << "only the opaque first pixel is drawn in row 0";
  // Rows of this mask are 4 bytes apart, so byte 4 opens row 1. 0xBF clears its second bit: the
  // half-transparent pixel at (1, 1) counts as drawn.
  EXPECT_EQ(maskBits[4], 0xBF);

  // Drawn with alpha onto white, and image-only onto anything.
  BITMAPINFO target;
  target.bmiHeader.biWidth = 8;
  target.bmiHeader.biHeight = -4;
  target.bmiHeader.biBitCount = 32;
  void* pixels = nullptr;
  UniqueBitmap surface(CreateDIBSection(dc.get(), target, DIB_RGB_COLORS, &pixels));
  SelectObject(dc.get(), surface.get());
  std::fill_n(static_cast<DWORD*>(pixels), 32, 0x00FFFFFF);
  // Width and height 0 without DI_DEFAULTSIZE mean the cursor's own size, here 8 × 4.
  ASSERT_TRUE(DrawIconEx(dc.get(), 0, 0, after, 0, 0, 0, nullptr, DI_NORMAL));
  EXPECT_EQ(GetPixel(dc.get(), 0, 0), RGB(0x11, 0x22, 0x33));
  EXPECT_EQ(GetPixel(dc.get(), 1, 1), RGB(255, 255, 255));
  EXPECT_EQ(GetPixel(dc.get(), 2, 0), RGB(255, 255, 255)) << "transparent leaves the screen";
  ASSERT_TRUE(DrawIconEx(dc.get(), 0, 0, after, 0, 0, 0, nullptr, DI_IMAGE));
  // DI_IMAGE leaves the mask out, so the clear pixel is painted with its stored colour 0, black,
  // over the white kept by the draw before.
  EXPECT_EQ(GetPixel(dc.get(), 2, 0), RGB(0, 0, 0));
}

TEST_F(VirtualInput, ArgbMadeOfBlackWhiteAndClearIsMonochrome) {
  CursorImage mono = CursorFromArgb(2, 2, POINT{}, {0xFF000000, 0xFFFFFFFF, 0x00000000, 0x00FFFFFF});
  ASSERT_TRUE(mono.monochrome);
  // These masks hold one byte per pixel, not packed bits. The last pixel is clear but white
  // underneath; its XOR must be 0, since AND 1 with XOR 1 would invert the screen.
  EXPECT_EQ(mono.andMask, (std::vector<BYTE>{0, 0, 1, 1}));
  EXPECT_EQ(mono.xorMask, (std::vector<BYTE>{0, 1, 0, 0}));
  // A single opaque grey pixel is enough to make the cursor a colour one.
  EXPECT_FALSE(CursorFromArgb(2, 1, POINT{}, {0xFF000000, 0xFF808080}).monochrome);
}

// Absolute coordinates run from 0 to 65535 across the screen, and turning a pixel into that scale
// truncates. Pixel 319 becomes 32716, which scales back to 318.998, so truncating again would land
// on 318.
TEST_F(VirtualInput, AbsoluteMotionLandsOnThePixelTheScaleNames) {
  for (LONG x : {0, 1, 2, 319, 638, 639}) {
    LONG y = x * 479 / 639;
    mouse_event(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, static_cast<DWORD>(x * 65535 / 639),
                static_cast<DWORD>(y * 65535 / 479), 0, 0);
    POINT at;
    ASSERT_TRUE(GetCursorPos(&at));
    EXPECT_EQ(at, (POINT{x, y}));
  }
  // Without the absolute flag the values are offsets, negative ones passed through an unsigned
  // type. The loop ended at (639, 479), so this gives x = 634 and y = 486, held at the last row,
  // 479.
  mouse_event(MOUSEEVENTF_MOVE, static_cast<DWORD>(-5), 7, 0, 0);
  POINT at;
  GetCursorPos(&at);
  EXPECT_EQ(at, (POINT{634, 479})) << "kept on the screen";
  ASSERT_TRUE(SetCursorPos(10, 20));
  GetCursorPos(&at);
  EXPECT_EQ(at, (POINT{10, 20}));
}

TEST_F(VirtualInput, ButtonsWheelAndKeysAreRecordedAndShowInTheKeyState) {
  INPUT in[4];
  in[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  // Several flags in one entry become separate events; the expected list has right down, right up,
  // middle down, in that order.
  in[1].mi.dwFlags = MOUSEEVENTF_RIGHTDOWN | MOUSEEVENTF_RIGHTUP | MOUSEEVENTF_MIDDLEDOWN;
  in[2].mi.dwFlags = MOUSEEVENTF_WHEEL;
  in[2].mi.mouseData = static_cast<DWORD>(-WHEEL_DELTA);
  in[3].type = INPUT_KEYBOARD;
  in[3].ki.wVk = VK_SHIFT;
  EXPECT_EQ(SendInput(4, in, sizeof(INPUT)), 4u);
  // A wrong structure size refuses the call as a whole, and nothing from it may appear in the
  // recorded list.
  EXPECT_EQ(SendInput(1, in, sizeof(INPUT) - 1), 0u);
  EXPECT_NE(GetAsyncKeyState(VK_LBUTTON) & 0x8000, 0);
  EXPECT_NE(GetAsyncKeyState(VK_SHIFT) & 0x8000, 0);
  // A plain VK_SHIFT counts as the left key in the state, while the recorded event keeps the code
  // that was sent.
  EXPECT_NE(GetAsyncKeyState(VK_LSHIFT) & 0x8000, 0);
  EXPECT_EQ(GetAsyncKeyState(VK_RSHIFT), 0);

  keybd_event(VK_SHIFT, 0x2A, KEYEVENTF_KEYUP, 0);
  keybd_event(VK_RMENU, 0x38, KEYEVENTF_EXTENDEDKEY, 0);
  EXPECT_EQ(GetAsyncKeyState(VK_SHIFT), 0);
  EXPECT_NE(GetAsyncKeyState(VK_MENU) & 0x8000, 0);
  keybd_event(VK_CAPITAL, 0x3A, 0, 0);
  keybd_event(VK_CAPITAL, 0x3A, KEYEVENTF_KEYUP, 0);
  // The low bit is the toggle and the high bit means held, so after press and release exactly 1
  // remains.
  EXPECT_EQ(GetKeyState(VK_CAPITAL), 1) << "toggled, not down";

  POINT c{320, 240};
  auto key = [](WORD vk, bool ext, bool down) {
    Event e;
    e.kind = Event::Kind::Key, e.vk = vk, e.extended = ext, e.down = down;
    return e;
  };
  // Buttons are numbered 1 left, 2 middle, 3 right. Their events carry the cursor position, still
  // the centre because nothing here moves it.
  auto button = [c](int b, bool down) {
    Event e;
    e.kind = Event::Kind::Button, e.button = b, e.down = down, e.pos = c;
    return e;
  };
  Event wheel;
  wheel.kind = Event::Kind::Wheel, wheel.wheel = -120, wheel.pos = c;
  std::vector<Event> want{button(1, true),  button(3, true),        button(3, false),
                          button(2, true),  wheel,                  key(VK_SHIFT, false, true),
                          key(VK_SHIFT, false, false), key(VK_RMENU, true, true), key(VK_CAPITAL, false, true),
                          key(VK_CAPITAL, false, false)};
  EXPECT_EQ(desktop_->TakeInput(), want);
  // TakeInput empties the list as it returns it, so a second call finds nothing.
  EXPECT_TRUE(desktop_->TakeInput().empty());
}

TEST_F(VirtualInput, TheUsLayoutAnswers) {
  struct Scan {
    char c;
    // Expected answer: the low byte is the virtual key and 0x100 means Shift. '!' gives 0x131,
    // Shift with key '1' (0x31); -1 means the layout has no key for the character.
    SHORT key;
  };
  for (Scan s : {Scan{'a', 0x41}, {'A', 0x141}, {'1', 0x31}, {'!', 0x131}, {'~', 0x1C0}, {';', 0xBA},
                 {'"', 0x1DE}, {' ', 0x20}, {'\r', 0x0D}, {static_cast<char>(0xE9), -1}})
    EXPECT_EQ(VkKeyScanA(s.c), s.key) << s.c;
  EXPECT_EQ(MapVirtualKeyA('A', MAPVK_VK_TO_VSC), 0x1Eu);
  EXPECT_EQ(MapVirtualKeyA(0x1E, MAPVK_VSC_TO_VK), UINT{'A'});
  EXPECT_EQ(MapVirtualKeyA(VK_LSHIFT, MAPVK_VK_TO_VSC), 0x2Au);
  EXPECT_EQ(MapVirtualKeyA(VK_OEM_2, MAPVK_VK_TO_CHAR), UINT{'/'});

  // In this array 0x80 marks a key as held and 1 marks it as toggled, hence the different values
  // for Shift and Caps Lock below.
  std::array<BYTE, 256> state{};
  WORD out = 0;
  EXPECT_EQ(ToAscii('A', 0x1E, state.data(), &out, 0), 1);
  EXPECT_EQ(out, 'a');
  state[VK_SHIFT] = 0x80;
  EXPECT_EQ(ToAscii('2', 0x03, state.data(), &out, 0), 1);
  EXPECT_EQ(out, '@');
  state[VK_SHIFT] = 0;
  state[VK_CAPITAL] = 1;
  EXPECT_EQ(ToAscii('Q', 0x10, state.data(), &out, 0), 1);
  EXPECT_EQ(out, 'Q');
  state[VK_CONTROL] = 0x80;
  EXPECT_EQ(ToAscii('C', 0x2E, state.data(), &out, 0), 1);
  // Control turns the letter into its control code, 0x43 & 0x1F = 3, although Caps Lock is still
  // on in the array.
  EXPECT_EQ(out, 3);
  // The US layout has no dead keys.
  for (char c : {'`', '^', '~', '\'', '"'}) {
    SHORT k = VkKeyScanA(c);
    std::array<BYTE, 256> s{};
    // Feeds the answer of VkKeyScanA back into ToAscii: '"' gives 0x1DE, so Shift is set and key
    // 0xDE is passed on. A dead key would return a negative count instead of 1.
    if (k & 0x100) s[VK_SHIFT] = 0x80;
    EXPECT_EQ(ToAscii(static_cast<BYTE>(k), 0, s.data(), &out, 0), 1) << c;
    EXPECT_EQ(out, static_cast<BYTE>(c));
  }
}

}  // namespace
