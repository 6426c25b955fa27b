// Session-bus connections through GLib's GDBus, the library the drawing stack already brings.
#include "win/sys/SessionBus.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace win::sessionbus {

std::string Address() {
  const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (named != nullptr && named[0] != '\0') return named;
  const char* root = std::getenv("HALVEK_ROOT");
  if (root != nullptr && root[0] != '\0') return {};
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] == '\0') return {};
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  return "unix:path=" + socket;
}

namespace {

GDBusConnection* Connect(const std::string& address) {
  GError* error = nullptr;
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
  g_clear_error(&error);
  return bus;
}

// Connects to the socket as the account given and authenticates (EXTERNAL) as it: the bus
// knows a connection by the ids of whoever connected it. Runs on a thread of its own that takes
// those ids alone (the raw calls change the calling thread only, unlike the C library's), starts
// no other thread and ends with them. The authenticated socket, or -1.
int ConnectAs(const std::string& path, uid_t uid, gid_t gid) {
  int fd = -1;
  std::thread([&] {
    if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, gid, gid, gid) != 0 ||
        syscall(SYS_setresuid, uid, uid, uid) != 0)
      return;
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    timeval limit{kCallTimeoutMs / 1000, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, path.c_str(), path.size());
    std::string hex;
    for (const char c : std::to_string(uid)) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
      hex += two;
    }
    const std::string hello = std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n";
    std::string reply;
    char c = 0;
    bool ok = connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
              send(s, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size());
    while (ok && reply.size() < 256 && recv(s, &c, 1, 0) == 1 && c != '\n') reply += c;
    ok = ok && reply.rfind("OK ", 0) == 0 && send(s, "BEGIN\r\n", 7, MSG_NOSIGNAL) == 7;
    if (ok) {
      limit = timeval{0, 0};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      fd = s;
    } else {
      close(s);
    }
  }).join();
  return fd;
}

// A bus connection over a socket already authenticated.
GDBusConnection* ConnectOver(int fd) {
  GError* error = nullptr;
  GSocket* socket = g_socket_new_from_fd(fd, &error);
  g_clear_error(&error);
  if (socket == nullptr) {
    close(fd);
    return nullptr;
  }
  GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
  g_object_unref(socket);
  GDBusConnection* bus = g_dbus_connection_new_sync(G_IO_STREAM(stream), nullptr,
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION, nullptr,
                                                    nullptr, &error);
  g_clear_error(&error);
  g_object_unref(stream);
  return bus;
}

}  // namespace

std::optional<BusOwner> OtherOwner(const std::string& address) {
  constexpr std::string_view kPrefix = "unix:path=";
  if (geteuid() != 0 || address.rfind(kPrefix, 0) != 0 || address.find(',') != std::string::npos)
    return std::nullopt;
  BusOwner owner;
  owner.socket = address.substr(kPrefix.size());
  struct stat st {};
  if (owner.socket.size() >= sizeof(sockaddr_un::sun_path) || stat(owner.socket.c_str(), &st) != 0 ||
      !S_ISSOCK(st.st_mode) || st.st_uid == 0)
    return std::nullopt;
  owner.uid = st.st_uid;
  owner.gid = st.st_gid;
  return owner;
}

GDBusConnection* Open() {
  const std::string address = Address();
  if (address.empty()) return nullptr;
  GDBusConnection* bus = nullptr;
  if (const std::optional<BusOwner> owner = OtherOwner(address)) {
    // A session bus admits only its own account: the service (root) reaches the console user's
    // bus as that user.
    const int fd = ConnectAs(owner->socket, owner->uid, owner->gid);
    if (fd >= 0) bus = ConnectOver(fd);
  } else {
    bus = Connect(address);
  }
  if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

bool HasOwner(GDBusConnection* bus, const char* name) {
  if (bus == nullptr) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                nullptr, &error);
  g_clear_error(&error);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

}  // namespace win::sessionbus
