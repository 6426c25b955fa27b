// The desktops' own settings on GSettings' memory backend: hiding the wallpaper on GNOME, Cinnamon
// and MATE sets their background to a plain colour and leaves the X root alone, and restoring puts
// every key back byte for byte (keys the user never set stay unset); the screen saver's lock
// setting is read from GNOME's schema and KDE's locker file.
#include "tests/unit/win/display/XvfbFixture.h"

#include <gio/gio.h>
#undef TRUE
#undef FALSE

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/peers/support/TempDir.h"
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
