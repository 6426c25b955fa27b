// The desktop portal's session: RemoteDesktop with the monitors' screen cast where the portal has
// it, ScreenCast alone (view only) where it has not. Persist mode with the kept restore token, so
// the person at the machine grants once; each token the portal returns replaces the kept one.
#include "win/display/PortalSession.h"

#include <gio/gunixfdlist.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "win/display/PortalBus.h"
#include "win/display/PortalClipboard.h"
#include "win/display/PortalToken.h"
#include "win/sys/SessionBus.h"

namespace win {
namespace {

using portal::Bus;
using portal::Variant;

// Negotiates a portal session step by step and then serves it until it is closed or destroyed.
// OpenPortalSession connects and calls Open, which reads what the portal offers, creates the
// session, selects devices and sources, asks for the clipboard, starts it and keeps the streams
// and devices granted. Only then does a thread take over the bus's main context, which Open's own
// waits iterated until that point. Input goes out as calls without replies, dropped when the
// device wasn't granted or the session is closed. The atomic closed_ joins the Closed signal, the
// input methods and the destructor.
constexpr std::uint32_t kDeviceKeyboard = 1, kDevicePointer = 2;
constexpr std::uint32_t kSourceMonitor = 1;
constexpr std::uint32_t kCursorEmbedded = 2, kCursorMetadata = 4;
constexpr std::uint32_t kPersistUntilRevoked = 2;
// Bounds on what is accepted from the portal's reply: at most 16 streams, with coordinates and
// sizes up to 32768.
constexpr std::size_t kMaxStreams = 16;
constexpr int kMaxStreamExtent = 1 << 15;

constexpr char kDenied[] = "The person at the machine did not allow the remote session.";

// What ReadOffer learned. A value stays 0 when its property is missing or has another type, so
// version 0 means the interface isn't there.
struct Offer {
  std::uint32_t remoteVersion = 0, castVersion = 0;
  std::uint32_t devices = 0, sources = 0, cursorModes = 0;
};

// The signal subscriptions and the thread hold a plain this, so the object must not go before the
// destructor has ended them. Open writes the session's path, streams and device flags before the
// thread starts and nothing changes them later, so they are read without a lock.
class PortalSession final : public RemoteDesktopSession {
 public:
  explicit PortalSession(std::unique_ptr<Bus> bus) : bus_(std::move(bus)) {}
  ~PortalSession() override;

  // The whole grant, on the calling thread; false with the reason.
  bool Open(const PortalWaits& waits, std::string& reason, RemoteDesktopDenial& refusal);

  std::string Name() const override { return "desktop portal"; }
  int TakePipeWireFd() override;
  std::vector<RemoteStream> Streams() override { return streams_; }
  bool CanInput() override { return keyboard_ || pointer_; }

  void PointerMotionAbsolute(std::size_t stream, double x, double y) override;
  void PointerButton(int evdevButton, bool down) override;
  void PointerAxisDiscrete(bool horizontal, int steps) override;
  void KeyboardKeysym(std::uint32_t keysym, bool down) override;
  void KeyboardKeycode(int evdevCode, bool down) override;

  // The portal tells no monitor changes: a session's streams are those granted.
  void SetMonitorsChangedHandler(std::function<void()> handler) override;
  void SetClosedHandler(std::function<void()> handler) override;

  // The portal's own clipboard, where it granted one with the session.
  bool StartClipboard(std::function<void(std::string text)> copied) override {
    // False both when the portal granted no clipboard object and when it left the clipboard
    // disabled at Start.
    return clipboard_ && clipboard_->Start(std::move(copied));
  }
  void StopClipboard() override {
    if (clipboard_) clipboard_->Stop();
  }
  void SetClipboardText(const std::string& text) override {
    if (clipboard_ && !closed_.load()) clipboard_->Offer(text);
  }

 private:
  bool ReadOffer(Offer& offer, std::string& reason, RemoteDesktopDenial& refusal);
  bool Answered(const Bus::Answer& answer, const char* step, std::string& reason, RemoteDesktopDenial& refusal);
  bool ReadStreams(GVariant* results, std::string& reason);
  void Notify(const char* method, GVariant* args);
  static void OnClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       gpointer self);

