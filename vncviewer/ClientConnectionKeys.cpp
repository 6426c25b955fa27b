// The session's key handler.
#include "vncviewer/ClientConnection.h"

void ClientConnection::ProcessKeyEvent(int /*virtKey*/, unsigned long /*keyData*/) {}
