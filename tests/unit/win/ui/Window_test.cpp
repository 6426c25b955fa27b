// Window classes and windows: creation messages, user data, relations, destruction order, stale handles.
#include "win/ui/Window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/ui/Errors.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/WindowGeometry.h"

namespace {

using namespace win;
using uitest::Handler;
using uitest::MakeWindow;

// Exercises the window layer by creating real windows and checking the messages, return values and
// last-error codes that come back. A test typically passes the address of a Handler to MakeWindow;
// the handler notes what the test needs and hands the rest to DefWindowProc. Windows hold on to
// that address through their user data, so a handler is declared before its window and the window
// is destroyed before the handler goes out of scope. Errors are read straight after the failing
// call, on the thread that made it.
struct Event {
  HWND hwnd;
  UINT message;
  bool operator==(const Event&) const = default;
};

// Records creation and destruction messages of every window it serves.
struct Recorder {
  std::vector<Event> events;
  // The lambda captures this, so a Recorder must stay where it is while windows use its handler; a
  // copied Recorder would still write into the original's events.
  Handler handler = [this](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    // An event is stored before DefWindowProc runs, so the list keeps arrival order even if
    // default processing sends further messages.
    if (m == WM_NCCREATE || m == WM_CREATE || m == WM_DESTROY || m == WM_NCDESTROY) events.push_back({h, m});
    return DefWindowProc(h, m, w, l);
  };
};

// Serves the class that the class-name test registers itself; its window gets a null create
// parameter, so there is no Handler to call.
LRESULT PlainProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProc(h, m, w, l); }

TEST(Window, CreationSendsNcCreateThenCreateWithTheCreateParameters) {
  std::vector<UINT> seen;
  CREATESTRUCT copy{};
  Handler handler = [&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_NCCREATE || m == WM_CREATE) {
      seen.push_back(m);
      // Each creation message overwrites the copy, so the checks below see the values that came
      // with WM_CREATE, the later of the two.
      copy = *reinterpret_cast<CREATESTRUCT*>(l);
    }
    return DefWindowProc(h, m, w, l);
  };
  // This test calls CreateWindowEx directly instead of MakeWindow, so the class has to be
  // registered first.
  uitest::RegisterHandlerClass();
  HWND hwnd = CreateWindowEx(WS_EX_TOPMOST, uitest::kHandlerClass, "Title", WS_POPUP, 10, 20, 300, 200, nullptr, 0,
                             &handler);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(seen, (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
  EXPECT_EQ(copy.x, 10);
  EXPECT_EQ(copy.y, 20);
  EXPECT_EQ(copy.cx, 300);
  EXPECT_EQ(copy.cy, 200);
  EXPECT_EQ(copy.style, WS_POPUP);
  EXPECT_EQ(copy.dwExStyle, WS_EX_TOPMOST);
  EXPECT_STREQ(copy.lpszName, "Title");
  // The last argument of CreateWindowEx ends up in the user data, which ties a window to its
  // handler.
  EXPECT_EQ(GetWindowLongPtr(hwnd, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&handler));
  // WS_POPUP is the top bit of a 32-bit style, so as a LONG it is negative; the cast gives the
  // expected value the same sign as the returned one.
  EXPECT_EQ(GetWindowLongPtr(hwnd, GWL_STYLE), static_cast<LONG>(WS_POPUP));
  EXPECT_EQ(GetWindowLongPtr(hwnd, GWL_EXSTYLE), static_cast<LONG>(WS_EX_TOPMOST));
  DWORD pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(hwnd, &pid), GetCurrentThreadId());
  EXPECT_EQ(pid, static_cast<DWORD>(getpid()));
  EXPECT_TRUE(DestroyWindow(hwnd));
}

