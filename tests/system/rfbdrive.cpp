// A libvncclient viewer driven line by line on stdin, for tests of a served desktop: it keeps the
// framebuffer up to date (a lossless encoding, the cursor as a shape) and answers each command
// with one line on stdout.
//   pixel X Y RRGGBB MS   until that pixel has that colour: "ok", else "no RRGGBB" (what it is)
//   dump FILE             the framebuffer as a binary PPM: "dumped W H"
//   size W H MS           until the framebuffer is W x H (NewFBSize) and all of it came: "ok", else "no W H"
//   key KEYSYM DOWN       a KeyEvent (KEYSYM in hex, DOWN 0 or 1): "sent"
//   move X Y              pointer to X Y: "sent"
//   click X Y             pointer to X Y, left button down and up: "sent"
// First line: "size W H" once the first full update came; exit 1 when the connection fails.
#include <poll.h>
#include <rfb/rfbclient.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string password;
bool updated = false;

char* GetPassword(rfbClient*) { return strdup(password.c_str()); }

// Pixels painted by at least one rectangle: the first full update is there once all are.
std::vector<bool> covered;
std::size_t coveredCount = 0;

void Got(rfbClient* c, int x, int y, int w, int h) {
  updated = true;
  if (covered.size() != static_cast<std::size_t>(c->width) * c->height) {
    covered.assign(static_cast<std::size_t>(c->width) * c->height, false);
    coveredCount = 0;
  }
  for (int j = std::max(y, 0); j < std::min(y + h, c->height); ++j)
    for (int i = std::max(x, 0); i < std::min(x + w, c->width); ++i) {
      const std::size_t k = static_cast<std::size_t>(j) * c->width + i;
      if (!covered[k]) covered[k] = true, ++coveredCount;
    }
}

bool Whole(rfbClient* c) { return coveredCount == static_cast<std::size_t>(c->width) * c->height && coveredCount > 0; }

void Release(rfbClient* client) {
  std::free(client->frameBuffer);
  client->frameBuffer = nullptr;
  std::free(client->rcSource);
  std::free(client->rcMask);
  client->rcSource = nullptr;
  client->rcMask = nullptr;
  rfbClientCleanup(client);
}

unsigned PixelAt(rfbClient* c, int x, int y) {
  const auto* p = reinterpret_cast<const unsigned char*>(c->frameBuffer) + (static_cast<std::size_t>(y) * c->width + x) * 4;
  unsigned v;
  std::memcpy(&v, p, 4);
  const unsigned r = (v >> c->format.redShift) & c->format.redMax, g = (v >> c->format.greenShift) & c->format.greenMax,
                 b = (v >> c->format.blueShift) & c->format.blueMax;
  return r << 16 | g << 8 | b;
}

// Handles what the server sent for up to ms, asking an incremental update after each one.
bool Pump(rfbClient* c, int ms) {
  const int wait = c->buffered > 0 ? 0 : WaitForMessage(c, static_cast<unsigned>(ms) * 1000);
  if (wait < 0) {
    std::fprintf(stderr, "rfbdrive: waiting failed\n");
    return false;
  }
  if (wait == 0 && c->buffered == 0) return true;
  if (!HandleRFBServerMessage(c)) {
    std::fprintf(stderr, "rfbdrive: the connection failed\n");
    return false;
  }
  if (updated) {
    updated = false;
    SendFramebufferUpdateRequest(c, 0, 0, c->width, c->height, TRUE);
  }
  return true;
}

template <typename Done>
bool Until(rfbClient* c, int ms, Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (!Pump(c, 50)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: rfbdrive HOST:PORT PASSWORD\n");
    return 64;
  }
  password = argv[2];
  rfbClient* c = rfbGetClient(8, 3, 4);
  c->GetPassword = GetPassword;
  c->GotFrameBufferUpdate = Got;
  c->appData.encodingsString = "hextile raw";
  c->appData.useRemoteCursor = TRUE;
  const std::string target = argv[1];
  const auto colon = target.rfind(':');
  std::free(c->serverHost);
  c->serverHost = strdup(target.substr(0, colon).c_str());
  c->serverPort = std::atoi(target.substr(colon + 1).c_str());
  int one = 1;
  char* args[] = {argv[0], nullptr};
  if (!rfbInitClient(c, &one, args)) return 1;  // frees the client on failure
  if (!Until(c, 20000, [c] { return Whole(c); })) {
    std::fprintf(stderr, "rfbdrive: no first update\n");
    Release(c);
    return 1;
  }
  SendFramebufferUpdateRequest(c, 0, 0, c->width, c->height, TRUE);
  std::printf("size %d %d\n", c->width, c->height);
  std::fflush(stdout);

  std::string line;
  bool alive = true;
  while (alive) {
    pollfd in{0, POLLIN, 0};
    if (poll(&in, 1, 50) <= 0 || !(in.revents & (POLLIN | POLLHUP))) {
      alive = Pump(c, 0);
      continue;
    }
    if (!std::getline(std::cin, line)) break;
    std::istringstream words(line);
    std::string op;
    words >> op;
    std::string reply;
    if (op == "pixel") {
      int x = 0, y = 0, ms = 0;
      std::string hex;
      words >> x >> y >> hex >> ms;
      const unsigned want = static_cast<unsigned>(std::strtoul(hex.c_str(), nullptr, 16));
      const bool inside = x >= 0 && y >= 0;
      const auto ok = [&] { return inside && x < c->width && y < c->height && PixelAt(c, x, y) == want; };
      Until(c, ms, ok);
      char text[32];
      std::snprintf(text, sizeof text, "no %06X", inside && x < c->width && y < c->height ? PixelAt(c, x, y) : 0);
      reply = ok() ? "ok" : text;
    } else if (op == "dump") {
      std::string file;
      words >> file;
      if (FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fprintf(f, "P6\n%d %d\n255\n", c->width, c->height);
        for (int y = 0; y < c->height; ++y)
          for (int x = 0; x < c->width; ++x) {
            const unsigned p = PixelAt(c, x, y);
            const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                          static_cast<unsigned char>(p)};
            std::fwrite(rgb, 1, 3, f);
          }
        std::fclose(f);
      }
      reply = "dumped " + std::to_string(c->width) + " " + std::to_string(c->height);
    } else if (op == "size") {
      int w = 0, h = 0, ms = 0;
      words >> w >> h >> ms;
      Until(c, ms, [&] { return c->width == w && c->height == h && Whole(c); });
      reply = c->width == w && c->height == h ? "ok" : "no " + std::to_string(c->width) + " " + std::to_string(c->height);
    } else if (op == "key") {
      std::string hex;
      int down = 0;
      words >> hex >> down;
      SendKeyEvent(c, static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16)), down ? TRUE : FALSE);
      reply = "sent";
    } else if (op == "move") {
      int x = 0, y = 0;
      words >> x >> y;
      SendPointerEvent(c, x, y, 0);
      reply = "sent";
    } else if (op == "click") {
      int x = 0, y = 0;
      words >> x >> y;
      SendPointerEvent(c, x, y, 0);
      SendPointerEvent(c, x, y, rfbButton1Mask);
      SendPointerEvent(c, x, y, 0);
      reply = "sent";
    } else {
      reply = "unknown";
    }
    std::printf("%s\n", reply.c_str());
    std::fflush(stdout);
  }
  Release(c);
  return 0;
}
