// Combo boxes of a dialog on an Xvfb display with openbox, driven by real X events (xdotool): the
// list opened by a click and by keys, mapped under the field and drawn there, hover, picks by
// the pointer and by keys, Escape and a press outside cancelling, the wheel and the list's bar.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/win/ui/DisplayFixture.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/PenBrush.h"
#include "win/ui/ComboList.h"
#include "win/ui/ControlBase.h"
#include "win/ui/ControlPaint.h"
#include "win/ui/ScrollBars.h"

namespace {

using namespace win;
using uitest::Eventually;

constexpr int kDrives = 301, kHosts = 302, kPath = 303, kFolders = 304, kPartner = 305;
constexpr int kHostCount = 40;

const DialogItemTemplate kComboItems[] = {
    {"COMBOBOX", kDrives, WS_VISIBLE | WS_TABSTOP | CBS_DROPDOWNLIST | WS_VSCROLL, 0, 4, 4, 100, 100, {"", ""}},
    {"COMBOBOX", kHosts, WS_VISIBLE | WS_TABSTOP | CBS_DROPDOWNLIST | WS_VSCROLL, 0, 120, 4, 80, 100, {"", ""}},
    // Where the drives' template reaches: the field is one row high, so this is the edit's.
    {"EDIT", kPath, WS_VISIBLE | WS_TABSTOP | WS_BORDER, 0, 4, 24, 100, 12, {"", ""}},
    {"COMBOBOX", kFolders, WS_VISIBLE | WS_TABSTOP | CBS_DROPDOWNLIST | WS_VSCROLL, 0, 120, 24, 80, 60, {"", ""}},
    // An editable one: its text is typed.
    {"COMBOBOX", kPartner, WS_VISIBLE | WS_TABSTOP | CBS_DROPDOWN | WS_VSCROLL, 0, 4, 42, 100, 40, {"", ""}},
    {"BUTTON", IDOK, WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 4, 60, 40, 14, {"OK", "OK"}},
    {"BUTTON", IDCANCEL, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 48, 60, 40, 14, {"Cancel", "Cancel"}},
};
const DialogTemplate kCombosDialog{902, WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 0, 40, 40, 210, 80,
                                   {"Combos", "Combos"}, "", 8, kComboItems};

const char* const kFolderNames[] = {"Music", "Desktop", "documents", "Network", "Downloads"};

// The notifications the dialog heard from its combo boxes, with the selection at the time.
struct Notice {
  int id;
  UINT code;
  int selected;
  bool operator==(const Notice&) const = default;
};
std::mutex g_noticesLock;
std::vector<Notice> g_notices;

std::vector<Notice> NoticesFrom(int id) {
  std::lock_guard<std::mutex> guard(g_noticesLock);
  std::vector<Notice> out;
  std::copy_if(g_notices.begin(), g_notices.end(), std::back_inserter(out), [&](const Notice& h) { return h.id == id; });
  return out;
}

void ClearNotices() {
  std::lock_guard<std::mutex> guard(g_noticesLock);
  g_notices.clear();
}

INT_PTR CombosProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    for (const char* drive : {"C:", "D:", "E:"})
      SendDlgItemMessage(dialog, kDrives, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(drive));
    for (int i = 0; i < kHostCount; ++i) {
      const std::string host = "host " + std::to_string(i);
      SendDlgItemMessage(dialog, kHosts, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(host.c_str()));
    }
    for (const char* folder : kFolderNames)
      SendDlgItemMessage(dialog, kFolders, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(folder));
    for (const char* partner : {"123 456 789", "987"})
      SendDlgItemMessage(dialog, kPartner, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(partner));
    SendDlgItemMessage(dialog, kDrives, CB_SETCURSEL, 0, 0);
    SendDlgItemMessage(dialog, kFolders, CB_SETCURSEL, 0, 0);
    SendDlgItemMessage(dialog, kHosts, CB_SETCURSEL, 0, 0);
    return TRUE;
  }
  if (message == WM_COMMAND && (LOWORD(wParam) == kDrives || LOWORD(wParam) == kHosts || LOWORD(wParam) == kPath ||
                                LOWORD(wParam) == kFolders || LOWORD(wParam) == kPartner)) {
    const int selected = LOWORD(wParam) == kPath
                             ? -1
                             : static_cast<int>(SendMessage(reinterpret_cast<HWND>(lParam), CB_GETCURSEL, 0, 0));
    std::lock_guard<std::mutex> guard(g_noticesLock);
    g_notices.push_back(Notice{LOWORD(wParam), HIWORD(wParam), selected});
    return TRUE;
  }
  return FALSE;
}

