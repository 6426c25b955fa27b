// The desktop portal's calls on a private session-bus connection: properties, plain calls, and
// requests answered by a Request object's Response signal, which is subscribed on the predicted
// path before the call so that no answer is missed. Signals are dispatched on the portal's own
// main context, iterated by whoever waits.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace win::portal {

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kRemoteDesktop[] = "org.freedesktop.portal.RemoteDesktop";
constexpr char kScreenCast[] = "org.freedesktop.portal.ScreenCast";
constexpr char kRequest[] = "org.freedesktop.portal.Request";
constexpr char kSession[] = "org.freedesktop.portal.Session";

constexpr std::uint32_t kResponseSuccess = 0, kResponseCancelled = 1;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

class Bus {
 public:
  // Takes the connection (a reference) and the context (a reference) the signals run on.
  Bus(GDBusConnection* connection, GMainContext* context);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  GDBusConnection* Connection() const { return bus_; }
  GMainContext* Context() const { return context_; }

  // A property of the portal object; null with the error's text, and noPortal set when nothing
  // owns (or can be started as) the portal's name.
  Variant Property(const char* iface, const char* name, std::string& error, bool* noPortal = nullptr);
  // A method of the portal object; the reply or null with the error's text.
  Variant Call(const char* iface, const char* method, GVariant* args, const char* replyType, std::string& error,
               GUnixFDList** fdsOut = nullptr);

  struct Answer {
    bool answered = false;
    bool timedOut = false;
    std::uint32_t code = 2;
    Variant results;  // a{sv}
    std::string error;  // the call itself failed
  };
  // The call of method whose options take handle_token (args builds them around the token given),
  // then the Response, waited for at most waitMs while the context is iterated here. A request
  // not answered in time is closed.
  Answer Request(const char* iface, const char* method, const std::function<GVariant*(const char* token)>& args,
                 int waitMs);

  // A fresh token for handle_token or session_handle_token.
  std::string NextToken();

  // Learns the portal's unique name (after a first call has started it): signals are matched on
  // it, not on the well-known name, whose owner GDBus would otherwise look up as the first
  // subscription is made and may drop what arrives meanwhile. False when nothing owns it.
  bool ResolveOwner(std::string& error);
  const char* Sender() const { return owner_.empty() ? kPortal : owner_.c_str(); }

 private:
  std::string RequestPath(const std::string& token) const;

  GDBusConnection* bus_;
  GMainContext* context_;
  unsigned counter_ = 0;
  std::string owner_;
};

// A string, a u32 or a (ii) pair of an a{sv}; false when absent or of another type.
bool LookupString(GVariant* dict, const char* key, std::string& out);
bool LookupU32(GVariant* dict, const char* key, std::uint32_t& out);
bool LookupPair(GVariant* dict, const char* key, int& a, int& b);

}  // namespace win::portal
