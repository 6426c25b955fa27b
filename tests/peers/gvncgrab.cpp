// Test client on gtk-vnc's library: connects with one encoding list, keeps the server's own pixel
// format (no SetPixelFormat), takes a full update, optionally runs a command, takes incremental
// updates for a while, and writes the framebuffer as PPM.
#include <gvnc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs one viewing session on the GLib main loop and turns its outcome into an exit code. main
// connects the signal handlers, starts two timers and opens the connection; the handlers that need
// state share one Grab through their data pointer. OnInitialized prepares the pixel buffer and
// requests the whole screen, OnUpdate marks which pixels have arrived, and OnTick keeps asking
// until the screen is covered and the wait is over, then has the picture written. Outcomes inside
// the loop go through Finish, where the first result stands.
enum ExitCode { kOk = 0, kFailed = 1, kAuthFailed = 2, kTimedOut = 3, kUsage = 64 };

constexpr long kMaxWaitMs = 60000;
// About ten update requests a second.
constexpr unsigned kRequestIntervalMs = 100;

struct Options {
  std::string password;
  std::string output;
  std::string command;  // run once the full update came
  std::vector<gint32> encodings;
  // Counted from the full update and not from the start; 0 finishes at the first tick after it.
  long waitMs = 0;
  // Limits the session without the wait, which main adds on top.
  unsigned timeoutSeconds = 20;
  std::string host;
  std::string port;
};

// The handlers run on the main loop's thread, so nothing here is locked. main releases the library
// objects.
struct Grab {
  Options options;
  GMainLoop* loop = nullptr;
  VncConnection* conn = nullptr;
  VncFramebuffer* framebuffer = nullptr;
  // The framebuffer object works directly on this memory, so the vector must not be resized or
  // freed while that object is in use.
  std::vector<guint8> pixels;
  VncPixelFormat format{};
  int width = 0, height = 0;
  // One flag per pixel, with `coveredCount` as the number of set flags. Overlapping or repeated
  // updates therefore count a pixel once.
  std::vector<bool> covered;
  std::size_t coveredCount = 0;
  bool fullUpdate = false;
  gint64 waitEnd = 0;  // monotonic microseconds; set once the full update came
  // Starts as failure, so a loop that ended without a stated result would not pass for success.
  int result = kFailed;
  bool finished = false;
};

void Usage() {
  std::fprintf(stderr,
               "usage: gvncgrab [-p PASSWORD] [-w MS] [-t SECONDS] [-x COMMAND] [-o FILE.ppm] HOST:PORT ENCODINGS\n"
               "  ENCODINGS: names (raw copyrect rre corre hextile tight zrle lastrect) or numbers;\n"
               "  exit 0 ok, 1 failure, 2 authentication refused, 3 time-out\n");
}

// Refuses empty text, trailing characters such as "12x" and values outside `lo` to `hi`. `out`
// changes only on success.
bool ParseInt(const char* text, long lo, long hi, long& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

// Keeps the order of the words, in which the client states its preference. A word that is no known
// name must be a number, and an empty list is refused.
bool ParseEncodings(const std::string& text, std::vector<gint32>& out) {
  static const struct {
    const char* name;
    gint32 number;
  } kNames[] = {{"raw", VNC_CONNECTION_ENCODING_RAW},         {"copyrect", VNC_CONNECTION_ENCODING_COPY_RECT},
                {"rre", VNC_CONNECTION_ENCODING_RRE},         {"corre", VNC_CONNECTION_ENCODING_CORRE},
                {"hextile", VNC_CONNECTION_ENCODING_HEXTILE}, {"tight", VNC_CONNECTION_ENCODING_TIGHT},
                {"zrle", VNC_CONNECTION_ENCODING_ZRLE},       {"lastrect", VNC_CONNECTION_ENCODING_LAST_RECT}};
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    bool known = false;
    for (const auto& n : kNames)
      if (word == n.name) {
        out.push_back(n.number);
        known = true;
      }
    long v = 0;
    // Pseudo-encodings have negative numbers, so the full signed 32-bit range is allowed. Its
    // lower end is written as a subtraction because the positive literal would not fit a 32-bit
    // long.
    if (!known && !ParseInt(word.c_str(), -0x7FFFFFFFL - 1, 0x7FFFFFFFL, v)) return false;
    if (!known) out.push_back(gint32(v));
  }
  return !out.empty();
}