TEST(Window, CreateFailsWhenTheProcedureRefusesIt) {
  for (UINT refuse : {WM_NCCREATE, WM_CREATE}) {
    HWND made = nullptr;
    Handler handler = [&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      // Creation returns null when refused, so the handle has to be caught here to be examined
      // afterwards.
      made = h;
      // The two messages refuse in different ways: WM_NCCREATE by returning 0, WM_CREATE by
      // returning -1.
      if (m == refuse) return refuse == WM_CREATE ? -1 : 0;
      return DefWindowProc(h, m, w, l);
    };
    EXPECT_EQ(MakeWindow(&handler), nullptr);
    ASSERT_NE(made, nullptr);
    // A refused window must not linger: the handle its procedure saw is already dead when creation
    // returns.
    EXPECT_FALSE(IsWindow(made)) << "refused by " << refuse;
  }
}

TEST(Window, CreationErrors) {
  // A default-constructed Handler is enough for a working window, as the parent created below
  // shows.
  Handler none;
  SetLastError(0);
  EXPECT_EQ(CreateWindowEx(0, "NoSuchClass", "", 0, 0, 0, 1, 1, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
  EXPECT_EQ(MakeWindow(&none, nullptr, WS_CHILD), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_TLW_WITH_WSCHILD);
  // A parent that is not null but names no window gives a different error from a missing parent.
  EXPECT_EQ(MakeWindow(&none, reinterpret_cast<HWND>(std::uintptr_t{12345}), WS_CHILD), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

  // A child lives on its parent's thread.
  HWND parent = MakeWindow(&none);
  // Starts as a non-null value, so the null check below proves that the thread's call really
  // failed and was not just skipped.
  HWND child = reinterpret_cast<HWND>(1);
  DWORD error = 0;
  std::thread([&] {
    child = MakeWindow(&none, parent, WS_CHILD);
    // The last error belongs to the calling thread, so it is fetched inside the lambda; join then
    // makes both results readable here.
    error = GetLastError();
  }).join();
  EXPECT_EQ(child, nullptr);
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  DestroyWindow(parent);
}

TEST(Window, ClassNamesAreUniqueWithoutRegardToCaseAndStayWhileWindowsExist) {
  WNDCLASS wc;
  wc.lpfnWndProc = PlainProc;
  wc.lpszClassName = "Halvek.CaseTest";
  ASSERT_NE(RegisterClass(wc), 0);
  wc.lpszClassName = "HALVEK.casetest";
  EXPECT_EQ(RegisterClass(wc), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

  // A third spelling finds the same class, so lookup ignores case just as registration does.
  HWND hwnd = CreateWindowEx(0, "halvek.CASETEST", "", 0, 0, 0, 1, 1, nullptr, 0, nullptr);
  ASSERT_NE(hwnd, nullptr);
  char name[64];
  // The result counts characters without the terminator, 15 here, and the name comes back in its
  // registered spelling, not the one used to create the window.
  EXPECT_EQ(GetClassName(hwnd, name, sizeof name), 15);
  EXPECT_STREQ(name, "Halvek.CaseTest");
  // The class is refused removal while hwnd exists, goes once hwnd is destroyed, and is unknown on
  // the next attempt.
  EXPECT_FALSE(UnregisterClass("Halvek.CaseTest"));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
  DestroyWindow(hwnd);
  EXPECT_TRUE(UnregisterClass("Halvek.CaseTest"));
  EXPECT_FALSE(UnregisterClass("Halvek.CaseTest"));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
}

TEST(Window, DestroyTakesOwnedWindowsFirstThenDestroyParentsFirstAndNcDestroyChildrenFirst) {
  Recorder r;
  bool childAliveDuringParentDestroy = false;
  HWND child1 = nullptr;
  // Captures child1 by reference because the parent is created first; passing on to r.handler puts
  // the parent's events in the same list as its children's.
  Handler parentHandler = [&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_DESTROY) childAliveDuringParentDestroy = IsWindow(child1) != FALSE;
    return r.handler(h, m, w, l);
  };
  HWND parent = MakeWindow(&parentHandler);
  child1 = MakeWindow(&r.handler, parent, WS_CHILD, 1);
  HWND grandchild = MakeWindow(&r.handler, child1, WS_CHILD, 3);
  HWND child2 = MakeWindow(&r.handler, parent, WS_CHILD, 2);
  HWND owned = MakeWindow(&r.handler, child2);  // not a child: owned by child2's top-level window
  ASSERT_TRUE(parent && child1 && grandchild && child2 && owned);
  EXPECT_EQ(GetParent(owned), parent);
  EXPECT_EQ(GetWindow(owned, GW_OWNER), parent);
  // Drops the creation events so that only the destruction order is compared.
  r.events.clear();

  ASSERT_TRUE(DestroyWindow(parent));
  // The owned window is finished completely before the parent gets its first message. WM_DESTROY
  // then walks down the tree in creation order: parent, child1, grandchild, child2. WM_NCDESTROY
  // comes in exactly the reverse order, so a window gets its last message after all its
  // descendants.
  const std::vector<Event> expected = {
      {owned, WM_DESTROY},      {owned, WM_NCDESTROY},  {parent, WM_DESTROY},     {child1, WM_DESTROY},
      {grandchild, WM_DESTROY}, {child2, WM_DESTROY},   {child2, WM_NCDESTROY},   {grandchild, WM_NCDESTROY},
      {child1, WM_NCDESTROY},   {parent, WM_NCDESTROY},
  };
  EXPECT_EQ(r.events, expected);
  EXPECT_TRUE(childAliveDuringParentDestroy);
  for (HWND h : {parent, child1, grandchild, child2, owned}) EXPECT_FALSE(IsWindow(h));
}

TEST(Window, HandlesOfDestroyedWindowsStayStaleAndAreNeverReused) {
  Handler none;
  std::set<HWND> seen;
  std::vector<HWND> stale;
  for (int i = 0; i < 200; ++i) {
    HWND hwnd = MakeWindow(&none);
    ASSERT_NE(hwnd, nullptr);
    // Each window is destroyed before the next is made, so its handle would be free for reuse;
    // insert reports false if a value ever comes back.
    EXPECT_TRUE(seen.insert(hwnd).second) << "handle reused";
    ASSERT_TRUE(DestroyWindow(hwnd));
    stale.push_back(hwnd);
  }
  // Runs after all 200 rounds, so it also shows that no later window brought an old handle back to
  // life.
  for (HWND hwnd : stale) {
    EXPECT_FALSE(IsWindow(hwnd));
    // Zero is also a valid user data value, so only the last error tells a failure from an empty
    // slot; it is cleared first to rule out a leftover code.
    SetLastError(0);
    EXPECT_EQ(GetWindowLongPtr(hwnd, GWLP_USERDATA), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(PostMessage(hwnd, WM_USER, 0, 0));
    EXPECT_EQ(SendMessage(hwnd, WM_USER, 0, 0), 0);
    EXPECT_FALSE(DestroyWindow(hwnd));
  }
}

TEST(Window, OnlyTheOwningThreadDestroysAWindow) {
  Handler none;
  HWND hwnd = MakeWindow(&none);
  // Starts as TRUE so that the check below can pass only if the other thread's call returned
  // FALSE.
  BOOL destroyed = TRUE;
  DWORD error = 0;
  std::thread([&] {
    destroyed = DestroyWindow(hwnd);
    error = GetLastError();
  }).join();
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  // The refused call leaves the window intact, and its own thread can still destroy it.
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_TRUE(DestroyWindow(hwnd));
}

TEST(Window, LongValuesAndExtraBytes) {
  Handler none;
  HWND hwnd = MakeWindow(&none, nullptr, 0, 77);
  EXPECT_EQ(GetWindowLongPtr(hwnd, GWLP_ID), 77);
  // SetWindowLongPtr returns the previous value, so the old id 77 comes back while 78 is stored.
  EXPECT_EQ(SetWindowLongPtr(hwnd, GWLP_ID, 78), 77);
  EXPECT_EQ(GetDlgCtrlID(hwnd), 78);

  // The class has two LONG_PTR slots of extra bytes, zero at first.
  const int slot = static_cast<int>(sizeof(LONG_PTR));
  // Non-negative indexes are byte offsets into the extra bytes, so the second slot starts at
  // sizeof(LONG_PTR), not at 1.
  EXPECT_EQ(GetWindowLongPtr(hwnd, slot), 0);
  EXPECT_EQ(SetWindowLongPtr(hwnd, 0, -5), 0);
  EXPECT_EQ(SetWindowLongPtr(hwnd, slot, 0x1234), 0);
  EXPECT_EQ(GetWindowLongPtr(hwnd, 0), -5);
  EXPECT_EQ(GetWindowLongPtr(hwnd, slot), 0x1234);
  // With 8-byte slots the extra bytes end at 16: offset 16 starts past the end, and 9 would need
  // bytes 9 to 16, one too many. The negative values match no named field.
  for (int bad : {2 * slot, slot + 1, -1, -100}) {
    SetLastError(0);
    EXPECT_EQ(GetWindowLongPtr(hwnd, bad), 0) << bad;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX) << bad;
  }
  DestroyWindow(hwnd);
}

// A WNDPROC is a plain function pointer and can't capture, so the subclass keeps its state in
// globals, and the test clears the list before use.
std::vector<UINT> subclassSeen;
WNDPROC subclassOriginal = nullptr;

LRESULT SubclassProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  subclassSeen.push_back(m);
  // Answered here without reaching the original procedure; every other message is passed on to it.
  if (m == WM_USER) return 5;
  return CallWindowProc(subclassOriginal, h, m, w, l);
}

TEST(Window, SubclassingReplacesTheProcedureAndReachesTheOldOne) {
  subclassSeen.clear();
  int originalCalls = 0;
  Handler handler = [&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_USER + 1) {
      ++originalCalls;
      return 9;
    }
    return DefWindowProc(h, m, w, l);
  };
  HWND hwnd = MakeWindow(&handler);
  subclassOriginal = reinterpret_cast<WNDPROC>(
      SetWindowLongPtr(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SubclassProc)));
  // The swap returns the procedure it replaced, which is the test class's own.
  EXPECT_EQ(subclassOriginal, &uitest::HandlerProc);
  EXPECT_EQ(SendMessage(hwnd, WM_USER, 0, 0), 5);
  EXPECT_EQ(SendMessage(hwnd, WM_USER + 1, 0, 0), 9);
  EXPECT_EQ(originalCalls, 1);
  // Exactly two entries: the creation messages came before the swap, and the swap itself sent
  // nothing to the new procedure.
  EXPECT_EQ(subclassSeen, (std::vector<UINT>{WM_USER, WM_USER + 1}));
  DestroyWindow(hwnd);
}

