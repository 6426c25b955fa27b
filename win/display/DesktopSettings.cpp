// GSettings through GIO: a schema is looked up before use (a missing one would abort the
// process), and every write is synced so that the desktop sees it before the call returns.
#include "win/display/DesktopSettings.h"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "win/sys/SessionBus.h"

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

// Xfce's desktop keeps its backgrounds in the xfconf channel "xfce4-desktop", one set of
// properties per monitor and workspace under /backdrop; they are changed over xfconf's D-Bus
// interface, and put back: values that were there are set again, properties we added are reset.
class XfconfBackground : public detail::DesktopBackground {
 public:
  static constexpr const char* kName = "org.xfce.Xfconf";
  static constexpr const char* kPath = "/org/xfce/Xfconf";
  static constexpr const char* kChannel = "xfce4-desktop";

  explicit XfconfBackground(GDBusConnection* bus) : bus_(bus) {}
  ~XfconfBackground() override {
    for (Saved& saved : saved_)
      if (saved.value != nullptr) g_variant_unref(saved.value);
    g_object_unref(bus_);
  }

  // False when the channel holds no background of a workspace.
  bool ShowSolid(COLORREF colour) {
    GVariant* all = Call("GetAllProperties", g_variant_new("(ss)", kChannel, "/backdrop"), "(a{sv})");
    if (all == nullptr) return false;
    GVariant* props = g_variant_get_child_value(all, 0);
    std::vector<std::string> workspaces;  // property prefixes ending in '/'
    GVariantIter iter;
    g_variant_iter_init(&iter, props);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
      const std::string_view k = key;
      constexpr std::string_view kStyle = "/image-style";
      if (k.size() > kStyle.size() && k.substr(k.size() - kStyle.size()) == kStyle)
        workspaces.emplace_back(k.substr(0, k.size() - kStyle.size() + 1));
      g_variant_unref(value);
    }
    bool ok = !workspaces.empty();
    for (const std::string& w : workspaces) {
      ok = Set(props, w + "image-style", g_variant_new_int32(0)) && ok;  // none
      ok = Set(props, w + "color-style", g_variant_new_int32(0)) && ok;  // solid
      GVariant* channels[4] = {g_variant_new_variant(g_variant_new_double(GetRValue(colour) / 255.0)),
                               g_variant_new_variant(g_variant_new_double(GetGValue(colour) / 255.0)),
                               g_variant_new_variant(g_variant_new_double(GetBValue(colour) / 255.0)),
                               g_variant_new_variant(g_variant_new_double(1.0))};
      ok = Set(props, w + "rgba1", g_variant_new_array(G_VARIANT_TYPE_VARIANT, channels, 4)) && ok;
    }
    g_variant_unref(props);
    g_variant_unref(all);
    return ok;
  }

  bool PutBack() override {
    bool ok = true;
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      GVariant* reply = it->value != nullptr
                            ? Call("SetProperty", g_variant_new("(ssv)", kChannel, it->property.c_str(), it->value), nullptr)
                            : Call("ResetProperty", g_variant_new("(ssb)", kChannel, it->property.c_str(), FALSE), nullptr);
      ok = reply != nullptr && ok;
      if (reply != nullptr) g_variant_unref(reply);
    }
    return ok;
  }

 private:
  struct Saved {
    std::string property;
    GVariant* value;  // null: the property did not exist
  };

  GVariant* Call(const char* method, GVariant* args, const char* reply) {
    GError* error = nullptr;
    GVariant* result = g_dbus_connection_call_sync(bus_, kName, kPath, "org.xfce.Xfconf", method, args,
                                                   reply != nullptr ? G_VARIANT_TYPE(reply) : nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, sessionbus::kCallTimeoutMs, nullptr,
                                                   &error);
    g_clear_error(&error);
    return result;
  }

  // Sets one property (value floating, taken), remembering what it was in `props` first.
  bool Set(GVariant* props, const std::string& property, GVariant* value) {
    GVariant* old = g_variant_lookup_value(props, property.c_str(), nullptr);
    saved_.push_back(Saved{property, old});
    GVariant* reply = Call("SetProperty", g_variant_new("(ssv)", kChannel, property.c_str(), value), nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  GDBusConnection* bus_;
  std::vector<Saved> saved_;
};

// The background showing the colour; null when it could not (what it changed put back).
template <typename T>
std::unique_ptr<detail::DesktopBackground> ShowingSolid(std::unique_ptr<T> background, COLORREF colour) {
  if (background->ShowSolid(colour)) return background;
  background->PutBack();
  return nullptr;
}

// A background of T's service on the session bus showing the colour; null when the service is not
// there or refuses.
template <typename T>
std::unique_ptr<detail::DesktopBackground> BusBackground(COLORREF colour) {
  GDBusConnection* bus = sessionbus::Open();
  if (bus == nullptr) return nullptr;
  if (!sessionbus::HasOwner(bus, T::kName)) {
    g_object_unref(bus);
    return nullptr;
  }
  return ShowingSolid(std::make_unique<T>(bus), colour);
}

// KDE Plasma keeps each desktop's wallpaper as the desktop's plugin and that plugin's settings;
// both are read and changed by a desktop script that the shell runs (PlasmaShell.evaluateScript).
// Only the plugin and the plain-colour plugin's colour change: those two are put back.
class PlasmaBackground : public detail::DesktopBackground {
 public:
  static constexpr const char* kName = "org.kde.plasmashell";
  static constexpr const char* kPath = "/PlasmaShell";
  static constexpr const char* kColourPlugin = "org.kde.color";

  explicit PlasmaBackground(GDBusConnection* bus) : bus_(bus) {}
  ~PlasmaBackground() override { g_object_unref(bus_); }

  bool ShowSolid(COLORREF colour) {
    // Each desktop's id, plugin, and the colour plugin's colour where it has one (else null).
    const std::optional<std::string> read = Evaluate(
        "var out = [];\n"
        "desktops().forEach(function (d) {\n"
        "  d.currentConfigGroup = ['Wallpaper', 'org.kde.color', 'General'];\n"
        "  var has = d.configKeys.indexOf('Color') >= 0;\n"
        "  out.push([String(d.id), String(d.wallpaperPlugin), has ? String(d.readConfig('Color')) : null]);\n"
        "});\n"
        "print(JSON.stringify(out));\n");
    if (!read) return false;
    const nlohmann::json desktops = nlohmann::json::parse(*read, nullptr, false);
    if (!desktops.is_array() || desktops.empty()) return false;
    for (const nlohmann::json& d : desktops) {
      if (!d.is_array() || d.size() != 3 || !d[0].is_string() || !d[1].is_string() ||
          !(d[2].is_string() || d[2].is_null()))
        return false;
      saved_.push_back(Saved{d[0].get<std::string>(), d[1].get<std::string>(),
                             d[2].is_string() ? std::optional<std::string>(d[2].get<std::string>()) : std::nullopt});
    }
    // KConfig's own form of a colour: "r,g,b".
    const std::string rgb = std::to_string(GetRValue(colour)) + "," + std::to_string(GetGValue(colour)) + "," +
                            std::to_string(GetBValue(colour));
    std::string script;
    for (const Saved& d : saved_)
      script += Each(d.id) + "d.wallpaperPlugin = " + Literal(kColourPlugin) + ";\n" + ColourGroup() +
                "d.writeConfig('Color', " + Literal(rgb) + ");\n});\n";
    return Evaluate(script).has_value();
  }

  bool PutBack() override {
    if (saved_.empty()) return true;
    // The colour first, while the colour plugin is still the one in use; then the plugin.
    std::string script;
    for (const Saved& d : saved_) {
      script += Each(d.id);
      if (d.colour) script += ColourGroup() + "d.writeConfig('Color', " + Literal(*d.colour) + ");\n";
      script += "d.wallpaperPlugin = " + Literal(d.plugin) + ";\n});\n";
    }
    return Evaluate(script).has_value();
  }

 private:
  struct Saved {
    std::string id;
    std::string plugin;
    std::optional<std::string> colour;  // none: the colour plugin had no colour set
  };

  // A JavaScript string literal of any text (JSON's form is one).
  static std::string Literal(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  }
  static std::string Each(const std::string& id) {
    return "desktops().filter(function (d) { return String(d.id) === " + Literal(id) +
           "; }).forEach(function (d) {\n";
  }
  static std::string ColourGroup() { return "d.currentConfigGroup = ['Wallpaper', 'org.kde.color', 'General'];\n"; }

  // What the script printed; none when the shell refused it or did not answer.
  std::optional<std::string> Evaluate(const std::string& script) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, kName, kPath, "org.kde.PlasmaShell", "evaluateScript",
                                                  g_variant_new("(s)", script.c_str()), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, sessionbus::kCallTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    if (reply == nullptr) return std::nullopt;
    std::string out;
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) {
      const gchar* text = nullptr;
      g_variant_get(reply, "(&s)", &text);
      out = text;
    }
    g_variant_unref(reply);
    return out;
  }

  GDBusConnection* bus_;
  std::vector<Saved> saved_;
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
  if (desktop == DesktopKind::kXfce) return BusBackground<XfconfBackground>(colour);
  if (desktop == DesktopKind::kKde) return BusBackground<PlasmaBackground>(colour);
  for (const BackgroundSchema& b : kBackgroundSchemas) {
    if (b.desktop != desktop) continue;
    SettingsPtr settings = OpenSchema(b.id, {kBackgroundKeys[0], kBackgroundKeys[1], kBackgroundKeys[2]});
    if (!settings) return nullptr;
    return ShowingSolid(std::make_unique<SettingsBackground>(std::move(settings)), colour);
  }
  return nullptr;
}

}  // namespace win
