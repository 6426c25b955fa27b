// The tray on a private session bus: the icon as a StatusNotifierItem with a watcher double (also
// one that starts later), its methods as the icon's clicks; balloons as notifications of
// dbusmock's notification daemon, their end and click back to the icon; without a notification
// service, the layer's own balloon window.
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
#include "win/ui/Tray.h"

namespace {

using namespace win;

constexpr UINT kCallback = WM_USER + 1;
constexpr UINT kIconId = 103;
constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";

bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class TrayBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<peers::TempDir>();
    setenv("HALVEK_ROOT", root_->path().c_str(), 1);
    // No display: only the bus's tray (and the layer's balloon) are tried.
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr) savedDisplay_ = display;
    unsetenv("DISPLAY");
    owner_ = std::make_unique<uitest::LoopThread>([this](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
      if (message == kCallback) {
        std::lock_guard<std::mutex> guard(lock_);
        if (wParam == kIconId) notices_.push_back(static_cast<UINT>(lParam));
        return LRESULT{0};
      }
      if (message == kShowBalloon) {
        Balloon(reinterpret_cast<const BalloonRequest*>(lParam));
        return LRESULT{0};
      }
      return DefWindowProc(hwnd, message, wParam, lParam);
    });
    std::vector<DWORD> argb(16 * 16, 0xFF1D5FE0u);
    argb[0] = 0;  // a transparent corner
    icon_ = CreateCursorFromImage(CursorFromArgb(16, 16, POINT{0, 0}, std::move(argb)));
  }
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
  struct BalloonRequest {
    std::string title, text;
    UINT timeoutMs;
    BOOL result = FALSE;
  };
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
  BOOL ShowBalloon(const std::string& title, const std::string& text, UINT timeoutMs) {
    BalloonRequest request{title, text, timeoutMs};
    SendMessage(owner_->hwnd(), kShowBalloon, 0, reinterpret_cast<LPARAM>(&request));
    return request.result;
  }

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
  GVariant* ItemProperty(const std::string& item, const char* property) {
    GVariant* r = bus_.Call(item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
    if (r == nullptr) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(r, "(v)", &value);
    g_variant_unref(r);
    return value;
  }
  std::string Printed(GVariant* v) {
    if (v == nullptr) return "";
    gchar* text = g_variant_print(v, 0);
    std::string out = text;
    g_free(text);
    g_variant_unref(v);
    return out;
  }

  testsupport::SessionBusDouble bus_;
  std::unique_ptr<peers::TempDir> root_;
  std::string savedDisplay_;
  std::unique_ptr<uitest::LoopThread> owner_;
  HICON icon_ = nullptr;
  std::mutex lock_;
  std::vector<UINT> notices_;  // guarded by lock_: the callbacks' mouse messages and notices
};

TEST_F(TrayBusTest, TheIconIsAnItemWhoseMethodsAreTheIconsClicks) {
  ASSERT_TRUE(bus_.Ok());
  ASSERT_TRUE(StartWatcher());
  ASSERT_TRUE(StartDesktopTray());
  ASSERT_TRUE(Add("Halvek Remote - Not listening"));
  const std::string item = RegisteredItem();
  ASSERT_EQ(item.rfind("org.kde.StatusNotifierItem-", 0), 0u) << item;
  ASSERT_TRUE(bus_.HasOwner(item));
  EXPECT_EQ(Printed(ItemProperty(item, "Title")), "'Halvek Remote - Not listening'");
  EXPECT_NE(Printed(ItemProperty(item, "ToolTip")).find(", 'Halvek Remote - Not listening', ''"), std::string::npos);
  // The pixmap: 16 × 16 ARGB in network order, the transparent corner first.
  GVariant* pixmaps = ItemProperty(item, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
  gsize n = 0;
  const auto* p = static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &n, 1));
  EXPECT_EQ(w, 16);
  EXPECT_EQ(h, 16);
  ASSERT_EQ(n, 16u * 16u * 4u);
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
    EXPECT_TRUE(Eventually([&] { return Notices().size() >= c.clicks.size(); })) << c.method;
    EXPECT_EQ(Notices(), c.clicks) << c.method;
  }

  ASSERT_TRUE(Add("Halvek Remote - 10.0.0.1", NIM_MODIFY));
  EXPECT_TRUE(Eventually([&] { return Printed(ItemProperty(item, "Title")) == "'Halvek Remote - 10.0.0.1'"; }));

  NOTIFYICONDATA data;
  data.hWnd = owner_->hwnd();
  data.uID = kIconId;
  ASSERT_TRUE(Shell_NotifyIcon(NIM_DELETE, &data));
  EXPECT_TRUE(bus_.WaitForName(item, false)) << "the item stayed on the bus";
}

TEST_F(TrayBusTest, AWatcherStartedLaterGetsTheItem) {
  ASSERT_TRUE(bus_.Ok());
  ASSERT_TRUE(Add("Halvek Remote"));
  ASSERT_TRUE(StartDesktopTray());
  ASSERT_TRUE(StartWatcher());
  EXPECT_EQ(RegisteredItem().rfind("org.kde.StatusNotifierItem-", 0), 0u);
}

