// Controls of a dialog on an Xvfb display with openbox, driven by real X events (xdotool): the edit's
// caret, selection, keys and the X CLIPBOARD (read by xclip); the dialog's Tab, mnemonics and
// Escape; labels of disabled fields and round radio buttons as drawn; Escape in a plain window's
// control; the settings sheet's tabs whole in both languages.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "res/Resources.h"
#include "res/dialogs.h"
#include "res/resource.h"
#include "tests/unit/win/ui/DisplayFixture.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/PenBrush.h"
#include "win/gdi/Text.h"
#include "win/res/Strings.h"
#include "win/ui/Attention.h"
#include "win/ui/Clipboard.h"
#include "win/ui/CommonControls.h"
#include "win/ui/ControlBase.h"
#include "win/ui/ControlPaint.h"
#include "win/ui/PropertySheet.h"
#include "win/ui/ScrollBars.h"

namespace {

using namespace win;
using uitest::Eventually;

constexpr int kName = 101, kDigits = 102, kSecret = 103, kConfirm = 104, kApply = 105, kRadio = 106, kCheck = 107;
constexpr DWORD kItem = WS_VISIBLE | WS_TABSTOP;

const DialogItemTemplate kItems[] = {
    {"STATIC", -1, WS_VISIBLE, 0, 4, 6, 40, 10, {"&Name:", "&Name:"}},
    {"EDIT", kName, kItem | WS_BORDER | ES_AUTOHSCROLL, 0, 48, 4, 120, 12, {"", ""}},
    {"STATIC", -1, WS_VISIBLE, 0, 4, 22, 40, 10, {"&Digits:", "&Digits:"}},
    {"EDIT", kDigits, kItem | WS_BORDER | ES_NUMBER, 0, 48, 20, 60, 12, {"", ""}},
    {"STATIC", -1, WS_VISIBLE, 0, 4, 38, 40, 10, {"Se&cret:", "Se&cret:"}},
    {"EDIT", kSecret, kItem | WS_BORDER | ES_PASSWORD, 0, 48, 36, 60, 12, {"", ""}},
    {"STATIC", -1, WS_VISIBLE, 0, 4, 54, 40, 10, {"Confirm:", "Confirm:"}},
    {"EDIT", kConfirm, kItem | WS_BORDER | WS_DISABLED, 0, 48, 52, 60, 12, {"", ""}},
    {"BUTTON", kRadio, kItem | BS_AUTORADIOBUTTON | WS_GROUP, 0, 120, 20, 50, 10, {"One", "One"}},
    {"BUTTON", kCheck, kItem | BS_AUTOCHECKBOX | WS_GROUP, 0, 120, 36, 50, 10, {"Two", "Two"}},
    {"BUTTON", kApply, kItem | BS_PUSHBUTTON, 0, 120, 70, 40, 14, {"&Apply", "&Apply"}},
    {"BUTTON", IDOK, kItem | BS_DEFPUSHBUTTON, 0, 4, 70, 40, 14, {"OK", "OK"}},
    {"BUTTON", IDCANCEL, kItem | BS_PUSHBUTTON, 0, 48, 70, 40, 14, {"Cancel", "Cancel"}},
};
const DialogTemplate kDialog{900, WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 0, 40, 40, 180, 90,
                             {"Edits", "Edits"}, "", 8, kItems};

// What the dialog's procedure saw: the edit that took the focus last and the commands.
std::atomic<int> g_focused{0};
std::mutex g_lock;
std::vector<int> g_commands;

INT_PTR EditsProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  if (message != WM_COMMAND) return FALSE;
  if (HIWORD(wParam) == EN_SETFOCUS) g_focused = LOWORD(wParam);
  if (HIWORD(wParam) != BN_CLICKED) return FALSE;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_commands.push_back(LOWORD(wParam));
  }
  if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) EndDialog(dialog, LOWORD(wParam));
  return TRUE;
}

bool Commanded(int id) {
  std::lock_guard<std::mutex> guard(g_lock);
  return std::find(g_commands.begin(), g_commands.end(), id) != g_commands.end();
}

struct KeyCase {
  const char* text;
  DWORD start, end;  // the selection before
  std::vector<std::string> keys;
  const char* after;
  DWORD afterStart, afterEnd;
};

