// Text only, as UTF-8; a transfer is bounded in size and time so that no program on the desktop
// can stall the session's thread or make it buffer without end.
#include "win/display/PortalClipboard.h"

#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "win/sys/SessionBus.h"

namespace win::portal {
namespace {

// Moves clipboard text both ways over pipes the portal hands out. When another program takes the
// selection, OnOwnerChanged picks a text type and Read passes the whole text to the callback; when
// one pastes ours, OnTransfer has Write send the text Offer last stored. Request must come first
// and SetEnabled after it, since Start and Offer do nothing until the clipboard is enabled. The
// signal handlers run on whichever thread iterates the bus's context while Start, Stop and Offer
// may come from others, so lock_ guards the callback and the offered text.
constexpr char kTextUtf8[] = "text/plain;charset=utf-8";
constexpr char kText[] = "text/plain";
constexpr std::size_t kMaxText = 1 << 20;
constexpr int kTransferMs = 2000;

// Returns a floating reference, which the g_variant_new call it is passed to takes over, so
// callers don't unref it.
GVariant* NoOptions() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

// The fd of an (h) reply, owned by the caller; -1 when there is none.
int TakeFd(const Variant& reply, GUnixFDList* fds) {
  if (!reply || fds == nullptr) return -1;
  gint32 index = -1;
  g_variant_get(reply.get(), "(h)", &index);
  // The handle in the reply is an index into the list, not a descriptor. g_unix_fd_list_get
  // duplicates the entry, so the result outlives the list and must be closed by the caller.
  return index >= 0 && index < g_unix_fd_list_get_length(fds) ? g_unix_fd_list_get(fds, index, nullptr) : -1;
}

// Waits for fd to be ready for events until the deadline.
bool Ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Less than a whole millisecond left truncates to 0 and counts as expired. The test also keeps a
  // negative timeout from poll, which would wait forever.
  if (left.count() <= 0) return false;
  pollfd p{fd, events, 0};
  // A hang-up or error also counts as ready, so a reader goes on to its read and sees the end of
  // the data there.
  return poll(&p, 1, static_cast<int>(left.count())) == 1;
}

}  // namespace

Clipboard::~Clipboard() {
  if (ownerSub_ != 0) g_dbus_connection_signal_unsubscribe(bus_.Connection(), ownerSub_);
  if (transferSub_ != 0) g_dbus_connection_signal_unsubscribe(bus_.Connection(), transferSub_);
}

// False also when RequestClipboard fails after the subscriptions were made; the destructor drops
// those, so the caller only has to destroy the object.
bool Clipboard::Request() {
  std::string error;
  Variant version = bus_.Property(kClipboard, "version", error);
  if (!version) return false;
  // Subscribed now, on the session's context: the session's thread hears them once it runs.
  g_main_context_push_thread_default(bus_.Context());
  ownerSub_ = g_dbus_connection_signal_subscribe(bus_.Connection(), bus_.Sender(), kClipboard,
                                                 "SelectionOwnerChanged", kPortalPath, nullptr,
                                                 G_DBUS_SIGNAL_FLAGS_NONE, OnOwnerChanged, this, nullptr);
  transferSub_ = g_dbus_connection_signal_subscribe(bus_.Connection(), bus_.Sender(), kClipboard, "SelectionTransfer",
                                                    kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                    OnTransfer, this, nullptr);
  g_main_context_pop_thread_default(bus_.Context());
  Variant done = bus_.Call(kClipboard, "RequestClipboard", g_variant_new("(o@a{sv})", session_.c_str(), NoOptions()),
                           nullptr, error);
  return done != nullptr;
}

bool Clipboard::Start(std::function<void(std::string text)> copied) {
  if (!enabled_) return false;
  std::lock_guard g(lock_);
  copied_ = std::move(copied);
  return true;
}

// Waits for a callback that is running, as Read calls it under the same lock; once this returns
// the old callback isn't called again.
void Clipboard::Stop() {
  std::lock_guard g(lock_);
  copied_ = nullptr;
}