class ComboWindowTest : public uitest::DisplayFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Begin(true));
    ClearNotices();
    dialog_ = RunDialog(kCombosDialog, CombosProc, "Combos");
    ASSERT_NE(dialog_, nullptr);
  }

  HWND Item(int id) { return GetDlgItem(dialog_, id); }
  int Selected(int id) { return static_cast<int>(SendMessage(Item(id), CB_GETCURSEL, 0, 0)); }
  bool Dropped(int id) { return SendMessage(Item(id), CB_GETDROPPEDSTATE, 0, 0) == TRUE; }
  // The combo box's list is open and has its X window.
  bool ListOnScreen(int id) {
    HWND list = uitest::OpenComboList();
    return Dropped(id) && list != nullptr && PresenterXWindow(list) != 0;
  }
  nlohmann::json Describe(int id) { return uitest::Described(Item(id)); }
  // The list's X window is mapped over everything (no window manager's frame) at rect.
  bool MappedAt(HWND list, const RECT& rect) {
    const Window xwin = PresenterXWindow(list);
    XWindowAttributes a;
    if (xwin == 0 || !XGetWindowAttributes(dpy_, xwin, &a) || a.map_state != IsViewable) return false;
    return a.override_redirect == True && a.x == rect.left && a.y == rect.top && a.width == rect.right - rect.left &&
           a.height == rect.bottom - rect.top;
  }
  // A screen point in a shown row of the open list (0: the first in view), near its right end
  // where no text is.
  static POINT RowPoint(HWND list, int shown) {
    RECT r, client;
    GetLayerWindowRect(list, &r);
    GetClientRect(list, &client);
    return POINT{r.left + client.right - 6, r.top + 1 + shown * detail::kRowHeight + detail::kRowHeight / 2};
  }
  static unsigned long Screen(int colour) {
    const COLORREF c = GetSysColor(colour);
    return (static_cast<unsigned long>(GetRValue(c)) << 16) | (GetGValue(c) << 8) | GetBValue(c);
  }
  void Keys(const std::string& keys) {
    std::vector<std::string> args{"key", "--delay", "40"};
    for (std::string rest = keys; !rest.empty();) {
      const std::size_t space = rest.find(' ');
      args.push_back(rest.substr(0, space));
      rest = space == std::string::npos ? "" : rest.substr(space + 1);
    }
    Xdotool(args);
  }

  // The folders' combo box focused by a click, its list closed again.
  void FocusFolders() {
    Click(CentreOf(Item(kFolders)));
    ASSERT_TRUE(Eventually([&] { return ListOnScreen(kFolders); }));
    Keys("Escape");
    ASSERT_TRUE(Eventually([&] { return !Dropped(kFolders); }));
  }

  HWND dialog_ = nullptr;
};

