// GSettings through GIO: a schema is looked up before use (a missing one would abort the
// process), and every write is synced so that the desktop sees it before the call returns. Under
// the service the user's keys are read and written by the user's own gsettings program.
#include "win/display/DesktopSettings.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "win/sys/Process.h"
#include "win/sys/SessionBus.h"

namespace win {
namespace {

struct ObjectUnref {
  void operator()(GSettings* s) const { g_object_unref(s); }
};
using SettingsPtr = std::unique_ptr<GSettings, ObjectUnref>;
struct SchemaUnref {
  void operator()(GSettingsSchema* s) const { g_settings_schema_unref(s); }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// An installed schema that has every one of the keys; null otherwise.
SchemaPtr LookupSchema(const char* id, std::initializer_list<const char*> keys) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  SchemaPtr schema(g_settings_schema_source_lookup(source, id, TRUE));
  if (!schema) return nullptr;
  for (const char* key : keys)
    if (!g_settings_schema_has_key(schema.get(), key)) return nullptr;
  return schema;
}

// The settings of an installed schema that has every one of the keys; null otherwise.
SettingsPtr OpenSchema(const char* id, std::initializer_list<const char*> keys) {
  SchemaPtr schema = LookupSchema(id, keys);
  return SettingsPtr(schema ? g_settings_new_full(schema.get(), nullptr, nullptr) : nullptr);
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

// Where a schema's keys are read and written.
class SettingsStore {
 public:
  using Changes = std::vector<std::pair<const char*, GVariant*>>;  // a null value resets its key

  virtual ~SettingsStore() = default;
  // The user's value of the key; null where it is at its default. False when it cannot be read.
  virtual bool UserValue(const char* key, VariantPtr& value) = 0;
  // Every change made (as one where the store can); false when any failed.
  virtual bool Write(const Changes& changes) = 0;
};

// This process's GSettings: the desktop's dconf on the process's own session bus.
class InProcessStore : public SettingsStore {
 public:
  explicit InProcessStore(SettingsPtr settings) : settings_(std::move(settings)) {}

  bool UserValue(const char* key, VariantPtr& value) override {
    value.reset(g_settings_get_user_value(settings_.get(), key));
    return true;
  }

  bool Write(const Changes& changes) override {
    GSettings* s = settings_.get();
    g_settings_delay(s);  // one change for the desktop, not one per key
    bool ok = true;
    for (const auto& [key, value] : changes) {
      if (value == nullptr) {
        g_settings_reset(s, key);
      } else {
        ok = g_settings_set_value(s, key, value) && ok;
      }
    }
    g_settings_apply(s);
    g_settings_sync();
    return ok;
  }

 private:
  SettingsPtr settings_;
};

// The gsettings program run as the account that owns the session bus. GIO's dconf backend opens
// a bus connection of its own, which root cannot make on another account's bus; the program,
// run as that account, can. The schema (system-wide) gives the keys' types and defaults here.
class AccountStore : public SettingsStore {
 public:
  static constexpr DWORD kRunTimeoutMs = 5000;
  static constexpr std::size_t kMaxOutput = 4096;  // one value's text

  // Null when the account is not there; gsettings is looked up in PATH when it runs.
  static std::unique_ptr<AccountStore> For(const char* id, SchemaPtr schema, const sessionbus::BusOwner& owner,
                                           const std::string& address) {
    const char* pathVar = std::getenv("PATH");
    const std::string path = pathVar != nullptr && pathVar[0] != '\0' ? pathVar : "/usr/local/bin:/usr/bin:/bin";
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(owner.uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        pw.pw_dir == nullptr || pw.pw_dir[0] != '/')
      return nullptr;
    std::vector<std::string> environment{"DBUS_SESSION_BUS_ADDRESS=" + address, std::string("HOME=") + pw.pw_dir,
                                         "PATH=" + path};
    const std::string runtime = RuntimeFolder(owner);
    if (!runtime.empty()) environment.push_back("XDG_RUNTIME_DIR=" + runtime);
    return std::unique_ptr<AccountStore>(
        new AccountStore(id, std::move(schema), owner, std::move(environment)));
  }

  bool UserValue(const char* key, VariantPtr& value) override {
    std::string text;
    if (!Run({"get", id_, key}, &text)) return false;
    GSettingsSchemaKey* k = g_settings_schema_get_key(schema_.get(), key);
    VariantPtr parsed(
        g_variant_parse(g_settings_schema_key_get_value_type(k), text.c_str(), nullptr, nullptr, nullptr));
    VariantPtr standard(g_settings_schema_key_get_default_value(k));
    const bool valid = parsed && g_settings_schema_key_range_check(k, parsed.get());
    g_settings_schema_key_unref(k);
    if (!valid) return false;
    // gsettings shows the value in effect, not whether the user set it: the default counts as unset.
    if (g_variant_equal(parsed.get(), standard.get())) {
      value.reset();  // put back by a reset
    } else {
      value = std::move(parsed);
    }
    return true;
  }

  bool Write(const Changes& changes) override {
    bool ok = true;
    for (const auto& [key, value] : changes) {
      if (value == nullptr) {
        ok = Run({"reset", id_, key}, nullptr) && ok;
      } else {
        gchar* text = g_variant_print(value, FALSE);
        ok = Run({"set", id_, key, text}, nullptr) && ok;
        g_free(text);
      }
    }
    return ok;
  }

 private:
  AccountStore(std::string id, SchemaPtr schema, const sessionbus::BusOwner& owner,
               std::vector<std::string> environment)
      : id_(std::move(id)), schema_(std::move(schema)), owner_(owner), environment_(std::move(environment)) {}

  // The account's XDG_RUNTIME_DIR: the folder of a socket named "bus" there, else /run/user/UID;
  // only a folder of that account's. Empty when neither is.
  static std::string RuntimeFolder(const sessionbus::BusOwner& owner) {
    auto owned = [&](const std::string& folder) {
      struct stat st {};
      return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner.uid;
    };
    const std::size_t slash = owner.socket.rfind('/');
    if (slash != std::string::npos && slash > 0 && owner.socket.substr(slash + 1) == "bus" &&
        owned(owner.socket.substr(0, slash)))
      return owner.socket.substr(0, slash);
    const std::string standard = "/run/user/" + std::to_string(owner.uid);
    return owned(standard) ? standard : std::string();
  }

  // Runs gsettings as the account with a time-out (then it and what it started are killed); true
  // when it exited with 0. `out` gets its one line of output, without the newline: more than a
  // value's length, another line or a NUL is refused.
  bool Run(std::vector<std::string> args, std::string* out) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    ProcessStart start;
    start.program = "gsettings";
    start.args = std::move(args);
    start.environment = environment_;
    start.workingFolder = "/";
    start.uid = owner_.uid;
    start.gid = owner_.gid;
    start.stdinFd = null;
    start.stdoutFd = pipeFds[1];
    start.stderrFd = null;
    start.newProcessGroup = true;
    Process process;
    const bool started = null >= 0 && process.Start(start) == 0;
    close(pipeFds[1]);
    if (null >= 0) close(null);
    if (!started) {
      close(pipeFds[0]);
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunTimeoutMs);
    auto left = [&] {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      return ms.count() > 0 ? static_cast<DWORD>(ms.count()) : DWORD{0};
    };
    std::string text;
    bool ended = false, fits = true;
    while (!ended && fits && left() > 0) {
      pollfd p{pipeFds[0], POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(left()));
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      char chunk[1024];
      const ssize_t n = read(pipeFds[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended = true;
      } else {
        fits = text.size() + static_cast<std::size_t>(n) <= kMaxOutput;
        if (fits) text.append(chunk, static_cast<std::size_t>(n));
      }
    }
    close(pipeFds[0]);
    DWORD code = STILL_ACTIVE;
    if (!ended || !fits || process.Wait(left()) != WAIT_OBJECT_0 || !process.GetExitCode(&code)) {
      process.TerminateGroup(1);
      process.Wait(INFINITE);
      return false;
    }
    if (code != 0) return false;
    if (out == nullptr) return true;
    if (text.empty() || text.back() != '\n') return false;
    text.pop_back();
    if (text.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) return false;
    *out = std::move(text);
    return true;
  }

  std::string id_;
  SchemaPtr schema_;
  sessionbus::BusOwner owner_;
  std::vector<std::string> environment_;
};

// A GSettings background: its three keys as the user had them are saved, then set to the colour.
class SettingsBackground : public detail::DesktopBackground {
 public:
  SettingsBackground(std::unique_ptr<SettingsStore> store, std::string schema)
      : store_(std::move(store)), schema_(std::move(schema)) {}

  std::string Saved() const override {
    nlohmann::json values = nlohmann::json::array();
    for (const VariantPtr& v : saved_) {
      if (v == nullptr) {
        values.push_back(nullptr);
        continue;
      }
      gchar* text = g_variant_print(v.get(), TRUE);
      values.push_back(text);
      g_free(text);
    }
    return nlohmann::json{{"kind", "gsettings"}, {"schema", schema_}, {"values", values}}.dump();
  }
  // The user's values as Saved wrote them; false when they do not parse as the keys' values.
  bool Load(const nlohmann::json& values) {
    if (!values.is_array() || values.size() != std::size(kBackgroundKeys)) return false;
    std::vector<VariantPtr> saved(values.size());
    for (std::size_t i = 0; i < saved.size(); ++i) {
      if (values[i].is_null()) continue;
      if (!values[i].is_string()) return false;
      GVariant* v = g_variant_parse(G_VARIANT_TYPE_STRING, values[i].get<std::string>().c_str(), nullptr, nullptr,
                                    nullptr);
      if (v == nullptr) return false;
      saved[i].reset(g_variant_ref_sink(v));
    }
    saved_ = std::move(saved);
    return true;
  }

  bool ShowSolid(COLORREF colour) {
    std::vector<VariantPtr> saved(std::size(kBackgroundKeys));
    for (std::size_t i = 0; i < saved.size(); ++i)
      if (!store_->UserValue(kBackgroundKeys[i], saved[i])) return false;
    saved_ = std::move(saved);
    char rgb[8];
    std::snprintf(rgb, sizeof rgb, "#%02x%02x%02x", GetRValue(colour), GetGValue(colour), GetBValue(colour));
    const VariantPtr values[] = {VariantPtr(g_variant_ref_sink(g_variant_new_string(rgb))),
                                 VariantPtr(g_variant_ref_sink(g_variant_new_string("solid"))),
                                 VariantPtr(g_variant_ref_sink(g_variant_new_string("none")))};
    // The picture goes last, once the colour behind it is the one to show.
    return store_->Write({{"primary-color", values[0].get()},
                          {"color-shading-type", values[1].get()},
                          {"picture-options", values[2].get()}});
  }

  bool PutBack() override {
    if (saved_.empty()) return true;  // nothing read, nothing changed
    SettingsStore::Changes changes;
    for (std::size_t i = 0; i < saved_.size(); ++i) changes.emplace_back(kBackgroundKeys[i], saved_[i].get());
    return store_->Write(changes);
  }

 private:
  std::unique_ptr<SettingsStore> store_;
  std::string schema_;
  std::vector<VariantPtr> saved_;  // the user's values; null where the key was at its default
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

  std::string Saved() const override {
    nlohmann::json list = nlohmann::json::array();
    for (const Kept& saved : saved_) {
      nlohmann::json value = nullptr;
      if (saved.value != nullptr) {
        gchar* text = g_variant_print(saved.value, TRUE);
        value = text;
        g_free(text);
      }
      list.push_back({{"property", saved.property}, {"value", value}});
    }
    return nlohmann::json{{"kind", "xfconf"}, {"saved", list}}.dump();
  }
  bool Load(const nlohmann::json& list) {
    if (!list.is_array()) return false;
    for (const nlohmann::json& item : list) {
      if (!item.is_object() || !item.contains("property") || !item["property"].is_string()) return false;
      const nlohmann::json& value = item.contains("value") ? item["value"] : nlohmann::json();
      GVariant* v = nullptr;
      if (value.is_string()) {
        v = g_variant_parse(nullptr, value.get<std::string>().c_str(), nullptr, nullptr, nullptr);
        if (v == nullptr) return false;
        g_variant_ref_sink(v);
      } else if (!value.is_null()) {
        return false;
      }
      saved_.push_back(Kept{item["property"].get<std::string>(), v});
    }
    return true;
  }

  ~XfconfBackground() override {
    for (Kept& saved : saved_)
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
  struct Kept {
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
    saved_.push_back(Kept{property, old});
    GVariant* reply = Call("SetProperty", g_variant_new("(ssv)", kChannel, property.c_str(), value), nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  GDBusConnection* bus_;
  std::vector<Kept> saved_;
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
std::unique_ptr<T> BusService();
template <typename T>
std::unique_ptr<detail::DesktopBackground> BusBackground(COLORREF colour) {
  std::unique_ptr<T> background = BusService<T>();
  return background ? ShowingSolid(std::move(background), colour) : nullptr;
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

  std::string Saved() const override {
    nlohmann::json list = nlohmann::json::array();
    for (const Kept& d : saved_)
      list.push_back({d.id, d.plugin, d.colour ? nlohmann::json(*d.colour) : nlohmann::json()});
    return nlohmann::json{{"kind", "plasma"}, {"saved", list}}.dump();
  }
  bool Load(const nlohmann::json& list) { return list.is_array() && Take(list); }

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
    if (!Take(desktops)) return false;
    // KConfig's own form of a colour: "r,g,b".
    const std::string rgb = std::to_string(GetRValue(colour)) + "," + std::to_string(GetGValue(colour)) + "," +
                            std::to_string(GetBValue(colour));
    std::string script;
    for (const Kept& d : saved_)
      script += Each(d.id) + "d.wallpaperPlugin = " + Literal(kColourPlugin) + ";\n" + ColourGroup() +
                "d.writeConfig('Color', " + Literal(rgb) + ");\n});\n";
    return Evaluate(script).has_value();
  }

  bool PutBack() override {
    if (saved_.empty()) return true;
    // The colour first, while the colour plugin is still the one in use; then the plugin.
    std::string script;
    for (const Kept& d : saved_) {
      script += Each(d.id);
      if (d.colour) script += ColourGroup() + "d.writeConfig('Color', " + Literal(*d.colour) + ");\n";
      script += "d.wallpaperPlugin = " + Literal(d.plugin) + ";\n});\n";
    }
    return Evaluate(script).has_value();
  }

 private:
  struct Kept {
    std::string id;
    std::string plugin;
    std::optional<std::string> colour;  // none: the colour plugin had no colour set
  };

  // Each desktop's [id, plugin, colour or null].
  bool Take(const nlohmann::json& desktops) {
    for (const nlohmann::json& d : desktops) {
      if (!d.is_array() || d.size() != 3 || !d[0].is_string() || !d[1].is_string() ||
          !(d[2].is_string() || d[2].is_null()))
        return false;
      saved_.push_back(Kept{d[0].get<std::string>(), d[1].get<std::string>(),
                              d[2].is_string() ? std::optional<std::string>(d[2].get<std::string>()) : std::nullopt});
    }
    return true;
  }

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
  std::vector<Kept> saved_;
};

// T's service on the session bus; null when it is not there.
template <typename T>
std::unique_ptr<T> BusService() {
  GDBusConnection* bus = sessionbus::Open();
  if (bus == nullptr) return nullptr;
  if (!sessionbus::HasOwner(bus, T::kName)) {
    g_object_unref(bus);
    return nullptr;
  }
  return std::make_unique<T>(bus);
}

// The store of the schema's keys: the user's own gsettings under the service, else this process's.
std::unique_ptr<SettingsStore> StoreFor(const char* id, SchemaPtr schema) {
  const std::string address = sessionbus::Address();
  if (const std::optional<sessionbus::BusOwner> owner = sessionbus::OtherOwner(address))
    return AccountStore::For(id, std::move(schema), *owner, address);
  return std::make_unique<InProcessStore>(SettingsPtr(g_settings_new_full(schema.get(), nullptr, nullptr)));
}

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
    SchemaPtr schema = LookupSchema(b.id, {kBackgroundKeys[0], kBackgroundKeys[1], kBackgroundKeys[2]});
    if (!schema) return nullptr;
    std::unique_ptr<SettingsStore> store = StoreFor(b.id, std::move(schema));
    if (!store) return nullptr;
    return ShowingSolid(std::make_unique<SettingsBackground>(std::move(store), b.id), colour);
  }
  return nullptr;
}

std::unique_ptr<detail::DesktopBackground> detail::DesktopBackground::FromSaved(const std::string& saved) {
  const nlohmann::json j = nlohmann::json::parse(saved, nullptr, false);
  if (!j.is_object() || !j.contains("kind") || !j["kind"].is_string()) return nullptr;
  const std::string kind = j["kind"].get<std::string>();
  if (kind == "xfconf" || kind == "plasma") {
    if (!j.contains("saved")) return nullptr;
    if (kind == "xfconf") {
      std::unique_ptr<XfconfBackground> b = BusService<XfconfBackground>();
      if (b && b->Load(j["saved"])) return b;
    } else {
      std::unique_ptr<PlasmaBackground> b = BusService<PlasmaBackground>();
      if (b && b->Load(j["saved"])) return b;
    }
    return nullptr;
  }
  if (kind != "gsettings" || !j.contains("schema") || !j["schema"].is_string() || !j.contains("values")) return nullptr;
  // Only the schemas this code changes are taken from the file.
  const std::string id = j["schema"].get<std::string>();
  for (const BackgroundSchema& b : kBackgroundSchemas) {
    if (id != b.id) continue;
    SchemaPtr schema = LookupSchema(b.id, {kBackgroundKeys[0], kBackgroundKeys[1], kBackgroundKeys[2]});
    if (!schema) return nullptr;
    std::unique_ptr<SettingsStore> store = StoreFor(b.id, std::move(schema));
    if (!store) return nullptr;
    auto background = std::make_unique<SettingsBackground>(std::move(store), b.id);
    if (!background->Load(j["values"])) return nullptr;
    return background;
  }
  return nullptr;
}

}  // namespace win
