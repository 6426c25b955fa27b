// The tray on a private session bus: the icon as a StatusNotifierItem with a watcher double (also
// one that starts later), its methods as the icon's clicks; balloons as notifications of
// dbusmock's notification daemon, their end and click back to the icon; without a notification
// service, the layer's own balloon window; the icon's popup served as a dbusmenu.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/peers/support/TempDir.h"
#include "tests/support/SessionBusDouble.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/display/Cursor.h"
#include "win/display/ScreenWindows.h"
#include "win/ui/BalloonWindow.h"
#include "win/ui/Menu.h"
#include "win/ui/Tray.h"

namespace {

using namespace win;

constexpr UINT kCallback = WM_USER + 1;
constexpr UINT kIconId = 103;
constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";

// Polls condition up to 1000 times with 10 ms between, so about 10 seconds plus its own running
// time, and returns at the first true. It runs on the calling thread without lock_, so a condition
// that reads shared state has to lock for itself, and one with side effects repeats them on each
// round.
bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Test fixture: a window on its own loop thread owns the icon and notes what it hears, while the
// test thread drives the bus and polls those notes. The two threads share the notes under lock_.
class TrayBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<peers::TempDir>();
    setenv("HALVEK_ROOT", root_->path().c_str(), 1);
    // No display: only the bus's tray (and the layer's balloon) are tried.
    const char* display = std::getenv("DISPLAY");
    // Stays empty if DISPLAY was unset or empty; TearDown then leaves it unset.
    if (display != nullptr) savedDisplay_ = display;
    unsetenv("DISPLAY");
    // This handler runs on the loop thread, hence the lock around each note it takes.
    owner_ = std::make_unique<uitest::LoopThread>([this](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
      if (message == kCallback) {
        std::lock_guard<std::mutex> guard(lock_);
        // The callback carries the icon's id in wParam and the mouse message or balloon notice in
        // lParam. Callbacks for another id are answered but not noted.
        if (wParam == kIconId) notices_.push_back(static_cast<UINT>(lParam));
        return LRESULT{0};
      }
      if (message == WM_COMMAND) {
        std::lock_guard<std::mutex> guard(lock_);
        commands_.push_back(static_cast<UINT>(wParam));
        return LRESULT{0};
      }
      if (message == WM_INITMENUPOPUP) {
        std::lock_guard<std::mutex> guard(lock_);
        ++menuInits_;
        // Called with lock_ held. The mutex is not recursive, so a menuInit_ that calls Noticed,
        // Notices or ClearNotices would deadlock.
        if (menuInit_) menuInit_(reinterpret_cast<HMENU>(wParam));
        return LRESULT{0};
      }
      if (message == kShowBalloon) {
        // Called without lock_, so that a callback arriving during the call can still take it.
        Balloon(reinterpret_cast<const BalloonRequest*>(lParam));
        return LRESULT{0};
      }
      return DefWindowProc(hwnd, message, wParam, lParam);
    });
    // 256 equal opaque pixels, then the first made fully transparent. Two different neighbours let
    // the pixmap test see both the byte order and which corner comes first.
    std::vector<DWORD> argb(16 * 16, 0xFF1D5FE0u);
    argb[0] = 0;  // a transparent corner
    icon_ = CreateCursorFromImage(CursorFromArgb(16, 16, POINT{0, 0}, std::move(argb)));
  }
  // The order matters: the tray stops first, the icon is removed while its window still exists,
  // then the loop thread ends, and the image goes last because the icon uses it. Tests that have
  // already deleted their icon delete it again here, so the result is ignored.
  void TearDown() override {
    StopDesktopTray();
    NOTIFYICONDATA data;
    data.hWnd = owner_->hwnd();
    data.uID = kIconId;
    Shell_NotifyIcon(NIM_DELETE, &data);
    owner_.reset();
    DestroyCursor(icon_);
    if (!savedDisplay_.empty()) setenv("DISPLAY", savedDisplay_.c_str(), 1);
    unsetenv("HALVEK_ROOT");
  }

  // Adds the icon, or with NIM_MODIFY sets the same fields anew on the one with this window and
  // id. A tip too long for szTip is cut, still with its terminator.
  BOOL Add(const char* tip, DWORD message = NIM_ADD) {
    NOTIFYICONDATA data;
    data.hWnd = owner_->hwnd();
    data.uID = kIconId;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kCallback;
    data.hIcon = icon_;
    std::snprintf(data.szTip, sizeof data.szTip, "%s", tip);
    return Shell_NotifyIcon(message, &data);
  }

  // Balloons are shown from the icon window's own thread, as the program does.
  static constexpr UINT kShowBalloon = WM_APP + 7;
  // Carries a balloon to the loop thread and its result back. No lock is needed: the sender waits
  // inside SendMessage while the other thread reads the request and writes result.
  struct BalloonRequest {
    std::string title, text;
    UINT timeoutMs;
    BOOL result = FALSE;
  };
  // Runs on the loop thread, called by the handler. The const_cast is valid because the object
  // behind the pointer is ShowBalloon's own non-const local.
  void Balloon(const BalloonRequest* request) {
    NOTIFYICONDATA data;
    data.hWnd = owner_->hwnd();
    data.uID = kIconId;
    data.uFlags = NIF_INFO;
    std::snprintf(data.szInfoTitle, sizeof data.szInfoTitle, "%s", request->title.c_str());
    std::snprintf(data.szInfo, sizeof data.szInfo, "%s", request->text.c_str());
    data.dwInfoFlags = NIIF_INFO;
    data.uTimeout = request->timeoutMs;
    const_cast<BalloonRequest*>(request)->result = Shell_NotifyIcon(NIM_MODIFY, &data);
  }
  // Callable from the test thread: SendMessage returns after the owner has handled the message, so
  // the request may live on this stack and its result is ready to read.
  BOOL ShowBalloon(const std::string& title, const std::string& text, UINT timeoutMs) {
    BalloonRequest request{title, text, timeoutMs};
    SendMessage(owner_->hwnd(), kShowBalloon, 0, reinterpret_cast<LPARAM>(&request));
    return request.result;
  }

  // Whether message came at any time since the last ClearNotices, whatever its count or place. A
  // test that expects the same notice twice must clear in between, or the old one satisfies it.
  bool Noticed(UINT message) {
    std::lock_guard<std::mutex> guard(lock_);
    return std::find(notices_.begin(), notices_.end(), message) != notices_.end();
  }
  std::vector<UINT> Notices() {
    std::lock_guard<std::mutex> guard(lock_);
    return notices_;
  }
  void ClearNotices() {
    std::lock_guard<std::mutex> guard(lock_);
    notices_.clear();
  }

  bool StartWatcher() { return bus_.StartWatcher(); }
  std::string RegisteredItem() { return bus_.RegisteredItem(); }
  // Get answers with the value boxed in a variant, "(v)"; this unwraps it. The caller owns the
  // returned value, and gets null if the call failed.
  GVariant* ItemProperty(const std::string& item, const char* property) {
    GVariant* r = bus_.Call(item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
    if (r == nullptr) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(r, "(v)", &value);
    g_variant_unref(r);
    return value;
  }
  // Takes over the caller's reference: v must not be used afterwards. Null gives "", so a failed
  // property read becomes a failed comparison instead of a crash. Without type annotations a
  // string prints in single quotes, which the expected texts include.
  std::string Printed(GVariant* v) {
    if (v == nullptr) return "";
    gchar* text = g_variant_print(v, 0);
    std::string out = text;
    g_free(text);
    g_variant_unref(v);
    return out;
  }

  // Declared first, so destroyed last: the bus double is still there while TearDown stops the tray
  // and removes the icon.
  testsupport::SessionBusDouble bus_;
  std::unique_ptr<peers::TempDir> root_;
  std::string savedDisplay_;
  std::unique_ptr<uitest::LoopThread> owner_;
  HICON icon_ = nullptr;
  std::mutex lock_;
  std::vector<UINT> notices_;  // guarded by lock_: the callbacks' mouse messages and notices
  std::vector<UINT> commands_;  // guarded by lock_: WM_COMMAND's ids
  int menuInits_ = 0;           // guarded by lock_
  // Set under lock_ by the test and run under it by the handler, on the loop thread.
  std::function<void(HMENU)> menuInit_;  // the owner's WM_INITMENUPOPUP
};

