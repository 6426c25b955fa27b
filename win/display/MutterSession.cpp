// GNOME's remote-desktop road: mutter's org.gnome.Mutter.RemoteDesktop session with a screen cast
// tied to it (one RecordMonitor per logical monitor of DisplayConfig), input through the session's
// Notify calls. Every call has a time limit; a refused call ends the opening with mutter's reason.
#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <optional>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "win/display/MutterCalls.h"
#include "win/display/RemoteDesktop.h"
#include "win/sys/SessionBus.h"

namespace win {
namespace {

using mutter::Call;
using mutter::kDisplayConfig;
using mutter::kRemoteDesktop;
using mutter::kScreenCast;

// Runs a GNOME remote-desktop session with one stream per monitor, makes it again when the layout
// changes and passes input to it. OnMessage notes signals in Heard on GDBus's thread; StartCasting
// waits there for the stream nodes, and Watch acts on closings and layout changes from a worker
// thread. Heard's mutex guards what the signals touch, the session's own mutex the published
// streams and the handlers. Input and pointer calls copy the paths they need out of Heard, so they
// follow a restart by themselves.
constexpr auto kStreamWait = std::chrono::seconds(10);
// How long Watch waits for a new layout after a closing before it takes the closing as final.
constexpr auto kLayoutAfterClose = std::chrono::seconds(2);

// What the bus's worker thread shares with the session: the signals it heard. Kept until GDBus
// lets go of the filter, which may run once more after its removal.
struct Heard {
  // Guards the fields below, which the bus's thread, the worker and the callers of input share.
  std::mutex mutex;
  std::condition_variable changed;
  // Empty while no session is served: input is then dropped, and a Closed signal matches nothing.
  std::string rdPath;                    // the session being served
  std::vector<std::string> streamPaths;  // its streams, by monitor
  // Entry k belongs to the same monitor as entry k of streamPaths.
  std::vector<std::uint32_t> nodes;      // the PipeWire node each announced, 0 not yet
  // Watch takes and resets closed and monitorsChanged; stop stays set once the destructor has set
  // it.
  bool closed = false, monitorsChanged = false, stop = false;
};

// Runs on GDBus's worker thread and returns the message so that normal handling goes on; null
// would drop it. It must not make a blocking D-Bus call, since this same thread has to deliver the
// reply.
GDBusMessage* OnMessage(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return message;
  auto& heard = **static_cast<std::shared_ptr<Heard>*>(data);
  const char* member = g_dbus_message_get_member(message);
  const char* path = g_dbus_message_get_path(message);
  const char* iface = g_dbus_message_get_interface(message);
  if (!member || !path || !iface) return message;
  const std::string_view m(member), i(iface);
  std::lock_guard<std::mutex> lock(heard.mutex);
  if (i == "org.gnome.Mutter.ScreenCast.Stream" && m == "PipeWireStreamAdded") {
    GVariant* body = g_dbus_message_get_body(message);
    // g_variant_get needs exactly this type, so a body of another shape is passed over.
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) return message;
    guint32 node = 0;
    g_variant_get(body, "(u)", &node);
    // Both bounds are needed: StartCasting sizes nodes for all monitors at once but adds the
    // stream paths one by one.
    for (std::size_t k = 0; k < heard.streamPaths.size() && k < heard.nodes.size(); ++k)
      if (heard.streamPaths[k] == path) heard.nodes[k] = node;
  } else if (i == "org.gnome.Mutter.RemoteDesktop.Session" && m == "Closed") {
    if (heard.rdPath != path) return message;  // one we ended ourselves
    heard.closed = true;
  } else if (i == kDisplayConfig && m == "MonitorsChanged") {
    heard.monitorsChanged = true;
  } else {
    return message;
  }
  heard.changed.notify_all();
  return message;
}

class MutterSession : public RemoteDesktopSession {
 public:
  // Takes over the connection, which the destructor closes and releases.
  explicit MutterSession(GDBusConnection* bus) : bus_(bus), heard_(std::make_shared<Heard>()) {}

