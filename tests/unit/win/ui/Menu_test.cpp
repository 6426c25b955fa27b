// Menus from templates: states, TrackPopupMenu returning the chosen command (or posting it),
// owner-drawn items measured and drawn as the popup opens, the system menu's commands.
#include "win/ui/Menu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/unit/win/ui/FixtureDialogs.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/ui/Controls.h"

namespace {

using namespace win;

// The first fixture menu, shared by the template and tracking tests: a bar with one popup of six
// items. The tests rely on its order, with Open at position 0, a separator at 2 and Exit at 5.
const MenuTemplate& TestMenu() { return fixtures::MenuTemplates()[0]; }

TEST(Menu, TemplateStatesAndEdits) {
  uitest::TempRoot root;
  HMENU bar = LoadMenuIndirect(TestMenu());
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(GetMenuItemCount(bar), 1);
  HMENU file = GetSubMenu(bar, 0);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(GetMenuItemCount(file), 6);
  EXPECT_EQ(GetMenuItemID(file, 0), ID_TEST_OPEN);
  EXPECT_EQ(GetMenuItemID(file, 2), 0u);  // the separator
  EXPECT_EQ(GetMenuState(bar, ID_TEST_LOG, MF_BYCOMMAND) & MF_CHECKED, MF_CHECKED);  // found in the submenu
  // CheckMenuItem and EnableMenuItem return the state from before the call, so unchecking a
  // checked item gives MF_CHECKED. The new state has to be read back with GetMenuState.
  EXPECT_EQ(CheckMenuItem(file, ID_TEST_LOG, MF_UNCHECKED), MF_CHECKED);
  EXPECT_EQ(GetMenuState(file, ID_TEST_LOG, MF_BYCOMMAND) & MF_CHECKED, 0u);
  EXPECT_EQ(EnableMenuItem(file, ID_TEST_BUSY, MF_ENABLED), MF_GRAYED);
  EXPECT_EQ(GetMenuState(file, 99999, MF_BYCOMMAND), kMenuNotFound);
  char text[32];
  // The result is the length without the terminator, and the mnemonic's ampersand counts: "E&xit"
  // gives 5.
  EXPECT_EQ(GetMenuString(file, 5, text, sizeof text, MF_BYPOSITION), 5);
  EXPECT_STREQ(text, "E&xit");
  EXPECT_TRUE(DeleteMenu(file, ID_TEST_EXIT, MF_BYCOMMAND));
  EXPECT_EQ(GetMenuItemCount(file), 5);
  EXPECT_TRUE(DestroyMenu(bar));
  EXPECT_FALSE(IsMenu(file));  // went with its parent
  const ResourceModule module({}, {}, {}, fixtures::MenuTemplates());
  EXPECT_NE(LoadMenu(&module, IDR_TEST_MENU), nullptr);
  EXPECT_EQ(LoadMenu(&module, 4242), nullptr);
}

// TrackPopupMenu blocks its caller until the menu closes, so the owner and its menus live on a
// second thread while this one waits for each opening and picks an item. What both threads touch
// is atomic. The menu opens twice: first the command is the return value, then it is posted to the
// owner.
TEST(Menu, TrackPopupMenuGivesThePickedCommandAndDrawsOwnerItems) {
  uitest::TempRoot root;
  uitest::Watchdog watchdog;
  std::atomic<int> measured{0};
  std::atomic<int> drawn{0};
  std::atomic<UINT> drawnId{0};
  std::atomic<HWND> ownerHwnd{nullptr};
  std::atomic<UINT> returned{0};
  std::atomic<WPARAM> posted{0};
  std::thread ui([&] {
    uitest::Handler handler = [&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
      if (message == WM_MEASUREITEM) {
        auto* m = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
        m->itemWidth = 80;
        m->itemHeight = 20;
        ++measured;
        return TRUE;
      }
      if (message == WM_DRAWITEM) {
        auto* d = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
        // Counts only a draw whose rectangle ends at 80, the width given in WM_MEASUREITEM, so the
        // count also shows that the measurement reached the drawing.
        if (d->CtlType == ODT_MENU && d->hDC != nullptr && d->rcItem.right == 80) {
          drawnId = d->itemID;
          ++drawn;
        }
        return TRUE;
      }
      if (message == WM_COMMAND) posted = wParam;
      return DefWindowProc(hwnd, message, wParam, lParam);
    };
    HWND owner = uitest::MakeWindow(&handler);
    HMENU bar = LoadMenuIndirect(TestMenu());
    // Stored before the menu opens, so the test thread can compare it as soon as it sees an open
    // menu.
    ownerHwnd = owner;
    returned = static_cast<UINT>(TrackPopupMenu(GetSubMenu(bar, 0), TPM_RETURNCMD | TPM_RIGHTBUTTON, 10, 10, 0, owner, nullptr));
    // Without TPM_RETURNCMD the choice arrives as WM_COMMAND.
    EXPECT_TRUE(TrackPopupMenu(GetSubMenu(bar, 0), 0, 10, 10, 0, owner, nullptr));
    // The second choice is still in the queue when TrackPopupMenu returns. Messages are dispatched
    // until the handler has stored the command's id, and only then is the owner destroyed.
    MSG msg;
    while (posted == 0 && GetMessage(&msg, nullptr, 0, 0) > 0) DispatchMessage(&msg);
    DestroyMenu(bar);
    DestroyWindow(owner);
  });
  // Polls every 5 ms, up to 4000 times, so it gives up after about 20 seconds.
  auto waitOpen = [] {
    for (int i = 0; i < 4000; ++i) {
      if (!GetOpenMenus().empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  ASSERT_TRUE(waitOpen());
  const auto open = GetOpenMenus();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].owner, ownerHwnd.load());
  ASSERT_EQ(open[0].items.size(), 6u);
  EXPECT_EQ(open[0].items[1].flags & MF_CHECKED, MF_CHECKED);
  // Neither refused pick closes the menu: the pick of Open below still finds it.
  EXPECT_FALSE(PickMenuItem(nullptr, ID_TEST_BUSY));  // greyed
  EXPECT_FALSE(PickMenuItem(nullptr, 31337));
  EXPECT_TRUE(PickMenuItem(ownerHwnd, ID_TEST_OPEN));
  ASSERT_TRUE(waitOpen());
  EXPECT_TRUE(PickMenuItem(nullptr, ID_TEST_EXIT));
  ui.join();
  // Read after the join, when the owner's thread can no longer change them.
  EXPECT_EQ(returned, ID_TEST_OPEN);
  EXPECT_EQ(posted, ID_TEST_EXIT);
  EXPECT_EQ(measured, 2);  // once per opening, for the one owner-drawn item
  EXPECT_EQ(drawn, 2);
  EXPECT_EQ(drawnId, ID_TEST_DRAWN);
}

// Everything runs on one thread here, so a plain vector is enough for the recorded commands.
TEST(Menu, EndMenuDismissesAndSystemMenuSendsSysCommand) {
  uitest::TempRoot root;
  std::vector<WPARAM> sys;
  uitest::Handler handler = [&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (message == WM_SYSCOMMAND) sys.push_back(wParam);
    // Ending the menu from inside its own opening message lets TrackPopupMenu return 0 without a
    // second thread to pick or cancel.
    if (message == WM_INITMENUPOPUP) EndMenu();  // dismissed as it opens
    return DefWindowProc(hwnd, message, wParam, lParam);
  };
  HWND owner = uitest::MakeWindow(&handler);
  HMENU popup = CreatePopupMenu();
  AppendMenu(popup, MF_STRING, 7, "Seven");
  EXPECT_EQ(TrackPopupMenu(popup, TPM_RETURNCMD, 0, 0, 0, owner, nullptr), 0);
  HMENU system = GetSystemMenu(owner, FALSE);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(GetMenuItemID(system, GetMenuItemCount(system) - 1), SC_CLOSE);
  EnableMenuItem(system, SC_MAXIMIZE, MF_GRAYED);
  // The greyed command is refused and the enabled one accepted. Both are tried before the queue is
  // emptied, so the single recorded WM_SYSCOMMAND shows that the refused one sent nothing.
  EXPECT_FALSE(ClickMenuItem(owner, SC_MAXIMIZE));
  EXPECT_TRUE(ClickMenuItem(owner, SC_MINIMIZE));
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
  ASSERT_EQ(sys.size(), 1u);
  EXPECT_EQ(sys[0], SC_MINIMIZE);
  // Close reaches DefWindowProc, which closes the window.
  EXPECT_TRUE(ClickMenuItem(owner, SC_CLOSE));
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
  EXPECT_FALSE(IsWindow(owner));
  DestroyMenu(popup);
}

}  // namespace
