// Calls on mutter's D-Bus interfaces: each with a time limit, its reply's type checked, a failure
// turned into the reason text; and DisplayConfig's layout of the logical monitors.
#pragma once

#include <string>
#include <vector>

#include "win/gdi/GdiTypes.h"

struct _GDBusConnection;
struct _GVariant;

namespace win::mutter {

constexpr char kRemoteDesktop[] = "org.gnome.Mutter.RemoteDesktop";
constexpr char kScreenCast[] = "org.gnome.Mutter.ScreenCast";
constexpr char kDisplayConfig[] = "org.gnome.Mutter.DisplayConfig";

// The reply (the caller unrefs it), or null with reason set. args is consumed when floating;
// replyType null takes any reply.
_GVariant* Call(_GDBusConnection* bus, const char* name, const std::string& path, const char* iface,
                const char* method, _GVariant* args, const char* replyType, std::string& reason);
// The one string or object path of a reply, which it unrefs.
std::string TakeString(_GVariant* reply);
bool GetStringProperty(_GDBusConnection* bus, const char* name, const std::string& path, const char* iface,
                       const char* property, std::string& value, std::string& reason);

struct Monitor {
  std::string connector;  // the first monitor of a logical monitor
  RECT rect{};            // in the layout
};
// The logical monitors of GetCurrentState, primary first; false with the reason.
bool CurrentMonitors(_GDBusConnection* bus, std::vector<Monitor>& monitors, std::string& reason);
// A screen-cast stream's "position" and "size" parameters; false (rect untouched) without them.
bool StreamRect(_GDBusConnection* bus, const std::string& streamPath, RECT& rect);

}  // namespace win::mutter
