// A list view and a list box of 500 rows in a dialog on an Xvfb display with openbox, driven by real
// X events (xdotool): the vertical bar shown and drawn while the rows do not fit, scrolling by the
// wheel, the bar's thumb, track and arrow and the row keys; double clicks against two slow clicks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/win/ui/DisplayFixture.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/ui/CommonControls.h"
#include "win/ui/ControlBase.h"
#include "win/ui/ControlPaint.h"
#include "win/ui/ScrollBars.h"

namespace {

using namespace win;
using uitest::Eventually;

constexpr int kView = 201, kBox = 202;
constexpr int kRows = 500;
constexpr DWORD kListStyle = WS_VISIBLE | WS_TABSTOP | WS_BORDER;

const DialogItemTemplate kListItems[] = {
    {"SysListView32", kView, kListStyle | LVS_REPORT | LVS_SINGLESEL, 0, 4, 4, 120, 120, {"", ""}},
    {"LISTBOX", kBox, kListStyle | LBS_NOTIFY | WS_VSCROLL, 0, 130, 4, 120, 120, {"", ""}},
};
const DialogTemplate kListsDialog{901, WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 0, 40, 40, 256, 130,
                             {"Lists", "Lists"}, "", 8, kListItems};

// What the dialog heard from its lists: the control, the notification and the row it named.
struct Heard {
  int id;
  UINT code;
  int row;
};
std::mutex g_heardLock;
std::vector<Heard> g_heard;

void Note(int id, UINT code, int row) {
  std::lock_guard<std::mutex> guard(g_heardLock);
  g_heard.push_back(Heard{id, code, row});
}

std::vector<Heard> HeardOf(int id, UINT code) {
  std::lock_guard<std::mutex> guard(g_heardLock);
  std::vector<Heard> out;
  std::copy_if(g_heard.begin(), g_heard.end(), std::back_inserter(out),
               [&](const Heard& h) { return h.id == id && h.code == code; });
  return out;
}

void AddViewRow(HWND view, int i) {
  std::string text = "row " + std::to_string(i);
  LVITEM item;
  item.mask = LVIF_TEXT;
  item.iItem = i;
  item.pszText = text.data();
  SendMessage(view, LVM_INSERTITEM, 0, reinterpret_cast<LPARAM>(&item));
}

INT_PTR ListsProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    HWND view = GetDlgItem(dialog, kView), box = GetDlgItem(dialog, kBox);
    LVCOLUMN column;
    column.mask = LVCF_TEXT | LVCF_WIDTH;
    column.cx = 150;
    column.pszText = "Name";
    SendMessage(view, LVM_INSERTCOLUMN, 0, reinterpret_cast<LPARAM>(&column));
    for (int i = 0; i < kRows; ++i) {
      AddViewRow(view, i);
      const std::string text = "item " + std::to_string(i);
      SendMessage(box, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }
    return TRUE;
  }
  if (message == WM_NOTIFY) {
    const auto* nm = reinterpret_cast<const NMLISTVIEW*>(lParam);
    if (nm->hdr.code == NM_CLICK || nm->hdr.code == NM_DBLCLK) Note(static_cast<int>(wParam), nm->hdr.code, nm->iItem);
    return TRUE;
  }
  if (message == WM_COMMAND && LOWORD(wParam) == kBox && (HIWORD(wParam) == LBN_SELCHANGE || HIWORD(wParam) == LBN_DBLCLK)) {
    Note(kBox, HIWORD(wParam), static_cast<int>(SendMessage(reinterpret_cast<HWND>(lParam), LB_GETCURSEL, 0, 0)));
    return TRUE;
  }
  return FALSE;
}

class ListsWindowTest : public uitest::DisplayFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Begin(true));
    {
      std::lock_guard<std::mutex> guard(g_heardLock);
      g_heard.clear();
    }
    dialog_ = RunDialog(kListsDialog, ListsProc, "Lists");
    ASSERT_NE(dialog_, nullptr);
  }

  HWND List(int id) { return GetDlgItem(dialog_, id); }
  int Top(int id) {
    return static_cast<int>(SendMessage(List(id), id == kView ? LVM_GETTOPINDEX : LB_GETTOPINDEX, 0, 0));
  }
  // Rows that fit whole: below the headings in the view.
  int Page(int id) {
    if (id == kView) return static_cast<int>(SendMessage(List(id), LVM_GETCOUNTPERPAGE, 0, 0));
    RECT client;
    GetClientRect(List(id), &client);
    return static_cast<int>(client.bottom - 2 * detail::kBoxInset) / detail::kRowHeight;
  }
  int Selected(int id) {
    return static_cast<int>(id == kView ? SendMessage(List(id), LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED)
                                        : SendMessage(List(id), LB_GETCURSEL, 0, 0));
  }
  // The screen point in the middle of the shown row (0: the first row in view).
  POINT RowPoint(int id, int shown) {
    RECT r;
    GetLayerWindowRect(List(id), &r);
    const int first = r.top + detail::kBoxInset + (id == kView ? detail::kRowHeight : 0);
    return POINT{r.left + 30, first + shown * detail::kRowHeight + detail::kRowHeight / 2};
  }
  // A point on the vertical bar at the given height from its top (negative: from its bottom).
  POINT BarPoint(int id, int fromTop) {
    RECT r;
    GetLayerWindowRect(List(id), &r);
    return POINT{r.right - kScrollBarThickness / 2, fromTop >= 0 ? r.top + fromTop : r.bottom + fromTop};
  }

  HWND dialog_ = nullptr;
};

