// A private session bus for tests: dbus-daemon named in DBUS_SESSION_BUS_ADDRESS while it lives,
// with python3-dbusmock doubles of desktop services started on it; their calls are read back
// over the bus. Never the person's bus.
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

class SessionBusDouble {
 public:
  static constexpr const char* kMock = "org.freedesktop.DBus.Mock";

  SessionBusDouble() {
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
    const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (before != nullptr) saved_ = before;
    hadAddress_ = before != nullptr;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    GError* error = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
  }

  ~SessionBusDouble() {
    if (conn_ != nullptr) g_object_unref(conn_);
    for (auto it = mocks_.rbegin(); it != mocks_.rend(); ++it) Stop(*it);
    Stop(bus_);
    if (hadAddress_) setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
    else unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  SessionBusDouble(const SessionBusDouble&) = delete;
  SessionBusDouble& operator=(const SessionBusDouble&) = delete;

  bool Ok() const { return conn_ != nullptr; }

  // python3 -m dbusmock --session with args (a template, or name, path and interface); true once
  // name is owned on the bus.
  bool StartMock(const std::vector<std::string>& args, const std::string& name) {
    if (conn_ == nullptr) return false;
    const pid_t mock = fork();
    if (mock == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      std::vector<const char*> argv{"python3", "-m", "dbusmock", "--session"};
      for (const std::string& a : args) argv.push_back(a.c_str());
      argv.push_back(nullptr);
      execv("/usr/bin/python3", const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    mocks_.push_back(mock);
    return WaitForName(name, true);
  }

  // Bounded: a few seconds at most.
  bool WaitForName(const std::string& name, bool owned) {
    for (int i = 0; i < 250; ++i) {
      if (HasOwner(name) == owned) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool HasOwner(const std::string& name) {
    GVariant* r = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                       g_variant_new("(s)", name.c_str()));
    if (r == nullptr) return false;
    gboolean has = 0;
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
    return has != 0;
  }

  // The calls of method on the double's object, each as its arguments' text form.
  std::vector<std::string> Calls(const std::string& name, const std::string& path, const std::string& method) {
    std::vector<std::string> found;
    GVariant* r = Call(name.c_str(), path.c_str(), kMock, "GetMethodCalls", g_variant_new("(s)", method.c_str()));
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

  // One call; the reply (to unref) or null. args is consumed.
  GVariant* Call(const char* name, const char* path, const char* iface, const char* method, GVariant* args) {
    if (conn_ == nullptr) {
      if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    GVariant* r = g_dbus_connection_call_sync(conn_, name, path, iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    return r;
  }
  bool CallOk(const char* name, const char* path, const char* iface, const char* method, GVariant* args) {
    GVariant* r = Call(name, path, iface, method, args);
    if (r == nullptr) return false;
    g_variant_unref(r);
    return true;
  }

 private:
  static void Stop(pid_t p) {
    if (p <= 0) return;
    kill(p, SIGTERM);
    waitpid(p, nullptr, 0);
  }

  pid_t bus_ = -1;
  std::vector<pid_t> mocks_;
  std::string address_, saved_;
  bool hadAddress_ = false;
  GDBusConnection* conn_ = nullptr;
};

}  // namespace testsupport
