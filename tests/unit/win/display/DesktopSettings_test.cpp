// The desktops' own settings on GSettings' memory backend: hiding the wallpaper on GNOME, Cinnamon
// and MATE sets their background to a plain colour and leaves the X root alone, and restoring puts
// every key back byte for byte (keys the user never set stay unset); the screen saver's lock
// setting is read from GNOME's schema and KDE's locker file. Xfce's backgrounds, on an xfconf
// double (python3-dbusmock) on a private session bus, likewise, and KDE Plasma's on a double of
// its shell that runs the desktop scripts sent to it, also on a bus of another account reached from
// root as the service reaches the console user's. Under root, GNOME's keys of such an account on
// its real dconf, changed by gsettings run as the account.
#include "tests/unit/win/display/XvfbFixture.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>
#undef TRUE
#undef FALSE

#include <cstdlib>
#include <fstream>
#include <chrono>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/peers/support/Process.h"
#include "tests/peers/support/TempDir.h"
#include "tests/support/PrivateBus.h"
#include "win/display/DesktopSettings.h"
#include "win/display/SystemParameters.h"
#include "win/gdi/PenBrush.h"

#include <X11/Xutil.h>

namespace {

// Once per process, before the first use of GSettings: the memory backend and the test's schemas
// (the two desktops' background keys) beside the machine's.
class SettingsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("GSETTINGS_BACKEND", "memory", 1);
    const std::string target = schemas_.path();
    const std::string command =
        "glib-compile-schemas --strict --targetdir=" + target + " " HALVEK_FIXTURES "/gsettings";
    ASSERT_EQ(std::system(command.c_str()), 0);
    setenv("GSETTINGS_SCHEMA_DIR", target.c_str(), 1);
  }

 private:
  peers::TempDir schemas_;
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new SettingsEnvironment);

GSettings* Open(const char* schema) {
  GSettingsSchema* s = g_settings_schema_source_lookup(g_settings_schema_source_get_default(), schema, 1);
  if (s == nullptr) return nullptr;
  GSettings* settings = g_settings_new_full(s, nullptr, nullptr);
  g_settings_schema_unref(s);
  return settings;
}

// Every key's user value as text; "-" for a key at its default.
std::map<std::string, std::string> UserValues(GSettings* settings) {
  GSettingsSchema* schema = nullptr;
  g_object_get(settings, "settings-schema", &schema, nullptr);
  std::map<std::string, std::string> values;
  gchar** keys = g_settings_schema_list_keys(schema);
  for (gchar** k = keys; *k != nullptr; ++k) {
    GVariant* v = g_settings_get_user_value(settings, *k);
    if (v == nullptr) {
      values[*k] = "-";
      continue;
    }
    gchar* text = g_variant_print(v, 1);
    values[*k] = text;
    g_free(text);
    g_variant_unref(v);
  }
  g_strfreev(keys);
  g_settings_schema_unref(schema);
  return values;
}

std::string String(GSettings* s, const char* key) {
  gchar* v = g_settings_get_string(s, key);
  std::string out = v;
  g_free(v);
  return out;
}

class DesktopBackground : public displaytest::XvfbTest {
 protected:
  void TearDown() override {
    unsetenv("XDG_CURRENT_DESKTOP");
    XvfbTest::TearDown();
  }
  std::vector<unsigned long> RootImage() {
    XImage* image = XGetImage(dpy_, Root(), 0, 0, 32, 32, AllPlanes, ZPixmap);
    std::vector<unsigned long> out;
    if (!image) return out;
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) out.push_back(XGetPixel(image, x, y));
    XDestroyImage(image);
    return out;
  }
};

