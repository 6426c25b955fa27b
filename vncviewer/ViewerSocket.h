// The viewer's outgoing TCP connection: resolve, connect, no-delay, sends, peer, shutdown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace viewersocket {

enum class ConnectResult { kConnected, kNoAddress, kFailed };

// A dotted IPv4 text is used as it is; else the name's first IPv4 address. socket gets the
// handle (also on kFailed, when one was opened; the caller closes it).
ConnectResult Connect(const std::string& host, int port, int& socket);
// The same with a limit: the connect is given up after timeoutMs, or when wait (called about every
// 50 ms while it runs) gives false.
ConnectResult Connect(const std::string& host, int port, int& socket, int timeoutMs, const std::function<bool()>& wait);
bool SetNoDelay(int socket);
// The first IPv4 address of a host name (or dotted text): its value in host order and dotted form.
bool ResolveIPv4(const std::string& host, std::uint32_t& address, std::string& dotted);
// Bytes sent, 0 or negative on failure (error gets the system's number).
long Send(int socket, const void* data, std::size_t n, int& error);
// The socket takes more bytes now without waiting (room in its send buffer).
bool Writable(int socket);
// The peer's dotted IPv4 address and port; false when it cannot be read.
bool Peer(int socket, std::string& address, int& port);
void Shutdown(int socket);  // both directions; the handle stays open
void Close(int socket);
std::string ErrorText(int error);

}  // namespace viewersocket
