// Test client on libvncclient: connects to an RFB server with one encoding list and pixel format,
// takes a full update and then incremental ones, and writes the framebuffer as PPM. For the
// benchmarks it can also time further full updates (-n, -T) and read a server's CPU time (-P).
#include <linux/tcp.h>
#include <rfb/rfbclient.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Drives one libvncclient connection from the command line through a fixed series of steps.
// Callbacks registered in MakeClient record what the library reports in file-scope variables, and
// Pump is the loop that reads messages until a condition on those variables holds. main first
// waits until every pixel has been painted once, then runs the settling, timed, idle, event,
// command, resize, counted and waiting steps in that order, each only while the earlier ones
// succeeded. The framebuffer and the cursor shape are written last, so they show the state after
// all steps.
enum ExitCode { kOk = 0, kFailed = 1, kAuthFailed = 2, kTimedOut = 3, kUsage = 64 };

// Filled by ParseArgs, which checks the ranges. It must outlive the client, because MakeClient
// hands the library a pointer into the encodings string.
struct Options {
  std::string password;
  std::string encodings;
  std::string output;
  std::string command;
  std::string events;  // -E: pointer and key events sent after the first update
  std::string cursorFile;
  int bits = 32;
  // -1 means not given: MakeClient then leaves the library's own level alone, and without a
  // quality it also turns JPEG off.
  int quality = -1;
  int compress = -1;
  long waitMs = 0;
  long updateCount = 0;  // incremental updates awaited after the first (and -x), before -w
  long settleMs = 0;   // incremental updates after the first, before the timed and idle ones
  long timedCount = 0;  // full updates timed after the first
  long timedMinMs = 0;  // ... and for at least this long
  long serverPid = 0;   // whose CPU time the timed updates are charged
  long idleMs = 0;      // incremental requests every 50 ms for this long, charged as the timed ones
  // A width of 0 skips the resize step.
  int sizeWidth = 0, sizeHeight = 0;  // after -x: the size a NewFBSize must bring, then a whole picture
  unsigned timeoutSeconds = 20;
  bool infoOnly = false;
  bool cursor = false;
  std::string host;
  int port = 5900;
};

// Upper limit for each of the millisecond options -w, -S, -T and -I, which are added up for the
// alarm.
constexpr long kMaxWaitMs = 60000;

// The library's callbacks get only the client, so what they need and what they find out is kept at
// file scope. This also limits the program to one connection per run.
std::string password;
bool passwordAsked = false;
// Only ever grows. Waiting code takes a copy before it sends a request and waits until the counter
// has passed that copy.
int updatesFinished = 0;
// Pixels painted by at least one rectangle: the first full update is there once all are.
std::vector<bool> covered;
// The number of true entries in covered, kept alongside so that FullyCovered need not scan the
// whole bitmap after each message.
std::size_t coveredCount = 0;
// The framebuffer size covered is laid out for. Zero at the start, so the first rectangle
// allocates the bitmap.
int coveredWidth = 0, coveredHeight = 0;
std::string clientLog;  // libvncclient's messages, to tell a refused password from other failures
// The last cursor shape the server sent, as libvncclient decoded it.
struct CursorShape {
  int width = 0, height = 0, xhot = 0, yhot = 0, bytesPerPixel = 0;
  std::vector<unsigned char> pixels, mask;
};
CursorShape lastCursor;
int cursorShapes = 0;

// The default framebuffer allocator uses malloc and leaves the freeing to the program.
void Release(rfbClient* client) {
  std::free(client->frameBuffer);
  // Cleared, as are the two cursor pointers below, so that nothing later can free or read the
  // buffers again.
  client->frameBuffer = nullptr;
  // So are the last cursor shape's buffers.
  std::free(client->rcSource);
  std::free(client->rcMask);
  client->rcSource = nullptr;
  client->rcMask = nullptr;
  rfbClientCleanup(client);
}