class ControlsWindowTest : public uitest::DisplayFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Begin(true));
    g_focused = 0;
    g_commands.clear();
    dialog_ = RunDialog(kDialog, EditsProc, "Edits");
    ASSERT_NE(dialog_, nullptr);
    name_ = GetDlgItem(dialog_, kName);
  }

  std::string Text(HWND edit) {
    char buffer[256] = {};
    SendMessage(edit, WM_GETTEXT, sizeof buffer, reinterpret_cast<LPARAM>(buffer));
    return buffer;
  }
  std::pair<DWORD, DWORD> Selection(HWND edit) {
    DWORD a = 0, b = 0;
    SendMessage(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&a), reinterpret_cast<LPARAM>(&b));
    return {a, b};
  }
  bool Holds(HWND edit, const std::string& text, DWORD a, DWORD b) {
    return Eventually([&] { return Text(edit) == text && Selection(edit) == std::pair<DWORD, DWORD>(a, b); });
  }
  void Key(const std::string& keys) { Keys({keys}); }
  void RunKeys(const std::vector<KeyCase>& cases);
  void Keys(const std::vector<std::string>& keys) {  // one program for all of them
    std::vector<std::string> args{"key", "--delay", "20"};
    args.insert(args.end(), keys.begin(), keys.end());
    Xdotool(args);
  }

  // The screen point just right of the boundary after the first n bytes of the edit's text.
  POINT At(HWND edit, const std::string& text, std::size_t n) {
    RECT r;
    GetLayerWindowRect(edit, &r);
    const HDC hdc = CreateCompatibleDC(nullptr);
    const int x = TextXFromIndex(hdc, text.c_str(), static_cast<int>(text.size()), static_cast<int>(n));
    DeleteDC(hdc);
    return POINT{r.left + 2 + x + 1, (r.top + r.bottom) / 2};
  }
  // A drag of the first button from one point to another, by real X events.
  void Drag(POINT from, POINT to) {
    Xdotool({"mousemove", std::to_string(from.x), std::to_string(from.y)});
    Xdotool({"mousedown", "1"});
    Xdotool({"mousemove", std::to_string(to.x), std::to_string(to.y)});
    Xdotool({"mouseup", "1"});
  }
  // The X double-click: two presses of the first button at the point.
  void DoubleClick(POINT at) {
    Xdotool({"mousemove", std::to_string(at.x), std::to_string(at.y)});
    Xdotool({"click", "--repeat", "2", "--delay", "60", "1"});
  }

  // How many pixels of the screen within the window are exactly the colour.
  int CountColour(HWND hwnd, COLORREF colour) {
    RECT r;
    GetLayerWindowRect(hwnd, &r);
    XImage* image = XGetImage(dpy_, Root(), r.left, r.top, static_cast<unsigned>(r.right - r.left),
                              static_cast<unsigned>(r.bottom - r.top), AllPlanes, ZPixmap);
    if (image == nullptr) return -1;
    const unsigned long want = (GetRValue(colour) << 16) | (GetGValue(colour) << 8) | GetBValue(colour);
    int count = 0;
    for (int y = 0; y < r.bottom - r.top; ++y)
      for (int x = 0; x < r.right - r.left; ++x) count += (XGetPixel(image, x, y) & 0xFFFFFF) == want ? 1 : 0;
    XDestroyImage(image);
    return count;
  }
  unsigned long PixelAt(int x, int y) {
    XImage* image = XGetImage(dpy_, Root(), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return 0xFFFFFFFF;
    const unsigned long p = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return p;
  }
  static unsigned long Rgb(COLORREF c) { return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c); }

  std::string ClipboardOnDisplay(const char* selection = "clipboard") {
    const peers::RunResult r = peers::Run({"xclip", "-selection", selection, "-o"}, xvfb_->Env(), std::chrono::milliseconds(5000));
    return r.exitCode == 0 ? r.out : "";
  }
  std::string PrimaryOnDisplay() { return ClipboardOnDisplay("primary"); }

  HWND dialog_ = nullptr, name_ = nullptr;
};