  ~MutterSession() override {
    {
      std::lock_guard<std::mutex> lock(heard_->mutex);
      heard_->stop = true;
      heard_->changed.notify_all();
    }
    // Joined before StopCasting, or Watch could start a new session behind it. The join may wait
    // for a start under way, and a handler must not destroy the session, as the worker would then
    // join itself.
    if (worker_.joinable()) worker_.join();
    StopCasting();
    if (filter_) g_dbus_connection_remove_filter(bus_, filter_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

  bool Open(std::string& reason) {
    // Filter and match rules come before StartCasting, whose calls set off the signals it waits
    // for. The filter owns a shared_ptr of its own, freed when GDBus drops the filter.
    filter_ = g_dbus_connection_add_filter(bus_, OnMessage, new std::shared_ptr<Heard>(heard_),
                                           [](gpointer p) { delete static_cast<std::shared_ptr<Heard>*>(p); });
    for (const char* rule : {"type='signal',sender='org.gnome.Mutter.RemoteDesktop'",
                             "type='signal',sender='org.gnome.Mutter.ScreenCast'",
                             "type='signal',sender='org.gnome.Mutter.DisplayConfig',member='MonitorsChanged'"}) {
      // The bus delivers broadcast signals only to connections that asked for them; the filter
      // alone subscribes to nothing.
      GVariant* r = Call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                         g_variant_new("(s)", rule), nullptr, reason);
      if (!r) return false;
      g_variant_unref(r);
    }
    if (!StartCasting(reason)) return false;
    // Started last, so the caller's thread and the worker never run StartCasting at the same time.
    worker_ = std::thread([this] { Watch(); });
    return true;
  }

  std::string Name() const override { return "GNOME"; }
  // The user's own PipeWire daemon: this process's, or beside the user's bus when this process
  // serves another account's session (the service's copy).
  int TakePipeWireFd() override {
    if (pipewireSocket_.empty()) return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    // Strictly shorter than sun_path, so a zero byte of the cleared structure still ends the
    // copied path.
    if (fd < 0 || pipewireSocket_.size() >= sizeof to.sun_path) {
      if (fd >= 0) close(fd);
      return -1;
    }
    std::memcpy(to.sun_path, pipewireSocket_.c_str(), pipewireSocket_.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      std::fprintf(stderr, "Orvane: the session's PipeWire (%s) cannot be reached\n", pipewireSocket_.c_str());
      close(fd);
      return -1;
    }
    return fd;
  }
  void UsePipeWireBeside(const std::string& busSocket) {
    const auto slash = busSocket.rfind('/');
    // A bus at /run/user/1000/bus gives /run/user/1000/pipewire-0. A path without a slash leaves
    // the member as it was.
    if (slash != std::string::npos) pipewireSocket_ = busSocket.substr(0, slash) + "/pipewire-0";
  }
  std::vector<RemoteStream> Streams() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy, because the worker may replace the list when the layout changes.
    return streams_;
  }
  bool CanInput() override { return true; }