void Usage() {
  std::fprintf(stderr,
               "usage: rfbgrab [-p PASSWORD] [-b 32|565|233] [-q QUALITY] [-c COMPRESS] [-w MS] [-u COUNT] [-o FILE.ppm]\n"
               "               [-x COMMAND] [-C] [-k FILE] [-t SECONDS] [-i] [-S MS] [-n COUNT [-T MS] [-P PID]]\n"
               "               [-I MS] [-s WxH] "
               "               HOST:PORT [ENCODINGS]\n"
               "  -i  only authenticate and print the ServerInit; -x runs COMMAND after the first update;\n"
               "  -C  asks cursor shapes; -k writes the last shape received to FILE (\"W H XHOT YHOT BPP\",\n"
               "      then mask rows of 0/1, then pixel rows of hex bytes); exit 0 ok, 1 failure,\n"
               "      2 authentication refused, 3 time-out;\n"
               "  -u  after the first update (and -x), asks incremental updates until COUNT of them arrived,\n"
               "      within -t; then -w asks them for MS more;\n"
               "  -S  after the first update, asks incremental updates for MS before what follows, so that\n"
               "      what a server changes on its own screen when a viewer comes is not timed;\n"
               "  -n  then times at least COUNT more non-incremental full updates (and for at least -T MS),\n"
               "      printing \"timed=N us=WALL bytes=RECEIVED cpu_ms=CPU\" (CPU of process PID, -1 without -P);\n"
               "  -I  then asks incremental updates every 50 ms for MS, printing \"idle us=WALL bytes=RECEIVED cpu_ms=CPU\"\n"
               "  -E  after the first update, sends EVENTS: comma-separated p:X:Y:BUTTONMASK and k:KEYSYM:DOWN\n"
               "  -s  after -x, asks incremental updates until the server resized the framebuffer to WxH and\n"
               "      every pixel came again at that size, within -t\n");
}

__attribute__((format(printf, 1, 2))) void LogMessage(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // The kept text is capped at about 64 KiB so that a long run cannot grow it without bound;
  // stderr still gets every message. main searches this text only after a failed connection.
  if (clientLog.size() < 64 * 1024) clientLog += line;
  std::fputs(line, stderr);
}

char* GetPassword(rfbClient* client) {
  (void)client;
  // Remembered so that main can tell a refused password from a connection that failed before
  // authentication began.
  passwordAsked = true;
  return strdup(password.c_str());  // the library frees it
}

void GotCursor(rfbClient* client, int xhot, int yhot, int width, int height, int bytesPerPixel) {
  ++cursorShapes;
  // The previous shape is dropped first. An empty shape therefore leaves its size and hot spot
  // with no pixels and no mask, and WriteCursor then writes the header line alone.
  lastCursor = CursorShape{width, height, xhot, yhot, bytesPerPixel, {}, {}};
  const std::size_t pixels = width > 0 && height > 0 ? static_cast<std::size_t>(width) * static_cast<std::size_t>(height) : 0;
  if (pixels == 0 || bytesPerPixel <= 0 || !client->rcSource || !client->rcMask) return;
  // The source holds bytesPerPixel bytes for each pixel, the mask one byte for each pixel.
  lastCursor.pixels.assign(client->rcSource, client->rcSource + pixels * static_cast<std::size_t>(bytesPerPixel));
  lastCursor.mask.assign(client->rcMask, client->rcMask + pixels);
  // The library allocates both anew for every shape and frees neither: the copy above is kept.
  std::free(client->rcSource);
  std::free(client->rcMask);
  client->rcSource = nullptr;
  client->rcMask = nullptr;
}