TEST_F(ComboWindowTest, ClickOpensTheListUnderTheFieldHoverHighlightsAndAClickOnARowPicksIt) {
  HWND combo = Item(kDrives);
  RECT field;
  GetLayerWindowRect(combo, &field);
  ASSERT_EQ(field.bottom - field.top, detail::kRowHeight + 2 * detail::kBoxInset);
  // The press opens the list; its release, on the field, leaves it open.
  MoveTo(CentreOf(combo));
  Xdotool({"mousedown", "1"});
  ASSERT_TRUE(Eventually([&] { return Dropped(kDrives); }));
  HWND list = uitest::OpenComboList();
  ASSERT_NE(list, nullptr);
  const RECT want{field.left, field.bottom, field.right, field.bottom + 3 * detail::kRowHeight + 2};
  EXPECT_TRUE(Eventually([&] { return MappedAt(list, want) && ScreenMatchesPicture(list); }));
  Xdotool({"mouseup", "1"});
  // The current item is highlighted on the screen, the others are not.
  EXPECT_EQ(PixelAt(RowPoint(list, 0)), Screen(COLOR_HIGHLIGHT));
  EXPECT_EQ(PixelAt(RowPoint(list, 1)), Screen(COLOR_WINDOW));
  MoveTo(RowPoint(list, 2));
  EXPECT_TRUE(Eventually([&] { return Describe(kDrives)["hot"] == 2 && PixelAt(RowPoint(list, 2)) == Screen(COLOR_HIGHLIGHT); }));
  EXPECT_EQ(PixelAt(RowPoint(list, 0)), Screen(COLOR_WINDOW));
  Xdotool({"click", "1"});
  ASSERT_TRUE(Eventually([&] { return !Dropped(kDrives) && PresenterXWindow(list) == 0; }));
  EXPECT_EQ(detail::TextOf(combo), "E:");
  EXPECT_EQ(NoticesFrom(kDrives), (std::vector<Notice>{{kDrives, CBN_DROPDOWN, 0}, {kDrives, CBN_SELENDOK, 2},
                                                    {kDrives, CBN_SELCHANGE, 2}, {kDrives, CBN_CLOSEUP, 2}}));

  // What lies where the template reached is the edit's, not the field's; the next click there
  // reaches it (the press that opened the list holds no window any more).
  POINT underTemplate = CentreOf(Item(kPath));
  ScreenToClient(dialog_, &underTemplate);
  EXPECT_EQ(ChildWindowFromPointDeep(dialog_, underTemplate), Item(kPath));
  Click(CentreOf(Item(kPath)));
  EXPECT_TRUE(Eventually([&] { return NoticesFrom(kPath) == std::vector<Notice>{{kPath, EN_SETFOCUS, -1}}; }));
  EXPECT_FALSE(Dropped(kDrives));

  // Opened again, a press outside (on the other combo box) closes it unchanged; so does a second
  // press on the field.
  for (HWND outside : {Item(kHosts), combo}) {
    SCOPED_TRACE(detail::ClassOf(outside));
    ClearNotices();
    Click(CentreOf(combo));
    ASSERT_TRUE(Eventually([&] { return ListOnScreen(kDrives); }));
    Click(CentreOf(outside));
    ASSERT_TRUE(Eventually([&] { return !Dropped(kDrives) && NoticesFrom(kDrives).size() == 3; }));
    EXPECT_EQ(Selected(kDrives), 2);
    EXPECT_EQ(NoticesFrom(kDrives), (std::vector<Notice>{{kDrives, CBN_DROPDOWN, 2}, {kDrives, CBN_SELENDCANCEL, 2},
                                                      {kDrives, CBN_CLOSEUP, 2}}));
  }
}

struct ComboKeyCase {
  const char* name;
  const char* keys;  // the first opens the list
  int selected;      // after (0 before)
  bool picked;
};

TEST_F(ComboWindowTest, KeysOpenTheListMoveItsHighlightAndPickOrCancel) {
  const ComboKeyCase cases[] = {
      {"Alt+Down, Down, Enter", "alt+Down Down Return", 1, true},
      {"F4, Down, Escape", "F4 Down Escape", 0, false},
      {"F4, End, F4", "F4 End F4", 2, true},
      {"Alt+Down, Down, Down, Up, Alt+Up", "alt+Down Down Down Up alt+Up", 1, true},
  };
  for (const ComboKeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    SendMessage(Item(kDrives), CB_SETCURSEL, 0, 0);
    ClearNotices();
    const std::string keys = c.keys;
    Keys(keys.substr(0, keys.find(' ')));
    ASSERT_TRUE(Eventually([&] { return ListOnScreen(kDrives); }));
    Keys(keys.substr(keys.find(' ') + 1));
    ASSERT_TRUE(Eventually([&] { return !Dropped(kDrives) && !NoticesFrom(kDrives).empty() &&
                                        NoticesFrom(kDrives).back().code == CBN_CLOSEUP; }));
    EXPECT_EQ(Selected(kDrives), c.selected);
    const std::vector<Notice> picked{{kDrives, CBN_DROPDOWN, 0}, {kDrives, CBN_SELENDOK, c.selected},
                                    {kDrives, CBN_SELCHANGE, c.selected}, {kDrives, CBN_CLOSEUP, c.selected}};
    const std::vector<Notice> cancelled{{kDrives, CBN_DROPDOWN, 0}, {kDrives, CBN_SELENDCANCEL, 0},
                                       {kDrives, CBN_CLOSEUP, 0}};
    EXPECT_EQ(NoticesFrom(kDrives), c.picked ? picked : cancelled);
    EXPECT_FALSE(dialogThread_->Done());  // Enter and Escape were the list's, not the dialog's
  }
}

