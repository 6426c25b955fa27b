// Viewer sessions with real windows (frame, view, toolbar), for the viewer application.
#pragma once

#include <memory>
#include <string>

#include "vncviewer/ClientConnection.h"

// The caller owns the session until its Run returns 1; from then on the frame's WM_DESTROY deletes
// it, and the calling thread (the window thread) runs the message loop until WM_QUIT.
std::unique_ptr<ClientConnection> NewWindowedConnection(const SessionOptions& options, int connectionModeChoice,
                                                        const std::string& host, int port, vncServer* server);
std::unique_ptr<ClientConnection> NewWindowedConnection(const SessionOptions& options, int socket, int sessionKind,
                                                        vncServer* server);
