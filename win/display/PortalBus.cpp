// Requests of the desktop portal: the predicted request path is
// /org/freedesktop/portal/desktop/request/SENDER/TOKEN, SENDER the connection's unique name
// without its ':' and with '_' for each '.'.
#include "win/display/PortalBus.h"

#include <unistd.h>

#include "win/sys/SessionBus.h"

namespace win::portal {
namespace {

// Talks to the desktop portal over D-Bus with blocking calls. Property and Call make single round
// trips, while Request handles methods whose real result comes later as a Response signal. Request
// derives the signal's path from a fresh token, subscribes, makes the call and then runs the
// context until OnResponse fills the Answer or OnTimeout sets its flag. Both callbacks write to
// locals of Request, so their sources are removed before it returns. The Lookup helpers read typed
// entries from result dictionaries.
constexpr std::size_t kMaxErrorText = 300;

// Accepts a null error and leaves the freeing to the caller. The text is cut to kMaxErrorText
// bytes.
std::string ErrorText(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (text.size() > kMaxErrorText) text.resize(kMaxErrorText);
  return text;
}

void OnResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                gpointer data) {
  auto* answer = static_cast<Bus::Answer*>(data);
  // The first answer wins. The type is checked up front because g_variant_get requires a matching
  // format.
  if (answer->answered || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  guint32 code = 2;
  GVariant* results = nullptr;
  // The @ yields a reference of our own to the dictionary, which the Answer then takes over.
  g_variant_get(params, "(u@a{sv})", &code, &results);
  answer->answered = true;
  answer->code = code;
  answer->results.reset(results);
}

gboolean OnTimeout(gpointer data) {
  *static_cast<bool*>(data) = true;
  // Fires once; the loop in Request only needs the flag.
  return G_SOURCE_REMOVE;
}

}  // namespace

// Takes over one reference to each argument without adding its own; the destructor gives both
// back.
Bus::Bus(GDBusConnection* connection, GMainContext* context) : bus_(connection), context_(context) {}

Bus::~Bus() {
  g_object_unref(bus_);
  g_main_context_unref(context_);
}

// Returns the property's value with the outer variant already removed, or an empty Variant with
// error filled in. noPortal is written only on failure, so the caller has to initialise it; it
// tells an absent service from other errors.
Variant Bus::Property(const char* iface, const char* name, std::string& error, bool* noPortal) {
  GError* failure = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", iface, name), G_VARIANT_TYPE("(v)"),
                                                G_DBUS_CALL_FLAGS_NONE, sessionbus::kCallTimeoutMs, nullptr, &failure);
  if (reply == nullptr) {
    if (noPortal != nullptr)
      *noPortal = g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                  g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    error = ErrorText(failure);
    g_clear_error(&failure);
    return nullptr;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The value holds its own reference, so it survives the reply.
  g_variant_unref(reply);
  return Variant(value);
}

// Blocks for up to kCallTimeoutMs. A floating args is consumed by the call, a null replyType
// accepts replies of any type, and error is written only on failure.
Variant Bus::Call(const char* iface, const char* method, GVariant* args, const char* replyType, std::string& error,
                  GUnixFDList** fdsOut) {
  GError* failure = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus_, kPortal, kPortalPath, iface, method, args, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
      G_DBUS_CALL_FLAGS_NONE, sessionbus::kCallTimeoutMs, nullptr, fdsOut, nullptr, &failure);
  if (reply == nullptr) {
    error = ErrorText(failure);
    g_clear_error(&failure);
  }
  return Variant(reply);
}

// Asks the bus which unique name owns kPortal at this moment and stores it in owner_. On failure
// the earlier value is kept.
bool Bus::ResolveOwner(std::string& error) {
  GError* failure = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kPortal),
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                sessionbus::kCallTimeoutMs, nullptr, &failure);
  if (reply == nullptr) {
    error = ErrorText(failure);
    g_clear_error(&failure);
    return false;
  }
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  // Copied before the unref below, as the string still belongs to the reply.
  owner_ = owner;
  g_variant_unref(reply);
  return true;
}

// Process id 1234 and a counter at 0 give a token ending in 1234_1. The counter keeps successive
// requests on this object from sharing a path.
std::string Bus::NextToken() { return "orvane" + std::to_string(getpid()) + "_" + std::to_string(++counter_); }

