// A private session bus for tests: dbus-daemon named in DBUS_SESSION_BUS_ADDRESS while it lives,
// with python3-dbusmock doubles of desktop services started on it; their calls are read back
// over the bus. Never the person's bus.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/PrivateBus.h"

namespace testsupport {

class SessionBusDouble {
 public:
  static constexpr const char* kMock = "org.freedesktop.DBus.Mock";

  SessionBusDouble() {
    if (!bus_.Ok()) return;
    const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (before != nullptr) saved_ = before;
    hadAddress_ = before != nullptr;
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.Address().c_str(), 1);
  }

  ~SessionBusDouble() {
    if (!bus_.Ok()) return;
    if (hadAddress_) setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
    else unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  SessionBusDouble(const SessionBusDouble&) = delete;
  SessionBusDouble& operator=(const SessionBusDouble&) = delete;

  bool Ok() const { return bus_.Ok(); }

  // python3 -m dbusmock --session with args (a template, or name, path and interface); true once
  // name is owned on the bus.
  bool StartMock(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> argv{"/usr/bin/python3", "-m", "dbusmock", "--session"};
    argv.insert(argv.end(), args.begin(), args.end());
    return bus_.Start(argv, nullptr, name);
  }

  // A double of the test's own (argv[0] its program); true once name is owned on the bus.
  bool StartDouble(const std::vector<std::string>& argv, const std::string& name) {
    return bus_.Start(argv, nullptr, name);
  }

  bool WaitForName(const std::string& name, bool owned) { return bus_.WaitForName(name, owned); }
  bool HasOwner(const std::string& name) { return bus_.HasOwner(name); }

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

  // A StatusNotifierWatcher double that takes items and says a host shows them.
  static constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
  static constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
  bool StartWatcher() {
    if (!StartMock({kWatcher, kWatcherPath, kWatcher}, kWatcher)) return false;
    return CallOk(kWatcher, kWatcherPath, kMock, "AddMethod",
                  g_variant_new("(sssss)", kWatcher, "RegisterStatusNotifierItem", "s", "", "")) &&
           CallOk(kWatcher, kWatcherPath, kMock, "AddProperty",
                  g_variant_new("(ssv)", kWatcher, "IsStatusNotifierHostRegistered", g_variant_new_boolean(1)));
  }
  // The first item's bus name, once the watcher was given it (a few seconds at most); empty if never.
  std::string RegisteredItem() {
    std::string name;
    for (int i = 0; i < 800 && name.empty(); ++i) {
      const std::vector<std::string> calls = Calls(kWatcher, kWatcherPath, "RegisterStatusNotifierItem");
      if (!calls.empty()) name = calls.front();
      if (name.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (name.size() >= 2 && name.front() == '\'') name = name.substr(1, name.size() - 2);
    return name;
  }

  // One call; the reply (to unref) or null. args is consumed.
  GVariant* Call(const char* name, const char* path, const char* iface, const char* method, GVariant* args) {
    return bus_.Call(name, path, iface, method, args);
  }
  bool CallOk(const char* name, const char* path, const char* iface, const char* method, GVariant* args) {
    return bus_.CallOk(name, path, iface, method, args);
  }

 private:
  PrivateBus bus_;
  std::string saved_;
  bool hadAddress_ = false;
};

}  // namespace testsupport
