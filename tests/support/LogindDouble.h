// logind's double for tests: a private bus (dbus-daemon) named in DBUS_SYSTEM_BUS_ADDRESS while it
// lives, and python3-dbusmock (Debian's own python3)'s logind template on it; sessions are added and changed through the
// double's own interface, and the calls it received are read back. Never the machine's bus.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/PrivateBus.h"

namespace testsupport {

class LogindDouble {
 public:
  static constexpr const char* kMock = "org.freedesktop.DBus.Mock";
  static constexpr const char* kManagerPath = "/org/freedesktop/login1";

  // parameters: the template's JSON parameters, e.g. {"CanReboot": "no"}.
  explicit LogindDouble(const std::string& parameters = "{}") {
    if (!bus_.Ok()) return;
    // The program under test finds the double as its system bus; the double logs every call on its
    // standard output, and the test reads the calls over the bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.Address().c_str(), 1);
    ready_ = bus_.Start({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind",
                         "--parameters", parameters},
                        nullptr, "org.freedesktop.login1");
  }

  ~LogindDouble() { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

  LogindDouble(const LogindDouble&) = delete;
  LogindDouble& operator=(const LogindDouble&) = delete;

  bool Ok() const { return ready_; }
  const std::string& Address() const { return bus_.Address(); }

  // A session on seat0 (made active when active is true) with its X display and leader.
  bool AddSession(const std::string& id, unsigned uid, const std::string& user, bool active,
                  const std::string& display = "", unsigned leader = 1, const std::string& type = "x11") {
    GVariant* r = Call("org.freedesktop.login1", kManagerPath, kMock, "AddSession",
                       g_variant_new("(ssusb)", id.c_str(), "seat0", uid, user.c_str(), gboolean(active ? 1 : 0)));
    if (r == nullptr) return false;
    g_variant_unref(r);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "Display", g_variant_new_string(display.c_str()));
    g_variant_builder_add(&b, "{sv}", "Leader", g_variant_new_uint32(leader));
    g_variant_builder_add(&b, "{sv}", "Type", g_variant_new_string(type.c_str()));
    return Update(SessionPath(id), "org.freedesktop.login1.Session", g_variant_builder_end(&b));
  }

  // seat0's active session becomes id (the switch a person makes at the machine). The double's
  // AddSession makes each new session the active one: tests name the one they mean afterwards.
  bool Activate(const std::string& id) {
    GVariant* r = Call("org.freedesktop.login1", "/org/freedesktop/login1/seat/seat0",
                       "org.freedesktop.DBus.Properties", "Set",
                       g_variant_new("(ssv)", "org.freedesktop.login1.Seat", "ActiveSession",
                                     g_variant_new("(so)", id.c_str(), SessionPath(id).c_str())));
    if (r == nullptr) return false;
    g_variant_unref(r);
    return true;
  }

  // The session's Lock signal, as logind sends it to the session's screen locker.
  bool LockSignal(const std::string& id) {
    GVariant* r = Call("org.freedesktop.login1", SessionPath(id).c_str(), "org.freedesktop.login1.Session", "Lock",
                       nullptr);
    if (r == nullptr) return false;
    g_variant_unref(r);
    return true;
  }

  // logind's SessionRemoved for id, as at the end of the user's log-out.
  bool RemoveSession(const std::string& id) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_string(id.c_str()));
    g_variant_builder_add(&args, "v", g_variant_new_object_path(SessionPath(id).c_str()));
    GVariant* r = Call("org.freedesktop.login1", kManagerPath, kMock, "EmitSignal",
                       g_variant_new("(sss@av)", "org.freedesktop.login1.Manager", "SessionRemoved", "so",
                                     g_variant_builder_end(&args)));
    if (r == nullptr) return false;
    g_variant_unref(r);
    return true;
  }

  bool SetLockedHint(const std::string& id, bool locked) {
    return Update(SessionPath(id), "org.freedesktop.login1.Session",
                  Props("LockedHint", g_variant_new_boolean(locked)));
  }

  // The calls of method on the manager, each as its arguments' text form.
  std::vector<std::string> Calls(const std::string& method) {
    std::vector<std::string> found;
    GVariant* r = Call("org.freedesktop.login1", kManagerPath, kMock, "GetMethodCalls",
                       g_variant_new("(s)", method.c_str()));
    if (r == nullptr) return found;
    GVariantIter* iter = nullptr;
    g_variant_get(r, "(a(tav))", &iter);
    guint64 when = 0;
    GVariantIter* args = nullptr;
    while (g_variant_iter_next(iter, "(tav)", &when, &args)) {
      std::string text;
      GVariant* a = nullptr;
      while (g_variant_iter_next(args, "v", &a)) {
        gchar* printed = g_variant_print(a, 0);
        text += (text.empty() ? "" : " ") + std::string(printed);
        g_free(printed);
        g_variant_unref(a);
      }
      g_variant_iter_free(args);
      found.push_back(text);
    }
    g_variant_iter_free(iter);
    g_variant_unref(r);
    return found;
  }

  static std::string SessionPath(const std::string& id) { return "/org/freedesktop/login1/session/" + id; }

 private:
  static GVariant* Props(const char* name, GVariant* value) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", name, value);
    return g_variant_builder_end(&b);
  }

  bool Update(const std::string& path, const char* iface, GVariant* props) {
    GVariant* r =
        Call("org.freedesktop.login1", path.c_str(), kMock, "UpdateProperties", g_variant_new("(s@a{sv})", iface, props));
    if (r == nullptr) return false;
    g_variant_unref(r);
    return true;
  }

  GVariant* Call(const char* name, const char* path, const char* iface, const char* method, GVariant* args) {
    return bus_.Call(name, path, iface, method, args);
  }

  PrivateBus bus_;
  bool ready_ = false;
};

}  // namespace testsupport