// A unique name of :1.42 turns into 1_42 in the path. Without a unique name the sender part is
// left empty.
std::string Bus::RequestPath(const std::string& token) const {
  std::string sender = g_dbus_connection_get_unique_name(bus_) ? g_dbus_connection_get_unique_name(bus_) : "";
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

// Runs one portal request to its end on the calling thread. args receives the token and has to
// pass it on in the method's options for the portal to use the predicted path.
Bus::Answer Bus::Request(const char* iface, const char* method,
                         const std::function<GVariant*(const char* token)>& args, int waitMs) {
  Answer answer;
  const std::string token = NextToken();
  std::string path = RequestPath(token);
  // Subscribed with the portal's context as this thread's default: the signal is dispatched there.
  g_main_context_push_thread_default(context_);
  // Subscribed before the call, so a Response sent right after the reply is not missed.
  guint sub = g_dbus_connection_signal_subscribe(bus_, Sender(), kRequest, "Response", path.c_str(), nullptr,
                                                 G_DBUS_SIGNAL_FLAGS_NONE, OnResponse, &answer, nullptr);
  std::string error;
  Variant handle = Call(iface, method, args(token.c_str()), "(o)", error);
  if (!handle) {
    // A failed call brings no Response, so the subscription and the thread's default context are
    // undone here before leaving.
    g_dbus_connection_signal_unsubscribe(bus_, sub);
    g_main_context_pop_thread_default(context_);
    answer.error = error;
    return answer;
  }
  const gchar* returned = nullptr;
  g_variant_get(handle.get(), "(&o)", &returned);
  if (path != returned) {
    // An older portal's own path: the answer can only be heard from now on.
    g_dbus_connection_signal_unsubscribe(bus_, sub);
    path = returned;
    sub = g_dbus_connection_signal_subscribe(bus_, Sender(), kRequest, "Response", path.c_str(), nullptr,
                                             G_DBUS_SIGNAL_FLAGS_NONE, OnResponse, &answer, nullptr);
  }
  bool timedOut = false;
  // The wait starts only after the method has returned, so the whole request can take waitMs on
  // top of the call's own time.
  GSource* limit = g_timeout_source_new(static_cast<guint>(waitMs));
  g_source_set_callback(limit, OnTimeout, &timedOut, nullptr);
  g_source_attach(limit, context_);
  while (!answer.answered && !timedOut) g_main_context_iteration(context_, TRUE);
  // The timer points at the local timedOut, so it has to go before this function returns,
  // whichever way the loop ended.
  g_source_destroy(limit);
  g_source_unref(limit);
  g_dbus_connection_signal_unsubscribe(bus_, sub);
  // Dispatches what the unsubscription left queued, so no callback outlives the answer.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
  if (!answer.answered) {
    answer.timedOut = true;
    // Tells the portal to drop the request that nobody waits for now. Sent without a callback, so
    // neither a reply nor an error is looked at.
    g_dbus_connection_call(bus_, kPortal, path.c_str(), kRequest, "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                           sessionbus::kCallTimeoutMs, nullptr, nullptr, nullptr);
  }
  return answer;
}

// False for a null dictionary, a missing key or a value of another type, with out left as it was.
// The text is borrowed from the dictionary and copied into out.
bool LookupString(GVariant* dict, const char* key, std::string& out) {
  const gchar* text = nullptr;
  if (dict == nullptr || !g_variant_lookup(dict, key, "&s", &text)) return false;
  out = text;
  return true;
}

bool LookupU32(GVariant* dict, const char* key, std::uint32_t& out) {
  guint32 value = 0;
  // The type must match exactly: a signed integer under this key counts as not found.
  if (dict == nullptr || !g_variant_lookup(dict, key, "u", &value)) return false;
  out = value;
  return true;
}

// Reads into locals first, so a and b change together or not at all.
bool LookupPair(GVariant* dict, const char* key, int& a, int& b) {
  gint32 x = 0, y = 0;
  if (dict == nullptr || !g_variant_lookup(dict, key, "(ii)", &x, &y)) return false;
  a = x;
  b = y;
  return true;
}

}  // namespace win::portal
