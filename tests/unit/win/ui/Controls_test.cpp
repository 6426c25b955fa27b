// The controls' state and notifications, driven through their messages under a recording parent;
// and the tray icon object with its callback messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/display/Keys.h"
#include "win/gdi/Gdi.h"
#include "win/display/Monitors.h"
#include "win/ui/CommonControls.h"
#include "win/ui/ControlBase.h"
#include "win/ui/ControlPaint.h"
#include "win/ui/RichEdit.h"
#include "win/ui/ScrollBars.h"
#include "win/ui/WindowGeometry.h"
#include "win/ui/Tray.h"

namespace {

using namespace win;

// Sends messages straight to controls that sit under a recording parent window, then checks the
// state they keep and the notifications they give. The parent's handler appends to shared vectors
// that live for one test, so a test clears them just before the step it examines and otherwise
// looks at the last entry. The detail::kAuto messages stand in for the user: what they change is
// announced to the parent, while a selection set by an ordinary message such as LB_SETCURSEL is
// not. The tray icon test listens through a window of its own, and the image list test uses no
// window, only bitmaps and pixels read back.
class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterControlClasses();
    // The lambda captures this and the parent window is given the address of handler_, so both
    // have to stay in place for as long as the window exists.
    handler_ = [this](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
      if (message == WM_COMMAND) commands.push_back(wParam);
      if (message == WM_NOTIFY) {
        const auto* nm = reinterpret_cast<const NMHDR*>(lParam);
        // Each notification structure begins with an NMHDR, so the code can be read from any of
        // them. The cast to NMLISTVIEW below is valid only after the code has shown which
        // structure was sent.
        notes.push_back(nm->code);
        if (nm->code == LVN_ITEMCHANGED) {
          const auto* lv = reinterpret_cast<const NMLISTVIEW*>(lParam);
          changes.push_back({lv->iItem, lv->uNewState});
        }
      }
      return DefWindowProc(hwnd, message, wParam, lParam);
    };
    parent_ = uitest::MakeWindow(&handler_);
  }
  // The window goes while handler_ and the vectors are still alive: members are destroyed after
  // TearDown, and messages sent during destruction still reach the handler.
  void TearDown() override { DestroyWindow(parent_); }

  // For a child window the menu argument carries the control's id, which comes back in the low
  // word of WM_COMMAND's wParam. Ids differ within a test so that its commands can be told apart.
  // The size is fixed at 100 by 20, and a test that needs more room moves the control or creates
  // its own.
  HWND Make(const char* cls, DWORD style, int id, const char* text = "") {
    return CreateWindowEx(0, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 100, 20, parent_, static_cast<UINT_PTR>(id),
                          nullptr);
  }
  static std::string Text(HWND hwnd) { return detail::TextOf(hwnd); }

  uitest::TempRoot root_;
  uitest::Handler handler_;
  HWND parent_ = nullptr;
  // Whole wParams: the control's id in the low word, the notification code in the high word, in
  // order of arrival.
  std::vector<WPARAM> commands;
  std::vector<UINT> notes;
  // The row and its new state for each LVN_ITEMCHANGED, in order of arrival.
  std::vector<std::pair<int, UINT>> changes;
};