TEST_F(TrayBusTest, ABalloonIsANotificationWhoseEndAndClickReachTheIcon) {
  ASSERT_TRUE(bus_.Ok());
  ASSERT_TRUE(bus_.StartMock({"--template", "notification_daemon"}, kNotifications));
  ASSERT_TRUE(StartDesktopTray());
  ASSERT_TRUE(Add("Halvek Remote"));
  ASSERT_TRUE(ShowBalloon("Halvek Remote", "Click here to share <your> desktop & more", 10000));
  std::vector<std::string> calls;
  ASSERT_TRUE(Eventually([&] { return !(calls = bus_.Calls(kNotifications, kNotificationsPath, "Notify")).empty(); }));
  ASSERT_EQ(calls.size(), 1u);
  // The body is escaped: the service may read markup in it.
  EXPECT_NE(calls[0].find(" 0 'dialog-information' 'Halvek Remote' "
                          "'Click here to share &lt;your&gt; desktop &amp; more' ['default', 'Open']"),
            std::string::npos)
      << calls[0];
  EXPECT_NE(calls[0].find(" 10000"), std::string::npos) << calls[0];
  EXPECT_TRUE(Eventually([&] { return Noticed(NIN_BALLOONSHOW); }));
  EXPECT_EQ(FindWindow(detail::kBalloonClass, nullptr), nullptr) << "a balloon of the layer as well";

  // The service ends it (its time is up): the icon hears the time-out.
  ASSERT_TRUE(bus_.CallOk(kNotifications, kNotificationsPath, kNotifications, "CloseNotification",
                          g_variant_new("(i)", 1)));
  EXPECT_TRUE(Eventually([&] { return Noticed(NIN_BALLOONTIMEOUT); }));

  // The next one is clicked.
  ClearNotices();
  ASSERT_TRUE(ShowBalloon("Halvek Remote", "again", 10000));
  ASSERT_TRUE(Eventually([&] { return bus_.Calls(kNotifications, kNotificationsPath, "Notify").size() == 2; }));
  // The reply with the notice's id may still be on its way when the click is sent: sent again
  // until the icon hears it (an unknown id is ignored).
  EXPECT_TRUE(Eventually([&] {
    GVariantBuilder copy;
    g_variant_builder_init(&copy, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&copy, "v", g_variant_new_uint32(2));
    g_variant_builder_add(&copy, "v", g_variant_new_string("default"));
    bus_.CallOk(kNotifications, kNotificationsPath, testsupport::SessionBusDouble::kMock, "EmitSignal",
                g_variant_new("(sss@av)", kNotifications, "ActionInvoked", "us", g_variant_builder_end(&copy)));
    return Noticed(NIN_BALLOONUSERCLICK);
  }));
}

TEST_F(TrayBusTest, WithoutANotificationServiceTheBalloonIsAWindowOfItsOwn) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");  // no bus at all
  StartDesktopTray();
  ASSERT_TRUE(Add("Halvek Remote"));
  ASSERT_TRUE(ShowBalloon("Halvek Remote", "Click here to share your desktop over the LAN or Internet!", 10000));
  HWND balloon = nullptr;
  ASSERT_TRUE(Eventually([&] { return (balloon = FindWindow(detail::kBalloonClass, "Halvek Remote")) != nullptr; }));
  EXPECT_TRUE(IsWindowVisible(balloon));
  EXPECT_NE(GetWindowLongPtr(balloon, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);

  struct Case {
    const char* what;
    UINT timeoutMs;
    std::function<void(HWND)> act;
    UINT notice;
  };
  const Case cases[] = {
      {"a click", 10000, [](HWND b) { PostMessage(b, WM_LBUTTONUP, 0, MAKELPARAM(5, 5)); }, NIN_BALLOONUSERCLICK},
      {"its time", 50, [](HWND) {}, NIN_BALLOONTIMEOUT},
      {"a newer one", 10000, [this](HWND) { ShowBalloon("Halvek Remote", "newer", 10000); }, NIN_BALLOONHIDE},
  };
  bool first = true;
  for (const Case& c : cases) {
    ClearNotices();
    if (!first) {
      ASSERT_TRUE(ShowBalloon("Halvek Remote", "text", c.timeoutMs));
      // A short-lived one may be gone before it is looked for.
      balloon = FindWindow(detail::kBalloonClass, nullptr);
      ASSERT_TRUE(balloon != nullptr || c.notice == NIN_BALLOONTIMEOUT);
    }
    first = false;
    c.act(balloon);
    EXPECT_TRUE(Eventually([&] { return Noticed(c.notice); })) << c.what;
    EXPECT_TRUE(Eventually([&] { return balloon == nullptr || !IsWindow(balloon); }))
        << c.what << ": the balloon stayed";
  }
}

// Where the own balloon goes for an icon: beside it, on the side towards the work area's middle,
// right-aligned with it, and always inside the work area (never over a panel that the work area
// leaves out).
TEST(OwnBalloonPlace, BesideTheIconInsideTheWorkArea) {
  const RECT work{0, 32, 800, 600};  // a 32-pixel panel at the top
  struct Case {
    const char* what;
    std::optional<RECT> icon;
    RECT expected;
  };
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
    EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}),
              (std::vector<LONG>{c.expected.left, c.expected.top, c.expected.right, c.expected.bottom}))
        << c.what;
  }
}

}  // namespace
