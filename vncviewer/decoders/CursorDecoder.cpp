// Cursor shapes: not kept yet, so a shape ends the connection.
#include <vector>

#include "morvex/vncLog.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/Exception.h"

struct CursorState {};

template <>
void DecoderStateDelete<CursorState>::operator()(CursorState* state) const {
  delete state;
}

namespace {

[[noreturn]] void NotDecoded(const char* name) {
  vnclog.Print(0, "Unknown encoding %s\n", name);
  throw WarningException("Unknown encoding");
}

}  // namespace

void ClientConnection::DecodeCursorShape(int, int, int, int, std::int32_t) { NotDecoded("cursor shape"); }