TEST_F(ControlsTest, EditLimitSelectionReplaceAndReadOnly) {
  HWND edit = Make(WC_EDIT, 0, 7);
  // Without its new line the typed text has ten characters, "helloworld", so a limit of 8 keeps
  // "hellowor".
  SendMessage(edit, EM_LIMITTEXT, 8, 0);
  SendMessage(edit, detail::kAutoType, 0, reinterpret_cast<LPARAM>("hello\nworld"));
  // Single-line: the new line is dropped; the limit cuts the rest and says EN_MAXTEXT.
  EXPECT_EQ(Text(edit), "hellowor");
  // EN_MAXTEXT may stand anywhere in the record, but EN_CHANGE has to be the last command, because
  // the part that did fit changed the text.
  EXPECT_NE(std::find(commands.begin(), commands.end(), MAKEWPARAM(7, EN_MAXTEXT)), commands.end());
  EXPECT_EQ(commands.back(), MAKEWPARAM(7, EN_CHANGE));
  SendMessage(edit, EM_SETSEL, 1, 4);
  DWORD start = 0, end = 0;
  SendMessage(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  EXPECT_EQ(start, 1u);
  EXPECT_EQ(end, 4u);
  // Positions 1 to 4 hold "ell", which "EY" replaces. The caret is left after the new text, at 3,
  // and that is why the backspace that follows removes the "Y" and not the last letter.
  SendMessage(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>("EY"));
  EXPECT_EQ(Text(edit), "hEYowor");
  SendMessage(edit, WM_CHAR, '\b', 0);
  EXPECT_EQ(Text(edit), "hEowor");
  SendMessage(edit, EM_SETSEL, 0, -1);  // all
  SendMessage(edit, WM_CHAR, 'z', 0);
  EXPECT_EQ(Text(edit), "z");
  SendMessage(edit, EM_SETREADONLY, TRUE, 0);
  // Read-only stops typed characters, so the "z" from the step before has to survive.
  SendMessage(edit, WM_CHAR, 'q', 0);
  EXPECT_EQ(Text(edit), "z");
  // A text set from code keeps within the limit too.
  SetWindowText(edit, "0123456789");
  EXPECT_EQ(Text(edit), "01234567");

  HWND digits = Make(WC_EDIT, ES_MULTILINE | ES_NUMBER, 8);
  // The letter is dropped because of ES_NUMBER, but the new line is kept because of ES_MULTILINE
  // and stored as "\r\n", which gives two lines.
  SendMessage(digits, detail::kAutoType, 0, reinterpret_cast<LPARAM>("1a2\n3"));
  EXPECT_EQ(Text(digits), "12\r\n3");
  EXPECT_EQ(SendMessage(digits, EM_GETLINECOUNT, 0, 0), 2);
}

TEST_F(ControlsTest, ListAndComboBoxesKeepItemsDataAndSelection) {
  HWND list = Make(WC_LISTBOX, LBS_SORT | LBS_NOTIFY, 9);
  MoveWindow(list, 0, 0, 100, 80, FALSE);  // every row in view: a pick scrolls none away
  for (const char* s : {"pear", "Apple", "fig"}) SendMessage(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  char text[16];
  SendMessage(list, LB_GETTEXT, 0, reinterpret_cast<LPARAM>(text));
  EXPECT_STREQ(text, "Apple");  // sorted without regard to case
  // The sorted order is Apple, fig, pear, so "FIG" is found at 1 whatever its case. The search
  // starts at -1, which means from the first item.
  EXPECT_EQ(SendMessage(list, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("FIG")), 1);
  SendMessage(list, LB_SETITEMDATA, 2, 99);
  EXPECT_EQ(SendMessage(list, LB_GETITEMDATA, 2, 0), 99);
  // Three items have indexes 0 to 2, so 5 is refused with an error and not moved to the nearest
  // item.
  EXPECT_EQ(SendMessage(list, LB_SETCURSEL, 5, 0), LB_ERR);
  commands.clear();
  SendMessage(list, LB_SETCURSEL, 1, 0);
  EXPECT_TRUE(commands.empty());  // a choice made by code is not announced
  SendMessage(list, detail::kAutoSelect, 2, 0);
  EXPECT_EQ(SendMessage(list, LB_GETCURSEL, 0, 0), 2);
  EXPECT_EQ(commands.back(), MAKEWPARAM(9, LBN_SELCHANGE));
  // A click picks the row under the pointer (rows of kRowHeight from the inset).
  SendMessage(list, WM_LBUTTONDOWN, 0, MAKELPARAM(5, detail::kBoxInset + detail::kRowHeight + 3));
  EXPECT_EQ(SendMessage(list, LB_GETCURSEL, 0, 0), 1);
  // The list is 80 high, so 90 is below the window as well as below its three rows.
  SendMessage(list, WM_LBUTTONDOWN, 0, MAKELPARAM(5, 90));  // below the last row: nothing
  EXPECT_EQ(SendMessage(list, LB_GETCURSEL, 0, 0), 1);
  SendMessage(list, detail::kAutoSelect, 2, 0);
  // With "pear" chosen at 2, removing "Apple" at 0 moves it to 1. A selection kept as a bare index
  // would now point past the end.
  SendMessage(list, LB_DELETESTRING, 0, 0);
  EXPECT_EQ(SendMessage(list, LB_GETCURSEL, 0, 0), 1);  // the selection follows its item

  HWND combo = Make(WC_COMBOBOX, CBS_DROPDOWNLIST, 10);
  for (const char* s : {"25", "50", "100"}) SendMessage(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  // This pick also sets the starting point of the key steps further down: "50", index 1 of 3.
  SendMessage(combo, detail::kAutoSelect, 1, 0);
  EXPECT_EQ(Text(combo), "50");
  EXPECT_EQ(commands.back(), MAKEWPARAM(10, CBN_SELCHANGE));
  EXPECT_EQ(SendMessage(combo, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("75")), CB_ERR);  // not an item
  EXPECT_EQ(Text(combo), "50");
  // Closed, the arrows, Home and End step through the items, each step announced.
  struct Step {
    WPARAM key;
    const char* text;
    bool announced;
  };
  // The steps build on each other from "50": Down gives "100", a second Down stays there, Home
  // gives "25", Up stays, Right gives "50" and End gives "100". A key that moves nothing must send
  // no CBN_SELCHANGE, so the record is cleared before each key.
  for (const Step& step : {Step{VK_DOWN, "100", true}, Step{VK_DOWN, "100", false}, Step{VK_HOME, "25", true},
                           Step{VK_UP, "25", false}, Step{VK_RIGHT, "50", true}, Step{VK_END, "100", true}}) {
    SCOPED_TRACE(step.key);
    commands.clear();
    SendMessage(combo, WM_KEYDOWN, step.key, 0);
    EXPECT_EQ(Text(combo), step.text);
    EXPECT_EQ(!commands.empty() && commands.back() == MAKEWPARAM(10, CBN_SELCHANGE), step.announced);
  }
  // With CBS_DROPDOWN the field is a real edit: text that matches no item is accepted, and it is
  // reported as CBN_EDITCHANGE, not as a change of selection.
  HWND host = Make(WC_COMBOBOX, CBS_DROPDOWN, 11);
  SendMessage(host, detail::kAutoType, 0, reinterpret_cast<LPARAM>("pc1"));
  EXPECT_EQ(Text(host), "pc1");
  EXPECT_EQ(commands.back(), MAKEWPARAM(11, CBN_EDITCHANGE));
}

// The point in the middle of a shown row of the open list, in its coordinates (0: the first in view).
LPARAM ListRowPoint(int shown) { return MAKELPARAM(20, 1 + shown * detail::kRowHeight + detail::kRowHeight / 2); }

// The ways to open the list: one from code, the others through the messages that a key or the
// mouse would cause.
enum class Opening { Show, F4, AltDown, Click };
// Enter, AltUp and ClickRow2 take the highlighted row. The others close the list and leave the
// earlier choice.
enum class Closing { Enter, Escape, AltUp, FocusLeaves, ClickRow2, PressOutside, PressField };

// One round of opening, moving and closing. Each round starts with item 1 chosen, so hot is 1 when
// keys is empty, and a cancelled round has to end with selected at 1.
struct DropCase {
  const char* name;
  Opening open;
  std::vector<WPARAM> keys;  // while open
  int hot;                   // the highlighted row before closing
  int top;                   // the first row shown before closing
  Closing close;
  int selected;              // after (1 before)
  bool picked;
};

TEST_F(ControlsTest, ComboListOpensBelowTheFieldMovesItsHighlightAndPicksOrCancels) {
  constexpr int kItems = 20;
  const int rows = detail::kComboListRows;
  // In the third case Page Down goes from row 1 to the last row in view, rows - 1. The Down after
  // it reaches row rows and scrolls the list by one, hence a top of 1. In the second case End puts
  // the last item on the bottom line, so the top is kItems - rows.
  const DropCase cases[] = {
      {"F4, two Downs, Enter", Opening::F4, {VK_DOWN, VK_DOWN}, 3, 0, Closing::Enter, 3, true},
      {"Alt+Down, End, Escape", Opening::AltDown, {VK_END}, kItems - 1, kItems - rows, Closing::Escape, 1, false},
      {"click, Page Down, Down, Alt+Up", Opening::Click, {VK_NEXT, VK_DOWN}, rows, 1, Closing::AltUp, rows, true},
      {"shown by code, Home, the focus leaves", Opening::Show, {VK_HOME}, 0, 0, Closing::FocusLeaves, 1, false},
      {"shown by code, Up, a click on a row", Opening::Show, {VK_UP}, 0, 0, Closing::ClickRow2, 2, true},
      {"F4, a press outside the list", Opening::F4, {}, 1, 0, Closing::PressOutside, 1, false},
      {"F4, a press on the field", Opening::F4, {}, 1, 0, Closing::PressField, 1, false},
  };
  // Placed near the top of the screen, so that the list has room to open below the field.
  MoveWindow(parent_, 50, 40, 300, 200, FALSE);
  // This edit exists to take the focus in the FocusLeaves case. Its own focus notifications reach
  // the same parent, under id 20.
  HWND other = Make(WC_EDIT, 0, 20);
  // Made at a template's height: the field keeps one row's, the rest is the list's.
  HWND combo = CreateWindowEx(0, WC_COMBOBOX, "", WS_CHILD | WS_VISIBLE | CBS_DROPDOWNLIST, 10, 30, 120, 160, parent_,
                              21, nullptr);
  RECT field;
  GetLayerWindowRect(combo, &field);
  EXPECT_EQ(field.bottom - field.top, detail::kRowHeight + 2 * detail::kBoxInset);
  for (int i = 0; i < kItems; ++i) {
    const std::string text = "item " + std::to_string(i);
    SendMessage(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
  }
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A selection set by code is not announced, so this resets the box without adding to the
    // record.
    SendMessage(combo, CB_SETCURSEL, 1, 0);
    // The focus comes before the clear. An earlier case may have left it on the other edit, and
    // the notifications that moving it causes must not be in the record when exactly one
    // CBN_DROPDOWN is expected.
    SetFocus(combo);
    commands.clear();
    switch (c.open) {
      case Opening::Show: SendMessage(combo, CB_SHOWDROPDOWN, TRUE, 0); break;
      case Opening::F4: SendMessage(combo, WM_KEYDOWN, VK_F4, 0); break;
      // Alt combinations arrive as WM_SYSKEYDOWN. Bit 29 of lParam is the context code, which says
      // that Alt is held.
      case Opening::AltDown: SendMessage(combo, WM_SYSKEYDOWN, VK_DOWN, 1 << 29); break;
      case Opening::Click: SendMessage(combo, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 8)); break;
    }
    ASSERT_EQ(SendMessage(combo, CB_GETDROPPEDSTATE, 0, 0), TRUE);
    ASSERT_EQ(commands, std::vector<WPARAM>{MAKEWPARAM(21, CBN_DROPDOWN)});
    // The open list is a window of its own and not part of the combo box, so its place is compared
    // with the field in screen coordinates.
    HWND list = uitest::OpenComboList();
    ASSERT_NE(list, nullptr);
    RECT r;
    GetLayerWindowRect(list, &r);
    EXPECT_EQ(r.left, field.left);
    EXPECT_EQ(r.top, field.bottom);  // below the field, as wide, the rows that fit and a bar
    EXPECT_EQ(r.right - r.left, field.right - field.left);
    // The 2 is one pixel of border above the rows and one below, which is also why ListRowPoint
    // starts counting at 1.
    EXPECT_EQ(r.bottom - r.top, rows * detail::kRowHeight + 2);
    EXPECT_TRUE(ScrollBarShown(list, SB_VERT));
    // The keys go to the combo box and not to the list: the focus stays on the field while the
    // list is open.
    for (WPARAM key : c.keys) SendMessage(combo, WM_KEYDOWN, key, 0);
    nlohmann::json seen;
    // The control fills the JSON object through the pointer in lParam. SendMessage returns only
    // after that, so the local object is valid for the whole call.
    SendMessage(combo, detail::kAutoDescribe, 0, reinterpret_cast<LPARAM>(&seen));
    EXPECT_EQ(seen["dropped"], true);
    EXPECT_EQ(seen["hot"], c.hot);
    EXPECT_EQ(seen["top"], c.top);
    EXPECT_EQ(Text(combo), "item 1");  // the highlight alone changes nothing yet
    switch (c.close) {
      case Closing::Enter: SendMessage(combo, WM_KEYDOWN, VK_RETURN, 0); break;
      case Closing::Escape: SendMessage(combo, WM_KEYDOWN, VK_ESCAPE, 0); break;
      case Closing::AltUp: SendMessage(combo, WM_SYSKEYDOWN, VK_UP, 1 << 29); break;
      case Closing::FocusLeaves: SetFocus(other); break;
      case Closing::ClickRow2:  // the pointer's messages come in the list's own coordinates
        SendMessage(list, WM_MOUSEMOVE, 0, ListRowPoint(2));
        SendMessage(list, WM_LBUTTONDOWN, MK_LBUTTON, ListRowPoint(2));
        SendMessage(list, WM_LBUTTONUP, 0, ListRowPoint(2));
        break;
      // A negative x lies left of the list. The press is still sent to the list's window, which
      // has to see that the point is outside it and close without picking.
      case Closing::PressOutside: SendMessage(list, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(-30, 200)); break;
      // A press on the field while the list is open has to close it. Opening it again at once
      // would leave the dropped state TRUE below.
      case Closing::PressField: SendMessage(combo, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 8)); break;
    }
    EXPECT_EQ(SendMessage(combo, CB_GETDROPPEDSTATE, 0, 0), FALSE);
    EXPECT_FALSE(IsWindow(list));
    EXPECT_EQ(SendMessage(combo, CB_GETCURSEL, 0, 0), c.selected);
    EXPECT_EQ(Text(combo), "item " + std::to_string(c.selected));
    // The order matters: the outcome, CBN_SELENDOK or CBN_SELENDCANCEL, comes before CBN_CLOSEUP,
    // and only a pick has CBN_SELCHANGE between them.
    const std::vector<WPARAM> picked{MAKEWPARAM(21, CBN_DROPDOWN), MAKEWPARAM(21, CBN_SELENDOK),
                                     MAKEWPARAM(21, CBN_SELCHANGE), MAKEWPARAM(21, CBN_CLOSEUP)};
    const std::vector<WPARAM> cancelled{MAKEWPARAM(21, CBN_DROPDOWN), MAKEWPARAM(21, CBN_SELENDCANCEL),
                                        MAKEWPARAM(21, CBN_CLOSEUP)};
    std::vector<WPARAM> heard;  // the combo box's (the other field tells of its focus too)
    std::copy_if(commands.begin(), commands.end(), std::back_inserter(heard), [](WPARAM w) { return LOWORD(w) == 21; });
    EXPECT_EQ(heard, c.picked ? picked : cancelled);
  }
  // Closed by code: only CBN_CLOSEUP.
  SendMessage(combo, CB_SHOWDROPDOWN, TRUE, 0);
  // Cleared after the opening, so that only what the closing sends is compared.
  commands.clear();
  SendMessage(combo, CB_SHOWDROPDOWN, FALSE, 0);
  EXPECT_EQ(commands, std::vector<WPARAM>{MAKEWPARAM(21, CBN_CLOSEUP)});
  EXPECT_EQ(uitest::OpenComboList(), nullptr);
}

TEST_F(ControlsTest, ComboListOpensAboveWhereTheMonitorHasNoRoomBelowAndOnlyTheButtonOpensAnEditableOne) {
  MONITORINFOEX info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(GetMonitorInfo(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info));
  const RECT screen = info.rcMonitor;
  // The parent's top is 100 above the monitor's bottom and the box starts 60 down inside it, so at
  // most 40 pixels remain for the field and for anything under it. That is too little for three
  // rows.
  MoveWindow(parent_, static_cast<int>(screen.left) + 20, static_cast<int>(screen.bottom) - 100, 200, 100, FALSE);
  HWND combo = CreateWindowEx(0, WC_COMBOBOX, "", WS_CHILD | WS_VISIBLE | CBS_DROPDOWN, 0, 60, 150, 120, parent_, 22,
                              nullptr);
  for (const char* s : {"alpha", "beta", "gamma"}) SendMessage(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  SendMessage(combo, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 8));  // the editable field: no list
  EXPECT_EQ(SendMessage(combo, CB_GETDROPPEDSTATE, 0, 0), FALSE);
  // The box is 150 wide, so x = 145 falls on the button at its right end, while the press at x =
  // 10 fell on the text field.
  SendMessage(combo, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(145, 8));  // the button
  ASSERT_EQ(SendMessage(combo, CB_GETDROPPEDSTATE, 0, 0), TRUE);
  RECT field, r;
  GetLayerWindowRect(combo, &field);
  ASSERT_TRUE(GetLayerWindowRect(uitest::OpenComboList(), &r));
  EXPECT_EQ(r.bottom, field.top);  // above, all three rows, no bar
  EXPECT_EQ(r.bottom - r.top, 3 * detail::kRowHeight + 2);
  EXPECT_FALSE(ScrollBarShown(uitest::OpenComboList(), SB_VERT));
  nlohmann::json seen;
  SendMessage(combo, detail::kAutoDescribe, 0, reinterpret_cast<LPARAM>(&seen));
  EXPECT_EQ(seen["hot"], -1);  // nothing was chosen
  // From a highlight of -1 the first Down goes to row 0, so Enter picks "alpha".
  SendMessage(combo, WM_KEYDOWN, VK_DOWN, 0);
  SendMessage(combo, WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_EQ(Text(combo), "alpha");
  SendMessage(combo, CB_SHOWDROPDOWN, TRUE, 0);
  ASSERT_NE(uitest::OpenComboList(), nullptr);
  // The list is a separate window, so the box has to take it down when it is destroyed itself.
  // Otherwise a list without an owner would stay on the screen.
  DestroyWindow(combo);  // with the list open: it goes too
  EXPECT_EQ(uitest::OpenComboList(), nullptr);
}

// Compares and does not subtract, because a difference of two LPARAM values may not fit in the int
// that is returned. The third argument is the one given with the sort message: zero sorts
// ascending, anything else turns the order round.
int CompareData(LPARAM a, LPARAM b, LPARAM descending) {
  const int order = a < b ? -1 : a > b ? 1 : 0;
  return descending != 0 ? -order : order;
}

TEST_F(ControlsTest, ListViewColumnsItemsSortingAndSelection) {
  HWND view = Make(WC_LISTVIEW, LVS_REPORT | LVS_SINGLESEL, 12);
  LVCOLUMN column{LVCF_TEXT | LVCF_WIDTH, 0, 80, "Host"};
  EXPECT_EQ(SendMessage(view, LVM_INSERTCOLUMN, 0, reinterpret_cast<LPARAM>(&column)), 0);
  column.pszText = "Time";
  EXPECT_EQ(SendMessage(view, LVM_INSERTCOLUMN, 1, reinterpret_cast<LPARAM>(&column)), 1);
  const char* hosts[] = {"b", "c", "a"};
  for (int i = 0; i < 3; ++i) {
    // The item data falls as the index rises, 30 for "b", 20 for "c" and 10 for "a", so sorting by
    // data gives an order that neither insertion nor the text would give.
    LVITEM item{LVIF_TEXT | LVIF_PARAM, i, 0, 0, 0, const_cast<char*>(hosts[i]), 0, 0, 30 - 10 * i};
    ASSERT_EQ(SendMessage(view, LVM_INSERTITEM, 0, reinterpret_cast<LPARAM>(&item)), i);
    LVITEM sub{LVIF_TEXT, i, 1, 0, 0, const_cast<char*>("t"), 0, 0, 0};
    SendMessage(view, LVM_SETITEMTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&sub));
  }
  // Ascending by item data: 10 (a), 20 (c), 30 (b).
  SendMessage(view, LVM_SORTITEMS, 0, reinterpret_cast<LPARAM>(CompareData));
  char text[8];
  // The same structure and buffer serve each row: only iItem changes, and the text is added to
  // order before the next request overwrites it.
  LVITEM get{LVIF_TEXT | LVIF_PARAM, 0, 0, 0, 0, text, sizeof text, 0, 0};
  std::string order;
  for (int i = 0; i < 3; ++i) {
    get.iItem = i;
    SendMessage(view, LVM_GETITEM, 0, reinterpret_cast<LPARAM>(&get));
    order += text;
  }
  EXPECT_EQ(order, "acb");
  // A user's pick selects one row (single selection) and says so per changed row.
  SendMessage(view, detail::kAutoSelect, 2, 0);
  // Row 2 is already chosen here. Clearing now leaves only the two changes of the next pick: row 0
  // gaining the selection, then row 2 losing it.
  changes.clear();
  SendMessage(view, detail::kAutoSelect, 0, 0);
  EXPECT_EQ(SendMessage(view, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 0);
  EXPECT_EQ(SendMessage(view, LVM_GETSELECTEDCOUNT, 0, 0), 1);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].first, 0);
  EXPECT_EQ(changes[0].second & LVIS_SELECTED, LVIS_SELECTED);
  EXPECT_EQ(changes[1].first, 2);
  EXPECT_EQ(changes[1].second & LVIS_SELECTED, 0u);
  // The click is reported after the item changes, so a parent that reacts to it already finds the
  // new selection.
  EXPECT_EQ(notes.back(), NM_CLICK);
  LVFINDINFO find{LVFI_PARAM, nullptr, 20};
  // After the sort the rows hold 10, 20 and 30, so the data 20 is found at row 1.
  EXPECT_EQ(SendMessage(view, LVM_FINDITEM, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&find)), 1);
  // Out-of-range requests fail without touching anything.
  LVITEM bad{LVIF_TEXT, 7, 0, 0, 0, text, sizeof text, 0, 0};
  EXPECT_EQ(SendMessage(view, LVM_GETITEM, 0, reinterpret_cast<LPARAM>(&bad)), FALSE);
  // With three rows, 3 is the first index past the end, which is where a comparison that is off by
  // one would show.
  EXPECT_EQ(SendMessage(view, LVM_DELETEITEM, 3, 0), FALSE);
}