TEST_F(DesktopBackground, PlainColourWhileHiddenAndEveryKeyRestoredExactly) {
  struct Case {
    const char* desktop;  // XDG_CURRENT_DESKTOP
    const char* schema;
    const char* pictureKey;
  };
  const Case cases[] = {
      {"ubuntu:GNOME", "org.gnome.desktop.background", "picture-uri"},
      {"X-Cinnamon", "org.cinnamon.desktop.background", "picture-filename"},
      {"MATE", "org.mate.background", "picture-filename"},
  };
  if (!Start(64, 48, 24)) return;
  char none[] = "";
  const win::COLORREF solid = win::GetSysColor(win::COLOR_BACKGROUND);
  char rgb[8];
  std::snprintf(rgb, sizeof rgb, "#%02x%02x%02x", win::GetRValue(solid), win::GetGValue(solid), win::GetBValue(solid));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desktop);
    GSettings* settings = Open(c.schema);
    ASSERT_NE(settings, nullptr) << c.schema;
    // The user's own picture and style; the colours and shading stay at their defaults.
    ASSERT_TRUE(g_settings_set_string(settings, c.pictureKey, "file:///home/user/beach.jpg"));
    ASSERT_TRUE(g_settings_set_string(settings, "picture-options", "zoom"));
    const auto before = UserValues(settings);
    ASSERT_EQ(before.at("primary-color"), "-");
    const auto rootBefore = RootImage();

    setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
    ASSERT_TRUE(win::SystemParametersInfo(win::SPI_SETDESKWALLPAPER, 0, none, win::SPIF_SENDCHANGE));
    EXPECT_EQ(String(settings, "picture-options"), "none");
    EXPECT_EQ(String(settings, "color-shading-type"), "solid");
    EXPECT_EQ(String(settings, "primary-color"), rgb);
    EXPECT_EQ(RootImage(), rootBefore) << "the desktop draws its background: the root is left alone";
    // Hiding twice keeps what was there first.
    ASSERT_TRUE(win::SystemParametersInfo(win::SPI_SETDESKWALLPAPER, 0, none, win::SPIF_SENDCHANGE));

    ASSERT_TRUE(win::SystemParametersInfo(win::SPI_SETDESKWALLPAPER, 0, reinterpret_cast<char*>(-1),
                                          win::SPIF_SENDCHANGE));
    EXPECT_EQ(UserValues(settings), before);
    for (const char* key : {"picture-options", "primary-color", "color-shading-type", c.pictureKey})
      g_settings_reset(settings, key);
    g_object_unref(settings);
  }
}

// xfconf's channels on a private session bus: python3-dbusmock with xfconf's calls added.
class XfconfDouble {
 public:
  XfconfDouble() {
    ready_ = bus_.Start({"/usr/bin/python3", "-m", "dbusmock", "org.xfce.Xfconf", "/org/xfce/Xfconf",
                         "org.xfce.Xfconf"},
                        "DBUS_SESSION_BUS_ADDRESS", "org.xfce.Xfconf");
    const char* methods[][4] = {
        {"GetAllProperties", "ss", "a{sv}",
         "ret = dbus.Dictionary({}, signature='sv')\nfor k, v in getattr(self, 'p', {}).items():\n"
         "    if k.startswith(args[1]):\n        ret[k] = v"},
        {"SetProperty", "ssv", "", "self.p = getattr(self, 'p', {})\nself.p[args[1]] = args[2]"},
        {"ResetProperty", "ssb", "", "self.p = getattr(self, 'p', {})\nself.p.pop(args[1], None)"},
    };
    for (const auto& m : methods) {
      GVariant* r = Call("org.xfce.Xfconf", "/org/xfce/Xfconf", "org.freedesktop.DBus.Mock", "AddMethod",
                         g_variant_new("(sssss)", "", m[0], m[1], m[2], m[3]));
      ready_ = ready_ && r != nullptr;
      if (r != nullptr) g_variant_unref(r);
    }
  }
  XfconfDouble(const XfconfDouble&) = delete;
  XfconfDouble& operator=(const XfconfDouble&) = delete;

  bool Ok() const { return ready_; }
  const std::string& Address() const { return bus_.Address(); }