  std::unique_ptr<Bus> bus_;
  // Empty until CreateSession has succeeded; the destructor sends Close only when it is set.
  std::string session_;  // the session's object path
  // The interface CreateSession and Start are called on; Open switches it to ScreenCast when there
  // is no RemoteDesktop.
  const char* iface_ = portal::kRemoteDesktop;
  bool keyboard_ = false, pointer_ = false;
  std::vector<RemoteStream> streams_;
  std::unique_ptr<portal::Clipboard> clipboard_;
  guint closedSub_ = 0;
  // Ends the thread's loop. It is separate from closed_: after the portal closes the session the
  // thread runs on until the destructor.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::atomic<bool> closed_{false};
  std::mutex handlerLock_;
  std::function<void()> closedHandler_, monitorsHandler_;
  // Keeps the closed handler to one call, whichever of OnClosed and SetClosedHandler gets there
  // first.
  bool closedTold_ = false;  // under handlerLock_
};

GVariant* Options(GVariantBuilder& b) { return g_variant_builder_end(&b); }

// Sets refusal to kUnavailable first, so each early return needs only its reason; it is cleared at
// the end.
bool PortalSession::ReadOffer(Offer& offer, std::string& reason, RemoteDesktopDenial& refusal) {
  refusal = RemoteDesktopDenial::kUnavailable;
  std::string error;
  bool noPortal = false;
  // Leaves out as it was when the property is missing or not a u32, so the zeros of Offer stand
  // for "not offered".
  auto u32 = [](const Variant& v, std::uint32_t& out) {
    if (v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(v.get());
  };
  // A missing RemoteDesktop interface is no failure: remoteVersion stays 0 and Open falls back to
  // the screen cast. Only a missing portal ends it here.
  u32(bus_->Property(portal::kRemoteDesktop, "version", error, &noPortal), offer.remoteVersion);
  if (noPortal) {
    reason = "No desktop portal runs on this session (org.freedesktop.portal.Desktop): " + error;
    return false;
  }
  // Must come before Open and the clipboard subscribe, since both match their signals on Sender().
  if (!bus_->ResolveOwner(error)) {
    reason = "No desktop portal runs on this session (org.freedesktop.portal.Desktop): " + error;
    return false;
  }
  u32(bus_->Property(portal::kScreenCast, "version", error), offer.castVersion);
  if (offer.castVersion == 0) {
    reason = "The desktop portal offers no screen cast.";
    return false;
  }
  u32(bus_->Property(portal::kScreenCast, "AvailableSourceTypes", error), offer.sources);
  u32(bus_->Property(portal::kScreenCast, "AvailableCursorModes", error), offer.cursorModes);
  if (offer.remoteVersion != 0)
    u32(bus_->Property(portal::kRemoteDesktop, "AvailableDeviceTypes", error), offer.devices);
  // The source types are bits: 3 includes the monitor bit and passes, 2 doesn't. A property that
  // couldn't be read is 0 and fails as well.
  if ((offer.sources & kSourceMonitor) == 0) {
    reason = "The desktop portal cannot cast a monitor.";
    return false;
  }
  refusal = RemoteDesktopDenial::kNone;
  return true;
}

// Turns the answer to one step into true, or into a reason and a refusal. Only a cancelled
// response counts as the person's refusal; the rest is kUnavailable. The failed call and the
// timeout are tested before the code, because without a response the code is just its default of
// 2.
bool PortalSession::Answered(const Bus::Answer& answer, const char* step, std::string& reason,
                             RemoteDesktopDenial& refusal) {
  refusal = RemoteDesktopDenial::kUnavailable;
  if (!answer.error.empty()) {
    reason = std::string("The desktop portal refused ") + step + ": " + answer.error;
  } else if (answer.timedOut) {
    // The text of step decides the message, so the caller must pass exactly "Start" for the step
    // that waits for the person.
    reason = std::strcmp(step, "Start") == 0
                 ? "The person at the machine did not answer the desktop portal's request in time."
                 : std::string("The desktop portal did not answer ") + step + " in time.";
  } else if (answer.code == portal::kResponseCancelled) {
    refusal = RemoteDesktopDenial::kByPerson;
    reason = kDenied;
  } else if (answer.code != portal::kResponseSuccess) {
    reason = std::string("The desktop portal could not complete ") + step + ".";
  } else {
    refusal = RemoteDesktopDenial::kNone;
    return true;
  }
  return false;
}

// Appends the usable streams to streams_; false when none is left. A missing list or null results
// end the same way as an empty list.
bool PortalSession::ReadStreams(GVariant* results, std::string& reason) {
  GVariant* list = results ? g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})")) : nullptr;
  if (list != nullptr) {
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    guint32 node = 0;
    GVariant* props = nullptr;
    // The count is tested before the next entry is fetched, so no props reference is left
    // unreleased when the limit ends the loop.
    while (streams_.size() < kMaxStreams && g_variant_iter_next(&iter, "(u@a{sv})", &node, &props)) {
      RemoteStream stream;
      stream.nodeId = node;
      int x = 0, y = 0, w = 0, h = 0;
      portal::LookupPair(props, "position", x, y);
      portal::LookupPair(props, "size", w, h);
      g_variant_unref(props);
      // An entry out of bounds is skipped, not fatal. Those after it move up, so a stream's index
      // here may differ from its place in the portal's list.
      if (std::abs(x) > kMaxStreamExtent || std::abs(y) > kMaxStreamExtent || w < 0 || h < 0 ||
          w > kMaxStreamExtent || h > kMaxStreamExtent)
        continue;
      // Position and size become edges: a monitor at (1920, 0) of 2560 by 1440 gives 1920, 0,
      // 4480, 1440.
      stream.rect = RECT{x, y, x + w, y + h};
      streams_.push_back(stream);
    }
    g_variant_unref(list);
  }
  if (streams_.empty()) reason = "The desktop portal granted no monitor.";
  return !streams_.empty();
}

