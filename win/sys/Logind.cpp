// logind through GLib's GDBus: synchronous calls, each bounded by a time-out, on one private
// connection per bus address that is kept for the process.
#include "win/sys/Logind.h"

#include <gio/gio.h>

#include <cctype>
#include <charconv>
#include <string_view>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "win/core/LastError.h"

namespace win::logind {
namespace {

constexpr const char* kBusName = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSessionIface = "org.freedesktop.login1.Session";
constexpr const char* kSeatIface = "org.freedesktop.login1.Seat";
// Bounds one call, not a whole function: ListSessions makes one call plus one for each session, so
// with 3 sessions it may take up to 8 seconds.
constexpr int kCallTimeoutMs = 2000;
constexpr DWORD kGreeterBase = 0x40000000;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD kNoServer = 1722;  // the service is not there
constexpr DWORD kCallFailed = 31;

// Guards the connection and its address as a pair. It is held while connecting, so other callers
// wait for that, but not during the calls themselves, which run on a reference of their own.
std::mutex connectionLock;
GDBusConnection* connection = nullptr;  // owned; replaced when closed or the address changed
std::string connectionAddress;

// The system bus's address, or empty when this process must not use one.
std::string BusAddress() {
  // Read anew on every call, so Connection notices a changed address. A variable set to an empty
  // text counts as unset, here and for HALVEK_ROOT.
  const char* named = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (named != nullptr && named[0] != '\0') return named;
  const char* root = std::getenv("HALVEK_ROOT");
  if (root != nullptr && root[0] != '\0') return {};
  return "unix:path=/run/dbus/system_bus_socket";
}

// A new reference to the connection, or null.
GDBusConnection* Connection() {
  const std::string address = BusAddress();
  if (address.empty()) return nullptr;
  std::lock_guard g(connectionLock);
  if (connection != nullptr && (connectionAddress != address || g_dbus_connection_is_closed(connection))) {
    // Drops only the reference held here; a call still running on the old connection keeps it
    // alive through its own.
    g_object_unref(connection);
    connection = nullptr;
  }
  if (connection == nullptr) {
    GError* error = nullptr;
    // The message-bus flag makes GDBus send the Hello that a bus expects before any other message.
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    connection = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
    if (connection == nullptr) {
      g_clear_error(&error);
      return nullptr;
    }
    // Losing the bus must not end the process; the next call finds the connection closed and makes
    // a new one.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    connectionAddress = address;
  }
  // Taken while the lock is still held, so no other thread can release the connection first. The
  // caller must unref it, as Call does.
  return static_cast<GDBusConnection*>(g_object_ref(connection));
}

// Turns a GDBus error into a Windows error code. No error gives 0, and whatever is not recognised
// becomes kCallFailed, so a failed call never looks like success.
DWORD ErrorOf(const GError* error) {
  if (error == nullptr) return ERROR_SUCCESS;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY))
    return ERROR_TIMEOUT;
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_AUTH_FAILED))
    return ERROR_ACCESS_DENIED;
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    return kNoServer;
  // These error names have no code of their own in GDBus, so they can only be told apart by the
  // name the remote side sent.
  if (g_dbus_error_is_remote_error(error)) {
    gchar* name = g_dbus_error_get_remote_error(error);
    const std::string remote = name != nullptr ? name : "";
    g_free(name);
    if (remote == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired") return ERROR_ACCESS_DENIED;
    if (remote == "org.freedesktop.login1.NoSuchSession") return ERROR_FILE_NOT_FOUND;
  }
  return kCallFailed;
}

// One call; the reply or null with *rc set.
GVariant* Call(const char* path, const char* iface, const char* method, GVariant* args, const char* replyType,
               DWORD* rc) {
  // Takes over a floating args in either case, so callers pass a fresh g_variant_new and never
  // release it. The caller owns a non-null reply. A null replyType accepts any reply; otherwise a
  // reply of another type counts as a failed call, which lets callers unpack without checking
  // again.
  GDBusConnection* bus = Connection();
  if (bus == nullptr) {
    // The call that would have consumed the floating args is not made, so they are sunk and freed
    // here.
    if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
    *rc = kNoServer;
    return nullptr;
  }
  GError* error = nullptr;
  // Without auto-start the bus does not launch logind just to answer; its absence comes back as an
  // error.
  GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, path, iface, method, args,
                                                replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  *rc = ErrorOf(error);
  g_clear_error(&error);
  g_object_unref(bus);
  return reply;
}

