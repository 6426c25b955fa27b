// The gateway's connections told by the process that holds the loopback connection's far end.
#include "morvex/vncGatewayPeer.h"

#include <string>

#include "morvex/vsocket.h"
#include "win/sys/SocketOwner.h"
#include "win/ui/Window.h"

namespace {

constexpr char kGatewayControlWindow[] = "StrovinControl";

}  // namespace

bool IsLoopbackPeerOfProcess(const VSocket& socket, int pid) {
  const std::string peer = socket.PeerAddress();
  if (pid <= 0 || peer.rfind("127.", 0) != 0) return false;
  return win::ProcessHoldsPeerSocket(pid, peer, socket.PeerPort(), socket.OwnAddress(), socket.OwnPort());
}

bool IsGatewayConnection(const VSocket& socket) {
  // Tested before the window lookup, so a connection from another machine costs no search.
  if (socket.PeerAddress().rfind("127.", 0) != 0) return false;
  const win::HWND control = win::FindWindow(kGatewayControlWindow, nullptr);
  if (control == nullptr) return false;
  win::DWORD pid = 0;
  win::GetWindowThreadProcessId(control, &pid);
  // The pid stays 0 if the window went away after it was found, and the answer is then no.
  return pid != 0 && IsLoopbackPeerOfProcess(socket, int(pid));
}