TEST_F(ControlsWindowTest, ClickShiftEndDeleteSelectAllAndType) {
  SendMessage(name_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("abcdef"));
  // A click in the middle of the text puts the caret after "abc".
  RECT r;
  GetLayerWindowRect(name_, &r);
  const HDC hdc = CreateCompatibleDC(nullptr);
  SIZE size{};
  GetTextExtentPoint32(hdc, "abcdef", 6, &size);
  DeleteDC(hdc);
  Click(POINT{r.left + 2 + size.cx / 2, (r.top + r.bottom) / 2});
  EXPECT_TRUE(Holds(name_, "abcdef", 3, 3));
  Key("shift+End");
  EXPECT_TRUE(Holds(name_, "abcdef", 3, 6));
  // The selection is drawn highlighted while the edit has the focus.
  EXPECT_TRUE(Eventually([&] { return CountColour(name_, GetSysColor(COLOR_HIGHLIGHT)) > 20; }));
  Key("Delete");
  EXPECT_TRUE(Holds(name_, "abc", 3, 3));
  EXPECT_TRUE(Eventually([&] { return CountColour(name_, GetSysColor(COLOR_HIGHLIGHT)) == 0; }));
  Key("ctrl+a");
  EXPECT_TRUE(Holds(name_, "abc", 0, 3));
  Keys({"x", "y"});
  EXPECT_TRUE(Holds(name_, "xy", 2, 2));
}

TEST_F(ControlsWindowTest, CopyPutsTheSelectionOnTheXClipboardPasteTakesIt) {
  SendMessage(name_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("xy"));
  Click(CentreOf(name_));
  Keys({"ctrl+a", "ctrl+c"});
  EXPECT_TRUE(Eventually([&] { return ClipboardOnDisplay() == "xy"; }, 300));
  // A password is never copied: the clipboard keeps "xy" after Ctrl+A, Ctrl+C in one.
  HWND secret = GetDlgItem(dialog_, kSecret);
  Click(CentreOf(secret));
  Keys({"p", "w", "ctrl+a", "ctrl+c", "q"});
  EXPECT_TRUE(Holds(secret, "q", 1, 1));
  EXPECT_EQ(ClipboardOnDisplay(), "xy");
  // Ctrl+V puts it in the first field, at the caret.
  Click(CentreOf(name_));
  Keys({"End", "ctrl+v"});
  EXPECT_TRUE(Holds(name_, "xyxy", 4, 4));
}

// As in X programs: what the user selects (drag, double-click, Shift+keys, Ctrl+A) is the PRIMARY
// selection, never a password; the middle button pastes PRIMARY at the pointer, ours or another
// program's.
TEST_F(ControlsWindowTest, TheSelectionIsThePrimarySelectionTheMiddleButtonPastesIt) {
  const std::string text = "one two three";
  SendMessage(name_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
  Drag(At(name_, text, 1), At(name_, text, 6));
  ASSERT_TRUE(Holds(name_, text, 1, 6));
  EXPECT_TRUE(Eventually([&] { return PrimaryOnDisplay() == "ne tw"; }, 300)) << PrimaryOnDisplay();
  EXPECT_NE(ClipboardOnDisplay(), "ne tw");  // a selection alone leaves the clipboard as it was
  const POINT word = At(name_, text, 9);
  DoubleClick(POINT{word.x, word.y + 2});
  ASSERT_TRUE(Holds(name_, text, 8, 13));
  EXPECT_TRUE(Eventually([&] { return PrimaryOnDisplay() == "three"; }, 300)) << PrimaryOnDisplay();
  Keys({"Home", "shift+ctrl+Right"});
  ASSERT_TRUE(Holds(name_, text, 0, 4));
  EXPECT_TRUE(Eventually([&] { return PrimaryOnDisplay() == "one "; }, 300)) << PrimaryOnDisplay();

  // A password's selection is not offered.
  HWND secret = GetDlgItem(dialog_, kSecret);
  Click(CentreOf(secret));
  Keys({"p", "w", "ctrl+a", "shift+Left"});
  ASSERT_TRUE(Holds(secret, "pw", 0, 1));
  EXPECT_EQ(PrimaryOnDisplay(), "one ");

  // The middle button puts it where the pointer is, and the caret after it.
  const POINT end = At(name_, text, 13);
  Xdotool({"mousemove", std::to_string(end.x), std::to_string(end.y)});
  Xdotool({"click", "2"});
  EXPECT_TRUE(Holds(name_, "one two threeone ", 17, 17));
  EXPECT_EQ(g_focused.load(), kName);

  // Another program's PRIMARY (xclip serving one request, ours) replaces it; pasted the same way.
  const std::string file = testing::TempDir() + "primary.txt";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "zz";
  }
  peers::Process xclip({"xclip", "-selection", "primary", "-quiet", "-i", file}, xvfb_->Env());
  ASSERT_TRUE(Eventually([&] { return GetPrimarySelection() == std::optional<std::string>("zz"); }, 300));
  const std::string now = "one two threeone ";
  const POINT second = At(name_, now, 3);
  Xdotool({"mousemove", std::to_string(second.x), std::to_string(second.y)});
  Xdotool({"click", "2"});
  EXPECT_TRUE(Holds(name_, "onezz two threeone ", 5, 5));
  // Digits only: a text with letters is refused, as a paste of it is.
  HWND digits = GetDlgItem(dialog_, kDigits);
  Xdotool({"mousemove", std::to_string(CentreOf(digits).x), std::to_string(CentreOf(digits).y)});
  Xdotool({"click", "2"});
  EXPECT_TRUE(Eventually([&] { return g_focused.load() == kDigits; }));
  EXPECT_TRUE(Holds(digits, "", 0, 0));
}