// Watcher, tray and icon are started in this order, so the item can be registered as soon as it
// exists; the next test takes the reverse order.
TEST_F(TrayBusTest, TheIconIsAnItemWhoseMethodsAreTheIconsClicks) {
  ASSERT_TRUE(bus_.Ok());
  ASSERT_TRUE(StartWatcher());
  ASSERT_TRUE(StartDesktopTray());
  ASSERT_TRUE(Add("Halvek Remote - Not listening"));
  const std::string item = RegisteredItem();
  // rfind with position 0 tries the start alone, so this asks whether the name begins with the
  // prefix.
  ASSERT_EQ(item.rfind("org.kde.StatusNotifierItem-", 0), 0u) << item;
  ASSERT_TRUE(bus_.HasOwner(item));
  EXPECT_EQ(Printed(ItemProperty(item, "Title")), "'Halvek Remote - Not listening'");
  // Matches the end of the tooltip structure: the tip as its title, then an empty description. The
  // icon parts before it are left out of the comparison.
  EXPECT_NE(Printed(ItemProperty(item, "ToolTip")).find(", 'Halvek Remote - Not listening', ''"), std::string::npos);
  // The pixmap: 16 × 16 ARGB in network order, the transparent corner first.
  GVariant* pixmaps = ItemProperty(item, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
  gsize n = 0;
  // p points into bytes and owns nothing, so bytes is released after the last read through it.
  // With 4 bytes a pixel, 16 × 16 pixels make 1024.
  const auto* p = static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &n, 1));
  EXPECT_EQ(w, 16);
  EXPECT_EQ(h, 16);
  ASSERT_EQ(n, 16u * 16u * 4u);
  // Two pixels of four bytes, alpha first: the cleared corner as 0, 0, 0, 0, then 0xFF1D5FE0 as
  // FF, 1D, 5F, E0. In a little-endian machine's own order the second would read E0, 5F, 1D, FF.
  EXPECT_EQ(std::vector<unsigned>(p, p + 8), (std::vector<unsigned>{0, 0, 0, 0, 0xFF, 0x1D, 0x5F, 0xE0}));
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);

  struct Case {
    const char* method;
    std::vector<UINT> clicks;
  };
  const Case cases[] = {
      {"Activate", {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP}},  // a double click
      {"SecondaryActivate", {WM_LBUTTONDOWN, WM_LBUTTONUP}},
      {"ContextMenu", {WM_RBUTTONDOWN, WM_RBUTTONUP}},
  };
  for (const Case& c : cases) {
    ClearNotices();
    ASSERT_TRUE(bus_.CallOk(item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", c.method,
                            g_variant_new("(ii)", 10, 20)))
        << c.method;
    // Waits for the number of messages, then compares the whole list, so a wrong order or a wrong
    // message fails too. Clearing before each method keeps the previous one's clicks out.
    EXPECT_TRUE(Eventually([&] { return Notices().size() >= c.clicks.size(); })) << c.method;
    EXPECT_EQ(Notices(), c.clicks) << c.method;
  }

  ASSERT_TRUE(Add("Halvek Remote - 10.0.0.1", NIM_MODIFY));
  // Asks the same bus name as before: a modified icon must keep its item instead of registering a
  // new one. The change may arrive a little later, hence the polling.
  EXPECT_TRUE(Eventually([&] { return Printed(ItemProperty(item, "Title")) == "'Halvek Remote - 10.0.0.1'"; }));

  // The window and the id together name the icon; a delete needs no other field.
  NOTIFYICONDATA data;
  data.hWnd = owner_->hwnd();
  data.uID = kIconId;
  ASSERT_TRUE(Shell_NotifyIcon(NIM_DELETE, &data));
  EXPECT_TRUE(bus_.WaitForName(item, false)) << "the item stayed on the bus";
}