// The steps run in a fixed order, each waiting for the answer to the one before. On false the
// object may be half set up: the destructor closes the portal session and drops the subscriptions
// made so far.
bool PortalSession::Open(const PortalWaits& waits, std::string& reason, RemoteDesktopDenial& refusal) {
  Offer offer;
  if (!ReadOffer(offer, reason, refusal)) return false;
  const bool remote = offer.remoteVersion != 0;
  iface_ = remote ? portal::kRemoteDesktop : portal::kScreenCast;
  const std::string kept = LoadPortalRestoreToken();
  // The token and persist mode go with the devices of a remote-desktop session, else with the sources.
  const bool persistDevices = remote && offer.remoteVersion >= 2;
  // With RemoteDesktop at version 1 neither flag is set, even if ScreenCast is at 4 or later; then
  // no token is sent and none is saved.
  const bool persistSources = !remote && offer.castVersion >= 4;

  // Names the session and is made once; the token given to the lambda names the request and is a
  // different one.
  const std::string sessionToken = bus_->NextToken();
  Bus::Answer created = bus_->Request(iface_, "CreateSession", [&](const char* token) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token));
    g_variant_builder_add(&b, "{sv}", "session_handle_token", g_variant_new_string(sessionToken.c_str()));
    return g_variant_new("(@a{sv})", Options(b));
  }, waits.requestMs);
  if (!Answered(created, "CreateSession", reason, refusal)) return false;
  // The handle is checked because it goes into "o" arguments, which must be valid object paths. A
  // bad one is cleared so that the destructor doesn't call Close on it.
  if (!portal::LookupString(created.results.get(), "session_handle", session_) ||
      !g_variant_is_object_path(session_.c_str())) {
    refusal = RemoteDesktopDenial::kUnavailable;
    reason = "The desktop portal's session has no handle.";
    session_.clear();
    return false;
  }
  // GDBus delivers a signal on the context that is the thread's default when subscribing. With the
  // bus's own context, Closed is heard during the waits below and later on the thread.
  g_main_context_push_thread_default(bus_->Context());
  closedSub_ = g_dbus_connection_signal_subscribe(bus_->Connection(), bus_->Sender(), portal::kSession, "Closed",
                                                  session_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnClosed, this,
                                                  nullptr);
  g_main_context_pop_thread_default(bus_->Context());
  // Stays valid through the rest of Open, as session_ isn't changed after this.
  const char* session = session_.c_str();

  if (remote) {
    Bus::Answer devices = bus_->Request(portal::kRemoteDesktop, "SelectDevices", [&](const char* token) {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token));
      const std::uint32_t wanted = kDeviceKeyboard | kDevicePointer;
      // Asks for no device the portal doesn't list: 7 & 3 gives 3, keyboard and pointer. When the
      // list is 0, for instance because it couldn't be read, both are asked for.
      g_variant_builder_add(&b, "{sv}", "types",
                            g_variant_new_uint32(offer.devices != 0 ? (offer.devices & wanted) : wanted));
      if (persistDevices) {
        g_variant_builder_add(&b, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
        // Without a kept token the key is left out, while persist_mode is still sent so that Start
        // can return a first one.
        if (!kept.empty()) g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(kept.c_str()));
      }
      return g_variant_new("(o@a{sv})", session, Options(b));
    }, waits.requestMs);
    if (!Answered(devices, "SelectDevices", reason, refusal)) return false;
  }

  Bus::Answer sources = bus_->Request(portal::kScreenCast, "SelectSources", [&](const char* token) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token));
    g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(kSourceMonitor));
    // Lets more than one monitor be granted; each comes back as a stream of its own in the Start
    // results.
    g_variant_builder_add(&b, "{sv}", "multiple", g_variant_new_boolean(TRUE));
    // The cursor apart, as the X screen gives it; drawn into the frames where that is all there is.
    if (offer.cursorModes & kCursorMetadata)
      g_variant_builder_add(&b, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorMetadata));
    else if (offer.cursorModes & kCursorEmbedded)
      g_variant_builder_add(&b, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorEmbedded));
    if (persistSources) {
      g_variant_builder_add(&b, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
      if (!kept.empty()) g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(kept.c_str()));
    }
    return g_variant_new("(o@a{sv})", session, Options(b));
  }, waits.requestMs);
  if (!Answered(sources, "SelectSources", reason, refusal)) return false;

  if (remote) {
    // Asked for between the selection and Start, whose results say whether it was granted. A
    // portal without a clipboard doesn't stop the session.
    clipboard_ = std::make_unique<portal::Clipboard>(*bus_, session_);
    if (!clipboard_->Request()) clipboard_.reset();
  }

  // The step with a wait of its own, startMs, since it lasts as long as the person takes to
  // answer.
  Bus::Answer started = bus_->Request(iface_, "Start", [&](const char* token) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token));
    return g_variant_new("(os@a{sv})", session, "", Options(b));
  }, waits.startMs);
  if (!Answered(started, "Start", reason, refusal)) return false;
  std::string fresh;
  // Saved before the streams are checked, so the new token is kept even when Open fails further
  // down.
  if ((persistDevices || persistSources) && portal::LookupString(started.results.get(), "restore_token", fresh) &&
      !fresh.empty())
    SavePortalRestoreToken(fresh);
  if (remote) {
    // Stays 0 when the results name no devices, which leaves the session view only. With 1
    // granted, the keyboard works and pointer calls are dropped.
    std::uint32_t granted = 0;
    portal::LookupU32(started.results.get(), "devices", granted);
    keyboard_ = (granted & kDeviceKeyboard) != 0;
    pointer_ = (granted & kDevicePointer) != 0;
    // A gboolean, not a bool: "b" makes GLib write a gboolean, which is the size of an int.
    gboolean shared = FALSE;
    if (clipboard_ && started.results) g_variant_lookup(started.results.get(), "clipboard_enabled", "b", &shared);
    if (clipboard_) clipboard_->SetEnabled(shared != FALSE);
  }
  if (!ReadStreams(started.results.get(), reason)) {
    refusal = RemoteDesktopDenial::kUnavailable;
    return false;
  }
  // Closed while it was being granted (the signal was heard during the waits).
  if (closed_.load()) {
    refusal = RemoteDesktopDenial::kUnavailable;
    reason = "The desktop portal closed the session as it started.";
    return false;
  }

  // Not a GMainLoop: a quit before its run begins would be lost, and the thread never ended.
  thread_ = std::thread([this] {
    // Pushing also acquires the context for this thread, which from here on is the one that
    // dispatches the signals. The pop below releases it, so the destructor can push it in turn.
    g_main_context_push_thread_default(bus_->Context());
    while (!stopping_.load()) g_main_context_iteration(bus_->Context(), TRUE);
    g_main_context_pop_thread_default(bus_->Context());
  });
  return true;
}