  bool Set(const char* property, GVariant* value) {
    GVariant* r = Call("org.xfce.Xfconf", "/org/xfce/Xfconf", "org.xfce.Xfconf", "SetProperty",
                       g_variant_new("(ssv)", "xfce4-desktop", property, value));
    if (r != nullptr) g_variant_unref(r);
    return r != nullptr;
  }
  // The channel's properties under /backdrop, each "name=value" in the bus's own typed text.
  std::map<std::string, std::string> All() {
    std::map<std::string, std::string> out;
    GVariant* r = Call("org.xfce.Xfconf", "/org/xfce/Xfconf", "org.xfce.Xfconf", "GetAllProperties",
                       g_variant_new("(ss)", "xfce4-desktop", "/backdrop"));
    if (r == nullptr) return out;
    GVariant* props = g_variant_get_child_value(r, 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, props);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
      gchar* text = g_variant_print(value, 1);
      out[key] = text;
      g_free(text);
      g_variant_unref(value);
    }
    g_variant_unref(props);
    g_variant_unref(r);
    return out;
  }

 private:
  GVariant* Call(const char* name, const char* path, const char* iface, const char* method, GVariant* args) {
    return bus_.Call(name, path, iface, method, args);
  }

  testsupport::PrivateBus bus_;
  bool ready_ = false;
};

