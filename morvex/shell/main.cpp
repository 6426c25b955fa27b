// Orvane: serves this machine's screen (the X display named by DISPLAY, else the built-in
// virtual desktop) on port 5900 or the first free port after it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "morvex/shell/ServeEntry.h"
#include "morvex/vsocket.h"

int main(int argc, char** argv) {
  // For the whole run: without it no socket takes a time-out.
  const SocketsInit sockets;
  ServeOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-localhost") == 0) {
      options.loopbackOnly = true;
    } else if (std::strcmp(argv[i], "-port") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const long port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 1 || port > 65535) {
        std::fprintf(stderr, "Orvane: bad port %s\n", argv[i]);
        return 2;
      }
      options.firstPort = static_cast<int>(port);
    } else {
      std::fprintf(stderr, "usage: Orvane [-localhost] [-port FIRST_PORT]\n");
      return 2;
    }
  }
  return ServeUntilStopped(options, [](int port, const std::string& password) {
    std::printf("port %d\npassword %s\n", port, password.c_str());
    std::fflush(stdout);
  });
}
