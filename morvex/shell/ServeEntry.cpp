// Serving entry: one server, the protocol-thread starter installed, signals turned into a stop.
#include "morvex/shell/ServeEntry.h"

#include <atomic>
#include <csignal>
#include <cstdio>

#include "morvex/vncClientThread.h"
#include "morvex/vncLog.h"
#include "morvex/vncServer.h"
#include "win/core/Clock.h"

namespace {

// Set by the signal handler and polled by the waiting loop, hence atomic.
std::atomic<bool> stopSignalled{false};

extern "C" void OnStopSignal(int) { stopSignalled = true; }

}  // namespace

int ServeUntilStopped(const ServeOptions& options,
                      const std::function<void(int port, const std::string& password)>& announce,
                      const std::function<bool()>& stopRequested,
                      const std::function<std::shared_ptr<void>(vncServer&)>& started) {
  // Without this reset, a signal that ended an earlier call in the same process would end this one
  // at once.
  stopSignalled = false;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  vncServer server;
  vncClientThread::Install(server);
  server.SetLoopbackOnly(options.loopbackOnly);
  server.SetAutoPortBase(options.firstPort);
  server.SetAutoPort(true);
  // Checked before listening starts, so no port is opened when there is no password.
  if (server.SessionPassword().empty()) {
    std::fprintf(stderr, "Orvane: no session password could be made\n");
    return 1;
  }
  if (!server.SetListening(true)) {
    std::fprintf(stderr, "Orvane: no free port from %d\n", options.firstPort);
    return 1;
  }
  announce(server.ListeningPort(), server.SessionPassword());
  // Runs after the announcement, with the port already open. An empty function gives a null
  // pointer, and the reset below then does nothing.
  std::shared_ptr<void> beside = started ? started(server) : nullptr;
  while (!stopSignalled && !(stopRequested && stopRequested())) win::Sleep(100);
  // Released by hand while the server still listens; left to the end of the scope, it would go
  // only after listening had stopped.
  beside.reset();
  server.SetListening(false);
  return 0;
}