// A null or a value of another type reads as empty. The text is copied, so it outlives the
// variant.
std::string Text(GVariant* v) {
  return v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
}

// Fills a session from its properties (a{sv}).
void ReadSessionProperties(GVariant* props, Session& s) {
  GVariantIter iter;
  g_variant_iter_init(&iter, props);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The key is borrowed from props, but each value is a new reference, which is why the loop ends
  // with an unref.
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    const std::string k = key;
    if (k == "Id") {
      s.id = Text(value);
    } else if (k == "Name") {
      s.user = Text(value);
    } else if (k == "Type") {
      s.type = Text(value);
    } else if (k == "Display") {
      s.display = Text(value);
    } else if (k == "State") {
      s.state = Text(value);
    } else if (k == "User" && g_variant_is_of_type(value, G_VARIANT_TYPE("(uo)"))) {
      // The pair is the uid and the user's object path; only the uid is kept.
      g_variant_get_child(value, 0, "u", &s.uid);
    } else if (k == "Seat" && g_variant_is_of_type(value, G_VARIANT_TYPE("(so)"))) {
      const gchar* seat = nullptr;
      g_variant_get_child(value, 0, "&s", &seat);
      s.seat = seat;
    } else if (k == "Leader" && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
      s.leader = g_variant_get_uint32(value);
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      const bool b = g_variant_get_boolean(value);
      if (k == "Active") s.active = b;
      if (k == "LockedHint") s.locked = b;
      if (k == "Remote") s.remote = b;
    }
    g_variant_unref(value);
  }
}

// Leaves s untouched when the call fails. Once a reply is there, s is reset first, so properties
// missing from it have their defaults and nothing of an earlier session remains. A reply without
// an Id is a failure too.
bool SessionAt(const char* path, Session& s) {
  DWORD rc = 0;
  GVariant* reply = Call(path, "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", kSessionIface),
                         "(a{sv})", &rc);
  if (reply == nullptr) return false;
  GVariant* props = g_variant_get_child_value(reply, 0);
  s = Session{};
  ReadSessionProperties(props, s);
  g_variant_unref(props);
  g_variant_unref(reply);
  return !s.id.empty();
}

