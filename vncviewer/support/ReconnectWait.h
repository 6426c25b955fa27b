// The reconnect countdown after a restart the technician asked for: a small topmost window that,
// once the old session has ended, connects again to the same host and port with the one-time code,
// every 10 seconds for at most 20 minutes. At most one countdown per process; it runs on a thread of
// its own, so it outlives the session that started it.
#pragma once

#include <cstdint>
#include <string>

#include "win/ui/Messages.h"

class ClientConnection;

namespace reconnectwait {

constexpr std::uint64_t kWindowMs = 1200000, kFirstAttemptMs = 25000, kRetryMs = 10000;
constexpr std::uint64_t kAttemptConnectMs = 5000;  // an attempt's socket connect gives up after this
constexpr win::UINT_PTR kTimerId = 20058;
constexpr int kCancelId = 100;
constexpr const char* kWindowClass = "HalvekReconnectWait";

}  // namespace reconnectwait

// Replaces any countdown with one for this connection's restart.
void StartReconnectWait(const ClientConnection* connection, const std::string& host, int port,
                        const std::string& code);
// Every connection's end: when it is the one waited for, the attempts may start.
void ReconnectWaitConnectionLost(const ClientConnection* connection);
bool IsReconnectWaitFor(const ClientConnection* connection);
bool IsReconnectAttemptRunning();
void StopReconnectWait();
// At the program's end, after the viewer application's connections were stopped and before the
// application goes: the countdown stopped, its threads (a session an attempt started included)
// told to end and waited for, at most limitMs. False when one still runs.
bool EndReconnectWait(unsigned limitMs);

// For the windows' tests and pictures: the countdown's window (null when none), and a wait of at most
// limitMs (real time) until no countdown thread runs.
win::HWND ReconnectWaitWindow();
bool WaitReconnectThreads(unsigned limitMs);
// The window alone on the calling thread, showing a remaining time, for pictures (no timer, no state).
win::HWND CreateReconnectWaitPicture(const std::string& host, std::uint64_t remainingMs);
// The label's text for a remaining time (the format of string 3035).
std::string ReconnectWaitText(const std::string& host, std::uint64_t remainingMs);
