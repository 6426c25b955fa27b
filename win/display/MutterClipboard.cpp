// mutter's clipboard of a remote-desktop session: the selection's text read and written through
// the file descriptors mutter hands out, each transfer bounded in time and size.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "win/display/MutterCalls.h"
#include "win/sys/SessionBus.h"

namespace win::mutter {
namespace {

// Moves clipboard text between mutter and this process through descriptors that arrive with D-Bus
// replies. Reading and writing both get theirs from CallForFd and TakeFd, poll before each
// transfer and close it themselves. The time limit bounds each wait, not the whole transfer, and
// the size limit of 8 MiB applies to reading. A write ends with SelectionWriteDone, which tells
// mutter how it went.
constexpr std::size_t kMaxText = std::size_t{8} << 20;
constexpr int kTransferMs = 3000;
constexpr char kSession[] = "org.gnome.Mutter.RemoteDesktop.Session";

// The one descriptor of a reply, or -1.
int TakeFd(GVariant* reply, GUnixFDList* fds) {
  int fd = -1;
  if (reply && fds) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    // The reply holds an index into the list, not a descriptor. The list hands out a duplicate,
    // which stays open after the list is released and is the caller's to close.
    fd = g_unix_fd_list_get(fds, index, nullptr);
  }
  if (reply) g_variant_unref(reply);
  if (fds) g_object_unref(fds);
  return fd;
}

// Like Call, but for replies with a descriptor: the list comes back in fds, and TakeFd releases
// both it and the reply.
GVariant* CallForFd(GDBusConnection* bus, const std::string& path, const char* method, GVariant* args,
                    GUnixFDList** fds, std::string& reason) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, kRemoteDesktop, path.c_str(), kSession, method, args, G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
      sessionbus::kCallTimeoutMs, nullptr, fds, nullptr, &error);
  if (!reply) {
    if (error) g_dbus_error_strip_remote_error(error);
    reason = std::string("GNOME refused ") + method + ": " + (error ? error->message : "no reply");
    g_clear_error(&error);
  }
  return reply;
}

}  // namespace

bool ReadSelection(GDBusConnection* bus, const std::string& path, const std::string& mime, std::string& text,
                   std::string& reason) {
  GUnixFDList* fds = nullptr;
  GVariant* reply = CallForFd(bus, path, "SelectionRead", g_variant_new("(s)", mime.c_str()), &fds, reason);
  const int fd = TakeFd(reply, fds);
  if (fd < 0) return false;
  text.clear();
  char buffer[16384];
  bool ok = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, kTransferMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      reason = "GNOME's clipboard sent no text in time.";
      break;
    }
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero bytes mean that the other side closed its end, the one way to succeed.
      ok = n == 0;
      break;
    }
    // Tested before appending, so text stays within the limit. After a failure it keeps what had
    // arrived, so callers must go by the result.
    if (text.size() + static_cast<std::size_t>(n) > kMaxText) {
      reason = "GNOME's clipboard text is too long.";
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return ok;
}

bool WriteSelection(GDBusConnection* bus, const std::string& path, std::uint32_t serial, const std::string& text,
                    std::string& reason) {
  GUnixFDList* fds = nullptr;
  GVariant* reply = CallForFd(bus, path, "SelectionWrite", g_variant_new("(u)", serial), &fds, reason);
  const int fd = TakeFd(reply, fds);
  bool ok = fd >= 0;
  // One write may take only part of the text, so done counts the bytes gone. Empty text skips the
  // loop and succeeds.
  for (std::size_t done = 0; ok && done < text.size();) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = poll(&p, 1, kTransferMs);
    if (ready < 0 && errno == EINTR) continue;
    const ssize_t n = ready > 0 ? write(fd, text.data() + done, text.size() - done) : -1;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  // Closing marks the end of the text, so it comes before mutter is told that the write is over.
  if (fd >= 0) close(fd);
  std::string ignored;
  // Sent after a failure too, with ok false, so that the request with this serial is ended either
  // way.
  if (GVariant* r = Call(bus, kRemoteDesktop, path, kSession, "SelectionWriteDone", g_variant_new("(ub)", serial, ok),
                         nullptr, ignored))
    g_variant_unref(r);
  return ok;
}

}  // namespace win::mutter
