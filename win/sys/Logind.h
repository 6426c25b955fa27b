// logind (org.freedesktop.login1) over the system bus: sessions of the machine, their lock state,
// locking and the machine's restart. A process under a root of its own (HALVEK_ROOT) speaks only to
// a bus named explicitly in DBUS_SYSTEM_BUS_ADDRESS (a test's private bus), never to the machine's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "win/types.h"

namespace win::logind {

struct Session {
  std::string id;  // logind's session id ("2", "c1")
  std::uint32_t uid = 0;
  std::string user;
  std::string seat;
  std::string type;     // "x11", "wayland", "tty", ...
  std::string display;  // X display of an X session
  std::string state;    // "active", "online", "closing"
  std::uint32_t leader = 0;
  bool active = false;
  bool locked = false;  // LockedHint
  bool remote = false;
};

// Whether this process may use the system bus at all (see above).
bool BusAllowed();
// logind answers on the bus (a connection is made on demand and kept).
bool Available();
// All sessions of the machine, in logind's order; false when logind cannot be asked.
bool ListSessions(std::vector<Session>& sessions);
bool GetSession(const std::string& id, Session& session);
// seat0's active session id; empty when none is active (false when logind cannot be asked).
bool ActiveSessionId(std::string& id);
// 0, or the Windows error of the failed call (5 refused, 1460 timed out, 2 no such session).
DWORD LockSession(const std::string& id, bool lock);
// Ends the session and its processes (its user is logged off); 0 or the error as above.
DWORD TerminateSession(const std::string& id);
// CanReboot's (or CanPowerOff's) answer: "yes", "challenge", "no", "na"; empty when logind cannot
// be asked.
std::string CanShutdown(bool reboot);
// Reboot (or PowerOff), not interactive: polkit decides without asking anyone at the machine.
DWORD Shutdown(bool reboot);

// logind's notices: a session came or went, was asked to lock or unlock, or became seat0's active one.
enum class Notice { SessionNew, SessionRemoved, Lock, Unlock, ActiveSession };

// Watches logind's signals on a thread and connection of its own, calling back on that thread with
// the notice and the session's id, until it is destroyed.
class Watch {
 public:
  using Callback = std::function<void(Notice, const std::string& id)>;
  explicit Watch(Callback callback);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  // The signals are subscribed (false when the bus could not be reached).
  bool Subscribed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Windows session numbers for logind's ids: "N" is N, "cN" (a display manager's greeter) is
// 0x40000000 + N; any other id has none (false).
bool SessionNumber(const std::string& id, DWORD& number);
std::string SessionIdOf(DWORD number);

}  // namespace win::logind