bool ParseArgs(int argc, char** argv, Options& o) {
  int opt;
  long v = 0;
  while ((opt = getopt(argc, argv, "p:w:t:o:x:")) != -1) {
    switch (opt) {
      case 'p': o.password = optarg; break;
      case 'w': if (!ParseInt(optarg, 0, kMaxWaitMs, v)) return false; o.waitMs = v; break;
      case 't': if (!ParseInt(optarg, 1, 600, v)) return false; o.timeoutSeconds = unsigned(v); break;
      case 'o': o.output = optarg; break;
      case 'x': o.command = optarg; break;
      default: return false;
    }
  }
  if (argc - optind != 2) return false;
  const std::string target = argv[optind];
  // The last colon separates the port, so a host may contain colons itself: "::1:5900" gives host
  // "::1" and port 5900.
  const std::size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon == 0 || !ParseInt(target.c_str() + colon + 1, 1, 65535, v)) return false;
  o.host = target.substr(0, colon);
  // The port stays text because the library takes it as a string; its range has just been checked.
  o.port = target.substr(colon + 1);
  return ParseEncodings(argv[optind + 1], o.encodings);
}

// Later calls do nothing. The disconnect that follows our own shutdown therefore cannot turn a
// success into a failure.
void Finish(Grab& g, int result) {
  if (g.finished) return;
  g.finished = true;
  g.result = result;
  g_main_loop_quit(g.loop);
}

// Stretches a channel to 0..255 with rounding: 16 of 31 gives (4080 + 15) / 31 = 132, and 31 of 31
// gives 255. A channel without bits gives 0 instead of a division by zero.
unsigned Scale(unsigned value, unsigned max) { return max == 0 ? 0 : (value * 255 + max / 2) / max; }

// The framebuffer holds pixels in the server's format, exactly as gtk-vnc decoded them.
bool WritePpm(const Grab& g, const std::string& path) {
  const VncPixelFormat& f = g.format;
  const int bytes = f.bits_per_pixel / 8;
  const bool big = f.byte_order == G_BIG_ENDIAN;
  const std::size_t count = std::size_t(g.width) * std::size_t(g.height);
  std::vector<unsigned char> rgb(count * 3);
  for (std::size_t i = 0; i < count; ++i) {
    // Rows follow each other without padding, so one running index reaches each pixel.
    const guint8* p = g.pixels.data() + i * std::size_t(bytes);
    unsigned v = 0;
    // Builds the value from its lowest byte up, which comes last in big-endian order: bytes 12 34
    // (hex) give 0x1234 there and 0x3412 in little-endian order.
    for (int b = 0; b < bytes; ++b) v |= unsigned(p[big ? bytes - 1 - b : b]) << (8 * b);
    rgb[i * 3] = (unsigned char)Scale((v >> f.red_shift) & f.red_max, f.red_max);
    rgb[i * 3 + 1] = (unsigned char)Scale((v >> f.green_shift) & f.green_max, f.green_max);
    rgb[i * 3 + 2] = (unsigned char)Scale((v >> f.blue_shift) & f.blue_max, f.blue_max);
  }
  // The picture is written under another name and renamed when complete, so a reader of `path`
  // never meets half a file.
  const std::string temp = path + ".part";
  FILE* out = std::fopen(temp.c_str(), "wb");
  if (!out) return false;
  std::fprintf(out, "P6\n%d %d\n255\n", g.width, g.height);
  const bool ok = std::fwrite(rgb.data(), 1, rgb.size(), out) == rgb.size();
  // fclose comes first in the condition, so the file is closed even after a short write. Errors in
  // flushing buffered data also show up here.
  if (std::fclose(out) != 0 || !ok) return false;
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

void Done(Grab& g) {
  if (!g.options.output.empty() && !WritePpm(g, g.options.output)) {
    std::fprintf(stderr, "gvncgrab: cannot write %s\n", g.options.output.c_str());
    Finish(g, kFailed);
    return;
  }
  // Printed after the picture is in place, so this line can be taken as a sign of success.
  std::printf("depth=%d bpp=%d\n", g.format.depth, g.format.bits_per_pixel);
  std::fflush(stdout);
  Finish(g, kOk);
}

// GLib marks GValueArray as deprecated, but the library's signals pass it, so the warnings are
// switched off around these two handlers.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void OnCredential(VncConnection* conn, GValueArray* creds, gpointer data) {
  Grab& g = *static_cast<Grab*>(data);
  // The server may need several credentials at once, and each one is answered separately.
  for (guint i = 0; i < creds->n_values; ++i) {
    const int kind = g_value_get_enum(g_value_array_get_nth(creds, i));
    if (kind == VNC_CONNECTION_CREDENTIAL_PASSWORD) {
      vnc_connection_set_credential(conn, kind, g.options.password.c_str());
    } else if (kind == VNC_CONNECTION_CREDENTIAL_CLIENTNAME) {
      vnc_connection_set_credential(conn, kind, "gvncgrab");
    } else {
      std::fprintf(stderr, "gvncgrab: credential %d not supported\n", kind);
      Finish(g, kFailed);
    }
  }
}