// The reverse order: the icon exists before the tray runs, and the tray before there is a watcher.
// The item must still be registered once the watcher appears.
TEST_F(TrayBusTest, AWatcherStartedLaterGetsTheItem) {
  ASSERT_TRUE(bus_.Ok());
  ASSERT_TRUE(Add("Halvek Remote"));
  ASSERT_TRUE(StartDesktopTray());
  ASSERT_TRUE(StartWatcher());
  EXPECT_EQ(RegisteredItem().rfind("org.kde.StatusNotifierItem-", 0), 0u);
}

// The daemon is started before the tray and the balloon, so a notification service is there when
// the balloon is asked for.
TEST_F(TrayBusTest, ABalloonIsANotificationWhoseEndAndClickReachTheIcon) {
  ASSERT_TRUE(bus_.Ok());
  ASSERT_TRUE(bus_.StartMock({"--template", "notification_daemon"}, kNotifications));
  ASSERT_TRUE(StartDesktopTray());
  ASSERT_TRUE(Add("Halvek Remote"));
  ASSERT_TRUE(ShowBalloon("Halvek Remote", "Click here to share <your> desktop & more", 10000));
  std::vector<std::string> calls;
  // The condition stores what it read, so calls holds the result of the successful poll for the
  // checks below.
  ASSERT_TRUE(Eventually([&] { return !(calls = bus_.Calls(kNotifications, kNotificationsPath, "Notify")).empty(); }));
  ASSERT_EQ(calls.size(), 1u);
  // The body is escaped: the service may read markup in it.
  EXPECT_NE(calls[0].find(" 0 'dialog-information' 'Halvek Remote' "
                          "'Click here to share &lt;your&gt; desktop &amp; more' ['default', 'Open']"),
            std::string::npos)
      << calls[0];
  // The balloon's timeout is passed on in milliseconds, as the notification's expiry.
  EXPECT_NE(calls[0].find(" 10000"), std::string::npos) << calls[0];
  EXPECT_TRUE(Eventually([&] { return Noticed(NIN_BALLOONSHOW); }));
  EXPECT_EQ(FindWindow(detail::kBalloonClass, nullptr), nullptr) << "a balloon of the layer as well";

  // The service ends it (its time is up): the icon hears the time-out.
  ASSERT_TRUE(bus_.CallOk(kNotifications, kNotificationsPath, kNotifications, "CloseNotification",
                          g_variant_new("(i)", 1)));
  EXPECT_TRUE(Eventually([&] { return Noticed(NIN_BALLOONTIMEOUT); }));

  // The next one is clicked.
  ClearNotices();
  // The daemon's second notification, so its id is 2; the one closed above was 1.
  ASSERT_TRUE(ShowBalloon("Halvek Remote", "again", 10000));
  // The mock's list goes on growing, so the first Notify is still counted.
  ASSERT_TRUE(Eventually([&] { return bus_.Calls(kNotifications, kNotificationsPath, "Notify").size() == 2; }));
  // The reply with the notice's id may still be on its way when the click is sent: sent again
  // until the icon hears it (an unknown id is ignored).
  EXPECT_TRUE(Eventually([&] {
    // Built anew on each round, because ending the builder and passing the result on uses both up.
    GVariantBuilder copy;
    g_variant_builder_init(&copy, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&copy, "v", g_variant_new_uint32(2));
    g_variant_builder_add(&copy, "v", g_variant_new_string("default"));
    // Makes the mock send the signal as the daemon would: "us" is the notification's id and the
    // action's key. The key "default" is the one offered in the Notify call above.
    bus_.CallOk(kNotifications, kNotificationsPath, testsupport::SessionBusDouble::kMock, "EmitSignal",
                g_variant_new("(sss@av)", kNotifications, "ActionInvoked", "us", g_variant_builder_end(&copy)));
    return Noticed(NIN_BALLOONUSERCLICK);
  }));
}