TEST_F(ControlsWindowTest, DragAndDoubleClickSelect) {
  const std::string text = "one two three";
  SendMessage(name_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
  Drag(At(name_, text, 1), At(name_, text, 6));
  EXPECT_TRUE(Holds(name_, text, 1, 6));
  const POINT word = At(name_, text, 5);
  DoubleClick(POINT{word.x, word.y + 2});
  EXPECT_TRUE(Holds(name_, text, 4, 7));
}


void ControlsWindowTest::RunKeys(const std::vector<KeyCase>& cases) {
  Click(CentreOf(name_));
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.text + std::string(" ") + c.keys.front());
    SendMessage(name_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(c.text));
    SendMessage(name_, EM_SETSEL, c.start, static_cast<LPARAM>(c.end));
    Keys(c.keys);
    EXPECT_TRUE(Holds(name_, c.after, c.afterStart, c.afterEnd)) << Text(name_);
  }
}

TEST_F(ControlsWindowTest, KeysMoveTheCaretAndTheSelection) {
  RunKeys({
      {"abcdef", 6, 6, {"Home", "shift+Right", "shift+Right"}, "abcdef", 0, 2},
      {"abcdef", 1, 4, {"Left"}, "abcdef", 1, 1},
      {"abcdef", 1, 4, {"Right"}, "abcdef", 4, 4},
      {"abcdef", 4, 4, {"shift+Left", "shift+Left", "shift+End"}, "abcdef", 4, 6},
      {"one two three", 13, 13, {"ctrl+Left"}, "one two three", 8, 8},
      {"one two three", 0, 0, {"ctrl+Right", "ctrl+shift+Right"}, "one two three", 4, 8},
      {"d\xc3\xad" "a", 1, 1, {"Right", "shift+Right"}, "d\xc3\xad" "a", 3, 4},  // a character of two bytes is one
  });
}

TEST_F(ControlsWindowTest, KeysEditAtTheCaretOrTheSelection) {
  RunKeys({
      {"abcdef", 0, 0, {"End", "BackSpace"}, "abcde", 5, 5},
      {"abcdef", 2, 2, {"Delete"}, "abdef", 2, 2},
      {"abcdef", 1, 4, {"BackSpace"}, "aef", 1, 1},
      {"abc", 3, 3, {"shift+Home", "x"}, "x", 1, 1},
      {"d\xc3\xad" "a", 4, 4, {"BackSpace", "BackSpace"}, "d", 1, 1},
  });
  // Digits only: the letters are dropped.
  HWND digits = GetDlgItem(dialog_, kDigits);
  Click(CentreOf(digits));
  Keys({"a", "1", "b", "2"});
  EXPECT_TRUE(Holds(digits, "12", 2, 2));
}