bool WriteCursor(const std::string& path) {
  FILE* out = std::fopen(path.c_str(), "w");
  if (!out) return false;
  const CursorShape& c = lastCursor;
  std::fprintf(out, "%d %d %d %d %d\n", c.width, c.height, c.xhot, c.yhot, c.bytesPerPixel);
  if (!c.mask.empty()) {
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) std::fputc(c.mask[static_cast<std::size_t>(y * c.width + x)] ? '1' : '0', out);
      std::fputc('\n', out);
    }
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        // Byte offset of the pixel in the tightly packed rows: in a shape 4 wide with 4 bytes per
        // pixel, x = 2 and y = 1 give (1 * 4 + 2) * 4 = 24.
        const std::size_t at = static_cast<std::size_t>(y * c.width + x) * static_cast<std::size_t>(c.bytesPerPixel);
        if (x > 0) std::fputc(' ', out);
        for (int b = 0; b < c.bytesPerPixel; ++b) std::fprintf(out, "%02x", c.pixels[at + static_cast<std::size_t>(b)]);
      }
      std::fputc('\n', out);
    }
  }
  // Buffered output may fail only when it is flushed, so the result of closing decides.
  return std::fclose(out) == 0;
}

void FinishedUpdate(rfbClient* client) {
  (void)client;
  // Counts whole update messages, not rectangles: one update may bring many rectangles, or none
  // that paints.
  ++updatesFinished;
}

void GotRectangle(rfbClient* client, int x, int y, int w, int h) {
  // The rectangle is clipped to the framebuffer so that the indexes below stay within covered. At
  // width 320, x = 300 with w = 40 marks columns 300 to 319.
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + w, client->width), y1 = std::min(y + h, client->height);
  const std::size_t width = static_cast<std::size_t>(client->width);
  if (coveredWidth != client->width || coveredHeight != client->height) {  // a new size: all comes anew
    coveredWidth = client->width;
    coveredHeight = client->height;
    covered.assign(width * static_cast<std::size_t>(client->height), false);
    coveredCount = 0;
  }
  for (int row = y0; row < y1; ++row)
    for (int col = x0; col < x1; ++col) {
      const std::size_t i = static_cast<std::size_t>(row) * width + static_cast<std::size_t>(col);
      // A pixel painted again by an overlapping or later rectangle is not counted twice; otherwise
      // coveredCount could reach the total while other pixels were still missing.
      if (!covered[i]) {
        covered[i] = true;
        ++coveredCount;
      }
    }
}

// Compares with the client's current size, so an empty framebuffer never counts as covered.
bool FullyCovered(const rfbClient* client) {
  return client->width > 0 && client->height > 0 &&
         coveredCount == static_cast<std::size_t>(client->width) * static_cast<std::size_t>(client->height);
}