TEST_F(TrayBusTest, WithoutANotificationServiceTheBalloonIsAWindowOfItsOwn) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");  // no bus at all
  // The result is not checked: with no bus address the test is about the balloon, which must
  // appear all the same.
  StartDesktopTray();
  ASSERT_TRUE(Add("Halvek Remote"));
  ASSERT_TRUE(ShowBalloon("Halvek Remote", "Click here to share your desktop over the LAN or Internet!", 10000));
  HWND balloon = nullptr;
  // The balloon's window title is the balloon's title, so it can be found by both class and text.
  ASSERT_TRUE(Eventually([&] { return (balloon = FindWindow(detail::kBalloonClass, "Halvek Remote")) != nullptr; }));
  EXPECT_TRUE(IsWindowVisible(balloon));
  EXPECT_NE(GetWindowLongPtr(balloon, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);

  struct Case {
    const char* what;
    UINT timeoutMs;
    std::function<void(HWND)> act;
    UINT notice;
  };
  // Three ways for a balloon to end, each with its own notice. In the last one a second balloon
  // replaces the first, and the icon hears NIN_BALLOONHIDE for the one replaced.
  const Case cases[] = {
      {"a click", 10000, [](HWND b) { PostMessage(b, WM_LBUTTONUP, 0, MAKELPARAM(5, 5)); }, NIN_BALLOONUSERCLICK},
      {"its time", 50, [](HWND) {}, NIN_BALLOONTIMEOUT},
      {"a newer one", 10000, [this](HWND) { ShowBalloon("Halvek Remote", "newer", 10000); }, NIN_BALLOONHIDE},
  };
  // The first case uses the balloon already shown above; the later ones show their own with the
  // case's timeout.
  bool first = true;
  for (const Case& c : cases) {
    ClearNotices();
    if (!first) {
      ASSERT_TRUE(ShowBalloon("Halvek Remote", "text", c.timeoutMs));
      // A short-lived one may be gone before it is looked for.
      balloon = FindWindow(detail::kBalloonClass, nullptr);
      // With a timeout of 50 ms the search may come too late and give null. That case's act
      // ignores its argument, and the check below counts null as gone.
      ASSERT_TRUE(balloon != nullptr || c.notice == NIN_BALLOONTIMEOUT);
    }
    first = false;
    c.act(balloon);
    EXPECT_TRUE(Eventually([&] { return Noticed(c.notice); })) << c.what;
    // The notice alone is not enough: the window must be destroyed too.
    EXPECT_TRUE(Eventually([&] { return balloon == nullptr || !IsWindow(balloon); }))
        << c.what << ": the balloon stayed";
  }
}