  void PointerMotionAbsolute(std::size_t stream, double x, double y) override {
    std::string path;
    {
      // The path is copied so that the lock is free during the call: OnMessage takes the same
      // mutex on the thread that delivers the reply. An index left from a larger layout is
      // dropped.
      std::lock_guard<std::mutex> lock(heard_->mutex);
      if (stream >= heard_->streamPaths.size()) return;
      path = heard_->streamPaths[stream];
    }
    Input("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", path.c_str(), x, y));
  }
  void PointerButton(int evdevButton, bool down) override {
    Input("NotifyPointerButton", g_variant_new("(ib)", evdevButton, down));
  }
  void PointerAxisDiscrete(bool horizontal, int steps) override {
    // Axis 0 is vertical and 1 horizontal; steps keeps its sign.
    Input("NotifyPointerAxisDiscrete", g_variant_new("(ui)", horizontal ? 1u : 0u, steps));
  }
  void KeyboardKeysym(std::uint32_t keysym, bool down) override {
    Input("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, down));
  }
  void KeyboardKeycode(int evdevCode, bool down) override {
    Input("NotifyKeyboardKeycode", g_variant_new("(ub)", static_cast<guint32>(evdevCode), down));
  }

  // Handlers run on the worker's thread and are looked up at each event, so one set later hears
  // the events from then on.
  void SetMonitorsChangedHandler(std::function<void()> handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    monitorsHandler_ = std::move(handler);
  }
  void SetClosedHandler(std::function<void()> handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    closedHandler_ = std::move(handler);
  }

 private:
  // One remote-desktop session with its screen cast of every monitor, started; false with the reason.
  bool StartCasting(std::string& reason) {
    GVariant* reply = Call(bus_, kRemoteDesktop, "/org/gnome/Mutter/RemoteDesktop", kRemoteDesktop, "CreateSession",
                           nullptr, "(o)", reason);
    if (!reply) return false;
    const std::string rd = mutter::TakeString(reply);
    std::string id;
    // The cast below is tied to this session by its SessionId, so the remote-desktop session has
    // to exist first. Only that session is then started and stopped.
    if (!mutter::GetStringProperty(bus_, kRemoteDesktop, rd, "org.gnome.Mutter.RemoteDesktop.Session", "SessionId", id,
                                   reason))
      return StopSession(rd);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "remote-desktop-session-id", g_variant_new_string(id.c_str()));
    reply = Call(bus_, kScreenCast, "/org/gnome/Mutter/ScreenCast", kScreenCast, "CreateSession",
                 g_variant_new("(a{sv})", &options), "(o)", reason);
    if (!reply) return StopSession(rd);
    const std::string sc = mutter::TakeString(reply);

    std::vector<mutter::Monitor> monitors;
    if (!mutter::CurrentMonitors(bus_, monitors, reason)) return StopSession(rd);
    {
      // From here OnMessage knows the session, and failures go through StopCasting, which finds it
      // by rdPath. The nodes are zeroed before any stream can be announced.
      std::lock_guard<std::mutex> lock(heard_->mutex);
      heard_->rdPath = rd;
      heard_->closed = false;
      heard_->streamPaths.clear();
      heard_->nodes.assign(monitors.size(), 0);
    }
    std::vector<std::string> paths;
    for (const mutter::Monitor& monitor : monitors) {
      GVariantBuilder record;
      g_variant_builder_init(&record, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&record, "{sv}", "cursor-mode", g_variant_new_uint32(2));  // as metadata
      reply = Call(bus_, kScreenCast, sc, "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                   g_variant_new("(sa{sv})", monitor.connector.c_str(), &record), "(o)", reason);
      if (!reply) {
        StopCasting();
        return false;
      }
      paths.push_back(mutter::TakeString(reply));
      std::lock_guard<std::mutex> lock(heard_->mutex);
      // Published before Start, so that each announced node finds its path in the list.
      heard_->streamPaths = paths;
    }
    reply = Call(bus_, kRemoteDesktop, rd, "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr, nullptr, reason);
    if (!reply) {
      StopCasting();
      return false;
    }
    g_variant_unref(reply);
    std::vector<std::uint32_t> nodes;
    {
      std::unique_lock<std::mutex> lock(heard_->mutex);
      // With three monitors, all three nodes must be nonzero within the ten seconds. A closing
      // ends the wait early and counts as a failure.
      const bool all = heard_->changed.wait_for(lock, kStreamWait, [this] {
        return heard_->closed || std::none_of(heard_->nodes.begin(), heard_->nodes.end(), [](auto n) { return n == 0; });
      });
      if (!all || heard_->closed) reason = "GNOME announced no screen stream.";
      else nodes = heard_->nodes;
    }
    // CurrentMonitors gave at least one monitor, so an empty list here means that the wait failed.
    if (nodes.empty()) {
      StopCasting();
      return false;
    }
    std::vector<RemoteStream> streams;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      RemoteStream s;
      s.nodeId = nodes[i];
      s.monitor = monitors[i].connector;
      // Stays in force when StreamRect finds no parameters.
      s.rect = monitors[i].rect;
      mutter::StreamRect(bus_, paths[i], s.rect);  // the stream's own place and size, where given
      streams.push_back(s);
    }
    // The list is swapped in one step and only on success; a failed restart leaves the earlier
    // streams in place.
    std::lock_guard<std::mutex> lock(mutex_);
    streams_ = std::move(streams);
    return true;
  }

  // The result is false in every case so that a failing StartCasting can return it directly.
  // Errors of Stop itself are dropped, which keeps the first reason.
  bool StopSession(const std::string& rd) {
    std::string ignored;
    if (GVariant* r = Call(bus_, kRemoteDesktop, rd, "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr, nullptr,
                           ignored))
      g_variant_unref(r);
    return false;
  }

  // Ends the current session (our own end: no closed handler for it).
  void StopCasting() {
    std::string rd;
    {
      std::lock_guard<std::mutex> lock(heard_->mutex);
      // Emptied before Stop is sent, so the Closed signal that answers it no longer matches. A
      // second call finds no path and does nothing.
      rd = std::exchange(heard_->rdPath, std::string());
      heard_->streamPaths.clear();
    }
    if (!rd.empty()) StopSession(rd);
  }

  // The signals' consequences, off the bus's thread: a new layout makes the session again with a
  // cast of every monitor there is now; an end by mutter or the person is told.
  void Watch() {
    for (;;) {
      bool closed = false, monitors = false;
      {
        std::unique_lock<std::mutex> lock(heard_->mutex);
        heard_->changed.wait(lock, [this] { return heard_->stop || heard_->closed || heard_->monitorsChanged; });
        // Stopping goes before any pending signal, so no new session is started while the
        // destructor waits.
        if (heard_->stop) return;
        closed = std::exchange(heard_->closed, false);
        if (closed) {
          // mutter has already ended this session: input is dropped from now on, and StopCasting
          // has nothing to stop.
          heard_->rdPath.clear();
          // mutter ends the session when the monitors change, before it tells of the new layout.
          heard_->changed.wait_for(lock, kLayoutAfterClose, [this] { return heard_->stop || heard_->monitorsChanged; });
          if (heard_->stop) return;
        }
        // Taken after the wait, so several layout signals heard by now lead to one restart.
        monitors = std::exchange(heard_->monitorsChanged, false);
      }
      std::string reason;
      if (monitors) {  // mutter may have ended the old session for the new layout
        StopCasting();
        // The closing belonged to the layout change. A restart that works is told as changed
        // monitors, one that fails as a closed session.
        closed = false;
        if (!StartCasting(reason)) {
          std::fprintf(stderr, "Orvane: GNOME's screen cast could not start again: %s\n", reason.c_str());
          closed = true;
        }
      }
      std::function<void()> handler;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied so that the handler runs without the lock and may itself call Streams or set a
        // handler.
        handler = closed ? closedHandler_ : monitorsHandler_;
      }
      if (handler) handler();
      // No session is left to watch; the thread stays joinable for the destructor.
      if (closed) return;
    }
  }