enum class Way { Wheel, Thumb, Track, Arrow, Keys };

struct ScrollCase {
  const char* name;
  int list;
  Way way;
  const char* arg;                        // wheel notches, or the keys
  int (*top)(int page);                   // the first row shown after
  int (*selected)(int page);              // the row selected after (null: the first row still)
};

constexpr int Last(int page) { return kRows - page; }

TEST_F(ListsWindowTest, ScrollsByWheelBarAndKeysAndTheBarFollows) {
  const ScrollCase cases[] = {
      {"view wheel to the end", kView, Way::Wheel, "200", Last, nullptr},
      {"view wheel one notch", kView, Way::Wheel, "1", [](int) { return 3; }, nullptr},
      {"view thumb dragged down", kView, Way::Thumb, "", Last, nullptr},
      {"view track below the thumb", kView, Way::Track, "", [](int page) { return page; }, nullptr},
      {"view down arrow", kView, Way::Arrow, "", [](int) { return 1; }, nullptr},
      {"view End", kView, Way::Keys, "End", Last, [](int) { return kRows - 1; }},
      {"view two Page Downs", kView, Way::Keys, "Next Next", [](int page) { return page - 1; },
       [](int page) { return 2 * page - 2; }},
      {"box wheel to the end", kBox, Way::Wheel, "200", Last, nullptr},
      {"box thumb dragged down", kBox, Way::Thumb, "", Last, nullptr},
      {"box Down then End then Up", kBox, Way::Keys, "Down End Up", Last, [](int) { return kRows - 2; }},
  };
  for (const ScrollCase& c : cases) {
    SCOPED_TRACE(c.name);
    HWND list = List(c.list);
    // From the top, with the first row picked: the list has the keyboard (and so the wheel).
    SendMessage(list, WM_VSCROLL, SB_TOP, 0);
    ASSERT_TRUE(Eventually([&] { return Top(c.list) == 0; }));
    MoveTo(RowPoint(c.list, 0));
    Xdotool({"click", "1"});
    ASSERT_TRUE(Eventually([&] { return Selected(c.list) == 0; }));
    const int page = Page(c.list);
    ASSERT_GT(page, 3);
    EXPECT_TRUE(ScrollBarShown(list, SB_VERT));
    switch (c.way) {
      case Way::Wheel:
        Xdotool({"click", "--repeat", c.arg, "--delay", "2", "5"});
        break;
      case Way::Thumb:  // the thumb is at the top of the track; dragged past the bar's end
        MoveTo(BarPoint(c.list, kScrollBarThickness + 3));
        Xdotool({"mousedown", "1"});
        MoveTo(BarPoint(c.list, -kScrollBarThickness - 40));
        MoveTo(BarPoint(c.list, 400));
        Xdotool({"mouseup", "1"});
        break;
      case Way::Track:
        MoveTo(BarPoint(c.list, -kScrollBarThickness - 10));
        Xdotool({"click", "1"});
        break;
      case Way::Arrow:
        MoveTo(BarPoint(c.list, -kScrollBarThickness / 2));
        Xdotool({"click", "1"});
        break;
      case Way::Keys: {
        std::vector<std::string> args{"key", "--delay", "30"};
        for (std::string keys = c.arg; !keys.empty();) {
          const std::size_t space = keys.find(' ');
          args.push_back(keys.substr(0, space));
          keys = space == std::string::npos ? "" : keys.substr(space + 1);
        }
        Xdotool(args);
        break;
      }
    }
    const int want = c.top(page);
    EXPECT_TRUE(Eventually([&] { return Top(c.list) == want; })) << Top(c.list) << " want " << want;
    EXPECT_EQ(GetScrollPos(list, SB_VERT), Top(c.list));
    if (c.selected != nullptr) {
      // The last key may not scroll (Up from the last row): its selection is waited for too.
      const int wantSelected = c.selected(page);
      EXPECT_TRUE(Eventually([&] { return Selected(c.list) == wantSelected; })) << Selected(c.list);
    } else if (want == Last(page)) {
      // What is shown is what a click hits: the last row, at the bottom of the view.
      MoveTo(RowPoint(c.list, page - 1));
      Xdotool({"click", "1"});
      EXPECT_TRUE(Eventually([&] { return Selected(c.list) == kRows - 1; })) << Selected(c.list);
    }
  }
}

