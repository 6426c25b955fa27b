// A desktop's screen saver service for tests: a private session bus (dbus-daemon) and the double
// of tests/fixtures/screensaver_double.py on it, which keeps each inhibit with its caller and drops
// it when the caller's connection goes. Never the machine's bus.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

// GLib's TRUE and FALSE would hide the platform layer's constants of the same names.
#undef TRUE
#undef FALSE

namespace testsupport {

class ScreenSaverDouble {
 public:
  ScreenSaverDouble() {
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
    GError* error = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    if (conn_ == nullptr) return;
    double_ = fork();
    if (double_ == 0) {
      setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execl("/usr/bin/python3", "python3", HALVEK_FIXTURES "/screensaver_double.py", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Bounded: the double is up within a few seconds or the test fails on Ok().
    for (int i = 0; i < 250 && !ready_; ++i) {
      GVariant* r = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         g_variant_new("(s)", "org.freedesktop.ScreenSaver"));
      if (r != nullptr) {
        gboolean has = 0;
        g_variant_get(r, "(b)", &has);
        g_variant_unref(r);
        ready_ = has;
      }
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ~ScreenSaverDouble() {
    if (conn_ != nullptr) g_object_unref(conn_);
    for (pid_t p : {double_, bus_}) {
      if (p <= 0) continue;
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
  }

  ScreenSaverDouble(const ScreenSaverDouble&) = delete;
  ScreenSaverDouble& operator=(const ScreenSaverDouble&) = delete;

  bool Ok() const { return ready_; }
  const std::string& Address() const { return address_; }

  // The calls received, in order: "Inhibit <application> <caller>", "UnInhibit <cookie> <caller>",
  // "Gone <caller>" (an inhibit dropped because its caller left the bus).
  std::vector<std::string> Calls() { return Strings("Calls"); }
  // The callers of the inhibits held now.
  std::vector<std::string> Held() { return Strings("Held"); }

  // Polls (bounded) until `done` holds.
  template <class F>
  bool WaitUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(8)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  std::vector<std::string> Strings(const char* method) {
    std::vector<std::string> found;
    GVariant* r = Call("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.halvek.Test", method,
                       nullptr);
    if (r == nullptr) return found;
    GVariantIter* iter = nullptr;
    g_variant_get(r, "(as)", &iter);
    const gchar* s = nullptr;
    while (g_variant_iter_next(iter, "&s", &s)) found.emplace_back(s);
    g_variant_iter_free(iter);
    g_variant_unref(r);
    return found;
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

  pid_t bus_ = -1, double_ = -1;
  std::string address_;
  GDBusConnection* conn_ = nullptr;
  bool ready_ = false;
};

}  // namespace testsupport