TEST_F(DesktopBackground, XfcesBackdropsArePlainWhileHiddenAndRestoredExactly) {
  XfconfDouble xfconf;
  ASSERT_TRUE(xfconf.Ok());
  if (!Start(64, 48, 24)) return;
  const std::string w0 = "/backdrop/screen0/monitorVirtual1/workspace0/";
  const std::string w1 = "/backdrop/screen0/monitorVirtual1/workspace1/";
  // Workspace 0 as the user set it; workspace 1 with a picture only (its colours at their defaults).
  ASSERT_TRUE(xfconf.Set((w0 + "image-style").c_str(), g_variant_new_int32(5)));
  ASSERT_TRUE(xfconf.Set((w0 + "color-style").c_str(), g_variant_new_int32(1)));
  ASSERT_TRUE(xfconf.Set((w0 + "last-image").c_str(), g_variant_new_string("/home/user/beach.jpg")));
  GVariant* blue[4] = {g_variant_new_variant(g_variant_new_double(0.1)), g_variant_new_variant(g_variant_new_double(0.2)),
                       g_variant_new_variant(g_variant_new_double(0.7)), g_variant_new_variant(g_variant_new_double(1.0))};
  ASSERT_TRUE(xfconf.Set((w0 + "rgba1").c_str(), g_variant_new_array(G_VARIANT_TYPE_VARIANT, blue, 4)));
  ASSERT_TRUE(xfconf.Set((w1 + "image-style").c_str(), g_variant_new_int32(3)));
  const auto before = xfconf.All();
  ASSERT_EQ(before.size(), 5u);
  const auto rootBefore = RootImage();

  setenv("DBUS_SESSION_BUS_ADDRESS", xfconf.Address().c_str(), 1);
  setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
  char none[] = "";
  ASSERT_TRUE(win::SystemParametersInfo(win::SPI_SETDESKWALLPAPER, 0, none, win::SPIF_SENDCHANGE));
  const auto hidden = xfconf.All();
  const win::COLORREF solid = win::GetSysColor(win::COLOR_BACKGROUND);
  for (const std::string& w : {w0, w1}) {
    SCOPED_TRACE(w);
    EXPECT_EQ(hidden.at(w + "image-style"), "0") << "none";
    EXPECT_EQ(hidden.at(w + "color-style"), "0") << "solid";
    GVariant* rgba = g_variant_parse(nullptr, hidden.at(w + "rgba1").c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(rgba, nullptr);
    ASSERT_EQ(g_variant_n_children(rgba), 4u);
    const int want[3] = {win::GetRValue(solid), win::GetGValue(solid), win::GetBValue(solid)};
    for (int i = 0; i < 3; ++i) {
      GVariant* boxed = g_variant_get_child_value(rgba, i);
      GVariant* channel = g_variant_get_variant(boxed);
      EXPECT_NEAR(g_variant_get_double(channel) * 255.0, want[i], 0.5);
      g_variant_unref(channel);
      g_variant_unref(boxed);
    }
    g_variant_unref(rgba);
  }
  EXPECT_EQ(RootImage(), rootBefore) << "the desktop draws its background: the root is left alone";

  ASSERT_TRUE(win::SystemParametersInfo(win::SPI_SETDESKWALLPAPER, 0, reinterpret_cast<char*>(-1),
                                        win::SPIF_SENDCHANGE));
  EXPECT_EQ(xfconf.All(), before);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// A process killed while it hid Xfce's backgrounds leaves them plain; the next start puts them
// back from the owner-only file the hiding kept, and the file goes.
TEST_F(DesktopBackground, BackdropsHiddenByAKilledRunComeBackAtTheNextStart) {
  XfconfDouble xfconf;
  ASSERT_TRUE(xfconf.Ok());
  if (!Start(64, 48, 24)) return;
  const std::string w0 = "/backdrop/screen0/monitorVirtual1/workspace0/";
  ASSERT_TRUE(xfconf.Set((w0 + "image-style").c_str(), g_variant_new_int32(5)));
  ASSERT_TRUE(xfconf.Set((w0 + "last-image").c_str(), g_variant_new_string("/home/user/beach.jpg")));
  const auto before = xfconf.All();
  const std::string kept = root_->path() + "/hidden-wallpaper.json";
  {
    peers::Process run({HALVEK_HOLD_CHILD, "wallpaper", xvfb_->display()},
                       {"DBUS_SESSION_BUS_ADDRESS=" + xfconf.Address(), "XDG_CURRENT_DESKTOP=XFCE",
                        "HALVEK_ROOT=" + root_->path()});
    ASSERT_EQ(run.ReadLine(std::chrono::seconds(30)), std::optional<std::string>("1"));
    EXPECT_EQ(xfconf.All().at(w0 + "image-style"), "0");
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0) << "nothing kept on disk while hidden";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::kill(run.pid(), SIGKILL);
    ASSERT_TRUE(run.Wait(std::chrono::seconds(30)).has_value());
  }
  EXPECT_NE(xfconf.All(), before) << "the killed run put nothing back";

  setenv("DBUS_SESSION_BUS_ADDRESS", xfconf.Address().c_str(), 1);
  setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
  EXPECT_TRUE(win::PutBackKeptWallpaper());
  EXPECT_EQ(xfconf.All(), before);
  struct stat st {};
  EXPECT_NE(::stat(kept.c_str(), &st), 0) << "the file stays after the background came back";
  EXPECT_FALSE(win::PutBackKeptWallpaper()) << "nothing left to put back";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// KDE Plasma's shell on a private session bus: tests/fixtures/plasmashell_double.py runs the
// desktop scripts it is sent over the desktops it keeps.
class PlasmaShellDouble {
 public:
  PlasmaShellDouble()
      : ready_(bus_.Start({"/usr/bin/python3", HALVEK_FIXTURES "/plasmashell_double.py"}, "DBUS_SESSION_BUS_ADDRESS",
                          "org.kde.plasmashell")) {}
  bool Ok() const { return ready_; }
  const std::string& Address() const { return bus_.Address(); }
  bool SetState(const std::string& json) {
    return bus_.CallOk("org.kde.plasmashell", "/PlasmaShell", "org.halvek.Test", "SetState",
                       g_variant_new("(s)", json.c_str()));
  }
  std::string State() {
    GVariant* r = bus_.Call("org.kde.plasmashell", "/PlasmaShell", "org.halvek.Test", "State", nullptr);
    if (r == nullptr) return "";
    const gchar* text = nullptr;
    g_variant_get(r, "(&s)", &text);
    std::string out = text;
    g_variant_unref(r);
    return out;
  }

 private:
  testsupport::PrivateBus bus_;
  bool ready_ = false;
};

TEST_F(DesktopBackground, PlasmasDesktopsArePlainWhileHiddenAndRestoredExactly) {
  PlasmaShellDouble plasma;
  ASSERT_TRUE(plasma.Ok());
  if (!Start(64, 48, 24)) return;
  // Two desktops: a picture whose user once had the colour plugin (its colour kept), and a
  // slideshow with a name that needs quoting in a script.
  ASSERT_TRUE(plasma.SetState(R"({"desktops": [
      {"id": 1, "wallpaperPlugin": "org.kde.image", "config": {
          "Wallpaper/org.kde.image/General": {"Image": "file:///home/user/beach.jpg", "FillMode": "2"},
          "Wallpaper/org.kde.color/General": {"Color": "10,20,30"}}},
      {"id": 7, "wallpaperPlugin": "org.kde.slide'show\"\\", "config": {
          "Wallpaper/org.kde.color/General": {"Color": "200,100,0"}}}]})"));
  const std::string before = plasma.State();
  ASSERT_FALSE(before.empty());
  const auto rootBefore = RootImage();

  setenv("DBUS_SESSION_BUS_ADDRESS", plasma.Address().c_str(), 1);
  setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  char none[] = "";
  ASSERT_TRUE(win::SystemParametersInfo(win::SPI_SETDESKWALLPAPER, 0, none, win::SPIF_SENDCHANGE));
  const win::COLORREF solid = win::GetSysColor(win::COLOR_BACKGROUND);
  const std::string rgb = std::to_string(win::GetRValue(solid)) + "," + std::to_string(win::GetGValue(solid)) + "," +
                          std::to_string(win::GetBValue(solid));
  const std::string hidden = plasma.State();
  const nlohmann::json desktops = nlohmann::json::parse(hidden, nullptr, false)["desktops"];
  ASSERT_EQ(desktops.size(), 2u) << hidden;
  for (const nlohmann::json& d : desktops) {
    SCOPED_TRACE(d.dump());
    EXPECT_EQ(d["wallpaperPlugin"], "org.kde.color");
    EXPECT_EQ(d["config"]["Wallpaper/org.kde.color/General"]["Color"], rgb);
  }
  EXPECT_NE(hidden.find("beach.jpg"), std::string::npos) << "the picture's own settings stay";
  EXPECT_EQ(RootImage(), rootBefore) << "the desktop draws its background: the root is left alone";

  ASSERT_TRUE(win::SystemParametersInfo(win::SPI_SETDESKWALLPAPER, 0, reinterpret_cast<char*>(-1),
                                        win::SPIF_SENDCHANGE));
  EXPECT_EQ(plasma.State(), before);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// A system account for a test under root, removed when it goes. Making it takes a few tries when
// another test's useradd holds the account files.
class TestAccount {
 public:
  TestAccount(const char* name, const std::string& home) : name_(name) {
    peers::Run({"userdel", name_}, {}, std::chrono::milliseconds(10000));
    std::vector<std::string> add{"useradd", "--system", "--shell", "/usr/sbin/nologin"};
    if (home.empty()) {
      add.emplace_back("--no-create-home");
    } else {
      add.insert(add.end(), {"--home-dir", home});
    }
    add.push_back(name_);
    bool made = false;
    for (int attempt = 0; attempt < 20 && !made; ++attempt) {
      made = peers::Run(add, {}, std::chrono::milliseconds(10000)).exitCode == 0;
      if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!made) return;
    const peers::RunResult id = peers::Run({"id", "-u", name_}, {}, std::chrono::milliseconds(10000));
    if (id.exitCode == 0) uid_ = std::stoi(id.out);
  }
  ~TestAccount() { peers::Run({"userdel", name_}, {}, std::chrono::milliseconds(10000)); }
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;

  bool Ok() const { return uid_ > 0; }
  int Uid() const { return uid_; }
  // What runs a program as the account (its group of the same id, no other groups).
  std::vector<std::string> AsUser() const {
    const std::string id = std::to_string(uid_);
    return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  }

 private:
  std::string name_;
  int uid_ = -1;
};

// Under the service (root) the console user's session bus admits only that user: a Plasma shell
// on a bus of another account, its desktops in a file, is reached as that account.
TEST_F(DesktopBackground, TheServiceReachesTheUsersPlasmaOnTheUsersOwnBus) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a bus of another account";
  TestAccount account("halvek-desktop", "");
  ASSERT_TRUE(account.Ok());
  const std::string uid = std::to_string(account.Uid());
  const std::vector<std::string> asUser = account.AsUser();

  peers::TempDir dir;
  const std::string run = dir.File("run");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  ASSERT_EQ(::chown(run.c_str(), std::stoi(uid), std::stoi(uid)), 0);
  const std::string state = run + "/desktops.json";
  {
    std::ofstream out(state);
    out << R"({"desktops": [{"id": 3, "wallpaperPlugin": "org.kde.image", "config": {
        "Wallpaper/org.kde.image/General": {"Image": "file:///home/user/beach.jpg"},
        "Wallpaper/org.kde.color/General": {"Color": "10,20,30"}}}]})";
  }
  ASSERT_EQ(::chown(state.c_str(), std::stoi(uid), std::stoi(uid)), 0);
  const std::string address = "unix:path=" + run + "/bus";

  std::vector<std::string> daemon = asUser;
  daemon.insert(daemon.end(), {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address,
                               "--print-address=1"});
  peers::Process bus(daemon);
  ASSERT_TRUE(bus.ReadLine(std::chrono::milliseconds(10000))) << bus.Output(peers::Stream::kErr);
  std::vector<std::string> shell = asUser;
  shell.insert(shell.end(), {"/usr/bin/python3", HALVEK_FIXTURES "/plasmashell_double.py", state});
  peers::Process plasma(shell, {"DBUS_SESSION_BUS_ADDRESS=" + address});
  bool ready = false;
  for (int i = 0; i < 500 && !ready; ++i) {
    ready = ::access((state + ".ready").c_str(), F_OK) == 0;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(ready) << plasma.Output(peers::Stream::kErr);
  auto desktops = [&] {
    std::ifstream in(state);
    return nlohmann::json::parse(in, nullptr, false);
  };
  const nlohmann::json before = desktops();
  if (!Start(64, 48, 24)) return;

  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  char none[] = "";
  ASSERT_TRUE(win::SystemParametersInfo(win::SPI_SETDESKWALLPAPER, 0, none, win::SPIF_SENDCHANGE));
  const nlohmann::json hidden = desktops();
  ASSERT_EQ(hidden["desktops"].size(), 1u) << hidden.dump();
  EXPECT_EQ(hidden["desktops"][0]["wallpaperPlugin"], "org.kde.color") << plasma.Output(peers::Stream::kErr);
  ASSERT_TRUE(win::SystemParametersInfo(win::SPI_SETDESKWALLPAPER, 0, reinterpret_cast<char*>(-1),
                                        win::SPIF_SENDCHANGE));
  EXPECT_EQ(desktops(), before);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // The ids changed on the connecting thread alone.
  EXPECT_EQ(::geteuid(), 0u);
  EXPECT_EQ(::getuid(), 0u);
}

