// Which loopback connections come from Orvane's own gateway: the peer's socket belongs to the
// process that owns Strovin's control window.
#pragma once

class VSocket;

// The connection's loopback peer is a socket of process `pid` (found through /proc).
bool IsLoopbackPeerOfProcess(const VSocket& socket, int pid);
// The connection comes from the registered gateway's process over loopback.
bool IsGatewayConnection(const VSocket& socket);