// A session id from its object path's last element, where logind escapes bytes as _XX.
std::string IdFromPath(const char* path) {
  std::string_view last = path;
  last = last.substr(last.rfind('/') + 1);
  std::string id;
  for (std::size_t i = 0; i < last.size(); ++i) {
    // For a path ending in "/_32", the two characters after '_' are read as hex 0x32, which is
    // '2', so the id is "2"; "/c1" has no escape and stays "c1". An '_' without two hex digits
    // after it is kept as it is.
    if (last[i] == '_' && i + 2 < last.size() && std::isxdigit(static_cast<unsigned char>(last[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(last[i + 2]))) {
      id += static_cast<char>(std::stoi(std::string(last.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      id += last[i];
    }
  }
  return id;
}

}  // namespace

// State shared by the owner and the watching thread. The callback, context and loop are set before
// the thread starts and are freed only after it is joined; started and subscribed change under the
// lock.
struct Watch::Impl {
  Callback callback;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  std::mutex lock;
  std::condition_variable ready;
  // Two flags, because the constructor must also wake up when no bus could be reached.
  bool started = false, subscribed = false;

  // Serves all three subscriptions, on the watching thread, and tells them apart by interface and
  // member. Parameter types are checked before unpacking, since the GVariant getters need a
  // matching format.
  static void OnSignal(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface, const gchar* member,
                       GVariant* params, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view i = iface, m = member;
    if (i == kManager && (m == "SessionNew" || m == "SessionRemoved") &&
        g_variant_is_of_type(params, G_VARIANT_TYPE("(so)"))) {
      const gchar* id = nullptr;
      g_variant_get_child(params, 0, "&s", &id);
      self->callback(m == "SessionNew" ? Notice::SessionNew : Notice::SessionRemoved, id);
    } else if (i == kSessionIface && (m == "Lock" || m == "Unlock")) {
      // These signals are sent from the session's own object, so the id has to come from the path.
      self->callback(m == "Lock" ? Notice::Lock : Notice::Unlock, IdFromPath(path));
    } else if (i == "org.freedesktop.DBus.Properties" && m == "PropertiesChanged" &&
               g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) {
      const gchar* changedIface = nullptr;
      GVariant* changed = nullptr;
      // The interface name is borrowed, changed is a new reference to release below, and the list
      // of invalidated names is skipped.
      g_variant_get(params, "(&s@a{sv}@as)", &changedIface, &changed, nullptr);
      // Null when the seat's change concerned other properties, in which case no notice is given.
      GVariant* active = g_variant_lookup_value(changed, "ActiveSession", G_VARIANT_TYPE("(so)"));
      if (std::string_view(changedIface) == kSeatIface && active != nullptr) {
        const gchar* id = nullptr;
        g_variant_get_child(active, 0, "&s", &id);
        self->callback(Notice::ActiveSession, id);
      }
      if (active != nullptr) g_variant_unref(active);
      g_variant_unref(changed);
    }
  }

  void Run() {
    // GDBus delivers signals to the context that is the thread's default at the time of
    // subscribing, so this must come before the subscriptions for OnSignal to run in this loop.
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = nullptr;
    const std::string address = BusAddress();
    if (!address.empty()) {
      const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
      bus = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
    }
    std::vector<guint> ids;
    if (bus != nullptr) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      ids.push_back(g_dbus_connection_signal_subscribe(bus, kBusName, kManager, nullptr, kManagerPath, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, OnSignal, this, nullptr));
      // No object path is given, so this covers every session, including those that start later.
      ids.push_back(g_dbus_connection_signal_subscribe(bus, kBusName, kSessionIface, nullptr, nullptr, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, OnSignal, this, nullptr));
      // kSeatIface is matched against the signal's first argument, the interface whose properties
      // changed.
      ids.push_back(g_dbus_connection_signal_subscribe(bus, kBusName, "org.freedesktop.DBus.Properties",
                                                       "PropertiesChanged", "/org/freedesktop/login1/seat/seat0",
                                                       kSeatIface, G_DBUS_SIGNAL_FLAGS_NONE, OnSignal, this, nullptr));
      // The match rules are in place once the bus has answered a call made after them.
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
      if (r != nullptr) g_variant_unref(r);
    }
    {
      // Set only after the subscriptions, so that once the constructor returns, later signals are
      // not missed.
      std::lock_guard g(lock);
      started = true;
      subscribed = bus != nullptr;
    }
    ready.notify_all();
    // Without a bus there is nothing to wait for: the thread ends at once, and the destructor
    // still joins it.
    if (bus != nullptr) g_main_loop_run(loop);
    // Unsubscribing comes before the last iterations below, while the connection and context still
    // exist.
    for (guint id : ids) g_dbus_connection_signal_unsubscribe(bus, id);
    if (bus != nullptr) {
      // Pending dispatches of this connection are dropped with the context's last iterations.
      while (g_main_context_iteration(context, FALSE)) {
      }
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
  }
};

// Blocks until Run has tried to connect and subscribe. The loop may start before this returns, so
// the callback must be ready to be called at once, on the other thread.
Watch::Watch(Callback callback) : impl_(std::make_unique<Impl>()) {
  impl_->callback = std::move(callback);
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
  std::unique_lock g(impl_->lock);
  // The condition also covers a thread that reported before this wait began.
  impl_->ready.wait(g, [this] { return impl_->started; });
}

// Must not run on the watching thread, so a callback may not destroy its Watch: the thread would
// join itself. A callback under way finishes before this returns.
Watch::~Watch() {
  // Quitting goes through a source in the context because g_main_loop_quit has no lasting effect
  // on a loop that is not running yet; an attached source waits until the loop gets to it.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop, nullptr);
  g_source_attach(quit, impl_->context);
  // The context holds its own reference to the source.
  g_source_unref(quit);
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

// Tells how the start went; it stays true if the bus goes away later.
bool Watch::Subscribed() const {
  std::lock_guard g(impl_->lock);
  return impl_->subscribed;
}

// Looks only at the environment; no connection is tried.
bool BusAllowed() { return !BusAddress().empty(); }

bool Available() {
  DWORD rc = 0;
  GVariant* reply = Call(kManagerPath, "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, &rc);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

bool ListSessions(std::vector<Session>& sessions) {
  sessions.clear();
  DWORD rc = 0;
  GVariant* reply = Call(kManagerPath, kManager, "ListSessions", nullptr, "(a(susso))", &rc);
  if (reply == nullptr) return false;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(susso))", &iter);
  const gchar *id = nullptr, *user = nullptr, *seat = nullptr, *path = nullptr;
  guint32 uid = 0;
  // The paths are copied because the iterator's texts belong to the reply, which is freed before
  // the further calls.
  std::vector<std::string> paths;
  while (g_variant_iter_next(iter, "(&su&s&s&o)", &id, &uid, &user, &seat, &path)) paths.emplace_back(path);
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  for (const std::string& p : paths) {
    Session s;
    // A session that ended since the list was made fails here and is left out; the function still
    // returns true.
    if (SessionAt(p.c_str(), s)) sessions.push_back(std::move(s));
  }
  return true;
}

bool GetSession(const std::string& id, Session& session) {
  DWORD rc = 0;
  GVariant* reply = Call(kManagerPath, kManager, "GetSession", g_variant_new("(s)", id.c_str()), "(o)", &rc);
  if (reply == nullptr) return false;
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  // The path points into the reply, so the reply is released only after this call.
  const bool ok = SessionAt(path, session);
  g_variant_unref(reply);
  return ok;
}

bool ActiveSessionId(std::string& id) {
  // Cleared first, so the id is empty after a failure as well; only the return value tells that
  // from no active session.
  id.clear();
  DWORD rc = 0;
  GVariant* reply = Call("/org/freedesktop/login1/seat/seat0", "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kSeatIface, "ActiveSession"), "(v)", &rc);
  if (reply == nullptr) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("(so)"))) {
    const gchar* active = nullptr;
    g_variant_get_child(value, 0, "&s", &active);
    id = active;
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return true;
}

// Success means that logind took the request. logind passes it on as the session's Lock or Unlock
// signal, and the session's own software acts on it.
DWORD LockSession(const std::string& id, bool lock) {
  DWORD rc = 0;
  GVariant* reply = Call(kManagerPath, kManager, lock ? "LockSession" : "UnlockSession",
                         g_variant_new("(s)", id.c_str()), nullptr, &rc);
  if (reply != nullptr) g_variant_unref(reply);
  return rc;
}

DWORD TerminateSession(const std::string& id) {
  DWORD rc = 0;
  GVariant* reply = Call(kManagerPath, kManager, "TerminateSession", g_variant_new("(s)", id.c_str()), nullptr, &rc);
  if (reply != nullptr) g_variant_unref(reply);
  return rc;
}

std::string CanShutdown(bool reboot) {
  DWORD rc = 0;
  GVariant* reply = Call(kManagerPath, kManager, reboot ? "CanReboot" : "CanPowerOff", nullptr, "(s)", &rc);
  // Empty keeps "could not ask" apart from logind's own "no".
  if (reply == nullptr) return {};
  const gchar* answer = nullptr;
  g_variant_get(reply, "(&s)", &answer);
  std::string result = answer;
  g_variant_unref(reply);
  return result;
}

DWORD Shutdown(bool reboot) {
  DWORD rc = 0;
  // FALSE is the interactive argument. When polkit would have to ask someone, the call fails, and
  // ErrorOf reports that as ERROR_ACCESS_DENIED.
  GVariant* reply =
      Call(kManagerPath, kManager, reboot ? "Reboot" : "PowerOff", g_variant_new("(b)", FALSE), nullptr, &rc);
  if (reply != nullptr) g_variant_unref(reply);
  return rc;
}

// "7" gives 7 and "c7" gives 0x40000007. The number is left alone when false is returned.
bool SessionNumber(const std::string& id, DWORD& number) {
  std::string_view digits = id;
  DWORD base = 0;
  if (!digits.empty() && digits[0] == 'c') {
    digits.remove_prefix(1);
    base = kGreeterBase;
  }
  // Nine digits reach at most 999999999, which fits a DWORD and lies below kGreeterBase
  // (1073741824), so plain and greeter numbers cannot overlap.
  if (digits.empty() || digits.size() > 9 || digits[0] == '+') return false;
  DWORD n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole text must be digits: "12a" stops at the 'a' and is refused.
  if (ec != std::errc() || end != digits.data() + digits.size() || n >= kGreeterBase) return false;
  number = base + n;
  return true;
}

std::string SessionIdOf(DWORD number) {
  // 0x40000001 becomes "c1". 0xFFFFFFFF is kept out of the greeter range and gives "4294967295",
  // whose ten digits SessionNumber does not accept.
  if (number >= kGreeterBase && number != 0xFFFFFFFF) return "c" + std::to_string(number - kGreeterBase);
  return std::to_string(number);
}

}  // namespace win::logind