bool ParseInt(const char* text, long lo, long hi, long& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // Refuses empty text, trailing characters and values out of range. On overflow strtol returns
  // the largest or smallest long, which lies outside the ranges used here. The result is written
  // only on success.
  if (end == text || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

// "p:X:Y:MASK" and "k:KEYSYM:DOWN" (numbers in C notation), comma-separated.
bool SendEvents(rfbClient* client, const std::string& events) {
  std::size_t at = 0;
  while (at < events.size()) {
    std::size_t end = events.find(',', at);
    if (end == std::string::npos) end = events.size();
    const std::string event = events.substr(at, end - at);
    // Steps past the comma. A trailing comma ends the loop, while an empty event between two
    // commas matches neither form below and fails.
    at = end + 1;
    long a = 0, b = 0, c = 0;
    char kind = 0;
    // The count of converted fields tells the forms apart: "p:10:20:1" gives 4 and "k:0xff0d:1"
    // gives 3. Events before a bad one have already been sent when this fails.
    const int fields = std::sscanf(event.c_str(), "%c:%li:%li:%li", &kind, &a, &b, &c);
    if (kind == 'p' && fields == 4) {
      if (a < 0 || a > 65535 || b < 0 || b > 65535 || c < 0 || c > 255 ||
          !SendPointerEvent(client, static_cast<int>(a), static_cast<int>(b), static_cast<int>(c)))
        return false;
    } else if (kind == 'k' && fields == 3) {
      if (a < 0 || a > 0xFFFFFFFFL || !SendKeyEvent(client, static_cast<uint32_t>(a), b != 0 ? TRUE : FALSE))
        return false;
    } else {
      return false;
    }
  }
  return true;
}

bool ParseArgs(int argc, char** argv, Options& o) {
  int opt;
  long v = 0;
  // Every numeric option is range-checked through the same temporary before it is stored. Any
  // failure makes main print the usage text and exit with kUsage.
  while ((opt = getopt(argc, argv, "p:b:q:c:w:u:S:o:x:E:t:k:n:T:P:I:s:iC")) != -1) {
    switch (opt) {
      case 'p': o.password = optarg; break;
      case 'b':
        if (!ParseInt(optarg, 0, 1000, v) || (v != 32 && v != 565 && v != 233)) return false;
        o.bits = static_cast<int>(v);
        break;
      case 'q': if (!ParseInt(optarg, 0, 9, v)) return false; o.quality = static_cast<int>(v); break;
      case 'c': if (!ParseInt(optarg, 0, 9, v)) return false; o.compress = static_cast<int>(v); break;
      case 'w': if (!ParseInt(optarg, 0, kMaxWaitMs, v)) return false; o.waitMs = v; break;
      case 'u': if (!ParseInt(optarg, 1, 10000, v)) return false; o.updateCount = v; break;
      case 'S': if (!ParseInt(optarg, 0, kMaxWaitMs, v)) return false; o.settleMs = v; break;
      case 't': if (!ParseInt(optarg, 1, 600, v)) return false; o.timeoutSeconds = static_cast<unsigned>(v); break;
      case 'n': if (!ParseInt(optarg, 1, 10000, v)) return false; o.timedCount = v; break;
      case 'T': if (!ParseInt(optarg, 0, kMaxWaitMs, v)) return false; o.timedMinMs = v; break;
      case 'P': if (!ParseInt(optarg, 1, 1L << 30, v)) return false; o.serverPid = v; break;
      case 'I': if (!ParseInt(optarg, 1, kMaxWaitMs, v)) return false; o.idleMs = v; break;
      case 's':
        if (std::sscanf(optarg, "%dx%d", &o.sizeWidth, &o.sizeHeight) != 2 || o.sizeWidth < 1 || o.sizeHeight < 1 ||
            o.sizeWidth > 8192 || o.sizeHeight > 8192)
          return false;
        break;
      case 'o': o.output = optarg; break;
      case 'x': o.command = optarg; break;
      case 'E': o.events = optarg; break;
      case 'k': o.cursorFile = optarg; break;
      case 'i': o.infoOnly = true; break;
      case 'C': o.cursor = true; break;
      default: return false;
    }
  }
  // What follows the options must be the target and, optionally, one encoding list.
  if (optind >= argc || argc - optind > 2) return false;
  const std::string target = argv[optind];
  const std::size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon == 0 || !ParseInt(target.c_str() + colon + 1, 1, 65535, v)) return false;
  o.host = target.substr(0, colon);
  o.port = static_cast<int>(v);
  if (argc - optind == 2) o.encodings = argv[optind + 1];
  return true;
}

// Sets the pixel format, the callbacks and the application data before main connects, since
// rfbInitClient uses them for the handshake and the first requests.
rfbClient* MakeClient(const Options& o) {
  rfbClient* client = nullptr;
  if (o.bits == 32) {
    client = rfbGetClient(8, 3, 4);
  } else if (o.bits == 565) {
    client = rfbGetClient(5, 3, 2);
    client->format.depth = 16;
    client->format.redMax = 31;
    client->format.greenMax = 63;
    client->format.blueMax = 31;
    // Red is in the top five bits, green in the middle six and blue in the lowest five; WritePpm
    // decodes with these same shifts and maxima.
    client->format.redShift = 11;
    client->format.greenShift = 5;
    client->format.blueShift = 0;
  } else {  // BGR233
    client = rfbGetClient(2, 3, 1);
    client->format.depth = 8;
    client->format.redMax = 7;
    client->format.greenMax = 7;
    client->format.blueMax = 3;
    client->format.redShift = 0;
    client->format.greenShift = 3;
    client->format.blueShift = 6;
  }
  // The library frees the host name itself, so the replacement must come from malloc as well,
  // which strdup provides.
  std::free(client->serverHost);
  client->serverHost = strdup(o.host.c_str());
  client->serverPort = o.port;
  password = o.password;
  client->GetPassword = GetPassword;
  client->FinishedFrameBufferUpdate = FinishedUpdate;
  client->GotFrameBufferUpdate = GotRectangle;
  // Only the pointer is passed on. Without a list the library's default encodings stay in force.
  if (!o.encodings.empty()) client->appData.encodingsString = o.encodings.c_str();
  client->appData.enableJPEG = o.quality >= 0;
  if (o.quality >= 0) client->appData.qualityLevel = o.quality;
  if (o.compress >= 0) client->appData.compressLevel = o.compress;
  client->appData.useRemoteCursor = o.cursor;
  // Without a cursor file the callback stays unset and the shape counter remains 0.
  if (!o.cursorFile.empty()) client->GotCursorShape = GotCursor;
  return client;
}

void PrintServerInit(const rfbClient* client) {
  const rfbPixelFormat& f = client->si.format;
  std::printf("width=%d\nheight=%d\nname=%s\n", client->width, client->height,
              client->desktopName ? client->desktopName : "");
  std::printf("format=bpp %d depth %d bigendian %d truecolour %d max %d %d %d shift %d %d %d\n", f.bitsPerPixel,
              f.depth, f.bigEndian, f.trueColour, f.redMax, f.greenMax, f.blueMax, f.redShift, f.greenShift,
              f.blueShift);
  std::fflush(stdout);
}

// Rounds to the nearest 8-bit value: level 24 of 31 gives (24 * 255 + 15) / 31 = 197. A channel
// without bits gives 0 instead of a division by zero.
unsigned Scale(unsigned value, unsigned max) { return max == 0 ? 0 : (value * 255 + max / 2) / max; }

bool WritePpm(const rfbClient* client, const std::string& path) {
  const rfbPixelFormat& f = client->format;
  const int bytes = f.bitsPerPixel / 8;
  const std::size_t pixels = static_cast<std::size_t>(client->width) * static_cast<std::size_t>(client->height);
  std::vector<unsigned char> rgb(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    const unsigned char* p = client->frameBuffer + i * bytes;
    unsigned v = 0;
    // Assembles the pixel value from its bytes in the order of the client's format, whatever this
    // machine's own order is. In 565, the little-endian bytes 00 F8 give 0xF800, whose red field
    // is 31 and is written as 255.
    for (int b = 0; b < bytes; ++b) v |= static_cast<unsigned>(p[f.bigEndian ? bytes - 1 - b : b]) << (8 * b);
    rgb[i * 3] = static_cast<unsigned char>(Scale((v >> f.redShift) & f.redMax, f.redMax));
    rgb[i * 3 + 1] = static_cast<unsigned char>(Scale((v >> f.greenShift) & f.greenMax, f.greenMax));
    rgb[i * 3 + 2] = static_cast<unsigned char>(Scale((v >> f.blueShift) & f.blueMax, f.blueMax));
  }
  // Written under a temporary name and renamed at the end, so a reader never finds a half-written
  // picture under the final name.
  const std::string temp = path + ".part";
  FILE* out = std::fopen(temp.c_str(), "wb");
  if (!out) return false;
  std::fprintf(out, "P6\n%d %d\n255\n", client->width, client->height);
  const bool ok = std::fwrite(rgb.data(), 1, rgb.size(), out) == rgb.size();
  // The file is closed first even when the write was short, so the stream is not leaked.
  if (std::fclose(out) != 0 || !ok) return false;
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

// Handles server messages until `done` holds or the deadline passes; false on a broken connection.
template <typename Done>
bool Pump(rfbClient* client, std::chrono::steady_clock::time_point deadline, Done done) {
  // The condition is tested before any wait and again after each message, so one that already
  // holds reads nothing.
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    // Running out of time also returns true. Callers that need the condition must test it again
    // themselves.
    if (left.count() <= 0) return true;
    // Bytes the library already read ahead hold whole messages the socket will not signal again.
    const int ready = client->buffered > 0
                          ? 1
                          : WaitForMessage(client, static_cast<unsigned>(std::min<long long>(left.count(), 100000)));
    // A wait lasts at most 100000 microseconds. A result of 0 only means that this slice passed
    // quietly, and the loop checks the deadline again.
    if (ready < 0) return false;
    if (ready > 0 && !HandleRFBServerMessage(client)) return false;
  }
  return true;
}

// User plus system time of a process in milliseconds, from /proc/PID/stat; -1 when unreadable.
double CpuMs(long pid) {
  // Without -P the process number is 0, and the CPU time is then reported as -1.
  if (pid <= 0) return -1;
  FILE* in = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!in) return -1;
  char line[2048];
  const bool got = std::fgets(line, sizeof line, in) != nullptr;
  std::fclose(in);
  // The command name may hold spaces and parentheses: the fields follow its last ')'.
  const char* p = got ? std::strrchr(line, ')') : nullptr;
  if (!p) return -1;
  unsigned long long utime = 0, stime = 0;
  // Two characters past the parenthesis is the state field. It and the ten fields after it are
  // skipped, which leads to user and system time.
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return -1;
  // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2500 ms.
  return double(utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// Bytes the connection has received so far (the kernel's count, headers excluded).
unsigned long long BytesReceived(const rfbClient* client) {
  tcp_info info{};
  socklen_t len = sizeof info;
  // A failed query counts as 0. Callers use the difference between two readings.
  if (getsockopt(client->sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_bytes_received;
}

// Keeps the bitmap's size and only forgets what was painted.
void ResetCoverage() {
  std::fill(covered.begin(), covered.end(), false);
  coveredCount = 0;
}

// Asks the whole screen afresh and waits until every pixel came again.
// Incremental update requests, one after each answer, for `ms`; false when the connection broke.
bool IncrementalFor(rfbClient* client, long ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // With 0 ms nothing is sent at all, which is how the settling and waiting steps are skipped by
  // default.
  while (std::chrono::steady_clock::now() < end) {
    const int before = updatesFinished;
    if (!SendFramebufferUpdateRequest(client, 0, 0, client->width, client->height, TRUE)) return false;
    // A server may hold an incremental request until something changes. Pump then returns true at
    // the end time, and a quiet screen is not an error.
    if (!Pump(client, end, [before] { return updatesFinished > before; })) return false;
  }
  return true;
}

bool FullUpdate(rfbClient* client, std::chrono::steady_clock::time_point deadline) {
  // Must come before the request: the bitmap is still full from the update before, and the loop
  // below would end at once.
  ResetCoverage();
  if (!SendFramebufferUpdateRequest(client, 0, 0, client->width, client->height, FALSE)) return false;
  while (!FullyCovered(client)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    const int before = updatesFinished;
    if (!Pump(client, deadline, [&] { return FullyCovered(client) || updatesFinished > before; })) return false;
    // The update ended with pixels still missing, so the rest is asked for incrementally. A second
    // non-incremental request would make the server send the whole screen again.
    if (!FullyCovered(client) && updatesFinished > before &&
        !SendFramebufferUpdateRequest(client, 0, 0, client->width, client->height, TRUE))
      return false;
  }
  return true;
}

// Runs as a signal handler, so it uses only write and _exit. Output still buffered in stdout is
// lost.
void OnAlarm(int) {
  static const char text[] = "rfbgrab: timed out\n";
  (void)!write(2, text, sizeof text - 1);
  _exit(kTimedOut);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, o)) {
    Usage();
    return kUsage;
  }
  // Everything, connecting included, is bounded by one alarm.
  std::signal(SIGALRM, OnAlarm);
  // The millisecond phases come on top of the time-out, rounded up to whole seconds: -t 20 with -w
  // 1500 gives 20 + 2499 / 1000 = 22 seconds.
  alarm(o.timeoutSeconds + static_cast<unsigned>((o.waitMs + o.settleMs + o.timedMinMs + o.idleMs + 999) / 1000));
  // Set before connecting, because the test for a refused password below depends on the logged
  // text.
  rfbClientLog = LogMessage;
  rfbClientErr = LogMessage;

  rfbClient* client = MakeClient(o);
  if (!rfbInitClient(client, nullptr, nullptr)) {  // frees the client on failure
    // Refused: the password went out, no success came back, and the server said no (a 3.8
    // server with its reason, a 3.3 server with a bare failure).
    const bool refused = passwordAsked && clientLog.find("authentication succeeded") == std::string::npos &&
                         (clientLog.find("VNC connection failed") != std::string::npos ||
                          clientLog.find("authentication failed") != std::string::npos);
    std::fprintf(stderr, "rfbgrab: %s\n", refused ? "authentication refused" : "connection failed");
    return refused ? kAuthFailed : kFailed;
  }
  if (o.infoOnly) {
    PrintServerInit(client);
    Release(client);
    return kOk;
  }

  // rfbInitClient has already asked the full update; a server may answer it in several updates
  // (pseudo-rectangles first), so it is complete once every pixel came.
  const auto start = std::chrono::steady_clock::now();
  const auto hardDeadline = start + std::chrono::seconds(o.timeoutSeconds);
  bool ok = true;
  while (ok && !FullyCovered(client) && std::chrono::steady_clock::now() < hardDeadline) {
    const int before = updatesFinished;
    ok = Pump(client, hardDeadline, [&] { return FullyCovered(client) || updatesFinished > before; });
    // The next request goes out only after an update has ended, and not when Pump returned because
    // of the deadline.
    if (ok && !FullyCovered(client) && updatesFinished > before)
      ok = SendFramebufferUpdateRequest(client, 0, 0, client->width, client->height, TRUE);
  }
  if (ok && !FullyCovered(client)) {
    std::fprintf(stderr, "rfbgrab: no full update\n");
    ok = false;
  }
  if (ok) ok = IncrementalFor(client, o.settleMs);
  if (ok && o.timedCount > 0) {
    using Clock = std::chrono::steady_clock;
    const double cpu0 = CpuMs(o.serverPid);
    const unsigned long long bytes0 = BytesReceived(client);
    const auto t0 = Clock::now();
    const auto minEnd = t0 + std::chrono::milliseconds(o.timedMinMs);
    long timed = 0;
    // Runs for the count and, if that is reached early, until the minimum time has passed. With -n
    // 5 -T 2000 and updates of 100 ms, about 20 are timed. The limit of 10000 applies only to the
    // extra ones.
    while (ok && (timed < o.timedCount || (Clock::now() < minEnd && timed < 10000))) {
      ok = FullUpdate(client, hardDeadline + std::chrono::milliseconds(o.timedMinMs));
      if (ok) ++timed;
    }
    const auto t1 = Clock::now();
    const double cpu1 = CpuMs(o.serverPid);
    if (!ok) std::fprintf(stderr, "rfbgrab: a timed update did not arrive\n");
    std::printf("timed=%ld us=%lld bytes=%llu cpu_ms=%.1f\n", timed,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()),
                BytesReceived(client) - bytes0, cpu0 < 0 || cpu1 < 0 ? -1.0 : cpu1 - cpu0);
  }
  if (ok && o.idleMs > 0) {
    // A waiting viewer: an incremental request every 50 ms, whatever comes back.
    using Clock = std::chrono::steady_clock;
    const double cpu0 = CpuMs(o.serverPid);
    const unsigned long long bytes0 = BytesReceived(client);
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::milliseconds(o.idleMs);
    // Each slot starts a multiple of 50 ms after t0, so delays do not add up. The condition that
    // never holds makes Pump read messages for the whole slot. For 120 ms the slots start at 0, 50
    // and 100, and the last is cut at 120.
    for (auto next = t0; ok && next < end; next += std::chrono::milliseconds(50)) {
      ok = SendFramebufferUpdateRequest(client, 0, 0, client->width, client->height, TRUE) &&
           Pump(client, std::min(next + std::chrono::milliseconds(50), end), [] { return false; });
    }
    const auto t1 = Clock::now();
    const double cpu1 = CpuMs(o.serverPid);
    if (!ok) std::fprintf(stderr, "rfbgrab: the idle connection broke\n");
    std::printf("idle us=%lld bytes=%llu cpu_ms=%.1f\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()),
                BytesReceived(client) - bytes0, cpu0 < 0 || cpu1 < 0 ? -1.0 : cpu1 - cpu0);
  }
  if (ok && !o.events.empty() && !SendEvents(client, o.events)) {
    std::fprintf(stderr, "rfbgrab: bad or unsent events: %s\n", o.events.c_str());
    ok = false;
  }
  // Blocks until the command ends, and nothing is read from the connection meanwhile; the alarm
  // keeps running. A failing command is reported but does not change the exit code.
  if (ok && !o.command.empty() && std::system(o.command.c_str()) != 0)
    std::fprintf(stderr, "rfbgrab: command failed: %s\n", o.command.c_str());
  if (ok && o.sizeWidth > 0) {
    // GotRectangle starts its coverage afresh when the size changes: done once the new size is
    // whole, counted from the first update at that size.
    auto resized = [&] {
      return client->width == o.sizeWidth && client->height == o.sizeHeight && FullyCovered(client);
    };
    while (ok && !resized() && std::chrono::steady_clock::now() < hardDeadline) {
      const int before = updatesFinished;
      // The size is read from the client anew for each request, so requests after the resize ask
      // for the new area.
      ok = SendFramebufferUpdateRequest(client, 0, 0, client->width, client->height, TRUE) &&
           Pump(client, hardDeadline, [&] { return updatesFinished > before; });
    }
    if (ok && !resized()) {
      std::fprintf(stderr, "rfbgrab: no whole picture at %dx%d (now %dx%d)\n", o.sizeWidth, o.sizeHeight,
                   client->width, client->height);
      ok = false;
    }
  }
  if (ok && o.updateCount > 0) {
    // Counted from here on: with 3 updates finished and -u 2 the target is 5. A late answer to an
    // earlier request counts too.
    const int target = updatesFinished + static_cast<int>(o.updateCount);
    while (ok && updatesFinished < target && std::chrono::steady_clock::now() < hardDeadline) {
      const int before = updatesFinished;
      ok = SendFramebufferUpdateRequest(client, 0, 0, client->width, client->height, TRUE) &&
           Pump(client, hardDeadline, [before] { return updatesFinished > before; });
    }
    if (ok && updatesFinished < target) {
      std::fprintf(stderr, "rfbgrab: %ld incremental updates did not arrive\n", o.updateCount);
      ok = false;
    }
  }
  if (ok) ok = IncrementalFor(client, o.waitMs);
  if (!ok) std::fprintf(stderr, "rfbgrab: connection broken\n");
  if (ok && !o.output.empty() && !WritePpm(client, o.output)) {
    std::fprintf(stderr, "rfbgrab: cannot write %s\n", o.output.c_str());
    ok = false;
  }
  // If no shape arrived, the file still gets its header line, with five zeros.
  if (ok && !o.cursorFile.empty() && !WriteCursor(o.cursorFile)) {
    std::fprintf(stderr, "rfbgrab: cannot write %s\n", o.cursorFile.c_str());
    ok = false;
  }
  if (ok) std::printf("updates=%d\n", updatesFinished);
  if (ok && !o.cursorFile.empty()) std::printf("cursorshapes=%d\n", cursorShapes);
  std::fflush(stdout);
  Release(client);
  return ok ? kOk : kFailed;
}