void Clipboard::Offer(const std::string& text) {
  if (!enabled_) return;
  {
    std::lock_guard g(lock_);
    // Stored before SetSelection is sent, so a paste that follows at once finds the new text. The
    // limit counts bytes: of 1,500,000 the first 1,048,576 are kept.
    offered_ = text.size() > kMaxText ? text.substr(0, kMaxText) : text;
  }
  const gchar* types[] = {kTextUtf8, kText, nullptr};
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "mime_types", g_variant_new_strv(types, -1));
  g_dbus_connection_call(bus_.Connection(), kPortal, kPortalPath, kClipboard, "SetSelection",
                         g_variant_new("(o@a{sv})", session_.c_str(), g_variant_builder_end(&b)), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void Clipboard::OnOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* params, gpointer self) {
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(oa{sv})"))) return;
  auto* c = static_cast<Clipboard*>(self);
  GVariant* options = nullptr;
  const gchar* session = nullptr;
  // The session path is borrowed from params and stays valid for the whole handler; options is a
  // new reference and is released below.
  g_variant_get(params, "(&o@a{sv})", &session, &options);
  gboolean ours = FALSE;
  g_variant_lookup(options, "session_is_owner", "b", &ours);
  const gchar** types = nullptr;
  const char* mime = nullptr;
  if (g_variant_lookup(options, "mime_types", "^a&s", &types) && types != nullptr) {
    // Two passes, so the type that names its charset wins wherever it stands in the list: with
    // "text/plain" first and "text/plain;charset=utf-8" second, the latter is chosen. mime points
    // at our constants, not into the list, so it survives the frees.
    for (const gchar** t = types; *t != nullptr && mime == nullptr; ++t)
      if (std::strcmp(*t, kTextUtf8) == 0) mime = kTextUtf8;
    for (const gchar** t = types; *t != nullptr && mime == nullptr; ++t)
      if (std::strcmp(*t, kText) == 0) mime = kText;
    g_free(types);
  }
  g_variant_unref(options);
  // A selection this session owns is skipped, or our own offered text would be read back as if
  // another program had copied it.
  if (!ours && mime != nullptr && c->session_ == session) c->Read(mime);
}

void Clipboard::Read(const char* mime) {
  {
    std::lock_guard g(lock_);
    // Saves the transfer when nobody listens. The lock is let go before the slow part, so Stop
    // needn't wait for the pipe.
    if (!copied_) return;
  }
  std::string error;
  GUnixFDList* fds = nullptr;
  Variant reply = bus_.Call(kClipboard, "SelectionRead", g_variant_new("(os)", session_.c_str(), mime), "(h)", error,
                            &fds);
  const int fd = TakeFd(reply, fds);
  if (fds != nullptr) g_object_unref(fds);
  if (fd < 0) return;
  std::string text;
  // One deadline for the whole text, not for each chunk: if the first chunk takes 1500 ms, 500 ms
  // remain for the rest.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTransferMs);
  char chunk[4096];
  bool complete = false;
  // Text of exactly kMaxText bytes still gets one more round, which finds the end of the data; one
  // byte more ends the loop with complete still false.
  while (text.size() <= kMaxText && Ready(fd, POLLIN, deadline)) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      // Only an end of file makes the text complete. A read error or a timeout leaves it false,
      // and the part received is dropped, not passed on cut short.
      complete = n == 0;
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  if (!complete || text.size() > kMaxText) return;
  std::lock_guard g(lock_);
  // Checked again because Stop may have run during the transfer. The callback runs under lock_, so
  // it must not call Start, Stop or Offer on this object.
  if (copied_) copied_(std::move(text));
}

void Clipboard::OnTransfer(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                           gpointer self) {
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osu)"))) return;
  auto* c = static_cast<Clipboard*>(self);
  const gchar* session = nullptr;
  const gchar* mime = nullptr;
  guint32 serial = 0;
  g_variant_get(params, "(&o&su)", &session, &mime, &serial);
  // The type asked for isn't passed on: both offered types get the same bytes.
  if (c->session_ == session) c->Write(serial);
}

void Clipboard::Write(std::uint32_t serial) {
  std::string text;
  {
    std::lock_guard g(lock_);
    // Works on a copy, so an Offer during the transfer neither waits for it nor changes the text
    // halfway.
    text = offered_;
  }
  std::string error;
  GUnixFDList* fds = nullptr;
  Variant reply = bus_.Call(kClipboard, "SelectionWrite", g_variant_new("(ou)", session_.c_str(), serial), "(h)",
                            error, &fds);
  const int fd = TakeFd(reply, fds);
  if (fds != nullptr) g_object_unref(fds);
  bool ok = fd >= 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTransferMs);
  // A pipe may take only part of the text, so at moves on by what was written. Empty text skips
  // the loop and counts as a success if there is a descriptor.
  for (std::size_t at = 0; ok && at < text.size();) {
    ok = Ready(fd, POLLOUT, deadline);
    const ssize_t n = ok ? write(fd, text.data() + at, text.size() - at) : -1;
    ok = n > 0;
    if (ok) at += static_cast<std::size_t>(n);
  }
  if (fd >= 0) close(fd);
  // Sent on failure too, with false, so the portal learns how the transfer with this serial ended.
  // The descriptor is closed first, which lets the reader see the end of the text.
  g_dbus_connection_call(bus_.Connection(), kPortal, kPortalPath, kClipboard, "SelectionWriteDone",
                         g_variant_new("(oub)", session_.c_str(), serial, ok ? TRUE : FALSE), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, sessionbus::kCallTimeoutMs, nullptr, nullptr, nullptr);
}

}  // namespace win::portal