// Whether a process runs (exists and has not ended).
bool Running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// Under the service GIO's dconf backend cannot reach the user's bus (it connects as root): GNOME's
// keys are read and written by gsettings run as the bus's owner, on the user's own dconf database
// (its dconf-service activated on that bus). A gsettings that fails, hangs or prints what is no
// value leaves the user's keys as they were and is not waited for beyond its time-out.
TEST_F(DesktopBackground, TheServiceSetsTheUsersGnomeBackgroundAsTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a bus of another account";
  ASSERT_EQ(::access("/usr/share/dbus-1/services/ca.desrt.dconf.service", R_OK), 0) << "dconf-service";
  peers::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string home = dir.File("home"), run = dir.File("run"), fakes = dir.File("fakes");
  TestAccount account("halvek-gnome", home);
  ASSERT_TRUE(account.Ok());
  const int uid = account.Uid();
  for (const std::string& folder : {home, run}) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), uid, uid), 0);
  }
  ASSERT_EQ(::mkdir(fakes.c_str(), 0755), 0);
  const std::string address = "unix:path=" + run + "/bus";
  // The user's own environment: none of this process's settings backend or schema folder.
  auto asUser = [&](std::initializer_list<std::string> command) {
    std::vector<std::string> argv = account.AsUser();
    argv.insert(argv.end(), {"env", "-i", "HOME=" + home, "XDG_RUNTIME_DIR=" + run, "PATH=/usr/bin:/bin",
                             "DBUS_SESSION_BUS_ADDRESS=" + address});
    argv.insert(argv.end(), command);
    return argv;
  };
  peers::Process bus(asUser({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address,
                             "--print-address=1"}));
  ASSERT_TRUE(bus.ReadLine(std::chrono::milliseconds(10000))) << bus.Output(peers::Stream::kErr);

  constexpr const char* kSchema = "org.gnome.desktop.background";
  auto get = [&](const char* key) {
    const peers::RunResult r =
        peers::Run(asUser({"gsettings", "get", kSchema, key}), {}, std::chrono::milliseconds(10000));
    return r.exitCode == 0 ? r.out : "(failed: " + r.err + ")";
  };
  auto set = [&](const char* key, const char* value) {
    return peers::Run(asUser({"gsettings", "set", kSchema, key, value}), {}, std::chrono::milliseconds(10000))
               .exitCode == 0;
  };
  const bool dconfCli = !peers::FindProgram("dconf").empty();
  // The user's own value in the database; empty where the key has none.
  auto userValue = [&](const char* key) {
    return peers::Run(asUser({"dconf", "read", std::string("/org/gnome/desktop/background/") + key}), {},
                      std::chrono::milliseconds(10000)).out;
  };
  // A picture, its style and colour the user's; the shading at its default.
  ASSERT_TRUE(set("picture-uri", "'file:///home/user/beach.jpg'"));
  ASSERT_TRUE(set("picture-options", "'zoom'"));
  ASSERT_TRUE(set("primary-color", "'#102030'"));
  const char* keys[] = {"picture-uri", "picture-options", "primary-color", "color-shading-type"};
  std::map<std::string, std::string> before;
  for (const char* key : keys) before[key] = get(key);
  ASSERT_EQ(before["picture-options"], "'zoom'\n") << "the user's real dconf, not a memory backend";
  if (dconfCli) ASSERT_EQ(userValue("color-shading-type"), "");
  auto values = [&] {
    std::map<std::string, std::string> now;
    for (const char* key : keys) now[key] = get(key);
    return now;
  };
  if (!Start(64, 48, 24)) return;

  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  char none[] = "";
  char* back = reinterpret_cast<char*>(-1);
  const win::COLORREF solid = win::GetSysColor(win::COLOR_BACKGROUND);
  char rgb[16];
  std::snprintf(rgb, sizeof rgb, "'#%02x%02x%02x'\n", win::GetRValue(solid), win::GetGValue(solid),
                win::GetBValue(solid));
  const auto rootBefore = RootImage();
  ASSERT_TRUE(win::SystemParametersInfo(win::SPI_SETDESKWALLPAPER, 0, none, win::SPIF_SENDCHANGE));
  EXPECT_EQ(get("picture-options"), "'none'\n");
  EXPECT_EQ(get("color-shading-type"), "'solid'\n");
  EXPECT_EQ(get("primary-color"), rgb);
  EXPECT_EQ(RootImage(), rootBefore) << "the desktop draws its background: the root is left alone";
  ASSERT_TRUE(win::SystemParametersInfo(win::SPI_SETDESKWALLPAPER, 0, back, win::SPIF_SENDCHANGE));
  EXPECT_EQ(values(), before);
  if (dconfCli) EXPECT_EQ(userValue("color-shading-type"), "") << "reset, not set to its default";
  EXPECT_EQ(::geteuid(), 0u);
  EXPECT_EQ(::getuid(), 0u);

  // The test's own gsettings, first in PATH. Where the desktop's keys cannot be changed the hiding
  // falls back to the X root's picture; the user's keys stay as they were.
  struct Case {
    const char* name;
    const char* script;  // the fake's body; "$REAL" runs the real program
  };
  const Case cases[] = {
      {"fails", "exit 3"},
      {"two lines", "[ \"$1\" = get ] && { printf \"'zoom'\\n'none'\\n\"; exit 0; }; exec $REAL \"$@\""},
      {"too long", "[ \"$1\" = get ] && { printf \"'%05000d'\\n\" 0; exit 0; }; exec $REAL \"$@\""},
      {"no value of the key's type", "[ \"$1\" = get ] && { echo 42; exit 0; }; exec $REAL \"$@\""},
      {"refuses the picture's style", "[ \"$1 $3\" = \"set picture-options\" ] && exit 1; exec $REAL \"$@\""},
      // Only the time-out ends it; what it started, holding its output, must go with it.
      {"hangs with a child holding its output",
       "[ \"$1\" = get ] && { sleep 600 & echo $! >PIDFILE; exec sleep 600; }; exec $REAL \"$@\""},
  };
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  const std::string pidFile = run + "/hung.pid";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.script;
    for (std::size_t at; (at = body.find("PIDFILE")) != std::string::npos;) body.replace(at, 7, pidFile);
    {
      std::ofstream out(fakes + "/gsettings");
      out << "#!/bin/sh\nREAL=/usr/bin/gsettings\n" << body << "\n";
    }
    ASSERT_EQ(::chmod((fakes + "/gsettings").c_str(), 0755), 0);
    std::remove(pidFile.c_str());
    setenv("PATH", (fakes + ":" + path).c_str(), 1);
    const bool hidden = win::SystemParametersInfo(win::SPI_SETDESKWALLPAPER, 0, none, win::SPIF_SENDCHANGE);
    setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(hidden);
    EXPECT_EQ(values(), before);
    if (body.find(pidFile) != std::string::npos) {
      std::ifstream pid(pidFile);
      int hung = 0;
      ASSERT_TRUE(pid >> hung);
      EXPECT_FALSE(Running(hung)) << "the hung program is killed";
      if (Running(hung)) ::kill(hung, SIGKILL);  // else the account could not be removed
    }
    ASSERT_TRUE(win::SystemParametersInfo(win::SPI_SETDESKWALLPAPER, 0, back, win::SPIF_SENDCHANGE));
    EXPECT_EQ(values(), before);
  }
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(DesktopLockSetting, FromGnomesSchemaAndKdesLockerFile) {
  GSettings* saver = Open("org.gnome.desktop.screensaver");
  ASSERT_NE(saver, nullptr);
  peers::TempDir config;
  {
    std::ofstream out(config.File("kscreenlockerrc"));
    out << "[Greeter]\nAutolock=true\n[Daemon]\nAutolock=false\nTimeout=5\n";
  }
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  struct Case {
    const char* desktop;
    int gnomeLock;  // -1: not set
    std::optional<bool> locks;
  };
  const Case cases[] = {
      {"GNOME", 0, false}, {"GNOME", 1, true}, {"GNOME", -1, true},
      {"KDE", 1, false},   {"openbox", 0, std::nullopt}, {"", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.desktop) + " " + std::to_string(c.gnomeLock));
    if (c.gnomeLock < 0) {
      g_settings_reset(saver, "lock-enabled");
    } else {
      g_settings_set_boolean(saver, "lock-enabled", c.gnomeLock);
    }
    setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
    EXPECT_EQ(win::DesktopScreenSaverLocks(), c.locks);
  }
  std::remove(config.File("kscreenlockerrc").c_str());
  unsetenv("XDG_CURRENT_DESKTOP");
  unsetenv("XDG_CONFIG_HOME");
  g_settings_reset(saver, "lock-enabled");
  g_object_unref(saver);
}

}  // namespace