void OnChooseType(VncConnection* conn, GValueArray* types, gpointer) {
  // VNC authentication wins wherever it stands in the list, and no authentication is taken only
  // while nothing else is chosen: {none, VNC} and {VNC, none} both give VNC. With neither offered,
  // the invalid type is passed on.
  unsigned chosen = VNC_CONNECTION_AUTH_INVALID;
  for (guint i = 0; i < types->n_values; ++i) {
    const unsigned t = g_value_get_enum(g_value_array_get_nth(types, i));
    if (t == VNC_CONNECTION_AUTH_VNC || (t == VNC_CONNECTION_AUTH_NONE && chosen == VNC_CONNECTION_AUTH_INVALID))
      chosen = t;
  }
  vnc_connection_set_auth_type(conn, chosen);
}
G_GNUC_END_IGNORE_DEPRECATIONS

void OnAuthFailure(VncConnection*, const char* reason, gpointer data) {
  std::fprintf(stderr, "gvncgrab: authentication refused: %s\n", reason ? reason : "");
  // Recorded at once, so a disconnect that follows the refusal cannot replace this more precise
  // exit code.
  Finish(*static_cast<Grab*>(data), kAuthFailed);
}

// Prints the message and leaves the result alone; that is set by a disconnect, a refusal or the
// time-out.
void OnError(VncConnection*, const char* message, gpointer) {
  std::fprintf(stderr, "gvncgrab: %s\n", message ? message : "error");
}

void OnDisconnected(VncConnection*, gpointer data) {
  Grab& g = *static_cast<Grab*>(data);
  // Silent after Finish, when the disconnect is the expected end of the session.
  if (!g.finished) std::fprintf(stderr, "gvncgrab: connection broken\n");
  Finish(g, kFailed);
}

void OnInitialized(VncConnection* conn, gpointer data) {
  Grab& g = *static_cast<Grab*>(data);
  g.width = vnc_connection_get_width(conn);
  g.height = vnc_connection_get_height(conn);
  // Copied by value, because WritePpm still needs the format at the end.
  g.format = *vnc_connection_get_pixel_format(conn);
  const int bytes = g.format.bits_per_pixel / 8;
  // These pixel sizes are the ones accepted here; anything else ends the session before a buffer
  // is made.
  if (g.width <= 0 || g.height <= 0 || (bytes != 1 && bytes != 2 && bytes != 4)) {
    std::fprintf(stderr, "gvncgrab: unusable ServerInit\n");
    Finish(g, kFailed);
    return;
  }
  // Must be sized before the framebuffer object is created on top of it.
  g.pixels.assign(std::size_t(g.width) * std::size_t(g.height) * std::size_t(bytes), 0);
  g.covered.assign(std::size_t(g.width) * std::size_t(g.height), false);
  // Local format = the server's: pixels are stored as they were decoded.
  g.framebuffer = VNC_FRAMEBUFFER(
      vnc_base_framebuffer_new(g.pixels.data(), guint16(g.width), guint16(g.height), g.width * bytes, &g.format, &g.format));
  // The framebuffer has to be in place before the first request, so that the reply has somewhere
  // to go. FALSE asks for the whole screen and not just for changes. The first step that fails
  // skips the rest.
  if (!vnc_connection_set_framebuffer(conn, g.framebuffer) ||
      !vnc_connection_set_encodings(conn, int(g.options.encodings.size()), g.options.encodings.data()) ||
      !vnc_connection_framebuffer_update_request(conn, FALSE, 0, 0, guint16(g.width), guint16(g.height))) {
    std::fprintf(stderr, "gvncgrab: cannot start the session\n");
    Finish(g, kFailed);
  }
}

