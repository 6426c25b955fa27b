// Inhibit and UnInhibit through GDBus; the connection that made the inhibit lives until it is
// released (closing it would release it too).
#include "win/display/DesktopSaver.h"

#include <gio/gio.h>

#include <cstdint>
#include <mutex>

#include "win/sys/SessionBus.h"

namespace win::detail {
namespace {

constexpr const char* kName = "org.freedesktop.ScreenSaver";
constexpr const char* kInterface = "org.freedesktop.ScreenSaver";
// The freedesktop path, and the older one that some desktops still serve alone.
constexpr const char* kPaths[] = {"/org/freedesktop/ScreenSaver", "/ScreenSaver"};
constexpr const char* kApplication = "Orvane";
constexpr const char* kReason = "Remote session";

struct Inhibit {
  std::mutex lock;
  GDBusConnection* bus = nullptr;  // owned while an inhibit is held
  const char* path = nullptr;
  std::uint32_t cookie = 0;
};

Inhibit& State() {
  static Inhibit* state = new Inhibit;  // the process's one inhibit
  return *state;
}

GVariant* Call(GDBusConnection* bus, const char* path, const char* method, GVariant* args, const char* reply) {
  GError* error = nullptr;
  GVariant* result = g_dbus_connection_call_sync(bus, kName, path, kInterface, method, args,
                                                 reply != nullptr ? G_VARIANT_TYPE(reply) : nullptr,
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, sessionbus::kCallTimeoutMs,
                                                 nullptr, &error);
  g_clear_error(&error);
  return result;
}

}  // namespace

bool DesktopSaverRuns() {
  GDBusConnection* bus = sessionbus::Open();
  if (bus == nullptr) return false;
  const bool runs = sessionbus::HasOwner(bus, kName);
  g_object_unref(bus);
  return runs;
}

bool InhibitDesktopSaver() {
  Inhibit& s = State();
  std::lock_guard g(s.lock);
  if (s.bus != nullptr) return true;
  GDBusConnection* bus = sessionbus::Open();
  if (bus == nullptr) return false;
  if (!sessionbus::HasOwner(bus, kName)) {
    g_object_unref(bus);
    return false;
  }
  for (const char* path : kPaths) {
    GVariant* reply = Call(bus, path, "Inhibit", g_variant_new("(ss)", kApplication, kReason), "(u)");
    if (reply == nullptr) continue;
    g_variant_get(reply, "(u)", &s.cookie);
    g_variant_unref(reply);
    s.bus = bus;
    s.path = path;
    return true;
  }
  g_object_unref(bus);
  return false;
}

bool DesktopSaverInhibited() {
  Inhibit& s = State();
  std::lock_guard g(s.lock);
  return s.bus != nullptr;
}

void UninhibitDesktopSaver() {
  Inhibit& s = State();
  std::lock_guard g(s.lock);
  if (s.bus == nullptr) return;
  if (GVariant* reply = Call(s.bus, s.path, "UnInhibit", g_variant_new("(u)", s.cookie), nullptr))
    g_variant_unref(reply);
  // Closing ends the inhibit also where the call failed.
  g_dbus_connection_close_sync(s.bus, nullptr, nullptr);
  g_object_unref(s.bus);
  s.bus = nullptr;
  s.path = nullptr;
  s.cookie = 0;
}

}  // namespace win::detail