TEST_F(ControlsTest, TabsBarsToolbarAndStatus) {
  HWND tabs = Make(WC_TABCONTROL, 0, 13);
  for (const char* s : {"One", "Two"}) {
    TCITEM item{TCIF_TEXT, 0, 0, const_cast<char*>(s)};
    // Index 9 is beyond the end both times, so each tab is appended. The first one added becomes
    // the current tab without being selected.
    SendMessage(tabs, TCM_INSERTITEM, 9, reinterpret_cast<LPARAM>(&item));
  }
  EXPECT_EQ(SendMessage(tabs, TCM_GETCURSEL, 0, 0), 0);
  SendMessage(tabs, detail::kAutoSelect, 1, 0);
  EXPECT_EQ(SendMessage(tabs, TCM_GETCURSEL, 0, 0), 1);
  EXPECT_EQ(notes.back(), TCN_SELCHANGE);

  HWND progress = Make(PROGRESS_CLASS, 0, 14);
  SendMessage(progress, PBM_SETRANGE32, 0, 50);
  // The return value is the position before the call, 0. The 80 asked for shows only in the next
  // query, already cut to 50.
  EXPECT_EQ(SendMessage(progress, PBM_SETPOS, 80, 0), 0);
  EXPECT_EQ(SendMessage(progress, PBM_GETPOS, 0, 0), 50);  // held within the range

  HWND track = Make(TRACKBAR_CLASS, 0, 15);
  SendMessage(track, TBM_SETRANGE, TRUE, MAKELPARAM(1, 9));
  // The range is packed with its minimum in the low word and its maximum in the high word, 1 to 9,
  // so 12 is held at 9.
  SendMessage(track, detail::kAutoSelect, 12, 0);
  EXPECT_EQ(SendMessage(track, TBM_GETPOS, 0, 0), 9);

  HWND tools = Make(TOOLBARCLASSNAME, TBSTYLE_TOOLTIPS, 16);
  TBBUTTON buttons[3];
  buttons[0].idCommand = 501;
  buttons[0].iString = "Full screen";
  buttons[1].fsStyle = TBSTYLE_SEP;
  buttons[2].idCommand = 502;
  buttons[2].fsStyle = TBSTYLE_CHECK;
  buttons[2].iString = "Chat";
  SendMessage(tools, TB_ADDBUTTONS, 3, reinterpret_cast<LPARAM>(buttons));
  char tip[80];
  // The tip is looked up by command id and not by position: "Chat" is the third entry, after the
  // separator.
  SendMessage(tools, kToolbarGetTip, 502, reinterpret_cast<LPARAM>(tip));
  EXPECT_STREQ(tip, "Chat");
  // The command carries the button's id, 502, and not the toolbar's own 16. As a TBSTYLE_CHECK
  // button it also changes to checked on the click.
  SendMessage(tools, detail::kAutoClick, 502, 0);
  EXPECT_EQ(commands.back(), MAKEWPARAM(502, BN_CLICKED));
  EXPECT_TRUE(SendMessage(tools, TB_ISBUTTONCHECKED, 502, 0));
  SendMessage(tools, TB_ENABLEBUTTON, 501, FALSE);
  // A click on a disabled button returns zero, so the caller can tell that it had no effect.
  EXPECT_FALSE(SendMessage(tools, detail::kAutoClick, 501, 0));

  HWND status = Make(STATUSCLASSNAME, 0, 17);
  // These are right edges and not widths; -1 stretches the last part to the end of the bar. Two
  // parts make 5 an invalid index in the last check.
  int rights[] = {100, -1};
  SendMessage(status, SB_SETPARTS, 2, reinterpret_cast<LPARAM>(rights));
  SendMessage(status, SB_SETTEXT, 1, reinterpret_cast<LPARAM>("Connected"));
  char part[32];
  SendMessage(status, SB_GETTEXT, 1, reinterpret_cast<LPARAM>(part));
  EXPECT_STREQ(part, "Connected");
  EXPECT_FALSE(SendMessage(status, SB_SETTEXT, 5, reinterpret_cast<LPARAM>("x")));
}

