// A desktop's screen saver service for tests: a private session bus (dbus-daemon) and the double
// of tests/fixtures/screensaver_double.py on it, which keeps each inhibit with its caller and drops
// it when the caller's connection goes. Never the machine's bus.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/PrivateBus.h"

namespace testsupport {

class ScreenSaverDouble {
 public:
  ScreenSaverDouble()
      : ready_(bus_.Start({"/usr/bin/python3", HALVEK_FIXTURES "/screensaver_double.py"},
                          "DBUS_SESSION_BUS_ADDRESS", "org.freedesktop.ScreenSaver")) {}

  ScreenSaverDouble(const ScreenSaverDouble&) = delete;
  ScreenSaverDouble& operator=(const ScreenSaverDouble&) = delete;

  bool Ok() const { return ready_; }
  const std::string& Address() const { return bus_.Address(); }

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
    GVariant* r = bus_.Call("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.halvek.Test", method,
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

  PrivateBus bus_;
  bool ready_ = false;
};

}  // namespace testsupport