// Where the own balloon goes for an icon: beside it, on the side towards the work area's middle,
// right-aligned with it, and always inside the work area (never over a panel that the work area
// leaves out).
TEST(OwnBalloonPlace, BesideTheIconInsideTheWorkArea) {
  // The middle of this area is at y = 316, which decides the side: an icon centred above it gets
  // its balloon below, one centred beneath it gets it above.
  const RECT work{0, 32, 800, 600};  // a 32-pixel panel at the top
  struct Case {
    const char* what;
    std::optional<RECT> icon;
    RECT expected;
  };
  // The gap to the icon is 4 pixels. For the icon at 570 the balloon ends at 566 and starts at 566
  // - 96 = 470; right-aligned at 722, it starts at 722 - 320 = 402. Below the panel's icon 27 + 4
  // = 31 would reach into the panel, so the top becomes 32. At the left edge 32 - 320 = -288
  // becomes 0, and at the right edge 812 becomes 800. Without an icon, 10 pixels are left to the
  // top and the right.
  const Case cases[] = {
      {"an icon in a top panel: below it", RECT{700, 5, 722, 27}, RECT{402, 32, 722, 128}},
      {"an icon at the bottom: above it", RECT{700, 570, 722, 592}, RECT{402, 470, 722, 566}},
      {"an icon near the left edge: moved right", RECT{10, 570, 32, 592}, RECT{0, 470, 320, 566}},
      {"an icon past the right edge: moved left", RECT{790, 300, 812, 322}, RECT{480, 326, 800, 422}},
      {"an icon low in the middle of the work area: above it", RECT{400, 500, 422, 522}, RECT{102, 400, 422, 496}},
      {"no icon known: the top right corner", std::nullopt, RECT{470, 42, 790, 138}},
  };
  for (const Case& c : cases) {
    const RECT r = detail::PlaceBalloon(c.icon, work, 320, 96);
    // Compared as vectors, so a failure prints the four numbers of each side.
    EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}),
              (std::vector<LONG>{c.expected.left, c.expected.top, c.expected.right, c.expected.bottom}))
        << c.what;
  }
}