// Also cleans up after a failed Open, where the session's path, the subscription, the clipboard or
// the thread may not exist; each is tested before use. The order matters: handlers off, session
// closed, signals off, thread ended, clipboard gone, context drained.
PortalSession::~PortalSession() {
  {
    std::lock_guard g(handlerLock_);
    // Taking the lock waits for a handler that is running, and none is called after this. So a
    // handler must not destroy the session it was called for.
    closedHandler_ = nullptr;
    monitorsHandler_ = nullptr;
  }
  // No Close when the portal has already closed the session. Setting the flag also makes a Closed
  // signal that still arrives return at once.
  if (!session_.empty() && !closed_.exchange(true)) {
    GVariant* r = g_dbus_connection_call_sync(bus_->Connection(), portal::kPortal, session_.c_str(), portal::kSession,
                                              "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              sessionbus::kCallTimeoutMs, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
  }
  if (closedSub_ != 0) g_dbus_connection_signal_unsubscribe(bus_->Connection(), closedSub_);
  if (thread_.joinable()) {
    // Set before the wakeup; the other way round the thread could wake, find it still false and
    // block again.
    stopping_ = true;
    g_main_context_wakeup(bus_->Context());  // stays pending until the thread polls again
    thread_.join();
  }
  clipboard_.reset();  // its signals ran on the thread just ended
  // What the unsubscription left queued runs here, before this object goes.
  g_main_context_push_thread_default(bus_->Context());
  // Never blocks: it dispatches what is ready and stops at the first pass that finds nothing. The
  // thread is joined by now, so the context is free to be used here.
  while (g_main_context_iteration(bus_->Context(), FALSE)) {
  }
  g_main_context_pop_thread_default(bus_->Context());
}

void PortalSession::OnClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                             gpointer self) {
  auto* s = static_cast<PortalSession*>(self);
  // The flag is set before the lock is taken, so SetClosedHandler sees either the flag or its
  // handler is found here. If both happen, closedTold_ stops the second call.
  if (s->closed_.exchange(true)) return;
  std::lock_guard g(s->handlerLock_);
  if (s->closedHandler_ && !s->closedTold_) {
    s->closedTold_ = true;
    // Runs under handlerLock_ on the thread iterating the context, so the handler must not set
    // handlers on this session.
    s->closedHandler_();
  }
}