  // Waits for mutter's answer, so events sent from one thread go out in order, and a slow answer
  // holds the caller up to the time limit.
  void Input(const char* method, GVariant* args) {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(heard_->mutex);
      path = heard_->rdPath;
    }
    if (path.empty()) {
      // Call would have consumed the floating args; without it they are sunk and released here.
      g_variant_unref(g_variant_ref_sink(args));
      return;
    }
    std::string reason;
    GVariant* reply = Call(bus_, kRemoteDesktop, path, "org.gnome.Mutter.RemoteDesktop.Session", method, args, nullptr,
                           reason);
    if (reply) g_variant_unref(reply);
    else if (!inputFailed_.exchange(true)) std::fprintf(stderr, "Orvane: GNOME refused %s: %s\n", method, reason.c_str());
  }

  GDBusConnection* bus_;
  std::string pipewireSocket_;
  std::shared_ptr<Heard> heard_;
  guint filter_ = 0;
  std::thread worker_;
  // Set by the first refused input call, so that only this one is printed in the session's life.
  std::atomic<bool> inputFailed_{false};

  // Guards the three members below. It is never held together with the mutex of Heard, so the two
  // need no locking order.
  std::mutex mutex_;
  std::vector<RemoteStream> streams_;
  std::function<void()> monitorsHandler_, closedHandler_;
};

}  // namespace

std::shared_ptr<RemoteDesktopSession> OpenMutterSession(std::string& reason) {
  GDBusConnection* bus = sessionbus::Open();
  if (!bus) {
    reason = "There is no session bus to reach GNOME.";
    return nullptr;
  }
  // Both names need an owner already, because Call asks the bus not to start a service.
  if (!sessionbus::HasOwner(bus, kRemoteDesktop) || !sessionbus::HasOwner(bus, kScreenCast)) {
    reason = "GNOME's remote desktop is not available in this session.";
    // No session owns the connection yet, so it is closed here; later failures leave that to the
    // destructor.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return nullptr;
  }
  auto session = std::make_shared<MutterSession>(bus);
  if (const std::optional<sessionbus::BusOwner> owner = sessionbus::OtherOwner(sessionbus::Address()))
    session->UsePipeWireBeside(owner->socket);
  // Dropping the session undoes what Open had done: the remote-desktop session, the filter and the
  // connection.
  if (!session->Open(reason)) return nullptr;
  return session;
}

}  // namespace win