TEST(Window, ChildrenSiblingsAndControlIds) {
  Handler none;
  HWND dialog = MakeWindow(&none);
  HWND a = MakeWindow(&none, dialog, WS_CHILD, 1015);
  HWND b = MakeWindow(&none, dialog, WS_CHILD, 1016);
  HWND inner = MakeWindow(&none, b, WS_CHILD, 1017);
  EXPECT_EQ(GetParent(a), dialog);
  EXPECT_EQ(GetParent(dialog), nullptr);
  // GW_CHILD gives the first child, and siblings follow in creation order until null.
  EXPECT_EQ(GetWindow(dialog, GW_CHILD), a);
  EXPECT_EQ(GetWindow(a, GW_HWNDNEXT), b);
  EXPECT_EQ(GetWindow(b, GW_HWNDNEXT), nullptr);
  // IsChild looks through all levels, unlike GetDlgItem below, which searches direct children
  // only.
  EXPECT_TRUE(IsChild(dialog, inner));
  EXPECT_FALSE(IsChild(a, inner));
  EXPECT_FALSE(IsChild(inner, dialog));
  EXPECT_EQ(GetDlgItem(dialog, 1016), b);
  EXPECT_EQ(GetDlgItem(dialog, 1017), nullptr);  // a grandchild is not the dialog's item
  EXPECT_EQ(GetLastError(), ERROR_CONTROL_ID_NOT_FOUND);
  EXPECT_EQ(GetDlgItem(b, 1017), inner);
  DestroyWindow(dialog);
}