TEST_F(ControlsTest, RichEditKeepsColouredRuns) {
  HWND rich = Make(RICHEDIT_CLASS, ES_MULTILINE | ES_READONLY, 18);
  auto append = [&](const char* text, COLORREF colour, bool bold) {
    SendMessage(rich, EM_SETSEL, static_cast<WPARAM>(-1), -1);
    const LRESULT size = GetWindowTextLength(rich);
    // An empty selection at the very end makes SCF_SELECTION set the format of the insertion
    // point, and the text inserted next takes it. The order is therefore caret, format, text: with
    // the format set last, the new text would get the colour of the run before it.
    SendMessage(rich, EM_SETSEL, static_cast<WPARAM>(size), size);
    CHARFORMAT cf;
    cf.dwMask = CFM_COLOR | CFM_BOLD;
    cf.crTextColor = colour;
    cf.dwEffects = bold ? CFE_BOLD : 0;
    SendMessage(rich, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&cf));
    SendMessage(rich, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text));
  };
  append("<me>: ", RGB(0, 0, 255), true);
  append("hello\r\n", RGB(0, 0, 0), false);
  append("<peer>: hi", RGB(255, 0, 0), false);
  const std::vector<RichTextRun> runs = GetRichEditRuns(rich);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].text, "<me>: ");
  EXPECT_EQ(runs[0].colour, RGB(0, 0, 255));
  EXPECT_TRUE(runs[0].bold);
  EXPECT_EQ(runs[1].text, "hello\r\n");
  EXPECT_EQ(runs[2].colour, RGB(255, 0, 0));
  EXPECT_EQ(Text(rich), "<me>: hello\r\n<peer>: hi");
  // Read-only: typing does nothing, replacement from code still works.
  SendMessage(rich, detail::kAutoType, 0, reinterpret_cast<LPARAM>("x"));
  // The three pieces have 6, 7 and 10 characters, with "\r\n" counted as two, which makes 23.
  EXPECT_EQ(GetWindowTextLength(rich), 23);
  // Recolouring a selection splits the run.
  SendMessage(rich, EM_SETSEL, 0, 1);
  CHARFORMAT green;
  green.dwMask = CFM_COLOR;
  green.crTextColor = RGB(0, 128, 0);
  SendMessage(rich, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&green));
  EXPECT_EQ(GetRichEditRuns(rich).size(), 4u);
}