TEST_F(ListsWindowTest, BarIsDrawnWhileTheRowsDoNotFitAndGoesWhenTheyDo) {
  HWND view = List(kView);
  // The thumb, at the top of the track, on the screen.
  const POINT thumb = BarPoint(kView, kScrollBarThickness + 3);
  EXPECT_TRUE(Eventually([&] { return PixelAt(thumb) == 0xA0A0A0; })) << std::hex << PixelAt(thumb);
  RECT client;
  GetClientRect(view, &client);
  RECT whole;
  GetLayerWindowRect(view, &whole);
  EXPECT_EQ(client.right, whole.right - whole.left - kScrollBarThickness);

  SendMessage(view, LVM_DELETEALLITEMS, 0, 0);
  for (int i = 0; i < 3; ++i) AddViewRow(view, i);
  EXPECT_FALSE(ScrollBarShown(view, SB_VERT));
  GetClientRect(view, &client);
  EXPECT_EQ(client.right, whole.right - whole.left);
  EXPECT_TRUE(Eventually([&] { return PixelAt(thumb) != 0xA0A0A0 && ScreenMatchesPicture(dialog_); }));
}

struct ClickCase {
  const char* name;
  int list;
  int shownRow;
  const char* delayMs;  // between the two clicks
  bool twice;
};

TEST_F(ListsWindowTest, DoubleClickNotifiesTheParentTwoSlowClicksDoNot) {
  // Each case on another row, so its first press never pairs with the case before.
  const ClickCase cases[] = {
      {"view double click", kView, 2, "60", true},
      {"view slow clicks", kView, 4, "700", false},
      {"box double click", kBox, 2, "60", true},
      {"box slow clicks", kBox, 4, "700", false},
  };
  for (const ClickCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> guard(g_heardLock);
      g_heard.clear();
    }
    const UINT single = c.list == kView ? NM_CLICK : LBN_SELCHANGE, dbl = c.list == kView ? NM_DBLCLK : LBN_DBLCLK;
    MoveTo(RowPoint(c.list, c.shownRow));
    Xdotool({"click", "--repeat", "2", "--delay", c.delayMs, "1"});
    if (c.twice) {
      ASSERT_TRUE(Eventually([&] { return HeardOf(c.list, dbl).size() == 1; }));
      EXPECT_EQ(HeardOf(c.list, dbl)[0].row, c.shownRow);
      EXPECT_EQ(Selected(c.list), c.shownRow);
    } else {
      ASSERT_TRUE(Eventually([&] { return HeardOf(c.list, single).size() == 2; }));
      EXPECT_TRUE(HeardOf(c.list, dbl).empty());
    }
  }
}

// A list view whose columns are wider than it: the horizontal bar, Shift with the wheel, the tilt
// wheel and the bar's arrow scroll the columns sideways; a heading's divider dragged resizes its
// column.
constexpr int kWide = 211;
const DialogItemTemplate kWideItems[] = {
    {"SysListView32", kWide, kListStyle | LVS_REPORT | LVS_SINGLESEL, 0, 4, 4, 120, 60, {"", ""}},
};
const DialogTemplate kWideDialog{904, WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 0, 40, 40, 130, 70,
                                 {"Wide", "Wide"}, "", 8, kWideItems};
constexpr int kWideColumns[] = {100, 70, 100};

INT_PTR WideProc(HWND dialog, UINT message, WPARAM, LPARAM) {
  if (message != WM_INITDIALOG) return FALSE;
  HWND view = GetDlgItem(dialog, kWide);
  const char* names[] = {"Name", "Size", "Modified"};
  for (int c = 0; c < 3; ++c) {
    LVCOLUMN column;
    column.mask = LVCF_TEXT | LVCF_WIDTH;
    column.cx = kWideColumns[c];
    column.pszText = const_cast<char*>(names[c]);
    SendMessage(view, LVM_INSERTCOLUMN, static_cast<WPARAM>(c), reinterpret_cast<LPARAM>(&column));
  }
  for (int i = 0; i < 3; ++i) AddViewRow(view, i);
  return TRUE;
}

