// Which process holds a local TCP connection's far end: the system's socket table and the
// processes' handles (/proc).
#pragma once

#include <string>

namespace win {

// Process pid holds the IPv4 socket whose own end is peerAddress:peerPort and whose far end is
// ownAddress:ownPort (that is, the other end of a connection of ours on this machine).
bool ProcessHoldsPeerSocket(int pid, const std::string& peerAddress, int peerPort, const std::string& ownAddress,
                            int ownPort);

}  // namespace win