void PortalSession::SetClosedHandler(std::function<void()> handler) {
  std::lock_guard g(handlerLock_);
  closedHandler_ = std::move(handler);
  // Closed before anyone listened: told at once, on the caller's thread.
  if (closed_.load() && closedHandler_ && !closedTold_) {
    closedTold_ = true;
    closedHandler_();
  }
}

// Only stores the handler.
void PortalSession::SetMonitorsChangedHandler(std::function<void()> handler) {
  std::lock_guard g(handlerLock_);
  monitorsHandler_ = std::move(handler);
}

// The caller owns the descriptor and must close it; -1 when the session is closed or the portal
// gives none. Each call asks the portal for a new one.
int PortalSession::TakePipeWireFd() {
  if (closed_.load()) return -1;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  std::string error;
  GUnixFDList* fds = nullptr;
  Variant reply = bus_->Call(portal::kScreenCast, "OpenPipeWireRemote",
                             g_variant_new("(o@a{sv})", session_.c_str(), Options(b)), "(h)", error, &fds);
  int fd = -1;
  if (reply && fds != nullptr) {
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    // Returns a duplicate, so releasing the list below doesn't close it.
    if (index >= 0 && index < g_unix_fd_list_get_length(fds)) fd = g_unix_fd_list_get(fds, index, nullptr);
  }
  if (fds != nullptr) g_object_unref(fds);
  return fd;
}

