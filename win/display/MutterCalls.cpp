// mutter's D-Bus calls through GDBus, each within the session bus's time limit.
#include "win/display/MutterCalls.h"

#include <gio/gio.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "win/sys/SessionBus.h"

namespace win::mutter {

// Sends blocking D-Bus calls to mutter and unpacks the replies into strings and rectangles. Call
// is the base of the rest: it bounds the wait, has the reply's type checked where one is given,
// and words a failure in reason. The property and layout readers release the replies they ask for,
// while TakeString takes over one that its caller got from Call. CurrentMonitors joins two lists
// of a single reply, the modes by connector and the logical monitors, to work out each rectangle.
GVariant* Call(GDBusConnection* bus, const char* name, const std::string& path, const char* iface, const char* method,
               GVariant* args, const char* replyType, std::string& reason) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path.c_str(), iface, method, args,
                                                replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, sessionbus::kCallTimeoutMs, nullptr,
                                                &error);
  if (!reply) {
    // Takes off the error name that GDBus puts before the text, so reason carries just the
    // message.
    if (error) g_dbus_error_strip_remote_error(error);
    reason = std::string("GNOME refused ") + method + ": " + (error ? error->message : "no reply");
    g_clear_error(&error);
  }
  return reply;
}

std::string TakeString(GVariant* reply) {
  std::string out;
  if (reply && g_variant_n_children(reply) == 1) {
    // The child is a reference of its own, and its text is copied into out before it is released.
    // A null reply, another number of children or another type gives an empty string.
    GVariant* child = g_variant_get_child_value(reply, 0);
    if (g_variant_is_of_type(child, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(child, G_VARIANT_TYPE_OBJECT_PATH))
      out = g_variant_get_string(child, nullptr);
    g_variant_unref(child);
  }
  if (reply) g_variant_unref(reply);
  return out;
}

bool GetStringProperty(GDBusConnection* bus, const char* name, const std::string& path, const char* iface,
                       const char* property, std::string& value, std::string& reason) {
  GVariant* reply = Call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", iface, property), "(v)", reason);
  if (!reply) return false;
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  // The reply type "(v)" says nothing about what is inside the variant, so the type is tested
  // before the string is read.
  const bool ok = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING);
  if (ok) value = g_variant_get_string(inner, nullptr);
  else reason = std::string("GNOME gave no ") + property + ".";
  g_variant_unref(inner);
  g_variant_unref(reply);
  return ok;
}

bool CurrentMonitors(GDBusConnection* bus, std::vector<Monitor>& monitors, std::string& reason) {
  GVariant* reply = Call(bus, kDisplayConfig, "/org/gnome/Mutter/DisplayConfig", kDisplayConfig, "GetCurrentState",
                         nullptr, "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})", reason);
  if (!reply) return false;
  guint32 serial = 0;
  GVariantIter *physical = nullptr, *logical = nullptr;
  GVariant* props = nullptr;
  // The @ keeps the last dictionary whole for the lookup below. The iterators and props are owned
  // here and released at the end.
  g_variant_get(reply, "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})@a{sv})", &serial, &physical, &logical,
                &props);
  guint32 layoutMode = 1;  // logical: sizes divided by the scale
  // A missing key leaves the default of 1 in place.
  g_variant_lookup(props, "layout-mode", "u", &layoutMode);
  // Each connector's current mode.
  std::map<std::string, std::pair<int, int>> modes;
  {
    GVariant* spec = nullptr;
    GVariantIter* modeIter = nullptr;
    GVariant* monitorProps = nullptr;
    // g_variant_iter_loop releases the values of the round before, so nothing is unreferenced here
    // and the loop must not be left by a break.
    while (g_variant_iter_loop(physical, "(@(ssss)a(siiddada{sv})@a{sv})", &spec, &modeIter, &monitorProps)) {
      const char* connector = nullptr;
      g_variant_get_child(spec, 0, "&s", &connector);
      const char* id = nullptr;
      gint32 w = 0, h = 0;
      gdouble refresh = 0, scale = 0;
      GVariant* scales = nullptr;
      GVariant* modeProps = nullptr;
      while (g_variant_iter_loop(modeIter, "(&siidd@ad@a{sv})", &id, &w, &h, &refresh, &scale, &scales, &modeProps)) {
        gboolean current = FALSE;
        // A connector without a current mode stays out of the map, and a logical monitor that it
        // stands for is skipped below.
        if (g_variant_lookup(modeProps, "is-current", "b", &current) && current && connector) modes[connector] = {w, h};
      }
    }
  }
  {
    gint32 x = 0, y = 0;
    gdouble scale = 1;
    guint32 transform = 0;
    gboolean primary = FALSE;
    GVariantIter* specs = nullptr;
    GVariant* logicalProps = nullptr;
    while (g_variant_iter_loop(logical, "(iiduba(ssss)@a{sv})", &x, &y, &scale, &transform, &primary, &specs,
                               &logicalProps)) {
      const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *serialText = nullptr;
      Monitor m;
      // Mirrored monitors share one logical monitor, and the first connector stands for them all.
      // The loop still runs to its end so that the iterator releases its values.
      while (g_variant_iter_loop(specs, "(&s&s&s&s)", &connector, &vendor, &product, &serialText))
        if (m.connector.empty() && connector) m.connector = connector;
      auto mode = modes.find(m.connector);
      if (m.connector.empty() || mode == modes.end()) continue;
      double w = mode->second.first, h = mode->second.second;
      if (transform % 2 == 1) std::swap(w, h);  // turned by 90 or 270 degrees
      // A 3840 x 2160 mode at scale 2 takes 1920 x 1080 in the layout. In another layout mode the
      // size stays in pixels.
      if (layoutMode == 1 && scale > 0) w /= scale, h /= scale;
      // Fractional scales rarely divide evenly: 2560 / 1.5 is 1706.67 and becomes 1707.
      m.rect = RECT{x, y, x + static_cast<LONG>(std::lround(w)), y + static_cast<LONG>(std::lround(h))};
      // Inserting at the front puts the primary monitor first; the others keep the order of the
      // reply.
      if (primary) monitors.insert(monitors.begin(), m);
      else monitors.push_back(m);
    }
  }
  g_variant_iter_free(physical);
  g_variant_iter_free(logical);
  g_variant_unref(props);
  g_variant_unref(reply);
  if (monitors.empty()) reason = "GNOME reported no monitor.";
  return !monitors.empty();
}

bool StreamRect(GDBusConnection* bus, const std::string& streamPath, RECT& rect) {
  std::string reason;
  GVariant* reply = Call(bus, kScreenCast, streamPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.gnome.Mutter.ScreenCast.Stream", "Parameters"), "(v)", reason);
  if (!reply) return false;
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  bool ok = false;
  gint32 x = 0, y = 0, w = 0, h = 0;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARDICT) && g_variant_lookup(inner, "position", "(ii)", &x, &y) &&
      g_variant_lookup(inner, "size", "(ii)", &w, &h) && w > 0 && h > 0) {
    // Written only once both parameters were found and the size is positive, so the caller can
    // preset a fallback.
    rect = RECT{x, y, x + w, y + h};
    ok = true;
  }
  g_variant_unref(inner);
  g_variant_unref(reply);
  return ok;
}

}  // namespace win::mutter