TEST_F(ControlsWindowTest, LongLineScrollsToKeepTheCaretInView) {
  std::string text;
  for (int i = 0; i < 12; ++i) text += "word" + std::to_string(i) + " ";
  text += "END";
  SendMessage(name_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
  Click(CentreOf(name_));
  Key("End");
  EXPECT_TRUE(Holds(name_, text, static_cast<DWORD>(text.size()), static_cast<DWORD>(text.size())));
  // Scrolled: a click at the right end of the field is at the end of the text, not in its middle.
  RECT r;
  GetLayerWindowRect(name_, &r);
  Key("Home");
  EXPECT_TRUE(Holds(name_, text, 0, 0));
  Key("End");
  Click(POINT{r.right - 3, (r.top + r.bottom) / 2});
  EXPECT_TRUE(Eventually([&] { return Selection(name_).first + 2 >= text.size(); }));
}

TEST_F(ControlsWindowTest, TabShiftTabMnemonicsAndEscape) {
  Click(CentreOf(name_));
  EXPECT_TRUE(Eventually([] { return g_focused == kName; }));
  Key("Tab");
  EXPECT_TRUE(Eventually([] { return g_focused == kDigits; }));
  Key("shift+Tab");
  EXPECT_TRUE(Eventually([] { return g_focused == kName; }));
  Key("alt+c");  // the label "Se&cret:" gives the focus to its field
  EXPECT_TRUE(Eventually([] { return g_focused == kSecret; }));
  Key("alt+d");
  EXPECT_TRUE(Eventually([] { return g_focused == kDigits; }));
  Key("alt+a");  // "&Apply" is pressed
  EXPECT_TRUE(Eventually([] { return Commanded(kApply); }));
  EXPECT_FALSE(dialogThread_->Done());
  Key("Escape");
  EXPECT_TRUE(Eventually([this] { return dialogThread_->Done(); }));
  EXPECT_EQ(dialogThread_->Result(), IDCANCEL);
}

TEST_F(ControlsWindowTest, DisabledFieldsLabelGreyRadioRound) {
  HWND label = nullptr, confirmLabel = nullptr;
  for (HWND h = GetWindow(dialog_, GW_CHILD); h != nullptr; h = GetWindow(h, GW_HWNDNEXT)) {
    if (GetWindow(h, GW_HWNDNEXT) == name_) label = h;
    if (GetWindow(h, GW_HWNDNEXT) == GetDlgItem(dialog_, kConfirm)) confirmLabel = h;
  }
  ASSERT_NE(label, nullptr);
  ASSERT_NE(confirmLabel, nullptr);
  // What the screen shows once the dialog has drawn itself (on a loaded machine after it is shown).
  EXPECT_TRUE(Eventually([&] { return CountColour(label, GetSysColor(COLOR_BTNTEXT)) > 0; }));
  EXPECT_TRUE(Eventually([&] {
    return CountColour(confirmLabel, GetSysColor(COLOR_BTNTEXT)) == 0 &&
           CountColour(confirmLabel, GetSysColor(COLOR_GRAYTEXT)) > 0;
  })) << CountColour(confirmLabel, GetSysColor(COLOR_BTNTEXT)) << " pixels in the text colour";
  // Enabled, the label is drawn as the others.
  EnableWindow(GetDlgItem(dialog_, kConfirm), TRUE);
  EXPECT_TRUE(Eventually([&] { return CountColour(confirmLabel, GetSysColor(COLOR_BTNTEXT)) > 0; }));
  // A radio button is a ring: its box's corner is the ground, a check box's is its frame; a chosen
  // one has a dot in the middle.
  HWND radio = GetDlgItem(dialog_, kRadio), check = GetDlgItem(dialog_, kCheck);
  Click(CentreOf(radio));
  EXPECT_TRUE(Eventually([&] { return SendMessage(radio, BM_GETCHECK, 0, 0) == BST_CHECKED; }));
  RECT rr, cr;
  GetLayerWindowRect(radio, &rr);
  GetLayerWindowRect(check, &cr);
  const int rmid = (rr.top + rr.bottom) / 2, cmid = (cr.top + cr.bottom) / 2;
  EXPECT_TRUE(Eventually([&] { return PixelAt(rr.left + 6, rmid) == Rgb(GetSysColor(COLOR_WINDOWTEXT)); }));
  EXPECT_NE(PixelAt(rr.left, rmid - 6), Rgb(GetSysColor(COLOR_BTNSHADOW)));
  EXPECT_EQ(PixelAt(cr.left, cmid - 6), Rgb(GetSysColor(COLOR_BTNSHADOW)));
}

// A plain window with a close box (the tools window's kind), with or without a window manager:
// Escape in its control closes it.
class EscapeWindowTest : public uitest::DisplayFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(EscapeWindowTest, EscapeInAControlClosesTheWindow) {
  ASSERT_TRUE(Begin(GetParam()));
  std::atomic<HWND> edit{nullptr};
  uitest::LoopThread loop([&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    return DefWindowProc(hwnd, message, wParam, lParam);
  }, [&](HWND) {
    HWND top = CreateWindowEx(0, uitest::kHandlerClass, "Tools", WS_OVERLAPPEDWINDOW, 50, 50, 300, 200, nullptr, 0,
                              nullptr);
    HWND e = CreateWindowEx(0, WC_EDIT, "", WS_CHILD | WS_VISIBLE | WS_BORDER, 10, 10, 200, 24, top, 1, nullptr);
    ShowWindow(top, SW_SHOW);
    SetForegroundWindow(top);
    SetFocus(e);
    edit = e;
    uitest::LoopThread::RunUntilQuit(nullptr);
  });
  ASSERT_TRUE(Eventually([&] { return edit.load() != nullptr; }));
  HWND top = GetParent(edit);
  ASSERT_TRUE(Eventually([&] {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    return PresenterXWindow(top) != 0 && focus == PresenterXWindow(top);
  }));
  Xdotool({"key", "Escape"});
  EXPECT_TRUE(Eventually([&] { return !IsWindow(top); }));
}

INSTANTIATE_TEST_SUITE_P(Managers, EscapeWindowTest, ::testing::Values(false, true));

// The settings sheet's pages and titles as the program makes them: every tab wider than its label
// and inside the row, in English and in Spanish.
class SheetTabsTest : public uitest::DisplayFixture, public ::testing::WithParamInterface<UiLanguage> {
 protected:
  void TearDown() override {
    SetUiLanguage(UiLanguage::English);
    uitest::DisplayFixture::TearDown();
  }
};

INT_PTR PageProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

TEST_P(SheetTabsTest, EveryTabLabelWhole) {
  ASSERT_TRUE(Begin(true));
  SetUiLanguage(GetParam());
  const std::pair<UINT, UINT> pages[] = {
      {IDD_SHEET_GENERAL, IDS_SHEET_GENERAL},       {IDD_SHEET_REMOTE, IDS_SHEET_REMOTE_CONTROL},
      {IDD_SHEET_PRESENTATION, IDS_SHEET_PRESENTATION}, {IDD_SHEET_INVITATION, IDS_SHEET_INVITATION},
      {IDD_SHEET_SECURITY, IDS_SHEET_SECURITY},     {IDD_SHEET_HOST_MODE, IDS_SHEET_HOST_MODE}};
  std::vector<std::string> titles;
  PROPSHEETHEADER header;
  header.module = &res::Module();
  header.caption = "Sheet";
  header.modeless = true;
  header.startPage = 5;
  for (const auto& [dialog, title] : pages) {
    const std::string_view* text = res::Module().FindString(title, GetParam());
    ASSERT_NE(text, nullptr);
    titles.emplace_back(*text);
    header.pages.push_back({dialog, titles.back(), &PageProc, 0});
  }
  uitest::LoopThread loop([](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    return DefWindowProc(hwnd, message, wParam, lParam);
  }, [&](HWND) {
    PropertySheet(header);
    uitest::LoopThread::RunUntilQuit(nullptr);
  });
  HWND sheet = Shown("Sheet");
  ASSERT_NE(sheet, nullptr);
  HWND tabs = GetDlgItem(sheet, IDC_PROPSHEET_TAB);
  ASSERT_NE(tabs, nullptr);
  RECT client;
  GetClientRect(tabs, &client);
  const HDC hdc = CreateCompatibleDC(nullptr);
  for (std::size_t i = 0; i < titles.size(); ++i) {
    SCOPED_TRACE(titles[i]);
    RECT r{};
    ASSERT_TRUE(SendMessage(tabs, TCM_GETITEMRECT, i, reinterpret_cast<LPARAM>(&r)));
    SIZE size{};
    GetTextExtentPoint32(hdc, titles[i].c_str(), static_cast<int>(titles[i].size()), &size);
    EXPECT_GT(r.right - r.left, size.cx + 4);
    EXPECT_GE(r.left, client.left);
    EXPECT_LE(r.right, client.right);
  }
  DeleteDC(hdc);
  // The selected last tab is drawn on the screen as the layer drew it.
  EXPECT_EQ(SendMessage(tabs, TCM_GETCURSEL, 0, 0), 5);
  EXPECT_TRUE(Eventually([&] { return ScreenMatchesPicture(sheet); }));
  PostMessage(sheet, WM_CLOSE, 0, 0);
  EXPECT_TRUE(Eventually([&] { return !IsWindow(sheet); }));
}

INSTANTIATE_TEST_SUITE_P(Languages, SheetTabsTest, ::testing::Values(UiLanguage::English, UiLanguage::Spanish));

// A multi-line edit of many lines: its vertical bar (disabled while the lines fit), the wheel and
// the bar's arrow scroll it, the caret staying where it was.
constexpr int kNotes = 201;
const DialogItemTemplate kNotesItems[] = {
    {"EDIT", kNotes, kItem | WS_BORDER | ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL | WS_VSCROLL, 0, 4, 4, 120, 50, {"", ""}},
    {"BUTTON", IDOK, kItem | BS_DEFPUSHBUTTON, 0, 4, 60, 40, 14, {"OK", "OK"}},
};
const DialogTemplate kNotesDialog{903, WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 0, 40, 40, 130, 80,
                                  {"Notes", "Notes"}, "", 8, kNotesItems};

INT_PTR NotesProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

class MultiLineEditWindowTest : public uitest::DisplayFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Begin(true));
    dialog_ = RunDialog(kNotesDialog, NotesProc, "Notes");
    ASSERT_NE(dialog_, nullptr);
    notes_ = GetDlgItem(dialog_, kNotes);
  }
  nlohmann::json Describe() { return uitest::Described(notes_); }
  HWND dialog_ = nullptr, notes_ = nullptr;
};

