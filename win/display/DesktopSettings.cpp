// GSettings through GIO: a schema is looked up before use (a missing one would abort the
// process), and every write is synced so that the desktop sees it before the call returns.
#include "win/display/DesktopSettings.h"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

namespace win {
namespace {

struct ObjectUnref {
  void operator()(GSettings* s) const { g_object_unref(s); }
};
using SettingsPtr = std::unique_ptr<GSettings, ObjectUnref>;

// The settings of an installed schema that has every one of the keys; null otherwise.
SettingsPtr OpenSchema(const char* id, std::initializer_list<const char*> keys) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
  if (schema == nullptr) return nullptr;
  bool complete = true;
  for (const char* key : keys) complete = complete && g_settings_schema_has_key(schema, key);
  SettingsPtr settings(complete ? g_settings_new_full(schema, nullptr, nullptr) : nullptr);
  g_settings_schema_unref(schema);
  return settings;
}

// ~/.config/kscreenlockerrc: [Daemon] Autolock, true unless set false.
std::optional<bool> KdeLocks() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::string folder = config != nullptr && config[0] != '\0' ? config : home != nullptr ? std::string(home) + "/.config" : "";
  if (folder.empty()) return std::nullopt;
  std::ifstream in(folder + "/kscreenlockerrc");
  bool locks = true, inDaemon = false;
  std::string line;
  for (int lines = 0; lines < 10000 && std::getline(in, line); ++lines) {
    if (!line.empty() && line[0] == '[') inDaemon = line.rfind("[Daemon]", 0) == 0;
    if (inDaemon && line.rfind("Autolock=", 0) == 0) locks = line.substr(9) != "false";
  }
  return locks;
}

struct BackgroundSchema {
  DesktopKind desktop;
  const char* id;
};
constexpr BackgroundSchema kBackgroundSchemas[] = {
    {DesktopKind::kGnome, "org.gnome.desktop.background"},
    {DesktopKind::kCinnamon, "org.cinnamon.desktop.background"},
    {DesktopKind::kMate, "org.mate.background"},
};
constexpr const char* kBackgroundKeys[] = {"picture-options", "color-shading-type", "primary-color"};

class SettingsBackground : public detail::DesktopBackground {
 public:
  explicit SettingsBackground(SettingsPtr settings) : settings_(std::move(settings)) {
    for (const char* key : kBackgroundKeys) saved_.push_back(g_settings_get_user_value(settings_.get(), key));
  }
  ~SettingsBackground() override {
    for (GVariant* v : saved_)
      if (v != nullptr) g_variant_unref(v);
  }

  bool ShowSolid(COLORREF colour) {
    char rgb[8];
    std::snprintf(rgb, sizeof rgb, "#%02x%02x%02x", GetRValue(colour), GetGValue(colour), GetBValue(colour));
    GSettings* s = settings_.get();
    g_settings_delay(s);  // one change for the desktop, not three
    const bool ok = g_settings_set_string(s, "primary-color", rgb) &&
                    g_settings_set_string(s, "color-shading-type", "solid") &&
                    g_settings_set_string(s, "picture-options", "none");
    if (ok) {
      g_settings_apply(s);
    } else {
      g_settings_revert(s);
    }
    g_settings_sync();
    return ok;
  }

  bool PutBack() override {
    GSettings* s = settings_.get();
    bool ok = true;
    g_settings_delay(s);
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i] == nullptr) {
        g_settings_reset(s, kBackgroundKeys[i]);
      } else {
        ok = g_settings_set_value(s, kBackgroundKeys[i], saved_[i]) && ok;
      }
    }
    g_settings_apply(s);
    g_settings_sync();
    return ok;
  }

 private:
  SettingsPtr settings_;
  std::vector<GVariant*> saved_;  // the user's values; null where the key was at its default
};

}  // namespace

DesktopKind CurrentDesktopKind() {
  const char* names = std::getenv("XDG_CURRENT_DESKTOP");
  std::string_view rest = names != nullptr ? names : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view name = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (name == "GNOME" || name == "Unity" || name == "ubuntu" || name == "Budgie") return DesktopKind::kGnome;
    if (name == "X-Cinnamon" || name == "Cinnamon") return DesktopKind::kCinnamon;
    if (name == "MATE") return DesktopKind::kMate;
    if (name == "XFCE") return DesktopKind::kXfce;
    if (name == "KDE") return DesktopKind::kKde;
  }
  return DesktopKind::kOther;
}

std::optional<bool> DesktopScreenSaverLocks() {
  const char* schema = nullptr;
  switch (CurrentDesktopKind()) {
    case DesktopKind::kGnome: schema = "org.gnome.desktop.screensaver"; break;
    case DesktopKind::kCinnamon: schema = "org.cinnamon.desktop.screensaver"; break;
    case DesktopKind::kMate: schema = "org.mate.screensaver"; break;
    case DesktopKind::kKde: return KdeLocks();
    default: return std::nullopt;
  }
  SettingsPtr settings = OpenSchema(schema, {"lock-enabled"});
  if (!settings) return std::nullopt;
  return g_settings_get_boolean(settings.get(), "lock-enabled") != FALSE;
}

std::unique_ptr<detail::DesktopBackground> detail::DesktopBackground::ShowSolid(COLORREF colour) {
  const DesktopKind desktop = CurrentDesktopKind();
  for (const BackgroundSchema& b : kBackgroundSchemas) {
    if (b.desktop != desktop) continue;
    SettingsPtr settings = OpenSchema(b.id, {kBackgroundKeys[0], kBackgroundKeys[1], kBackgroundKeys[2]});
    if (!settings) return nullptr;
    auto background = std::make_unique<SettingsBackground>(std::move(settings));
    if (!background->ShowSolid(colour)) {
      background->PutBack();
      return nullptr;
    }
    return background;
  }
  return nullptr;
}

}  // namespace win
