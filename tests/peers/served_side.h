// Orvane's served side on loopback for one peer test: listening with the test's hooks, and every
// session ended and waited for when the test ends.
#pragma once

#include "morvex/vncClientHooks.h"
#include "morvex/vncClientThread.h"
#include "morvex/vncServer.h"
#include "win/display/Screen.h"

namespace peers {

// The default hooks; never destroyed, since detached protocol threads may outlive a test.
inline vncClientHooks& DefaultHooks() {
  static vncClientHooks* hooks = new vncServerOnlyHooks;
  return *hooks;
}

// Installs the protocol thread and listens on loopback from `portBase` on; false when no port
// could be had.
inline bool StartServing(vncServer& server, int portBase, vncClientHooks& hooks = DefaultHooks()) {
  SetClientHooks(&hooks);
  vncClientThread::Install(server);
  server.SetLoopbackOnly(true);
  server.SetAutoPortBase(portBase);
  return server.SetListening(true) && server.ListeningPort() > 0;
}

// Ends every session of `server` and waits for them.
inline void EndSessions(vncServer& server) {
  server.KillAuthClients();
  server.KillUnauthClients();
  server.WaitUntilAuthEmpty();
  server.WaitUntilUnauthEmpty();
  // The last session's end deletes the desktop, and with it the screen's connections, while it
  // holds the desktop lock; any call that takes that lock waits for it, so a display the test
  // stops after this is no longer in use.
  (void)server.GetCaptureSwitches();
}

// Stops listening, ends every session, and leaves no hooks or screen behind.
inline void StopServing(vncServer& server) {
  server.SetListening(false);
  EndSessions(server);
  SetClientHooks(nullptr);
  win::UseScreen(nullptr);
}

}  // namespace peers