class WideListWindowTest : public uitest::DisplayFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Begin(true));
    dialog_ = RunDialog(kWideDialog, WideProc, "Wide");
    ASSERT_NE(dialog_, nullptr);
    view_ = GetDlgItem(dialog_, kWide);
  }
  nlohmann::json Describe() { return uitest::Described(view_); }
  int ScrollX() { return Describe()["scrollX"]; }
  // A client point of the view on the screen.
  POINT Screen(int x, int y) {
    POINT p{x, y};
    ClientToScreen(view_, &p);
    return p;
  }
  void Drag(POINT from, POINT to) {
    MoveTo(from);
    Xdotool({"mousedown", "1"});
    MoveTo(POINT{(from.x + to.x) / 2, from.y});
    MoveTo(to);
    Xdotool({"mouseup", "1"});
  }
  HWND dialog_ = nullptr, view_ = nullptr;
};

TEST_F(WideListWindowTest, ColumnsScrollSidewaysByTheBarAndTheWheelAndHeadingDividersResize) {
  RECT client;
  GetClientRect(view_, &client);
  const int view = static_cast<int>(client.right) - 2 * detail::kBoxInset, total = 100 + 70 + 100;
  ASSERT_LT(view, total) << view;
  ASSERT_GE(view, 5 + 70 + 100) << view;  // fits once the first column is 5 wide
  EXPECT_TRUE(ScrollBarShown(view_, SB_HORZ));
  EXPECT_FALSE(ScrollBarShown(view_, SB_VERT));
  const int last = total - view;
  // The first row picked: the view has the keyboard, and so the wheel.
  Click(Screen(30, detail::kBoxInset + detail::kRowHeight + detail::kRowHeight / 2));
  ASSERT_TRUE(Eventually([&] { return Describe()["selected"] == nlohmann::json::array({0}); }));
  struct Way {
    const char* name;
    std::vector<std::string> args;
    int scrollX;
  };
  RECT r;
  GetLayerWindowRect(view_, &r);
  const POINT rightArrow{r.right - 1 - kScrollBarThickness / 2, r.bottom - 1 - kScrollBarThickness / 2};
  const Way ways[] = {
      {"Shift with the wheel down", {"keydown", "shift", "click", "5", "keyup", "shift"}, 48},
      {"the tilt wheel left", {"click", "6"}, 0},
      {"the tilt wheel right", {"click", "7"}, 48},
      {"the bar's right arrow", {"mousemove", std::to_string(rightArrow.x), std::to_string(rightArrow.y), "click", "1"}, 64},
      {"to the end, and no further", {"click", "--repeat", "8", "--delay", "20", "7"}, last},
      {"Shift with the wheel up, back to the start", {"keydown", "shift", "click", "--repeat", "8", "--delay", "20", "4", "keyup", "shift"}, 0},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    Xdotool(w.args);
    ASSERT_TRUE(Eventually([&] { return ScrollX() == w.scrollX; })) << Describe().dump();
    EXPECT_EQ(GetScrollPos(view_, SB_HORZ), w.scrollX);
    EXPECT_EQ(Describe()["top"], 0);  // no rows scrolled
    EXPECT_TRUE(Eventually([&] { return ScreenMatchesPicture(dialog_); }));
  }

  // The first heading's right divider dragged right, then left past where the bar is still needed.
  const int heading = detail::kBoxInset + detail::kRowHeight / 2;
  Drag(Screen(detail::kBoxInset + 100, heading), Screen(detail::kBoxInset + 140, heading));
  ASSERT_TRUE(Eventually([&] { return Describe()["widths"] == nlohmann::json::array({140, 70, 100}); }))
      << Describe().dump();
  Drag(Screen(detail::kBoxInset + 141, heading), Screen(detail::kBoxInset + 5, heading));
  ASSERT_TRUE(Eventually([&] { return Describe()["widths"] == nlohmann::json::array({5, 70, 100}); }))
      << Describe().dump();
  EXPECT_EQ(Describe()["selected"], nlohmann::json::array({0}));  // a press on the headings picks no row
  // Everything fits now: the bar goes and the columns are back at the start.
  EXPECT_TRUE(Eventually([&] { return !ScrollBarShown(view_, SB_HORZ) && ScrollX() == 0; }));
  EXPECT_TRUE(Eventually([&] { return ScreenMatchesPicture(dialog_); }));
  // A press between dividers resizes nothing.
  Drag(Screen(detail::kBoxInset + 50, heading), Screen(detail::kBoxInset + 80, heading));
  EXPECT_EQ(Describe()["widths"], nlohmann::json::array({5, 70, 100}));
}

}  // namespace