TEST_F(ControlsTest, TrayIconAddModifyBalloonClickDelete) {
  std::vector<std::pair<WPARAM, LPARAM>> callbacks;
  // Keeps only the message number that the icon registers as its callback below. The handler is a
  // local that the window refers to, so the window is destroyed before the test ends.
  uitest::Handler handler = [&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (message == WM_APP + 7) callbacks.push_back({wParam, lParam});
    return DefWindowProc(hwnd, message, wParam, lParam);
  };
  HWND owner = uitest::MakeWindow(&handler);
  NOTIFYICONDATA data;
  data.hWnd = owner;
  data.uID = 3;
  data.uFlags = NIF_MESSAGE | NIF_TIP;
  data.uCallbackMessage = WM_APP + 7;
  std::snprintf(data.szTip, sizeof data.szTip, "%s", "Orvane");
  EXPECT_TRUE(Shell_NotifyIcon(NIM_ADD, &data));
  EXPECT_FALSE(Shell_NotifyIcon(NIM_ADD, &data));  // already there
  data.uFlags = NIF_INFO;
  std::snprintf(data.szInfo, sizeof data.szInfo, "%s", "A viewer connected");
  std::snprintf(data.szInfoTitle, sizeof data.szInfoTitle, "%s", "Orvane");
  EXPECT_TRUE(Shell_NotifyIcon(NIM_MODIFY, &data));
  auto icons = GetTrayIcons();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].tip, "Orvane");
  EXPECT_EQ(icons[0].balloonText, "A viewer connected");
  // The click reaches the owner through its message queue, so the loop below has to empty the
  // queue before the callbacks are counted.
  EXPECT_TRUE(ClickTrayIcon(owner, 3, WM_RBUTTONUP));
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
  ASSERT_EQ(callbacks.size(), 2u);
  // In each callback wParam is the icon's uID, 3, and lParam is the event. The balloon's notice
  // comes first because NIM_MODIFY ran before the click.
  EXPECT_EQ(callbacks[0], (std::pair<WPARAM, LPARAM>{3, NIN_BALLOONSHOW}));
  EXPECT_EQ(callbacks[1], (std::pair<WPARAM, LPARAM>{3, WM_RBUTTONUP}));
  // A tip field without a terminating zero is read only to its end.
  std::memset(data.szTip, 'x', sizeof data.szTip);
  data.uFlags = NIF_TIP;
  EXPECT_TRUE(Shell_NotifyIcon(NIM_MODIFY, &data));
  EXPECT_EQ(GetTrayIcons()[0].tip.size(), sizeof data.szTip);
  EXPECT_TRUE(Shell_NotifyIcon(NIM_DELETE, &data));
  EXPECT_FALSE(Shell_NotifyIcon(NIM_DELETE, &data));
  // Once removed, the icon can no longer be clicked, although its owner window still exists.
  EXPECT_FALSE(ClickTrayIcon(owner, 3, WM_RBUTTONUP));
  DestroyWindow(owner);
}