TEST_F(ComboWindowTest, LongListScrollsByTheWheelAndItsBarAndARowShownThereIsPicked) {
  HWND combo = Item(kHosts);
  Click(CentreOf(combo));
  ASSERT_TRUE(Eventually([&] { return ListOnScreen(kHosts); }));
  HWND list = uitest::OpenComboList();
  RECT field, r;
  GetLayerWindowRect(combo, &field);
  GetLayerWindowRect(list, &r);
  EXPECT_EQ(r.bottom - r.top, detail::kComboListRows * detail::kRowHeight + 2);
  EXPECT_TRUE(ScrollBarShown(list, SB_VERT));
  EXPECT_TRUE(Eventually([&] { return ScreenMatchesPicture(list); }));
  MoveTo(RowPoint(list, 3));
  Xdotool({"click", "--repeat", "2", "--delay", "30", "5"});  // two notches down: three rows each
  ASSERT_TRUE(Eventually([&] { return Describe(kHosts)["top"] == 6; })) << Describe(kHosts).dump();
  MoveTo(POINT{r.right - kScrollBarThickness / 2, r.bottom - kScrollBarThickness / 2});  // the bar's down arrow
  Xdotool({"click", "1"});
  ASSERT_TRUE(Eventually([&] { return Describe(kHosts)["top"] == 7; })) << Describe(kHosts).dump();
  EXPECT_TRUE(Dropped(kHosts));  // a press on the bar is the list's own
  EXPECT_TRUE(Eventually([&] { return GetScrollPos(list, SB_VERT) == 7 && ScreenMatchesPicture(list); }));
  Click(RowPoint(list, 0));
  ASSERT_TRUE(Eventually([&] { return !Dropped(kHosts); }));
  EXPECT_EQ(Selected(kHosts), 7);
  EXPECT_EQ(detail::TextOf(combo), "host 7");
}

struct LetterCase {
  const char* name;
  const char* keys;   // typed one by one on the closed list (after F4 on the open one)
  int selected;       // the item current after them (0, "Music", before)
  int changes;        // the letters that moved the selection on the closed list
};

// As on Windows: a letter picks the next item after the current one that starts with it, without
// regard to case, wrapping round; a letter no item starts with changes nothing.
const LetterCase kLetterCases[] = {
    {"d", "d", 1, 1},
    {"d d", "d d", 2, 2},
    {"D D D (shifted)", "D D D", 4, 3},
    {"d d d d wraps round", "d d d d", 1, 4},
    {"n", "n", 3, 1},
    {"d m back to the first", "d m", 0, 2},
    {"x matches nothing", "x", 0, 0},
};

TEST_F(ComboWindowTest, ALetterPicksTheNextItemStartingWithItOnTheClosedList) {
  FocusFolders();
  for (const LetterCase& c : kLetterCases) {
    SCOPED_TRACE(c.name);
    SendMessage(Item(kFolders), CB_SETCURSEL, 0, 0);
    ClearNotices();
    Keys(c.keys);
    Keys("F4");  // a sure end: the list opens after every letter was handled
    ASSERT_TRUE(Eventually([&] { return Dropped(kFolders); }));
    EXPECT_EQ(Selected(kFolders), c.selected);
    EXPECT_EQ(detail::TextOf(Item(kFolders)), kFolderNames[c.selected]);
    // One CBN_SELCHANGE for each letter that moved the selection, none for the others.
    const auto notices = NoticesFrom(kFolders);
    EXPECT_EQ(std::count_if(notices.begin(), notices.end(), [](const Notice& n) { return n.code == CBN_SELCHANGE; }),
              c.changes);
    Keys("Escape");
    ASSERT_TRUE(Eventually([&] { return !Dropped(kFolders); }));
  }
  EXPECT_FALSE(dialogThread_->Done());
}

