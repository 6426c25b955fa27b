// The rich edit as a log, read through its messages without a display: rows wrapped at its width,
// the first row shown following the newest one until the view is scrolled up, and the bar's range.
#include <gtest/gtest.h>

#include <string>

#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/display/Input.h"
#include "win/display/Keys.h"
#include "win/gdi/DcAttributes.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/PenBrush.h"
#include "win/gdi/Text.h"
#include "win/ui/ControlBase.h"
#include "win/ui/ControlPaint.h"
#include "win/ui/RichEdit.h"
#include "win/ui/ScrollBars.h"

namespace {

using namespace win;

constexpr int kWidth = 200, kHeight = 100;

class RichEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterControlClasses();
    parent_ = uitest::MakeWindow(&handler_);
  }
  void TearDown() override { DestroyWindow(parent_); }

  HWND Make(int width = kWidth) {
    return CreateWindowEx(0, RICHEDIT_CLASS, "", WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_READONLY, 0, 0,
                          width, kHeight, parent_, 5, nullptr);
  }
  static void Append(HWND rich, const std::string& text) {
    const LRESULT end = GetWindowTextLength(rich);
    SendMessage(rich, EM_SETSEL, static_cast<WPARAM>(end), end);
    SendMessage(rich, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
  }
  static int Rows(HWND rich) { return static_cast<int>(SendMessage(rich, EM_GETLINECOUNT, 0, 0)); }
  static int Top(HWND rich) { return static_cast<int>(SendMessage(rich, EM_GETFIRSTVISIBLELINE, 0, 0)); }
  static int Page(HWND rich) {
    RECT client;
    GetClientRect(rich, &client);
    return static_cast<int>(client.bottom - 2 * detail::kBoxInset) / detail::kRowHeight;
  }
  static int Last(HWND rich) { return Rows(rich) - Page(rich); }
  // The bar agrees with the rows: its range, page and position.
  static void ExpectBarFollows(HWND rich) {
    SCROLLINFO info;
    info.fMask = SIF_ALL;
    ASSERT_TRUE(GetScrollInfo(rich, SB_VERT, &info));
    EXPECT_EQ(info.nMax, Rows(rich) - 1);
    EXPECT_EQ(static_cast<int>(info.nPage), Page(rich));
    EXPECT_EQ(info.nPos, Top(rich));
    EXPECT_EQ(ScrollBarShown(rich, SB_VERT), Rows(rich) > Page(rich));
  }

  uitest::TempRoot root_;
  uitest::Handler handler_ = [](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProc(hwnd, message, wParam, lParam);
  };
  HWND parent_ = nullptr;
};

// The width the text takes on one row in the default font: no row is wider than the control, so
// at least this over the control's width many rows.
int OneRowWidth(const std::string& text) {
  const HDC hdc = CreateCompatibleDC(nullptr);
  SelectObject(hdc, GetStockObject(DEFAULT_GUI_FONT));
  SIZE size{0, 0};
  GetTextExtentPoint32(hdc, text.c_str(), static_cast<int>(text.size()), &size);
  DeleteDC(hdc);
  return size.cx;
}

struct WrapCase {
  const char* name;
  std::string text;
  bool fitsOneRow;
  bool atSpaces;  // each row after the first starts a word
};