// A 32-bit top-down bitmap of the colours (0x00RRGGBB), row by row.
HBITMAP MakeBitmap(int width, int height, const std::vector<std::uint32_t>& rgb) {
  BITMAPINFO info;
  info.bmiHeader.biWidth = width;
  // A negative height makes row 0 the top one, so the vector reads in the same order as the
  // picture.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, info, DIB_RGB_COLORS, &bits);
  // Copies row by row, each row starting at the bitmap's own stride. The vector must hold width *
  // height colours. If creation fails nothing is copied and the null handle is returned; otherwise
  // the caller owns the bitmap and deletes it.
  if (bitmap != nullptr && bits != nullptr)
    for (int y = 0; y < height; ++y)
      std::memcpy(static_cast<std::uint8_t*>(bits) + DibStride(width, 32) * static_cast<std::size_t>(y),
                  &rgb[static_cast<std::size_t>(y * width)], static_cast<std::size_t>(width) * 4);
  return bitmap;
}

TEST(ImageList, CutsBitmapsIntoImagesAndDrawsThemWithoutTheMaskColour) {
  constexpr std::uint32_t kMagenta = 0xFF00FF, kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF;
  // Images are 4 by 4, so the width of each bitmap added is divided by 4. There is room for two at
  // first, yet four are added below, so the list has to grow.
  HIMAGELIST list = ImageList_Create(4, 4, ILC_COLOR32 | ILC_MASK, 2, 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(ImageList_Create(0, 4, ILC_COLOR32, 1, 0), nullptr);
  // Two images side by side: red with one masked pixel, then green.
  std::vector<std::uint32_t> strip(8 * 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) strip[static_cast<std::size_t>(y * 8 + x)] = x < 4 ? kRed : kGreen;
  // Row 1, column 1 of the first image, the single pixel that should not be drawn.
  strip[1 * 8 + 1] = kMagenta;
  HBITMAP two = MakeBitmap(8, 4, strip), narrow = MakeBitmap(3, 4, std::vector<std::uint32_t>(12, kRed));
  EXPECT_EQ(ImageList_AddMasked(list, two, RGB(0xFF, 0x00, 0xFF)), 0);
  EXPECT_EQ(ImageList_AddMasked(list, two, RGB(0xFF, 0x00, 0xFF)), 2);  // the next ones' first index
  EXPECT_EQ(ImageList_AddMasked(list, narrow, RGB(0xFF, 0x00, 0xFF)), -1);  // narrower than one image
  // Two from each of the successful adds. The refused narrow bitmap must leave the count alone.
  EXPECT_EQ(ImageList_GetImageCount(list), 4);
  int cx = 0, cy = 0;
  EXPECT_TRUE(ImageList_GetIconSize(list, &cx, &cy));
  EXPECT_EQ(std::make_pair(cx, cy), std::make_pair(4, 4));

  // Drawn on blue: the masked pixel leaves the ground; an image beyond the list draws nothing.
  HBITMAP ground = MakeBitmap(10, 10, std::vector<std::uint32_t>(100, kBlue));
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, ground);
  EXPECT_TRUE(ImageList_Draw(list, 0, dc, 2, 2, ILD_TRANSPARENT));
  EXPECT_TRUE(ImageList_Draw(list, 1, dc, 6, 6, ILD_TRANSPARENT));
  // Valid indexes are 0 to 3, so 4 is the first one past the end.
  EXPECT_FALSE(ImageList_Draw(list, 4, dc, 0, 0, ILD_TRANSPARENT));
  // The first image covers 2 to 5 in both directions and the second 6 to 9. The masked pixel at
  // (1, 1) of the first therefore falls on (3, 3), and (5, 5) and (6, 6) are the corners where the
  // two images meet.
  EXPECT_EQ(GetPixel(dc, 2, 2), RGB(0xFF, 0, 0));
  EXPECT_EQ(GetPixel(dc, 3, 3), RGB(0, 0, 0xFF));  // the masked one
  EXPECT_EQ(GetPixel(dc, 5, 5), RGB(0xFF, 0, 0));
  EXPECT_EQ(GetPixel(dc, 6, 6), RGB(0, 0xFF, 0));
  EXPECT_EQ(GetPixel(dc, 1, 1), RGB(0, 0, 0xFF));
  // The bitmap the context had at first goes back before anything is deleted, because GDI does not
  // delete a bitmap that is still selected into a context.
  SelectObject(dc, old);
  DeleteDC(dc);
  for (HBITMAP b : {two, narrow, ground}) DeleteObject(b);

  EXPECT_TRUE(ImageList_Destroy(list));
  EXPECT_FALSE(ImageList_Destroy(list));  // a stale handle is refused, not followed
  EXPECT_EQ(ImageList_GetImageCount(list), 0);
}

}  // namespace
