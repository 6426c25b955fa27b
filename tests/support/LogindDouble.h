// logind's double for tests: a private bus (dbus-daemon) named in DBUS_SYSTEM_BUS_ADDRESS while it
// lives, and python3-dbusmock (Debian's own python3)'s logind template on it; sessions are added and changed through the
// double's own interface, and the calls it received are read back. Never the machine's bus.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// GLib's TRUE and FALSE would hide the platform layer's constants of the same names.
#undef TRUE
#undef FALSE

namespace testsupport {

class LogindDouble {
 public:
  static constexpr const char* kMock = "org.freedesktop.DBus.Mock";
  static constexpr const char* kManagerPath = "/org/freedesktop/login1";

  // parameters: the template's JSON parameters, e.g. {"CanReboot": "no"}.
  explicit LogindDouble(const std::string& parameters = "{}") {
    int out[2];
    if (pipe(out) != 0) return;
    bus_ = fork();
    if (bus_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c = 0;
    while (line.size() < 512 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line.empty()) return;
    address_ = line;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    GError* error = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    if (conn_ == nullptr) return;
    mock_ = fork();
    if (mock_ == 0) {
      // The double logs every call on its standard output; the test reads calls over the bus.
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--system", "--template", "logind", "--parameters",
             parameters.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Bounded: the double is up within a few seconds or the test fails on Ok().
    for (int i = 0; i < 250 && !ready_; ++i) {
      GVariant* r = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         g_variant_new("(s)", "org.freedesktop.login1"));
      if (r != nullptr) {
        gboolean has = 0;
        g_variant_get(r, "(b)", &has);
        g_variant_unref(r);
        ready_ = has;
      }
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ~LogindDouble() {
    if (conn_ != nullptr) g_object_unref(conn_);
    for (pid_t p : {mock_, bus_}) {
      if (p <= 0) continue;
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  LogindDouble(const LogindDouble&) = delete;
  LogindDouble& operator=(const LogindDouble&) = delete;

  bool Ok() const { return ready_; }
  const std::string& Address() const { return address_; }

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
    if (conn_ == nullptr) {
      if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, name, path, iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    g_clear_error(&error);
    return r;
  }

  pid_t bus_ = -1, mock_ = -1;
  std::string address_;
  GDBusConnection* conn_ = nullptr;
  bool ready_ = false;
};

}  // namespace testsupport