TEST_F(RichEditTest, LongLinesWrapIntoRowsWithinTheWidth) {
  std::string words, paragraph;
  for (int i = 0; i < 40; ++i) words += "word" + std::to_string(i) + " ";
  for (int i = 0; i < 30; ++i) paragraph += words;
  const WrapCase cases[] = {
      {"empty", "", true, true},
      {"short line", "connected to host", true, true},
      {"words", words, false, true},
      {"a paragraph of many rows", paragraph, false, true},
      {"one word wider than the control", std::string(300, 'x'), false, false},
      {"letters of two bytes", std::string(150, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9" + std::string(150, 'y'), false, false},
  };
  for (const WrapCase& c : cases) {
    SCOPED_TRACE(c.name);
    HWND rich = Make();
    SetWindowText(rich, c.text.c_str());
    RECT client;
    GetClientRect(rich, &client);
    const int least = (OneRowWidth(c.text) + client.right - 1) / client.right;
    if (c.fitsOneRow) {
      EXPECT_EQ(Rows(rich), 1);
    } else {
      EXPECT_GE(Rows(rich), std::max(2, least));
      EXPECT_LE(Rows(rich), 2 * least + 1);  // rows filled, not a character each
      // Twice as wide, fewer rows: the wrap follows the width.
      HWND wide = Make(2 * kWidth);
      SetWindowText(wide, c.text.c_str());
      EXPECT_LT(Rows(wide), Rows(rich));
      DestroyWindow(wide);
    }
    // Rows in order, none empty, each starting a word or a whole character.
    for (int row = 1; row < Rows(rich); ++row) {
      const auto at = static_cast<std::size_t>(SendMessage(rich, EM_LINEINDEX, static_cast<WPARAM>(row), 0));
      const auto before = static_cast<std::size_t>(SendMessage(rich, EM_LINEINDEX, static_cast<WPARAM>(row - 1), 0));
      ASSERT_GT(at, before);
      ASSERT_LT(at, c.text.size());
      if (c.atSpaces) EXPECT_TRUE(c.text[at - 1] == ' ' && c.text[at] != ' ') << row;
      EXPECT_NE(static_cast<unsigned char>(c.text[at]) & 0xC0, 0x80) << row;
    }
    // Every byte is on a row: the text and its runs are whole.
    EXPECT_EQ(detail::TextOf(rich), c.text);
    DestroyWindow(rich);
  }
  // Two lines of text and a line break at the end: three rows.
  HWND rich = Make();
  SetWindowText(rich, "one\r\ntwo\r\n");
  EXPECT_EQ(Rows(rich), 3);
  DestroyWindow(rich);
}

struct FollowCase {
  const char* name;
  void (*act)(HWND);
  int (*top)(int last, int page);  // the first row shown after act
  bool follows;                    // lines added after go on showing the last row
};

void Wheel(HWND rich, int notches) {
  SendMessage(rich, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(notches * WHEEL_DELTA)), 0);
}
void Bar(HWND rich, int code, int pos = 0) {
  SendMessage(rich, WM_VSCROLL, MAKEWPARAM(static_cast<WORD>(code), static_cast<WORD>(pos)), 0);
}

TEST_F(RichEditTest, FollowsTheNewestLineUntilScrolledUp) {
  const FollowCase cases[] = {
      {"nothing scrolled", [](HWND) {}, [](int last, int) { return last; }, true},
      {"a line up on the bar", [](HWND r) { Bar(r, SB_LINEUP); }, [](int last, int) { return last - 1; }, false},
      {"the wheel up a notch", [](HWND r) { Wheel(r, 1); }, [](int last, int) { return last - 3; }, false},
      {"the wheel up and down again", [](HWND r) { Wheel(r, 1); Wheel(r, -1); },
       [](int last, int) { return last; }, true},
      {"the wheel down at the bottom", [](HWND r) { Wheel(r, -2); }, [](int last, int) { return last; }, true},
      {"Page Up", [](HWND r) { SendMessage(r, WM_KEYDOWN, VK_PRIOR, 0); },
       [](int last, int page) { return last - page; }, false},
      {"Page Up and Page Down", [](HWND r) { SendMessage(r, WM_KEYDOWN, VK_PRIOR, 0); SendMessage(r, WM_KEYDOWN, VK_NEXT, 0); },
       [](int last, int) { return last; }, true},
      {"the bar to the top", [](HWND r) { Bar(r, SB_TOP); }, [](int, int) { return 0; }, false},
      {"the top, then the bottom", [](HWND r) { Bar(r, SB_TOP); Bar(r, SB_BOTTOM); },
       [](int last, int) { return last; }, true},
      {"the thumb", [](HWND r) { Bar(r, SB_THUMBPOSITION, 10); }, [](int, int) { return 10; }, false},
      {"five lines up", [](HWND r) { SendMessage(r, EM_LINESCROLL, 0, -5); }, [](int last, int) { return last - 5; },
       false},
      {"the caret at the start shown", [](HWND r) { SendMessage(r, EM_SETSEL, 0, 0); SendMessage(r, EM_SCROLLCARET, 0, 0); },
       [](int, int) { return 0; }, false},
  };
  for (const FollowCase& c : cases) {
    SCOPED_TRACE(c.name);
    HWND rich = Make();
    for (int i = 0; i < 40; ++i) {
      Append(rich, "line " + std::to_string(i) + "\r\n");
      ASSERT_EQ(Top(rich), std::max(0, Last(rich))) << i;
    }
    ASSERT_GT(Last(rich), 20);
    ExpectBarFollows(rich);
    c.act(rich);
    const int top = Top(rich);
    EXPECT_EQ(top, c.top(Last(rich), Page(rich)));
    ExpectBarFollows(rich);
    for (int i = 0; i < 5; ++i) Append(rich, "more " + std::to_string(i) + " with words enough to wrap it onto a row more\r\n");
    EXPECT_EQ(Top(rich), c.follows ? Last(rich) : top);
    ExpectBarFollows(rich);
    DestroyWindow(rich);
  }
}

TEST_F(RichEditTest, ReplacingTheTextFollowsFromTheBottomAndAutomationSeesTheRows) {
  HWND rich = Make();
  std::string lines;
  for (int i = 0; i < 30; ++i) lines += "entry " + std::to_string(i) + "\r\n";
  SetWindowText(rich, lines.c_str());
  EXPECT_EQ(Top(rich), Last(rich));
  Bar(rich, SB_TOP);
  SetWindowText(rich, (lines + lines).c_str());
  EXPECT_EQ(Top(rich), 0);  // scrolled up: stays
  nlohmann::json described;
  SendMessage(rich, detail::kAutoDescribe, 0, reinterpret_cast<LPARAM>(&described));
  EXPECT_EQ(described.value("kind", ""), "richedit");
  EXPECT_EQ(described.value("top", -1), 0);
  EXPECT_EQ(described.value("rows", -1), Rows(rich));
  DestroyWindow(rich);
}

}  // namespace
