// The desktop portal's double (portal_double.py) as the tests reach it on their private bus: its
// names and the record of the calls the program made to it. Include it last (GLib's macros).
#pragma once

#include <nlohmann/json.hpp>

#include "tests/support/SessionBusDouble.h"

namespace portaldouble {

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kControl[] = "org.halvek.test.PortalDouble";

// Every call the double took, oldest first, as the double records them; empty when it is unreachable.
inline nlohmann::json Calls(testsupport::SessionBusDouble& bus) {
  GVariant* r = bus.Call(kPortal, kPath, kControl, "Calls", nullptr);
  if (r == nullptr) return nlohmann::json::array();
  const gchar* text = nullptr;
  g_variant_get(r, "(&s)", &text);
  nlohmann::json calls = nlohmann::json::parse(text);
  g_variant_unref(r);
  return calls;
}

}  // namespace portaldouble
