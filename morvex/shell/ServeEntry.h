// The least entry that serves this machine's screen: the server with its defaults, listening on
// the first free port from the base, until the process is asked to stop.
#pragma once

#include <functional>
#include <memory>
#include <string>

class vncServer;

struct ServeOptions {
  int firstPort = 5900;
  bool loopbackOnly = false;
};

// Starts serving, reports the port and the session password through `announce`, then waits
// for SIGINT or SIGTERM (or `stopRequested` returning true, checked every 100 ms). The exit code:
// 0 after a clean stop, 1 when the server could not listen or no session password was made.
// `started`, when given, runs once the server listens; what it returns is released before the
// server goes.
int ServeUntilStopped(const ServeOptions& options,
                      const std::function<void(int port, const std::string& password)>& announce,
                      const std::function<bool()>& stopRequested = nullptr,
                      const std::function<std::shared_ptr<void>(vncServer&)>& started = nullptr);