void OnUpdate(VncConnection*, guint16 x, guint16 y, guint16 w, guint16 h, gpointer data) {
  Grab& g = *static_cast<Grab*>(data);
  // Cuts the rectangle to the screen, which keeps the flag index in range: x 390 with width 20 on
  // a screen 400 wide marks columns 390 to 399.
  const int x1 = std::min(int(x) + int(w), g.width), y1 = std::min(int(y) + int(h), g.height);
  for (int row = y; row < y1; ++row)
    for (int col = x; col < x1; ++col) {
      const std::size_t i = std::size_t(row) * std::size_t(g.width) + std::size_t(col);
      if (!g.covered[i]) {
        g.covered[i] = true;
        ++g.coveredCount;
      }
    }
  // Becomes true once, when the last missing pixel arrives, so the command runs a single time.
  if (!g.fullUpdate && g.coveredCount == g.covered.size()) {
    g.fullUpdate = true;
    // system blocks the main loop until the command ends, so neither updates nor timers are
    // handled meanwhile. A failing command is reported but does not end the session.
    if (!g.options.command.empty() && std::system(g.options.command.c_str()) != 0)
      std::fprintf(stderr, "gvncgrab: command failed: %s\n", g.options.command.c_str());
    // Set after the command has returned, so its running time does not eat into the wait.
    // Milliseconds become microseconds.
    g.waitEnd = g_get_monotonic_time() + gint64(g.options.waitMs) * 1000;
  }
}

// The library keeps no update loop of its own: ask again until the full update and the wait are over.
gboolean OnTick(gpointer data) {
  Grab& g = *static_cast<Grab*>(data);
  if (g.finished) return G_SOURCE_REMOVE;
  // The size is still unknown before the server's first message, so there is nothing to ask for
  // yet.
  if (g.width == 0) return G_SOURCE_CONTINUE;
  if (g.fullUpdate && g_get_monotonic_time() >= g.waitEnd) {
    Done(g);
    return G_SOURCE_REMOVE;
  }
  // TRUE makes the request incremental: the server need send only what has changed.
  if (!vnc_connection_framebuffer_update_request(g.conn, TRUE, 0, 0, guint16(g.width), guint16(g.height)))
    Finish(g, kFailed);
  return G_SOURCE_CONTINUE;
}

gboolean OnTimeout(gpointer data) {
  std::fprintf(stderr, "gvncgrab: timed out\n");
  // If the session has already finished, this leaves its result untouched.
  Finish(*static_cast<Grab*>(data), kTimedOut);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  Grab g;
  if (!ParseArgs(argc, argv, g.options)) {
    Usage();
    return kUsage;
  }
  g.loop = g_main_loop_new(nullptr, FALSE);
  g.conn = vnc_connection_new();
  g_signal_connect(g.conn, "vnc-auth-credential", G_CALLBACK(OnCredential), &g);
  g_signal_connect(g.conn, "vnc-auth-choose-type", G_CALLBACK(OnChooseType), &g);
  g_signal_connect(g.conn, "vnc-auth-failure", G_CALLBACK(OnAuthFailure), &g);
  g_signal_connect(g.conn, "vnc-error", G_CALLBACK(OnError), &g);
  g_signal_connect(g.conn, "vnc-disconnected", G_CALLBACK(OnDisconnected), &g);
  g_signal_connect(g.conn, "vnc-initialized", G_CALLBACK(OnInitialized), &g);
  g_signal_connect(g.conn, "vnc-framebuffer-update", G_CALLBACK(OnUpdate), &g);
  // Asks the server to let other viewers stay connected.
  vnc_connection_set_shared(g.conn, TRUE);
  // The timers are in place before the connection is opened, so a connection attempt that hangs is
  // limited too.
  const guint tick = g_timeout_add(kRequestIntervalMs, OnTick, &g);
  // The wait is rounded up to whole seconds: 1500 ms gives 2, so with the default of 20 the limit
  // is 22 seconds.
  const guint limit = g_timeout_add_seconds(g.options.timeoutSeconds + guint((g.options.waitMs + 999) / 1000), OnTimeout, &g);
  if (!vnc_connection_open_host(g.conn, g.options.host.c_str(), g.options.port.c_str())) {
    std::fprintf(stderr, "gvncgrab: cannot connect\n");
    return kFailed;
  }
  g_main_loop_run(g.loop);
  // A timer that returned G_SOURCE_REMOVE is already gone, so each is looked up first. Those left
  // must go before the loop turns again below, or they could still act on a finished session.
  for (const guint id : {tick, limit})
    if (GSource* source = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(source);
  vnc_connection_shutdown(g.conn);
  // The shutdown completes on the main loop; a bounded number of iterations lets it finish.
  for (int i = 0; i < 100 && vnc_connection_is_open(g.conn); ++i) g_main_context_iteration(nullptr, FALSE);
  // The connection is released before the framebuffer, and both before `g` and its pixel memory go
  // out of scope.
  g_object_unref(g.conn);
  // Still null if the session ended before OnInitialized had created it.
  if (g.framebuffer) g_object_unref(g.framebuffer);
  g_main_loop_unref(g.loop);
  return g.result;
}
