// A D-Bus daemon of a test's own, one connection to it, and the doubles started on it; never the
// machine's or the person's bus. The doubles each hold one.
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

class PrivateBus {
 public:
  PrivateBus() {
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
  }

  ~PrivateBus() {
    if (conn_ != nullptr) g_object_unref(conn_);
    for (auto it = doubles_.rbegin(); it != doubles_.rend(); ++it) Stop(*it);
    Stop(bus_);
  }

  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool Ok() const { return conn_ != nullptr; }
  const std::string& Address() const { return address_; }

  // Starts a double (argv[0] its path) with its output dropped and, where busVariable is given, the
  // bus named in that variable; true once it owns `name` on the bus.
  bool Start(const std::vector<std::string>& argv, const char* busVariable, const std::string& name) {
    if (conn_ == nullptr || argv.empty()) return false;
    const pid_t child = fork();
    if (child == 0) {
      if (busVariable != nullptr) setenv(busVariable, address_.c_str(), 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      std::vector<const char*> args;
      for (const std::string& a : argv) args.push_back(a.c_str());
      args.push_back(nullptr);
      execv(args[0], const_cast<char* const*>(args.data()));
      _exit(127);
    }
    if (child > 0) doubles_.push_back(child);
    return child > 0 && WaitForName(name, true);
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

  // One call; the reply (to unref) or null. args is consumed.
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
  std::vector<pid_t> doubles_;
  std::string address_;
  GDBusConnection* conn_ = nullptr;
};

}  // namespace testsupport
