// The user's session bus (GDBus): the desktop's services (screen saver, settings) are there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct _GDBusConnection;

namespace win::sessionbus {

// DBUS_SESSION_BUS_ADDRESS, else the user's bus under XDG_RUNTIME_DIR; empty when there is none
// or the process runs under a test's root without a bus named for it.
std::string Address();

// The account of a bus socket named alone ("unix:path=..."), when this process is root and the
// socket is another account's: the service serving the console user's desktop.
struct BusOwner {
  std::string socket;
  std::uint32_t uid = 0, gid = 0;
};
std::optional<BusOwner> OtherOwner(const std::string& address);

// A new private connection of this process (the caller unrefs it), or null. Services that track
// their callers (an inhibit) see it end with the connection or the process. As root, a bus whose
// socket another account owns (the console user's, for the service) is reached as that account.
_GDBusConnection* Open();

// Whether a name has an owner on the connection.
bool HasOwner(_GDBusConnection* bus, const char* name);

constexpr int kCallTimeoutMs = 2000;

}  // namespace win::sessionbus