TEST_F(ComboWindowTest, ALetterMovesTheOpenListsHighlightAndEnterPicksIt) {
  FocusFolders();
  for (const LetterCase& c : kLetterCases) {
    SCOPED_TRACE(c.name);
    SendMessage(Item(kFolders), CB_SETCURSEL, 0, 0);
    ClearNotices();
    Keys("F4");
    ASSERT_TRUE(Eventually([&] { return ListOnScreen(kFolders); }));
    Keys(c.keys);
    HWND list = uitest::OpenComboList();
    ASSERT_TRUE(Eventually([&] { return Describe(kFolders)["hot"] == c.selected; })) << Describe(kFolders).dump();
    // Only the highlight moved; the selection waits for the pick.
    EXPECT_EQ(Selected(kFolders), 0);
    EXPECT_TRUE(Eventually([&] {
      return PixelAt(RowPoint(list, c.selected)) == Screen(COLOR_HIGHLIGHT) &&
             (c.selected == 0 || PixelAt(RowPoint(list, 0)) == Screen(COLOR_WINDOW));
    }));
    Keys("Return");
    ASSERT_TRUE(Eventually([&] { return !Dropped(kFolders); }));
    EXPECT_EQ(Selected(kFolders), c.selected);
    EXPECT_EQ(detail::TextOf(Item(kFolders)), kFolderNames[c.selected]);
  }
  EXPECT_FALSE(dialogThread_->Done());  // Enter was the list's
}

}  // namespace

namespace {

// The editable combo box's text as the dialog reads it, and its field's selection.
struct FieldState {
  std::string text;
  DWORD start, end;
  bool operator==(const FieldState&) const = default;
};
std::ostream& operator<<(std::ostream& out, const FieldState& f) {
  return out << '"' << f.text << "\" [" << f.start << ", " << f.end << "]";
}

FieldState FieldOf(HWND dialog) {
  char text[64] = {};
  GetDlgItemText(dialog, kPartner, text, sizeof text);
  DWORD start = 0, end = 0;
  SendDlgItemMessage(dialog, kPartner, CB_GETEDITSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  return FieldState{text, start, end};
}

}  // namespace

TEST_F(ComboWindowTest, AnEditableFieldTakesTheEditKeysTheClipboardAndStillOpensItsList) {
  Click(CentreOf(Item(kPartner)));
  Keys("1 2 3 4 5 6");
  ASSERT_TRUE(Eventually([&] { return FieldOf(dialog_) == FieldState{"123456", 6, 6}; })) << FieldOf(dialog_);
  const struct {
    const char* keys;
    FieldState after;
  } steps[] = {
      {"Home", {"123456", 0, 0}},           {"Right Right", {"123456", 2, 2}},
      {"x", {"12x3456", 3, 3}},             {"shift+End", {"12x3456", 3, 7}},
      {"BackSpace", {"12x", 3, 3}},         {"shift+Home", {"12x", 0, 3}},
      {"Left", {"12x", 0, 0}},              {"ctrl+a", {"12x", 0, 3}},
      {"9", {"9", 1, 1}},                   {"ctrl+a ctrl+c Delete", {"", 0, 0}},
      {"ctrl+v ctrl+v", {"99", 2, 2}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.keys);
    Keys(step.keys);
    EXPECT_TRUE(Eventually([&] { return FieldOf(dialog_) == step.after; })) << FieldOf(dialog_);
  }
  // A person's edits are the box's own: CBN_EDITCHANGE, no item current.
  const std::vector<Notice> notices = NoticesFrom(kPartner);
  EXPECT_TRUE(std::any_of(notices.begin(), notices.end(), [](const Notice& n) { return n.code == CBN_EDITCHANGE; }));
  EXPECT_EQ(Selected(kPartner), -1);
  // The list's keys still reach the box from its field; a pick fills the field, selected.
  Keys("F4");
  ASSERT_TRUE(Eventually([&] { return ListOnScreen(kPartner); }));
  Keys("Down Return");
  EXPECT_TRUE(Eventually([&] { return !Dropped(kPartner) && FieldOf(dialog_) == FieldState{"123 456 789", 0, 11}; }))
      << FieldOf(dialog_);
  EXPECT_FALSE(dialogThread_->Done());  // Enter was the list's, not the dialog's
  // Tab leaves the field for the next stop (from there on typing does not reach it), Shift+Tab
  // comes back to it with its text selected.
  Keys("Tab 7");
  Keys("shift+Tab");
  EXPECT_TRUE(Eventually([&] { return FieldOf(dialog_) == FieldState{"123 456 789", 0, 11}; })) << FieldOf(dialog_);
  Keys("8");
  EXPECT_TRUE(Eventually([&] { return FieldOf(dialog_) == FieldState{"8", 1, 1}; })) << FieldOf(dialog_);
}