TEST(Window, TextGoesThroughWmSetTextAndFindWindowMatchesClassAndTitle) {
  std::string lastSet;
  Handler handler = [&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_SETTEXT) lastSet = reinterpret_cast<const char*>(l);
    return DefWindowProc(h, m, w, l);
  };
  HWND tray = MakeWindow(&handler, nullptr, 0, 0, "Orvane Tray Icon");
  HWND other = MakeWindow(&handler, nullptr, 0, 0, "Other");
  EXPECT_EQ(FindWindow(uitest::kHandlerClass, "Other"), other);
  EXPECT_EQ(FindWindow("HALVEKTESTHANDLERWINDOW", "Orvane Tray Icon"), tray);
  EXPECT_EQ(FindWindow(nullptr, "Other"), other);
  // Both windows match when the title is null; the one created first is returned.
  EXPECT_EQ(FindWindow(uitest::kHandlerClass, nullptr), tray);
  EXPECT_EQ(FindWindow("NoClass", nullptr), nullptr);

  EXPECT_TRUE(SetWindowText(other, "Renamed"));
  EXPECT_EQ(lastSet, "Renamed");
  EXPECT_EQ(GetWindowTextLength(other), 7);
  char small[4];
  // The size includes the terminator, so a buffer of 4 takes three characters of "Renamed".
  EXPECT_EQ(GetWindowText(other, small, sizeof small), 3);
  EXPECT_STREQ(small, "Ren");
  char text[32];
  EXPECT_EQ(SendMessage(other, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text)), 7);
  EXPECT_STREQ(text, "Renamed");
  EXPECT_EQ(FindWindow(nullptr, "Other"), nullptr);

  // WM_CLOSE reaching DefWindowProc destroys the window.
  SendMessage(tray, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(tray));
  EXPECT_EQ(FindWindow(nullptr, "Orvane Tray Icon"), nullptr);
  DestroyWindow(other);
}