TEST_F(MultiLineEditWindowTest, TheWheelAndTheBarScrollTheLines) {
  SendMessage(notes_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("one\r\ntwo"));
  EXPECT_TRUE(ScrollBarShown(notes_, SB_VERT));
  EXPECT_FALSE(ScrollBarEnabled(notes_, SB_VERT));
  std::string text;
  for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + (i < 39 ? "\r\n" : "");
  SendMessage(notes_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
  EXPECT_TRUE(ScrollBarEnabled(notes_, SB_VERT));
  RECT r;
  GetLayerWindowRect(notes_, &r);
  Click(POINT{r.left + 20, r.top + 8});  // the focus, and the caret on the first line
  ASSERT_TRUE(Eventually([&] { return GetFocus() == notes_ || Describe()["caret"] != 0; }));
  const int caret = Describe()["caret"];
  ASSERT_GT(caret, 0);
  ASSERT_LT(caret, 6);  // on the first line
  Xdotool({"click", "--repeat", "2", "--delay", "30", "5"});  // two notches down: three lines each
  ASSERT_TRUE(Eventually([&] { return Describe()["top"] == 6; })) << Describe().dump();
  EXPECT_EQ(GetScrollPos(notes_, SB_VERT), 6);
  MoveTo(POINT{r.right - 2 - kScrollBarThickness / 2, r.bottom - 2 - kScrollBarThickness / 2});  // the down arrow
  Xdotool({"click", "1"});
  ASSERT_TRUE(Eventually([&] { return Describe()["top"] == 7 && GetScrollPos(notes_, SB_VERT) == 7; })) << Describe().dump();
  EXPECT_EQ(Describe()["caret"], caret);
  EXPECT_TRUE(Eventually([&] { return ScreenMatchesPicture(dialog_); }));
  // Down to the end and back up again; never beyond the last page.
  Xdotool({"click", "--repeat", "20", "--delay", "10", "5"});
  RECT client;
  GetClientRect(notes_, &client);
  const int rows = static_cast<int>((client.bottom - client.top - 2 * detail::kBoxInset) / detail::kRowHeight);
  ASSERT_TRUE(Eventually([&] { return Describe()["top"] == 40 - rows; })) << Describe().dump() << " rows " << rows;
  Xdotool({"click", "--repeat", "20", "--delay", "10", "4"});
  ASSERT_TRUE(Eventually([&] { return Describe()["top"] == 0; })) << Describe().dump();
}

}  // namespace