// The LayoutUpdated signals of the bus's menus, as a host hears them on its own connection.
class LayoutSignals {
 public:
  // Opens a connection of its own, apart from the double's and the tray's, and subscribes before
  // returning. Without a bus address or a connection nothing is subscribed, and Heard gives false
  // after its full wait.
  LayoutSignals() {
    // GLib delivers a subscription's signals in the context that was the thread's default when
    // subscribing, so this one must be pushed first. Its callbacks run just while this thread
    // iterates it, which is why revisions_ needs no lock.
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    conn_ = address == nullptr ? nullptr
                               : g_dbus_connection_new_for_address_sync(
                                     address,
                                     static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                     nullptr, nullptr, nullptr);
    if (conn_ != nullptr) {
      id_ = g_dbus_connection_signal_subscribe(
          conn_, nullptr, "com.canonical.dbusmenu", "LayoutUpdated", "/MenuBar", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
             gpointer self) {
            guint32 revision = 0;
            gint32 parent = -1;
            g_variant_get(parameters, "(ui)", &revision, &parent);
            // Parent 0 is the menu's root, so the whole layout is announced; a change to a submenu
            // alone is not counted.
            if (parent == 0) static_cast<LayoutSignals*>(self)->revisions_.push_back(revision);
          },
          this, nullptr);
      // The bus has the match rule once a later call of this connection is answered.
      GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
      if (r != nullptr) g_variant_unref(r);
    }
  }
  // Must run on the constructing thread, where the context was pushed and has to be popped. The
  // subscription and the connection go first, then the context is emptied and released.
  ~LayoutSignals() {
    if (conn_ != nullptr) {
      g_dbus_connection_signal_unsubscribe(conn_, id_);
      g_object_unref(conn_);
    }
    // Runs what the unsubscribing and closing have left queued, without blocking, before the
    // context is given up.
    while (g_main_context_iteration(context_, 0)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  // Whether revision was announced, waiting a few seconds at most.
  bool Heard(guint32 revision) {
    // At most 500 rounds of 10 ms, about 5 seconds. Revisions heard earlier stay in the list, so a
    // signal that came before this call counts as well.
    for (int i = 0; i < 500; ++i) {
      while (g_main_context_iteration(context_, 0)) {
      }
      if (std::find(revisions_.begin(), revisions_.end(), revision) != revisions_.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  GMainContext* context_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  guint id_ = 0;
  std::vector<guint32> revisions_;
};

// The popup's items as a host reads them: "id|label|enabled|type|toggle-type|toggle-state" each.
std::vector<std::string> LayoutItems(GVariant* reply, guint32* revision) {
  std::vector<std::string> out;
  GVariant* root = nullptr;
  // Takes a reference to the root item, "(ia{sv}av)", and fills the caller's revision. The reply
  // itself stays the caller's to release.
  g_variant_get(reply, "(u@(ia{sv}av))", revision, &root);
  gint32 rootId = -1;
  GVariant* children = nullptr;
  g_variant_get(root, "(i@a{sv}@av)", &rootId, nullptr, &children);
  out.push_back("root " + std::to_string(rootId));
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // The children are an array of variants, so each must be unboxed before its fields can be
    // read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
    // The values for properties the item leaves out: no texts, enabled, and a toggle state of -1
    // for neither on nor off. So "201|_Open my__file|on|||-1" has a label and no type or toggle.
    const gchar* label = "";
    const gchar* type = "";
    const gchar* toggle = "";
    gboolean enabled = 1;
    gint32 state = -1;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    g_variant_lookup(props, "toggle-type", "&s", &toggle);
    g_variant_lookup(props, "enabled", "b", &enabled);
    g_variant_lookup(props, "toggle-state", "i", &state);
    // Ids from 0x10000 on are written as "-", so the expected separator line does not depend on
    // its number. The strings are borrowed from props and are copied here, before props is
    // released.
    out.push_back((id >= 0x10000 ? std::string("-") : std::to_string(id)) + "|" + label + "|" +
                  (enabled ? "on" : "off") + "|" + type + "|" + toggle + "|" + std::to_string(state));
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return out;
}

// Follows a host through the protocol: find the menu's path, announce the showing, read the
// layout, click, and see a later change announced.
TEST_F(TrayBusTest, TheIconsPopupIsServedAsADbusMenuWhoseClicksAreItsCommands) {
  ASSERT_TRUE(bus_.Ok());
  constexpr UINT kOpen = 201, kClose = 202, kLog = 203, kQuit = 204;
  HMENU menu = CreatePopupMenu();
  ASSERT_NE(menu, nullptr);
  // The labels cover each rewriting: "&" before a letter becomes "_", a real "_" is doubled, "&&"
  // becomes a single "&", and the tab with the shortcut after it is dropped.
  AppendMenu(menu, MF_STRING, kOpen, "&Open my_file");
  AppendMenu(menu, MF_STRING | MF_GRAYED, kClose, "&Close");
  AppendMenu(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenu(menu, MF_STRING, kLog, "Show &log");
  AppendMenu(menu, MF_STRING, kQuit, "Save && quit\tCtrl+Q");
  {
    // The handler reads menuInit_ on the loop thread, so it is set under the lock. The function
    // itself must not lock, as it is called with lock_ held.
    std::lock_guard<std::mutex> guard(lock_);
    menuInit_ = [menu](HMENU popup) {  // the owner's current state, set as the popup opens
      if (popup == menu) CheckMenuItem(menu, kLog, MF_CHECKED);
    };
  }
  ASSERT_TRUE(StartWatcher());
  ASSERT_TRUE(Add("Halvek Remote"));
  // The icon is already added and the tray not yet started, so the item can offer its menu from
  // the start.
  ASSERT_TRUE(SetTrayIconMenu(owner_->hwnd(), kIconId, menu));
  ASSERT_TRUE(StartDesktopTray());
  const std::string item = RegisteredItem();
  ASSERT_FALSE(item.empty());
  GVariant* path = ItemProperty(item, "Menu");
  ASSERT_NE(path, nullptr);
  // Printed without its type, an object path looks like a plain string, so the type is checked
  // apart, and before Printed releases the value.
  EXPECT_TRUE(g_variant_is_of_type(path, G_VARIANT_TYPE_OBJECT_PATH));
  EXPECT_EQ(Printed(path), "'/MenuBar'");

  const char* kIface = "com.canonical.dbusmenu";
  // Prints with type annotations, unlike Printed, so the expected texts show the type where the
  // value alone would not: "uint32 3", and "@as []" for an empty list of strings.
  auto menuProperty = [&](const char* property) {
    GVariant* r = bus_.Call(item.c_str(), "/MenuBar", "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", kIface, property));
    if (r == nullptr) return std::string();
    GVariant* value = nullptr;
    g_variant_get(r, "(v)", &value);
    g_variant_unref(r);
    gchar* text = g_variant_print(value, 1);  // with its type
    const std::string out = text;
    g_free(text);
    g_variant_unref(value);
    return out;
  };
  EXPECT_EQ(menuProperty("Version"), "uint32 3");
  EXPECT_EQ(menuProperty("TextDirection"), "'ltr'");
  EXPECT_EQ(menuProperty("Status"), "'normal'");
  EXPECT_EQ(menuProperty("IconThemePath"), "@as []");

  // Announces that the root, id 0, is about to be shown. The answer says whether the host has to
  // read the layout again; a failed call gives "".
  auto aboutToShow = [&] {
    GVariant* r = bus_.Call(item.c_str(), "/MenuBar", kIface, "AboutToShow", g_variant_new("(i)", 0));
    const std::string text = Printed(r);
    return text;
  };
  // Asks for the root with depth -1, the whole tree. If the call fails the list is empty and
  // revision keeps its value.
  auto layout = [&](guint32* revision) {
    const char* const all[] = {nullptr};  // no names: every property
    GVariant* r = bus_.Call(item.c_str(), "/MenuBar", kIface, "GetLayout", g_variant_new("(ii^as)", 0, -1, all));
    if (r == nullptr) return std::vector<std::string>{};
    std::vector<std::string> items = LayoutItems(r, revision);
    g_variant_unref(r);
    return items;
  };
  // Must come before the layout is read: it makes the owner check the log item, which the layout
  // then shows as "checkmark|1".
  EXPECT_EQ(aboutToShow(), "(true,)");
  {
    std::lock_guard<std::mutex> guard(lock_);
    EXPECT_EQ(menuInits_, 1) << "the owner was not asked for the popup's states";
  }
  guint32 revision = 0;
  EXPECT_EQ(layout(&revision), (std::vector<std::string>{
                                   "root 0",
                                   "201|_Open my__file|on|||-1",
                                   "202|_Close|off|||-1",
                                   "-||on|separator||-1",
                                   "203|Show _log|on||checkmark|1",
                                   "204|Save & quit|on|||-1",
                               }));
  // The owner is asked again and checks the same item, so the state is equal and the host need not
  // reload.
  EXPECT_EQ(aboutToShow(), "(false,)") << "nothing changed";

  // A greyed item's click sends nothing; the others send their command as the popup's choice does.
  for (UINT id : {kClose, kOpen, kQuit}) {
    EXPECT_TRUE(bus_.CallOk(item.c_str(), "/MenuBar", kIface, "Event",
                            g_variant_new("(isvu)", static_cast<gint32>(id), "clicked", g_variant_new_int32(0), 0u)));
  }
  auto commands = [&] {
    std::lock_guard<std::mutex> guard(lock_);
    return commands_;
  };
  // Commands reach the owner's thread on their own time, so wait for two and then compare the list
  // in full.
  EXPECT_TRUE(Eventually([&] { return commands().size() >= 2; }));
  EXPECT_EQ(commands(), (std::vector<UINT>{kOpen, kQuit}));
  EXPECT_FALSE(bus_.CallOk(item.c_str(), "/MenuBar", kIface, "Event",
                           g_variant_new("(isvu)", 999, "clicked", g_variant_new_int32(0), 0u)))
      << "an unknown item";

  // The owner's state changes: the next showing has a new revision with it, which is announced.
  LayoutSignals signals;
  // Changes the menu without telling the tray; the next AboutToShow has to find the difference.
  EnableMenuItem(menu, kClose, MF_ENABLED);
  EXPECT_EQ(aboutToShow(), "(true,)");
  guint32 next = 0;
  const std::vector<std::string> items = layout(&next);
  // The root and five items. Index 2 is therefore the second item, Close, now enabled.
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[2], "202|_Close|on|||-1");
  EXPECT_GT(next, revision);
  EXPECT_TRUE(signals.Heard(next));

  // Asks for one property of one item, and just that must come back. The temporary vectors live
  // until the end of the whole statement, after the call has been made.
  GVariant* props = bus_.Call(item.c_str(), "/MenuBar", kIface, "GetGroupProperties",
                              g_variant_new("(@ai^as)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32,
                                                                                  std::vector<gint32>{203}.data(), 1,
                                                                                  sizeof(gint32)),
                                            std::vector<const char*>{"toggle-state", nullptr}.data()));
  EXPECT_EQ(Printed(props), "([(203, {'toggle-state': <1>})],)");
  EXPECT_EQ(Printed(bus_.Call(item.c_str(), "/MenuBar", kIface, "GetProperty", g_variant_new("(is)", 201, "label"))),
            "(<'_Open my__file'>,)");

  // The icon is deleted before the menu it refers to is destroyed, and the item's name must leave
  // the bus with it.
  NOTIFYICONDATA data;
  data.hWnd = owner_->hwnd();
  data.uID = kIconId;
  ASSERT_TRUE(Shell_NotifyIcon(NIM_DELETE, &data));
  EXPECT_TRUE(bus_.WaitForName(item, false));
  DestroyMenu(menu);
}

}  // namespace