// Minimising empties the client area with WM_SIZE SIZE_MINIMIZED; restoring gives its size back.
TEST(Window, MinimiseAndRestoreSendTheirSizes) {
  std::vector<std::pair<WPARAM, LPARAM>> sizes;
  Handler handler = [&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_SIZE) sizes.emplace_back(w, l);
    return DefWindowProc(h, m, w, l);
  };
  HWND hwnd = MakeWindow(&handler, nullptr, WS_OVERLAPPEDWINDOW);
  ASSERT_NE(hwnd, nullptr);
  ShowWindow(hwnd, SW_SHOW);
  RECT client{};
  GetClientRect(hwnd, &client);
  // Showing the window may send a WM_SIZE of its own, so the list is cleared after the reference
  // size is taken.
  sizes.clear();
  ShowWindow(hwnd, SW_MINIMIZE);
  EXPECT_TRUE(IsIconic(hwnd));
  ShowWindow(hwnd, SW_MINIMIZE);  // already minimised: no second message
  ShowWindow(hwnd, SW_RESTORE);
  // The packed size has the width in the low word and the height in the high word: a 300 by 200
  // client area would give 200 * 65536 + 300 = 13107500.
  const std::vector<std::pair<WPARAM, LPARAM>> expected = {
      {SIZE_MINIMIZED, 0}, {SIZE_RESTORED, MAKELPARAM(client.right - client.left, client.bottom - client.top)}};
  EXPECT_EQ(sizes, expected);
  DestroyWindow(hwnd);
}


}  // namespace
