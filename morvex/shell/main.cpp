// Orvane: serves this machine's screen (the X display named by DISPLAY, else the built-in
// virtual desktop) on port 5900 or the first free port after it. A first word that is not an
// option names a partner (host, host:display, host::port or a viewer command string): the viewer
// then shows that partner's screen beside the serving.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "morvex/shell/ServeEntry.h"
#include "morvex/shell/ViewerEntry.h"
#include "morvex/vsocket.h"
#include "win/ui/MessageQueue.h"

namespace {

// The program's loop until the application main has one: WM_QUIT posted to the main thread ends
// the program with its exit code.
bool QuitPosted(int& exitCode) {
  win::MSG msg{};
  while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) {
    if (msg.message == win::WM_QUIT) {
      exitCode = static_cast<int>(msg.wParam);
      return true;
    }
    win::DispatchMessage(&msg);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // For the whole run: without it no socket takes a time-out.
  const SocketsInit sockets;
  ServeOptions options;
  // The serving entry's own options are taken wherever they stand; the other words are the viewer
  // command when the first of them is not an option (the mode "1" of the program's entry).
  std::string viewerCommand;
  bool viewerMode = false;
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
    } else if (viewerMode || (viewerCommand.empty() && argv[i][0] != '-')) {
      viewerMode = true;
      if (!viewerCommand.empty()) viewerCommand += ' ';
      viewerCommand += argv[i];
    } else {
      std::fprintf(stderr, "usage: Orvane [-localhost] [-port FIRST_PORT] [PARTNER [VIEWER OPTIONS]]\n");
      return 2;
    }
  }
  std::optional<ViewerCommand> command;
  if (viewerMode) {
    std::string error;
    command = ReadViewerCommand(viewerCommand, &error);
    if (!command) {
      std::fprintf(stderr, "Orvane: %s\n", error.c_str());
      return 2;
    }
  }
  int exitCode = 0;
  QuitPosted(exitCode);  // the main thread's queue, which the viewer's quit goes to
  bool quit = false;
  const int served = ServeUntilStopped(
      options,
      [](int port, const std::string& password) {
        std::printf("port %d\npassword %s\n", port, password.c_str());
        std::fflush(stdout);
      },
      [&] { return quit = quit || QuitPosted(exitCode); },
      [&](vncServer& server) -> std::shared_ptr<void> {
        return command ? StartViewerSession(server, *command) : nullptr;
      });
  return quit ? exitCode : served;
}