// Input is sent without waiting for replies: in order on the one connection, never blocking the
// partner's session on the portal.
void PortalSession::Notify(const char* method, GVariant* args) {
  // With no callback the result is dropped, so a rejected event goes unnoticed by the caller. The
  // call takes over args, which the callers pass as a fresh floating value.
  g_dbus_connection_call(bus_->Connection(), portal::kPortal, portal::kPortalPath, portal::kRemoteDesktop, method,
                         args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

GVariant* NoOptions() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

void PortalSession::PointerMotionAbsolute(std::size_t stream, double x, double y) {
  // The stream is an index into streams_, as in the list Streams() returns; one past the end is
  // ignored. The portal gets that stream's node id, with x and y passed on unchanged.
  if (!pointer_ || closed_.load() || stream >= streams_.size()) return;
  Notify("NotifyPointerMotionAbsolute",
         g_variant_new("(o@a{sv}udd)", session_.c_str(), NoOptions(), streams_[stream].nodeId, x, y));
}

void PortalSession::PointerButton(int evdevButton, bool down) {
  if (!pointer_ || closed_.load()) return;
  Notify("NotifyPointerButton",
         g_variant_new("(o@a{sv}iu)", session_.c_str(), NoOptions(), evdevButton, down ? 1u : 0u));
}

void PortalSession::PointerAxisDiscrete(bool horizontal, int steps) {
  // Zero steps would be no movement, so nothing is sent. The sign of steps goes through as it is.
  if (!pointer_ || closed_.load() || steps == 0) return;
  Notify("NotifyPointerAxisDiscrete",
         g_variant_new("(o@a{sv}ui)", session_.c_str(), NoOptions(), horizontal ? 1u : 0u, steps));
}

// The portal's signature takes the keysym as a signed 32-bit value, hence the cast.
void PortalSession::KeyboardKeysym(std::uint32_t keysym, bool down) {
  if (!keyboard_ || closed_.load()) return;
  Notify("NotifyKeyboardKeysym", g_variant_new("(o@a{sv}iu)", session_.c_str(), NoOptions(),
                                               static_cast<gint32>(keysym), down ? 1u : 0u));
}

void PortalSession::KeyboardKeycode(int evdevCode, bool down) {
  if (!keyboard_ || closed_.load()) return;
  Notify("NotifyKeyboardKeycode",
         g_variant_new("(o@a{sv}iu)", session_.c_str(), NoOptions(), evdevCode, down ? 1u : 0u));
}

}  // namespace

// Returns an opened session, or null with reason and refusal filled in. It can block for the sum
// of the portal's waits, as Open runs on the calling thread.
std::shared_ptr<RemoteDesktopSession> OpenPortalSession(std::string& reason, RemoteDesktopDenial& refusal,
                                                        const PortalWaits& waits) {
  refusal = RemoteDesktopDenial::kUnavailable;
  GDBusConnection* connection = sessionbus::Open();
  if (connection == nullptr) {
    reason = "There is no session bus to reach the desktop portal on.";
    return nullptr;
  }
  // The Bus takes over the new context's only reference, so nothing is released here.
  auto session = std::make_shared<PortalSession>(std::make_unique<Bus>(connection, g_main_context_new()));
  // On failure the session is destroyed on return, and its destructor closes whatever the portal
  // had already created.
  if (!session->Open(waits, reason, refusal)) return nullptr;
  refusal = RemoteDesktopDenial::kNone;
  reason.clear();
  return session;
}

std::shared_ptr<RemoteDesktopSession> OpenPortalSession(std::string& reason, RemoteDesktopDenial& refusal) {
  return OpenPortalSession(reason, refusal, PortalWaits{});
}

// For callers that need only the text: whether the person or the portal refused is dropped.
std::shared_ptr<RemoteDesktopSession> OpenPortalSession(std::string& reason) {
  RemoteDesktopDenial refusal = RemoteDesktopDenial::kNone;
  return OpenPortalSession(reason, refusal, PortalWaits{});
}

}  // namespace win
