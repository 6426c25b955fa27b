// A rich edit holding a log of 200 lines in a dialog on an Xvfb display with openbox: the newest
// line on the screen, drawn in its colour, with the bar drawn at its end; the wheel (xdotool) moves it up.
#include <gtest/gtest.h>

#include <string>

#include "tests/unit/win/ui/DisplayFixture.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/ui/ControlPaint.h"
#include "win/ui/RichEdit.h"
#include "win/ui/ScrollBars.h"

namespace {

using namespace win;
using uitest::Eventually;

constexpr int kLog = 301;
constexpr int kLines = 200;
constexpr COLORREF kNewest = RGB(220, 0, 0);

const DialogItemTemplate kLogItems[] = {
    {"RichEdit20A", kLog, WS_VISIBLE | WS_TABSTOP | WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_READONLY, 0, 4, 4, 200,
     100, {"", ""}},
};
const DialogTemplate kLogDialog{902, WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 0, 40, 40, 208, 110,
                                {"Log", "Log"}, "", 8, kLogItems};

void AppendLine(HWND log, const std::string& text, COLORREF colour) {
  const LRESULT end = GetWindowTextLength(log);
  SendMessage(log, EM_SETSEL, static_cast<WPARAM>(end), end);
  CHARFORMAT cf;
  cf.dwMask = CFM_COLOR;
  cf.crTextColor = colour;
  SendMessage(log, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&cf));
  SendMessage(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
}

INT_PTR LogProc(HWND dialog, UINT message, WPARAM, LPARAM) {
  if (message != WM_INITDIALOG) return FALSE;
  HWND log = GetDlgItem(dialog, kLog);
  // The newest line (no break after it) in a colour of its own, long enough to wrap.
  for (int i = 0; i < kLines - 1; ++i) AppendLine(log, "line " + std::to_string(i) + " of the log\r\n", RGB(0, 0, 0));
  AppendLine(log, "the newest line of the log, long enough to go on past the right edge of the log", kNewest);
  return TRUE;
}

class RichEditWindowTest : public uitest::DisplayFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Begin(true));
    dialog_ = RunDialog(kLogDialog, LogProc, "Log");
    ASSERT_NE(dialog_, nullptr);
  }

  int Top() { return static_cast<int>(SendMessage(Log(), EM_GETFIRSTVISIBLELINE, 0, 0)); }
  int Rows() { return static_cast<int>(SendMessage(Log(), EM_GETLINECOUNT, 0, 0)); }
  int Page() {
    RECT client;
    GetClientRect(Log(), &client);
    return static_cast<int>(client.bottom - 2 * detail::kBoxInset) / detail::kRowHeight;
  }
  HWND Log() { return GetDlgItem(dialog_, kLog); }
  // Pixels of the newest line's colour inside the log on the screen.
  int NewestPixels() {
    RECT r;
    GetLayerWindowRect(Log(), &r);
    XImage* image = XGetImage(dpy_, Root(), r.left, r.top, static_cast<unsigned>(r.right - r.left),
                              static_cast<unsigned>(r.bottom - r.top), AllPlanes, ZPixmap);
    if (image == nullptr) return -1;
    const unsigned long want = (GetRValue(kNewest) << 16) | (GetGValue(kNewest) << 8) | GetBValue(kNewest);
    int found = 0;
    for (int y = 0; y < r.bottom - r.top; ++y)
      for (int x = 0; x < r.right - r.left; ++x) found += (XGetPixel(image, x, y) & 0xFFFFFF) == want ? 1 : 0;
    XDestroyImage(image);
    return found;
  }

  HWND dialog_ = nullptr;
};

TEST_F(RichEditWindowTest, ShowsTheNewestLineAndTheWheelMovesUp) {
  const int page = Page();
  ASSERT_GT(page, 3);
  // The newest line wraps: more rows than lines, and the last page of them in view.
  EXPECT_GT(Rows(), kLines);
  EXPECT_EQ(Top(), Rows() - page);
  EXPECT_TRUE(ScrollBarShown(Log(), SB_VERT));
  EXPECT_EQ(GetScrollPos(Log(), SB_VERT), Top());
  EXPECT_TRUE(Eventually([&] { return ScreenMatchesPicture(dialog_); }));
  EXPECT_GT(NewestPixels(), 20);
  // The bar is drawn beside the text, its thumb at the bottom of the track.
  RECT r;
  GetLayerWindowRect(Log(), &r);
  EXPECT_EQ(PixelAt(POINT{r.right - kScrollBarThickness / 2, r.bottom - kScrollBarThickness - 4}), 0xA0A0A0u);

  // The log takes the keyboard, and so the wheel: two notches up move six rows.
  Click(CentreOf(Log()));
  const int bottom = Top();
  Xdotool({"click", "--repeat", "2", "--delay", "30", "4"});
  EXPECT_TRUE(Eventually([&] { return Top() == bottom - 6; })) << Top();
  EXPECT_EQ(GetScrollPos(Log(), SB_VERT), Top());
  EXPECT_TRUE(Eventually([&] { return NewestPixels() == 0 && ScreenMatchesPicture(dialog_); }));
  // Ctrl+End goes back to the newest line.
  Xdotool({"key", "ctrl+End"});
  EXPECT_TRUE(Eventually([&] { return Top() == bottom && NewestPixels() > 20 && ScreenMatchesPicture(dialog_); }));
}

}  // namespace
