// What peer tests need around the servers: the test tools' paths, free loopback ports,
// password files made by the standard tools.
#pragma once

#include <string>

namespace peers {

// The test tools built with this suite.
std::string RfbGrabProgram();
std::string GreetingShimProgram();
std::string PaintProgram();
std::string GvncGrabProgram();  // the gtk-vnc client

// A TCP port free on 127.0.0.1 at the time of the call (a server may still lose it to a race:
// the starters retry).
int FreeLoopbackPort();

// Writes the standard VNC password file (x11vnc -storepasswd, else tigervncpasswd -f); throws
// std::runtime_error when neither tool is there or it fails.
void MakePasswordFile(const std::string& path, const std::string& password);

}  // namespace peers
